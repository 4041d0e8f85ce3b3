// tavw_answers_home HOME MBOX SMTP_PORT FREQ_DIRS [POP3_HOSTS]: makes the default home HOME fetch mail
// from the Unix mailbox MBOX (one account of type 12, polled, in use, answering for its group) and send
// through the same account's SMTP server 127.0.0.1:SMTP_PORT. With POP3_HOSTS the account is a POP3/SMTP
// one (type 0) fetching from that server as user "u" with password "secret" (MBOX is then unused). The
// account returns mail from "return-me" senders to them, and answers file requests by mail from
// senders without a node out of the directories the list file FREQ_DIRS names.
#include "core/config/config.h"
#include "core/config/writer.h"
#include "mail/smtp/account_fields.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "Usage: tavw_answers_home HOME MBOX SMTP_PORT FREQ_DIRS [POP3_HOSTS]\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_name("mbox");
    a.set_from_user("bob");
    a.set_domain("example.org");
    a.set_polled(1);
    a.set_group_sender(1);
    a.set_use_bits(1);
    MailAccountTransport t = mail_account_transport(&a);
    std::string smtp = std::string("127.0.0.1:") + argv[3];
    if (argc == 6) {
        a.set_transport_type(0);
        t.set_smtp_hosts(smtp.c_str());
        t.set_pop3_hosts(argv[5]);
        t.set_pop3_user("u");
        t.set_pop3_password("secret");
    } else {
        a.set_server(argv[2]);
        a.set_transport_type(12);
        t.set_second_host(smtp.c_str());
    }
    RuleList ret;
    ret.set_kind(2); // return to the sender
    ret.rules.push_back(make_match_rule(0x08 | 0x40, "return-me@")); // From, substring, closes the list
    a.rules.push_back(ret);
    g_config.set_fetches_mail(1);
    g_config.set_freq_by_mail(1);
    g_config.set_freq_sender_accounts(1);
    g_config.set_freq_public_dirs(argv[4]);
    return save_general_config() ? 0 : 1;
}
