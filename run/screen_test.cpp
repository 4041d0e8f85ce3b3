// The console screen of tavw on the memory console: banner row, status window, log window, panels,
// and the headless start.
#include "run/status.h"
#include "core/config/config.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Columns [from, from + n) of a screen row as the memory console shows them (0-based).
std::string screen_text(int row, int from, int n) {
    return console_memory_row(row).substr((size_t)from, (size_t)n);
}

class LogConsole : public testing::Test {
  protected:
    void SetUp() override {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.set_console_on(1);
        ASSERT_TRUE(g_config.set_system_name("Alice Point"));
        for (int i = 0; i < 16; i++)
            g_config.colours()[i] = (uint8_t)(0x10 + i); // every entry told apart by its attribute
        window_settings() = WindowSettings{};
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        LogSettings s;
        s.mask = 0xFF;
        log_configure(s);
    }
    void TearDown() override {
        log_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        log_configure(LogSettings{});
        memset(g_config.bytes, 0, sizeof g_config.bytes);
    }
};

} // namespace

TEST_F(LogConsole, StartDrawsTheBannerRow) {
    struct Case {
        bool event_mode, ascii;
        const char* title;
        uint8_t line;
    } cases[] = {
        {false, false, "Corvane 2.26", 0xCD},
        {true, false, "Corvane 2.26 (daemon)", 0xCD},
        {false, true, "Corvane 2.26", '-'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        g_config.set_console_on(1);
        g_config.set_ascii_frames(c.ascii);
        testing::internal::CaptureStdout();
        console_start(c.event_mode);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(log_screen_on(), 1);
        EXPECT_STREQ(console_memory_title(), c.title);
        EXPECT_EQ(console_memory_cursor_visible(), 0);
        std::string row = console_memory_row(0);
        std::string banner = " Corvane 2.26 ", name = " Alice Point ";
        std::string expected = std::string(2, (char)c.line) + banner;
        expected += std::string(78 - name.size() - expected.size(), (char)c.line) + name;
        expected += std::string(2, (char)c.line);
        EXPECT_EQ(row, expected);
        EXPECT_EQ(console_memory_attr(0, 0), 0x10);  // the line in colour 0
        EXPECT_EQ(console_memory_attr(0, 2), 0x12);  // the banner in colour 2
        EXPECT_EQ(console_memory_attr(0, 77), 0x12); // the name ends at column 78
        EXPECT_EQ(console_memory_attr(0, 78), 0x10);
        log_shutdown();
        EXPECT_EQ(log_screen_on(), 0);
        EXPECT_EQ(console_active(), 0);
    }
}

TEST_F(LogConsole, WithoutAScreenTheBannerGoesToStandardOutput) {
    for (int configured : {1, 0}) {
        SCOPED_TRACE(configured);
        g_config.set_console_on((uint32_t)configured);
        console_use_backend(CONSOLE_BACKEND_NONE); // no terminal: console_init fails
        testing::internal::CaptureStdout();
        console_start(true);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Corvane 2.26\n");
        EXPECT_EQ(g_config.console_on(), 0u);
        EXPECT_EQ(log_screen_on(), 0);
        ConsoleWindow* w = (ConsoleWindow*)1;
        status_window_open(&w);
        EXPECT_EQ(w, nullptr);
        status_window_update(w, 'A', "idle", 10, nullptr); // nothing to draw on, nothing fails
        start_panel();
        server_status_panel("binkp", 2);
    }
}

TEST_F(LogConsole, StatusWindowLabelsAndValues) {
    console_start(true);
    ConsoleWindow* w = nullptr;
    status_window_open(&w);
    ASSERT_NE(w, nullptr);
    // Rows and columns of the window, 1-based from its corner at screen row 2, column 1.
    auto at = [](int row, int column, size_t n) { return screen_text(row, column - 1, (int)n); };
    std::string title = main_message(470);
    EXPECT_EQ(at(2, 3, title.size()), title);
    for (int row : {3, 6, 15})
        EXPECT_EQ(at(row, 2, 78), std::string(78, (char)0xC4)) << row;
    const int label_rows[8] = {4, 5, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 8; i++) {
        std::string label = main_message(471 + (uint32_t)i);
        EXPECT_EQ(at(label_rows[i], 3, label.size()), label) << label;
    }
    std::string help = main_message(479);
    EXPECT_EQ(at(16, 3, help.size()), help);

    const char* servers[6] = {"listening", "3 sessions", nullptr, "off", "off", "idle"};
    struct Case {
        char letter;
        long seconds;
        std::string event;
    } cases[] = {
        {'A', 3725, "A in 1:02:05"},
        {'B', -1, "B is due"},
        {0, 100, main_message(545)},
    };
    size_t value_column = strlen(main_message(471)) + 3;
    for (const Case& c : cases) {
        status_window_update(w, c.letter, "Polling 2:5020/1", c.seconds, servers);
        // Each value is padded to its width: a shorter value leaves nothing of the one before.
        EXPECT_EQ(at(4, (int)value_column, 40), c.event + std::string(40 - c.event.size(), ' '));
        EXPECT_EQ(console_memory_attr(4, (int)value_column - 1), 0x14); // colour 4
    }
    EXPECT_EQ(at(5, (int)strlen(main_message(472)) + 3, 16), "Polling 2:5020/1");
    EXPECT_EQ(at(7, (int)strlen(main_message(473)) + 3, 9), "listening");
    EXPECT_EQ(at(8, (int)strlen(main_message(474)) + 3, 10), "3 sessions");
    EXPECT_EQ(at(12, (int)strlen(main_message(478)) + 3, 4), "idle");
}

TEST_F(LogConsole, LogWindowScrollsLines) {
    console_start(false);
    ConsoleWindow* w = nullptr;
    status_window_open(&w);
    for (int i = 1; i <= 12; i++)
        log_write(LOG_STEP, "line %02d", i);
    log_write(LOG_MAJOR, "peer `A name"); // a peer's backquote does not change the colour
    // The text region is screen rows 18-24 (its first row lies under the status window's frame),
    // columns 3-78; the newest line is at the bottom.
    for (int k = 0; k < 5; k++) {
        std::string row = screen_text(22 - k, 2, 76);
        char expect[16];
        snprintf(expect, sizeof expect, "line %02d", 12 - k);
        EXPECT_EQ(row.compare(0, 1, "-"), 0) << row;
        EXPECT_NE(row.find(expect), std::string::npos) << row;
    }
    std::string last = screen_text(23, 2, 76);
    EXPECT_EQ(last.compare(0, 1, "+"), 0) << last;
    size_t peer = last.find("peer A name");
    ASSERT_NE(peer, std::string::npos) << last;
    EXPECT_EQ(console_memory_attr(23, 2), 0x14); // colour 4
    EXPECT_EQ(console_memory_attr(23, 2 + (int)peer + 6), 0x14);

    // A line for the console only (masked out of the file) shows with a blank as its character.
    log_set_mask(0x12);
    log_write(LOG_CONSOLE | LOG_FILES, "console only");
    last = screen_text(23, 2, 76);
    EXPECT_EQ(last[0], ' ');
    EXPECT_NE(last.find("console only"), std::string::npos) << last;
    // The log window is made once per run: a second scheduler's status window keeps its lines.
    ConsoleWindow* again = nullptr;
    status_window_open(&again);
    log_write(LOG_MAJOR, "after reload");
    EXPECT_NE(screen_text(22, 2, 76).find("console only"), std::string::npos);
}

TEST_F(LogConsole, Panels) {
    console_start(true);
    start_panel();
    std::string text = main_message(465);
    text = text.substr(0, text.find('\n'));
    // Inside the frame of screen rows 7-16, columns 3-77, one blank column from it.
    EXPECT_EQ(screen_text(7, 4, (int)text.size()), text);
    log_shutdown();
    EXPECT_EQ(g_config.console_on(), 0u); // the screen flag goes off with the screen
    g_config.set_console_on(1);
    console_start(true);
    server_status_panel("binkp server on port 24554", 2);
    EXPECT_EQ(screen_text(6, 19, 26), "binkp server on port 24554"); // rows 6-17, columns 18-62
}
