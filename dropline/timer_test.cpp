// The window on the memory console: colours, lines and title of ON and OFF, the keys and clicks, and the
// ticks against the monotonic start.
#include "dropline/timer.h"

#include "core/console/console.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t SECOND = 1000000000;

// Puts the program's window on the memory console with a start at 100 s and 3725 s to run. The
// tests pass their own times to the functions, so no real time has to go by.
class DroplineWindow : public ::testing::Test {
  protected:
    TempDir peers;
    DroplineState s;
    void SetUp() override {
        setenv("TAV_PPP_PEERS_DIR", peers.path.c_str(), 1); // no entries: nothing is ever signalled
        window_settings() = WindowSettings{};
        console_set_hooks(nullptr);
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        // The same place and size as in dropline_main; the click test and row() depend on them.
        s.window = window_create(1, 1, 6, 32, 0, WINDOW_CREATE_ON_TOP, 1);
        s.settings.time_total = 3725;
        s.start_ns = 100 * SECOND;
    }
    void TearDown() override {
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        unsetenv("TAV_PPP_PEERS_DIR");
    }
    // Memory rows and columns count from 0, so row(0) is the window's row 1. Taking 30 characters
    // from column 1 leaves out the side frames of the 32 wide window.
    std::string row(int r) { return console_memory_row(r).substr(1, 30); }
};

// The times follow from 3725 s = 1 h 2 min 5 s: at 105 s five seconds are gone and 01:02:00 is
// left, even though the state is switched OFF. At 9000 s the time is long over and the title stays
// at zero instead of going negative.
TEST_F(DroplineWindow, OnIsGreenOffIsRed) {
    struct Case {
        const char* what;
        bool on;
        int64_t at;
        const char* title;
        const char* line;
        uint8_t attr;
    } cases[] = {
        {.what = "ON at the start",
         .on = true,
         .at = 100 * SECOND,
         .title = "Drop-Line is ON  01:02:05",
         .line = "Click here to stop",
         .attr = 0xA0},
        {.what = "OFF five seconds on",
         .on = false,
         .at = 105 * SECOND,
         .title = "Drop-Line is OFF  01:02:00",
         .line = "Click here to start",
         .attr = 0xC0},
        {.what = "ON after the time",
         .on = true,
         .at = 9000 * SECOND,
         .title = "Drop-Line is ON  00:00:00",
         .line = "Click here to stop",
         .attr = 0xA0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropline_switch(&s, c.on, c.at);
        EXPECT_EQ(s.title, c.title);
        EXPECT_STREQ(console_memory_title(), c.title);
        EXPECT_NE(row(0).find(c.title), std::string::npos) << row(0);
        EXPECT_NE(row(2).find(c.line), std::string::npos) << row(2);
        EXPECT_NE(row(3).find("F1 for Help"), std::string::npos) << row(3);
        // Counted from 0, these two cells are the first inner cell of the "Click here" row and the
        // last inner cell of the blank row below the help line, so the colour has to fill the rows
        // and not just lie behind the text.
        EXPECT_EQ(console_memory_attr(2, 1), c.attr);
        EXPECT_EQ(console_memory_attr(4, 30), c.attr);
        EXPECT_EQ(s.next_tick_ns, c.on ? c.at + SECOND : 0);
    }
}

// The steps build on each other: each expected state is the one left by the step before plus the
// effect of this key or click. That is how the blank after F1 shows that it closes the help
// without toggling.
TEST_F(DroplineWindow, KeysAndClicks) {
    dropline_switch(&s, true, s.start_ns);
    struct Step {
        const char* what;
        uint32_t key; // 0: a click
        int row, column;
        bool on, help, quit;
    } steps[] = {
        {.what = "space", .key = ' ', .row = 0, .column = 0, .on = false, .help = false, .quit = false},
        {.what = "Enter", .key = KEY_ENTER, .row = 0, .column = 0, .on = true, .help = false, .quit = false},
        {.what = "a click in the window",
         .key = 0,
         .row = 4,
         .column = 10,
         .on = false,
         .help = false,
         .quit = false},
        {.what = "a click beside it",
         .key = 0,
         .row = 12,
         .column = 40,
         .on = false,
         .help = false,
         .quit = false},
        {.what = "F1", .key = KEY_F1, .row = 0, .column = 0, .on = false, .help = true, .quit = false},
        {.what = "a key closes the help only",
         .key = ' ',
         .row = 0,
         .column = 0,
         .on = false,
         .help = false,
         .quit = false},
        {.what = "q", .key = 'q', .row = 0, .column = 0, .on = false, .help = false, .quit = true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.key)
            dropline_key(&s, step.key, s.start_ns + SECOND);
        else
            dropline_click(&s, step.row, step.column, s.start_ns + SECOND);
        EXPECT_EQ(s.on, step.on);
        EXPECT_EQ(s.help_shown, step.help);
        EXPECT_EQ(s.quit, step.quit);
    }
    // The q above left quit set, so it is cleared to let Esc prove itself.
    s.quit = false;
    dropline_key(&s, KEY_ESC, s.start_ns);
    EXPECT_TRUE(s.quit);
}

// Ticks keep their own pace; the end comes at the first tick at or after the time, only while ON.
TEST_F(DroplineWindow, TicksAndTheEnd) {
    s.settings.time_total = 3;
    s.settings.update = 2;
    dropline_switch(&s, true, s.start_ns);
    EXPECT_EQ(s.next_tick_ns, s.start_ns + 2 * SECOND);
    // Half a second late, with 0.5 s of the 3 s left. The title shows 00:00:01, so a part of a
    // second counts as a whole one.
    dropline_tick(&s, s.start_ns + 2 * SECOND + SECOND / 2);
    EXPECT_FALSE(s.quit);
    EXPECT_EQ(s.title, "Drop-Line is ON  00:00:01");
    EXPECT_EQ(s.next_tick_ns, s.start_ns + 4 * SECOND) << "not moved by a late tick";
    dropline_switch(&s, false, s.start_ns + 3 * SECOND);
    dropline_tick(&s, s.start_ns + 4 * SECOND);
    EXPECT_FALSE(s.quit) << "OFF: no drop";
    // The time ran out while OFF. Switching ON sets the next tick to 62 s, and the drop waits for
    // that.
    dropline_switch(&s, true, s.start_ns + 60 * SECOND);
    EXPECT_FALSE(s.quit) << "switching ON drops only at the next tick";
    // The peers directory is empty, so the drop takes the warning path, and its box has to return
    // on the memory console without a key for this tick to finish.
    dropline_tick(&s, s.start_ns + 62 * SECOND);
    EXPECT_TRUE(s.quit);

    s.quit = false;
    s.settings.exit_when_done = 0;
    // The tick at 62 s had already planned this one for 64 s, so the next falls at 66 s: the timer
    // keeps running after the time is up.
    dropline_tick(&s, s.start_ns + 64 * SECOND);
    EXPECT_FALSE(s.quit) << "without exit-when-done it goes on";
    EXPECT_EQ(s.next_tick_ns, s.start_ns + 66 * SECOND);
}

} // namespace
