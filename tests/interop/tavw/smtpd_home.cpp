// tavw_smtpd_home HOME PORT MODE OPTIONS MOST [key=value...] [PATTERN...]: makes the default home HOME
// serve SMTP alone on 127.0.0.1:PORT for the domain "local.test": relay permission MODE (0-3), option
// byte OPTIONS (byte 937: 0x02 VRFY, 0x04 EXPN, 0x10 relaying needs AUTH, 0x20 AUTH needs the
// permission, 0x01 the blocking list), at most MOST sessions, the relay-permission patterns given, the
// spool in HOME/spool/ and the SMTP log in HOME/log/smtp.log (every level). Settings after the
// patterns' place as key=value: dns=SERVER (MX look-ups and the blocking list through it instead of
// the smart host), zone=ZONE (the blocking list), idle=MINUTES, check=1 (the sender's domain).
// Users: postmaster ("postpw"), alice ("alicepw"), off (log-in switched off, "offpw"), the list "team"
// (members a@x.test, b@y.test), the relay pattern "*@any.test" for any client, the refused senders
// "*@spam.test" and the refused recipients "blocked@*".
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

MailUserText user(const char* name, uint8_t type, const char* data1 = "") {
    MailUserText u;
    u.name = name;
    u.second = std::string("User ") + name;
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = data1;
    if (type == MAIL_USER_LIST) u.list = std::make_unique<MailingList>();
    return u;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "Usage: tavw_smtpd_home HOME PORT MODE OPTIONS MOST [key=value...] [PATTERN...]\n");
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
    c.smtp.set_relay_permission(uint8_t(atoi(argv[3])));
    c.smtp.set_options(uint8_t(strtoul(argv[4], nullptr, 0)));
    c.smtp.set_max_sessions(uint16_t(atoi(argv[5])));
    c.smtp.set_idle_minutes(1);
    c.smtp.set_spool_dir((home + "/spool/").c_str());
    mkdir((home + "/spool").c_str(), 0700);
    c.smtp.set_log_file((home + "/log/smtp.log").c_str());
    c.smtp.set_log_mask(0xFFFF);
    c.store.set_index_dir((home + "/boxes/").c_str());
    c.listen = "127.0.0.1";
    c.local_domains = {"local.test"};
    for (int i = 6; i < argc; i++) {
        const char* a = argv[i];
        if (!strncmp(a, "dns=", 4)) {
            c.dns_servers = {a + 4};
            c.smtp.set_smart_host_only(0);
        } else if (!strncmp(a, "zone=", 5)) {
            c.smtp.set_dnsbl_zone(a + 5);
        } else if (!strncmp(a, "idle=", 5)) {
            c.smtp.set_idle_minutes(uint16_t(atoi(a + 5)));
        } else if (!strcmp(a, "check=1")) {
            c.smtp.set_check_sender_domain(1);
        } else {
            c.relay_patterns.push_back(a);
        }
    }
    MailUserFile users;
    users.stamp = uint32_t(time(nullptr));
    users.users.push_back(user("postmaster", MAIL_USER_MAILBOX, "postpw"));
    users.users.push_back(user("alice", MAIL_USER_MAILBOX, "alicepw"));
    users.users.push_back(user("off", MAIL_USER_MAILBOX, "offpw"));
    users.users.back().head.set_login_off(1);
    users.users.push_back(user("team", MAIL_USER_LIST));
    for (const char* m : {"a@x.test", "b@y.test"}) {
        MailingListMember member;
        member.text2 = m;
        users.users.back().list->members.push_back(member);
    }
    users.users.push_back(user("*@any.test", MAIL_USER_RELAY, "mx.any.test"));
    users.users.back().head.set_any_client(1);
    users.users.push_back(user("*@spam.test", MAIL_USER_REFUSED));
    users.users.back().head.set_refuse_sender(1);
    users.users.push_back(user("blocked@*", MAIL_USER_REFUSED));
    return save_mail_server_config(c, uint16_t(users.users.size())) && save_mail_users_file(&users) ? 0 : 1;
}
