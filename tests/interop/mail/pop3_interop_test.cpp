// The POP3 client against dovecot's POP3 server (own configuration with clear passwords and APOP, in
// the foreground on a free port, stopped by pid): the log-ins, every command on mails with dot lines
// and 8-bit bytes byte for byte against Python's poplib, and deletions across a reconnection; and
// against a Python stub over real sockets for what dovecot never does.
#include "mail/pop3/pop3c.h"

#include "core/file/file.h"
#include "core/lang/lang.h"
#include "tests/interop/mail/mail_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>

namespace {

// Builds ten mails with bare LF line ends, mail i carrying 10 * i numbered lines, so mail 1 has 10
// and mail 10 has 100. Each body opens with four awkward lines: a lone dot, two dots, a leading
// dot, and bytes above 0x7F. TOP with 7 body lines therefore covers those four and three numbered
// ones.
std::vector<std::string> test_mails() {
    std::vector<std::string> mails;
    for (int i = 1; i <= 10; i++) {
        std::string m = "From: sender" + std::to_string(i) + "@example.net\nSubject: mail " + std::to_string(i) +
                        "\n\n.\n..\n.leading dot\n\xE4\xF6\xFC 8-bit \xFF\n";
        for (int l = 0; l < 10 * i; l++)
            m += "line " + std::to_string(l) + " of mail " + std::to_string(i) + "\n";
        mails.push_back(m);
    }
    return mails;
}

class Pop3Dovecot : public ::testing::Test {
  protected:
    // The server is a member, and googletest builds a new fixture object for each test, so mails
    // deleted in one test are back in the next.
    DovecotPop3 server;
    Pop3ClientSession session;
    Pop3Account account;
    TempDir out;

    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    void SetUp() override {
        REQUIRE_AVAILABLE(server.start(test_mails()), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
        // Cleared after the server is up and before the session gets its log function, so searches
        // of the log text see this test's lines alone.
        support_log_clear();
        session.log = support_log_record;
        account.hosts = server.hosts();
        account.user = "u";
        account.password = "secret";
    }
    // Runs also after a test that has quit the session itself, so pop3c_quit must accept a session
    // that has already ended.
    void TearDown() override { pop3c_quit(&session); }
    // Runs pop3c_top or pop3c_retr, which share this signature, into a file under out and returns
    // what was written. The text is the return value, so the command's own result goes out through
    // rc.
    std::string fetch(int (*get)(Pop3ClientSession*, int, BufferedFile*), int number, int* rc,
                      const std::string& name) {
        std::string path = out / name;
        BufferedFile* f = file_open(path.c_str(), "wcbCs");
        *rc = get(&session, number, f);
        // Closing comes before reading back, since bytes may still sit in the file's buffer until
        // then.
        file_close(f);
        return read_text(path);
    }
};

// The four cases share one session and one account, so each log-in also shows that the session can
// be used again after a quit or a refusal.
TEST_F(Pop3Dovecot, LogInsAndAWrongPassword) {
    struct Case {
        const char* name;
        uint8_t flags;
        const char* password;
        int rc;
    } cases[] = {
        {.name = "USER/PASS", .flags = 0, .password = "secret", .rc = POP3C_OK},
        {.name = "APOP", .flags = POP3C_APOP, .password = "secret", .rc = POP3C_OK},
        {.name = "wrong password", .flags = 0, .password = "guess", .rc = POP3C_PASSWORD_REFUSED},
        {.name = "wrong APOP password", .flags = POP3C_APOP, .password = "guess", .rc = POP3C_PASSWORD_REFUSED},
    };
    for (const Case& c : cases) {
        account.flags = c.flags;
        account.password = c.password;
        EXPECT_EQ(c.rc, pop3c_login(&session, &account)) << c.name << "\n" << support_log_text() << server.log();
        // Just the cases that expect a log-in go on to STAT and QUIT. STAT must report the ten
        // mails of test_mails().
        if (c.rc == 0) {
            EXPECT_EQ(10, pop3c_stat(&session, nullptr)) << c.name;
            EXPECT_EQ(0, pop3c_quit(&session)) << c.name;
        }
    }
    // Dovecot's log process writes the line a little after the log-in has been answered.
    EXPECT_TRUE(mail_wait_for_text(server.dir / "dovecot.log", "method=APOP", 10000)) << server.log();
    // The right password must not show up in the client's log in either kind of log-in, and what
    // follows APOP is logged as xxx.
    EXPECT_EQ(std::string::npos, support_log_text().find("secret")) << support_log_text();
    EXPECT_NE(std::string::npos, support_log_text().find("S APOP xxx")) << support_log_text();
}

// Has poplib write its reading of each mail to files under theirs, then issues the same commands
// through the client and compares byte for byte. The sizes from STAT and LIST are compared as
// decimal text.
TEST_F(Pop3Dovecot, CommandsMatchPoplib) {
    REQUIRE_AVAILABLE(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    // poplib's view first: the lines of every RETR and TOP put back together with CR LF, and the sizes.
    std::string py = "import poplib,sys\np=poplib.POP3('127.0.0.1'," + std::to_string(server.port) +
                     ")\np.user('u')\np.pass_('secret')\nd=sys.argv[1]\n"
                     "print(p.stat()[0], p.stat()[1], file=open(d+'/stat','w'))\n"
                     "for i in range(1,11):\n"
                     "  open(d+'/retr'+str(i),'wb').write(b''.join(l+b'\\r\\n' for l in p.retr(i)[1]))\n"
                     "  open(d+'/top'+str(i),'wb').write(b''.join(l+b'\\r\\n' for l in p.top(i,7)[1]))\n"
                     "  open(d+'/list'+str(i),'w').write(p.list(i).split()[2].decode())\n"
                     "p.quit()\n";
    write_text(out / "get.py", py);
    // The script opens its files inside this directory and does not create it.
    mkdir((out / "theirs").c_str(), 0755);
    // The script ends with QUIT and has exited before the client logs in, so the two sessions
    // never have the mailbox open together.
    ASSERT_EQ(0, std::system(("/usr/bin/python3 " + out / "get.py " + out / "theirs").c_str()));

    ASSERT_EQ(0, pop3c_login(&session, &account)) << support_log_text();
    uint32_t total = 0;
    EXPECT_EQ(10, pop3c_stat(&session, &total));
    // Python's print puts one space between the two numbers and a newline after them, hence the
    // form of the expected text.
    EXPECT_EQ(read_text(out / "theirs/stat"), "10 " + std::to_string(total) + "\n");
    for (int i = 1; i <= 10; i++) {
        ASSERT_EQ(0, pop3c_list(&session, i));
        EXPECT_EQ(read_text(out / ("theirs/list" + std::to_string(i))), std::to_string(session.message_size));
        // Starts at something other than 0, so a 0 seen later must have come from the command.
        int rc = -9;
        // pop3c_top takes no line count. It asks for 7 lines, as the stub test below sees in "TOP
        // 1 7", and the script's p.top(i,7) has to use the same number.
        EXPECT_EQ(read_text(out / ("theirs/top" + std::to_string(i))), fetch(pop3c_top, i, &rc, "top"));
        EXPECT_EQ(0, rc);
        std::string ours = fetch(pop3c_retr, i, &rc, "retr");
        EXPECT_EQ(0, rc);
        EXPECT_EQ(read_text(out / ("theirs/retr" + std::to_string(i))), ours) << "mail " << i;
        // Agreement with poplib does not say what the bytes are, so this pins them: LF has become
        // CR LF, and the dot lines arrive without the extra dot that POP3 adds on the wire.
        EXPECT_NE(std::string::npos, ours.find("\r\n\r\n.\r\n..\r\n.leading dot\r\n\xE4\xF6\xFC 8-bit \xFF\r\n"));
    }
    // POP3 removes marked mails at QUIT, so the server's count is taken after it: 10 - 1 = 9.
    EXPECT_EQ(0, pop3c_dele(&session, 10));
    EXPECT_EQ(0, pop3c_quit(&session));
    EXPECT_EQ(9u, server.mails_left().size());
}

// The caller keeps using the numbers of the first connection, while the server counts afresh after
// the reconnection. With mails 1 to 5 gone, old number 8 must be sent as 8 - 5 = 3, and old number
// 9 as 4.
TEST_F(Pop3Dovecot, DeletionsAcrossAReconnection) {
    account.flags = POP3C_RECONNECT;
    // An hour is long enough that the interval cannot run out by itself during the test; the
    // reconnection comes when reconnect_at is moved into the past.
    account.interval_minutes = 60;
    ASSERT_EQ(0, pop3c_login(&session, &account)) << support_log_text();
    ASSERT_EQ(10, pop3c_stat(&session, nullptr));
    for (int n = 1; n <= 5; n++)
        ASSERT_EQ(0, pop3c_dele(&session, n));
    session.reconnect_at = deadline_make(-1); // the interval is over: dovecot commits at the QUIT
    ASSERT_EQ(0, pop3c_dele(&session, 8)) << support_log_text();
    EXPECT_NE(std::string::npos, support_log_text().find("S DELE 3\n")) << support_log_text();
    int rc = -9;
    std::string ninth = fetch(pop3c_retr, 9, &rc, "ninth");
    EXPECT_EQ(0, rc);
    EXPECT_NE(std::string::npos, ninth.find("Subject: mail 9\r\n"));
    EXPECT_EQ(0, pop3c_quit(&session));
    std::vector<std::string> mails = test_mails();
    // Indexes count from 0, so these are mails 6, 7, 9 and 10: 1 to 5 went at the first QUIT and 8
    // at the second.
    std::vector<std::string> expected = {mails[5], mails[6], mails[8], mails[9]};
    // The comparison is in text order, not mail order: "sender10" sorts before "sender6", so mail
    // 10 comes first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, server.mails_left());
}

// The same client against a Python stub over real sockets: what dovecot never does.
class Pop3PythonStub : public ::testing::Test {
  protected:
    TempDir dir;
    Pop3ClientSession session;
    Pop3Account account;
    std::string python;
    int port = 0;
    ReadyPeer stub;

    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    void SetUp() override {
        python = mail_python_with("socket");
        REQUIRE_AVAILABLE(!python.empty(), "python3");
        support_log_clear();
        session.log = support_log_record;
        // Keeps a missing reply from holding a test up for long; SilenceIsATimeOut lowers it
        // further.
        session.options.reply_seconds = 2;
        account.user = "mrose";
        account.password = "tanstaaf";
    }
    void TearDown() override { pop3c_quit(&session); }
    // The stub with its script (one reply a line, "NEXT" between connections).
    void serve(const std::vector<std::string>& script) {
        // The replies hold \r\n as typed characters, not as real line ends, so a reply of several
        // lines still takes one line of the script file.
        std::string text;
        for (const std::string& l : script)
            text += l + "\n";
        write_text(dir / "script", text);
        port = peer_free_port();
        ASSERT_TRUE(stub.start({python, CORVANE_SOURCE_DIR "/tests/interop/mail/pop3_stub.py", std::to_string(port),
                                dir / "script", dir / "received"}));
        account.hosts = "127.0.0.1:" + std::to_string(port);
    }
    // Returns what the stub noted down, with "--" at the start of each connection. It waits for
    // the stub to exit first, so the client must have finished its side of the script by then.
    std::string received() {
        stub.wait_exit();
        return read_text(dir / "received");
    }
};

// APOP needs the time stamp from the greeting. Without one the client must go on with USER and
// PASS although the account asks for APOP, and still keep the password out of its log.
TEST_F(Pop3PythonStub, GreetingWithoutStampFallsBackToUserAndPass) {
    serve({"+OK ready, no stamp here\\r\\n", "+OK\\r\\n", "+OK\\r\\n", "+OK bye\\r\\n"});
    account.flags = POP3C_APOP;
    ASSERT_EQ(0, pop3c_login(&session, &account)) << support_log_text();
    EXPECT_EQ(0, pop3c_quit(&session));
    EXPECT_EQ("--\nUSER mrose\nPASS tanstaaf\nQUIT\n", received());
    EXPECT_NE(std::string::npos, support_log_text().find("no APOP time stamp")) << support_log_text();
    EXPECT_EQ(std::string::npos, support_log_text().find("tanstaaf")) << support_log_text();
}

// One refused TOP is enough: mail 1 is asked for again with RETR, and mail 2 goes straight to
// RETR. The result 1, where a working TOP gives 0, tells the caller that the whole mail came.
TEST_F(Pop3PythonStub, RefusedTopGivesTheWholeMailAndRetrFromThenOn) {
    const std::string mail = "Subject: one\\r\\n\\r\\n..\\r\\nbody\\r\\n.\\r\\n";
    serve({"+OK ready\\r\\n", "+OK\\r\\n", "+OK\\r\\n", "-ERR unknown command\\r\\n", "+OK\\r\\n" + mail,
           "+OK\\r\\n" + mail, "+OK bye\\r\\n"});
    ASSERT_EQ(0, pop3c_login(&session, &account));
    for (int n : {1, 2}) {
        std::string path = dir / ("head" + std::to_string(n));
        BufferedFile* f = file_open(path.c_str(), "wcbCs");
        EXPECT_EQ(1, pop3c_top(&session, n, f)) << n;
        file_close(f);
        EXPECT_EQ("Subject: one\r\n\r\n.\r\nbody\r\n", read_text(path));
    }
    EXPECT_EQ(0, pop3c_quit(&session));
    EXPECT_EQ("--\nUSER mrose\nPASS tanstaaf\nTOP 1 7\nRETR 1\nRETR 2\nQUIT\n", received());
}

// After a refused QUIT the client can't know whether mails 1 to 5 are gone, so old number 8 could
// now be 8 or 3. It must send no DELE on the new connection, since a wrong guess would delete
// another mail.
TEST_F(Pop3PythonStub, UnconfirmedQuitLeavesTheNumbersAlone) {
    std::vector<std::string> script = {"+OK ready\\r\\n", "+OK\\r\\n", "+OK\\r\\n", "+OK 10 1000\\r\\n"};
    for (int i = 0; i < 5; i++)
        script.push_back("+OK deleted\\r\\n");
    script.insert(script.end(), {"-ERR could not remove\\r\\n", "NEXT", "+OK ready\\r\\n", "+OK\\r\\n", "+OK\\r\\n",
                                 "+OK bye\\r\\n"});
    serve(script);
    account.flags = POP3C_RECONNECT;
    account.interval_minutes = 60;
    ASSERT_EQ(0, pop3c_login(&session, &account));
    ASSERT_EQ(10, pop3c_stat(&session, nullptr));
    for (int n = 1; n <= 5; n++)
        ASSERT_EQ(0, pop3c_dele(&session, n));
    session.reconnect_at = deadline_make(-1);
    EXPECT_EQ(POP3C_LOST, pop3c_dele(&session, 8));
    // The test itself has not quit yet, so the QUIT on the second connection comes from within
    // pop3c_dele.
    EXPECT_EQ("--\nUSER mrose\nPASS tanstaaf\nSTAT\nDELE 1\nDELE 2\nDELE 3\nDELE 4\nDELE 5\nQUIT\n"
              "--\nUSER mrose\nPASS tanstaaf\nQUIT\n",
              received());
}

// The stub greets and then never answers USER. After one second the log-in must give up, drop the
// connection without a QUIT and log the reason.
TEST_F(Pop3PythonStub, SilenceIsATimeOut) {
    serve({"+OK ready\\r\\n", "SILENT"});
    session.options.reply_seconds = 1;
    EXPECT_EQ(POP3C_LOST, pop3c_login(&session, &account));
    EXPECT_EQ(nullptr, session.conn);
    EXPECT_EQ("--\nUSER mrose\n", received());
    EXPECT_NE(std::string::npos, support_log_text().find("no reply")) << support_log_text();
}

} // namespace
