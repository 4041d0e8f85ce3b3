// tavw_mailfile_home HOME SMTP_PORT: makes the default home HOME send files by e-mail: own address
// 2:5020/1, a Binkley-style outbound in HOME/outb (a flow file there queues files for a node), one mail
// account of type 0 whose SMTP server is 127.0.0.1:SMTP_PORT, and the node 2:5020/2 whose send kind is
// e-mail: its files go to files@remote.test as base64 mails of the plain style through that account.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"
#include "mailer/outbound/scan.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: tavw_mailfile_home HOME SMTP_PORT\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.set_sysop_name("Test Sysop");
    std::string outb = home + "/outb/";
    mkdir(outb.c_str(), 0700);
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.set_outbound_dir(outb.c_str());
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    a.set_from_user("tav");
    a.set_domain("sender.test");
    a.set_server((std::string("127.0.0.1:") + argv[2]).c_str());
    free_node_table();
    NodeRecord n;
    FtnAddress address[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, address, 1, "remote");
    n.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
    n.set_node_id(0x3002);
    n.poll.bytes.assign(node_poll_record_size(NODE_KIND_MAIL), 0);
    n.send.bytes.assign(node_send_record_size(NODE_KIND_MAIL), 0);
    NodeMailSettings m = *n.send.mail_send();
    m.set_address("files@remote.test");
    m.set_subject_tag("files");
    m.set_account_mask(1);
    for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
        n.mark_changed(sub);
    g_nodes.nodes.push_back(std::move(n));
    return save_general_config() ? 0 : 1;
}
