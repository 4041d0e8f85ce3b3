// tavw_ftpd_home HOME init PORT: makes the default home HOME serve FTP on 127.0.0.1:PORT: own address
// 2:5020/1, a directory-link node 2:5020/2 whose link directories are the home of the FTP user
// "node2" (files for it in ftp/nodes/2/, its files from ftp/nodes/2/in/), the users "bob" (password
// "secret", all rights in /pub/), "anonymous" (e-mail class, read only) and "node2" (password
// "nodepw"), greeting and welcome files with variables, every log flag but the reverse look-up.
// tavw_ftpd_home HOME serv PORT REVISION [REFUSED...]: writes "ftpserv.tav" and "ftpuser.tav" again
// with the revision and the address lines that refuse clients.
#include "core/config/config.h"
#include "core/config/ftpusers.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/config/writer.h"
#include "core/crypto/md5.h"
#include "mailer/outbound/scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

std::string home;

void digest(FtpUserRecord* r, const char* password) {
    Md5Context md5;
    md5_init(&md5);
    md5_update(&md5, password, strlen(password));
    md5_final(r->password(), &md5);
}

FtpUserText user(const char* name, uint8_t user_class, const char* password, const char* dir, uint8_t rights,
                 uint16_t number) {
    FtpUserText u;
    u.record.set_name(name);
    u.record.set_home(dir);
    u.record.set_user_class(user_class);
    u.record.set_dir_set(1);
    u.record.set_user_number(number);
    if (user_class == FTP_CLASS_DIGEST) digest(&u.record, password);
    FtpDirEntry e;
    e.set_path(dir);
    e.set_rights(rights);
    u.entries.push_back(e);
    return u;
}

int write_server_files(int port, uint32_t revision, char** refused, int refused_count) {
    FtpServerFile file;
    file.head.set_revision(revision);
    file.head.set_port(uint16_t(port));
    file.head.set_known_limit(20);
    file.head.set_email_limit(5);
    file.head.set_unknown_limit(5);
    file.head.set_failed_logins(3);
    file.head.set_idle_minutes(2);
    file.head.set_greeting_file((home + "/greeting.txt").c_str());
    file.head.set_welcome_file((home + "/welcome.txt").c_str());
    file.head.set_name_ring_size(4);
    file.head.set_log_flags(0x1ff);
    file.head.set_links_ftn_nodes(1);
    file.head.set_transfer_log((home + "/log/transfers.log").c_str());
    file.head.set_ftp_log((home + "/log/ftpd.log").c_str());
    file.head.set_viewer_sessions(20);
    file.bind_line = "127.0.0.1";
    for (int i = 0; i < refused_count; i++)
        file.ip_lines.push_back(refused[i]);
    FtpDirSetText set;
    set.head.set_set_number(1);
    set.head.set_name("public");
    set.mounts.push_back(FtpMountText{home + "/ftp/pub/", "/pub/"});
    set.mounts.push_back(FtpMountText{home + "/ftp/nodes/", "/nodes/"});
    file.sets.push_back(set);
    const uint8_t all = FTP_RIGHT_READ | FTP_RIGHT_WRITE | FTP_RIGHT_ENTER | FTP_RIGHT_LIST | FTP_RIGHT_DELETE |
                        FTP_RIGHT_RMDIR;
    FtpUserText bob = user("bob", FTP_CLASS_DIGEST, "secret", "/pub/", all, 1);
    FtpUserText anonymous =
        user("anonymous", FTP_CLASS_EMAIL, "", "/pub/", FTP_RIGHT_READ | FTP_RIGHT_ENTER | FTP_RIGHT_LIST, 2);
    FtpUserText node = user("node2", FTP_CLASS_DIGEST, "nodepw", "/nodes/2/", all, 3);
    node.record.set_node_linked(1);
    node.record.set_node_id(0x3002);
    return save_ftp_server_files(&file, {bob, anonymous, node});
}

int init(int port) {
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.set_system_name("Corvane FTP server test");
    std::string outb = home + "/outb/";
    mkdir(outb.c_str(), 0700);
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.set_outbound_dir(outb.c_str());
    g_config.set_files_arrived_flag((home + "/files.arrived").c_str());
    // The idle scan takes what the outbound holds for the node within a second or two.
    g_config.set_rescan_interval(1);
    free_node_table();
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, a, 1, "ftp node");
    n.set_kinds(NODE_KIND_DIRLINK, NODE_KIND_DIRLINK);
    n.set_node_id(0x3002);
    n.poll.bytes.assign(node_poll_record_size(NODE_KIND_DIRLINK), 0);
    n.send.bytes.assign(node_send_record_size(NODE_KIND_DIRLINK), 0);
    std::string to = home + "/ftp/nodes/2/", from = home + "/ftp/nodes/2/in/";
    for (const std::string& d : {home + "/ftp", home + "/ftp/pub", home + "/ftp/nodes", to, from})
        mkdir(d.c_str(), 0755);
    NodeDirLinkPoll p = *n.poll.dirlink_poll();
    p.set_directory(from.c_str());
    NodeDirLinkSend s = *n.send.dirlink_send();
    s.set_directory(to.c_str());
    for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
        n.mark_changed(sub);
    g_nodes.nodes.push_back(std::move(n));
    if (!save_general_config()) return 1;
    ServerConfig head;
    head.set_ftp_on(1);
    if (!save_server_config(head)) return 1;
    FILE* g = fopen((home + "/greeting.txt").c_str(), "w");
    FILE* w = fopen((home + "/welcome.txt").c_str(), "w");
    if (!g || !w) return 1;
    fputs("Test server for $ip$: $users$ of $usersmax$ logged in, user [$user$], cost $5.\n", g);
    fputs("Hello $user$, you are $class$ of $classmax$.\n", w);
    fclose(g);
    fclose(w);
    return write_server_files(port, 1000, nullptr, 0) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (strcmp(argv[2], "init") && strcmp(argv[2], "serv")) || (!strcmp(argv[2], "serv") && argc < 5)) {
        fprintf(stderr, "Usage: tavw_ftpd_home HOME init PORT | HOME serv PORT REVISION [REFUSED...]\n");
        return 2;
    }
    home = argv[1];
    config_set_home(argv[1]);
    int port = atoi(argv[3]);
    if (!strcmp(argv[2], "init")) return init(port);
    return write_server_files(port, uint32_t(strtoul(argv[4], nullptr, 10)), argv + 5, argc - 5) ? 0 : 1;
}
