// tavcfg_domains_home HOME: the default home HOME gets domains b (zone 2), x (zone 1), a (zone 2) and
// addresses that name them: own addresses 2:5020/1@a, 1:100/1@x, 2:5020/2@b, main-record address @a, a
// node 2:5020/7@b with 1:100/7@x, gateway.tav with the AKA 2:5020/9@a and an entry for 1:100/9@x.
// tavcfg_domains_home --show HOME: prints what tavw's readers find there, one "name=index,..." line per
// record kind, each address's domain as its name ("-" for none).
#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

DomainEntry domain(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = (uint8_t)zone;
    d.bytes[1] = (uint8_t)(zone >> 8);
    memcpy(d.bytes + 2, name, strlen(name));
    return d;
}

std::string name_of(const FtnAddress& a) {
    if (a.domain == 0 || a.domain > g_config.domains.size()) return "-";
    const DomainEntry& d = g_config.domains[a.domain - 1];
    return std::string(d.name(), d.name_length());
}

void show(const char* what, const std::vector<FtnAddress>& list) {
    printf("%s=", what);
    for (size_t i = 0; i < list.size(); i++) printf("%s%s", i ? "," : "", name_of(list[i]).c_str());
    printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    bool showing = argc == 3 && strcmp(argv[1], "--show") == 0;
    if (argc != 2 && !showing) {
        fprintf(stderr, "Usage: tavcfg_domains_home [--show] HOME\n");
        return 2;
    }
    config_set_home(argv[argc - 1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    if (showing) {
        std::string names;
        for (const DomainEntry& d : g_config.domains) names += std::string(d.name(), d.name_length()) + ",";
        printf("domains=%s\n", names.c_str());
        show("own", std::vector<FtnAddress>(g_config.akas.begin(), g_config.akas.begin() + g_config.aka_count()));
        show("main", {address_load(g_config.mail_address())});
        show("node", g_nodes.nodes.empty() ? std::vector<FtnAddress>{} : g_nodes.nodes[0].addresses);
        GatewayConfig g;
        if (load_gateway_config(&g) != 1) return 1;
        std::vector<FtnAddress> entries;
        for (auto& e : g.entries) entries.push_back(address_load(e->node_address()));
        show("gateway", g.akas);
        show("entries", entries);
        free_gateway_config(&g);
        return 0;
    }
    g_config.domains = {domain(2, "b"), domain(1, "x"), domain(2, "a")};
    g_config.set_domain_count(3);
    g_config.akas = {FtnAddress{3, 2, 5020, 1, 0}, FtnAddress{2, 1, 100, 1, 0}, FtnAddress{1, 2, 5020, 2, 0}};
    g_config.set_aka_count(3);
    FtnAddress main_address{3, 2, 5020, 1, 0};
    address_store(g_config.mail_address(), &main_address);
    NodeRecord node;
    FtnAddress addresses[2] = {{1, 2, 5020, 7, 0}, {2, 1, 100, 7, 0}};
    node_set_identity(&node, addresses, 2, "peer");
    g_nodes.nodes.push_back(node);
    if (!save_general_config()) return 1;
    GatewayConfig g;
    g.akas = {FtnAddress{3, 2, 5020, 9, 0}};
    auto e = std::make_unique<GatewayEntry>();
    FtnAddress entry{2, 1, 100, 9, 0};
    address_store(e->node_address(), &entry);
    g.entries.push_back(std::move(e));
    return save_gateway_config(&g) ? 0 : 1;
}
