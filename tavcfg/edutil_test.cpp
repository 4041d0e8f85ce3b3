// Editor utilities: the address parser with the own address's defaults, address texts, the path and
// directory checks, the pick list and the environment directory.
#include "tavcfg/edutil.h"
#include "tavcfg/test_console.h"

#include "core/config/config.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// Runs the editor utilities on a captured console that takes its messages and choice screen from
// the text below. A test queues the keys its dialogs will need, calls the function, then checks
// the result and what shots() recorded. Message texts carry marks such as M148, so a check can
// tell exactly which one appeared. Address tests change the global g_config and the address
// tables, which the fixture resets after each test.
const char* const test_messages = R"(
message 1 "Yes"
message 2 "No"
message 138 "%s is missing. Take it?" @ s
message 139 "%s is there. Take it?" @ s
message 140 "M140 full path"
message 141 "M141 or ./"
message 143 "M143 not made"
message 144 "%s: make it?" @ s
message 145 "M145 a file"
message 148 "M148 no domains"
message 149 "M149 no %s" @ s
screen 2
  title "Pick"
  window 5 20 10 40
  item 2 3 10 "First"
  item 3 3 10 "Second"
end
)";

// Fills the raw record directly: the zone in two bytes, low byte first, so 258 becomes 2, 1, and
// the name after them. The zeroed record ends any name shorter than 28 characters.
DomainEntry domain(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = (uint8_t)zone;
    d.bytes[1] = (uint8_t)(zone >> 8);
    strncpy(reinterpret_cast<char*>(d.bytes + 2), name, 28);
    return d;
}

class EditorUtils : public CfgConsoleTest {
  protected:
    const char* source() const override { return test_messages; }
    void SetUp() override {
        CfgConsoleTest::SetUp();
        capture_screens();
    }
    // g_config and the address tables outlive a test, so own addresses and domains are removed
    // before the base fixture finishes.
    void TearDown() override {
        own({});
        g_config.domains.clear();
        address_set_tables({}, {}, {});
        CfgConsoleTest::TearDown();
    }
    static void own(std::initializer_list<FtnAddress> akas) {
        g_config.akas.assign(akas);
        g_config.set_aka_count((uint32_t)g_config.akas.size());
        // Pushed after the count is set: the vector keeps one all-zero element while the count
        // stays 0, which the parser must take as having no own address.
        if (g_config.akas.empty()) g_config.akas.push_back(FtnAddress{});
    }
};

TEST_F(EditorUtils, ParseAddressDefaults) {
    struct Case {
        const char* text;
        bool own;                  // the own address 2:5020/100
        std::vector<const char*> domains; // "zone name"
        // Null and "" differ: null wants no address at all, while "" wants an address that is
        // accepted but all zero, as for "0:0/0".
        const char* want;          // address_text_domain, null: no address
        const char* message = nullptr;
    };
    // The short forms appear with and without an own address to show that they depend on it. The
    // parts are 16 bits wide, so 65535 passes while 65536 is refused.
    const Case cases[] = {
        {.text = "2:5020/1", .own = false, .domains = {}, .want = "2:5020/1.0"},
        {.text = "2:5020/1.3", .own = false, .domains = {}, .want = "2:5020/1.3"},
        {.text = "5020/1", .own = true, .domains = {}, .want = "2:5020/1.0"},
        {.text = "5.7", .own = true, .domains = {}, .want = "2:5020/5.7"},
        {.text = "3:5.7", .own = true, .domains = {}, .want = "3:5020/5.7"},
        {.text = "5020/1", .own = false, .domains = {}, .want = nullptr},
        {.text = "1:2", .own = true, .domains = {}, .want = nullptr},
        {.text = "1:2/", .own = true, .domains = {}, .want = nullptr},
        {.text = "1:2/3x", .own = true, .domains = {}, .want = nullptr},
        {.text = "1:2/3@fidonet", .own = true, .domains = {"1 fidonet"}, .want = nullptr},
        {.text = "1:2/3.4x", .own = true, .domains = {}, .want = "1:2/3.4"},
        {.text = "", .own = true, .domains = {}, .want = nullptr},
        {.text = "x", .own = true, .domains = {}, .want = nullptr},
        {.text = "70000:1/1", .own = false, .domains = {}, .want = nullptr},
        {.text = "1:1/65536", .own = false, .domains = {}, .want = nullptr},
        {.text = "1:1/1.99999999999999999999", .own = false, .domains = {}, .want = nullptr},
        {.text = "1:1/1.65535", .own = false, .domains = {}, .want = "1:1/1.65535"},
        {.text = "0:0/0", .own = false, .domains = {}, .want = ""},
        {.text = "1:2/3.4@", .own = true, .domains = {"1 fidonet"}, .want = nullptr},
        {.text = "1:2/3.4@FidoNet", .own = true, .domains = {"1 fidonet"}, .want = "1:2/3.4@fidonet"},
        {.text = "1:2/3.4@fidonet", .own = true, .domains = {}, .want = "1:2/3.4", .message = "M148"},
        {.text = "1:2/3.4@othernet", .own = true, .domains = {"1 fidonet"}, .want = "1:2/3.4",
         .message = "M149 no othernet"},
        // The last entry of that name.
        {.text = "1:2/3.4@fidonet", .own = true, .domains = {"1 fidonet", "2 fidonet"}, .want = "1:2/3.4@fidonet#2"},
        // Without a domain: the first entry of a zone listed twice, none for a zone listed once.
        {.text = "2:2/3", .own = true, .domains = {"1 fidonet", "2 a", "2 b"}, .want = "2:2/3.0@a"},
        {.text = "1:2/3", .own = true, .domains = {"1 fidonet", "2 a", "2 b"}, .want = "1:2/3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.own)
            own({FtnAddress{0, 2, 5020, 100, 0}});
        else
            own({});
        g_config.domains.clear();
        for (const char* d : c.domains) {
            // Room for the 28 characters that the %28s below may store, plus the terminator.
            char name[29] = {};
            unsigned zone = 0;
            ASSERT_EQ(sscanf(d, "%u %28s", &zone, name), 2);
            g_config.domains.push_back(domain((uint16_t)zone, name));
        }
        // The same entries go to g_config, which the parser searches, and to the address tables;
        // wanted texts with "@" need both to agree.
        address_set_tables({}, {}, g_config.domains);
        shots().clear();
        keys({' '}); // for a message box
        std::unique_ptr<FtnAddress> a = parse_address_defaults(c.text);
        if (!c.want) {
            // The failure text is built even from a null pointer, for which address_text_domain
            // returns "".
            EXPECT_EQ(a, nullptr) << address_text_domain(a.get());
            continue;
        }
        ASSERT_NE(a, nullptr);
        std::string want = c.want;
        // A "#n" suffix in the wanted text names the domain index expected. Two entries called
        // fidonet print alike, so the text alone could not show that the last one was chosen.
        size_t hash = want.find('#');
        if (hash != std::string::npos) {
            EXPECT_EQ(a->domain, (uint16_t)std::stoi(want.substr(hash + 1)));
            want.resize(hash);
        }
        EXPECT_EQ(address_text_domain(a.get()), want);
        if (c.message) {
            EXPECT_EQ(shown(c.message), 1);
        } else {
            EXPECT_TRUE(shots().empty()) << "no message box";
        }
        KeyEvent drop{};
        // Uses up a space that no message box took, including those left by refused cases, which
        // skip this loop, so that later dialogs do not receive it.
        while (console_read_key(0, &drop, nullptr)) {
        }
    }
}

TEST_F(EditorUtils, AddressTexts) {
    g_config.domains = {domain(2, "fidonet")};
    address_set_tables({}, {}, g_config.domains);
    // The members run domain, zone, net, node, point, so this is 2:5020/1 with domain index 1.
    FtnAddress a{1, 2, 5020, 1, 0};
    EXPECT_EQ(address_text(&a), "2:5020/1.0");
    EXPECT_EQ(address_text_domain(&a), "2:5020/1.0@fidonet");
    FtnAddress none{};
    EXPECT_EQ(address_text(&none), "");
    // 30 addresses of 21 characters and two between: the 12th would pass 255.
    std::vector<FtnAddress> many(30, FtnAddress{1, 2, 5020, 1234, 5});
    std::string list = address_list_text(many.data(), (int)many.size());
    EXPECT_LE(list.size(), 255u);
    // Eleven addresses with a separator each, less the one missing after the last: 253 - 2 = 251.
    // A twelfth would bring it to 274.
    EXPECT_EQ(list.size(), 11 * 23u - 2);
    EXPECT_EQ(list.substr(0, 40), "2:5020/1234.5@fidonet, 2:5020/1234.5@fid");
    // The separator is added only together with an address that fits, so none is left hanging.
    EXPECT_NE(list.back(), ' ');
}

TEST_F(EditorUtils, FilePathChecks) {
    write_text(dir / "there", "x");
    struct Case {
        const char* path;
        int flags;
        std::vector<uint32_t> keys;
        int want;
        const char* message = nullptr;
    };
    // Kept in named strings because the cases below hold only their c_str() pointers, which must
    // stay valid through the loop.
    std::string there = dir / "there", missing = dir / "missing";
    const Case cases[] = {
        {.path = "", .flags = PATH_ABSOLUTE, .keys = {}, .want = 0},
        {.path = "x/y", .flags = PATH_ABSOLUTE, .keys = {' ', ' '}, .want = 1, .message = "M141"},
        {.path = "/x/y", .flags = PATH_ABSOLUTE, .keys = {}, .want = 0},
        {.path = "./x", .flags = PATH_ABSOLUTE, .keys = {}, .want = 0},
        {.path = ".\\x", .flags = PATH_ABSOLUTE, .keys = {}, .want = 0},
        {.path = "x/y", .flags = 0, .keys = {}, .want = 0},
        {.path = there.c_str(), .flags = PATH_ASK_EXISTING, .keys = {KEY_ENTER}, .want = 0, .message = "is there"},
        {.path = there.c_str(), .flags = PATH_ASK_EXISTING, .keys = {'n', KEY_ENTER}, .want = 2},
        {.path = there.c_str(), .flags = PATH_ASK_MISSING, .keys = {}, .want = 0},
        {.path = missing.c_str(), .flags = PATH_ASK_MISSING, .keys = {KEY_ESC}, .want = 3, .message = "is missing"},
        {.path = "there", .flags = PATH_ASK_EXISTING, .keys = {KEY_ESC}, .want = 2}, // relative: the current directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        shots().clear();
        // Queued before the call, since the check reads its answers while it runs. A refused
        // relative path needs two spaces, one for each message box; 'n' and Enter pick the second
        // answer, and Esc counts as a refusal too.
        for (uint32_t k : c.keys) keys({k});
        EXPECT_EQ(validate_file_path(c.path, c.flags), c.want);
        if (c.message) {
            EXPECT_GE(shown(c.message), 1);
        }
        // Result 1 comes only from the absolute path rule, whose two messages appear together.
        if (c.want == 1) {
            EXPECT_EQ(shown("M140"), 1);
        }
    }
}

TEST_F(EditorUtils, DirectoryChecks) {
    write_text(dir / "file", "x");
    mkdir((dir / "d").c_str(), 0755);
    char path[256];
    // Copies the text into the shared path buffer, which the function edits in place, so the
    // checks after each call read what the field would then hold.
    auto check = [&](const std::string& text, std::initializer_list<uint32_t> k) {
        snprintf(path, sizeof path, "%s", text.c_str());
        shots().clear();
        keys(k);
        return validate_directory(path, sizeof path);
    };
    EXPECT_EQ(check(dir / "d", {}), 0);
    EXPECT_EQ(std::string(path), dir / "d/");
    EXPECT_EQ(check(dir / "d//", {}), 0);
    EXPECT_EQ(std::string(path), dir / "d/") << "one trailing separator";
    EXPECT_EQ(check(dir / "file", {' '}), 1) << "asks again";
    EXPECT_EQ(shown("M145"), 1);
    // Enter takes the first answer, Yes, and all three missing levels are made in one call.
    EXPECT_EQ(check(dir / "new/a/b", {KEY_ENTER}), 0);
    EXPECT_EQ(shown("make it?"), 1);
    EXPECT_EQ(std::string(path), dir / "new/a/b/");
    struct stat st;
    EXPECT_EQ(stat((dir / "new/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Refusing must leave the disk as it was, not only return 2.
    EXPECT_EQ(check(dir / "no", {'n', KEY_ENTER}), 2);
    EXPECT_FALSE(exists(dir / "no"));
    // Below a plain file nothing can be made, root or not.
    EXPECT_EQ(check(dir / "file/sub", {KEY_ENTER, ' '}), 0);
    // Enter agreed to make the directory and the space dismissed the message about the failure.
    EXPECT_EQ(shown("M143"), 1);
    EXPECT_STREQ(path, "") << "the field is emptied";
    EXPECT_EQ(check("<HOME>/whatever", {}), 0);
    EXPECT_STREQ(path, "<HOME>/whatever") << "taken unchecked";
    EXPECT_EQ(check("", {}), 0);
}

TEST_F(EditorUtils, MakeDirectoryTree) {
    EXPECT_EQ(make_directory_tree("/"), 0);
    // The trailing separator must not count as one more, empty component.
    EXPECT_EQ(make_directory_tree((dir / "x/y/z/").c_str()), 0);
    EXPECT_TRUE(exists(dir / "x/y/z"));
    EXPECT_EQ(make_directory_tree((dir / "x\\w").c_str()), 0) << "\"\\\" read as \"/\"";
    EXPECT_TRUE(exists(dir / "x/w"));
    EXPECT_EQ(make_directory_tree("rel/a"), 0) << "below the current directory";
    EXPECT_TRUE(exists(dir / "rel/a"));
    write_text(dir / "f", "");
    EXPECT_NE(make_directory_tree((dir / "f/a/b").c_str()), 0);
    // mkdir reports a plain file of that name as existing, so only the directory check afterwards
    // can refuse it.
    EXPECT_NE(make_directory_tree((dir / "f").c_str()), 0);
    EXPECT_NE(make_directory_tree(""), 0);
    // A deep path is made without recursion.
    std::string deep = dir.path;
    // Adds 600 characters in 300 levels, each made on its own from the top down.
    for (int i = 0; i < 300; i++) deep += "/d";
    EXPECT_EQ(make_directory_tree(deep.c_str()), 0);
}

TEST_F(EditorUtils, DefaultDirFromEnv) {
    // Sixteen bytes leave room for 15 characters, which sets the limit for the overlong case
    // further down. "keep" shows whether the buffer was touched.
    char dest[16] = "keep";
    unsetenv("CORVANE_TEST_DIR");
    EXPECT_EQ(default_dir_from_env(dest, sizeof dest, "CORVANE_TEST_DIR", "in"), 0);
    EXPECT_STREQ(dest, "keep");
    setenv("CORVANE_TEST_DIR", "/var/tav", 1);
    EXPECT_EQ(default_dir_from_env(dest, sizeof dest, "CORVANE_TEST_DIR", "in"), 1);
    EXPECT_STREQ(dest, "/var/tav/in");
    setenv("CORVANE_TEST_DIR", "/var/tav/", 1);
    default_dir_from_env(dest, sizeof dest, "CORVANE_TEST_DIR", "in");
    EXPECT_STREQ(dest, "/var/tav/in");
    default_dir_from_env(dest, sizeof dest, "CORVANE_TEST_DIR", nullptr);
    EXPECT_STREQ(dest, "/var/tav/");
    // Exactly 15 characters: with the terminator they fill the buffer.
    setenv("CORVANE_TEST_DIR", "/a/very/long/pa", 1);
    default_dir_from_env(dest, sizeof dest, "CORVANE_TEST_DIR", "in");
    EXPECT_STREQ(dest, "/a/very/long/pa") << "neither separator nor subdirectory fits";
    unsetenv("CORVANE_TEST_DIR");
}

TEST_F(EditorUtils, PickList) {
    const char* items[] = {"one", "two", "three"};
    keys({KEY_DOWN, KEY_ENTER});
    // An initial value of -1 starts on the first item, so one Down reaches item 2.
    EXPECT_EQ(pick_list(items, 3, 5, 10, 0, 0, -1), 2);
    keys({KEY_DOWN, KEY_ESC});
    EXPECT_EQ(pick_list(items, 3, 5, 10, 0, 0, 0), -2) << "starts on initial + 1";
    // Forty items from row 20: the window stops at row 25 and the list scrolls.
    std::vector<std::string> texts;
    std::vector<const char*> many;
    for (int i = 0; i < 40; i++) texts.push_back("item " + std::to_string(i + 1));
    // A second loop, because the first can make the vector reallocate and move its strings, and
    // pointers taken earlier would then dangle.
    for (const std::string& t : texts) many.push_back(t.c_str());
    keys({KEY_END, KEY_ENTER});
    // Top 20 and pad 1 leave two item rows on 25, so End should bring items 39 and 40 into view.
    EXPECT_EQ(pick_list(many.data(), 40, 20, 10, 0, 1, -1), 40);
    ASSERT_FALSE(shots().empty());
    const std::string& last = shots().back();
    EXPECT_NE(last.find("item 40"), std::string::npos) << "scrolled to the end";
    // The trailing space keeps "item 10" to "item 19" from matching.
    EXPECT_EQ(last.find("item 1 "), std::string::npos);
}

TEST_F(EditorUtils, ChoiceScreen) {
    keys({KEY_DOWN, KEY_ENTER});
    EXPECT_EQ(run_choice_screen(), 2);
    // With the screen's window closed, the desktop window is on top again.
    EXPECT_EQ(window_top(), background_window()) << "its window is closed";
    keys({KEY_ESC});
    EXPECT_EQ(run_choice_screen(), 0);
}

TEST_F(EditorUtils, AskChoiceStaysOnTheScreen) {
    std::string long_question(120, 'q');
    keys({KEY_ENTER});
    EXPECT_EQ(ask_choice("Yes", "No", "%s", long_question.c_str()), 1);
    ASSERT_EQ(shots().size(), 1u);
    // At the widest the frame runs from column 1 to 79.
    std::string row7 = shots()[0].substr(6 * 81, 80);
    EXPECT_NE(row7[0], ' ');
    EXPECT_NE(row7[78], ' ');
    std::string row8 = shots()[0].substr(7 * 81, 80);
    // Together the two checks fix the visible part of the 120 characters at exactly 76.
    EXPECT_EQ(row8.find(std::string(77, 'q')), std::string::npos) << "cut";
    EXPECT_NE(row8.find(std::string(76, 'q')), std::string::npos);
}

} // namespace
