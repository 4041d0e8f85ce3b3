// The domain table and the zone map over every address of a configuration: own addresses, the main
// record's address, nodes, gateway.tav's AKAs and entries, and the FTN gateway accounts.
#include "tavcfg/system_test_util.h"

#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "mail/smtp/account_fields.h"

#include <cstring>
#include <memory>

namespace {

DomainEntry domain(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = (uint8_t)zone;
    d.bytes[1] = (uint8_t)(zone >> 8);
    memcpy(d.bytes + 2, name, strlen(name));
    return d;
}

class Addresses : public SystemScreenTest {
  protected:
    void SetUp() override {
        SystemScreenTest::SetUp();
        GeneralConfig& c = g_config;
        // Domains b (zone 2), x (1), a (2): indexes 1, 2, 3.
        c.domains = {domain(2, "b"), domain(1, "x"), domain(2, "a")};
        c.set_domain_count(3);
        c.akas = {FtnAddress{3, 2, 5020, 1, 0}, FtnAddress{2, 1, 100, 1, 0}, FtnAddress{1, 2, 5020, 2, 0},
                  FtnAddress{0, 3, 30, 1, 0}};
        c.set_aka_count(4);
        FtnAddress main{3, 2, 5020, 1, 0};
        address_store(c.mail_address(), &main);
        NodeRecord node;
        FtnAddress addresses[2] = {{1, 2, 5020, 7, 0}, {2, 1, 100, 7, 0}};
        node_set_identity(&node, addresses, 2, "peer");
        g_nodes.nodes.push_back(node);
        MailAccount account{};
        account.set_transport_type(2);
        FtnAddress gate{3, 2, 5020, 9, 1};
        address_store(mail_account_transport(&account).gateway_address(), &gate);
        c.accounts.push_back(account);
        c.set_account_count(1);
        GatewayConfig g;
        g.akas = {FtnAddress{3, 2, 5020, 9, 0}};
        auto e = std::make_unique<GatewayEntry>();
        FtnAddress entry_address{2, 1, 100, 9, 0};
        address_store(e->node_address(), &entry_address);
        g.entries.push_back(std::move(e));
        ASSERT_EQ(save_gateway_config(&g), 1);
        gateway_before = read_text(dir / "gateway.tav");
    }
    void TearDown() override {
        g_nodes.nodes.clear();
        SystemScreenTest::TearDown();
    }
    std::string gateway_before;
    // The domain index of every address of the walk, in the walk's order.
    std::vector<int> indexes() {
        std::vector<int> out;
        GeneralConfig& c = g_config;
        for (unsigned i = 0; i < c.aka_count(); i++) out.push_back(c.akas[i].domain);
        out.push_back(address_load(c.mail_address()).domain);
        for (const FtnAddress& a : g_nodes.nodes[0].addresses) out.push_back(a.domain);
        GatewayConfig g;
        EXPECT_EQ(load_gateway_config(&g), 1);
        for (const FtnAddress& a : g.akas) out.push_back(a.domain);
        for (auto& e : g.entries) out.push_back(address_load(e->node_address()).domain);
        free_gateway_config(&g);
        out.push_back(address_load(mail_account_transport(&c.accounts[0]).gateway_address()).domain);
        return out;
    }
    std::string names() {
        std::string n;
        for (const DomainEntry& d : g_config.domains) n += std::string(d.name(), d.name_length()) + ",";
        return n;
    }
};

TEST_F(Addresses, OpeningSortsTheTableAndEveryReferenceFollows) {
    // own a, x, b, zone 3; main a; node b, x; gateway AKA a; entry x; account a.
    EXPECT_EQ(indexes(), (std::vector<int>{3, 2, 1, 0, 3, 1, 2, 3, 2, 3}));
    keys({KEY_ESC});
    edit_domains();
    EXPECT_EQ(names(), "x,a,b,");
    EXPECT_EQ(indexes(), (std::vector<int>{2, 1, 3, 0, 2, 3, 1, 2, 1, 2}));
    EXPECT_EQ(g_config.domain_count(), 3u);
    EXPECT_EQ(config_changed, 1);
    // The gateway file was written, its old form kept in the snapshot for a drop.
    EXPECT_NE(read_text(dir / "gateway.tav"), gateway_before);
    EXPECT_EQ(read_text(dir / "gateway.ns"), gateway_before);
    copy_config_set("ns", "tav");
    EXPECT_EQ(read_text(dir / "gateway.tav"), gateway_before) << "drop restores it";
    delete_config_snapshot();
    EXPECT_FALSE(exists(dir / "gateway.ns"));
}

TEST_F(Addresses, AnOrderedTableWritesNoGatewayFile) {
    domains_sort();
    int written = address_walk_gateway_written();
    std::string after = read_text(dir / "gateway.tav");
    keys({KEY_ESC});
    edit_domains();
    EXPECT_EQ(address_walk_gateway_written(), written) << "opening an ordered table changes nothing";
    EXPECT_EQ(read_text(dir / "gateway.tav"), after);
}

TEST_F(Addresses, UnreadableGatewayFileIsLeftAloneAndTheAccountsStillFollow) {
    write_text(dir / "gateway.tav", "not a gateway file");
    domains_sort();
    EXPECT_EQ(read_text(dir / "gateway.tav"), "not a gateway file");
    EXPECT_EQ(address_load(mail_account_transport(&g_config.accounts[0]).gateway_address()).domain, 2);
    EXPECT_EQ(g_config.akas[0].domain, 2);
}

TEST_F(Addresses, SecondDomainOfAZoneTakesItsAddressesToTheFirst) {
    domains_sort(); // x, a, b
    // The new-entry line at the end (after three entries): zone 2, name c.
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    text("2");
    keys({KEY_ENTER});
    text("c");
    keys({KEY_ENTER, KEY_ESC});
    edit_domains();
    EXPECT_EQ(names(), "x,a,b,c,");
    // Every zone-2 address names a (2), zone 1 keeps x, zone 3 none.
    EXPECT_EQ(indexes(), (std::vector<int>{2, 1, 2, 0, 2, 2, 1, 2, 1, 2}));
}

TEST_F(Addresses, DeletingTheOnlyDomainOfAZoneClearsItsAddresses) {
    domains_sort(); // x, a, b
    g_config.domains.push_back(domain(3, "three"));
    g_config.set_domain_count(4);
    g_config.akas[3].domain = 4;
    EXPECT_EQ(indexes(), (std::vector<int>{2, 1, 3, 4, 2, 3, 1, 2, 1, 2}));
    // Del on the fourth line ("three").
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DELETE, KEY_ESC});
    edit_domains();
    EXPECT_EQ(names(), "x,a,b,");
    EXPECT_EQ(indexes(), (std::vector<int>{2, 1, 3, 0, 2, 3, 1, 2, 1, 2}));
    // Deleting x (the first) lowers every index after it and leaves zone 1 without a domain.
    keys({KEY_DELETE, KEY_ESC});
    edit_domains();
    EXPECT_EQ(names(), "a,b,");
    EXPECT_EQ(indexes(), (std::vector<int>{1, 0, 2, 0, 1, 2, 0, 1, 0, 1}));
}

TEST_F(Addresses, RenumberRules) {
    struct Case {
        const char* name;
        int position, delta, zone, target;
        FtnAddress before;
        uint16_t after;
    };
    const Case cases[] = {
        {.name = "added before it", .position = 0, .delta = 1, .zone = 0, .target = 0, .before = {1, 2, 1, 1, 0}, .after = 2},
        {.name = "added after it", .position = 1, .delta = 1, .zone = 0, .target = 0, .before = {1, 2, 1, 1, 0}, .after = 1},
        {.name = "its zone's first", .position = 2, .delta = 1, .zone = 2, .target = 0, .before = {2, 2, 1, 1, 0}, .after = 1},
        {.name = "deleted: none", .position = 0, .delta = -1, .zone = 0, .target = 0, .before = {1, 2, 1, 1, 0}, .after = 0},
        {.name = "deleted before it", .position = 0, .delta = -1, .zone = 0, .target = 0, .before = {3, 2, 1, 1, 0}, .after = 2},
        {.name = "zone 0 never changes", .position = 0, .delta = 1, .zone = 0, .target = 0, .before = {1, 0, 1, 1, 0}, .after = 1},
    };
    for (const Case& c : cases) {
        g_config.akas = {c.before};
        g_config.set_aka_count(1);
        g_nodes.nodes.clear();
        g_config.accounts.clear();
        g_config.set_account_count(0);
        unlink((dir / "gateway.tav").c_str());
        domain_renumber(c.position, c.delta, (uint16_t)c.zone, c.target);
        EXPECT_EQ(g_config.akas[0].domain, c.after) << c.name;
    }
}

TEST_F(Addresses, ZoneMapAddsAnEntry) {
    g_config.zone_map.clear();
    g_config.set_zone_map_count(0);
    // An empty map starts a new entry: zone 1, the second own address.
    text("1");
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC});
    edit_zone_map();
    ASSERT_EQ(g_config.zone_map_count(), 1u);
    EXPECT_EQ(g_config.zone_map[0].zone(), 1);
    EXPECT_EQ(g_config.zone_map[0].aka_index(), 1);
}

} // namespace
