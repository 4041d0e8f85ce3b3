// The POP3 session frame by frame on the in-memory pair: log-in and its refusals, the transaction
// commands with their edge cases, the messages as sent, the commit after QUIT, and the log.
#include "mail/pop3d/pop3d_test_util.h"

#include "run/runstate.h"
#include "core/crypto/md5.h"
#include "core/os/wake.h"

#include <chrono>
#include <sstream>

namespace {

using Pop3dSessionTest = Pop3dTest;

// The second text holds the lines that need care on the way out: a lone dot, a line starting with
// two dots, and a body line that begins like an mbox separator. The third has a header line of
// over 3000 characters and three numbered body lines for TOP to cut between. Tests address these
// by position, so order and wording matter.
const std::vector<std::string> three = {
    "Subject: one\nFrom: a@example.org\n\nfirst body\n",
    "Subject: two\n\n.\n..twice\nFrom here on\n",
    "Subject: three\nX-Long: " + std::string(3000, 'L') + "\n\nline 1\nline 2\nline 3\n",
};

TEST_F(Pop3dSessionTest, GreetingCarriesTheTimeStampAndCapaItsList) {
    // Both values go into the time stamp, as <sequence.start_time@host>, so they must be set
    // before start() reads the greeting.
    options.sequence = 7;
    options.start_time = 1797688800;
    EXPECT_EQ(start(), "+OK Corvane POP3 server ready <7.1797688800@pop.example.org>");
    EXPECT_EQ(say("CAPA"), "+OK capability list follows");
    EXPECT_EQ(body(), "TOP\r\nUIDL\r\nUSER\r\nEXPIRE 1 USER\r\nIMPLEMENTATION Corvane 2.26\r\n");
    mailbox("alice", three);
    log_in();
    // Asked again after the log-in, CAPA differs in one line: EXPIRE 1 USER has become EXPIRE 30.
    EXPECT_EQ(say("CAPA"), "+OK capability list follows");
    EXPECT_EQ(body(), "TOP\r\nUIDL\r\nUSER\r\nEXPIRE 30\r\nIMPLEMENTATION Corvane 2.26\r\n");
}

TEST_F(Pop3dSessionTest, AuthorizationStateReplies) {
    start();
    // The cases share one session and run in order. PASS without a USER before it gets err(6), but
    // after the accepted "user alice" an empty PASS gets err(7). USERS is refused like FROB, so a
    // keyword must match whole and not by its beginning; its letter case does not matter.
    struct Case {
        const char* line;
        std::string reply;
    } cases[] = {
        {.line = "USER", .reply = err(4)},
        {.line = "PASS Secret-1", .reply = err(6)},
        {.line = "STAT", .reply = err(15)},
        {.line = "RETR 1", .reply = err(15)},
        {.line = "APOP alice", .reply = err(13)},
        {.line = "FROB", .reply = err(33)},
        {.line = "USERS alice", .reply = err(33)},
        {.line = "user alice", .reply = ok(5)},
        {.line = "PASS", .reply = err(7)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(say(c.line), c.reply) << c.line;
}

TEST_F(Pop3dSessionTest, RefusedLogInsLookAlikeWaitAndTheThirdEndsTheSession) {
    options.failure_delay_ms = 150;
    start();
    // An unknown user, a wrong password, and a switched-off user with a wrong password.
    const char* tries[][2] = {{"nobody", "x"}, {"alice", "secret-1"}, {"off", "wrong"}};
    // The clock starts after the reply to USER, so only the wait before the refusal of PASS is
    // measured. The same reply number and the same least delay for all three keep a client from
    // telling which names exist.
    for (auto& t : tries) {
        ASSERT_EQ(say(std::string("USER ") + t[0]), ok(5));
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(say(std::string("PASS ") + t[1]), err(11)) << t[0];
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150)) << t[0];
    }
    EXPECT_EQ(line(), "") << "closed after the third";
}

// The wait is set to 30 seconds and the bound to 10, so the test passes only if the stop cuts the
// wait short and not because the wait ran out.
TEST_F(Pop3dSessionTest, AStopEndsTheFailureWaitEarly) {
    options.failure_delay_ms = 30000;
    start();
    say("USER alice");
    // Sent without reading the reply, because the stopper thread has to be running while the
    // session is still waiting.
    send("PASS wrong\r\n");
    auto before = std::chrono::steady_clock::now();
    std::thread stopper([this] {
        // The condition is never true, so this serves as a pause that lets the session get into
        // its failure wait before the stop is set.
        wake_wait_for(control_wake(), 200, [] { return false; });
        // The state is set before the notice goes out; a waiter woken first could look at the old
        // state and go back to waiting.
        state_byte = SERVER_STOP_REQUESTED;
        control_notify();
    });
    // The refusal of the password still comes, and the stop's own text follows it.
    EXPECT_EQ(line(), err(11));
    EXPECT_EQ(line(), pop3d_reply_text(3));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    stopper.join();
}

// The switched-off user gets a reply of its own, err(10), but only with the right password; the
// test above shows that a wrong one gets the common err(11). The user "team" gets err(11) even
// with its right password. Only two refusals come before "dom" logs in, which stays below the
// three that end a session.
TEST_F(Pop3dSessionTest, RightPasswordOfASwitchedOffUserAndUsersThatHaveNoMailbox) {
    start();
    struct Case {
        const char* user;
        const char* password;
        std::string reply;
    } cases[] = {
        {.user = "off", .password = "offpw", .reply = err(10)},
        {.user = "team", .password = "teampw", .reply = err(11)},
    };
    for (const Case& c : cases) {
        say(std::string("USER ") + c.user);
        EXPECT_EQ(say(std::string("PASS ") + c.password), c.reply) << c.user;
    }
    say("USER dom");
    EXPECT_EQ(say("PASS dompw"), ok(9)) << "a domain mailbox logs in";
}

TEST_F(Pop3dSessionTest, ApopDigestOverTheTimeStampAndAWrongOneLeavesNoUser) {
    options.sequence = 3;
    options.start_time = 1000;
    start();
    EXPECT_EQ(say("APOP alice 0123456789abcdef0123456789abcdef"), err(11));
    // Had the failed APOP left alice behind as the named user, this right password would log in.
    EXPECT_EQ(say("PASS Secret-1"), err(6)) << "PASS after APOP needs USER again";
    Md5Context c;
    md5_init(&c);
    std::string text = "<3.1000@pop.example.org>Secret-1";
    md5_update(&c, text.data(), text.size());
    uint8_t digest[16];
    md5_final(digest, &c);
    // Sixteen bytes give 32 hex digits, and one more place holds the closing NUL.
    char hex[33];
    digest_to_hex(hex, digest);
    for (char* p = hex; *p; p++)
        *p = char(toupper(static_cast<unsigned char>(*p)));
    EXPECT_EQ(say(std::string("APOP al ") + hex), ok(9)) << "an alias names its user; hex case is free";
}

// The cases build on each other in one session. DELE 2 hides the message from LIST, RETR and UIDL,
// a second DELE 2 is answered with ok(26), and RSET brings it back, so the last LIST 2 gives its
// size again. Number 9 is one past the eight messages. UIDL 0 gets err(25) where LIST 0 gets
// err(19).
TEST_F(Pop3dSessionTest, TransactionEdgeCases) {
    std::vector<std::string> eight;
    for (int i = 0; i < 8; i++)
        eight.push_back("Subject: " + std::to_string(i) + "\n\nbody\n");
    mailbox("alice", eight);
    start();
    log_in();
    struct Case {
        const char* line;
        std::string reply;
    } cases[] = {
        {.line = "LIST 0", .reply = err(19)},
        {.line = "LIST x", .reply = err(19)},
        {.line = "LIST 9", .reply = err(25)},
        {.line = "LIST 8", .reply = "+OK 8 " + std::to_string(pop3d_size(eight[7]))},
        {.line = "STAT 1", .reply = err(17)},
        {.line = "UIDL 2", .reply = "+OK 2 1700000001.501"},
        {.line = "UIDL 0", .reply = err(25)},
        {.line = "RETR", .reply = err(21)},
        {.line = "RETR 9", .reply = err(25)},
        {.line = "TOP 1", .reply = err(30)},
        {.line = "TOP 1 x", .reply = err(30)},
        {.line = "TOP 0 1", .reply = err(29)},
        {.line = "DELE", .reply = err(24)},
        {.line = "DELE 9", .reply = err(25)},
        {.line = "DELE 2", .reply = "+OK message 2 deleted"},
        {.line = "DELE 2", .reply = ok(26)},
        {.line = "LIST 2", .reply = err(18)},
        {.line = "RETR 2", .reply = err(18)},
        {.line = "UIDL 2", .reply = err(25)},
        {.line = "USER alice", .reply = err(16)},
        {.line = "NOOP", .reply = ok(28)},
        {.line = "RSET", .reply = ok(20)},
        {.line = "LIST 2", .reply = "+OK 2 " + std::to_string(pop3d_size(eight[1]))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(say(c.line), c.reply) << c.line;
    std::string before = read_text(dir / "mbox/alice");
    EXPECT_EQ(say("QUIT"), "+OK pop.example.org signing off");
    // The commit comes after the reply to QUIT, so the files may be compared only once the session
    // has ended.
    wait_end();
    EXPECT_EQ(read_text(dir / "mbox/alice"), before) << "DELE 2, RSET, QUIT deletes nothing";
    EXPECT_EQ(index_of("alice").size(), 8u);
}

// Sizes and texts are checked against pop3d_size and pop3d_wire, so STAT, LIST and the RETR reply
// have to agree on one size for each message.
TEST_F(Pop3dSessionTest, MessagesGoOutWithoutTheFromLineAsLocalDeliveryStoredThem) {
    mailbox("alice", three);
    start();
    log_in();
    uint64_t total = 0;
    for (const std::string& t : three)
        total += pop3d_size(t);
    EXPECT_EQ(say("STAT"), "+OK 3 " + std::to_string(total));
    EXPECT_EQ(say("LIST"), "+OK");
    EXPECT_EQ(body(), "1 " + std::to_string(pop3d_size(three[0])) + "\r\n2 " + std::to_string(pop3d_size(three[1])) +
                          "\r\n3 " + std::to_string(pop3d_size(three[2])) + "\r\n");
    for (size_t i = 0; i < three.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(say("RETR " + std::to_string(i + 1)), "+OK " + std::to_string(pop3d_size(three[i])) + " octets");
        std::string got = body();
        EXPECT_EQ(got, pop3d_wire(three[i]));
    }
    EXPECT_EQ(say("TOP 2 0"), "+OK");
    EXPECT_EQ(body(), "Subject: two\r\n\r\n") << "TOP n 0: the header and its empty line";
    EXPECT_EQ(say("TOP 3 2"), "+OK");
    EXPECT_EQ(body(), pop3d_wire(three[2].substr(0, three[2].find("line 3"))));
    EXPECT_EQ(say("UIDL"), "+OK");
    // Each id joins a time and the message number with a dot; the first message is 500 and both
    // parts rise by one for each message.
    EXPECT_EQ(body(), "1 1700000000.500\r\n2 1700000001.501\r\n3 1700000002.502\r\n");
}

TEST_F(Pop3dSessionTest, QuitCommitsDeletionsAndReadMarks) {
    mailbox("alice", three);
    start();
    log_in();
    say("DELE 1");
    say("RETR 3");
    // The text has to be read to its end, or the next say() would take a line of it for the reply
    // to QUIT.
    body();
    EXPECT_EQ(say("QUIT"), "+OK pop.example.org signing off");
    wait_end();
    std::vector<MailboxIndexEntry> now = index_of("alice");
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].message_number(), 501u);
    EXPECT_EQ(now[0].unread(), 1u);
    EXPECT_EQ(now[1].unread(), 0u) << "RETR cleared the new bit";
    std::string file = read_text(dir / "mbox/alice");
    // With the first message cut out of the file, the positions in the index must point to the
    // separator lines where they now stand.
    EXPECT_EQ(file.compare(now[0].position(), 5, "From "), 0);
    EXPECT_EQ(file.compare(now[1].position(), 5, "From "), 0);
    EXPECT_EQ(file.find("Subject: one"), std::string::npos);

    // Only a read mark changed: the index is still written.
    start();
    log_in();
    say("RETR 1");
    body();
    say("QUIT");
    wait_end();
    // Entry 0 is message 501, which was still unread after the first session.
    EXPECT_EQ(index_of("alice")[0].unread(), 0u);
}

TEST_F(Pop3dSessionTest, ASessionThatBreaksOffDeletesNothing) {
    mailbox("alice", three);
    start();
    log_in();
    say("DELE 1");
    say("RETR 2");
    body();
    // The session ends here without QUIT, so neither the deletion nor the read mark may reach the
    // index.
    finish();
    EXPECT_EQ(index_of("alice").size(), 3u);
    EXPECT_EQ(index_of("alice")[1].unread(), 1u);
}

TEST_F(Pop3dSessionTest, ASecondSessionOfOneUserFindsTheMailboxInUse) {
    mailbox("alice", three);
    start();
    log_in();
    // The second session is built by hand on a pair of its own and runs beside the fixture's. Both
    // share the settings and the state byte, as sessions of one server.
    Pop3dSession second = quick();
    NetConnection *c2, *s2;
    net_memory_pair(&c2, &s2);
    second.conn = s2;
    second.settings = settings.get();
    second.state_byte = &state_byte;
    second.host = "pop.example.org";
    std::thread t([&] { pop3d_session_run(&second); });
    NetLineReader r2;
    net_line_reader_init(&r2, c2);
    char text[512];
    auto say2 = [&](const char* l) {
        net_send_all(c2, l, strlen(l), deadline_make(1000));
        long n = net_read_line(&r2, text, sizeof text, deadline_make(1000));
        return n < 0 ? std::string() : std::string(text, size_t(n));
    };
    // Sends nothing and only reads the greeting, so that the later replies line up with their
    // commands.
    say2("");
    EXPECT_EQ(say2("USER alice\r\n"), ok(5));
    EXPECT_EQ(say2("PASS Secret-1\r\n"), err(12));
    EXPECT_EQ(say2("PASS wrong\r\n"), err(11)) << "in use tells nothing without the password";
    // Closing the client's end lets the second session finish; without it the join could wait for
    // a session that waits for a command.
    net_close(&c2);
    t.join();
}

TEST_F(Pop3dSessionTest, SessionLimitAdmitsTheMostConfigured) {
    EXPECT_EQ(start(5).substr(0, 3), "+OK");
    finish();
    // The limit lies between the two starts: 5 is still greeted, 6 gets err(2) and then the closed
    // connection.
    EXPECT_EQ(start(6), err(2));
    EXPECT_EQ(line(), "");
}

TEST_F(Pop3dSessionTest, OtherStoresAndAMessageWhoseFileIsGone) {
    ASSERT_EQ(mkdir((dir / "users/alice").c_str(), 0700), 0);
    // Position and message number are both set to n, the number from which the file name is made:
    // 0x1f gives 1f.msg for kind 0, 10 gives 10.txt for kind 2.
    auto entry = [](int kind, uint32_t n, const std::string& text) {
        MailboxIndexEntry e;
        e.set_storage_kind(uint32_t(kind));
        e.set_position(n);
        e.set_message_number(n);
        e.set_size(pop3d_size(text));
        return e;
    };
    const std::string a = "Subject: kind 0\n\nzero\n", b = "Subject: kind 2\n\nten\n", c = "Subject: gone\n\nx\n";
    write_text(dir / "users/alice/1f.msg", "From x  Sat Dec 19 12:00:00 2026\n" + a);
    write_text(dir / "numbered/10.txt", "From y  Sat Dec 19 12:00:00 2026\n" + b);
    write_text(dir / "numbered/1.txt", "From z  Sat Dec 19 12:00:00 2026\nSubject: not this one\n\n");
    // No file is written for 0x20, so the third entry stands in the index alone.
    write_index("alice", {entry(0, 0x1f, a), entry(2, 10, b), entry(0, 0x20, c)});
    start();
    log_in();
    EXPECT_EQ(say("RETR 1").substr(0, 3), "+OK");
    EXPECT_EQ(body(), pop3d_wire(a));
    EXPECT_EQ(say("RETR 2").substr(0, 3), "+OK");
    EXPECT_EQ(body(), pop3d_wire(b)) << "number 10 is found under its decimal name";
    EXPECT_EQ(say("RETR 3"), err(22));
    EXPECT_EQ(say("LIST 3"), err(18)) << "a message whose file is gone counts as deleted";
    say("QUIT");
    wait_end();
    // The entry without a file is dropped at QUIT though no DELE named it.
    EXPECT_EQ(index_of("alice").size(), 2u);
}

TEST_F(Pop3dSessionTest, NoPasswordOrDigestReachesTheLogAtAnyLevel) {
    mailbox("alice", three);
    for (bool as_x : {false, true}) {
        SCOPED_TRACE(as_x);
        for (uint16_t only : {0x200, 0x400}) {
            settings->record.set_log_mask(uint16_t(only | (as_x ? 0x8000 : 0)));
            // The old log is removed, so that each round is judged by its own lines alone.
            unlink(log_path().c_str());
            start();
            say("USER alice");
            say("PASS Secret-9");
            say("PASS Secret-1");
            say("APOP alice 0123456789abcdef0123456789abcdef");
            say("QUIT");
            wait_end();
            std::string log = read_text(log_path());
            // Proves that the PASS line was logged at all; otherwise the two searches below would
            // pass on an empty log.
            EXPECT_NE(log.find("PASS "), std::string::npos) << log;
            EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
            EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos) << log;
            if (as_x) {
                EXPECT_NE(log.find("PASS xxxxxxxx"), std::string::npos) << log;
            }
        }
    }
}

TEST_F(Pop3dSessionTest, LogLinesCarryTheirLevelCharacter) {
    settings->record.set_log_mask(0x7F00);
    mailbox("alice", three);
    start();
    log_in();
    say("RETR 1");
    body();
    say("DELE 1");
    say("RETR 1");
    say("QUIT");
    wait_end();
    std::string log = read_text(log_path());
    struct Case {
        char character;
        const char* text;
    } cases[] = {
        {.character = '*', .text = "Connection from 127.0.0.1"}, {.character = '>', .text = "alice logged in"},
        {.character = '=', .text = "USER alice"},                {.character = '<', .text = "RETR 1"},
        {.character = '#', .text = "DELE 1"},                    {.character = ']', .text = "+OK maildrop ready"},
    };
    for (const Case& c : cases) {
        bool found = false;
        std::istringstream lines(log);
        // The first character of an empty line reads as NUL, which matches none of the cases.
        for (std::string l; std::getline(lines, l);)
            found = found || (l[0] == c.character && l.find(c.text) != std::string::npos);
        EXPECT_TRUE(found) << c.character << " " << c.text << "\n" << log;
    }
}

TEST_F(Pop3dSessionTest, ALineOverTheLimitIsRefusedWhole) {
    start();
    EXPECT_EQ(say("USER " + std::string(600, 'a')), err(33));
    // Had the tail of the long line been taken as a command, its reply would arrive here in place
    // of the one to NOOP.
    EXPECT_EQ(say("NOOP"), err(15)) << "the rest of the long line was not taken as a command";
}

TEST_F(Pop3dSessionTest, AStopEndsTheSessionWithItsReply) {
    start();
    // No notice is sent here, so the session has to see the changed state by itself while it waits
    // for a command.
    state_byte = SERVER_STOP_REQUESTED;
    EXPECT_EQ(line(), pop3d_reply_text(3));
    EXPECT_EQ(line(), "");
}

} // namespace
