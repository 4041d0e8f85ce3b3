// tavw_pop3d_home HOME POP3_PORT FINGER_PORT SMTP_PORT MOST USERS [ident]: makes the default home HOME serve
// POP3, finger and SMTP for the domain "local.test" on 127.0.0.1 (at most MOST POP3 sessions; local
// delivery into the mailbox files), the POP3 log in HOME/log/pop3.log at every level,
// the index directory HOME/boxes/ and the mailbox files (storage kind 3) in HOME/mbox/. Users: alice
// ("alicepw", full name "Alice Example", the plan file HOME/alice.plan), bob ("bobpw"), off (log-in
// switched off, "offpw"), the list "team", and USERS load users u0, u1, ... (password "pw" + number).
// With "ident" the ident responder runs too (port 113), answering with the user id "corvane".
//
// tavw_pop3d_home --store HOME USER KIND FILE...: appends each file to the user's store as local delivery
// stores it: a "From " line, the text with LF line ends, for kind 3 an empty line after it in the
// mailbox file HOME/mbox/USER, for kind 0 the file HOME/users/USER/%lx.msg, for kind 2 HOME/numbered/
// %li.txt; the index entry gets the size a POP3 client receives (line ends counted twice).
#include "core/config/config.h"
#include "core/config/mailserver.h"
#include "core/config/mailusers.h"
#include "core/config/servers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace {

MailUserText user(const char* name, uint8_t type, const char* password = "") {
    MailUserText u;
    u.name = name;
    u.second = std::string("User ") + name;
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = password;
    if (type == MAIL_USER_LIST) u.list = std::make_unique<MailingList>();
    return u;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int store(const std::string& home, const char* name, int kind, char** files, int count) {
    char box[600];
    snprintf(box, sizeof box, "%s/boxes/%x.box", home.c_str(), mail_user_mailbox_id(name));
    std::string mailbox = home + "/mbox/" + name;
    FILE* index = fopen(box, "ab");
    if (!index) return 1;
    static uint32_t number = uint32_t(time(nullptr)) & 0xFFFFFF;
    for (int i = 0; i < count; i++) {
        std::string text = slurp(files[i]);
        std::string stored = "From sender@example.org  Sat Dec 19 12:00:00 2026\n" + text;
        MailboxIndexEntry e;
        e.set_storage_kind(uint32_t(kind));
        e.set_unread(1);
        e.set_stored(uint32_t(time(nullptr)));
        e.set_message_number(++number);
        size_t lines = 0;
        for (char c : text)
            lines += c == '\n';
        e.set_size(uint32_t(text.size() + lines));
        std::string path;
        char file[64];
        if (kind == 3) {
            struct stat st;
            e.set_position(stat(mailbox.c_str(), &st) == 0 ? uint32_t(st.st_size) : 0);
            path = mailbox;
            stored += "\n";
        } else if (kind == 0) {
            e.set_position(number);
            mkdir((home + "/users/" + name).c_str(), 0700);
            snprintf(file, sizeof file, "/%x.msg", number);
            path = home + "/users/" + name + file;
        } else {
            e.set_position(number);
            snprintf(file, sizeof file, "/%u.txt", number);
            path = home + "/numbered" + file;
        }
        FILE* f = fopen(path.c_str(), "ab");
        if (!f || fwrite(stored.data(), 1, stored.size(), f) != stored.size() || fclose(f) != 0) return 1;
        fwrite(e.bytes, 1, MAILBOX_INDEX_ENTRY_SIZE, index);
    }
    return fclose(index) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && !strcmp(argv[1], "--store")) return store(argv[2], argv[3], atoi(argv[4]), argv + 5, argc - 5);
    if (argc < 7) {
        fprintf(stderr, "Usage: tavw_pop3d_home HOME POP3_PORT FINGER_PORT SMTP_PORT MOST USERS [ident]\n"
                        "       tavw_pop3d_home --store HOME USER KIND FILE...\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(argv[1]);
    ServerConfig head;
    head.set_mail_servers(1 | 2 | 4);
    if (argc > 7 && !strcmp(argv[7], "ident")) {
        head.set_ident_on(1);
        head.set_ident_user("corvane");
    }
    if (!save_server_config(head)) return 1;
    MailServerConfig c;
    mail_server_defaults(&c, uint32_t(time(nullptr)));
    c.pop3.set_port(uint16_t(atoi(argv[2])));
    c.finger.set_port(uint16_t(atoi(argv[3])));
    c.smtp.set_port(uint16_t(atoi(argv[4])));
    c.pop3.set_max_sessions(uint16_t(atoi(argv[5])));
    c.finger.set_reply_options(31); // the plan file too
    c.pop3.set_idle_minutes(1);
    c.pop3.set_log_file((home + "/log/pop3.log").c_str());
    c.pop3.set_log_mask(0x7F00);
    c.smtp.set_storage_kind(3);
    c.smtp.set_spool_dir((home + "/spool/").c_str());
    c.smtp.set_log_file((home + "/log/smtp.log").c_str());
    c.smtp.set_log_mask(0xFFFF);
    c.smtp.set_max_sessions(20);
    mkdir((home + "/spool").c_str(), 0700);
    for (const char* d : {"/boxes", "/mbox", "/users", "/numbered"})
        mkdir((home + d).c_str(), 0700);
    c.store.set_index_dir((home + "/boxes/").c_str());
    c.store.set_mailbox_dir((home + "/mbox/").c_str());
    c.store.set_user_dir((home + "/users/").c_str());
    c.store.set_numbered_dir((home + "/numbered/").c_str());
    c.listen = "127.0.0.1";
    c.local_domains = {"local.test"};
    c.dns_servers = {"127.0.0.1"}; // asked of nothing: every recipient is local
    MailUserFile users;
    users.stamp = uint32_t(time(nullptr));
    users.users.push_back(user("alice", MAIL_USER_MAILBOX, "alicepw"));
    users.users.back().second = "Alice Example";
    users.users.back().data2 = home + "/alice.plan";
    users.users.push_back(user("bob", MAIL_USER_MAILBOX, "bobpw"));
    users.users.push_back(user("off", MAIL_USER_MAILBOX, "offpw"));
    users.users.back().head.set_login_off(1);
    users.users.push_back(user("team", MAIL_USER_LIST));
    int load = atoi(argv[6]);
    for (int i = 0; i < load; i++) {
        std::string name = "u" + std::to_string(i), password = "pw" + std::to_string(i);
        users.users.push_back(user(name.c_str(), MAIL_USER_MAILBOX, password.c_str()));
    }
    return save_mail_server_config(c, uint16_t(users.users.size())) && save_mail_users_file(&users) ? 0 : 1;
}
