/*
 * Runs small FTP scripts through the interpreter against a fake server and compares three things
 * with what is expected: the commands the server got, the status of the run and the text of the
 * log. The fixture points a real connection object at the fake network and fills a script context.
 * Its run() logs in, forgets the log-in commands, writes the script to disk and starts it, and
 * sent() then gives the commands back. Most behaviour sits in one table whose rows each get a
 * fresh fixture. The single tests after it need files, settings or a window of their own.
 */
#include "mailer/ftp/script.h"
#include "mailer/ftp/ftp_test_util.h"

#include "core/config/config.h"
#include "core/console/console_test_util.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

// The search goes on behind the inserted text, so a replacement that itself holds the searched
// text is not replaced again. With "@" and "/tmp/t", "@/a @/b" gets its first hit at 0, the next
// search starts at 6 and hits at 9. The searched text must not be empty: it would match at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One row of the table, written with designated initialisers, so a field left out keeps its
// default. Empty log and no_log texts switch their checks off, but commands and status are
// compared for every row of the table: leaving them out claims that nothing was sent and that the
// run ended with 0.
struct ScriptCase {
    const char* name;
    const char* script;                // "@" stands for the test directory
    const char* sub = "";              // the file "@/sub" when not empty
    const char* listing = "";          // what NLST sends
    std::vector<std::string> commands; // sent after the log-in, PASV left out
    int status = 0;
    const char* log = "";    // a text the log must hold
    const char* no_log = ""; // a text it must not hold
};

// The connection, the context and the fake refer to each other by address, and all three are
// members here. Assigning fresh objects to them, as the table test does, therefore leaves the
// addresses as they were.
class ScriptFake : public RunStateTest {
  protected:
    FakeFtp fake;
    FtpConnection conn;
    FtpScriptContext ctx;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "main.log").c_str());
        log_set_mask(0xFF);
        // The two added rules make the server refuse on purpose. The refused MKD ends a run with
        // FTP_REFUSED, and the unimplemented REIN is followed in the log-in row by a QUIT and a
        // new USER.
        fake.rules = fake_basic_rules();
        fake.rules.push_back({"MKD", "550 refused\r\n", ""});
        fake.rules.push_back({"REIN", "502 REIN not implemented.\r\n", ""});
        fake_current() = &fake;
        conn.net = &fake_net;
        conn.options.passive = true;
        ctx.conn = &conn;
        ctx.work_dir = dir.path + "/";
        ctx.temp_dir = dir.path + "/";
        // The default directory differs from the one holding the scripts, so a test can tell which
        // of the two a local file command looks into.
        ctx.default_dir = dir.path + "/in/";
        ctx.flags = SCRIPT_TOP_LEVEL;
        mkdir((dir / "in").c_str(), 0700);
    }
    void TearDown() override {
        // The connection still points at the fake network, so it is released before the fake's
        // data server is closed and before the base class clears up.
        ftp_conn_release(&conn);
        net_close(&fake.data_server);
        log_close();
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
    // Only the script, sub and listing of the case are used here. Comparing the rest is left to
    // the caller, so tests that check other things may fill those fields loosely.
    ScriptResult run(const ScriptCase& c) {
        if (*c.listing)
            fake.rules.insert(fake.rules.begin(), {"NLST", "150 here\r\n226 done\r\n", c.listing});
        // An EXPECT, since the ASSERT macros need a function without a return value. A failed
        // log-in is reported and the script runs all the same.
        EXPECT_EQ(ftp_connect_login(&conn, "ftp.example", "anonymous", "x"), 0);
        // Drops the commands of this log-in, so that the expected lists begin with the first
        // command of the script.
        fake.commands.clear();
        write_text(dir / "s.scr", replace_all(c.script, "@", dir.path));
        if (*c.sub) write_text(dir / "sub", replace_all(c.sub, "@", dir.path));
        // No queue entry and no node are given, which is why the row with a lone "put" finds "No
        // queue entry" in the log.
        return script_run((dir / "s.scr").c_str(), &ctx, nullptr, nullptr);
    }
    // Passive mode adds a PASV for data transfers. Leaving it out keeps the expected lists down to
    // the commands that the scripts are about.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& c : fake.commands)
            if (c != "PASV") out.push_back(c);
        return out;
    }
};

const std::string long_name(150, 'n');

// Each row is a whole run of its own. A new row needs only the fields that differ from the
// defaults, and its name is what a failure shows.
TEST_F(ScriptFake, TableOfScripts) {
    // Some rows need tracing. "10 >= 9" holds only as numbers, since as text "10" sorts before
    // "9". In the backward GOTO, A is sent with status 0, RUN false makes it 1, the jump sends A
    // again, the IF now fails and B follows, so the run ends with 1. In the nested loops the outer
    // FOR lists once and the inner one again for a1 and for a2, which gives three NLST. The
    // sub-script that calls itself sends one A for each level up to SCRIPT_NESTING_MAX.
    const ScriptCase cases[] = {
        {.name = "comments only",
         .script = "; a comment\n\n  # another\n123 not a command\n",
         .commands = {}},
        {.name = "numbers compare",
         .script = "IF 10 >= 9\nquote A\nELSE\nquote B\nENDIF\n",
         .commands = {"A"}},
        {.name = "no blank after the operator", .script = "IF 10 >=9\nquote A\nENDIF\n", .commands = {"A"}},
        {.name = "no blank before the operator",
         .script = "quote A\nIF 10>= 9\nquote B\nENDIF\nquote C\n",
         .commands = {"A"},
         .log = "Bad condition at line 2"},
        {.name = "texts without case",
         .script = "IF abc == ABC\nquote A\nENDIF\nIF a != b\nquote B\nENDIF\n",
         .commands = {"A", "B"}},
        {.name = "texts only == and !=",
         .script = "IF abc < abd\nquote A\nENDIF\n",
         .commands = {},
         .log = "Bad condition"},
        {.name = "no operator",
         .script = "IF something\nquote A\nENDIF\n",
         .commands = {},
         .log = "Bad condition"},
        {.name = "else if chain, first true one runs",
         .script =
             "IF 1 == 2\nquote A\nELSE IF 2 == 2\nquote B\nELSE IF 3 == 3\nquote C\nELSE\nquote D\nENDIF\n"
             "quote E\n",
         .commands = {"B", "E"}},
        {.name = "true if passes every else if",
         .script = "IF 1 == 1\nquote A\nELSE IF 1 == 1\nquote B\nELSE\nquote C\nENDIF\nquote D\n",
         .commands = {"A", "D"}},
        {.name = "false if, final else",
         .script = "IF 1 == 2\nquote A\nELSE IF 2 == 3\nquote B\nELSE\nquote C\nENDIF\n",
         .commands = {"C"}},
        {.name = "nested ifs inside a false branch are passed over",
         .script = "IF 1 == 2\nIF 1 == 1\nquote A\nELSE\nquote B\nENDIF\nquote C\nELSE\nquote D\nENDIF\n",
         .commands = {"D"}},
        {.name = "second else ends the run",
         .script = "IF 1 == 2\nquote A\nELSE\nquote B\nELSE\nquote C\nENDIF\nquote D\n",
         .commands = {"B"},
         .log = "A second ELSE"},
        {.name = "endif without if goes on",
         .script = "ENDIF\nquote A\n",
         .commands = {"A"},
         .log = "ENDIF without IF"},
        {.name = "else without if goes on",
         .script = "ELSE\nquote A\n",
         .commands = {"A"},
         .log = "ELSE without IF"},
        {.name = "ten deep is accepted",
         .script =
             "IF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\n"
             "IF 1 == 1\nIF 1 == 1\nquote deep\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\n"
             "ENDIF\nENDIF\nquote out\n",
         .commands = {"deep", "out"},
         .no_log = "deeper"},
        {.name = "eleven deep ends the run",
         .script = "IF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\nIF 1 == 1\n"
                   "IF 1 == 1\nIF 1 == 1\nIF 1 == 1\nquote deep\n",
         .commands = {},
         .log = "IF nested deeper than 10"},
        {.name = "status and errorlevel after RUN",
         .script =
             "RUN false\nquote S%status\nquote %%status\nRUN true\nIF ERRORLEVEL == 0\nquote zero\nENDIF\n",
         .commands = {"S1", "%status", "zero"}},
        {.name = "sub-script arguments, return value as errorlevel",
         .script = "script @/sub a b\nquote E%status\nIF ERRORLEVEL == 3\nquote Y\nENDIF\n",
         .sub = "quote %1-%2\nreturn 3\nquote never\n",
         .commands = {"a-b", "E3", "Y"},
         .status = 3},
        {.name = "a sub-script calling itself stops at the nesting limit",
         .script = "script @/sub\nquote never\n",
         .sub = "quote A\nscript @/sub\nquote never\n",
         .commands = std::vector<std::string>(SCRIPT_NESTING_MAX, "A"),
         .status = SCRIPT_TOO_DEEP,
         .log = "sub-scripts nested deeper than 16"},
        {.name = "quit in a sub-script ends the caller",
         .script = "script @/sub\nquote X\n",
         .sub = "quit\n",
         .commands = {},
         .status = SCRIPT_QUIT},
        {.name = "missing sub-script",
         .script = "script @/nothere\nquote X\n",
         .commands = {"X"},
         .log = "cannot be opened"},
        {.name = "quit and return", .script = "return 5\nquote X\n", .commands = {}, .status = 5},
        {.name = "negative return",
         .script = "return -4\nquote X\n",
         .commands = {},
         .log = "A negative return value"},
        {.name = "goto back to a label",
         .script = "top:\nquote A\nIF %status == 0\nRUN false\nGOTO top\nENDIF\nquote B\n",
         .commands = {"A", "A", "B"},
         .status = 1},
        {.name = "forward goto into an if block keeps the depth right",
         .script = "GOTO later\nquote A\nIF 1 == 1\nquote B\nlater:\nquote C\nENDIF\nquote D\n",
         .commands = {"C", "D"},
         .no_log = "ENDIF without IF"},
        {.name = "goto a label that is not there",
         .script = "GOTO nowhere\nquote A\n",
         .commands = {},
         .log = "Label nowhere not found"},
        {.name = "goto without label",
         .script = "GOTO\nquote A\n",
         .commands = {"A"},
         .log = "GOTO without a label"},
        {.name = "for over the remote names",
         .script = "FOR f in *.zip\nquote got %f\nEND\nquote done\n",
         .listing = "a.zip\r\nb.txt\r\nc.zip\r\n",
         .commands = {"NLST", "got a.zip", "got c.zip", "done"}},
        {.name = "for without a match runs no body",
         .script = "FOR f in *.arc\nquote body\nEND\nquote after\n",
         .listing = "a.zip\r\n",
         .commands = {"NLST", "after"}},
        {.name = "for with an except line",
         .script = "FOR f in *\nexcept b*\nquote %f\nEND\n",
         .listing = "a.zip\r\nb.txt\r\nc.zip\r\n",
         .commands = {"NLST", "a.zip", "c.zip"}},
        {.name = "nested loops",
         .script = "FOR f x a*\nFOR g x c*\nquote %f%g\nEND\nEND\n",
         .listing = "a1\r\na2\r\nc1\r\n",
         .commands = {"NLST", "NLST", "a1c1", "NLST", "a2c1"}},
        {.name = "a loop variable written with %",
         .script = "FOR %f x *\nquote in\nEND\nquote out\n",
         .commands = {"out"},
         .log = "the loop variable must be named without %"},
        {.name = "for without pattern",
         .script = "FOR f x\nquote in\nEND\nquote out\n",
         .commands = {"out"},
         .log = "no pattern"},
        {.name = "end without for", .script = "END\nquote A\n", .commands = {"A"}, .log = "END without FOR"},
        {.name = "goto into a loop from outside",
         .script = "FOR f x *\ninside:\nEND\nGOTO inside\nquote X\n",
         .listing = "a\r\n",
         .commands = {"NLST"},
         .log = "GOTO into a loop"},
        {.name = "a line too long after substitution is not run",
         .script = "FOR f x n*\nquote %f%f\nquote ok\nEND\n",
         .listing =
             "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\r\n",
         .commands = {"NLST", "ok"},
         .log = "too long"},
        {.name = "remote existence",
         .script = "IF EXIST *.bsy\nquote yes\nENDIF\nIF NOTEXIST *.bsy\nquote no\nENDIF\n",
         .listing = "flag.bsy\r\n",
         .commands = {"NLST", "yes", "NLST"}},
        {.name = "existence without pattern",
         .script = "IF EXIST \nquote A\n",
         .commands = {"A"},
         .log = "IF without a pattern"},
        {.name = "log-in with user and password",
         .script = "USER joe\nPASS pw\nLOGIN ftp.example\nquote S%status\nLOGOUT\n",
         .commands = {"REIN", "QUIT", "USER joe", "PASS pw", "MODE S", "TYPE I", "S0", "QUIT"}},
        {.name = "log-in without host",
         .script = "LOGIN\nquote A\n",
         .commands = {},
         .status = -1,
         .log = "LOGIN without a host"},
        {.name = "failed MKDIR ends the run",
         .script = "MKDIR x\nquote A\n",
         .commands = {"MKD x"},
         .status = FTP_REFUSED,
         .log = "the command failed (-5)"},
        {.name = "failed cd ends the run",
         .script = "cd missing\nquote A\n",
         .commands = {"CWD missing"},
         .status = FTP_REFUSED,
         .log = "cannot change to missing"},
        {.name = "empty quote", .script = "quote \nquote A\n", .commands = {"A"}, .log = "QUOTE without"},
        {.name = "put without a queue entry",
         .script = "put\nquote A\n",
         .commands = {"A"},
         .log = "No queue entry"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already called SetUp once before this body, so each pass first
        // undoes the set-up before it. The SetUp of the last row is undone by the framework's own
        // TearDown, which keeps the calls in pairs.
        TearDown();
        // New objects drop what the row before left behind, such as its NLST rule at the front of
        // the list, its connection state and its context. SetUp must follow, because it fills them
        // again.
        fake = FakeFtp();
        conn = FtpConnection();
        ctx = FtpScriptContext();
        SetUp();
        ScriptResult result = run(c);
        EXPECT_EQ(sent(), c.commands);
        EXPECT_EQ(result.status, c.status);
        // The log is closed before it is read, so that the file holds all that was written.
        // TearDown closes it once more on the next pass.
        log_close();
        std::string log = read_text(dir / "main.log");
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (*c.no_log) {
            EXPECT_EQ(log.find(c.no_log), std::string::npos) << log;
        }
        // Without this, a text logged by one row could satisfy the log check of the next or break
        // its no_log check.
        std::remove((dir / "main.log").c_str());
    }
}

// The server lists a name that is a shell command substitution. If RUN passed its line to a shell,
// the inner touch would make the file "pwned".
TEST_F(ScriptFake, RemoteNamesInRunStayOneArgumentAndNeverReachAShell) {
    std::string pwned = dir / "pwned";
    // Kept in a variable of its own, because the case stores only a pointer to the text and it
    // must live until run() has used it.
    std::string listing = "$(touch " + pwned + ");x\r\n";
    ScriptCase c{.name = "run",
                 .script = "FOR f x *\nRUN touch %f\nEND\nRUN touch @/made\n",
                 .listing = listing.c_str(),
                 .commands = {"NLST"}};
    ScriptResult result = run(c);
    // The status is that of the last RUN, the touch of "made", whatever the touch in the loop
    // returned.
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(exists(pwned));
    // Shows that RUN does start programs, so the missing "pwned" cannot come from RUN doing
    // nothing.
    EXPECT_TRUE(exists(dir / "made"));
}

TEST_F(ScriptFake, LocalLoopWalksTheDefaultDirectory) {
    write_text(dir / "in/x.pkt", "1");
    write_text(dir / "in/y.txt", "2");
    // A directory whose name fits *.pkt. It must not turn up among the sent lines, so the loop has
    // to take files only.
    mkdir((dir / "in/sub.pkt").c_str(), 0700);
    ScriptResult result = run({.name = "lfor",
                               .script = "LFOR f x *.pkt\nquote L %f\nEND\nIF LEXIST *.txt\nquote T\nENDIF\n",
                               .commands = {}});
    EXPECT_EQ(result.status, 0);
    // The list holds no NLST either: LFOR and LEXIST answer from the local directory without
    // asking the server.
    EXPECT_EQ(sent(), (std::vector<std::string>{"L x.pkt", "T"}));
}

TEST_F(ScriptFake, LogInWithoutPassUsesTheSysopName) {
    // The configuration is shared by the whole process, so the name is copied first and put back
    // right after the run. That is before the checks, as a failing ASSERT leaves the function at
    // once.
    std::string kept = g_config.sysop_name();
    g_config.set_sysop_name("Joe Sysop");
    ScriptResult result = run({.name = "login", .script = "LOGIN other.example\n", .commands = {}});
    g_config.set_sysop_name(kept.c_str());
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> sent_commands = sent();
    // Stops here when fewer than three commands were sent, since the next lines read indexes 1 and
    // 2.
    ASSERT_GE(sent_commands.size(), 3u);
    EXPECT_EQ(sent_commands[1], "USER anonymous");
    EXPECT_EQ(sent_commands[2], "PASS Joe Sysop");
}

// The key hook for the window test. It reports extended keys by their code and gives 0 both for no
// key and for a plain character, so a typed letter cannot be taken for the abort key.
int window_key(void* window) {
    KeyEvent key;
    if (window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) != 1) return 0;
    return (key.flags & KEY_EXTENDED) ? int(key.code) : 0;
}

TEST_F(ScriptFake, TaskWindowShowsLinesWithoutThePasswordAndAltTStops) {
    window_settings() = WindowSettings{};
    // The memory backend has to be chosen before console_init. It lets the test read the window's
    // rows back and push keys without a terminal.
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    ConsoleWindow* w = window_create(2, 1, 18, 80, 0, 0, 1);
    ASSERT_TRUE(w);
    // The same scrolling region that ftp_task_window sets, so the script lines land where they do
    // in a real task.
    window_set_region(w, 8, 3, 16, 78);
    ctx.window = w;
    // The hooks live on the stack of this test, so they are taken out again before it ends.
    const FtpHooks hooks{.key = window_key};
    ftp_set_hooks(&hooks);
    ScriptResult result = run({.name = "window", .script = "PASS topsecret\nquote A\n", .commands = {}});
    EXPECT_EQ(result.status, 0);
    // All rows are joined into one text, so that a single search covers the title, the progress
    // rows and the script lines.
    std::string all;
    for (int row = 0; row < w->height; row++)
        all += window_row(w, row) + "\n";
    EXPECT_EQ(all.find("topsecret"), std::string::npos) << all;
    // The mask has ten letters while "topsecret" has nine, so the window does not give away the
    // length of the password.
    EXPECT_NE(all.find("PASS xxxxxxxxxx"), std::string::npos) << all;
    EXPECT_NE(all.find("quote A"), std::string::npos) << all;
    // Alt+T before the next run: nothing is sent.
    console_memory_push_key(KEY_EXTENDED, FTP_ABORT_KEY);
    // Removes the "quote A" of the first run, as the check below wants an empty list.
    fake.commands.clear();
    write_text(dir / "s2.scr", "quote B\n");
    // Calls script_run directly, because run() would log in again before starting the script.
    script_run((dir / "s2.scr").c_str(), &ctx, nullptr, nullptr);
    EXPECT_TRUE(fake.commands.empty());
    // Hooks and context let go of the window before it is closed, so neither keeps a pointer to a
    // window that is gone. The automatic backend is put back last for later tests.
    ftp_set_hooks(nullptr);
    ctx.window = nullptr;
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
    log_close();
    EXPECT_NE(read_text(dir / "main.log").find("Transfer ended by the operator"), std::string::npos);
}

// No log-in is made here: the missing file is reported on a connection that was never opened.
TEST_F(ScriptFake, MissingScriptGivesNoFile) {
    ScriptResult result = script_run((dir / "none").c_str(), &ctx, nullptr, nullptr);
    EXPECT_EQ(result.status, SCRIPT_NO_FILE);
}

// The accepted strings show how loose the test is: an empty text counts as a number, and so does
// "1-2" with a sign in the middle. A letter, a point or a leading blank makes it a text, which
// matters to IF, where texts allow only == and !=.
TEST(ScriptNumbers, IsNumber) {
    for (const char* yes : {"", "0", "-12", "+3", "1-2"})
        EXPECT_TRUE(script_is_number(yes)) << yes;
    for (const char* no : {"a", "1.5", " 1"})
        EXPECT_FALSE(script_is_number(no)) << no;
}

} // namespace
