// The scripts the FTP tasks write for a node.
#include "mailer/ftp/tasks.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/ftp/ftp_test_util.h"
#include "tests/support/support.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// Compares the command scripts built from a node's FTP settings with fixed texts, then runs
// scripts against a scripted server and looks at the effects. Settings go into a zeroed byte
// record through its view, and the task code reads that same record. The window tests share one
// connection, one window slot and one log through a fixture, so a second task in a test meets what
// the first one left. The connection is handed over by the address of its pointer, because a task
// may create it. Shared state, such as the general configuration and the console, is put back
// afterwards.
struct ScriptCase {
    const char* name;
    // As the cases show, 0x01 brings the test for the other side's flag, 0x02 turns its quit into
    // a wait, 0x04 puts the own flag around the transfer, and 0x08 takes the stored lines instead
    // of a generated script.
    uint8_t flags = 0;
    const char* remote_dir = "";
    bool send = false;
    // A nonzero age adds the "check" line ahead of the "if exist" test; with 0 the script goes
    // straight to the test.
    uint32_t stale = 0;
    // When this is not empty the test stores the lines and leaves the remote directory unset.
    std::vector<std::string> custom = {};
    const char* expected;
};

// With 0x04 and the directory "out" the flag is created in "base" and the transfer happens in
// "out". The second "cd base" is needed because "del my.bsy" has to run where the flag was made.
TEST(FtpTaskScript, GeneratedAndCustom) {
    const ScriptCase cases[] = {
        {.name = "every flag clear, poll", .expected = "get *\n"},
        {.name = "send with a remote directory", .remote_dir = "in", .send = true, .expected = "cd in\nput\n"},
        {.name = "remote flag, wait, stale age",
         .flags = 0x03,
         .send = true,
         .stale = 2,
         .expected = "cd base\ncheck their.bsy\nif exist their.bsy\nwait their.bsy\nendif\nput\n"},
        {.name = "remote flag quits without stale age",
         .flags = 0x01,
         .expected = "cd base\nif exist their.bsy\nquit\nendif\nget *\n"},
        {.name = "own flag around the transfer",
         .flags = 0x04,
         .remote_dir = "out",
         .expected = "cd base\ncreate my.bsy\ncd out\nget *\ncd base\ndel my.bsy\n"},
        {.name = "custom lines in order, remote directory unused",
         .flags = 0x08,
         .custom = {"login h", "lcd /x", "get a"},
         .expected = "login h\nlcd /x\nget a\n"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        NodeTransportRecord side;
        // The record needs its full size before the view is taken, since the setters below write
        // into these bytes.
        side.bytes.assign(NodeFtpSettings::size, 0);
        auto s = side.ftp();
        ASSERT_TRUE(s);
        s->set_ftp_flags(c.flags);
        s->set_flag_dir("base");
        s->set_remote_flag("their.bsy");
        s->set_own_flag("my.bsy");
        if (c.custom.empty()) {
            s->set_remote_dir(c.remote_dir);
        } else {
            // The count and the stored bytes have to agree: three custom lines mean a count of 3
            // and 480 bytes of script.
            s->set_script_count(uint32_t(c.custom.size()));
            for (auto& l : c.custom) {
                // A stored script line takes 160 bytes with zeros after the text, so a case's text
                // has to be shorter than that.
                std::vector<uint8_t> line(160, 0);
                memcpy(line.data(), l.data(), l.size());
                side.script.insert(side.script.end(), line.begin(), line.end());
            }
        }
        EXPECT_EQ(ftp_task_script(side, c.send, c.stale), c.expected);
    }
}

} // namespace

namespace {

// The connection pointer starts null and the task fills it in. The script holds a local command
// only, so the control connection is still null afterwards, which shows that no log-in was tried.
TEST(FtpTaskScript, NamedScriptRunsWithoutLogInOrQueue) {
    TempDir dir;
    // The file "made" can only come from the RUN line, so its existence proves that the script was
    // found and executed.
    write_text(dir / "job.scr", "RUN touch " + dir / "made" + "\n");
    FtpScriptContext options;
    options.work_dir = dir.path + "/";
    options.temp_dir = dir.path + "/";
    options.default_dir = dir.path + "/";
    FtpConnection* conn = nullptr;
    ftp_run_script_task((dir / "job.scr").c_str(), &conn, nullptr, options);
    EXPECT_TRUE(exists(dir / "made"));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->control, nullptr);
    // The task leaves the new connection to its caller, which has to delete it.
    delete conn;
}

} // namespace

namespace {

// The tasks read the transfer settings from the general configuration, each from its own field.
TEST(FtpTaskOptions, FromTheGeneralConfiguration) {
    // The configuration is shared by the whole test program, so its bytes are saved here and
    // copied back at the end. The checks in between are EXPECT, not ASSERT, so a failure still
    // reaches the restoring copy.
    uint8_t saved[GENERAL_CONFIG_SIZE];
    memcpy(saved, g_config.bytes, sizeof saved);
    // Three different numbers, so a mix-up among the numeric fields shows.
    g_config.set_stale_flag_hours(3);
    g_config.set_flag_wait_minutes(20);
    g_config.set_fetch_size_limit_kb(512);
    g_config.set_resume_fetches(1);
    g_config.set_keep_fetched_sources(0);
    g_config.set_keep_sent_files(1);
    FtpScriptContext o = ftp_task_options_from_config();
    EXPECT_EQ(o.stale_flag_hours, 3u);
    EXPECT_EQ(o.flag_wait_minutes, 20u);
    EXPECT_EQ(o.max_fetch_kb, 512u);
    EXPECT_TRUE(o.resume);
    EXPECT_FALSE(o.keep_remote);
    EXPECT_TRUE(o.keep_local);
    // The second pass inverts the three switches; an option with a fixed value instead of the
    // configured one would fail in one of the passes.
    g_config.set_resume_fetches(0);
    g_config.set_keep_fetched_sources(1);
    g_config.set_keep_sent_files(0);
    o = ftp_task_options_from_config();
    EXPECT_FALSE(o.resume);
    EXPECT_TRUE(o.keep_remote);
    EXPECT_FALSE(o.keep_local);
    memcpy(g_config.bytes, saved, sizeof saved);
}

} // namespace

namespace {

// Key source for the FTP hooks. It gives 0 both when no key waits and when the key is an ordinary
// one, so a plain letter typed during a transfer looks like no key.
int window_key(void* window) {
    KeyEvent key;
    if (window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) != 1) return 0;
    return (key.flags & KEY_EXTENDED) ? int(key.code) : 0;
}

// A task on a task line while the console screen is on, against the scripted server.
class FtpTaskWindow : public RunStateTest {
  protected:
    FakeFtp fake;
    // Held as a plain pointer because the tasks take its address; TearDown releases and deletes
    // whatever it points to by then.
    FtpConnection* conn = new FtpConnection();
    NodeRecord node;
    // Null until a task opens its window. It keeps that window between tasks, which lets the next
    // one on the same line reuse it.
    void* slot = nullptr;
    FtpScriptContext options;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "main.log").c_str());
        log_set_mask(0xFF);
        fake.rules = fake_basic_rules();
        // The script line "quote A" reaches the server as the bare command "A", and this rule
        // gives it a positive reply.
        fake.rules.push_back({"A", "200 fine\r\n", ""});
        fake_current() = &fake;
        conn->net = &fake_net;
        conn->options.passive = true;
        options.work_dir = options.temp_dir = options.default_dir = dir.path + "/";
        // Zone 2, net 5020, node 4; the zero point does not appear in the title, which reads
        // 2:5020/4.
        node.addresses.push_back(FtnAddress{0, 2, 5020, 4, 0});
        window_settings() = WindowSettings{};
        // The memory backend has to be chosen before console_init; it lets the tests push keys and
        // read screen rows without a terminal.
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        const FtpHooks hooks{.key = window_key};
        ftp_set_hooks(&hooks);
    }
    // Takes things down roughly in the reverse order: hooks first, so that no task can ask for
    // keys, then the windows while the console still exists, then the console, and only then the
    // backend choice.
    void TearDown() override {
        ftp_set_hooks(nullptr);
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        ftp_conn_release(conn);
        delete conn;
        log_close();
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
    // The node's side with a host and its own script lines.
    static void set_side(NodeTransportRecord& side, const char* host, const std::vector<std::string>& lines) {
        side.bytes.assign(NodeFtpSettings::size, 0);
        auto s = side.ftp();
        s->set_host(host);
        s->set_user("me");
        // With 0x08 the task runs the given lines and generates none of its own.
        s->set_ftp_flags(0x08);
        s->set_script_count(uint32_t(lines.size()));
        // A test may set the same side twice; without this the old lines would stay in front of
        // the new ones.
        side.script.clear();
        for (auto& l : lines) {
            std::vector<uint8_t> line(160, 0);
            memcpy(line.data(), l.data(), l.size());
            side.script.insert(side.script.end(), line.begin(), line.end());
        }
    }
    ConsoleWindow* window() { return static_cast<ConsoleWindow*>(slot); }
    // Row r of the window (1-based, frame included) from column 3, blanks at the end dropped.
    std::string row(int r) {
        std::string s;
        // A cell is two bytes with the character first. In a window 80 wide, row 2 starts at cell
        // 80, so its first character read is at byte 2 * (80 + 2) = 164. The last column is the
        // frame and is left out, which gives 77 characters.
        for (int c = 2; c < window()->width - 1; c++)
            s += char(window()->cells[2 * ((r - 1) * window()->width + c)]);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    // Closes the log before reading it, so call this once the tasks of a test are done.
    std::string log_text() {
        log_close();
        return read_text(dir / "main.log");
    }
};

TEST_F(FtpTaskWindow, TitleSeparatorsAndScriptLinesWithoutThePassword) {
    set_side(node.poll, "ftp.example", {"PASS topsecret", "quote A"});
    ftp_receive_node(&node, &conn, &slot, options, 2);
    ASSERT_TRUE(window()) << "the line's slot keeps the window";
    EXPECT_EQ(window()->top, 2);
    EXPECT_EQ(window()->height, 17);
    EXPECT_EQ(window()->hotkey, '3');
    EXPECT_EQ(window()->group, 1);
    char title[200];
    snprintf(title, sizeof title, main_message(206), "ftp.example (2:5020/4)");
    EXPECT_EQ(row(2), title);
    // 0xC4 is the horizontal line of the PC character set. The separators on rows 3 and 7 leave
    // rows 8 to 16 for the script's lines, with the frame on row 17.
    EXPECT_EQ(row(3), std::string(77, char(0xC4)));
    EXPECT_EQ(row(7), std::string(77, char(0xC4)));
    EXPECT_EQ(row(16), "quote A") << "the last line at the foot of the region";
    // The nine letters of the password show as ten x's, so the mask does not give its length away.
    EXPECT_EQ(row(15), "PASS xxxxxxxxxx");
    std::string screen;
    for (int r = 0; r < CONSOLE_ROWS; r++)
        screen += console_memory_row(r) + "\n";
    EXPECT_NE(screen.find("quote A"), std::string::npos) << "shown on the screen, not only in the cells";
    EXPECT_EQ(screen.find("topsecret"), std::string::npos) << screen;

    // The next task of the line takes the same window, with its own title and an empty region.
    set_side(node.send, "other.example", {"quote A"});
    // Same connection and slot as the first task, so the window is found instead of opened.
    ftp_send_entry(nullptr, &node, &conn, &slot, options, 2);
    snprintf(title, sizeof title, main_message(203), "other.example (2:5020/4)");
    EXPECT_EQ(row(2), title);
    EXPECT_EQ(row(15), "") << "what the earlier task showed is gone";
    EXPECT_EQ(row(16), "quote A");
}

TEST_F(FtpTaskWindow, AltTEndsTheScript) {
    struct Case {
        const char* name;
        bool alt_t;
        bool sent;
    } cases[] = {{"no key", false, true}, {"Alt+T", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A session kept from an earlier task; the script logs in by itself, so nothing precedes it.
        ASSERT_EQ(ftp_connect_login(conn, "ftp.example", "anonymous", "x"), 0);
        // Drops the log-in commands and, in the second round, the "A" of the first, which would
        // otherwise be taken for a new one.
        fake.commands.clear();
        set_side(node.poll, "", {"quote A"});
        // The key is queued before the task starts and waits until the script polls the hook,
        // ahead of "quote A".
        if (c.alt_t) console_memory_push_key(KEY_EXTENDED, KEY_ALT_T >> 8);
        ftp_receive_node(&node, &conn, &slot, options, 0);
        bool sent = std::find(fake.commands.begin(), fake.commands.end(), "A") != fake.commands.end();
        EXPECT_EQ(sent, c.sent);
    }
    // Checked after both rounds, because reading the log closes it.
    EXPECT_NE(log_text().find(main_message(146)), std::string::npos);
}

TEST_F(FtpTaskWindow, NoSlotNoWindow) {
    set_side(node.poll, "ftp.example", {"quote A"});
    ftp_receive_node(&node, &conn, nullptr, options, 0);
    EXPECT_EQ(window_top(), window_background()) << "headless: the task runs without a window";
    // The command still went out, so the missing window did not stop the work.
    EXPECT_NE(std::find(fake.commands.begin(), fake.commands.end(), "A"), fake.commands.end());
}

} // namespace
