// tavw_mailfile_e2e_home send HOME SMTP_PORT POP3_PORT: makes the default home HOME send files by e-mail
// through postfix: own address 2:5020/1, a Binkley-style outbound in HOME/outb, one mail account of type
// 0 (SMTP log-in "sender"/"smtp-secret" at 127.0.0.1:SMTP_PORT, the POP3 log-in "bob"/"pop-secret" at
// 127.0.0.1:POP3_PORT before sending) and the e-mail nodes 2:5020/10-17, all sending to bob@mail.test:
//   10 plain style, base64, parts of 10000 lines    11 Ftn style, UU, segments of 4000 bytes
//   12 X-FIDS style, XX, parts of 40 lines          13 ALLFIX style, UU, segments of 4000 bytes
//   14 plain style, 85 symbols, parts of 40 lines   15 ALLFIX style, 86 symbols, segments of 4000 bytes
//   16 Trans- style, 85 symbols, segments of 4000   17 Trans- style, UU, segments of 4000 bytes
// Then it queues for node 10, as files to go with a receipt copy (kept over tavw's start), the files
// named by the further arguments: "join:PATH" joined with the next, "notice:PATH" a text notice,
// "receipt:PATH" a receipt report, any other PATH a file.
// tavw_mailfile_e2e_home receive HOME POP3_PORT: makes HOME fetch the mailbox "bob" from
// 127.0.0.1:POP3_PORT (account of type 0, polled) and decode it into its inbound, the netmail of the
// mails collected into a packet there; its addresses are 2:5020/10-17, and A is its e-mail node
// 2:5020/1, known by the sender tav@sender.test.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/rules.h"
#include "core/config/writer.h"
#include "mail/smtp/account_fields.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

struct NodeCase {
    uint16_t number;
    unsigned style, encoding;
    bool wide;
    uint32_t limit;
};
const NodeCase nodes[] = {
    {10, 0, 0, false, 10000}, {11, 1, 1, false, 4000}, {12, 2, 2, false, 40}, {13, 3, 1, false, 4000},
    {14, 0, 3, true, 40},     {15, 3, 3, false, 4000}, {16, 4, 3, true, 4000}, {17, 4, 1, false, 4000},
};

int usage() {
    fprintf(stderr, "Usage: tavw_mailfile_e2e_home send HOME SMTP_PORT POP3_PORT [FILE...]\n"
                    "       tavw_mailfile_e2e_home receive HOME POP3_PORT\n");
    return 2;
}

std::string local(const char* port) {
    return std::string("127.0.0.1:") + port;
}

int sender(const std::string& home, char** argv, int files) {
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.set_sysop_name("Ann Sysop");
    std::string outb = home + "/outb/";
    mkdir(outb.c_str(), 0700);
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.set_outbound_dir(outb.c_str());
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    a.set_from_user("tav");
    a.set_domain("sender.test");
    a.set_pop3_before_send(1);
    MailAccountTransport t = mail_account_transport(&a);
    t.set_smtp_hosts(local(argv[3]).c_str());
    t.set_login_user("sender");
    t.set_login_password("smtp-secret");
    t.set_pop3_hosts(local(argv[4]).c_str());
    t.set_pop3_user("bob");
    t.set_pop3_password("pop-secret");
    free_node_table();
    for (const NodeCase& c : nodes) {
        NodeRecord n;
        FtnAddress address[1] = {{0, 2, 5020, c.number, 0}};
        node_set_identity(&n, address, 1, ("node" + std::to_string(c.number)).c_str());
        n.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
        n.set_node_id(0x3000u + c.number);
        n.poll.bytes.assign(node_poll_record_size(NODE_KIND_MAIL), 0);
        n.send.bytes.assign(node_send_record_size(NODE_KIND_MAIL), 0);
        NodeMailSettings m = *n.send.mail_send();
        m.set_address("bob@mail.test");
        m.set_subject_tag(("files" + std::to_string(c.number)).c_str());
        m.set_account_mask(1);
        m.set_style(c.style);
        m.set_encoding(c.encoding);
        m.set_wide_alphabet(c.wide);
        m.set_part_limit(c.limit);
        for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
            n.mark_changed(sub);
        g_nodes.nodes.push_back(std::move(n));
    }
    if (!save_general_config()) return 1;
    FtnAddress to{0, 2, 5020, 10, 0};
    for (int i = 0; i < files; i++) {
        std::string word = argv[5 + i];
        uint32_t flags = QC_ADDRESS | QC_RECEIPT_COPY;
        size_t colon = word.find(':');
        std::string kind = colon == std::string::npos ? "" : word.substr(0, colon);
        if (kind == "join") flags |= QC_JOIN;
        if (kind == "notice") flags |= QC_PLAIN;
        if (kind == "receipt") flags |= QC_PLAIN | QC_MAIL_CLASS;
        std::string path = kind.empty() ? word : word.substr(colon + 1);
        if (!queue_files(&to, path.c_str(), nullptr, flags)) {
            fprintf(stderr, "cannot queue %s\n", path.c_str());
            return 1;
        }
    }
    queue_flush();
    return 0;
}

int receiver(char** argv) {
    g_config.akas.clear();
    for (const NodeCase& c : nodes)
        g_config.akas.push_back(FtnAddress{0, 2, 5020, c.number, 0});
    g_config.set_sysop_name("Bob Sysop");
    g_config.set_collect_fetched_netmail(1);
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_name("files");
    a.set_from_user("bob");
    a.set_domain("mail.test");
    a.set_transport_type(0);
    a.set_polled(1);
    a.set_use_bits(1);
    MailAccountTransport t = mail_account_transport(&a);
    t.set_pop3_hosts(local(argv[3]).c_str());
    t.set_pop3_user("bob");
    t.set_pop3_password("pop-secret");
    g_config.set_fetches_mail(1);
    g_config.set_transx_mail(1); // Trans- mail is decoded here, not passed on
    // A, known by the sender of its mails.
    free_node_table();
    NodeRecord n;
    FtnAddress address[1] = {{0, 2, 5020, 1, 0}};
    node_set_identity(&n, address, 1, "sender");
    n.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
    n.set_node_id(0x3001);
    n.poll.bytes.assign(node_poll_record_size(NODE_KIND_MAIL), 0);
    n.poll.rules.push_back(make_match_rule(0x08 | 0x40, "tav@sender.test"));
    n.send.bytes.assign(node_send_record_size(NODE_KIND_MAIL), 0);
    NodeMailSettings m = *n.send.mail_send();
    m.set_address("tav@sender.test");
    m.set_account_mask(1);
    for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
        n.mark_changed(sub);
    g_nodes.nodes.push_back(std::move(n));
    return save_general_config() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    bool send = strcmp(argv[1], "send") == 0;
    if (send ? argc < 5 : strcmp(argv[1], "receive") != 0 || argc != 4) return usage();
    std::string home = argv[2];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    return send ? sender(home, argv, argc - 5) : receiver(argv);
}
