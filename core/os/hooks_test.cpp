// The hooks through which this layer tells the layers above: around programs, and its messages.
#include "core/os/os.h"
#include "core/os/util.h"
#include "tests/support/support.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Hooks stay registered for the rest of the run: what they record lives as long.
std::vector<std::string> calls_seen;
std::vector<std::string>* calls = &calls_seen;

void before_one() {
    calls->push_back("before one");
}
void after_one() {
    calls->push_back("after one");
}
void before_two() {
    calls->push_back("before two");
}

TEST(SpawnHooks, RunAroundEveryProgramOnce) {
    std::vector<std::string>& seen = calls_seen;
    // The vector is shared by the registered hooks for the whole run, so entries from earlier
    // programs must go first.
    seen.clear();
    ASSERT_EQ(spawn_hook_add(before_one, after_one), 1);
    ASSERT_EQ(spawn_hook_add(before_one, after_one), 1); // the same pair is not added twice
    // A pair with one null half takes a place too; its missing after hook is why no third kind of
    // "after" entry appears below.
    ASSERT_EQ(spawn_hook_add(before_two, nullptr), 1);
    TempDir dir;
    std::string line = "echo started >> " + dir / "order";
    // RUN_WAIT makes the call return the shell's exit status, so the file is complete and the
    // after hooks have run when the checks begin.
    ASSERT_EQ(run_command(RUN_WAIT, line.c_str()), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"before one", "before two", "after one"}));
    EXPECT_EQ(read_text(dir / "order"), "started\n");
    // A program that cannot start is no program the screen must be taken back from.
    seen.clear();
    const char* none[] = {"x"};
    // The value fills %s, giving the words "/nonexistent/program" and "x". The spawn then fails,
    // and -1 comes back after the before hooks but ahead of the after hooks.
    EXPECT_EQ(run_command_words(RUN_WAIT, "/nonexistent/program %s", none, 1), -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"before one", "before two"}));
}

struct Reported {
    uint32_t level;
    int message;
    std::string text;
};
// Must point to a live vector whenever keep_report is installed, because the hook writes through
// it unchecked.
std::vector<Reported>* reports;

// Reads the list as os_report passes it: a format first for message 0, otherwise one int. It
// therefore suits only numbered messages whose first argument is an int, such as 629 here. Text
// beyond 127 characters is cut.
void keep_report(uint32_t level, int message, va_list args) {
    char text[128];
    if (message == 0) {
        const char* format = va_arg(args, const char*);
        vsnprintf(text, sizeof text, format, args);
    } else {
        snprintf(text, sizeof text, "%d", va_arg(args, int));
    }
    reports->push_back({level, message, text});
}

TEST(ReportHook, StandardErrorUntilAHookIsSet) {
    testing::internal::CaptureStderr();
    os_report(REPORT_ERROR, 0, "System: %s", "ls");
    os_report(REPORT_FATAL, 629, 11);
    // With no hook the 11 passed along with message 629 is not shown, whereas keep_report below
    // receives it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: System: ls\nfatal: message 629\n");

    std::vector<Reported> seen;
    reports = &seen;
    report_hook_set(keep_report);
    os_report(REPORT_DETAIL, 0, "System: %s", "ls");
    os_report(REPORT_FATAL, 629, 11);
    // The hook is process-wide and writes into a local vector, so it has to be removed before that
    // vector goes out of scope.
    report_hook_set(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, REPORT_DETAIL);
    EXPECT_EQ(seen[0].message, 0);
    EXPECT_EQ(seen[0].text, "System: ls");
    EXPECT_EQ(seen[1].level, REPORT_FATAL);
    EXPECT_EQ(seen[1].message, 629);
    EXPECT_EQ(seen[1].text, "11");
}

TEST(FdWriteAll, CountsWhatWentOut) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Starts at a value the call cannot produce for three bytes, so the check proves that the
    // count was stored.
    size_t written = 9;
    EXPECT_EQ(fd_write_all(fds[1], "abc", 3, &written), 1);
    EXPECT_EQ(written, 3u);
    char back[4] = {};
    EXPECT_EQ(read(fds[0], back, 3), 3);
    EXPECT_STREQ(back, "abc");
    close(fds[0]);
    close(fds[1]);
    int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(fd_write_all(read_only, "abc", 3, &written), 0) << "a descriptor not open for writing";
    // The count still held 3 from the pipe, so 0 shows that a failed call overwrites it too.
    EXPECT_EQ(written, 0u);
    close(read_only);
}

} // namespace
