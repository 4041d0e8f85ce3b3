// tavw_lists_home HOME SMTP_PORT: makes the default home HOME a gateway with mailing lists: one mail
// account whose host is 127.0.0.1:SMTP_PORT (domain gate.example), the list server "listserv" and the
// list "news", which asks its members to re-confirm every 30 days; its member old@example.net last
// confirmed 40 days ago, fresh@example.net yesterday.
#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/writer.h"

#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: tavw_lists_home HOME SMTP_PORT\n");
        return 2;
    }
    std::string home = argv[1];
    config_set_home(home.c_str());
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    g_config.accounts.assign(1, MailAccount{});
    g_config.accounts[0].set_domain("gate.example");
    g_config.accounts[0].set_server((std::string("127.0.0.1:") + argv[2]).c_str());
    if (!save_general_config()) return 1;

    GatewayConfig cfg;
    cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
    cfg.set_gateway_flags(0x20);
    cfg.set_line_width(70);
    cfg.set_replacement_char('_');
    auto entry = [](uint8_t type, const char* name, const char* description) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(type);
        e->set_account_mask(1);
        e->lines[0] = description;
        e->lines[1] = name;
        return e;
    };
    cfg.entries.push_back(entry(GATEWAY_LIST_SERVER, "listserv", "List server"));
    auto list = entry(GATEWAY_MAILING_LIST, "news", "News list");
    list->list = std::make_unique<MailingList>();
    list->list->set_reconfirm_days(30);
    uint32_t now = uint32_t(time(nullptr));
    for (auto [address, days] : {std::pair{"old@example.net", 40u}, std::pair{"fresh@example.net", 1u}}) {
        MailingListMember m;
        m.text2 = address;
        m.set_member_flags(0x03); // posts and receives
        m.set_subscribed(now - 400 * 86400);
        m.set_last_confirmed(now - days * 86400);
        list->list->members.push_back(m);
    }
    cfg.entries.push_back(std::move(list));
    return save_gateway_config(&cfg) == 1 ? 0 : 1;
}
