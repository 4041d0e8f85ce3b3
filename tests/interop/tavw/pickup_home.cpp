// tavw_pickup_home HOME DIR: makes the default home HOME fetch mail from "*.pop" files in DIR (one
// account of type 7, polled, in use) and gate it: own address 2:5020/1, a netmail folder, and
// "gateway.tav" with the AKA 2:5020/999 and a name gateway "gw" of the account's domain example.org.
#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/writer.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: tavw_pickup_home HOME DIR\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    mkdir((home + "/netmail").c_str(), 0755);
    g_config.set_netmail_dir((home + "/netmail/").c_str());
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_name("files");
    a.set_from_user("bob");
    a.set_domain("example.org");
    a.set_server(argv[2]);
    a.set_transport_type(7);
    a.set_polled(1);
    a.set_use_bits(1);
    g_config.set_fetches_mail(1);
    if (!save_general_config()) return 1;

    GatewayConfig cfg;
    cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
    cfg.set_gateway_flags(0x20);
    cfg.set_line_width(70);
    cfg.set_replacement_char('_');
    auto e = std::make_unique<GatewayEntry>();
    e->set_type_byte(1 | 1u << 4);
    e->set_account_mask(1);
    e->lines[2] = "gw";
    cfg.entries.push_back(std::move(e));
    return save_gateway_config(&cfg) == 1 ? 0 : 1;
}
