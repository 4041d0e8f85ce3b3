// The file commands against the recording fake: what a hostile or odd server cannot make them do.
#include "mailer/ftp/script.h"
#include "mailer/ftp/ftp_test_util.h"

#include "core/config/nodes.h"
#include "core/crypto/cipher.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/queue/send.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Fixture for the script-level commands: SetUp leaves each test with a logged-in session over the
// fake, a script context pointing at it and an empty local target directory. Tests only add server
// rules and call the script functions.
class FilesFake : public RunStateTest {
  protected:
    FakeFtp fake;
    FtpConnection conn;
    FtpScriptContext ctx;
    // Ends with a slash, because the tests build paths by plain appending, as in local +
    // "keep.txt".
    std::string local;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "main.log").c_str());
        log_set_mask(0xFF);
        fake.rules = fake_basic_rules();
        fake_current() = &fake;
        conn.net = &fake_net;
        // Set before the log-in at the end of SetUp, since the passive option counts from the
        // log-in on.
        conn.options.passive = true;
        ctx.conn = &conn;
        ctx.work_dir = dir.path + "/";
        ctx.temp_dir = dir.path + "/";
        local = dir / "local/";
        mkdir(local.c_str(), 0700);
        ctx.default_dir = local;
        ASSERT_EQ(ftp_connect_login(&conn, "ftp.example", "anonymous", "x"), 0);
    }
    // Undoes SetUp in reverse: the client's connection goes first, then the fake's end of the data
    // connection, then the log, and the base class comes last.
    void TearDown() override {
        ftp_conn_release(&conn);
        net_close(&fake.data_server);
        log_close();
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
};

// One answer to LIST: list_reply goes over the control connection, listing over the data
// connection. local_kept tells whether local files that the listing does not name must survive.
struct MirrorCase {
    const char* name;
    const char* list_reply;
    const char* listing;
    bool local_kept;
};

// No listing here names keep.txt or sub, so a mirror that trusted each of them would delete both.
// Only the last case is a transfer that succeeded with every line understood, and there the
// deletion must reach into the subdirectory too.
TEST_F(FilesFake, RmirrorDeletesOnlyAfterAWholeListing) {
    const MirrorCase cases[] = {
        {.name = "refused", .list_reply = "550 no\r\n", .listing = "", .local_kept = true},
        {.name = "a line that does not parse",
         .list_reply = "150 here\r\n226 done\r\n",
         .listing = "total 1\r\n01-02-24  10:00AM        5 dos.txt\r\n",
         .local_kept = true},
        {.name = "only a total line: the directory is empty",
         .list_reply = "150 here\r\n226 done\r\n",
         .listing = "total 0\r\n",
         .local_kept = false},
    };
    for (const MirrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules are appended here and an earlier rule wins, so the LIST rule of the case before
        // has to go or it would answer again.
        fake.rules.erase(std::remove_if(fake.rules.begin(), fake.rules.end(),
                                        [](auto& r) { return r.prefix == "LIST"; }),
                         fake.rules.end());
        fake.rules.push_back({"LIST", c.list_reply, c.listing});
        // The local tree is laid out again for every case. When sub is still there from the case
        // before, mkdir just fails, which does no harm.
        write_text(local + "keep.txt", "k");
        mkdir((local + "sub").c_str(), 0700);
        write_text(local + "sub/f", "f");
        PatternLists all{{"*"}, {}};
        script_mirror(nullptr, &ctx, 0, &all, -1);
        EXPECT_EQ(exists(local + "keep.txt"), c.local_kept);
        EXPECT_EQ(exists(local + "sub/f"), c.local_kept);
        // The fake's end of the data connection would otherwise stay open into the next case.
        net_close(&fake.data_server);
    }
}

// SIZE is refused, so the limit cannot be applied beforehand and must take effect while data come
// in: the limit is 1 KB and the server sends 5000 bytes. The result 0 means that no file counts as
// fetched.
TEST_F(FilesFake, FetchWithoutSizeStopsAtTheLimitAndLeavesNothing) {
    fake.rules.push_back({"SIZE", "500 no\r\n", ""});
    fake.rules.push_back({"RETR", "150 ok\r\n226 done\r\n", std::string(5000, 'x')});
    ctx.max_fetch_kb = 1;
    PatternLists one{{"big.bin"}, {}};
    EXPECT_EQ(script_get(&ctx, &one, nullptr, 0, 0), 0);
    EXPECT_FALSE(exists(local + "big.bin"));
    // ls -A shows dot files as well, and grep -q . exits with 0 once it sees a single name. The
    // comparison is therefore true only when something was left behind, under whatever name.
    EXPECT_EQ(system(("ls -A " + local + " | grep -q .").c_str()) == 0, false) << "a partial file stayed";
}

// Joined to the target directory, the second name would land beside the test directory, one level
// above it. The arrival of ok.pkt shows that bad names are passed over without ending the run.
TEST_F(FilesFake, ListedNamesNeverLeaveTheTargetDirectory) {
    fake.rules.push_back({"NLST", "150 here\r\n226 done\r\n", "..\r\n../../escape.pkt\r\nok.pkt\r\n"});
    fake.rules.push_back({"SIZE", "500 no\r\n", ""});
    fake.rules.push_back({"RETR", "150 ok\r\n226 done\r\n", "data"});
    PatternLists all{{"*"}, {}};
    script_get(&ctx, &all, nullptr, 0, 0);
    EXPECT_TRUE(exists(local + "ok.pkt"));
    EXPECT_FALSE(exists(dir / "escape.pkt"));
    EXPECT_FALSE(exists(dir.path + "/../escape.pkt"));
}

// Data as the sender writes them for a node with the key "link key": SEND_BLOCK bytes per call of
// a cipher started for the file (node password flags: bit 1 the scrambler).
std::string as_sent(uint8_t flags, std::string data) {
    StreamCipher c;
    // Flags 0x01 give Blowfish and 0x03 the scrambler. The check is an EXPECT because a fatal
    // ASSERT may only stand in a function returning void.
    EXPECT_EQ(cipher_init(&c, flags & 2 ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH_CFB64, "link key"), 1);
    for (size_t at = 0; at < data.size(); at += SEND_BLOCK)
        cipher_encrypt(&c, reinterpret_cast<uint8_t*>(data.data() + at), std::min<size_t>(SEND_BLOCK, data.size() - at));
    cipher_free(&c);
    return data;
}

// A pattern in which lost or shifted data show up: byte 1 is 131, byte 7 is (917 + 1) & 0xFF =
// 150. The i / 7 term makes it repeat after 896 bytes instead of 256, so a displacement by 256 or
// 512 bytes is noticed.
std::string test_data(size_t n) {
    std::string d(n, 0);
    for (size_t i = 0; i < n; i++)
        d[i] = char((i * 131 + i / 7) & 0xFF);
    return d;
}

// The key text must equal the one in as_sent, or nothing would decipher. Tests change the flags
// later by calling node_set_passwords again on the same node.
NodeRecord keyed_node(uint8_t flags) {
    NodeRecord node;
    FtnAddress a[1] = {{0, 2, 5020, 9, 0}};
    node_set_identity(&node, a, 1, "Keyed");
    node.set_node_id(0x2009);
    EXPECT_EQ(node_set_passwords(&node, flags, "", "link key", "", ""), 1);
    return node;
}

// The files of a node with a key come enciphered as the sender wrote them, in blocks of SEND_BLOCK
// bytes with the cipher started afresh per file (the scrambler also per block), and arrive plain,
// even when the network hands the data out in pieces that cut the blocks.
TEST_F(FilesFake, FetchedFilesOfANodeWithAKeyArrivePlain) {
    struct Case {
        const char* name;
        uint8_t flags;
    };
    const Case cases[] = {{.name = "Blowfish", .flags = 0x01}, {.name = "own scrambler", .flags = 0x03}};
    std::string plain = test_data(30013);
    // Taken from offset 100 so that the second file does not begin like the first. A cipher state
    // carried over from one.pkt would spoil it.
    std::string second = plain.substr(100, 500);
    NodeRecord node = keyed_node(0x01);
    // No receive gives more than 1000 bytes, so the 30013 bytes of the first file need at least 31
    // of them.
    fake.trickle = 1000;
    fake.rules.push_back({"SIZE", "500 no\r\n", ""});
    fake.rules.push_back({"NLST", "150 here\r\n226 done\r\n", "one.pkt\r\ntwo.pkt\r\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(node_set_passwords(&node, c.flags, "", "link key", "", ""), 1);
        fake.rules.push_back({"RETR one.pkt", "150 ok\r\n226 done\r\n", as_sent(c.flags, plain)});
        fake.rules.push_back({"RETR two.pkt", "150 ok\r\n226 done\r\n", as_sent(c.flags, second)});
        PatternLists all{{"*"}, {}};
        EXPECT_EQ(script_get(&ctx, &all, &node, 0, 0), 2);
        // Compared inside EXPECT_TRUE so that a failure does not print 30013 binary bytes.
        EXPECT_TRUE(read_text(local + "one.pkt") == plain) << "deciphered on the way in";
        EXPECT_TRUE(read_text(local + "two.pkt") == second) << "the cipher starts afresh for every file";
        // Removed so that the next case cannot pass on the files of this one.
        std::filesystem::remove(local + "one.pkt");
        std::filesystem::remove(local + "two.pkt");
        // Drops the two RETR rules of this case, which stand before those of the next one and
        // would answer with data in the wrong cipher.
        fake.rules.resize(fake.rules.size() - 2);
    }
    // Without the encryption bit the key is not used.
    ASSERT_EQ(node_set_passwords(&node, 0x00, "", "link key", "", ""), 1);
    fake.rules.push_back({"RETR one.pkt", "150 ok\r\n226 done\r\n", plain});
    fake.rules.push_back({"RETR two.pkt", "150 ok\r\n226 done\r\n", second});
    PatternLists one{{"one.pkt"}, {}};
    EXPECT_EQ(script_get(&ctx, &one, &node, 0, 0), 1);
    EXPECT_TRUE(read_text(local + "one.pkt") == plain);
}

// A mirrored file of a node with a key is deciphered too.
TEST_F(FilesFake, MirroredFilesOfANodeWithAKeyArrivePlain) {
    std::string plain = test_data(20000);
    NodeRecord node = keyed_node(0x03);
    // 20000 bytes are 25 pieces of 777 and a rest of 575, so the pieces fall out of step with the
    // cipher's blocks.
    fake.trickle = 777;
    fake.rules.push_back({"SIZE", "500 no\r\n", ""});
    fake.rules.push_back({"LIST", "150 here\r\n226 done\r\n", "-rw-r--r--   1 ftp ftp 20000 Jan  1  2024 m.pkt\r\n"});
    fake.rules.push_back({"RETR m.pkt", "150 ok\r\n226 done\r\n", as_sent(0x03, plain)});
    PatternLists all{{"*"}, {}};
    script_mirror(&node, &ctx, 0, &all, 0);
    EXPECT_TRUE(read_text(local + "m.pkt") == plain);
}

// A leading @ in arg stands for the test directory, whose path is known only at run time.
struct LcdCase {
    const char* name;
    const char* start; // local directory before, under the test directory; "" none
    const char* arg;
    const char* expected; // under the test directory; null: refused
};

// The directories are really made, as a missing one is refused. A refusal gives 0 and leaves
// local_dir as it was; each accepted path is stored folded and with a slash at its end.
TEST_F(FilesFake, LcdJoinsAndFoldsPaths) {
    mkdir((dir / "a").c_str(), 0700);
    mkdir((dir / "a/b").c_str(), 0700);
    const LcdCase cases[] = {
        {.name = "relative to the local directory", .start = "a/", .arg = "b", .expected = "a/b/"},
        {.name = "parent", .start = "a/b/", .arg = "..", .expected = "a/"},
        {.name = "dot parts fold", .start = "", .arg = "@/a/./b/../b", .expected = "a/b/"},
        {.name = "missing directory refused", .start = "a/", .arg = "nope", .expected = nullptr},
    };
    for (const LcdCase& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.local_dir = *c.start ? dir / c.start : "";
        // For example "@/a/./b/../b" becomes the test directory plus "/a/./b/../b", which must
        // fold to a/b/ below it.
        std::string arg = c.arg[0] == '@' ? dir.path + (c.arg + 1) : c.arg;
        std::string before = ctx.local_dir;
        int done = script_lcd(&ctx, arg.c_str());
        if (!c.expected) {
            EXPECT_EQ(done, 0);
            EXPECT_EQ(ctx.local_dir, before);
        } else {
            EXPECT_NE(done, 0);
            EXPECT_EQ(ctx.local_dir, dir / c.expected);
        }
    }
}

} // namespace

#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"

namespace {

// With a task window and the progress display on, a fetch draws its progress line from row 4, where
// Alt+S skips the file and Alt+T ends the run.
TEST_F(FilesFake, FetchProgressLineAndItsKeys) {
    struct Case {
        const char* name;
        const char* size_reply;
        uint32_t key;
        // 1 for a fetched file, -1 for a skipped one, -2 when the run is to end.
        int result;
        // Number of the program message that must appear in the log, 0 when none is looked for.
        uint32_t logged;
    } cases[] = {
        {"size known", "213 4\r\n", 0, 1, 0},
        {"no size", "500 no\r\n", 0, 1, 0},
        {"Alt+S skips the file", "213 4\r\n", KEY_ALT_S, -1, 147},
        {"Alt+T ends the run", "213 4\r\n", KEY_ALT_T, -2, 146},
    };
    window_settings() = WindowSettings{};
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    ConsoleWindow* w = task_window_create(0, nullptr, 0);
    ctx.window = w;
    progress_enable(1);
    fake.rules.push_back({"RETR", "150 ok\r\n226 done\r\n", "data"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.rules.push_back({"SIZE", c.size_reply, ""});
        // Queued before the fetch starts, because the key is read without waiting. The extended
        // code sits above the low byte of the key constant, hence the shift by 8.
        if (c.key) console_memory_push_key(KEY_EXTENDED, c.key >> 8);
        EXPECT_EQ(script_fetch_file(&ctx, local.c_str(), "a.pkt", nullptr), c.result);
        EXPECT_EQ(exists(local + "a.pkt"), c.result == 1);
        std::string title;
        // Each screen cell takes two bytes with the character first, and row 4 has index 3. In a
        // window 80 wide, column 4 is at 2 * (3 * 80 + 4) = 488.
        for (int col = 0; col < w->width; col++)
            title += char(w->cells[2 * (3 * w->width + col)]);
        char want[100];
        // A 213 reply gives the size, so the line shows name and size; after the 500 reply it can
        // show the name only.
        if (c.size_reply[0] == '2')
            snprintf(want, sizeof want, main_message(16), "a.pkt", 4ul);
        else
            snprintf(want, sizeof want, main_message(156), "a.pkt");
        EXPECT_EQ(title.substr(4, strlen(want)), want);
        if (c.logged) {
            log_close();
            EXPECT_NE(read_text(dir / "main.log").find(main_message(c.logged)), std::string::npos);
        }
        std::filesystem::remove(local + "a.pkt");
        // Takes away this case's SIZE rule, which would otherwise answer before the next one.
        fake.rules.pop_back();
        net_close(&fake.data_server);
    }
    progress_enable(0);
    // Cleared before the windows are closed, so the context does not keep a pointer to a closed
    // window.
    ctx.window = nullptr;
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

} // namespace
