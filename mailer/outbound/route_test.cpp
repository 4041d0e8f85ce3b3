/*
 * Checks the route table from the outside: each test writes a "route.tav" into the fixture's home
 * directory, loads it and looks at the targets, hold answers, normalised patterns, switches or log
 * text that result. The rules, the running event and the domain table are shared by the whole
 * process, so the tests put them back after use. The event has to be set before the load, which
 * the fixture's helper takes care of.
 */
#include "mailer/outbound/route.h"

#include "mailer/outbound/outbound_test_util.h"

namespace {

struct RouteRules : OutboundHome {
    // The event is set first because route_load picks the event sections while it reads.
    void load(const std::string& text, int event = 0) {
        write_file(home + "/route.tav", text);
        route_set_current_event(event);
        route_load();
    }
    // Rules and event are process-wide and would reach the next test, so they are reset before the
    // base fixture is taken down.
    void TearDown() override {
        route_free();
        route_set_current_event(0);
        OutboundHome::TearDown();
    }
    // An empty string stands for "not routed", so one comparison in the case table covers both
    // outcomes.
    static std::string target(const char* address) {
        FtnAddress a = parse_address(address);
        const FtnAddress* t = route_target(&a);
        if (!t) return "";
        char b[FTN_ADDRESS_TEXT];
        return format_address(b, t);
    }
    static int held(const char* address) {
        FtnAddress a = parse_address(address);
        return route_is_held(&a);
    }
};

TEST_F(RouteRules, TargetsAndHolds) {
    struct Case {
        const char* file;
        const char* address;
        const char* target;
        int held;
        // 0 means that no event runs, in which case the reading stops at the first event line.
        int event = 0;
    };
    const Case cases[] = {
        // The pattern with the longest common start wins: 8 characters against 7.
        {.file = "route-to 2:5020/1 2:5020/*\nroute-to 2:5020/2 2:5020/9*\n", .address = "2:5020/99",
         .target = "2:5020/2", .held = 0},
        {.file = "route-to 2:5020/1 2:5020/*\nroute-to 2:5020/2 2:5020/9*\n", .address = "2:5020/3",
         .target = "2:5020/1", .held = 0},
        // Only through a pattern that begins with a wildcard: never.
        {.file = "route-to 2:5020/1 *\n", .address = "2:5020/3", .target = "", .held = 0},
        {.file = "ROUTE-TO 2:5020/1 2:*\nexcept 2:5020/7\n", .address = "2:5020/7", .target = "", .held = 0},
        {.file = "ROUTE-TO 2:5020/1 2:*\nexcept 2:5020/7\n", .address = "2:5020/8", .target = "2:5020/1",
         .held = 0},
        // An except line before any rule is ignored.
        {.file = "except 2:5020/8\nroute-to 2:5020/1 2:*\n", .address = "2:5020/8", .target = "2:5020/1",
         .held = 0},
        {.file = "hold 2:5020/1\n", .address = "2:5020/1", .target = "", .held = 1},
        {.file = "hold 2:5020/1\nunhold 2:5020/*\n", .address = "2:5020/1", .target = "", .held = 0},
        {.file = "unhold 2:5020/*\nhold 2:5020/1\n", .address = "2:5020/1", .target = "", .held = 1},
        // Event sections: read while the event runs, skipped otherwise; outside events nothing after
        // the first event line is read.
        {.file = "event A\nhold 2:5020/1\n", .address = "2:5020/1", .target = "", .held = 1, .event = 'a'},
        {.file = "event A\nhold 2:5020/1\nevent B\nhold 2:5020/2\n", .address = "2:5020/1", .target = "",
         .held = 0, .event = 'B'},
        {.file = "event A\nhold 2:5020/1\nevent B\nhold 2:5020/2\n", .address = "2:5020/2", .target = "",
         .held = 1, .event = 'B'},
        {.file = "hold 2:5020/2\nevent A\nhold 2:5020/1\n", .address = "2:5020/1", .target = "", .held = 0},
        {.file = "hold 2:5020/2\nevent A\nhold 2:5020/1\n", .address = "2:5020/2", .target = "", .held = 1},
        // The immediate send pass and the own AKA are never held, nor is the own AKA routed.
        {.file = "hold 2:*\n", .address = "2:5020/1", .target = "", .held = 0, .event = ROUTE_EVENT_IMMEDIATE},
        {.file = "hold 2:*\nroute-to 2:5020/1 2:*\n", .address = "2:5020/100", .target = "", .held = 0},
    };
    for (const Case& k : cases) {
        // Each case replaces the file and is asked both questions, so a route-to rule is also
        // shown not to hold and a hold rule not to route.
        load(k.file, k.event);
        EXPECT_EQ(target(k.address), k.target) << k.file << k.address;
        EXPECT_EQ(held(k.address), k.held) << k.file << k.address;
        route_free();
    }
    // Outside a pass the table is empty.
    EXPECT_EQ(held("2:5020/2"), 0);
}

TEST_F(RouteRules, PatternNormalisation) {
    struct Case {
        const char* line;
        std::vector<std::string> patterns;
        // When set, the case runs with one entry in the domain table, which makes the loader add
        // "@*" to patterns without a domain.
        bool domains = false;
    };
    const Case cases[] = {
        {.line = "route-to 2:5020/1 7 8", .patterns = {"2:5020/7.0", "2:5020/8.0"}},
        {.line = "route-to 2:5020/1 5030/7 9", .patterns = {"2:5030/7.0", "2:5030/9.0"}},
        // ":" and "/" before the wildcard still give a context; a wildcard before them gives none.
        {.line = "hold 2:5020/* 7", .patterns = {"2:5020/*", "2:5020/7.0"}},
        {.line = "hold 2:* 7", .patterns = {"2:*", "7.0"}},
        {.line = "hold 2:5020/1.3 4", .patterns = {"2:5020/1.3", "2:5020/4.0"}},
        {.line = "hold 2:5020/1", .patterns = {"2:5020/1.0@*"}, .domains = true},
        {.line = "hold 2:5020/1@fidonet", .patterns = {"2:5020/1.0@fidonet"}, .domains = true},
    };
    for (const Case& k : cases) {
        // Cleared for each case, so an entry from the case before does not add "@*" to this one.
        g_config.domains.clear();
        if (k.domains) {
            // The entry starts zeroed and seven letters are copied without a terminator. The "@*"
            // rule asks just whether the table is empty, so one entry is enough.
            DomainEntry d{};
            d.bytes[0] = 2;
            memcpy(d.bytes + 2, "fidonet", 7);
            g_config.domains.push_back(d);
        }
        load(std::string(k.line) + "\n");
        std::vector<RouteRule> rules = route_rules();
        // A fatal check, because rules[0] below would be out of range if the line had given no
        // rule.
        ASSERT_EQ(rules.size(), 1u) << k.line;
        EXPECT_EQ(rules[0].patterns, k.patterns) << k.line;
        route_free();
    }
    // g_config outlives the test, so the entry must not stay behind for later ones.
    g_config.domains.clear();
}

TEST_F(RouteRules, SwitchesAndFaultyLines) {
    load("hold-mail\nhold-files\nunhold-files\nhold\nunhold\nroute-to 2:5020/1\nevent\n; comment\n");
    EXPECT_EQ(route_holds_mail(), 1);
    // The later "unhold-files" undoes "hold-files", as the switches simply follow the last line
    // that names them.
    EXPECT_EQ(route_holds_files(), 0);
    EXPECT_TRUE(route_rules().empty());
    std::string log = log_text();
    EXPECT_NE(log.find("line 4: hold without patterns"), std::string::npos) << log;
    EXPECT_NE(log.find("line 5: unhold without patterns"), std::string::npos);
    EXPECT_NE(log.find("line 6: route-to without patterns"), std::string::npos);
    EXPECT_NE(log.find("line 7: event without a letter"), std::string::npos);
    // A missing file: no rules, both switches off.
    std::filesystem::remove(home + "/route.tav");
    // hold-mail is still on from the first load, so this shows that the load itself resets it.
    route_load();
    EXPECT_EQ(route_holds_mail(), 0);
}

TEST_F(RouteRules, LongWordIsCutAndLogged) {
    // 7 characters and 44 digits make a word of 51. It is cut after 49, and the remaining "11"
    // becomes a second pattern, completed from the first to "2:5020/11.0".
    load("unhold 2:5020/" + std::string(44, '1') + "\n");
    std::vector<RouteRule> rules = route_rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].patterns.size(), 2u);
    EXPECT_NE(log_text().find("line 1: a word longer than 49"), std::string::npos);
}

} // namespace
