// The server window on the memory console: its labels and totals, the session rows, Alt+X.
#include "mailer/ftp/ftpd_window.h"

#include "mailer/ftp/ftpd_session.h"
#include "core/console/console_test_util.h"
#include "core/lang/lang.h"

#include <gtest/gtest.h>

namespace {

// The exit hook in the Alt+X test is a lambda without captures, so its counter has to live outside
// the test.
std::atomic<int> exits{0};

struct FtpdWindowTest : MemoryConsole {
    void SetUp() override {
        MemoryConsole::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        // The totals are global and outlive a test, so they go back to zero before the window
        // opens; counts left by an earlier test would otherwise appear in this one.
        ftpd_totals.connections = 0;
        ftpd_totals.files_up = 0;
        ftpd_totals.kb_up = 0;
        ftpd_window_open();
    }
    void TearDown() override {
        ftpd_window_close();
        MemoryConsole::TearDown();
    }
};

TEST_F(FtpdWindowTest, TotalsAndSessionRows) {
    EXPECT_NE(console_memory_row(1).find("FTP server"), std::string::npos) << console_memory_row(1);
    ftpd_totals.connections = 12;
    ftpd_totals.files_up = 3;
    ftpd_totals.kb_up = 4096;
    ftpd_window_poll();
    EXPECT_NE(console_memory_row(3).find("Connections: 12"), std::string::npos) << console_memory_row(3);
    EXPECT_NE(console_memory_row(4).find("Files up: 3"), std::string::npos) << console_memory_row(4);
    EXPECT_NE(console_memory_row(4).find("KB up: 4096"), std::string::npos) << console_memory_row(4);

    int first = ftpd_window_slot_take(), second = ftpd_window_slot_take();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    ftpd_window_slot_show(second, "bob (127.0.0.1)");
    // Slot 1 carries the label 2, its number plus one. The text takes 18 of the 24 columns
    // compared, so the six blanks behind it are checked as well.
    EXPECT_EQ(console_memory_row(8).substr(2, 24), "2: bob (127.0.0.1)      ") << console_memory_row(8);
    ftpd_window_slot_free(second);
    EXPECT_EQ(console_memory_row(8).find("bob"), std::string::npos);
    EXPECT_EQ(ftpd_window_slot_take(), 1) << "a freed slot is taken again";
    for (int i = 2; i < 9; i++)
        EXPECT_EQ(ftpd_window_slot_take(), i);
    EXPECT_EQ(ftpd_window_slot_take(), -1) << "nine slots at most";
}

TEST_F(FtpdWindowTest, AltXAsksTheProgramToEnd) {
    exits = 0;
    const FtpdHooks hooks{.exit_request = [] { exits++; }};
    ftpd_set_hooks(&hooks);
    push_keys({'x', KEY_ALT_X});
    // Each poll handles one key: the first takes the plain x, which must not end anything, and the
    // second takes Alt+X.
    ftpd_window_poll();
    EXPECT_EQ(exits, 0);
    ftpd_window_poll();
    EXPECT_EQ(exits, 1);
    // hooks is a local of this test, so it is withdrawn before it goes out of scope.
    ftpd_set_hooks(nullptr);
}

TEST(FtpdWindowHeadless, NothingWithoutAScreen) {
    ftpd_window_open();
    EXPECT_EQ(ftpd_window_slot_take(), -1);
    ftpd_window_poll();
    ftpd_window_close();
}

} // namespace
