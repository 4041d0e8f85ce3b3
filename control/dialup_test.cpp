// Dial-up through a stand-in pppd: a script that counts its calls, fails on cue, and on success leaves a
// link process with its pid file, as pppd's updetach does.
#include "control/dialup.h"

#include "run/runstate.h"
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the dial-up code with real processes: the environment points it at a bash script that
// stands in for pppd, and the tests read back what the script wrote. Each call adds a line to
// "calls", an options file is copied together with its mode, and a successful call leaves a
// background process named by a pid file. A test writes the dial-up record, connects, and then
// checks the calls, the link and the log. The code keeps its record and provider between calls, so
// a changed record or environment counts only after dialup_release.
const char* const fake_pppd = R"(#!/bin/bash
dir=$(dirname "$0")
echo "$(date +%s%N) $*" >> "$dir/calls"
entry=$2
file=
while [ $# -gt 0 ]; do [ "$1" = file ] && file=$2; shift; done
if [ -n "$file" ]; then stat -c %a "$file" >> "$dir/option-modes"; cat "$file" >> "$dir/options"; fi
fails=$(cat "$dir/fail" 2>/dev/null || echo 0)
if [ "$fails" -gt 0 ]; then echo $((fails - 1)) > "$dir/fail"; exit 1; fi
# The link: a process of this program's name until SIGTERM, its pid file removed as it goes.
( trap 'rm -f "$dir/run/ppp-$entry.pid"; exit 0' TERM
  exec </dev/null >/dev/null 2>&1
  while :; do sleep 0.05; done ) &
echo $! > "$dir/run/ppp-$entry.pid"
)";

// A missing file reads as an empty string; link_up and TearDown rely on that for a pid file that
// is gone.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A missing file gives no lines, so calls() is 0 before the first dial.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class Dialup : public ::testing::Test {
  protected:
    TempDir dir;
    std::vector<pid_t> links;

    void SetUp() override {
        // The messages are loaded because several tests look for their text in the log.
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        mkdir((dir / "run").c_str(), 0700);
        write_text(dir / "pppd", fake_pppd);
        chmod((dir / "pppd").c_str(), 0755);
        setenv("TAV_PPPD", (dir / "pppd").c_str(), 1);
        setenv("TAV_PPP_RUN_DIR", (dir / "run").c_str(), 1);
        setenv("TMPDIR", dir.path.c_str(), 1);
        unsetenv("TAV_DIALUP");
        config_set_home(dir.path.c_str());
        // The configuration is global, so the zeroing also turns off the auto-dial and
        // auto-hang-up an earlier test switched on.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        // With dial_up set, dialup_release lets go of the provider, and the next connect looks at
        // the environment again.
        g_config.set_dial_up(1);
        log_set_file((dir / "tavw.log").c_str());
        log_set_mask(0xFF);
        // Left set, it would end the retry loop after the first failed dial.
        stop_request = 0;
    }
    void TearDown() override {
        // Hangs up only a line that is ours, and only with auto-hang-up on; the loop below ends
        // the others.
        dialup_release();
        // Any link left running by a failed expectation.
        for (const char* entry : {"isp", "other"}) {
            std::string pid = slurp(dir / ("run/ppp-" + std::string(entry) + ".pid"));
            if (!pid.empty()) kill(atoi(pid.c_str()), SIGKILL);
        }
        log_close();
        unsetenv("TAV_PPPD");
        unsetenv("TAV_PPP_RUN_DIR");
        unsetenv("TMPDIR");
    }

    // Changes only the file: a record already loaded stays in use until dialup_release.
    void write_config(int retries, int delay, bool any, const char* password = "secret") {
        DialupConfig d;
        d.set_user("tavuser");
        d.set_password(password);
        d.set_entry("isp");
        d.set_retries(uint32_t(retries));
        d.set_delay_seconds(uint32_t(delay));
        d.set_any_connection(any ? 1 : 0);
        ASSERT_EQ(save_dialup_config(d), 1);
    }
    // The script counts the number down by one at each failing call and connects once it is 0.
    void fail_next(int n) { write_text(dir / "fail", std::to_string(n) + "\n"); }
    int calls() { return int(lines_of(dir / "calls").size()); }
    // A link runs while the process its pid file names does (a zombie does not count).
    bool link_up(const char* entry) {
        std::string pid = slurp(dir / ("run/ppp-" + std::string(entry) + ".pid"));
        // Signal 0 sends nothing and only asks whether the process exists; it succeeds for a
        // zombie too, hence the look at its state next.
        if (pid.empty() || kill(atoi(pid.c_str()), 0) != 0) return false;
        std::string stat = slurp("/proc/" + std::to_string(atoi(pid.c_str())) + "/stat");
        // The state letter stands two places after the last ")", as in "123 (pppd) S"; the last
        // one is taken because the command name may itself hold brackets.
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    // A line of some entry opened by someone else, through the same stand-in.
    void open_line(const char* entry) {
        std::string command = dir / "pppd";
        command += std::string(" call ") + entry + " linkname " + entry + " updetach >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0);
        ASSERT_TRUE(link_up(entry));
        // Forgets this call, so calls() counts only the dials made by the code under test.
        unlink((dir / "calls").c_str());
    }
    std::string log() {
        log_close();
        return slurp(dir / "tavw.log");
    }
};

TEST_F(Dialup, AttemptsAreRetriesPlusOneWithTheDelayBetween) {
    // Retries 2 allow three attempts, so nine failures use them all up; with one failure the
    // second attempt finds the count at 0 and connects.
    struct Case {
        const char* what;
        int retries, delay, failures;
        int result, attempts;
    } cases[] = {
        {.what = "retries 2, all fail", .retries = 2, .delay = 1, .failures = 9, .result = 0, .attempts = 3},
        {.what = "retries 0: one attempt",
         .retries = 0,
         .delay = 1,
         .failures = 9,
         .result = 0,
         .attempts = 1},
        {.what = "second attempt connects",
         .retries = 2,
         .delay = 1,
         .failures = 1,
         .result = 1,
         .attempts = 2},
    };
    g_config.set_auto_dial(1);
    g_config.set_auto_hangup(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir / "calls").c_str());
        write_config(c.retries, c.delay, false);
        fail_next(c.failures);
        EXPECT_EQ(dialup_connect(), c.result);
        std::vector<std::string> made = lines_of(dir / "calls");
        ASSERT_EQ(int(made.size()), c.attempts);
        for (size_t i = 1; i < made.size(); i++) {
            // Each line starts with a time in nanoseconds, and atoll stops at the space after it.
            long long gap = atoll(made[i].c_str()) - atoll(made[i - 1].c_str());
            // Allows 50 ms less than the delay: for 1 s the gap must be at least 950000000 ns.
            EXPECT_GE(gap, c.delay * 1000000000LL - 50000000LL) << "the delay between attempts " << i;
        }
        EXPECT_EQ(link_up("isp"), c.result == 1);
        // Also frees the loaded record, so the next case's write_config takes effect.
        dialup_release();
        EXPECT_FALSE(link_up("isp")) << "the release hangs up the line it made";
    }
    std::string text = log();
    EXPECT_NE(text.find("No dial-up connection after every attempt"), std::string::npos) << text;
}

// The password reaches pppd only in an options file of mode 0600 that is gone afterwards; neither its
// command line nor the log holds it.
TEST_F(Dialup, PasswordNeverOnTheCommandLineNorInTheLog) {
    g_config.set_auto_dial(1);
    // The password holds a quote and a backslash, the two characters that need escaping in the
    // options file.
    write_config(0, 0, false, "se\"cr\\et");
    ASSERT_EQ(dialup_connect(), 1);
    std::string argv = slurp(dir / "calls");
    EXPECT_NE(argv.find("call isp linkname isp updetach user tavuser file "), std::string::npos) << argv;
    // "cr" has neither special character in it, so it would be found whether the password were
    // escaped or not.
    EXPECT_EQ(argv.find("cr"), std::string::npos) << argv;
    EXPECT_EQ(slurp(dir / "options"), "password \"se\\\"cr\\\\et\"\n");
    EXPECT_EQ(slurp(dir / "option-modes"), "600\n");
    std::string left = slurp(dir / "calls");
    // The path starts 6 characters on, just past " file ", and runs to the end of the line.
    std::string file = left.substr(left.find(" file ") + 6);
    file.resize(file.find('\n'));
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "options file removed: " << file;
    std::string text = log();
    EXPECT_EQ(text.find("cr\\et"), std::string::npos) << text;
    EXPECT_NE(text.find("System: "), std::string::npos) << "the command line is logged, without it: " << text;
}

// An open line of the entry is taken as ours (no dial, hung up by the release); one of another entry will do
// with flags bit 0 and is never hung up; without the flag and without auto-dial there is no connection.
TEST_F(Dialup, OpenConnectionsFound) {
    // For the entry's own line the search returns 1 and marks it as ours; another line gives 2
    // when any will do, which counts as connected but is not ours. In the last case it gives 0,
    // and connect stops before dialling.
    struct Case {
        const char* what;
        const char* open;
        bool any, auto_dial;
        int result, calls;
        bool open_after_release;
    } cases[] = {
        {.what = "the entry's own line",
         .open = "isp",
         .any = false,
         .auto_dial = true,
         .result = 1,
         .calls = 0,
         .open_after_release = false},
        {.what = "other line, any will do",
         .open = "other",
         .any = true,
         .auto_dial = true,
         .result = 1,
         .calls = 0,
         .open_after_release = true},
        {.what = "other line, auto-dial off",
         .open = "other",
         .any = false,
         .auto_dial = false,
         .result = 0,
         .calls = 0,
         .open_after_release = true},
    };
    g_config.set_auto_hangup(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(2, 1, c.any);
        g_config.set_auto_dial(c.auto_dial);
        open_line(c.open);
        EXPECT_EQ(dialup_connect(), c.result);
        EXPECT_EQ(calls(), c.calls);
        dialup_release();
        EXPECT_EQ(link_up(c.open), c.open_after_release);
        // A line that outlived the release is ended here, so the next case starts with none open.
        if (link_up(c.open)) {
            EXPECT_EQ(dialup_drop_line(c.open), 1);
        }
        EXPECT_FALSE(link_up(c.open));
    }
    EXPECT_NE(log().find("automatic dialling is off"), std::string::npos);
}

TEST_F(Dialup, WithoutTheAutomaticHangUpTheLineStays) {
    g_config.set_auto_dial(1);
    write_config(0, 0, false);
    ASSERT_EQ(dialup_connect(), 1);
    // Auto-hang-up is still off, so the release only forgets that the line was ours.
    dialup_release();
    EXPECT_TRUE(link_up("isp")) << "no longer ours, left up";
    g_config.set_auto_hangup(1);
    dialup_release();
    EXPECT_TRUE(link_up("isp")) << "a later release does not take it back";
    EXPECT_EQ(dialup_drop_line("isp"), 1);
}

TEST_F(Dialup, NoProviderOrNoRecord) {
    g_config.set_auto_dial(1);
    setenv("TAV_DIALUP", "none", 1);
    write_config(0, 0, false);
    // A failed search binds no provider, so the next connect searches again under the changed
    // environment.
    EXPECT_EQ(dialup_connect(), 0);
    unsetenv("TAV_DIALUP");
    setenv("TAV_PPPD", (dir / "missing-pppd").c_str(), 1);
    EXPECT_EQ(dialup_connect(), 0);
    setenv("TAV_PPPD", (dir / "pppd").c_str(), 1);
    unlink((dir / "wdialup.tav").c_str());
    dialup_release();
    // The provider is found this time, but without a record connect gives up before the first
    // dial.
    EXPECT_EQ(dialup_connect(), 0) << "no wdialup.tav";
    EXPECT_EQ(calls(), 0);
    std::string text = log();
    EXPECT_NE(text.find("no PPP dialler"), std::string::npos) << text;
}

// The drop rule signals only a running pppd of the entry, and tells "a line ended" from "none ran".
TEST_F(Dialup, DropTellsEndedFromNoneAndLeavesStrangersAlone) {
    // A process of another name, which must survive: it would end at once on SIGTERM.
    pid_t stranger = fork();
    if (stranger == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(stranger, 0);
    // A pid that no process has any more.
    pid_t gone = fork();
    // The child ends at once and is reaped below, which leaves a pid with no process behind it.
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    open_line("isp");
    // Noted now, because the link removes its pid file as it ends.
    pid_t link = atoi(slurp(dir / "run/ppp-isp.pid").c_str());
    // The order counts: the first case ends the link, and the second needs its pid file already
    // gone.
    struct Case {
        const char* what;
        const char* entry;
        std::string pid_file; // empty: the file is left as it is
        int result;
    } cases[] = {
        {.what = "the entry's pppd", .entry = "isp", .pid_file = "", .result = DIALUP_DROP_ENDED},
        {.what = "its pid file gone with it", .entry = "isp", .pid_file = "", .result = DIALUP_DROP_NONE},
        {.what = "a stale pid", .entry = "isp", .pid_file = std::to_string(gone), .result = DIALUP_DROP_NONE},
        {.what = "another program",
         .entry = "isp",
         .pid_file = std::to_string(stranger),
         .result = DIALUP_DROP_FAILED},
        {.what = "ourselves",
         .entry = "isp",
         .pid_file = std::to_string(getpid()),
         .result = DIALUP_DROP_FAILED},
        {.what = "not a link name", .entry = "../x", .pid_file = "", .result = DIALUP_DROP_NONE},
        {.what = "a hidden name", .entry = ".isp", .pid_file = "", .result = DIALUP_DROP_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.pid_file.empty()) write_text(dir / "run/ppp-isp.pid", c.pid_file + "\n");
        EXPECT_EQ(dialup_drop_line(c.entry), c.result);
    }
    // Puts the old pid back, so link_up looks at that process and does not answer false merely for
    // want of a file.
    write_text(dir / "run/ppp-isp.pid", std::to_string(link) + "\n");
    EXPECT_FALSE(link_up("isp")) << "the link has ended";
    // With WNOHANG, 0 means the child is still running; an ended one would give its pid.
    EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the other program was not signalled";
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    EXPECT_NE(log().find("names a process that is not pppd"), std::string::npos);
}

// The phonebook is the peers directory's files, sorted; names no link can have are left out.
TEST_F(Dialup, PhonebookIsThePeersDirectory) {
    std::string peers = dir / "peers";
    mkdir(peers.c_str(), 0700);
    setenv("TAV_PPP_PEERS_DIR", peers.c_str(), 1);
    EXPECT_TRUE(ppp_phonebook_entries().empty());
    // Created out of order to show the sorting, with a hidden name that must be left out.
    for (const char* name : {"work", "isp", ".hidden", "provider"})
        write_text(peers + "/" + name, "");
    // A directory among the peers is not an entry.
    mkdir((peers + "/chats").c_str(), 0700);
    EXPECT_EQ(ppp_phonebook_entries(), (std::vector<std::string>{"isp", "provider", "work"}));
    setenv("TAV_PPP_PEERS_DIR", (dir / "missing").c_str(), 1);
    // A missing directory gives an empty phonebook, just as an empty one does.
    EXPECT_TRUE(ppp_phonebook_entries().empty());
    // TearDown does not unset this variable, so the test does it itself.
    unsetenv("TAV_PPP_PEERS_DIR");
}

} // namespace
