// The node editor's rules over its callbacks: time windows, node ids, the e-mail part sizes and receipt
// modes, the poll rules' end, the session key; the own addresses with the zone map; the account masks
// read back from general.tav, nodes.tav and gateway.tav; the chooser without a window.
#include "tavcfg/accounts.h"
#include "tavcfg/nodes.h"
#include "tavcfg/own_addresses.h"
#include "tavcfg/test_console.h"

#include "core/config/config.h"
#include "core/config/config_test_util.h"
#include "core/config/gateway.h"
#include "core/config/node_transport.h"
#include "core/os/os.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Slot s is bit s % 8 of byte s / 8, lowest bit first, so slot 33 is bit 1 of byte 4. The 96
// quarter hours of a day fill the 12 bytes; end is not included.
void set_slots(uint8_t* map, int first, int end) {
    for (int s = first; s < end; s++) map[s / 8] |= (uint8_t)(1u << (s % 8));
}

// Slot 32 begins at 32 times 15 minutes, which is 8:00. An empty and a full map give the same
// text. In the cut case all three runs would take 31 characters, one more than the width of 30, so
// the third becomes dots. Width 4 cuts even the whole-day text.
TEST(TimeWindows, RunsAndWholeDays) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> runs; // slots [first, end)
        size_t width;
        const char* text;
    } cases[] = {
        {.name = "no slot", .runs = {}, .width = 70, .text = "0:00-24:00"},
        {.name = "every slot", .runs = {{0, 96}}, .width = 70, .text = "0:00-24:00"},
        {.name = "two runs", .runs = {{32, 33}, {36, 96}}, .width = 70, .text = "8:00-8:15, 9:00-24:00"},
        {.name = "cut", .runs = {{0, 1}, {4, 5}, {8, 9}}, .width = 30, .text = "0:00-0:15, 1:00-1:15, ..."},
        {.name = "narrow whole day", .runs = {}, .width = 4, .text = "0:00"},
    };
    for (const Case& c : cases) {
        uint8_t map[12] = {};
        for (auto [first, end] : c.runs) set_slots(map, first, end);
        EXPECT_EQ(format_time_windows(c.width, map), c.text) << c.name;
    }
}

// The wall time in nanoseconds, which the tests move by hand.
int64_t fixed_wall = 0;
int64_t fixed_wall_ns() {
    return fixed_wall;
}
int64_t real_monotonic() {
    return 0;
}
const ClockSource fixed_clock = {fixed_wall_ns, real_monotonic};

struct ClockedTest : ::testing::Test {
    void SetUp() override {
        fixed_wall = 1700000000LL * 1000000000LL;
        clock_set_source(&fixed_clock);
        // The last issued id outlives a test, and nodes left in g_nodes would count as taken, so
        // both are cleared for a known start.
        node_id_reset();
        g_nodes.nodes.clear();
    }
    void TearDown() override {
        // Takes the fixed clock away again, so that later tests do not run on it.
        clock_set_source(nullptr);
        g_nodes.nodes.clear();
    }
};

TEST_F(ClockedTest, NodeIdsStayUniqueInOneSecondAfterTheClockWentBackAndPastTakenIds) {
    // The clock stands still, so these are 1700000000 and the two numbers after it.
    uint32_t a = node_id_new(), b = node_id_new(), c = node_id_new();
    EXPECT_EQ(a, 1700000000u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    fixed_wall -= 3600LL * 1000000000LL; // the clock set back an hour
    // The clock now says 1699996400, below the last issued 1700000002, so the id comes from the
    // floor and is 1700000003.
    uint32_t d = node_id_new();
    EXPECT_GT(d, c) << "never below the last issued id";
    // A node that holds the next id (made by a clock that ran ahead) is passed over.
    node_id_reset();
    g_nodes.nodes.resize(2);
    g_nodes.nodes[0].set_node_id(1699996400u);
    g_nodes.nodes[1].set_node_id(1699996401u);
    // With the floor back at 0 the search starts from the clock at 1699996400, finds that id and
    // the next one taken and stops at the third.
    EXPECT_EQ(node_id_new(), 1699996402u);
}

// The flag leaving separates what is corrected during input from what waits until the form is
// left. A size of 20000 for the ALLFIX style may stand while typing and becomes 16000 on leaving;
// the TRANSX style turns 0 into 45000 on leaving alone. The plain style accepts 0 but raises 5 to
// 100.
TEST(MailSendRules, PartSizesByStyle) {
    struct Case {
        unsigned style;
        uint32_t size;
        bool leaving;
        uint32_t result;
    } cases[] = {
        {.style = MAIL_PROTOCOL_PLAIN, .size = 0, .leaving = true, .result = 0},
        {.style = MAIL_PROTOCOL_PLAIN, .size = 5, .leaving = false, .result = 100},
        {.style = MAIL_PROTOCOL_FIDS, .size = 99, .leaving = true, .result = 100},
        {.style = MAIL_PROTOCOL_FTN, .size = 100, .leaving = false, .result = 8192},
        {.style = MAIL_PROTOCOL_ALLFIX, .size = 0, .leaving = true, .result = 16000},
        {.style = MAIL_PROTOCOL_ALLFIX, .size = 20000, .leaving = true, .result = 16000},
        {.style = MAIL_PROTOCOL_ALLFIX, .size = 20000, .leaving = false, .result = 20000},
        {.style = MAIL_PROTOCOL_TRANSX, .size = 0, .leaving = true, .result = 45000},
        {.style = MAIL_PROTOCOL_TRANSX, .size = 0, .leaving = false, .result = 0},
        {.style = MAIL_PROTOCOL_TRANSX, .size = 30000, .leaving = true, .result = 30000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mail_part_size_rule(c.style, c.size, c.leaving), c.result) << c.style << " " << c.size;
}

TEST(MailSendRules, AllfixReceiptModeTwoIsSavedAsOne) {
    NodeRecord node;
    node.set_receipt_mode(2);
    NodeTransportRecord send;
    send.bytes.assign(NodeMailSettings::size, 0);
    send.mail_send()->set_style(MAIL_PROTOCOL_ALLFIX);
    // The ALLFIX style lets the form be left but lowers the mode in the node, which the next line
    // checks.
    EXPECT_EQ(node_mail_receipts_check(&node, &send), 1);
    EXPECT_EQ(node.receipt_mode(), 1u);
    // X-FIDS- with receipts asks; without a console the answer is no: back to the form.
    send.mail_send()->set_style(MAIL_PROTOCOL_FIDS);
    EXPECT_EQ(node_mail_receipts_check(&node, &send), 0);
    node.set_receipt_mode(0);
    // With the receipt mode at 0 there is nothing to ask about, so the same style passes without a
    // dialog.
    EXPECT_EQ(node_mail_receipts_check(&node, &send), 1);
}

TEST(MailPollRules, TheListEndsAtItsLastRule) {
    // The packed byte holds the comparison from bit 3 and the chaining from bit 5, so chaining 2
    // gives 0x50.
    auto rule = [](unsigned chain) { return make_match_rule((uint8_t)(2 << 3 | chain << 5), "x"); };
    std::vector<MatchRule> rules = {rule(0), rule(1), rule(0)};
    // No rule has chaining 2, so the last one gets it, and the 1 reports that addition.
    EXPECT_EQ(mail_poll_rules_finish(&rules), 1);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[2].chaining(), 2u);
    rules = {rule(0), rule(2), rule(1)};
    // The second rule already ends the list. Nothing is added, hence 0, and the third rule is
    // removed.
    EXPECT_EQ(mail_poll_rules_finish(&rules), 0);
    EXPECT_EQ(rules.size(), 2u) << "rules behind the end are dropped";
}

TEST(FtpScript, APollScriptThatSendsIsFound) {
    // Builds the stored form of a script: each line takes NODE_SCRIPT_LINE bytes, filled up with
    // zeros. A text must therefore be no longer than that.
    auto script = [](std::initializer_list<const char*> lines) {
        std::vector<uint8_t> s;
        for (const char* l : lines) {
            std::vector<uint8_t> line(NODE_SCRIPT_LINE, 0);
            memcpy(line.data(), l, strlen(l));
            s.insert(s.end(), line.begin(), line.end());
        }
        return s;
    };
    EXPECT_EQ(ftp_script_put_line(script({"cd in", "get *", "quit"})), 0);
    EXPECT_EQ(ftp_script_put_line(script({"cd in", "PUT file"})), 2);
    EXPECT_EQ(ftp_script_put_line(script({"lputdel *.pkt"})), 1);
    // The first line contains the letters of put inside its argument and must not count; the
    // command of the second line does, in whatever case it is written.
    EXPECT_EQ(ftp_script_put_line(script({"cd output", "LPut x"})), 2);
    EXPECT_EQ(ftp_script_put_line({}), 0);
}

// Eight characters are the shortest key accepted here and seven are refused without touching the
// stored one. An empty key is not treated as too short: it removes the key and returns 0.
TEST(NodeSecurity, AKeyOfSevenCharactersIsRefused) {
    NodeRecord node;
    EXPECT_EQ(node_security_key(&node, "eightchr"), 0);
    EXPECT_EQ(node.passwords.texts[NODE_PASSWORD_SESSION_KEY], "eightchr");
    EXPECT_EQ(node.passwords.flags & 1, 1) << "a key switches encryption on";
    EXPECT_EQ(node_security_key(&node, "seven77"), 1);
    EXPECT_EQ(node.passwords.texts[NODE_PASSWORD_SESSION_KEY], "eightchr") << "the old key stays";
    EXPECT_EQ(node_security_key(&node, ""), 0);
    EXPECT_EQ(node.passwords.texts[NODE_PASSWORD_SESSION_KEY], "");
}

TEST(MailPoll, TheRuleMadeFromTheSendSide) {
    NodeTransportRecord send, poll;
    send.bytes.assign(NodeMailSettings::size, 0);
    send.mail_send()->set_address("Node@Example.ORG");
    send.mail_send()->set_style(MAIL_PROTOCOL_TRANSX);
    // The last argument asks for lower case, which is why the pattern differs from the address set
    // above. The single rule carries chaining 2, so it already ends its list the way
    // mail_poll_rules_finish requires.
    mail_poll_from_send(&poll, &send, true);
    ASSERT_EQ(poll.rules.size(), 1u);
    EXPECT_STREQ(poll.rules[0].pattern(), "node@example.org");
    EXPECT_EQ(poll.rules[0].chaining(), 2u);
    EXPECT_EQ(poll.rules[0].comparison(), 2u);
    EXPECT_EQ(poll.mail_poll()->options(), 0x01) << "Trans- takes option 0";
}

// --- Own addresses and the zone map ---

ZoneAkaEntry zone_entry(uint16_t zone, uint8_t index) {
    return ZoneAkaEntry{{(uint8_t)zone, (uint8_t)(zone >> 8), index}};
}

struct OwnAddresses : ::testing::Test {
    void SetUp() override {
        // Position 0 is the main address in zone 2, position 1 is net 100 in zone 1 and position 2
        // is zone 3. The map below points each zone at its own address, in a different order from
        // the list.
        own_addresses_set({{0, 2, 5020, 1, 0}, {0, 1, 100, 1, 0}, {0, 3, 30, 1, 0}});
        g_config.zone_map = {zone_entry(1, 1), zone_entry(3, 2), zone_entry(2, 0)};
        g_config.set_zone_map_count(3);
    }
    void TearDown() override {
        own_addresses_set({});
        g_config.zone_map.clear();
        g_config.set_zone_map_count(0);
    }
    // The address indexes in map order: zone 1, zone 3, zone 2. The untouched fixture gives 1, 2,
    // 0.
    static std::vector<int> indexes() {
        std::vector<int> out;
        for (const ZoneAkaEntry& e : g_config.zone_map) out.push_back(e.aka_index());
        return out;
    }
};

// Indexes at or above the inserted position go up by one, so 1 and 2 become 2 and 3, while the
// main address keeps 0.
TEST_F(OwnAddresses, ANewAddressBeforeOthersKeepsTheZoneMapOnItsAddresses) {
    own_address_inserted(1); // a new address at position 1: zone 1 and 3 move on
    EXPECT_EQ(indexes(), (std::vector<int>{2, 3, 0}));
}

TEST_F(OwnAddresses, ADeletedAddressLosesItsEntries) {
    EXPECT_EQ(own_address_delete(1, nullptr), 1);
    // The entry of zone 1 pointed at the deleted address and is gone. Zone 3 moves from 2 to 1,
    // and the stored count has to follow the shorter map.
    EXPECT_EQ(indexes(), (std::vector<int>{1, 0}));
    EXPECT_EQ(g_config.zone_map_count(), 2u);
}

TEST_F(OwnAddresses, SortingKeepsTheMainAddressFirstAndTheMapOnItsAddresses) {
    std::vector<FtnAddress> list = own_addresses();
    // Net 50 sorts before net 100 within zone 1, yet zone 2 must stay in front as the main
    // address. The entry of zone 1 follows net 100 to position 2 and does not switch to the new
    // address.
    list.push_back({0, 1, 50, 1, 0});
    own_addresses_sort(&list);
    EXPECT_EQ(list[0].zone, 2);
    EXPECT_EQ(list[1].net, 50);
    EXPECT_EQ(list[2].net, 100);
    EXPECT_EQ(list[3].zone, 3);
    EXPECT_EQ(indexes(), (std::vector<int>{2, 3, 0}));
}

// --- Account masks over every holder, read back from the files ---

struct AccountHome : ::testing::Test {
    TestHome home;
    void SetUp() override {
        config_set_home(home.path.c_str());
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        for (int i = 0; i < 5; i++) {
            MailAccount a{};
            a.set_from_user(("user" + std::to_string(i)).c_str());
            a.set_domain("example.org");
            // Every account can both be polled and send to groups, so the refusals tested below
            // come from the masks alone.
            a.set_polled(1);
            a.set_group_sender(1);
            g_config.accounts.push_back(a);
        }
        g_config.set_account_count(5);
        // Bit n stands for account n: 0x11 names accounts 0 and 4, 0x10 account 4 alone.
        g_config.set_mail_in_accounts(0x11);
        g_config.set_mail_out_accounts(0x10);
        free_node_table();
        NodeRecord n;
        FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
        node_set_identity(&n, a, 1, "mail node");
        n.set_node_id(0x4242);
        n.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
        n.poll.bytes.assign(NodeMailPollSettings::size, 0);
        n.poll.mail_poll()->set_account_mask(0x11);
        n.send.bytes.assign(NodeMailSettings::size, 0);
        n.send.mail_send()->set_account_mask(0x01);
        // The records exist only in memory so far, so their pages are flagged as loaded.
        n.pages[SUB_POLL].flags = n.pages[SUB_SEND].flags = PAGE_LOADED;
        g_nodes.nodes.push_back(n);
        g_config.set_node_count(1);
        GatewayConfig gw;
        gw.entries.push_back(std::make_unique<GatewayEntry>());
        gw.entries[0]->set_account_mask(0x10);
        ASSERT_EQ(save_gateway_config(&gw), 1);
        ASSERT_EQ(save_general_config(), 1);
    }
    void TearDown() override {
        free_node_table();
        free_general_config();
    }
    // Everything read again from the files.
    void reload() {
        // Saves first, so that changes made in memory reach the files before everything is freed.
        // A failed ASSERT ends just this helper and not the calling test.
        ASSERT_EQ(save_general_config(), 1);
        free_node_table();
        free_general_config();
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        ASSERT_EQ(g_nodes.nodes.size(), 1u);
        ASSERT_EQ(load_node_all(&g_nodes.nodes[0]), 1);
    }
    static uint32_t gateway_mask() {
        GatewayConfig gw;
        // All bits set matches none of the expected masks, so a gateway file that cannot be read
        // shows up as a failed comparison.
        if (!load_gateway_config(&gw) || gw.entries.empty()) return 0xFFFFFFFF;
        uint32_t m = gw.entries[0]->account_mask();
        free_gateway_config(&gw);
        return m;
    }
};

TEST_F(AccountHome, DeletingAccountThreeOfFiveMovesTheHigherBitsDownInEveryHolder) {
    // No mask contains account 2, so the deletion is allowed. The confirmation changes no mask;
    // account_masks_remove does that in the next step.
    EXPECT_EQ(account_confirm_delete(2, &g_config.accounts[2]), 1);
    account_masks_remove(2);
    reload();
    // Removing bit 2 keeps the bits below it and shifts those above down by one: 0x11 becomes 0x01
    // plus 0x08. The masks with bit 4 alone go from 0x10 to 0x08.
    EXPECT_EQ(g_nodes.nodes[0].poll.mail_poll()->account_mask(), 0x09u) << "bits 0 and 4 become 0 and 3";
    EXPECT_EQ(g_nodes.nodes[0].send.mail_send()->account_mask(), 0x01u);
    EXPECT_EQ(g_config.mail_in_accounts(), 0x09u);
    EXPECT_EQ(g_config.mail_out_accounts(), 0x08u);
    EXPECT_EQ(gateway_mask(), 0x08u);
}

// The poll mask and the mail-in mask name both accounts and would keep one of them. A single
// holder left without an account is enough for a refusal.
TEST_F(AccountHome, TheOnlyAccountOfAHolderCannotBeDeleted) {
    EXPECT_EQ(account_confirm_delete(0, &g_config.accounts[0]), 0) << "the node sends through account 0 alone";
    EXPECT_EQ(account_confirm_delete(4, &g_config.accounts[4]), 0) << "mail out and the gateway use account 4 alone";
    EXPECT_EQ(account_confirm_delete(1, &g_config.accounts[1]), 1);
    reload();
    EXPECT_EQ(g_nodes.nodes[0].poll.mail_poll()->account_mask(), 0x11u) << "a refused deletion changes no mask";
}

TEST_F(AccountHome, ANewAccountTakesItsSlotInEveryMask) {
    // Bits from position 1 upward move up by one and the new bit stays clear: 0x11 becomes 0x21
    // and 0x10 becomes 0x20.
    account_masks_insert(1);
    reload();
    EXPECT_EQ(g_nodes.nodes[0].poll.mail_poll()->account_mask(), 0x21u);
    EXPECT_EQ(gateway_mask(), 0x20u);
}

TEST_F(AccountHome, MaskTextsAndTheFirstAccount) {
    g_config.accounts[0].set_name("first");
    g_config.accounts[3].set_name("fourth");
    EXPECT_EQ(account_mask_text(64, 0x09), "first, fourth");
    // At width 8 the second name does not fit and is left out whole, while the separator before it
    // remains.
    EXPECT_EQ(account_mask_text(8, 0x09), "first, ");
    // 0x18 names accounts 3 and 4; the lowest one is returned.
    EXPECT_EQ(first_account_of_mask(0x18), &g_config.accounts[3]);
    EXPECT_EQ(first_account_of_mask(0), nullptr);
}

class Chooser : public CfgConsoleTest {
  protected:
    // Supplies the message texts for these tests, among them the title that must not appear on the
    // screen.
    const char* source() const override {
        return "message 1 \"Yes\"\nmessage 2 \"No\"\nmessage 123 \"None fits\"\nmessage 124 \"Mark one\"\n"
               "message 125 \"Choose accounts\"\n";
    }
    void TearDown() override {
        // The accounts are global and would otherwise carry over into later tests.
        g_config.accounts.clear();
        g_config.set_account_count(0);
        CfgConsoleTest::TearDown();
    }
};

TEST_F(Chooser, OneCandidateShowsNoWindow) {
    g_config.accounts.assign(3, MailAccount{});
    for (MailAccount& a : g_config.accounts) a.set_from_user("u");
    g_config.accounts[1].set_polled(1);
    g_config.accounts[2].set_group_sender(1);
    g_config.set_account_count(3);
    capture_screens();
    // Only account 1 is polled, so it is the single candidate and comes back as bit 1. The next
    // call asks for group senders instead and finds account 2 alone, bit 2.
    EXPECT_EQ(choose_accounts(1, 0, 0, CHOOSE_WITH_USER), 0x02u);
    EXPECT_EQ(choose_accounts(0, 1, 0, CHOOSE_SINGLE), 0x04u);
    EXPECT_TRUE(shots().empty()) << "no key was asked for";
    EXPECT_FALSE(screen_shows("Choose accounts"));
    // Flag 2 decides without a dialog among several.
    g_config.accounts[2].set_polled(1);
    // Accounts 1 and 2 are now both polled. The mask passed in names account 2, so that one is
    // kept; the next call passes no choice and gets the first candidate, account 1.
    EXPECT_EQ(choose_accounts(1, 0, 0x04, CHOOSE_NO_DIALOG | CHOOSE_SINGLE), 0x04u);
    EXPECT_EQ(choose_accounts(1, 0, 0, CHOOSE_NO_DIALOG), 0x02u);
    EXPECT_TRUE(shots().empty());
}

} // namespace
