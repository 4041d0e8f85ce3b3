// tavw_binkp_home HOME PORT NODE_HOSTS PASSWORD [PACKET_PASSWORD [FLAVOUR_RULE [OPTIONS]]]: makes the
// default home HOME ready for binkp tests: own address 2:5020/1, one binkp node 2:5020/2 (binkd) called
// at NODE_HOSTS with the session password (and the packet password, when given), the binkp listener on
// 127.0.0.1:PORT, a secure inbound of its own, a Binkley-style outbound in HOME/outbound, the duplicate
// test on, the flavour rule byte (decimal) when given and not "-". OPTIONS, words joined by commas:
// "unpack" unpacks the node's mail bundles, "tavfix=PASSWORD" switches TavFix on with the node's
// TavFix password, "pack" packs the node's mail with the first packer of the pack list (a new home's ZIP) into
// bundles named 139c0002.su0 to .su9.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/config/writer.h"
#include "core/file/file.h"
#include "mailer/outbound/scan.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

std::vector<uint8_t> binkp_record(const char* hosts) {
    std::vector<uint8_t> r(node_send_record_size(NODE_KIND_BINKP), 0);
    snprintf(reinterpret_cast<char*>(r.data()), 60, "%s", hosts); // the host list opens the record
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 8) {
        fprintf(stderr,
                "Usage: tavw_binkp_home HOME PORT NODE_HOSTS PASSWORD [PACKET_PASSWORD [FLAVOUR_RULE [OPTIONS]]]\n");
        return 2;
    }
    const char* packet_password = argc > 5 ? argv[5] : "";
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.set_system_name("Corvane binkp test");
    g_config.set_dupe_check(1);
    g_config.set_record_keep_days(7);
    // A secure inbound of its own, so the tests see which one a file went to.
    std::string secure = std::string(argv[1]) + "/secure/";
    mkdir(secure.c_str(), 0700);
    g_config.set_secure_inbound_dir(secure.c_str());
    // A Binkley-style outbound, so a flow file placed there is queued for the node it names.
    std::string outbound = std::string(argv[1]) + "/outbound/";
    mkdir(outbound.c_str(), 0700);
    g_config.set_outbound_dir(outbound.c_str());
    g_config.set_mailer_kind(MAILER_BINKLEY);
    if (argc > 6 && std::string(argv[6]) != "-") g_config.set_flavour_flags(uint8_t(atoi(argv[6])));
    free_node_table();
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, a, 1, "binkd");
    n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    n.set_node_id(0x2002);
    n.poll.bytes = binkp_record(argv[3]);
    n.send.bytes = binkp_record(argv[3]);
    std::string options = argc > 7 ? std::string(",") + argv[7] + "," : "";
    std::string tavfix;
    if (size_t at = options.find(",tavfix="); at != std::string::npos) {
        tavfix = options.substr(at + 8, options.find(',', at + 8) - at - 8);
        g_config.set_tavfix_on(1);
    }
    node_set_passwords(&n, 0, packet_password, "", argv[4], tavfix.c_str());
    if (options.find(",unpack,") != std::string::npos) n.set_unpack_received(1);
    if (options.find(",pack,") != std::string::npos) {
        n.set_has_packing(1);
        n.packing.set_pack_command(1);
        n.packing.set_name_template("139c0002.su#");
        n.pages[SUB_PACKING].flags |= PAGE_LOADED;
    }
    for (int sub = 0; sub < NODE_SUBRECORDS; sub++)
        n.mark_changed(sub);
    g_nodes.nodes.push_back(std::move(n));
    if (!save_general_config()) return 1;

    ServerConfig head;
    head.set_binkp_on(1);
    BinkpListenerConfig b;
    b.set_port(uint32_t(atoi(argv[2])));
    b.set_block_size(4096);
    b.set_timeout_seconds(30);
    std::string image(reinterpret_cast<char*>(head.bytes), SERVER_HEAD_SIZE);
    image.append(reinterpret_cast<char*>(b.bytes), BINKP_LISTENER_SIZE);
    image += "127.0.0.1\r\n";
    std::string path = std::string(argv[1]) + "/server.tav";
    std::string temp = path + ".tmp";
    return file_replace_contents(path.c_str(), temp.c_str(), image.data(), image.size()) ? 0 : 1;
}
