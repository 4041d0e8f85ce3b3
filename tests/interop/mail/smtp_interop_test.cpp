// The SMTP client against postfix (its own main.cf and master.cf, SASL through dovecot) and against a
// Python stub over real sockets. The client logs into a real main log, which is read back for secrets.
#include "mail/smtp/smtp.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/interop/mail/mail_peers.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// The base64 forms of these two stand in TearDown's list and in the AUTH LOGIN case of the stub
// test, so a change here has to be made there as well.
const char* const USER = "ivan";
const char* const PASSWORD = "s3cret!";

// Gives each test its own log file and one client session. TearDown reads that log back, so the
// search for secrets covers each test built on this fixture without the test asking for it.
struct SmtpInterop : ::testing::Test {
    TempDir logs;
    SmtpClientSession session;
    void SetUp() override {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((logs / "tavw.log").c_str());
        log_set_mask(0xFF);
        net_set_timeouts(500, 500);
        // SetUp runs once per test in the same process, so the network is started just when it is
        // not already in state 1.
        if (net_state() != 1) net_start(5, 5, 0, nullptr);
        session.options.greeting_seconds = 5;
        session.options.command_seconds = 5;
        session.options.end_seconds = 5;
    }
    void TearDown() override {
        // Quitting comes before closing the log, so that the lines of the QUIT are searched too,
        // and closing comes before reading, so that the file is complete.
        smtpc_quit(&session);
        log_close();
        std::string log = read_text(logs / "tavw.log");
        // No log of these runs holds log-in data: neither the password, nor AUTH LOGIN's base64 lines,
        // nor a CRAM-MD5 answer (every line sent after "AUTH ..." is x's only).
        for (const char* secret : {PASSWORD, "czNjcmV0IQ==", "aXZhbg==", "wrong"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        // Matches an AUTH line, the 334 reply on the next line and the line sent after that, whose
        // text is group 1. That text must be x's from end to end.
        std::regex after_auth("S AUTH [A-Z-]+\\n[^\\n]*R 334 [^\\n]*\\n[^\\n]*S ([^\\n]*)");
        for (std::sregex_iterator i(log.begin(), log.end(), after_auth), e; i != e; ++i)
            EXPECT_TRUE(std::regex_match((*i)[1].str(), std::regex("x+"))) << (*i)[1].str();
        // The path lies in this fixture's own directory, so the log must not hold on to it after
        // the test.
        log_set_file(nullptr);
    }
    // Sends one mail on an open session. The text must already have CR LF line ends and doubled
    // dots. A refused envelope returns its own code before any text is sent, -1 means the text
    // could not be written, and otherwise the result is the server's answer to the end of the
    // data.
    int send(const char* to, const char* const* more, const std::string& text) {
        int rc = smtpc_envelope(&session, USER, "gate.example", to, more);
        if (rc != SMTPC_OK) return rc;
        if (smtpc_send_text(&session, text.data(), text.size()) != 0) return -1;
        return smtpc_end_data(&session);
    }
};

// Offers two addresses on one postfix: host announces CRAM-MD5 and LOGIN, login_host just LOGIN,
// which lets a test steer the client's choice.
struct Postfix : SmtpInterop {
    PostfixPeer postfix;
    std::string host, login_host;
    void SetUp() override {
        // The base part comes first because TearDown runs even after a skip, and it expects the
        // log file and the session to be set up.
        SmtpInterop::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "postfix runs only as the superuser";
        REQUIRE_AVAILABLE(mail_program({"/usr/sbin/postfix"}), "postfix");
        REQUIRE_AVAILABLE(mail_program({"/usr/sbin/dovecot"}), "dovecot (dovecot-core)");
        ASSERT_TRUE(postfix.start(USER, PASSWORD)) << read_text(postfix.dir / "start.out")
                                                   << read_text(postfix.maillog());
        host = "127.0.0.1:" + std::to_string(postfix.port);
        login_host = "127.0.0.1:" + std::to_string(postfix.login_port);
    }
};

// Three log-ins: the right password at each address, then a wrong one at host. Where both methods
// are on offer the client must take CRAM-MD5, and it must fall back to LOGIN where that is all
// there is.
TEST_F(Postfix, AuthenticationByCramMd5AndLogin) {
    ASSERT_EQ(smtpc_open(&session, host.c_str(), "gate.example", USER, PASSWORD), SMTPC_OK);
    EXPECT_EQ(session.capabilities & (SMTPC_CAP_CRAM_MD5 | SMTPC_CAP_LOGIN), SMTPC_CAP_CRAM_MD5 | SMTPC_CAP_LOGIN);
    smtpc_quit(&session);
    ASSERT_EQ(smtpc_open(&session, login_host.c_str(), "gate.example", USER, PASSWORD), SMTPC_OK);
    EXPECT_EQ(session.capabilities & (SMTPC_CAP_CRAM_MD5 | SMTPC_CAP_LOGIN), SMTPC_CAP_LOGIN);
    smtpc_quit(&session);
    EXPECT_EQ(smtpc_open(&session, host.c_str(), "gate.example", USER, "wrong"), SMTPC_AUTH_REFUSED);
    EXPECT_EQ(session.conn, nullptr) << "an unauthenticated session is not kept";
    smtpc_quit(&session);
    // In postfix's closing line for a connection, auth=0/1 means no success in one attempt. That
    // is the last of the three sessions, so the log is read after this line has come.
    ASSERT_TRUE(mail_wait_for_text(postfix.maillog(), " auth=0/1 ", 10000)) << read_text(postfix.maillog());
    std::string log = read_text(postfix.maillog());
    EXPECT_EQ(mail_count(log, " auth=1 "), 2) << log;
    EXPECT_NE(log.find("CRAM-MD5 authentication failed"), std::string::npos) << log;
    // The log is still open here, so it is flushed before being read.
    log_flush();
    std::string ours = read_text(logs / "tavw.log");
    // CRAM-MD5 was started twice, once with the right password and once with the wrong one, and
    // LOGIN once.
    EXPECT_EQ(mail_count(ours, "S AUTH CRAM-MD5\n"), 2) << ours;
    EXPECT_EQ(mail_count(ours, "S AUTH LOGIN\n"), 1) << ours;
}

TEST_F(Postfix, TwoRecipientsGetTheTextAsSent) {
    // With an empty user the client sends no AUTH, even where the server offers it.
    ASSERT_EQ(smtpc_open(&session, host.c_str(), "gate.example", "", ""), SMTPC_OK);
    // Dots doubled as the sender must: ".leading", "." and ".." arrive as they were written.
    // A complete head, so that postfix adds none of its own.
    std::string text = "Message-ID: <dots@gate.example>\r\nDate: Sat, 19 Dec 2026 12:00:00 +0000\r\n"
                       "From: ivan@gate.example\r\nTo: a@mail.test\r\nSubject: dots\r\n\r\n"
                       "..leading\r\n..\r\n...\r\nplain line\r\n";
    // The further recipients end with a null pointer; a null list, as in the other tests, means
    // there are none.
    const char* more[] = {"b@mail.test", nullptr};
    ASSERT_EQ(send("a@mail.test", more, text), SMTPC_OK);
    // The mailbox form of the text: CR LF has become LF, one dot is gone from each line that began
    // with one, and the blank line that ends an mbox entry follows.
    std::string body = "Message-ID: <dots@gate.example>\nDate: Sat, 19 Dec 2026 12:00:00 +0000\n"
                       "From: ivan@gate.example\nTo: a@mail.test\nSubject: dots\n\n.leading\n.\n..\nplain line\n\n";
    for (const char* box : {"a.mbox", "b.mbox"}) {
        SCOPED_TRACE(box);
        // postfix accepts the mail before it delivers it, so the test waits for the last line of
        // the text to reach the mailbox.
        ASSERT_TRUE(mail_wait_for_text(postfix.mailbox(box), "plain line", 10000)) << read_text(postfix.maillog());
        std::string got = read_text(postfix.mailbox(box));
        // postfix puts lines of its own above the head, so the comparison starts at the first line
        // that the client sent.
        size_t at = got.find("Message-ID: ");
        ASSERT_NE(at, std::string::npos) << got;
        EXPECT_EQ(got.substr(at), body);
        EXPECT_NE(got.find("Return-Path: <ivan@gate.example>\n"), std::string::npos) << got;
    }
}

// The recipient is in a domain that postfix does not relay for, so the mail must fail at the
// envelope, with the connection still open afterwards.
TEST_F(Postfix, RelayDeniedBeforeTheText) {
    ASSERT_EQ(smtpc_open(&session, host.c_str(), "gate.example", "", ""), SMTPC_OK);
    EXPECT_EQ(smtpc_envelope(&session, USER, "gate.example", "someone@elsewhere.example", nullptr), SMTPC_REFUSED);
    EXPECT_EQ(session.last_code, 554);
    EXPECT_NE(session.conn, nullptr) << "a refusal leaves the session usable";
    smtpc_quit(&session);
    // the session's own end (the start-up probes end without commands)
    ASSERT_TRUE(mail_wait_for_text(postfix.maillog(), " quit=1 ", 10000)) << read_text(postfix.maillog());
    std::string log = read_text(postfix.maillog());
    EXPECT_NE(log.find("Relay access denied"), std::string::npos) << log;
    // postfix's closing line counts the commands it saw, so a DATA command would have left a
    // "data=" entry.
    EXPECT_EQ(log.find("data="), std::string::npos) << "DATA never sent\n" << log;
}

// smtpc_open is called before each mail, as a caller would. It must keep a live connection and
// replace a dead one, so four mails take two connections.
TEST_F(Postfix, KeptSessionCarriesThreeMailsAndSurvivesAnIdleDrop) {
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(smtpc_open(&session, host.c_str(), "gate.example", "", ""), SMTPC_OK);
        ASSERT_EQ(send("a@mail.test", nullptr, "Subject: kept " + std::to_string(i) + "\r\n\r\nbody\r\n"), SMTPC_OK);
    }
    ASSERT_TRUE(mail_wait_for_text(postfix.mailbox("a.mbox"), "Subject: kept 3", 10000));
    // postfix ends the idle session after its time-out (3 s here): one connection carried the three.
    ASSERT_TRUE(mail_wait_for_text(postfix.maillog(), "timeout after", 15000)) << read_text(postfix.maillog());
    // Three MAIL commands counted in one closing line show that the mails shared a connection.
    ASSERT_TRUE(mail_wait_for_text(postfix.maillog(), " mail=3 ", 10000)) << read_text(postfix.maillog());
    // The next mail finds the connection gone and connects again.
    ASSERT_EQ(smtpc_open(&session, host.c_str(), "gate.example", "", ""), SMTPC_OK);
    ASSERT_EQ(send("a@mail.test", nullptr, "Subject: after the drop\r\n\r\nbody\r\n"), SMTPC_OK);
    smtpc_quit(&session);
    ASSERT_TRUE(mail_wait_for_text(postfix.mailbox("a.mbox"), "Subject: after the drop", 10000));
    ASSERT_TRUE(mail_wait_for_text(postfix.maillog(), " quit=1 ", 10000)) << read_text(postfix.maillog());
    // One closing line with a single EHLO for the kept session and one for the connection made
    // after the drop.
    EXPECT_EQ(mail_count(read_text(postfix.maillog()), " ehlo=1 "), 2) << read_text(postfix.maillog());
}

// ---- a stub over real sockets

struct Stub : SmtpInterop {
    std::string python;
    void SetUp() override {
        SmtpInterop::SetUp();
        python = mail_python_with("socket");
        REQUIRE_AVAILABLE(!python.empty(), "python3");
    }
};

TEST_F(Stub, RepliesOverRealSockets) {
    // 4 + 5996 = 6000 bytes before the line end. The client must get past such a line and still
    // read the one after it.
    std::string long_line = "250-" + std::string(5996, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> script;
        const char* user;
        int result;
        std::string received;
    } cases[] = {
        {"EHLO answered 502: HELO and no AUTH", {"220 hi\\r\\n", "502 no\\r\\n", "250 hello\\r\\n"}, USER,
         SMTPC_OK, "EHLO gate.example\r\nHELO gate.example\r\n"},
        {"AUTH LOGIN only on the last EHLO line",
         {"220 hi\\r\\n", "250-mx\\r\\n250-PIPELINING\\r\\n250 AUTH LOGIN\\r\\n", "334 VXNlcm5hbWU6\\r\\n",
          "334 UGFzc3dvcmQ6\\r\\n", "235 ok\\r\\n"},
         USER, SMTPC_OK, "EHLO gate.example\r\nAUTH LOGIN\r\naXZhbg==\r\nczNjcmV0IQ==\r\n"},
        {"a 421 greeting", {"421 too busy\\r\\n"}, "", SMTPC_LOST, ""},
        {"silence after the greeting", {"220 hi\\r\\n", "SILENT"}, "", SMTPC_LOST, "EHLO gate.example\r\n"},
        {"a greeting without digits", {"hello\\r\\n"}, "", SMTPC_PROTOCOL, ""},
        {"a 6,000-byte EHLO line", {"220 hi\\r\\n", long_line + "\\r\\n250 AUTH LOGIN\\r\\n"}, "", SMTPC_OK,
         "EHLO gate.example\r\n"},
    };
    // Each round has a new stub, port and directory, but all rounds share the fixture's session,
    // so a case that fails to connect must not spoil the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string script;
        for (const std::string& line : c.script)
            script += line + "\n";
        write_text(dir / "script", script);
        int port = peer_free_port();
        ReadyPeer stub;
        ASSERT_TRUE(stub.start({python, CORVANE_SOURCE_DIR "/tests/interop/mail/smtp_stub.py", std::to_string(port),
                                dir / "script", dir / "received"}));
        // Bounds the wait in the silent case to a second; the greeting keeps its five.
        session.options.command_seconds = 1;
        std::string host = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(smtpc_open(&session, host.c_str(), "gate.example", c.user, PASSWORD), c.result);
        // Closes the connection before smtpc_quit, so no QUIT reaches the stub. That is why none
        // of the expected texts ends with one.
        net_close(&session.conn);
        smtpc_quit(&session);
        // The stub's record is read after it has exited, when nothing more can be added.
        stub.wait_exit();
        EXPECT_EQ(read_text(dir / "received"), c.received);
    }
}

} // namespace
