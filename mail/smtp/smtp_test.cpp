// The SMTP client against a scripted server on the in-memory pair: the whole dialogue byte for byte,
// the mapping of every reply code, authentication with its log lines masked, hostile replies, kept
// connections, and the kept session of the send phase ended once by the task runner.
#include "mail/smtp/smtp.h"
#include "mail/smtp/smtp_test_util.h"

#include "run/tasks.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <list>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

// The session under test holds one end of an in-memory pair, and a stub thread answers on the
// other. SmtpStub can be neither copied nor moved, and its thread keeps its address, so the stubs
// live in a list, where elements stay put.
struct SmtpClient : ::testing::Test {
    SmtpClientSession session;
    std::list<SmtpStub> stubs;

    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    void SetUp() override { fresh(); }
    void TearDown() override { end_all(); }
    // Closing the session's end first makes a stub still waiting for a command see the close and
    // finish; clearing the list joins the threads and would otherwise wait for the stub's own
    // deadline. Ends from index smtp_stub_connects on were never handed to a session, so they are
    // closed here.
    void end_all() {
        net_close(&session.conn);
        for (size_t i = size_t(smtp_stub_connects); i < smtp_stub_ends.size(); i++)
            net_close(&smtp_stub_ends[i]);
        stubs.clear();
    }
    // A new session and no servers: each case of a table starts here.
    void fresh() {
        // Must come before the two resets below: end_all uses the list of ends and the counter to
        // find the ends that no session took.
        end_all();
        smtp_stub_ends.clear();
        smtp_stub_connects = 0;
        support_log_clear();
        session = SmtpClientSession{};
        session.connect = smtp_stub_connect;
        session.log = support_log_record;
        // With the defaults of 90, 60 and 120 seconds a reply that never comes would hold the test
        // up for a minute or more.
        session.options.greeting_seconds = 2;
        session.options.command_seconds = 2;
        session.options.end_seconds = 2;
        net_start(1, 1, 0, nullptr);
    }
    // A server with this script for the next connect.
    SmtpStub& serve(std::vector<std::string> script) {
        // Ends are handed out by smtp_stub_connect in the order of the serve calls. The client's
        // end passes to the session that connects; the stub keeps the other and closes it when
        // joined.
        NetConnection *a, *b;
        net_memory_pair(&a, &b);
        smtp_stub_ends.push_back(a);
        stubs.emplace_back();
        stubs.back().start(b, std::move(script));
        return stubs.back();
    }
    // The client side closes; the server's record is complete once it has seen that.
    std::string finish(SmtpStub& s) {
        // The close ends the stub's receive loop, and the join makes its last writes to received
        // visible here. Reading the record before the join would race with the stub's thread.
        net_close(&session.conn);
        s.join();
        return s.received;
    }
};

// First in the scripts that get past the greeting, because the stub sends its first reply before
// it has read anything.
const std::string greeting = "220 mx.example ESMTP\r\n";

// RFC 2195's example challenge, user and secret; the answer as Python's hmac and base64 make it.
const std::string cram_challenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5jb20+";
const std::string cram_answer = "dGltIGRhODU2OGVkMmRiNGRiZmFlZWMxY2M1MmJkMjY5Y2Nm";

// The script has twelve replies for eleven exchanges: the greeting goes out unasked, then come one
// for each command line, one for the CRAM-MD5 answer and one for the whole text at its dot line.
TEST_F(SmtpClient, WholeDialogueWithCramMd5) {
    SmtpStub& s = serve({greeting, "250-mx.example\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN CRAM-MD5\r\n",
                     "334 " + cram_challenge + "\r\n", "235 ok\r\n", "250 reset\r\n", "250 sender\r\n",
                     "250 one\r\n", "250 two\r\n", "354 go\r\n", "250 queued\r\n", "250 reset\r\n", "221 bye\r\n"});
    ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "tim", "tanstaaftanstaaf"), SMTPC_OK);
    // PLAIN is offered too but has no capability bit. LOGIN stands before CRAM-MD5 in the offer,
    // yet the dialogue below goes through CRAM-MD5: the client's preference decides, not the
    // server's order.
    EXPECT_EQ(session.capabilities, SMTPC_CAP_LOGIN | SMTPC_CAP_CRAM_MD5 | SMTPC_CAP_8BITMIME);
    const char* more[] = {"b@y.example", nullptr};
    ASSERT_EQ(smtpc_envelope(&session, "ivan", "gate.example", "a@x.example", more), SMTPC_OK);
    // The doubled dot has to arrive still doubled, since the client sends the text as it stands.
    // The text ends its own line, so the end adds just the dot line.
    std::string text = "Subject: t\r\n\r\n..leading dot\r\n";
    ASSERT_EQ(smtpc_send_text(&session, text.data(), text.size()), 0);
    ASSERT_EQ(smtpc_end_data(&session), SMTPC_OK);
    smtpc_quit(&session);
    EXPECT_EQ(session.conn, nullptr);
    EXPECT_TRUE(session.host.empty());
    // The session is already closed by smtpc_quit, so here finish serves to join the stub and
    // fetch its record.
    EXPECT_EQ(finish(s), "EHLO gate.example\r\nAUTH CRAM-MD5\r\n" + cram_answer +
                             "\r\nRSET\r\nMAIL FROM:<ivan@gate.example>\r\nRCPT TO:<a@x.example>\r\n"
                             "RCPT TO:<b@y.example>\r\nDATA\r\nSubject: t\r\n\r\n..leading dot\r\n.\r\n"
                             "RSET\r\nQUIT\r\n");
    std::string log = support_log_text();
    EXPECT_EQ(log.find(cram_answer), std::string::npos) << log;
    // Masking keeps the length: the log shows as many "x" as the answer has characters.
    EXPECT_NE(log.find("S " + std::string(cram_answer.size(), 'x')), std::string::npos) << log;
    EXPECT_NE(log.find("SMTP session with mx.example ended"), std::string::npos) << log;
}

// The last line of a reply has a space after its code where the others have a hyphen. AUTH stands
// only there, so a client that looked for it in continuation lines alone would send no log-in.
TEST_F(SmtpClient, AuthLoginNamedOnlyOnTheLastEhloLine) {
    SmtpStub& s = serve({greeting, "250-mx.example\r\n250-SIZE 100\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n",
                     "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"});
    ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "ivan", "s3cret!"), SMTPC_OK);
    EXPECT_EQ(session.capabilities, SMTPC_CAP_LOGIN);
    // User and password go as separate base64 lines, each after a 334 of the server.
    EXPECT_EQ(finish(s), "EHLO gate.example\r\nAUTH LOGIN\r\naXZhbg==\r\nczNjcmV0IQ==\r\n");
    std::string log = support_log_text();
    // The password is looked for in the clear as well as encoded, so a log line written before the
    // encoding would be caught too.
    for (const char* secret : {"aXZhbg==", "czNjcmV0IQ==", "s3cret!"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    // The command itself names only the method and stays readable; the line feed in the pattern
    // shows that nothing follows it.
    EXPECT_NE(log.find("S AUTH LOGIN\n"), std::string::npos) << log;
}

TEST_F(SmtpClient, OpeningOutcomes) {
    // The field sent is the server's whole record, so a command too many fails as surely as one
    // too few. In this table the connection survives just where the result is SMTPC_OK. A 504 to
    // AUTH comes out of smtpc_open as SMTPC_LOST, although smtpc_read_reply maps 504 to
    // SMTPC_PROTOCOL.
    struct Case {
        const char* what;
        std::vector<std::string> script;
        const char* user;
        int result;
        std::string sent;
        bool connected;
    } cases[] = {
        {.what = "EHLO not understood: HELO, and no AUTH",
         .script = {greeting, "502 no\r\n", "250 hello\r\n"},
         .user = "ivan",
         .result = SMTPC_OK,
         .sent = "EHLO gate.example\r\nHELO gate.example\r\n",
         .connected = true},
        {.what = "no AUTH offered: none tried",
         .script = {greeting, "250 mx.example\r\n"},
         .user = "ivan",
         .result = SMTPC_OK,
         .sent = "EHLO gate.example\r\n",
         .connected = true},
        {.what = "a wrong password",
         .script = {greeting, "250 AUTH LOGIN\r\n", "334 x\r\n", "334 y\r\n", "535 5.7.8 no\r\n"},
         .user = "ivan",
         .result = SMTPC_AUTH_REFUSED,
         .sent = "EHLO gate.example\r\nAUTH LOGIN\r\naXZhbg==\r\ncHc=\r\n",
         .connected = false},
        {.what = "AUTH not continued",
         .script = {greeting, "250 AUTH CRAM-MD5\r\n", "504 no\r\n"},
         .user = "ivan",
         .result = SMTPC_LOST,
         .sent = "EHLO gate.example\r\nAUTH CRAM-MD5\r\n",
         .connected = false},
        {.what = "a 421 greeting", .script = {"421 busy\r\n"}, .user = "", .result = SMTPC_LOST, .sent = "", .connected = false},
        {.what = "a refusing greeting", .script = {"554 no\r\n"}, .user = "", .result = SMTPC_REFUSED, .sent = "", .connected = false},
        {.what = "a greeting without digits", .script = {"hello there\r\n"}, .user = "", .result = SMTPC_PROTOCOL, .sent = "", .connected = false},
        {.what = "silence after the greeting",
         .script = {greeting, ""},
         .user = "",
         .result = SMTPC_LOST,
         .sent = "EHLO gate.example\r\n",
         .connected = false},
        {.what = "HELO refused too",
         .script = {greeting, "500 what\r\n", "554 go away\r\n"},
         .user = "",
         .result = SMTPC_REFUSED,
         .sent = "EHLO gate.example\r\nHELO gate.example\r\n",
         .connected = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // The silent server's case has to wait out this time-out in full. It is set after fresh,
        // which puts the options back to two seconds.
        session.options.command_seconds = 1;
        SmtpStub& s = serve(c.script);
        EXPECT_EQ(smtpc_open(&session, "mx.example", "gate.example", c.user, "pw"), c.result);
        // Looked at before finish, which closes the connection itself.
        EXPECT_EQ(session.conn != nullptr, c.connected);
        EXPECT_EQ(finish(s), c.sent);
    }
}

// Every reply code as smtpc_read_reply maps it, with the state bits that change the mapping.
TEST_F(SmtpClient, ReplyCodes) {
    // The field closed tells whether smtpc_read_reply gave up the connection. The state bits
    // matter for the same code: 501 in the envelope refuses one address and keeps the connection,
    // while 501 elsewhere is a protocol error and closes it. With SMTPC_EHLO_SENT even "hello"
    // leaves it open, so that HELO can follow.
    struct Case {
        std::string reply;
        uint8_t state;
        int result;
        bool closed;
    } cases[] = {
        {"220 hi", 0, SMTPC_OK, false},          {"221 bye", 0, SMTPC_OK, false},
        {"235 ok", 0, SMTPC_OK, false},          {"250 ok", 0, SMTPC_OK, false},
        {"251 forwarded", 0, SMTPC_OK, false},   {"354 go", 0, SMTPC_OK, false},
        {"334 abc", 0, SMTPC_CONTINUE, false},   {"421 closing", 0, SMTPC_LOST, true},
        {"450 busy", 0, SMTPC_TRANSIENT, false}, {"451 error", 0, SMTPC_TRANSIENT, false},
        {"452 full", 0, SMTPC_TRANSIENT, false}, {"454 tls", 0, SMTPC_TRANSIENT, false},
        {"500 what", 0, SMTPC_PROTOCOL, true},   {"502 no", SMTPC_EHLO_SENT, SMTPC_PROTOCOL, false},
        {"501 syntax", SMTPC_ENVELOPE, SMTPC_REFUSED, false},
        {"501 syntax", 0, SMTPC_PROTOCOL, true}, {"504 param", SMTPC_ENVELOPE, SMTPC_PROTOCOL, true},
        {"535 bad", 0, SMTPC_AUTH_REFUSED, false}, {"530 auth first", 0, SMTPC_REFUSED, false},
        {"521 no mail", 0, SMTPC_REFUSED, false},  {"550 no user", 0, SMTPC_REFUSED, false},
        {"551 not here", 0, SMTPC_REFUSED, false}, {"552 too big", 0, SMTPC_REFUSED, false},
        {"553 bad name", 0, SMTPC_REFUSED, false}, {"554 5.7.1 relay denied", 0, SMTPC_REFUSED, false},
        {"556 no domain", 0, SMTPC_REFUSED, false}, {"299 odd", 0, SMTPC_PROTOCOL, true},
        {"no digits", 0, SMTPC_PROTOCOL, true},    {"25", 0, SMTPC_PROTOCOL, true},
        {"hello", SMTPC_EHLO_SENT, SMTPC_PROTOCOL, false},
        {"250-first\r\n250-second\r\n250 last", 0, SMTPC_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        NetConnection *a, *b;
        net_memory_pair(&a, &b);
        fresh();
        // The connection is put in by hand instead of through smtpc_open, so no greeting or EHLO
        // comes first and the state bits can be chosen freely. The line reader must then be bound
        // to it by hand as well.
        session.conn = a;
        net_line_reader_init(&session.reader, a);
        session.state = c.state;
        std::string line = c.reply + "\r\n";
        // The reply is in the pair before the read starts, so these cases need neither a stub nor
        // a thread.
        ASSERT_EQ(net_send_all(b, line.data(), line.size(), deadline_make(100)), 0);
        EXPECT_EQ(smtpc_read_reply(&session, 1), c.result);
        EXPECT_EQ(session.conn == nullptr, c.closed);
        net_close(&session.conn);
        // This end was never listed in smtp_stub_ends, so end_all would not close it.
        net_close(&b);
    }
}

TEST_F(SmtpClient, LongAndEndlessReplies) {
    NetConnection *a, *b;
    // One thread plays both sides, so each send has to complete before anything is read from the
    // pair.
    net_memory_pair(&a, &b, 1 << 20);
    session.conn = a;
    net_line_reader_init(&session.reader, a);
    // A 6,000-byte line is cut to the buffer; what follows is the next reply, read as it should be.
    std::string big = "250 " + std::string(5996, 'x') + "\r\n354 go\r\n";
    ASSERT_EQ(net_send_all(b, big.data(), big.size(), deadline_make(100)), 0);
    EXPECT_EQ(smtpc_read_reply(&session, 1), SMTPC_OK);
    // Of the 6,000 characters 4,095 are kept, which with the closing NUL fill the 4,096 bytes; the
    // other 1,905 are dropped.
    EXPECT_EQ(strlen(session.line), size_t(SMTPC_LINE_SIZE - 1));
    // This works only if the first read skipped the long line up to its end. Otherwise the
    // left-over "x" characters would be taken for a reply without a code.
    EXPECT_EQ(smtpc_read_reply(&session, 1), SMTPC_OK);
    EXPECT_STREQ(session.line, "354 go");
    // Continuation lines without end: the reply is given up.
    std::string endless;
    // The 150 lines go past SMTPC_MAX_REPLY_LINES, which is 100, so the limit is met before the
    // lines run out. Running out of lines would end in a time-out and give SMTPC_LOST instead.
    for (int i = 0; i < 150; i++)
        endless += "250-more\r\n";
    ASSERT_EQ(net_send_all(b, endless.data(), endless.size(), deadline_make(100)), 0);
    EXPECT_EQ(smtpc_read_reply(&session, 1), SMTPC_PROTOCOL);
    EXPECT_EQ(session.conn, nullptr);
    net_close(&b);
}

// Gives the code of an extended key, such as NET_ABORT_KEY, and 0 for an ordinary character or
// when no key is there, so plain typing does not stop a wait.
int alt_t_key(void* window) {
    KeyEvent key;
    if (window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) != 1) return 0;
    return (key.flags & KEY_EXTENDED) ? int(key.code) : 0;
}

TEST_F(SmtpClient, AltTDuringAWaitEndsTheSession) {
    // The in-memory console lets the test push the key itself, with no terminal needed.
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    ConsoleWindow* w = window_create(2, 1, 18, 80, 0, 0, 1);
    ASSERT_TRUE(w);
    const NetHooks keys{.key = alt_t_key};
    net_set_hooks(&keys);
    session.window = w;
    // Far longer than the wait allowed below, so that an end by time-out cannot pass for an end by
    // the key.
    session.options.command_seconds = 30;
    SmtpStub& s = serve({greeting, ""}); // no answer to EHLO
    std::thread press([] {
        // With no descriptors poll is a plain sleep of 200 ms, which gives smtpc_open time to send
        // EHLO and start waiting for the reply.
        poll(nullptr, 0, 200);
        console_memory_push_key(KEY_EXTENDED, NET_ABORT_KEY);
    });
    // A deadline of zero from now stands for the present moment; the difference of two of them is
    // the time spent.
    Deadline before = deadline_make(0);
    EXPECT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_LOST);
    press.join();
    EXPECT_LT(deadline_make(0) - before, 500) << "ended by the key, not the time-out";
    EXPECT_NE(support_log_text().find("SMTP error with mx.example: stopped with Alt+T."), std::string::npos) << support_log_text();
    finish(s);
    // The hook table is a local of this test, and later tests run without a key hook, so it is
    // taken out before the test returns.
    net_set_hooks(nullptr);
    // The session is a member of the fixture and outlives the window, so it gives up the pointer
    // before the windows are closed.
    session.window = nullptr;
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

TEST_F(SmtpClient, EnvelopeRefusals) {
    // The last reply of each script is the one that fails, and last_sent is the command it
    // answers: the record must end there, with no further command after the refusal.
    struct Case {
        const char* what;
        std::vector<std::string> replies; // after the greeting and EHLO
        int result;
        std::string last_sent;
    } cases[] = {
        {"a recipient refused", {"250 r\r\n", "250 s\r\n", "550 no such user\r\n"}, SMTPC_REFUSED, "RCPT TO:<a@x.example>\r\n"},
        {"relaying denied", {"250 r\r\n", "250 s\r\n", "554 5.7.1 relay access denied\r\n"}, SMTPC_REFUSED, "RCPT TO:<a@x.example>\r\n"},
        {"the sender refused", {"250 r\r\n", "553 bad sender\r\n"}, SMTPC_REFUSED, "MAIL FROM:<ivan@gate.example>\r\n"},
        {"a recipient for later", {"250 r\r\n", "250 s\r\n", "451 try later\r\n"}, SMTPC_TRANSIENT, "RCPT TO:<a@x.example>\r\n"},
        {"a malformed address", {"250 r\r\n", "250 s\r\n", "501 syntax\r\n"}, SMTPC_REFUSED, "RCPT TO:<a@x.example>\r\n"},
        {"closing in the envelope", {"250 r\r\n", "421 bye\r\n"}, SMTPC_LOST, "MAIL FROM:<ivan@gate.example>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::vector<std::string> script = {greeting, "250 mx\r\n"};
        script.insert(script.end(), c.replies.begin(), c.replies.end());
        SmtpStub& s = serve(script);
        ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_OK);
        EXPECT_EQ(smtpc_envelope(&session, "ivan", "gate.example", "a@x.example", nullptr), c.result);
        std::string sent = finish(s);
        // After a refusal DATA must not go out, or the server could take the text for an envelope
        // that the caller was told had failed.
        EXPECT_EQ(sent.find("DATA"), std::string::npos) << sent;
        // Reports a record shorter than the expected ending, for which the subtraction in the next
        // check would wrap around.
        EXPECT_GE(sent.size(), c.last_sent.size());
        EXPECT_EQ(sent.substr(sent.size() - c.last_sent.size()), c.last_sent) << sent;
    }
}

TEST_F(SmtpClient, UnsafeAddressesAreNeverSent) {
    // 250 characters and the five of "@b.ex" make 255, one more than SMTPC_MAX_ADDRESS allows. The
    // last check of this test passes the first 254 of them, which are accepted.
    std::string long_address = std::string(250, 'a') + "@b.ex";
    // Put between the brackets unchecked, the first sender would close its own command and add a
    // recipient line. In the long-sender case neither part is over the limit, but 250 + 1 + 12
    // characters make 263 once joined with "@".
    struct Case {
        const char* what;
        std::string user, domain, recipient;
    } cases[] = {
        {"a line break in the sender", "a@b>\r\nRCPT TO:<c", "d.example", "x@y.example"},
        {"a bracket in a recipient", "ivan", "gate.example", "x@y.example> NOTIFY=NEVER"},
        {"an opening bracket", "ivan", "gate.example", "<x@y.example"},
        {"a line feed alone", "ivan", "gate.example", "x@y.example\nDATA"},
        {"an address over 254 characters", "ivan", "gate.example", long_address},
        {"a sender over 254 characters", std::string(250, 'a'), "gate.example", "x@y.example"},
        {"an empty recipient", "ivan", "gate.example", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // This server would agree to the whole envelope, so a refusal can come only from the
        // client's own check.
        SmtpStub& s = serve({greeting, "250 mx\r\n", "250 r\r\n", "250 s\r\n", "250 t\r\n", "354 go\r\n"});
        ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_OK);
        EXPECT_EQ(smtpc_envelope(&session, c.user.c_str(), c.domain.c_str(), c.recipient.c_str(), nullptr),
                  SMTPC_REFUSED);
        // Not even RSET is sent, although the fault is mostly in the recipient, which comes after
        // the sender: the addresses are checked before the first command goes out.
        EXPECT_EQ(finish(s), "EHLO gate.example\r\n") << "nothing of the envelope went";
    }
    EXPECT_EQ(smtp_address_acceptable("a@b", 3), 1);
    // The length is passed along, so the check has to look past the NUL instead of stopping there
    // as at the end of a string.
    EXPECT_EQ(smtp_address_acceptable("a\0b", 3), 0);
    EXPECT_EQ(smtp_address_acceptable(long_address.c_str(), 254), 1);
}

// The end of the text adds no empty line after a text that ended its own.
TEST_F(SmtpClient, EndOfTextAfterEveryKindOfLastLine) {
    // Each piece is one smtpc_send_text call. "a\r" and "\n" split the line end over two calls, so
    // the session must carry the last two bytes across; an empty piece must leave them alone. They
    // start as CR LF, which is why no text at all gives a bare dot line. A lone LF does not count
    // as a line end.
    struct Case {
        std::vector<std::string> pieces;
        std::string data;
    } cases[] = {
        {{"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
        {{"a\r\nb"}, "a\r\nb\r\n.\r\n"},
        {{}, ".\r\n"},
        {{"a\r", "\n"}, "a\r\n.\r\n"},
        {{"a\r\n", ""}, "a\r\n.\r\n"},
        {{"a\n"}, "a\n\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        fresh();
        SmtpStub& s = serve({greeting, "250 mx\r\n", "250 r\r\n", "250 s\r\n", "250 t\r\n", "354 go\r\n", "250 ok\r\n"});
        ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_OK);
        // Empty user and domain make the null sender, "MAIL FROM:<>"; an empty recipient, by
        // contrast, is refused.
        ASSERT_EQ(smtpc_envelope(&session, "", "", "x@y.example", nullptr), SMTPC_OK);
        std::string all;
        for (const std::string& p : c.pieces) {
            ASSERT_EQ(smtpc_send_text(&session, p.data(), p.size()), 0);
            all += p;
        }
        EXPECT_EQ(smtpc_end_data(&session), SMTPC_OK);
        std::string sent = finish(s);
        EXPECT_EQ(sent, "EHLO gate.example\r\nRSET\r\nMAIL FROM:<>\r\nRCPT TO:<x@y.example>\r\nDATA\r\n" + c.data)
            << all;
    }
}

TEST_F(SmtpClient, KeptConnectionReusedAndRenewedAfterAnIdleClose) {
    // "CLOSE" makes the stub close its end straight after the 421 before it, without waiting for
    // another line.
    SmtpStub& first = serve({greeting, "250 mx\r\n", "421 4.4.2 idle too long\r\n", "CLOSE"});
    ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_OK);
    // The same host again while connected: nothing is sent.
    ASSERT_EQ(smtpc_open(&session, "MX.example", "gate.example", "", ""), SMTPC_OK);
    // The second open spelled the host in other letter case and still counted as the same host.
    EXPECT_EQ(smtp_stub_connects, 1);
    // The server says goodbye and closes while the session is idle (the stub sends its 421 on the
    // next line it gets, so the client's probe line comes first).
    const char* probe = "NOOP\r\n";
    // Sent on the connection directly, past the session, so the session knows nothing of the 421
    // that now waits unread.
    ASSERT_EQ(net_send_all(session.conn, probe, strlen(probe), deadline_make(100)), 0);
    // After the join the 421 has been sent and the server's end is closed. Without it the next
    // open might look too early, find the connection still quiet and keep it.
    first.join();
    SmtpStub& second = serve({greeting, "250 mx\r\n"});
    ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_OK);
    EXPECT_EQ(smtp_stub_connects, 2) << "connected again";
    EXPECT_EQ(finish(second), "EHLO gate.example\r\n");
}

TEST_F(SmtpClient, AfterAFailedConnectTheSessionRefusesUntilItsEnd) {
    // No server was set up, so smtp_stub_connect has no end to give and returns null.
    ASSERT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_NO_CONNECTION);
    EXPECT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_LOST);
    // The counter moves only when an end is handed out, so it stays 0 however often a connect was
    // tried.
    EXPECT_EQ(smtp_stub_connects, 0);
    // Quitting makes the session forget the host of the failed connect; only then does an open try
    // to connect again.
    smtpc_quit(&session);
    SmtpStub& s = serve({greeting, "250 mx\r\n"});
    EXPECT_EQ(smtpc_open(&session, "mx.example", "gate.example", "", ""), SMTPC_OK);
    finish(s);
    EXPECT_NE(support_log_text().find("SMTP error with mx.example: cannot connect."), std::string::npos) << support_log_text();
}

TEST(ProtoSendCommand, LogInDataIsMasked) {
    // The command word is kept as written, in either case, and its argument is masked one for one:
    // "ivan 0123abcd" becomes 13 "x", the space included. Without PROTO_SECRET an encoded log-in
    // line would look like any other command.
    struct Case {
        const char* line;
        uint32_t flags;
        const char* logged;
    } cases[] = {
        {"USER ivan", 0, "S USER xxxx"},       {"user ivan", 0, "S user xxxx"},
        {"PASS secret", 0, "S PASS xxxxxx"},   {"APOP ivan 0123abcd", 0, "S APOP xxxxxxxxxxxxx"},
        {"AUTH LOGIN", 0, "S AUTH LOGIN"},     {"aXZhbg==", PROTO_SECRET, "S xxxxxxxx"},
        {"MAIL FROM:<a@b>", 0, "S MAIL FROM:<a@b>"},
    };
    for (const Case& c : cases) {
        NetConnection *a, *b;
        net_memory_pair(&a, &b);
        support_log_clear();
        EXPECT_EQ(proto_send_command(&a, support_log_record, c.flags, deadline_make(100), "%s", c.line), 0);
        EXPECT_EQ(support_log_text(), std::string(c.logged) + "\n") << "one line";
        char got[64] = {};
        // Two more than the line for CR LF. The bytes sent are the real ones; masking touches the
        // log alone.
        EXPECT_EQ(net_recv(b, got, sizeof got - 1, deadline_make(100)), long(strlen(c.line) + 2));
        EXPECT_EQ(std::string(got), std::string(c.line) + "\r\n");
        net_close(&a);
        net_close(&b);
    }
    // A line break of the text's own: nothing is sent and the connection is closed.
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    // The break comes in through an argument, so the check has to be made on the formatted line;
    // the format itself is harmless. The null log function turns logging off.
    EXPECT_EQ(proto_send_command(&a, nullptr, 0, deadline_make(100), "RCPT TO:<%s>", "x\r\nDATA"), -1);
    EXPECT_EQ(a, nullptr);
    char got[8];
    // The other end finds the close without a single byte before it, so not even the part ahead of
    // the break was sent.
    EXPECT_EQ(net_recv(b, got, sizeof got, deadline_make(100)), NET_CLOSED);
    net_close(&b);
}

// ---- the kept session of the send phase

std::atomic<int> g_mails_sent{0};
// The first task finds its kind slot empty and leaves a new session there; later ones take that
// session up again. The task never frees it: that is left to smtpc_task_cleanup.
void mail_task(void* start) {
    auto* r = static_cast<ThreadStartRecord*>(start);
    auto* s = static_cast<SmtpClientSession*>(*r->connection);
    if (!s) {
        s = new SmtpClientSession;
        s->connect = smtp_stub_connect;
        s->log = support_log_record;
        *r->connection = s;
    }
    const char* text = "Subject: kept\r\n\r\nbody\r\n";
    // The steps run in order and stop at the first failure, so a mail is counted only once the
    // server has accepted its text. For a kept session the open sends nothing.
    if (smtpc_open(s, "mx.example", "gate.example", "", "") == SMTPC_OK &&
        smtpc_envelope(s, "ivan", "gate.example", "a@x.example", nullptr) == SMTPC_OK &&
        smtpc_send_text(s, text, strlen(text)) == 0 && smtpc_end_data(s) == SMTPC_OK)
        g_mails_sent++;
    task_finish(r);
}

TEST_F(SmtpClient, TaskRunnerEndsTheKeptSessionOnceAtTheEndOfThePhase) {
    std::vector<std::string> script = {greeting, "250 mx\r\n"};
    // Five replies a mail: RSET, MAIL, RCPT, DATA and the dot line. Greeting and EHLO reply stand
    // in the script only once, before the loop.
    for (int i = 0; i < 3; i++)
        script.insert(script.end(), {"250 r\r\n", "250 s\r\n", "250 t\r\n", "354 go\r\n", "250 queued\r\n"});
    // For the RSET and QUIT with which the cleanup ends the session.
    script.insert(script.end(), {"250 r\r\n", "221 bye\r\n"});
    SmtpStub& s = serve(script);
    TaskHandlerTables tables;
    tables.threads[TASK_KIND_MAIL] = mail_task;
    tables.cleanups[TASK_KIND_MAIL] = smtpc_task_cleanup; // as tavw's main sets it
    TaskLimits limits;
    // One mail task at a time, so that the three can share one session; just one server is ready,
    // and a second session would get no connection.
    limits.limit[TASK_KIND_MAIL] = 1;
    TaskList list;
    for (int i = 0; i < 3; i++)
        append_task(list, TASK_KIND_MAIL, nullptr, 0);
    g_mails_sent = 0;
    run_tasks(list, 1, limits, tables);
    EXPECT_EQ(g_mails_sent.load(), 3);
    EXPECT_EQ(smtp_stub_connects, 1);
    // No finish is needed: the fixture's own session was never connected, and the cleanup has
    // closed the kept one.
    s.join();
    std::string mail = "RSET\r\nMAIL FROM:<ivan@gate.example>\r\nRCPT TO:<a@x.example>\r\nDATA\r\n"
                       "Subject: kept\r\n\r\nbody\r\n.\r\n";
    EXPECT_EQ(s.received, "EHLO gate.example\r\n" + mail + mail + mail + "RSET\r\nQUIT\r\n");
}

} // namespace
