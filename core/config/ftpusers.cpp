// Reading and writing the FTP server's "ftpserv.tav" tail and "ftpuser.tav".
#include "core/config/ftpusers.h"

#include "core/config/config_internal.h"
#include "core/file/file.h"

#include <cstring>
#include <sys/stat.h>

// Turns the two FTP files into structures and back, and saves them as a pair. The parsers walk an
// image once through a ConfigReader, so the order of the reads is the file layout: fixed records
// first, then the parts whose lengths those records count. The builders write the same order and
// take their counts from the arrays. A caller that edits users keeps the identity filled in by
// load_ftp_users_file and hands it to save_ftp_server_pair, which uses it to see whether the file
// changed in between.
const char ftp_class1_key_text[] = "Corvane FTP server: stored pass phrase key";

// The text only fills the key up to 49 characters: "bob" gets 30 of it, a name of 39 gets 10, and
// a name of 49 or more gets none and is kept whole.
std::string ftp_class1_key(const char* name) {
    std::string key(name);
    // The length is compared before subtracting, because an unsigned difference would wrap for a
    // longer name.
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
    // Stops at the first failed read, so a large count cannot grow the list past the data. The
    // line that failed is still pushed.
    for (unsigned i = 0; i < out->head.ip_line_count() && !in.failed; i++)
        out->ip_lines.push_back(in.line());
    // After a failure the count is not used, and both loops below have nothing to do.
    out->sets.resize(in.failed ? 0 : out->head.dir_set_count());
    for (FtpDirSetText& set : out->sets) {
        in.take(set.head.bytes, FTP_DIR_SET_SIZE);
        cfg_terminate_texts(ftp_dir_set_table, set.head.bytes);
    }
    // A second pass, because the mounts of the first set start only after the header of the last
    // one. Each header's mount_count is all that divides the strings between the sets.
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

// Counts are set on copies of the heads, so the caller's structure stays as it is while the image
// agrees with its arrays.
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

// Two passes, as an entry does not say whose it is: a reader assigns entries by their order and
// each record's entry_count alone.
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

int parse_ftp_users(const uint8_t* data, size_t size, unsigned count, std::vector<FtpUserText>* users) {
    users->clear();
    // Records first: never more than the image holds, whatever the count says.
    size_t records = size / FTP_USER_RECORD_SIZE < count ? size / FTP_USER_RECORD_SIZE : count;
    users->resize(records);
    ConfigReader in(data, size);
    for (FtpUserText& u : *users) {
        // Cannot run short, since records * 374 is at most size.
        in.take(u.record.bytes, FTP_USER_RECORD_SIZE);
        cfg_terminate_texts(ftp_user_table, u.record.bytes);
    }
    bool whole = records == count;
    for (FtpUserText& u : *users) {
        size_t n = u.record.entry_count();
        // Dividing the bytes left avoids multiplying a count from the file. With 402 bytes left
        // and a count of 2, 402 / 251 keeps one entry and the result becomes 0.
        if (n > (in.size - in.pos) / FTP_DIR_ENTRY_SIZE) {
            n = (in.size - in.pos) / FTP_DIR_ENTRY_SIZE;
            whole = false;
        }
        u.entries.resize(n);
        for (FtpDirEntry& e : u.entries) {
            in.take(e.bytes, FTP_DIR_ENTRY_SIZE);
            cfg_terminate_texts(ftp_dir_entry_table, e.bytes);
        }
        // The count is lowered to what was kept, so record and array agree even for a damaged
        // file.
        u.record.set_entry_count(uint32_t(n));
    }
    return whole ? 1 : 0;
}

void ftp_server_defaults(FtpServerConfig* head) {
    *head = FtpServerConfig{};
    head->set_port(21);
    head->set_known_limit(20);
    head->set_email_limit(10);
    head->set_unknown_limit(5);
    head->set_failed_logins(3);
    head->set_idle_minutes(10);
}

int load_ftp_server_file(FtpServerFile* out) {
    char path[600];
    std::vector<uint8_t> data;
    *out = FtpServerFile{};
    // These values last only when loading fails: the parser clears the structure before it reads
    // the image.
    ftp_server_defaults(&out->head);
    if (!config_home_path(path, sizeof path, "ftpserv.tav") ||
        config_load_file_limited(path, &data, SERVER_FILE_MAX * 64) != 1)
        return -1;
    return parse_ftp_server_file(data.data(), data.size(), out);
}

namespace {

const size_t FTP_USERS_FILE_MAX = size_t(256) << 20; // far above any real user file

// The lock over every record, whatever their number: it overlaps the range tavw locks.
const uint64_t WHOLE_FILE = uint64_t(1) << 62;

FtpUsersIdentity identity_of(int fd) {
    return config_handle_identity(fd);
}

// The file's whole contents through an open handle.
bool read_handle(BufferedFile* f, std::vector<uint8_t>* data) {
    data->clear();
    int64_t size = file_size(f);
    if (size < 0 || uint64_t(size) > FTP_USERS_FILE_MAX) return false;
    data->resize(size_t(size));
    // The handle may stand anywhere, hence the seek. Fewer bytes than the size promised count as
    // failure.
    return file_seek(f, 0, SEEK_SET) == 0 && file_read(data->data(), 1, data->size(), f) == data->size();
}

} // namespace

// Asks the open handle and not the path, so the answer is about the file in hand even if its name
// has since gone to another one.
ConfigFileIdentity config_handle_identity(int fd) {
    ConfigFileIdentity id;
    struct stat st;
    if (fstat(fd, &st) != 0) return id;
    id.present = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = uint64_t(st.st_size);
    // Nanoseconds tell apart two writes within one second: 5 s and 7 ns give 5000000007.
    id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

ConfigFileIdentity config_home_file_identity(const char* name) {
    char path[600];
    ConfigFileIdentity id;
    if (!config_home_path(path, sizeof path, name)) return id;
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return id;
    id = config_handle_identity(f->handle);
    file_close(f);
    return id;
}

FtpUsersIdentity ftp_users_identity() {
    return config_home_file_identity("ftpuser.tav");
}

int load_ftp_users_file(unsigned count, std::vector<FtpUserText>* users, FtpUsersIdentity* identity) {
    char path[600];
    users->clear();
    *identity = FtpUsersIdentity{};
    if (!config_home_path(path, sizeof path, "ftpuser.tav")) return 0;
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    std::vector<uint8_t> data;
    // Read under the lock, so a record tavw is writing is never read half old, half new.
    bool ok = file_lock_range_wait(f, 0, WHOLE_FILE) == 0;
    *identity = identity_of(f->handle);
    // The identity above and these bytes are both taken under the lock. Were it taken after
    // unlocking, a write in between would pass as already loaded, and its counters would not be
    // carried over by a later save.
    ok = ok && read_handle(f, &data);
    file_unlock_range(f, 0, WHOLE_FILE);
    file_close(f);
    if (!ok) return -1;
    return parse_ftp_users(data.data(), data.size(), count, users) ? 1 : -1;
}

int save_ftp_server_pair(FtpServerFile* server, std::vector<FtpUserText>* users, const FtpUsersIdentity& loaded,
                         bool carry) {
    char path[600], temp[600], serv_path[600], serv_temp[600];
    if (!config_home_path(path, sizeof path, "ftpuser.tav") || !config_home_path(temp, sizeof temp, "ftpuser.tmp") ||
        !config_home_path(serv_path, sizeof serv_path, "ftpserv.tav") ||
        !config_home_path(serv_temp, sizeof serv_temp, "ftpserv.tmp"))
        return 0;
    // The old file stays locked until both are in place: a write-back of tavw waits, then finds the
    // new file and carries its counters over itself.
    BufferedFile* old = file_open(path, "+bCs");
    if (old && file_lock_range_wait(old, 0, WHOLE_FILE) != 0) {
        file_close(old);
        return 0;
    }
    if (old && carry && !(identity_of(old->handle) == loaded)) {
        std::vector<uint8_t> data;
        FtpServerConfig on_disk;
        std::vector<FtpUserText> now;
        // The count comes from the head on disk and not from the list, which may have gained or
        // lost users since loading. If the head cannot be read, it is 0 and nothing is carried.
        unsigned count = load_ftp_server_head(&on_disk) ? on_disk.user_count() : 0;
        if (read_handle(old, &data)) parse_ftp_users(data.data(), data.size(), count, &now);
        for (FtpUserText& u : *users)
            for (const FtpUserText& d : now) {
                // Name and number must both match, so a user renamed or renumbered in the editor
                // keeps the counters of the list.
                if (strcmp(d.record.name(), u.record.name()) != 0 || d.record.user_number() != u.record.user_number())
                    continue;
                u.record.set_files_up(d.record.files_up());
                u.record.set_files_down(d.record.files_down());
                u.record.set_kb_up(d.record.kb_up());
                u.record.set_kb_down(d.record.kb_down());
                break;
            }
    }
    // Must come before the image is built, because ftp_server_image_build sets the other counts
    // but not this one.
    server->head.set_user_count(uint32_t(users->size()));
    std::vector<uint8_t> user_image, server_image;
    ftp_users_image_build(*users, &user_image);
    ftp_server_image_build(*server, &server_image);
    bool ok = file_write_temp(serv_path, serv_temp, server_image.data(), server_image.size());
    if (ok && !users->empty()) {
        ok = file_write_temp(path, temp, user_image.data(), user_image.size(), 0600);
        // The server's temporary file is already written here and would otherwise stay behind.
        if (!ok) file_delete(serv_temp);
    }
    if (ok) ok = file_commit_temp(serv_temp, serv_path);
    if (ok) {
        if (!users->empty())
            ok = file_commit_temp(temp, path);
        else if (old)
            file_delete(path);
    }
    if (old) {
        file_unlock_range(old, 0, WHOLE_FILE);
        file_close(old);
    }
    return ok ? 1 : 0;
}

int save_ftp_server_files(FtpServerFile* server, const std::vector<FtpUserText>& users) {
    // The pair writer may change counters in its list, so it gets a copy. With carry false the
    // empty identity is not looked at.
    std::vector<FtpUserText> copy = users;
    return save_ftp_server_pair(server, &copy, FtpUsersIdentity{}, false);
}
