// The scheduler thread on the memory console: its status window and the keys of the idle scheduler.
#include "control/scheduler.h"

#include "control/events.h"
#include "run/runstate.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t KEY_F8 = 0x4200, KEY_F9 = 0x4300;

void push(const std::vector<uint32_t>& codes) {
    for (uint32_t code : codes)
        console_memory_push_key(code > 0xFF ? KEY_EXTENDED : 0, code > 0xFF ? code >> 8 : code);
}

bool wait_until(bool (*done)(), int seconds = 20) {
    for (int i = 0; i < seconds * 50; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Screen rows as the memory console shows them (0-based); the status window spans rows 2-18.
bool screen_shows(const char* text) {
    for (int row = 0; row < 25; row++)
        if (console_memory_row(row).find(text) != std::string::npos) return true;
    return false;
}

class SchedulerConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(home.c_str());
        g_config.set_flag_dir((home + "/").c_str());
        g_config.set_queue_dir((home + "/").c_str()); // the queue screen's files stay in the home
        process_locks_setup();
        stop_request = 0;
        exit_byte = 0;
        pause_byte = 0;
        event_mode = 1;
        window_settings() = WindowSettings{};
        console_use_backend(CONSOLE_BACKEND_MEMORY);
    }
    void TearDown() override {
        log_shutdown();
        if (console_active()) console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        event_mode = 0;
        free_events();
    }

    // With the screen: the console started as tavw starts it. Without: a console that only gives keys.
    void start_console(bool screen) {
        if (screen) {
            g_config.set_console_on(1);
            console_start(true);
            ASSERT_EQ(log_screen_on(), 1);
        } else {
            ASSERT_EQ(console_init("test"), 1);
            ASSERT_EQ(log_screen_on(), 0);
        }
    }

    // One event 'A' due in five hours.
    void write_event() {
        g_events.records.assign(2, EventRecord{});
        EventRecord& e = g_events.records[0];
        e.set_letter('A');
        e.set_day_mask(0x7F);
        e.set_next_start(uint32_t(clock_now() + 5 * 3600));
        save_events();
        free_events();
    }

    void start_scheduler() {
        scheduler_ended = 0;
        auto* control = new SchedulerControl{&words.state, &words.command, &words.poll_mask, &words.activity,
                                             &words.program_line};
        ASSERT_TRUE(thread_start(scheduler_thread, SCHEDULER_STACK_SIZE, control));
    }

    // Ends a scheduler that is still running (a failed test) so that nothing outlives the fixture.
    void finish() {
        if (!scheduler_ended) {
            stop_request = 1;
            wait_until([] { return scheduler_ended.load() != 0; });
            stop_request = 0;
        }
    }

    TempDir home_dir;
    std::string home = home_dir.path;
    MainWords words;
};

} // namespace

TEST_F(SchedulerConsole, KeysReachTheirActions) {
    struct Row {
        bool screen;
        std::vector<uint32_t> keys; // the last one must end the scheduler
        const char* what;
    } rows[] = {
        {true, {KEY_ALT_X}, "Alt+X exits"},
        // With the screen these open their screens (or rescan) and go on; only Alt+X ends. Esc closes each
        // screen (the server screen has no "server.tav" here and closes at once).
        {true,
         {KEY_ALT_Q, KEY_ESC, KEY_ALT_D, KEY_ALT_E, KEY_ESC, KEY_ALT_S, KEY_ESC, KEY_ALT_F, KEY_ESC, KEY_F8,
          KEY_ESC, KEY_F9, KEY_ESC, KEY_ALT_R, 'x', KEY_ALT_X},
         "screens then Alt+X"},
        // Without the screen the screens' keys do nothing and Alt+Q exits.
        {false, {KEY_ALT_D, KEY_ALT_E, KEY_F8, KEY_ALT_R, KEY_ALT_Q}, "no screen: Alt+Q exits"},
        {false, {KEY_ALT_S, KEY_ALT_X}, "no screen: Alt+X exits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start_console(row.screen);
        push(row.keys);
        words.command = CMD_NONE;
        start_scheduler();
        EXPECT_TRUE(wait_until([] { return scheduler_ended.load() != 0; }));
        finish();
        EXPECT_EQ(words.command.load(), CMD_EXIT);
        // Every key was read: none of those before the last one ended the scheduler.
        KeyEvent key{};
        EXPECT_EQ(console_read_key(0, &key, nullptr), 0);
        log_shutdown();
        if (console_active()) console_shutdown();
    }
}

TEST_F(SchedulerConsole, StatusWindowShowsTheEventAndTheIdleText) {
    write_event();
    start_console(true);
    start_scheduler();
    EXPECT_TRUE(wait_until([] {
        return screen_shows("Next event:     A in 4:59:") || screen_shows("Next event:     A in 5:00:00");
    }));
    EXPECT_TRUE(screen_shows("Activity:       Waiting for the next event"));
    EXPECT_TRUE(screen_shows("Alt+X exit")); // the key help row
    push({KEY_ALT_X});
    EXPECT_TRUE(wait_until([] { return scheduler_ended.load() != 0; }));
    finish();
    EXPECT_EQ(words.command.load(), CMD_EXIT);
    // The thread closed its status window when it ended.
    EXPECT_FALSE(screen_shows("Next event:"));
}

TEST_F(SchedulerConsole, HeadlessRunReadsNoKeys) {
    console_use_backend(CONSOLE_BACKEND_NONE);
    ASSERT_EQ(console_active(), 0);
    start_scheduler();
    // Nothing to read and nothing waits for a key: the flag file is what ends it.
    std::string exit_flag = home + "/tavexit.now";
    FILE* f = fopen(exit_flag.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(wait_until([] { return scheduler_ended.load() != 0; }));
    finish();
    EXPECT_EQ(words.command.load(), CMD_EXIT);
}

// Another program's flag: made and held with an open-file-description lock for as long as it stands.
int hold_flag(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SchedulerConsole, BusyFlagIsTakenOnlyWhenNoOtherProgramHoldsIt) {
    struct Row {
        const char* other; // name another program created first, or null
        bool held;         // and still holds (else it ended without removing it: a crash)
        int taken;
        bool other_stays;
    } rows[] = {
        {.other = nullptr, .held = false, .taken = 1, .other_stays = false},
        {.other = "tavbusy.0", .held = true, .taken = 0, .other_stays = true},
        {.other = "TAVBUSY.0", .held = true, .taken = 0, .other_stays = true},
        {.other = "tavbusy.0", .held = false, .taken = 1, .other_stays = false},
        {.other = "TAVBUSY.0", .held = false, .taken = 1, .other_stays = false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.other ? row.other : "none") + (row.held ? " held" : " left"));
        std::string other = row.other ? home + "/" + row.other : "";
        int fd = -1;
        if (row.other) {
            fd = hold_flag(other);
            ASSERT_GE(fd, 0);
            if (!row.held) close(fd);
        }
        EXPECT_EQ(raise_busy_flag(), row.taken);
        EXPECT_EQ(busy_flag_held(), row.taken == 1);
        EXPECT_EQ(busy_flag_held_by_other(), row.held);
        drop_busy_flag();
        // The flag this process made is deleted; the live program's stays, a crashed one's went.
        if (row.other) {
            EXPECT_EQ(access(other.c_str(), F_OK) == 0, row.other_stays);
        }
        if (row.held) close(fd);
        unlink(other.c_str());
        EXPECT_NE(access((home + "/tavbusy.0").c_str(), F_OK), 0);
    }
    // A flag that cannot be made at all is not another program's.
    g_config.set_flag_dir((home + "/missing/").c_str());
    EXPECT_EQ(raise_busy_flag(), -1);
    EXPECT_EQ(busy_flag_error(), ENOENT);
    EXPECT_FALSE(busy_flag_held());
}
