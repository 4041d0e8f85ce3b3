// tavw_dupe_home HOME LINK_DIR: on a home made by tavw_binkp_home, binkd's node 2:5020/2 also leaves
// files in LINK_DIR, which tavw polls as a directory link (poll kind directory link, send kind binkp),
// so the same node can bring one file both ways.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: tavw_dupe_home HOME LINK_DIR\n");
        return 2;
    }
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0 || g_nodes.nodes.empty()) return 1;
    NodeRecord& n = g_nodes.nodes[0];
    n.set_kinds(NODE_KIND_DIRLINK, NODE_KIND_BINKP);
    n.poll.bytes.assign(node_poll_record_size(NODE_KIND_DIRLINK), 0);
    NodeDirLinkPoll p = *n.poll.dirlink_poll();
    p.set_directory((std::string(argv[2]) + "/").c_str());
    for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
        n.mark_changed(sub);
    return save_general_config() ? 0 : 1;
}
