// Progress lines on the memory console: frame, title, bar, count and rate, keys, the display switch.
#include "core/console/console_test_util.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"

namespace {

// Runs progress lines in a task window on the memory console and compares the window's cells with
// the expected text. SetUp creates the window and switches the display on; TearDown switches it
// off again because the switch is process-wide. The fixture tests keep the order the code needs:
// box, start, a value for done, then update. Screen columns count from 1, so column 10, the first
// bar cell, is index 9 in a row's string. The last test does without the fixture because it passes
// no window.
class Progress : public MemoryConsole {
  protected:
    ConsoleWindow* w = nullptr;
    void SetUp() override {
        MemoryConsole::SetUp();
        w = task_window_create(0, nullptr, 0);
        progress_enable(1);
    }
    void TearDown() override {
        progress_enable(0);
        MemoryConsole::TearDown();
    }
    // Row r (1-based, frame included) of the window.
    std::string row(int r) { return window_row(w, r - 1); }
};

TEST_F(Progress, BarFillsWithTheBytesAndCompletes) {
    struct Case {
        const char* name;
        uint64_t total, base, done;
        int cells;
    } cases[] = {
        {.name = "half of a small file", .total = 1000, .base = 0, .done = 500, .cells = 25},
        {.name = "a resumed file counts what it had", .total = 1000, .base = 500, .done = 250, .cells = 37},
        {.name = "3 GB fill in proportion", .total = 3ull << 30, .base = 0, .done = 3ull << 29, .cells = 25},
    };
    // The cases share one window and row, so from the second case on the box must also wipe the
    // full bar left by the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressLine p;
        p.total = c.total;
        p.base = c.base;
        p.total_known = 1;
        p.bar_colour = 0x1F;
        progress_draw_box(w, &p, 4);
        // Index 8 is the left edge at column 9; edge, 50 cells and edge make 52 characters.
        EXPECT_EQ(row(5).substr(8, 52), char(0xB3) + std::string(50, char(0xB0)) + char(0xB3));
        EXPECT_EQ(row(6).substr(9, 1), "0");
        EXPECT_EQ(row(6).substr(33, 2), "50");
        EXPECT_EQ(row(6).substr(56, 3), "100");
        progress_start(w, &p, "Receiving %s", "a.pkt");
        EXPECT_EQ(row(4).substr(4, 15), "Receiving a.pkt");
        p.done = c.done;
        // No wait is needed, since progress_start makes the first redraw due at once.
        EXPECT_EQ(progress_update(w, &p), PROGRESS_GO_ON);
        EXPECT_EQ(row(5).substr(9, 50),
                  std::string(size_t(c.cells), char(0xDB)) + std::string(size_t(50 - c.cells), char(0xB0)));
        // Each cell is a pair of bytes, and the + 1 picks the attribute. Row index 4 and column
        // index 9 are the first cell of the bar.
        EXPECT_EQ(w->cells[2 * (4 * w->width + 9) + 1], 0x1F) << "filled in the bar colour";
        EXPECT_NE(row(5).substr(64, 14).find("/s"), std::string::npos) << "the rate";
        // The update just above has put the next redraw half a second off, so this shows that
        // completion does not wait for it.
        EXPECT_EQ(progress_complete(w, &p), PROGRESS_GO_ON);
        EXPECT_EQ(row(5).substr(9, 50), std::string(50, char(0xDB))) << "complete at once";
    }
}

TEST_F(Progress, UnknownTotalShowsCountAndRate) {
    ProgressLine p;
    progress_draw_box(w, &p, 4);
    EXPECT_EQ(row(5).substr(1, 78), std::string(78, ' ')) << "no bar without a total";
    progress_start(w, &p, "x");
    p.done = 4096;
    progress_update(w, &p);
    // Less than a second counts as one, so 4096 bytes also give a rate of 4 KB/s. The comparison
    // stops at the rate's first digit.
    EXPECT_EQ(row(5).substr(6, 7), "4 KB (4");
}

TEST_F(Progress, KeysAreReadOnlyWhenAskedAndOnlyWithTheDisplayOn) {
    struct Case {
        const char* name;
        bool display, check_keys;
        uint32_t key;
        int result;
    } cases[] = {
        {"Alt+T ends", true, true, KEY_ALT_T, PROGRESS_ABORT},
        {"Alt+S skips", true, true, KEY_ALT_S, PROGRESS_SKIP},
        {"other keys go on", true, true, 'x', PROGRESS_GO_ON},
        {"not asked", true, false, KEY_ALT_T, PROGRESS_GO_ON},
        {"display off", false, true, KEY_ALT_T, PROGRESS_GO_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the box is drawn, so that with the display off neither the frame nor the bar
        // appears.
        progress_enable(c.display);
        ProgressLine p;
        p.total = 100;
        p.total_known = 1;
        p.check_keys = c.check_keys;
        progress_draw_box(w, &p, 4);
        progress_start(w, &p, "t");
        push_keys({c.key});
        EXPECT_EQ(progress_update(w, &p), c.result);
        if (!c.display) {
            EXPECT_EQ(row(5).substr(1, 78), std::string(78, ' ')) << "nothing drawn";
        }
        // Cases that do not read their key leave it queued; without this loop the next case would
        // get it.
        KeyEvent k;
        while (console_read_key(0, &k, nullptr) == 1) {
        }
    }
}

TEST_F(Progress, RedrawnAtMostTwiceASecond) {
    ProgressLine p;
    p.total = 100;
    p.total_known = 1;
    progress_draw_box(w, &p, 4);
    progress_start(w, &p, "t");
    p.done = 10;
    progress_update(w, &p);
    // 10 of 100 bytes fill 10 * 50 / 100 = 5 cells. 90 bytes would fill 45, but the second update
    // comes before the 500 ms are over.
    EXPECT_EQ(p.filled, 5);
    p.done = 90;
    progress_update(w, &p);
    EXPECT_EQ(p.filled, 5) << "the next redraw is not due yet";
}

// With a null window, progress_draw_box returns before it touches the line, progress_start sets
// only the start time, and the other two report PROGRESS_GO_ON.
TEST(ProgressWithoutWindow, NothingFails) {
    ProgressLine p;
    progress_draw_box(nullptr, &p, 4);
    progress_start(nullptr, &p, "t");
    EXPECT_EQ(progress_update(nullptr, &p), PROGRESS_GO_ON);
    EXPECT_EQ(progress_complete(nullptr, &p), PROGRESS_GO_ON);
}

} // namespace
