// The address prompt's completion of typed words, and the history viewer.
#include "control/screens.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Runs each kind of typed word through address_prompt_pattern: bare node, node with point, net and
// node, full address, and patterns with and without a net or zone.
TEST(AddressPrompt, WordsCompletedWithTheFirstOwnAddress) {
    struct Case {
        const char* typed;
        const char* pattern;
    } cases[] = {
        {.typed = "123", .pattern = "2:5020/123"},
        {.typed = "123.4", .pattern = "2:5020/123.4"},
        {.typed = "5020/*", .pattern = "2:5020/*"},
        {.typed = "*", .pattern = "*"}, // a pattern without a net: every node
        {.typed = "12?", .pattern = "12?"},
        {.typed = "5020/12", .pattern = "2:5020/12"},
        {.typed = "2:*", .pattern = "2:*"},
        {.typed = "1:2/3", .pattern = "1:2/3"},
        {.typed = "50[12]0/1", .pattern = "2:50[12]0/1"},
    };
    std::vector<FtnAddress> saved = g_config.akas;
    // The second address is there to show that only the first one completes a word.
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}, FtnAddress{0, 1, 2, 3, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(address_prompt_pattern(c.typed), c.pattern) << c.typed;
    // One all-zero address, not an empty list, so this covers the zone and net test rather than
    // the empty one.
    g_config.akas = {FtnAddress{}};
    EXPECT_EQ(address_prompt_pattern("123"), "123") << "no own address";
    // g_config is shared by the tests of the program, so the addresses are put back.
    g_config.akas = saved;
}

// The history viewer on the memory console: what it lists is looked at when the closing key is read.
namespace {

std::vector<std::string> shown_at_key;

// Replaces the rows at each key record, so after a run they hold the screen as it stood at the
// last one, before the viewer closed its window.
void capture_screen(int, const KeyEvent*, const MouseEvent*) {
    shown_at_key.clear();
    for (int row = 0; row < CONSOLE_ROWS; row++)
        shown_at_key.push_back(console_memory_row(row));
}

bool shown(const std::string& text) {
    for (const std::string& row : shown_at_key)
        if (row.find(text) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(HistoryViewer, RecordsShownByKindWithTheirSizes) {
    TempDir dir;
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    memset(g_config.bytes, 0, sizeof g_config.bytes);
    history_configure(HistorySettings{});
    std::string file = dir / "poll.his";
    const struct {
        uint8_t kind;
        uint16_t node;
        uint32_t received, sent;
    } sessions[] = {{7, 11, 0, 2049}, {8, 12, 5u << 20, 0}, {7, 13, 2048, 100}};
    for (const auto& s : sessions) {
        HistoryRecord r;
        history_record_start(&r, s.kind);
        r.set_address(2, 5020, s.node, 0);
        r.add_received(s.received);
        r.add_sent(s.sent);
        ASSERT_EQ(history_write(file.c_str(), &r), 1);
    }
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    ConsoleHooks hooks{};
    hooks.record = capture_screen;
    console_set_hooks(&hooks);

    struct Case {
        const char* what;
        int filter;
        std::vector<const char*> present, absent;
    } cases[] = {
        {.what = "all",
         .filter = 0,
         .present = {"2:5020/11.0", "2:5020/12.0", "2:5020/13.0", "5M", "2048b", "2k"},
         .absent = {}},
        {.what = "kind 7 only",
         .filter = 7,
         .present = {"2:5020/11.0", "2:5020/13.0"},
         .absent = {"2:5020/12.0"}},
        {.what = "as a thread of its own",
         .filter = -8,
         .present = {"2:5020/12.0"},
         .absent = {"2:5020/11.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that rows left from the case before cannot satisfy the checks.
        shown_at_key.clear();
        // Queued beforehand, because the viewer runs in this same thread and returns only once it
        // has read a closing key.
        console_memory_push_key(0, KEY_ESC);
        if (c.filter < 0) {
            view_history_file(new HistoryView{file.c_str(), c.filter}); // deletes its record
        } else {
            HistoryView view{file.c_str(), c.filter};
            view_history_file(&view);
        }
        // Without a captured screen the checks for absent texts would pass for nothing, so the
        // test stops here.
        ASSERT_FALSE(shown_at_key.empty()) << "the viewer read no key";
        EXPECT_TRUE(shown("Kind")) << "the heading";
        for (const char* text : c.present)
            EXPECT_TRUE(shown(text)) << text;
        for (const char* text : c.absent)
            EXPECT_FALSE(shown(text)) << text;
    }
    // hooks is a local object, so the console must let go of it before the test returns.
    console_set_hooks(nullptr);
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}
