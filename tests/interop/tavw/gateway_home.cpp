// tavw_gateway_home HOME SMTP_PORT [FLAGS [PACKET_PASSWORD [ACCOUNT_FLAGS USER]]]: makes the default home
// HOME a gateway: own address 2:5020/1, a Binkley-style outbound and a netmail folder, one mail account
// whose host is 127.0.0.1:SMTP_PORT, and "gateway.tav" with the AKA 2:5020/999 and one netmail entry for
// mail from 2:5020/7; FLAGS is the head's flags byte (default 0x20), PACKET_PASSWORD the entry's,
// ACCOUNT_FLAGS the account's byte 402 (polled, sending) and USER its user name.
#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 7 || argc == 6) {
        fprintf(stderr, "Usage: tavw_gateway_home HOME SMTP_PORT [FLAGS [PACKET_PASSWORD [ACCOUNT_FLAGS USER]]]\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    for (const char* d : {"/outbound", "/netmail"})
        mkdir((home + d).c_str(), 0755);
    g_config.set_mailer_kind(1); // Binkley-style
    g_config.set_outbound_dir((home + "/outbound/").c_str());
    g_config.set_netmail_dir((home + "/netmail/").c_str());
    g_config.accounts.assign(1, MailAccount{});
    g_config.accounts[0].set_domain("gate.example");
    g_config.accounts[0].set_server((std::string("127.0.0.1:") + argv[2]).c_str());
    if (argc > 6) {
        g_config.accounts[0].set_transport_flags(uint32_t(strtoul(argv[5], nullptr, 0)));
        g_config.accounts[0].set_from_user(argv[6]);
    }
    if (!save_general_config()) return 1;

    GatewayConfig cfg;
    cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
    cfg.set_gateway_flags(argc > 3 ? uint8_t(strtoul(argv[3], nullptr, 0)) : 0x20);
    cfg.set_line_width(70);
    cfg.set_replacement_char('_');
    auto e = std::make_unique<GatewayEntry>();
    e->set_type_byte(1);
    e->set_account_mask(1);
    if (argc > 4 && argv[4][0]) e->set_packet_password(argv[4]);
    FtnAddress node{0, 2, 5020, 7, 0};
    address_store(e->node_address(), &node);
    cfg.entries.push_back(std::move(e));
    return save_gateway_config(&cfg) == 1 ? 0 : 1;
}
