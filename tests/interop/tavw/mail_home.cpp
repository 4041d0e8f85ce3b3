// tavw_mail_home HOME MASK POP3_PORT SMTP_PORT FINGER_PORT: makes the default home HOME run the mail
// servers of MASK (1 POP3, 2 SMTP with its delivery service, 4 finger): server.tav with those switches,
// "mail.tav" with the ports on 127.0.0.1, the local domain "local.test", the spool directory and the
// SMTP and POP3 logs (log/smtp.log, log/pop3.log), the mailbox indexes in boxes/ and the users' mail
// in users/ (storage kind 0), and "mailuser.tav" with the postmaster.
#include "core/config/config.h"
#include "core/config/mailserver.h"
#include "core/config/mailusers.h"
#include "core/config/servers.h"
#include "core/config/writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "Usage: tavw_mail_home HOME MASK POP3_PORT SMTP_PORT FINGER_PORT\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(argv[1]);
    unsigned mask = unsigned(atoi(argv[2]));
    ServerConfig head;
    head.set_mail_servers(mask);
    if (!save_server_config(head)) return 1;
    MailServerConfig c;
    mail_server_defaults(&c, uint32_t(time(nullptr)));
    c.pop3.set_port(uint32_t(atoi(argv[3])));
    c.smtp.set_port(uint32_t(atoi(argv[4])));
    c.finger.set_port(uint32_t(atoi(argv[5])));
    c.smtp.set_spool_dir((home + "/spool/").c_str());
    mkdir((home + "/spool").c_str(), 0700);
    c.smtp.set_log_file((home + "/log/smtp.log").c_str());
    c.smtp.set_log_mask(0xFFFF);
    c.pop3.set_log_file((home + "/log/pop3.log").c_str());
    c.pop3.set_log_mask(0x7F00);
    c.store.set_index_dir((home + "/boxes/").c_str());
    c.store.set_user_dir((home + "/users/").c_str());
    mkdir((home + "/boxes").c_str(), 0700);
    mkdir((home + "/users").c_str(), 0700);
    c.listen = "127.0.0.1";
    c.local_domains = {"local.test"};
    c.dns_servers = {"127.0.0.1"};
    MailUserFile users;
    users.stamp = uint32_t(time(nullptr));
    users.users.resize(1);
    mail_user_postmaster(&users.users[0], "postmaster-pw");
    return save_mail_server_config(c, 1) && save_mail_users_file(&users) ? 0 : 1;
}
