// tavw_dirlink_home HOME OWN PEER TO_PEER FROM_PEER [receipts]: makes the default home HOME one end of a directory
// link: own address 2:5020/OWN, one node 2:5020/PEER of the directory-link kind that gets its files in
// TO_PEER and leaves ours in FROM_PEER, the other side's busy flag "*.bsy" honoured both ways and stale
// after 2 hours, the files enciphered with a link key both homes share. The outbound is a Binkley-style one in HOME/outb, so a flow file there queues files
// for the node. With "receipts" the node tracks receipts of what we send it (manifests go first) and
// gets a receipt report for every file it sent us.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"
#include "mailer/outbound/scan.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "receipts")) {
        fprintf(stderr, "Usage: tavw_dirlink_home HOME OWN PEER TO_PEER FROM_PEER [receipts]\n");
        return 2;
    }
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    uint16_t own = uint16_t(atoi(argv[2])), peer = uint16_t(atoi(argv[3]));
    g_config.akas = {FtnAddress{0, 2, 5020, own, 0}};
    g_config.set_system_name("Corvane directory-link test");
    std::string outb = std::string(argv[1]) + "/outb/";
    mkdir(outb.c_str(), 0700);
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.set_outbound_dir(outb.c_str());
    g_config.set_stale_flag_hours(2);
    free_node_table();
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, peer, 0}};
    node_set_identity(&n, a, 1, "peer");
    n.set_kinds(NODE_KIND_DIRLINK, NODE_KIND_DIRLINK);
    n.set_node_id(0x3000u + peer);
    if (argc == 7) {
        n.set_tracks_receipts(1);
        n.set_receipt_mode(1);
        n.set_receipt_hours(24);
    }
    if (!node_set_passwords(&n, 0x01, "", "shared link key", "", "")) return 1;
    n.poll.bytes.assign(node_poll_record_size(NODE_KIND_DIRLINK), 0);
    n.send.bytes.assign(node_send_record_size(NODE_KIND_DIRLINK), 0);
    std::string to = std::string(argv[4]) + "/", from = std::string(argv[5]) + "/";
    NodeDirLinkPoll p = *n.poll.dirlink_poll();
    p.set_directory(from.c_str());
    p.set_honour_busy(1);
    p.set_busy_flag((from + "*.bsy").c_str());
    NodeDirLinkSend s = *n.send.dirlink_send();
    s.set_directory(to.c_str());
    s.set_honour_busy(1);
    s.set_busy_flag((to + "*.bsy").c_str());
    for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
        n.mark_changed(sub);
    g_nodes.nodes.push_back(std::move(n));
    return save_general_config() ? 0 : 1;
}
