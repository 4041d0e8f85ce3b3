// The POP3 client against a scripted server on the in-memory pair: the dialogue command by command,
// the log-ins and their refusals with nothing secret in the log, the bounded replies, TOP's RETR
// fallback, and the periodic reconnection that shifts numbers only after committed deletions.
#include "mail/pop3/pop3c.h"
#include "mail/pop3/pop3_test_util.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/record/record_test_util.h"
#include "mail/smtp/account_fields.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <list>
#include <functional>
#include <mutex>

namespace {

// The stamp in angle brackets and the password set in SetUp() together produce the APOP digest the
// tests expect, so changing either one means changing that digest too.
const char* const greeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n";

// Each server() call queues one scripted server, and pop3_stub_connect hands the client ends to
// the session in that order. The session owns an end once it has connected with it, the stub owns
// the other end, and TearDown() closes what nobody took.
struct Pop3Client : ::testing::Test {
    Pop3ClientSession session;
    Pop3Account account;
    // A list, because server() returns references and every stub's thread holds the stub's
    // address: elements must stay where they are when another is added.
    std::list<Pop3Stub> stubs;
    TempDir dir;

    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    // Tests with a table of cases call this again for each case. It puts reply_seconds back to 2
    // but leaves account.flags and the old stubs alone, so a test that needs another time-out sets
    // it after this call.
    void SetUp() override {
        support_log_clear();
        session.log = support_log_record;
        session.connect = pop3_stub_connect;
        session.options.reply_seconds = 2;
        // The list and the counter are reset together because the counter is the index of the next
        // end to hand out. The pointers are dropped without being closed, so the previous case
        // must have finished with its connections.
        pop3_stub_ends.clear();
        pop3_stub_connects = 0;
        account.hosts = "pop.example.net";
        account.user = "mrose";
        account.password = "tanstaaf";
    }
    void TearDown() override {
        // The client ends are closed before the stubs are destroyed: a stub's thread may still be
        // waiting in net_recv, and joining it first would hold the test until the stub's own
        // limit.
        net_close(&session.conn);
        // Ends below pop3_stub_connects were handed to the session; the rest were never connected.
        // With two servers queued and one connect, only index 1 is closed here.
        for (size_t i = size_t(pop3_stub_connects); i < pop3_stub_ends.size(); i++)
            net_close(&pop3_stub_ends[i]);
        stubs.clear();
    }
    // A server for the next connect.
    Pop3Stub& server(std::vector<std::string> script, std::function<void(size_t)> after_reply = nullptr) {
        // Calls must come in the order of the expected connects, and before the client call that
        // connects: with no end left, pop3_stub_connect returns null.
        NetConnection *client = nullptr, *end = nullptr;
        net_memory_pair(&client, &end);
        pop3_stub_ends.push_back(client);
        stubs.emplace_back();
        // Set before start(), since the new thread sends the greeting at once and calls the hook
        // for it with index 0.
        stubs.back().after_reply = std::move(after_reply);
        stubs.back().start(end, std::move(script));
        return stubs.back();
    }
    // The stub's thread fills the list, so it is joined before the list is read. The thread ends
    // when the client closes, when the script runs out or at "CLOSE"; call this only once one of
    // these is due.
    std::vector<std::string> received(Pop3Stub& stub) {
        stub.join();
        return stub.received;
    }
    // Runs pop3c_retr or pop3c_top into a file and returns what was written, with the call's own
    // result in rc. Each call uses the same path.
    std::string fetched(int (*get)(Pop3ClientSession*, int, BufferedFile*), int number, int* rc) {
        std::string path = dir / "out";
        BufferedFile* f = file_open(path.c_str(), "wcbCs");
        *rc = get(&session, number, f);
        // Closed before the file is read back, so that buffered output is in it.
        file_close(f);
        return read_text(path);
    }
};

TEST_F(Pop3Client, UserAndPassLogIn) {
    Pop3Stub& s = server({greeting, "+OK\r\n", "+OK maildrop has 2 messages\r\n", "+OK 2 320\r\n", "+OK bye\r\n"});
    ASSERT_EQ(0, pop3c_login(&session, &account));
    uint32_t size = 0;
    EXPECT_EQ(2, pop3c_stat(&session, &size));
    EXPECT_EQ(320u, size);
    EXPECT_EQ(0, pop3c_quit(&session));
    EXPECT_EQ((std::vector<std::string>{"USER mrose", "PASS tanstaaf", "STAT", "QUIT"}), received(s));
    // Two checks on the log: the password must not appear, and the masked PASS line must, so
    // leaving the command out of the log would not pass either.
    EXPECT_EQ(std::string::npos, support_log_text().find("tanstaaf")) << support_log_text();
    EXPECT_NE(std::string::npos, support_log_text().find("S PASS xxxxxxxx")) << support_log_text();
}

// The digest is the MD5 of the stamp, brackets included, followed by the password. The first two
// greetings carry the same stamp and must give the same digest; without a complete stamp the
// client falls back to USER.
TEST_F(Pop3Client, ApopFromTheStampUpToItsClosingBracket) {
    struct Case {
        const char* greeting;
        const char* first;
    } cases[] = {
        // RFC 1939's example.
        {.greeting = greeting, .first = "APOP mrose c4c9334bac560ecc979e58001b3e22fb"},
        // The stamp ends at ">", not at the next blank.
        {.greeting = "+OK ready <1896.697170952@dbc.mtview.ca.us>, welcome\r\n",
         .first = "APOP mrose c4c9334bac560ecc979e58001b3e22fb"},
        {.greeting = "+OK ready without a stamp\r\n", .first = "USER mrose"},
        {.greeting = "+OK ready <unclosed stamp\r\n", .first = "USER mrose"},
    };
    // Set once before the loop, because SetUp() does not touch the flags.
    account.flags = POP3C_APOP;
    for (const Case& c : cases) {
        SetUp();
        // Enough replies for either way in: APOP uses one +OK after the greeting, USER and PASS
        // use both.
        Pop3Stub& s = server({c.greeting, "+OK\r\n", "+OK\r\n"});
        EXPECT_EQ(0, pop3c_login(&session, &account)) << c.greeting;
        // No QUIT is sent here; closing the client end is what lets the stub's thread finish, so
        // that received() can join it.
        net_close(&session.conn);
        std::vector<std::string> got = received(s);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(c.first, got[0]) << c.greeting;
        EXPECT_EQ(std::string::npos, support_log_text().find("c4c9334bac560ecc979e58001b3e22fb")) << support_log_text();
        if (std::string(c.first) == "USER mrose") {
            EXPECT_NE(std::string::npos, support_log_text().find("APOP time stamp"));
        }
    }
}

// A refused command is followed by QUIT, for which the scripts hold a last +OK. After a negative
// greeting, a closed connection or a time-out nothing more is sent. In every case the log-in must
// leave session.conn null.
TEST_F(Pop3Client, RefusedLogInsAndBadGreetings) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        uint8_t flags = 0;
        int rc = 0;
        std::vector<std::string> sent;
    } cases[] = {
        {.name = "wrong password", .script = {greeting, "+OK\r\n", "-ERR invalid password\r\n", "+OK\r\n"},
         .rc = POP3C_PASSWORD_REFUSED, .sent = {"USER mrose", "PASS tanstaaf", "QUIT"}},
        {.name = "APOP refused", .script = {greeting, "-ERR permission denied\r\n", "+OK\r\n"}, .flags = POP3C_APOP,
         .rc = POP3C_PASSWORD_REFUSED, .sent = {"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "QUIT"}},
        {.name = "user refused", .script = {greeting, "-ERR never heard of mrose\r\n", "+OK\r\n"},
         .rc = POP3C_USER_REFUSED, .sent = {"USER mrose", "QUIT"}},
        {.name = "negative greeting", .script = {"-ERR go away\r\n"}, .rc = POP3C_NO_CONNECTION, .sent = {}},
        {.name = "closed at once", .script = {"CLOSE"}, .rc = POP3C_NO_CONNECTION, .sent = {}},
        {.name = "silence after USER", .script = {greeting, ""}, .rc = POP3C_LOST, .sent = {"USER mrose"}},
    };
    session.options.reply_seconds = 1;
    for (const Case& c : cases) {
        SetUp();
        // SetUp() has just put 2 seconds back. The case with silence after USER waits this time
        // out in full.
        session.options.reply_seconds = 1;
        account.flags = c.flags;
        Pop3Stub& s = server(c.script);
        EXPECT_EQ(c.rc, pop3c_login(&session, &account)) << c.name;
        EXPECT_EQ(nullptr, session.conn) << c.name;
        EXPECT_EQ(c.sent, received(s)) << c.name;
        EXPECT_EQ(std::string::npos, support_log_text().find("tanstaaf")) << support_log_text();
    }
}

TEST_F(Pop3Client, AccountMarkedAsLoggedInThisCycle) {
    MailAccount record{};
    account.record = &record;
    // The session is left open without QUIT; TearDown() closes it and thereby ends the stub.
    server({greeting, "+OK\r\n", "+OK\r\n"});
    ASSERT_EQ(0, pop3c_login(&session, &account));
    EXPECT_EQ(1u, record.pop3_logged_in());
}

// The size must fit 32 bits: 99999999999 exceeds 4294967295 and is refused rather than cut down,
// and -5 must not turn into a huge unsigned number.
TEST_F(Pop3Client, StatAndListRepliesAreBounded) {
    struct Case {
        const char* name;
        std::string reply;
        int rc = 0;
        uint32_t size = 0;
    } cases[] = {
        {.name = "size", .reply = "+OK 3 1200\r\n", .rc = 0, .size = 1200},
        {.name = "no size", .reply = "+OK 3\r\n", .rc = POP3C_LIST_REFUSED},
        {.name = "not a number", .reply = "+OK three 1200\r\n", .rc = POP3C_LIST_REFUSED},
        {.name = "size over 32 bits", .reply = "+OK 3 99999999999\r\n", .rc = POP3C_LIST_REFUSED},
        {.name = "negative", .reply = "+OK 3 -5\r\n", .rc = POP3C_LIST_REFUSED},
        {.name = "refused", .reply = "-ERR no such message\r\n", .rc = POP3C_LIST_REFUSED},
        // A reply longer than the line buffer is read whole; what fits is the reply.
        {.name = "long line", .reply = "+OK 3 77 " + std::string(20000, 'x') + "\r\n", .rc = 0, .size = 77},
    };
    for (const Case& c : cases) {
        SetUp();
        Pop3Stub& s = server({greeting, "+OK\r\n", "+OK\r\n", c.reply, "+OK\r\n", "+OK\r\n"});
        ASSERT_EQ(0, pop3c_login(&session, &account));
        EXPECT_EQ(c.rc, pop3c_list(&session, 3)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.size, session.message_size) << c.name;
            // The long reply has some 20000 characters against a line buffer of 4096. If its tail
            // stayed unread, QUIT would take it for its own reply and fail.
            EXPECT_EQ(0, pop3c_quit(&session)) << c.name << ": the next reply follows the long one";
        }
        std::vector<std::string> got = received(s);
        EXPECT_EQ("LIST 3", got[2]);
        // The test sends no QUIT in these cases: a LIST that is refused or unreadable makes the
        // client end the session itself.
        if (c.rc != 0) {
            EXPECT_EQ("QUIT", got.back()) << c.name;
        }
    }
}

TEST_F(Pop3Client, RetrUndoesDotsAndTopFallsBackToRetr) {
    // The body as sent on the wire: a line that starts with a dot has one more put in front, and a
    // single dot ends the message. The file must get "." and ".leading", the 8-bit bytes
    // unchanged, and no end line.
    const std::string body = "Subject: x\r\n\r\n..\r\n..leading\r\n\xE4\xF6 8-bit\r\n.\r\n";
    Pop3Stub& s = server({greeting, "+OK\r\n", "+OK\r\n", "+OK 2 99\r\n", "+OK message follows\r\n" + body,
                          "-ERR TOP not here\r\n", "+OK\r\n" + body, "+OK\r\n" + body, "-ERR no such message\r\n",
                          "+OK\r\n"});
    ASSERT_EQ(0, pop3c_login(&session, &account));
    ASSERT_EQ(0, pop3c_list(&session, 1));
    // No POP3C code has this value, so a call that failed to set rc would show.
    int rc = -9;
    EXPECT_EQ("Subject: x\r\n\r\n.\r\n.leading\r\n\xE4\xF6 8-bit\r\n", fetched(pop3c_retr, 1, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("Subject: x\r\n\r\n.\r\n.leading\r\n\xE4\xF6 8-bit\r\n", fetched(pop3c_top, 2, &rc));
    EXPECT_EQ(1, rc) << "TOP refused: the whole message";
    // The refusal of TOP is remembered for the session: this second call goes straight to RETR,
    // which is why the command list below has one TOP and two RETR 2.
    fetched(pop3c_top, 2, &rc);
    EXPECT_EQ(1, rc);
    // Unlike a refused LIST, a refused RETR leaves the session usable, as the confirmed QUIT after
    // it shows.
    fetched(pop3c_retr, 9, &rc);
    EXPECT_EQ(POP3C_REFUSED, rc);
    EXPECT_EQ(0, pop3c_quit(&session));
    EXPECT_EQ((std::vector<std::string>{"USER mrose", "PASS tanstaaf", "LIST 1", "RETR 1", "TOP 2 7", "RETR 2",
                                        "RETR 2", "RETR 9", "QUIT"}),
              received(s));
}

TEST_F(Pop3Client, TopWritesTheHead) {
    Pop3Stub& s = server({greeting, "+OK\r\n", "+OK\r\n", "+OK\r\nFrom: a\r\n\r\nline\r\n.\r\n", "+OK\r\n"});
    ASSERT_EQ(0, pop3c_login(&session, &account));
    int rc = -9;
    EXPECT_EQ("From: a\r\n\r\nline\r\n", fetched(pop3c_top, 4, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, pop3c_quit(&session));
    // Entries 0 and 1 are USER and PASS. The 7 is the number of body lines requested after the
    // header.
    EXPECT_EQ("TOP 4 7", received(s)[2]);
}

TEST_F(Pop3Client, SilentBodyTimesOut) {
    session.options.reply_seconds = 1;
    // The body has no dot line and the stub keeps the connection open, so only the time-out can
    // end the transfer.
    server({greeting, "+OK\r\n", "+OK\r\n", "+OK\r\nhalf a body\r\n"});
    ASSERT_EQ(0, pop3c_login(&session, &account));
    int rc = -9;
    fetched(pop3c_retr, 1, &rc);
    EXPECT_EQ(POP3C_LOST, rc);
    EXPECT_EQ(nullptr, session.conn);
    // With the connection gone, later commands must report the loss rather than use a null
    // connection.
    EXPECT_EQ(POP3C_LOST, pop3c_dele(&session, 1));
}

// Five deletions, then the reconnection: the caller's numbers stay those of the first log-in.
struct Reconnect {
    const char* name;
    // The answer to the QUIT that ends the first session; it decides whether the deletions count
    // as committed.
    const char* quit_reply;
    std::vector<std::string> second_script; // after the greeting
    // The result of the DELE that sets off the reconnection.
    int rc;
    std::vector<std::string> second;
};

// In the committed case 10 messages less 5 deleted leave 5, which the second STAT confirms, so the
// caller's 8 becomes 3 on the server. If QUIT is refused, or STAT still says 10, the shift is
// unknown and the DELE must fail without being sent.
TEST_F(Pop3Client, ReconnectionShiftsOnlyCommittedDeletions) {
    Reconnect cases[] = {
        {.name = "committed", .quit_reply = "+OK bye\r\n",
         .second_script = {"+OK\r\n", "+OK\r\n", "+OK 5 500\r\n", "+OK deleted\r\n", "+OK 3 42\r\n",
                           "+OK\r\nbody\r\n.\r\n", "+OK\r\n"},
         .rc = 0,
         .second = {"USER mrose", "PASS tanstaaf", "STAT", "DELE 3", "LIST 3", "RETR 3", "QUIT"}},
        // The server may have deleted nothing: no DELE may follow.
        {.name = "QUIT unconfirmed", .quit_reply = "-ERR some deleted messages not removed\r\n",
         .second_script = {"+OK\r\n", "+OK\r\n", "+OK\r\n"}, .rc = POP3C_LOST, .second = {"USER mrose", "PASS tanstaaf", "QUIT"}},
        {.name = "nothing committed", .quit_reply = "+OK bye\r\n",
         .second_script = {"+OK\r\n", "+OK\r\n", "+OK 10 1000\r\n", "+OK\r\n"}, .rc = POP3C_LOST, .second = {"USER mrose", "PASS tanstaaf", "STAT", "QUIT"}},
    };
    for (const Reconnect& c : cases) {
        SetUp();
        std::vector<std::string> first_script = {greeting, "+OK\r\n", "+OK\r\n", "+OK 10 1000\r\n"};
        for (int i = 0; i < 5; i++)
            first_script.push_back("+OK deleted\r\n");
        first_script.push_back(c.quit_reply);
        Pop3Stub& first = server(first_script);
        std::vector<std::string> second_script = {greeting};
        second_script.insert(second_script.end(), c.second_script.begin(), c.second_script.end());
        // Queued before the log-in, so that the reconnection inside pop3c_dele finds a second
        // server waiting.
        Pop3Stub& second = server(second_script);

        account.flags = POP3C_RECONNECT;
        account.interval_minutes = 60;
        ASSERT_EQ(0, pop3c_login(&session, &account)) << c.name;
        ASSERT_EQ(10, pop3c_stat(&session, nullptr));
        for (int n = 1; n <= 5; n++)
            ASSERT_EQ(0, pop3c_dele(&session, n)) << c.name;
        // The 60 minutes never run out during the test; moving the deadline into the past makes
        // the next command reconnect.
        session.reconnect_at = deadline_make(-1); // the interval is over
        EXPECT_EQ(c.rc, pop3c_dele(&session, 8)) << c.name;
        if (c.rc == 0) {
            // The shift holds for the commands that follow as well: LIST 8 and RETR 8 also go out
            // with 3.
            EXPECT_EQ(0, pop3c_list(&session, 8));
            int rc = -9;
            EXPECT_EQ("body\r\n", fetched(pop3c_retr, 8, &rc));
            EXPECT_EQ(0, pop3c_quit(&session));
        } else {
            EXPECT_EQ(nullptr, session.conn);
            EXPECT_NE(std::string::npos, support_log_text().find("periodic reconnection")) << support_log_text();
        }
        std::vector<std::string> one = received(first);
        // DELE 8 must not reach the first server: the reconnection comes before the command, so
        // the last deletion there is 5, followed by QUIT.
        EXPECT_EQ("DELE 5", one[one.size() - 2]) << c.name;
        EXPECT_EQ("QUIT", one.back());
        EXPECT_EQ(c.second, received(second)) << c.name;
    }
}

// The network layer's key hook. It returns the code of an extended key, and 0 both for no key and
// for an ordinary one, so plain typing cannot stop a transfer.
int window_key(void* window) {
    KeyEvent key;
    if (window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) != 1) return 0;
    return (key.flags & KEY_EXTENDED) ? int(key.code) : 0;
}

// Alt+T and Alt+S read from the session window: while a reply is awaited, and during a body.
TEST_F(Pop3Client, KeysInTheSessionWindow) {
    // The memory backend is chosen before console_init(), so the test needs no real terminal and
    // can push keys itself.
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    ConsoleWindow* w = window_create(2, 1, 18, 80, 0, 0, 1);
    ASSERT_TRUE(w);
    const NetHooks keys{.key = window_key};
    net_set_hooks(&keys);
    progress_enable(1);
    struct Case {
        const char* name;
        bool in_body;
        int key;
        int rc;
        const char* logged;
    } cases[] = {
        {.name = "Alt+T awaiting a reply", .in_body = false, .key = NET_ABORT_KEY, .rc = POP3C_LOST,
         .logged = "stopped with Alt+T"},
        {.name = "Alt+T in a body", .in_body = true, .key = 0x14, .rc = POP3C_LOST, .logged = "Transfer stopped with Alt+T"},
        {.name = "Alt+S in a body", .in_body = true, .key = 0x1F, .rc = POP3C_NOT_STORED,
         .logged = "Message skipped with Alt+S"},
    };
    for (const Case& c : cases) {
        SetUp();
        session.window = w;
        // Long on purpose: a case that ends quickly can then only have been ended by the key.
        session.options.reply_seconds = 30;
        // The key is pressed once the server has sent what comes before the wait: the reply to USER
        // that never comes, or the first half of the body.
        size_t pressed_after = c.in_body ? 3 : 1;
        // Runs on the stub's thread, with reply indexes counted from the greeting as 0: 1 is the
        // answer to USER, 3 the one to RETR. The stub calls it for an empty reply too, which is
        // how the silent case gets its key.
        auto press = [&](size_t reply) {
            if (reply == pressed_after) console_memory_push_key(KEY_EXTENDED, uint16_t(c.key));
        };
        if (c.in_body)
            server({greeting, "+OK\r\n", "+OK\r\n", "+OK\r\nthe first half of a body\r\n"}, press);
        else
            server({greeting, ""}, press);
        Deadline before = deadline_make(0);
        int rc = pop3c_login(&session, &account);
        if (c.in_body) {
            EXPECT_EQ(0, rc);
            fetched(pop3c_retr, 1, &rc);
        }
        EXPECT_EQ(c.rc, rc) << c.name;
        EXPECT_LT(deadline_make(0) - before, 1000) << c.name << ": ended by the key, not the time-out";
        EXPECT_EQ(nullptr, session.conn) << c.name << ": the session cannot go on";
        EXPECT_NE(std::string::npos, support_log_text().find(c.logged)) << c.name << "\n" << support_log_text();
        // Joins the stub before the next round, because its hook refers to this round's locals.
        TearDown();
    }
    progress_enable(0);
    // Taken out before the window is closed, since the hook reads keys from it and the hook
    // structure is local to this test. The session's window pointer is cleared for the same
    // reason.
    net_set_hooks(nullptr);
    session.window = nullptr;
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

CF_TABLE_DEFINE(transport_fields_table, MAIL_ACCOUNT_TRANSPORT_FIELDS, MAIL_ACCOUNT_FILE_SIZE)

// The type-dependent bytes of an account, as the configuration writes them for types 0 and 1.
TEST(MailAccountTransportFields, AtTheirOffsets) {
    expect_table_sound(transport_fields_table);
    MailAccount pop{};
    // A view onto the record: the setters write into pop.bytes, which is what gets compared below.
    MailAccountTransport t = mail_account_transport(&pop);
    t.set_smtp_hosts("smtp.example");
    t.set_login_user("login");
    t.set_login_password("pw");
    t.set_pop3_hosts("pop.example:1110");
    t.set_pop3_user("popuser");
    t.set_pop3_password("poppw");
    // Both flags share byte 400, giving 0x03, and the interval follows in byte 401.
    t.set_pop3_reconnect(1);
    t.set_pop3_apop(1);
    t.set_pop3_interval(15);
    expect_image(pop.bytes, MAIL_ACCOUNT_FILE_SIZE,
                 {Put(140, "smtp.example"), Put(200, "login"), Put(240, "pw"), Put(270, "pop.example:1110"),
                  Put(330, "popuser"), Put(370, "poppw"), Put(400, {0x03, 15})});
    Pop3Account a;
    pop3c_account_of(&pop, &a);
    EXPECT_EQ("pop.example:1110", a.hosts);
    EXPECT_EQ("popuser", a.user);
    EXPECT_EQ("poppw", a.password);
    EXPECT_EQ(POP3C_RECONNECT | POP3C_APOP, a.flags);
    EXPECT_EQ(15, a.interval_minutes);
    // The record pointer leads back to the account itself, so that a log-in can mark it.
    EXPECT_EQ(&pop, a.record);

    MailAccount uucp{};
    t = mail_account_transport(&uucp);
    t.set_directory("/var/spool/uucp/");
    t.set_uucp_system("gatewayhost");
    t.set_uucp_peer("peerhost");
    t.set_uucp_grade('N');
    t.set_uucp_scheme(2);
    expect_image(uucp.bytes, MAIL_ACCOUNT_FILE_SIZE,
                 {Put(140, "/var/spool/uucp/"), Put(220, "gatewayhost"), Put(260, "peerhost"), Put(320, {'N', 2})});

    MailAccount gateway{};
    t = mail_account_transport(&gateway);
    // The packet kind and the three switches end up in two bytes, 0xC9 at 220 and 0x01 at 240, so
    // a setter must keep the bits its neighbours have set.
    t.set_packet_kind(3);
    t.set_to_uucp(1);
    t.set_attribute_extended(1);
    t.set_packet_password("secret");
    t.set_no_internet_headers(1);
    t.set_second_user("second");
    expect_image(gateway.bytes, MAIL_ACCOUNT_FILE_SIZE,
                 {Put(220, {0xC9}), Put(231, "secret"), Put(240, {0x01}), Put(280, "second")});
}

} // namespace
