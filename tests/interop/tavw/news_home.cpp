// tavw_news_home HOME NNTP_HOSTS GROUP...: makes the default home HOME a news gateway: own address
// 2:5020/1 with its inbound (secure and not) and a Binkley-style outbound, and "gateway.tav" with the
// AKA 2:5020/999, the news address suffix "@gate.example" (From of gated articles), one NNTP server
// (NNTP_HOSTS, "host:port") and one echo area per newsgroup, tagged as the group in capitals, gated to
// and from 2:5020/1. With --secure HOME DIR it moves only the secure inbound of the home.
#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/writer.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    // tavw_news_home --secure HOME DIR: only the secure inbound (where gated packets go) moves.
    if (argc == 4 && std::string(argv[1]) == "--secure") {
        config_set_home(argv[2]);
        if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
        g_config.set_secure_inbound_dir(argv[3]);
        return save_general_config() ? 0 : 1;
    }
    if (argc < 4) {
        fprintf(stderr, "Usage: tavw_news_home HOME NNTP_HOSTS GROUP...\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    mkdir((home + "/inbound").c_str(), 0755);
    mkdir((home + "/outbound").c_str(), 0755);
    g_config.set_mailer_kind(1); // Binkley-style: echomail for the gateway's AKA waits there
    g_config.set_outbound_dir((home + "/outbound/").c_str());
    g_config.set_inbound_dir((home + "/inbound/").c_str());
    g_config.set_secure_inbound_dir((home + "/inbound/").c_str()); // gated packets go to the secure one

    if (!save_general_config()) return 1;

    GatewayConfig cfg;
    cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
    cfg.set_gateway_flags(0x20);
    cfg.set_line_width(70);
    cfg.set_replacement_char('_');
    cfg.line2 = "@gate.example"; // the news address suffix: From of gated articles
    cfg.servers.push_back(std::make_unique<NewsServer>());
    cfg.servers[0]->set_host("inn");
    cfg.servers[0]->set_display_name("inn");
    cfg.servers[0]->set_nntp_hosts(argv[2]);
    cfg.servers[0]->set_nntp_timeout(30);
    for (int i = 3; i < argc; i++) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(GATEWAY_NEWS_AREA | 2u << 4); // packets of type 2+, as the editor makes them
        FtnAddress node{0, 2, 5020, 1, 0};
        address_store(e->node_address(), &node);
        std::string tag = argv[i];
        for (char& c : tag)
            c = char(toupper((unsigned char)c));
        e->lines[4] = tag;
        e->area = std::make_unique<NewsArea>();
        e->area->line1 = argv[i];
        e->area->state.set_mail_entry_id(0xFFFF);
        cfg.entries.push_back(std::move(e));
    }
    return save_gateway_config(&cfg) == 1 ? 0 : 1;
}
