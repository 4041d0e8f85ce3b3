// tavw_delivery_home HOME PORT [key=value...]: makes the default home HOME run the SMTP server on
// 127.0.0.1:PORT for the domain "local.test" with its delivery service: the spool in HOME/spool/, the
// mailbox indexes in HOME/boxes/, the users' mailbox files (storage kind 3) in HOME/mbox/, the KA9Q
// outgoing spool in HOME/ka9q/, the UUCP spool in HOME/uucp/ (names "C.*", system "gate"), the SMTP log in
// HOME/log/smtp.log (every level), any client may relay. Settings: smart=HOST:PORT (all remote mail to it),
// dns=SERVER:PORT (MX look-ups through it), retry=M,M,... (the schedule in minutes), skip=MINUTES (an
// unreachable host's pause), listen=ADDRESS (in place of 127.0.0.1). Users: postmaster, bob and carol (mailboxes).
#include "core/config/config.h"
#include "core/config/mailserver.h"
#include "core/config/mailusers.h"
#include "core/config/servers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

MailUserText user(const char* name, const char* password) {
    MailUserText u;
    u.name = name;
    u.second = std::string("User ") + name;
    u.head.set_user_type(MAIL_USER_MAILBOX);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = password;
    return u;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "Usage: tavw_delivery_home HOME PORT [key=value...]\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(argv[1]);
    ServerConfig head;
    head.set_mail_servers(2);
    if (!save_server_config(head)) return 1;
    MailServerConfig c;
    mail_server_defaults(&c, uint32_t(time(nullptr)));
    c.smtp.set_port(uint16_t(atoi(argv[2])));
    c.smtp.set_relay_permission(3);
    c.smtp.set_idle_minutes(1);
    c.smtp.set_storage_kind(3);
    c.smtp.set_delivery_threads_less_one(3);
    for (const char* d : {"spool", "boxes", "mbox", "ka9q", "uucp"})
        mkdir((home + "/" + d).c_str(), 0700);
    c.smtp.set_spool_dir((home + "/spool/").c_str());
    c.smtp.set_log_file((home + "/log/smtp.log").c_str());
    c.smtp.set_log_mask(0xFFFF);
    c.store.set_index_dir((home + "/boxes/").c_str());
    c.store.set_mailbox_dir((home + "/mbox/").c_str());
    c.store.set_ka9q_outgoing((home + "/ka9q/").c_str());
    c.store.set_uucp_spool((home + "/uucp/").c_str());
    c.store.set_uucp_scheme(1);
    c.store.set_uucp_system("gate");
    c.listen = "127.0.0.1";
    c.local_domains = {"local.test"};
    for (int i = 3; i < argc; i++) {
        const char* a = argv[i];
        if (!strncmp(a, "smart=", 6)) {
            c.smtp.set_smart_host(a + 6);
            c.smtp.set_smart_host_only(1);
        } else if (!strncmp(a, "dns=", 4)) {
            c.dns_servers = {a + 4};
            c.smtp.set_smart_host_only(0);
        } else if (!strncmp(a, "retry=", 6)) {
            c.retry_minutes.clear();
            for (const char* p = a + 6; *p;) {
                c.retry_minutes.push_back(uint16_t(strtoul(p, const_cast<char**>(&p), 10)));
                if (*p == ',') p++;
                else if (*p) return 2;
            }
        } else if (!strncmp(a, "listen=", 7)) {
            c.listen = a + 7;
        } else if (!strncmp(a, "skip=", 5)) {
            c.smtp.set_host_skip_minutes(uint16_t(atoi(a + 5)));
        } else {
            fprintf(stderr, "unknown setting %s\n", a);
            return 2;
        }
    }
    MailUserFile users;
    users.stamp = uint32_t(time(nullptr));
    users.users.push_back(user("postmaster", "postpw"));
    users.users.push_back(user("bob", "bobpw"));
    users.users.push_back(user("carol", "carolpw"));
    return save_mail_server_config(c, uint16_t(users.users.size())) && save_mail_users_file(&users) ? 0 : 1;
}
