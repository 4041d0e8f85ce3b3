/*
 * Checks the log against real files: tests write lines or prepare a log, then compare the file's
 * bytes, the captured standard output or a child's exit status with what is expected. Most tests
 * use a fixture that points the log into a directory of its own, freezes the wall clock and sets
 * the trim limit to 1 KB. Ordinary lines wait in a buffer, so a test closes the log before reading
 * it unless the write-out itself is being tested. Crashes, shutdown, resource limits and shared
 * use of one log run in forked children, whose changes to process state do not reach later tests.
 * The log's settings are process-wide, and thread numbers cannot be switched off again, so
 * expected lines often allow for both forms.
 */
#include "core/log/log.h"
#include "core/lang/lang.h"
#include "core/log/log_internal.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that does not exist reads as an empty string, so "nothing was logged" and "the file was
// never created" compare alike.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Sorted because readdir gives no fixed order. Names that begin with a dot are left out, and a
// directory that cannot be opened gives an empty list.
std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Log lines carry the local time of the replaceable clock: 09:05:07 in UTC.
const int64_t FIXED_WALL_NS = int64_t(1009875907) * 1000000000;
// The seconds left after whole days are 32707, which is 9 * 3600 + 5 * 60 + 7.
int64_t fixed_wall_ns() {
    return FIXED_WALL_NS;
}
// Only the wall clock is frozen. This reading still advances, so elapsed time measured through the
// same source does not stand still.
int64_t real_monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
const ClockSource fixed_clock{fixed_wall_ns, real_monotonic_ns};

class LogTest : public RunStateTest {
  protected:
    // The base class's own member dir is hidden by this string, hence the qualified name. The base
    // is constructed first, so its path is ready here.
    std::string dir = RunStateTest::dir.path, path;
    // The order matters: the time zone and the clock are in place before a line can be stamped,
    // and path is set before configure reads it.
    void SetUp() override {
        RunStateTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        clock_set_source(&fixed_clock);
        path = dir + "/main.log";
        configure(0xFF);
    }
    // Default settings carry a null file name, so log_set_file closes the log and forgets the path
    // before the base class tears down. The trim request is not part of LogSettings and has to be
    // cleared separately.
    void TearDown() override {
        LogSettings none;
        log_configure(none);
        log_trim_request = 0;
        RunStateTest::TearDown();
    }
    // With an unchanged path log_set_file returns early, so a test can change the mask or line
    // ends without closing the log. The limit of 1 KB starts no trimming by itself:
    // trim_every_cycle stays false, and a test must set log_trim_request.
    void configure(uint32_t mask, bool crlf = false, bool to_stdout = false) {
        LogSettings s;
        s.file = path.c_str();
        s.mask = mask;
        s.crlf = crlf;
        s.to_stdout = to_stdout;
        s.trim_limit_kb = 1;
        log_configure(s);
    }
    // Closing writes out what the log still buffers.
    std::string contents() {
        // The next line logged opens the file again, so a test can go on logging after this call.
        log_close();
        return read_file(path);
    }
};

} // namespace

// A line goes to the file when level and mask share a bit in 0-7, but its character comes from the
// highest level bit, masked or not. Level 0x06 under mask 0x12 shares only 0x02, yet shows "*" for
// 0x04. Level 0x104 shares nothing and reaches only the console, where the character stays a
// space.
TEST_F(LogTest, LevelAndMaskTable) {
    struct Case {
        const char* name;
        uint32_t mask, level;
        const char* file;    // expected file line after the time (and thread number), or null for none
        const char* console; // expected console line, or null for none
    } cases[] = {
        {.name = "two level bits, the highest shown",
         .mask = 0x12,
         .level = 0x06,
         .file = "text\n",
         .console = "* 9:05 text\n"},
        {.name = "level masked out", .mask = 0x12, .level = 0x04, .file = nullptr, .console = nullptr},
        {.name = "masked out but for the console",
         .mask = 0x12,
         .level = 0x104,
         .file = nullptr,
         .console = "  9:05 text\n"},
        {.name = "level 0: the text as it stands",
         .mask = 0x00,
         .level = 0x00,
         .file = "",
         .console = nullptr},
        {.name = "fatal", .mask = 0xFF, .level = 0x01, .file = "text\n", .console = "! 9:05 text\n"},
        {.name = "error", .mask = 0xFF, .level = 0x03, .file = "text\n", .console = "? 9:05 text\n"},
        {.name = "receipt", .mask = 0xFF, .level = 0x08, .file = "text\n", .console = "$ 9:05 text\n"},
        {.name = "major", .mask = 0xFF, .level = 0x10, .file = "text\n", .console = "+ 9:05 text\n"},
        {.name = "step", .mask = 0xFF, .level = 0x20, .file = "text\n", .console = "- 9:05 text\n"},
        {.name = "detail", .mask = 0xFF, .level = 0x40, .file = "text\n", .console = "% 9:05 text\n"},
        {.name = "bit without a character",
         .mask = 0x80,
         .level = 0xC1,
         .file = "text\n",
         .console = "  9:05 text\n"},
        {.name = "no level bit, no console bit",
         .mask = 0xFF,
         .level = 0x200,
         .file = nullptr,
         .console = nullptr},
    };
    // Thread numbers, once switched on by another test, stay on for the run.
    std::string tid = "(" + std::to_string(gettid() & 0x3FF) + ") ";
    for (const Case& c : cases) {
        // Removed before the close, so anything the close still writes goes to the deleted file
        // and cannot create content for this case.
        unlink(path.c_str());
        log_close();
        configure(c.mask, false, true);
        // The console copy is written straight to the descriptor, which this capture redirects as
        // well as the stdio stream.
        testing::internal::CaptureStdout();
        log_write(c.level, "%s", "text");
        std::string out = testing::internal::GetCapturedStdout();
        std::string file = contents();
        if (!c.file) {
            EXPECT_EQ(file, "") << c.name;
        } else if (c.level == 0) {
            EXPECT_EQ(file, "text\n") << c.name;
        } else {
            // The console line's first character is the level character, and the file line must
            // begin with the same one. A case that expects a file line at a level other than 0
            // therefore needs a console text too.
            std::string stamp = std::string(1, c.console[0]) + " 09:05:07  ";
            EXPECT_TRUE(file == stamp + c.file || file == stamp + tid + c.file) << c.name << ": " << file;
        }
        EXPECT_EQ(out, c.console ? c.console : "") << c.name;
    }
}

TEST(LogFormat, ConsoleLineShowsTheHourWithoutLeadingZero) {
    char line[LOG_CONSOLE_WIDTH + 1];
    // The hour's format puts a space before a positive number without padding it to two digits,
    // while the minute always has two: 9 and 5 give " 9:05".
    log_format_console_line(line, '*', 9, 5, "text");
    EXPECT_STREQ(line, "* 9:05 text");
    log_format_console_line(line, '*', 10, 5, "text");
    EXPECT_STREQ(line, "* 10:05 text");
    std::string longer(100, 'x');
    // The prefix "* 10:05 " takes 8 characters, so the whole line would be 108. The function must
    // return the 76 characters really stored, not the length snprintf reports.
    EXPECT_EQ(log_format_console_line(line, '*', 10, 5, longer.c_str()), LOG_CONSOLE_WIDTH);
    EXPECT_EQ(strlen(line), LOG_CONSOLE_WIDTH);
}

TEST_F(LogTest, LineForms) {
    configure(0xFF, true);
    log_write(0x10, "a %d", 1);
    // Level 0 returns before control characters are replaced, so the leading line feed survives
    // and makes the empty line before the banner. Only the line end is added.
    log_write(0, "\n----------  banner");
    log_set_thread_numbers(true);
    log_write(0x10, "threaded");
    // Carriage return, line feed and escape each become "?". Otherwise the text after the line
    // feed would stand in the log as a line of its own.
    log_write(0x10, "peer said \"x\r\n+ 00:00:00  forged\x1b[2J\"");
    // The text is cut to 256 characters before the line is put together, so the line end still
    // follows it in full.
    log_write(0x10, "%s", std::string(400, 'y').c_str());
    std::string tid = std::to_string(gettid() & 0x3FF);
    std::string text = contents();
    std::string before = "+ 09:05:07  ";
    std::string expected_untold = before + "a 1\r\n";
    std::string expected = before + "(" + tid + ") a 1\r\n";
    std::string rest = "\n----------  banner\r\n" + before + "(" + tid + ") threaded\r\n" + before + "(" +
                       tid + ") peer said \"x??+ 00:00:00  forged?[2J\"\r\n" + before + "(" + tid + ") " +
                       std::string(256, 'y') + "\r\n";
    // The first line carries a thread number only when another test switched them on already.
    EXPECT_TRUE(text == expected_untold + rest || text == expected + rest) << text;
}

TEST_F(LogTest, TheLayersBelowReportThroughTheLog) {
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    // Message 0 means that the first argument is the format itself. Any other number is looked up
    // with main_message, as in the next call.
    os_report(REPORT_DETAIL, 0, "System: %s", "ls -l");
    os_report(REPORT_ERROR, 381);
    std::string text = contents();
    std::string tid = "(" + std::to_string(gettid() & 0x3FF) + ") ";
    // Taken from the same lookup the report hook uses, so the test does not depend on the wording
    // of the text.
    std::string message = main_message(381);
    for (const std::string& t : {std::string(""), tid})
        if (text == "% 09:05:07  " + t + "System: ls -l\n? 09:05:07  " + t + message + "\n") return;
    ADD_FAILURE() << text;
}

TEST_F(LogTest, OpensOnDemandAndAfterClose) {
    log_write(0x10, "one");
    log_close();
    // The log is closed here, so the rename moves a finished file away. The next line must create
    // a new one under the configured name, and that new file is what the mode check below looks
    // at.
    ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
    log_write(0x10, "two");
    EXPECT_NE(contents().find("two"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask works out to 0037: every group and other bit except group read. Mode 0640 passes,
    // while 0644 leaves 04 and fails.
    EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u) << "log readable by others";
    log_set_file(nullptr);
    log_write(0x10, "nowhere"); // no file name: nothing written, nothing fails
    EXPECT_EQ(contents().find("nowhere"), std::string::npos);
}

// Each line must be stored whole under the log's lock, and the lines of one thread must keep their
// order. Nothing is expected about the order between threads.
TEST_F(LogTest, ConcurrentWritersGiveWholeLines) {
    constexpr int threads = 16, lines = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; i++)
                log_write(0x20, "thread %02d line %03d %s", t, i, "payload-payload-payload");
        });
    for (std::thread& th : pool)
        th.join();
    std::istringstream in(contents());
    std::regex line_re(
        R"(- \d\d:\d\d:\d\d  (?:\(\d+\) )?thread (\d\d) line (\d\d\d) payload-payload-payload)");
    // The next line number expected from each thread; a lost, repeated or swapped line shows as a
    // mismatch.
    std::vector<int> next(threads, 0);
    int count = 0;
    for (std::string line; std::getline(in, line); count++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        // The pattern takes exactly two digits for the thread and three for the line, enough for
        // 16 threads and 300 lines. Larger counts need wider fields in both the format and the
        // pattern.
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
    }
    EXPECT_EQ(count, threads * lines);
}

TEST_F(LogTest, ProtocolLinesHideLogInData) {
    struct Case {
        const char* line;
        uint32_t flags;
        const char* shown;
    } cases[] = {
        {"PASS secret", 0, "PASS xxxxxx"},
        {"pass secret", 0, "pass xxxxxx"},
        {"APOP user 0123456789abcdef", 0, "APOP xxxxxxxxxxxxxxxxxxxxx"},
        {"USER alice", 0, "USER alice"},
        {"USER alice", LOG_MASK_USER, "USER xxxxx"},
        {"RETR 1", LOG_MASK_USER, "RETR 1"},
        {"PASSIVE", 0, "PASSIVE"},
        {"PASS", 0, "PASS"},
    };
    // The masked argument keeps its length, and the command keeps its case: "secret" becomes six
    // "x". APOP hides the name, the space and the digest together, and "PASSIVE" shows that a
    // command merely beginning with PASS is left alone.
    for (const Case& c : cases) {
        char out[64];
        log_mask_credentials(c.line, out, sizeof out, c.flags);
        EXPECT_STREQ(out, c.shown) << c.line;
    }
    // The trailing CR LF must be dropped, neither counted as part of the argument nor shown as
    // "?": "hunter2" gives exactly seven "x".
    log_protocol(0x40, 'S', "PASS hunter2\r\n", 0);
    log_protocol(0x40, 'R', "+OK welcome", 0);
    std::regex expected(
        R"(% \d\d:\d\d:\d\d  (?:\(\d+\) )?S PASS xxxxxxx\n% \d\d:\d\d:\d\d  (?:\(\d+\) )?R \+OK welcome\n)");
    EXPECT_TRUE(std::regex_match(contents(), expected)) << contents();
}

namespace {

// A log of runs, each beginning with an empty line and a banner as tavw writes them.
std::string runs_log(int runs, int lines_per_run) {
    // With 12 lines a run takes 321 bytes while its number has one digit: 19 for the empty line
    // and banner, ten lines of 25 and two of 26.
    std::string log;
    for (int r = 0; r < runs; r++) {
        log += "\n----------  run " + std::to_string(r) + "\n";
        for (int i = 0; i < lines_per_run; i++)
            log += "+ 10:00:00  run " + std::to_string(r) + " line " + std::to_string(i) + "\n";
    }
    return log;
}

// The log writes out its buffer through the spawn hook it registers in the OS layer.
TEST(LogSpawn, ProgramSeesEveryLineLoggedBeforeIt) {
    TempDir dir;
    std::string log = dir.path + "/tavw.log";
    std::string copy = dir.path + "/copy.log";
    log_set_file(log.c_str());
    log_set_mask(0xFF);
    log_write(LOG_MAJOR, "written before the program starts");
    // All threads share one buffer, so the write-out made by the thread that starts the program
    // must carry this line too.
    std::thread other([] { log_write(LOG_MAJOR, "written by another thread"); });
    other.join();
    std::string line = "cp " + log + " " + copy;
    setenv("COMSPEC", "/bin/sh", 1); // no error line about the interpreter, which would write out at once
    EXPECT_EQ(run_command(RUN_WAIT, line.c_str()), 0);
    unsetenv("COMSPEC");
    std::string seen = read_text(copy);
    EXPECT_NE(seen.find("written before the program starts"), std::string::npos) << seen;
    EXPECT_NE(seen.find("written by another thread"), std::string::npos) << seen;
    log_close();
    // Without a name no later line can open a file in this test's directory again.
    log_set_file(nullptr);
}

} // namespace

TEST_F(LogTest, TrimKeepsWholeRunsAfterTheCut) {
    std::string log = runs_log(6, 12); // about 1.9 KB, runs of about 300 bytes
    write_file(path, log);
    log_trim_request = 1;
    log_trim_main();
    std::string kept = contents();
    ASSERT_LE(kept.size(), 1024u);
    // The log has 1926 bytes, so the cut is at 902. The next empty line is the one before run 3,
    // found at 962, and the kept text starts at 964: runs 3 to 5 without the leading line feed,
    // 962 bytes.
    size_t cut = log.size() - 1024;
    // The search starts one byte early so that an empty line lying exactly at the cut still counts
    // as a boundary.
    size_t boundary = log.find("\n\n", cut - 1);
    ASSERT_NE(boundary, std::string::npos);
    EXPECT_EQ(kept, log.substr(boundary + 2));
    EXPECT_EQ(kept.compare(0, 10, "----------"), 0);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"main.log"});
    log_write(0x10, "after the trim");
    EXPECT_NE(contents().find("after the trim"), std::string::npos);
}

// The main log is cut even at exactly 1024 bytes: the leading empty line goes and 1023 bytes stay.
// log_trim_file differs, leaving a file of exactly the limit alone.
TEST_F(LogTest, TrimAtExactlyTheLimit) {
    std::string log = "\n" + std::string(1022, 'x') + "\n"; // 1024 bytes
    write_file(path, log);
    log_trim_request = 1;
    log_trim_main();
    EXPECT_EQ(contents(), std::string(1022, 'x') + "\n");
}

TEST_F(LogTest, TrimCutPointAtALineEnd) {
    // The cut falls between head and tail; the tail is padded to exactly the 1 KB limit.
    struct Case {
        const char* what;
        std::string head, tail;
        std::string kept_from; // the kept text starts at this text in the tail
    } cases[] = {
        {"the cut on the LF of an empty CR LF line", "+ 10:00:00  run 0\r\n\r",
         "\n----------  run 1\r\n+ 10:00:00  run 1\r\n\r\n----------  run 2\r\n", "----------  run 1"},
        {"the cut on an empty line", "+ 10:00:00  run 0\n",
         "\n----------  run 1\n+ 10:00:00  run 1\n\n----------  run 2\n", "----------  run 1"},
        {"the cut on the line end of a text line", "+ 10:00:00  run 0",
         "\n+ 10:00:00  run 0 again\n\n----------  run 1\n", "----------  run 1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The padding line has 12 characters of prefix, the "y" characters and a line feed, which
        // brings the tail to 1024 bytes. The cut therefore falls exactly where the head ends.
        c.tail += "+ 10:00:00  " + std::string(1024 - c.tail.size() - 13, 'y') + "\n";
        ASSERT_EQ(c.tail.size(), 1024u);
        write_file(path, c.head + c.tail);
        log_trim_request = 1;
        log_trim_main();
        // In the first two cases the empty line at the cut must be recognised, or the kept text
        // would start at run 2. In the third the line feed only ends a text line, so the search
        // goes on to the empty line before run 1.
        EXPECT_EQ(contents(), c.tail.substr(c.tail.find(c.kept_from)));
    }
}

TEST_F(LogTest, TrimWithoutEmptyLineCutsAtALineEnd) {
    std::string log;
    for (int i = 0; i < 60; i++)
        log += "+ 10:00:00  server line " + std::to_string(i) + "\n";
    write_file(path, log);
    log_trim_request = 1;
    log_trim_main();
    std::string kept = contents();
    size_t start = log.find('\n', log.size() - 1024) + 1;
    EXPECT_EQ(kept, log.substr(start));
    EXPECT_FALSE(kept.empty());
}

TEST_F(LogTest, TrimOnlyWhenAskedAndBelowTheLimitNothing) {
    std::string log = runs_log(6, 12);
    write_file(path, log);
    log_trim_main(); // neither option t nor the configuration asks for it
    EXPECT_EQ(contents(), log);
    log_trim_request = 1;
    // One run of three lines is 94 bytes, far below the limit, so the request alone must change
    // nothing.
    write_file(path, runs_log(1, 3));
    log_trim_main();
    EXPECT_EQ(contents(), runs_log(1, 3));
}

TEST_F(LogTest, ServerLogTrim) {
    std::string server = dir + "/ftp.log";
    std::string exact(1023, 's');
    exact += "\n";
    write_file(server, exact);
    EXPECT_EQ(log_trim_file(server.c_str(), 1), 0); // exactly the limit: left alone
    EXPECT_EQ(read_file(server), exact);

    std::string log;
    for (int i = 0; i < 200; i++)
        log += "line " + std::to_string(i) + "\n";
    write_file(server, log);
    // Set explicitly so that the check below can tell whether the trimmed file keeps the mode of
    // the original.
    chmod(server.c_str(), 0640);
    write_file(dir + "/log.tmp", "main trim in progress");
    EXPECT_EQ(log_trim_file(server.c_str(), 0), 0);
    EXPECT_EQ(log_trim_file(server.c_str(), 1), 1);
    size_t start = log.find('\n', log.size() - 1024) + 1;
    EXPECT_EQ(read_file(server), log.substr(start));
    EXPECT_EQ(read_file(dir + "/log.tmp"), "main trim in progress"); // the main log's name is not used
    struct stat st;
    ASSERT_EQ(stat(server.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"ftp.log", "log.tmp"}));
}

TEST_F(LogTest, BufferedLinesReachTheFileWithoutAClose) {
    // This line only enters the buffer. The error after it flushes the whole buffer, which is why
    // both are expected in the file without a close.
    log_write(LOG_STEP, "step one");
    log_write(LOG_ERROR, "an error");
    // Errors and fatal conditions are written out at once, with every line before them.
    std::string now = read_file(path);
    EXPECT_NE(now.find("step one"), std::string::npos) << now;
    EXPECT_NE(now.find("an error"), std::string::npos) << now;
    log_write(LOG_FATAL, "fatal");
    EXPECT_NE(read_file(path).find("fatal"), std::string::npos);
    // Any other line follows within about a second, with no further call; the bound here is only
    // there so that a broken flusher fails the test instead of hanging it.
    log_write(LOG_STEP, "step two");
    bool arrived = false;
    // At most 600 waits of 50 ms, 30 seconds in all.
    for (int i = 0; i < 600 && !arrived; i++) {
        arrived = read_file(path).find("step two") != std::string::npos;
        if (!arrived) usleep(50000);
    }
    EXPECT_TRUE(arrived);
}

TEST_F(LogTest, ProgramsSharingTheLogGiveWholeLines) {
    // Another program of this system may append to the same log: each write-out must carry whole
    // lines, or its lines land inside ours. Lines of 100 bytes do not divide the buffer.
    constexpr int writers = 4, lines = 5000;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; w++) {
        // The fork hooks leave each child without an open log file, so every child opens its own
        // and fills a buffer of its own. The log's mutex does not reach across processes; only
        // whole-line appends keep the lines apart.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < lines; i++)
                log_write(LOG_STEP, "writer %d line %05d %-70s", w, i, "payload");
            // _exit skips the exit hooks, so the last lines in the buffer would be lost without
            // this close.
            log_close();
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    std::istringstream in(read_file(path));
    // The format pads "payload" to 70 characters, hence the 63 spaces. A line cut short or joined
    // to another does not match.
    std::regex line_re(R"(- \d\d:\d\d:\d\d  (?:\(\d+\) )?writer \d line \d{5} payload {63})");
    int count = 0, broken = 0;
    for (std::string line; std::getline(in, line); count++)
        if (!std::regex_match(line, line_re)) broken++;
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(count, writers * lines);
}

TEST_F(LogTest, ForkedChildDoesNotRepeatBufferedLines) {
    log_write(LOG_STEP, "before the fork");
    // The hook that runs before the fork writes the buffered line out, and the child's hook then
    // drops the inherited file, so the line has one writer.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log_write(LOG_STEP, "from the child");
        exit(0); // runs the exit hooks: the parent's buffered line is not the child's to write
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string text = contents();
    size_t first = text.find("before the fork");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("before the fork", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("from the child"), std::string::npos) << text;
}

TEST_F(LogTest, ForkWhileAnotherThreadWritesTheLog) {
    // The fork comes while another thread is inside the log: the child must still be able to log.
    std::atomic<bool> held{false};
    std::thread writer([&] {
        std::lock_guard<std::recursive_mutex> hold(log_lock());
        held = true;
        // Long enough for the main thread to reach the fork while the lock is held. The fork then
        // waits in its hook until this thread lets go.
        usleep(100000);
    });
    while (!held)
        usleep(1000);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30); // a child stuck on the log lock fails the test instead of hanging it
        log_write(LOG_STEP, "from the child");
        log_close();
        _exit(0);
    }
    writer.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by the alarm dies of a signal, which WIFEXITED reports as false.
    EXPECT_TRUE(WIFEXITED(status)) << "child stuck on the log lock";
    EXPECT_NE(contents().find("from the child"), std::string::npos);
}

TEST_F(LogTest, LinesAfterTheShutdownNeedNoExitHooks) {
    // Shutdown turns on write-through, which nothing turns off again. In a child it cannot take
    // the buffering away from later tests.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log_write(LOG_STEP, "before the shutdown");
        log_shutdown();
        // The shutdown has closed the file, so this line opens it again and is flushed at once. It
        // has to be in the file before _exit.
        log_write(LOG_STEP, "a thread still logging");
        _exit(0); // as tavw ends: no exit hooks
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string text = contents();
    EXPECT_NE(text.find("before the shutdown"), std::string::npos) << text;
    EXPECT_NE(text.find("a thread still logging"), std::string::npos) << text;
}

TEST_F(LogTest, BufferedLinesSurviveACrash) {
    struct Case {
        const char* how;
        int signal;
    } cases[] = {{"fault", SIGILL}, {"abort", SIGABRT}}; // both left to the default by the sanitizers
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case starts without a file, so the text found below can only come from this case's
        // child.
        unlink(path.c_str());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A step line stays in the buffer, so only the hook for crash signals can bring it to
            // the file before the process dies.
            log_write(LOG_STEP, "the step before the crash");
            if (c.signal == SIGILL) __builtin_trap();
            abort();
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The hook must also let the signal take its course: the parent has to see the original
        // signal as the cause of death.
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_NE(read_file(path).find("the step before the crash"), std::string::npos);
    }
}

TEST_F(LogTest, TrimOnAFullDiskKeepsTheLogAndTheProgram) {
    std::string log = runs_log(6, 12);
    write_file(path, log);
    std::string server = dir + "/ftp.log";
    write_file(server, log);
    // The size limit is lowered in a child because it would hamper every later test, and an
    // ordinary process cannot raise its hard limit again.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files may not grow past 100 bytes: the kept tail does not fit.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        log_trim_request = 1;
        log_trim_main();
        int cut = log_trim_file(server.c_str(), 1);
        // The parent sees only the exit status: 0 says that log_trim_file reported no cut.
        _exit(cut == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A failed trim must leave both logs byte for byte as they were, not shortened to the part
    // that fitted.
    EXPECT_EQ(read_file(path), log);
    EXPECT_EQ(read_file(server), log);
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"ftp.log", "main.log"})); // no temporary left
}
