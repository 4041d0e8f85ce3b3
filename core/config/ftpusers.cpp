// Reading and writing the FTP server's "ftpserv.tav" tail and "ftpuser.tav".
#include "core/config/ftpusers.h"

#include "core/config/config_internal.h"
#include "core/file/file.h"

#include <cstring>

const char ftp_class1_key_text[] = "Corvane FTP server: stored pass phrase key";

std::string ftp_class1_key(const char* name) {
    std::string key(name);
    size_t room = key.size() < 49 ? 49 - key.size() : 0;
    size_t k = room < 30 ? room : 30;
    key.append(ftp_class1_key_text, k);
    return key;
}

int parse_ftp_server_file(const uint8_t* data, size_t size, FtpServerFile* out) {
    ConfigReader in(data, size);
    *out = FtpServerFile{};
    in.take(out->head.bytes, FTP_SERVER_HEAD_SIZE);
    cfg_terminate_texts(ftp_server_head_table, out->head.bytes);
    out->bind_line = in.line();
    for (unsigned i = 0; i < out->head.ip_line_count() && !in.failed; i++)
        out->ip_lines.push_back(in.line());
    out->sets.resize(in.failed ? 0 : out->head.dir_set_count());
    for (FtpDirSetText& set : out->sets) {
        in.take(set.head.bytes, FTP_DIR_SET_SIZE);
        cfg_terminate_texts(ftp_dir_set_table, set.head.bytes);
    }
    for (FtpDirSetText& set : out->sets) {
        for (unsigned i = 0; i < set.head.mount_count() && !in.failed; i++) {
            FtpMountText m;
            m.real = in.line();
            m.virt = in.line();
            set.mounts.push_back(m);
        }
    }
    return in.failed ? 0 : 1;
}

void ftp_server_image_build(const FtpServerFile& file, std::vector<uint8_t>* image) {
    FtpServerConfig head = file.head;
    head.set_ip_line_count(uint32_t(file.ip_lines.size()));
    head.set_dir_set_count(uint32_t(file.sets.size()));
    ConfigWriter w;
    w.put(head.bytes, FTP_SERVER_HEAD_SIZE);
    w.line(file.bind_line);
    for (const std::string& s : file.ip_lines)
        w.line(s);
    for (const FtpDirSetText& set : file.sets) {
        FtpDirSetRecord h = set.head;
        h.set_mount_count(uint32_t(set.mounts.size()));
        h.set_reserved(0);
        w.put(h.bytes, FTP_DIR_SET_SIZE);
    }
    for (const FtpDirSetText& set : file.sets)
        for (const FtpMountText& m : set.mounts) {
            w.line(m.real);
            w.line(m.virt);
        }
    image->swap(w.data);
}

void ftp_users_image_build(const std::vector<FtpUserText>& users, std::vector<uint8_t>* image) {
    ConfigWriter w;
    for (const FtpUserText& u : users) {
        FtpUserRecord r = u.record;
        r.set_entry_count(uint32_t(u.entries.size()));
        w.put(r.bytes, FTP_USER_RECORD_SIZE);
    }
    for (const FtpUserText& u : users)
        for (const FtpDirEntry& e : u.entries)
            w.put(e.bytes, FTP_DIR_ENTRY_SIZE);
    image->swap(w.data);
}

int save_ftp_server_files(FtpServerFile* server, const std::vector<FtpUserText>& users) {
    char path[600], temp[600];
    server->head.set_user_count(uint32_t(users.size()));
    std::vector<uint8_t> image;
    if (!config_home_path(path, sizeof path, "ftpuser.tav") ||
        !config_home_path(temp, sizeof temp, "ftpuser.tmp"))
        return 0;
    if (users.empty()) {
        file_delete(path);
    } else {
        ftp_users_image_build(users, &image);
        if (!config_replace_file(path, temp, image.data(), image.size(), true)) return 0;
    }
    ftp_server_image_build(*server, &image);
    return config_home_path(path, sizeof path, "ftpserv.tav") &&
           config_home_path(temp, sizeof temp, "ftpserv.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), false);
}
