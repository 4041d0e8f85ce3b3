// tavcfg's command line, its busy flag and the snapshot of the configuration files.
#include "tavcfg/cfglang.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/file/flag.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks option parsing and password wiping on plain data, then the busy flag and the snapshot on
// real files in a temporary home. The option table compares each field of the result, so an option
// that sets something extra fails too. The file tests share a fixture that makes the flag
// directory and releases the flag afterwards. Refusal of a second holder needs a forked child,
// with pipes fixing the order of events between the two processes.
TEST(TavcfgOptions, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        TavcfgOptions want;
    };
    // Builds an expected result from the defaults plus the named changes, so a row states only
    // what its option alters.
    auto o = [](auto f) {
        TavcfgOptions x;
        f(x);
        return x;
    };
    // The rows cover both prefixes, both letter cases and the third-letter variants. The last row
    // puts "-n" after an unknown letter to show that parsing stops there: nodelist must remain
    // false.
    const Case cases[] = {
        {.name = "da", .args = {"-da"}, .want = o([](TavcfgOptions& x) { x.dates = true; })},
        {.name = "DA with a slash", .args = {"/DA"}, .want = o([](TavcfgOptions& x) { x.dates = true; })},
        {.name = "do", .args = {"-do"}, .want = o([](TavcfgOptions& x) { x.manual = true; })},
        {.name = "DO in capitals", .args = {"-DO"}, .want = o([](TavcfgOptions& x) { x.manual = true; })},
        {.name = "/dO", .args = {"/dO"}, .want = o([](TavcfgOptions& x) { x.manual = true; })},
        {.name = "d with another letter", .args = {"-dx"}, .want = TavcfgOptions{}},
        {.name = "d alone", .args = {"-d"}, .want = TavcfgOptions{}},
        {.name = "m", .args = {"-m"}, .want = o([](TavcfgOptions& x) { x.scheme = SCHEME_MONOCHROME; })},
        {.name = "o after m", .args = {"-m", "/o"}, .want = o([](TavcfgOptions& x) { x.scheme = SCHEME_ORIGINAL; })},
        {.name = "n", .args = {"-N"}, .want = o([](TavcfgOptions& x) { x.nodelist = true; })},
        {.name = "q", .args = {"-q"}, .want = o([](TavcfgOptions& x) { x.queue = true; })},
        {.name = "r plays back", .args = {"-r"}, .want = o([](TavcfgOptions& x) { x.input_mode = 2; })},
        {.name = "rc records", .args = {"-RC"}, .want = o([](TavcfgOptions& x) { x.input_mode = 1; })},
        {.name = "rx plays back", .args = {"-rx"}, .want = o([](TavcfgOptions& x) { x.input_mode = 2; })},
        {.name = "p right in other case", .args = {"-pSeCrEt"}, .want = o([](TavcfgOptions& x) { x.secrets = true; })},
        {.name = "p wrong", .args = {"-pwrong"}, .want = TavcfgOptions{}},
        {.name = "p empty", .args = {"-p"}, .want = TavcfgOptions{}},
        {.name = "s alone", .args = {"-s"}, .want = o([](TavcfgOptions& x) { x.stats = true; })},
        {.name = "s with r", .args = {"-s", "R"}, .want = o([](TavcfgOptions& x) { x.stats = x.stats_reset = true; })},
        {.name = "s before n", .args = {"-s", "-n"}, .want = o([](TavcfgOptions& x) { x.stats = x.nodelist = true; })},
        {.name = "plain words are no options", .args = {"da", "x"}, .want = TavcfgOptions{}},
        {.name = "an unknown letter", .args = {"-z", "-n"}, .want = o([](TavcfgOptions& x) { x.usage = true; })},
    };
    for (const Case& c : cases) {
        // The parser skips index 0 as the program name; without this element the first option of a
        // row would be ignored.
        std::vector<std::string> args = {"tavcfg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TavcfgOptions got;
        tavcfg_parse_options(args, "secret", &got);
        const TavcfgOptions& w = c.want;
        EXPECT_EQ(got.dates, w.dates) << c.name;
        EXPECT_EQ(got.manual, w.manual) << c.name;
        EXPECT_EQ(got.nodelist, w.nodelist) << c.name;
        EXPECT_EQ(got.stats, w.stats) << c.name;
        EXPECT_EQ(got.stats_reset, w.stats_reset) << c.name;
        EXPECT_EQ(got.queue, w.queue) << c.name;
        EXPECT_EQ(got.usage, w.usage) << c.name;
        EXPECT_EQ(got.scheme, w.scheme) << c.name;
        EXPECT_EQ(got.input_mode, w.input_mode) << c.name;
        EXPECT_EQ(got.secrets, w.secrets) << c.name;
    }
}

// The arrays are writable because the function wipes them in place, and the returned copy must
// still hold the password.
TEST(TavcfgOptions, PasswordLeavesTheCommandLine) {
    char a0[] = "tavcfg", a1[] = "-pSecret", a2[] = "-q", a3[] = "/Pother";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    std::vector<std::string> args = tavcfg_take_arguments(4, argv);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], "-pSecret");
    // Compares the full array, 9 bytes for "-pSecret" with its terminator. A string comparison
    // would stop at the first NUL and miss letters left behind it.
    EXPECT_EQ(memcmp(a1, "-p\0\0\0\0\0\0", sizeof a1), 0);
    EXPECT_STREQ(a2, "-q");
    EXPECT_EQ(memcmp(a3, "/P\0\0\0\0\0", sizeof a3), 0);
}

// Gives each test its own home with a flags directory, which taking the flag does not create by
// itself.
class TavcfgFiles : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        config_set_home(dir.path.c_str());
        mkdir((dir / "flags").c_str(), 0755);
    }
    void TearDown() override {
        // busy_flag is global to the process, so a flag taken by one test would otherwise carry
        // over into the next.
        busy_flag_release();
        RunStateTest::TearDown();
    }
};

// The child reports through one pipe that it has the flag and waits on the other, so the parent's
// attempt falls surely within the time the flag is held.
TEST_F(TavcfgFiles, BusyFlagHoldsItsOwnerAndRefusesASecond) {
    std::string flags = dir / "flags/";
    // Another process holds the flag until told to let go.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        int taken = busy_flag_take(flags.c_str());
        char c = (char)taken;
        // The read blocks until the parent writes its byte. Exit status 2 means the pipes failed,
        // 1 that the flag was not taken, and 0 success.
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0) _exit(2);
        busy_flag_release();
        // _exit ends the child without running the test framework's cleanup or flushing output
        // buffers copied from the parent.
        _exit(taken ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    EXPECT_EQ(read_text(dir / "flags/tavbusy.0"), "tavcfg " + std::to_string(child));
    // This one is refused and says who holds it, on standard output.
    fflush(stdout);
    // Descriptor 1 is pointed at a file because the refusal is printed with printf. Flushing
    // before the switch keeps earlier output out of the file, and flushing before switching back
    // gets the whole message into it.
    int saved = dup(1);
    FILE* out = fopen((dir / "out").c_str(), "w");
    dup2(fileno(out), 1);
    int taken = busy_flag_take(flags.c_str());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(out);
    EXPECT_EQ(taken, 0);
    std::string text = read_text(dir / "out");
    EXPECT_NE(text.find("in use by tavcfg " + std::to_string(child) + ":"), std::string::npos) << text;
    EXPECT_NE(text.find(flags + "tavbusy.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(cfg_message(311)), std::string::npos) << text;
    EXPECT_TRUE(exists(dir / "flags/tavbusy.0")) << "the refusal leaves the holder's flag";
    // Any byte will do; its arrival lets the child release the flag.
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(dir / "flags/tavbusy.0")) << "its holder removed it";
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// The file is written without a lock, as a dead program would leave it. The first attempt finds
// it, removes it as stale, and the second creates a new one with this process's number.
TEST_F(TavcfgFiles, AFlagNobodyHoldsIsTakenOver) {
    std::string flags = dir / "flags/";
    write_text(dir / "flags/tavbusy.0", "tavcfg 99999");
    ASSERT_EQ(busy_flag_take(flags.c_str()), 1);
    EXPECT_EQ(read_text(dir / "flags/tavbusy.0"), "tavcfg " + std::to_string(getpid()));
}

// Version 2 is longer than version 1, so a restore that overwrote in place without truncating
// would leave a tail and fail the comparison.
TEST_F(TavcfgFiles, SnapshotGoesBothWaysWhole) {
    write_text(dir / "general.tav", "general v1");
    write_text(dir / "nodes.tav", "nodes v1");
    copy_config_set("tav", "ns");
    EXPECT_EQ(read_text(dir / "general.ns"), "general v1");
    EXPECT_EQ(read_text(dir / "nodes.ns"), "nodes v1");
    EXPECT_FALSE(exists(dir / "wdialup.ns")) << "a file that does not exist is skipped";
    struct stat st;
    ASSERT_EQ(stat((dir / "general.ns").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_text(dir / "general.tav", "general v2, longer");
    write_text(dir / "wdialup.tav", "made after the snapshot");
    // wdialup.tav appeared after the snapshot and has no ".ns" copy, so the restore skips it and
    // neither deletes nor empties it.
    copy_config_set("ns", "tav");
    EXPECT_EQ(read_text(dir / "general.tav"), "general v1");
    EXPECT_EQ(read_text(dir / "wdialup.tav"), "made after the snapshot") << "only what was snapshotted goes back";
    ASSERT_EQ(stat((dir / "general.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    delete_config_snapshot();
    EXPECT_FALSE(exists(dir / "general.ns"));
    EXPECT_FALSE(exists(dir / "nodes.ns"));
    // The temporary file must not outlast the copy: it becomes the target by rename, and
    // delete_config_snapshot does not look for it.
    EXPECT_FALSE(exists(dir / "general.ns~"));
}

} // namespace
