// The finger and ident responders: their answers as tables, and each thread on a free port of
// 127.0.0.1 with a silent client, its stop and its status.
#include "mail/pop3d/pop3d_test_util.h"

#include "tests/support/ports.h"

#include "run/runstate.h"
#include "core/lang/lang.h"
#include "core/os/wake.h"

#include <arpa/inet.h>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Checks both responders in two ways: their answer functions directly against tables of queries,
// and their threads over real loopback connections. The thread tests set the shared state as a
// controller would, start the thread, and use ask to send one line and collect the answer. They
// then stop the thread through its state or flag and a control_notify, join it, and put back the
// global values they changed, since later tests run in the same process.
int free_port() {
    return support_free_port();
}

int connect_to(int port) {
    // The responder's thread may not have opened its socket yet, so a refused connection is tried
    // again, up to 200 times. Each try needs a new socket after a failed connect.
    for (int tries = 0; tries < 200; tries++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        // Not listening yet: the thread is starting.
        wake_wait_for(control_wake(), 20, [] { return false; });
    }
    return -1;
}

// The whole answer to one query line ("" when nothing came).
std::string ask(int port, const std::string& query) {
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    // MSG_NOSIGNAL turns a connection already closed by the responder into an error, where SIGPIPE
    // would end the test program.
    if (!query.empty()) send(fd, query.data(), query.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[4096];
    ssize_t n;
    timeval t{5, 0};
    // If the responder never closes, recv gives up after 5 s without data and the test fails on
    // its answer instead of hanging.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    // The answer has no end mark, so reading goes on until the responder closes the connection.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        out.append(buffer, size_t(n));
    close(fd);
    return out;
}

class Finger : public Pop3dTest {
  protected:
    void SetUp() override {
        Pop3dTest::SetUp();
        process_locks_setup(); // the status texts
        // finger_answer formats the log-in time with localtime_r, so the expected text holds only
        // in a fixed zone.
        setenv("TZ", "UTC", 1);
        tzset();
        // alice last logged in at a known time, with a plan and mail that is read; dom has new mail.
        MailUserFile f;
        ASSERT_EQ(load_mail_users_file(100, &f), 1);
        // In UTC this is 14:00:00 on Saturday 19 December 2026, the time expected in the Answers
        // test.
        f.users[0].head.set_last_login(1797688800);
        f.users[0].data2 = dir / "alice.plan";
        ASSERT_EQ(save_mail_users_file(&f), 1);
        // The file was changed behind the loaded users, so they are dropped and read again.
        free_mail_users();
        load_mail_users(100);
        write_text(dir / "alice.plan", "Plan: fetch mail.\n");
        mailbox("alice", {"Subject: a\n\nx\n"});
        std::vector<MailboxIndexEntry> e = index_of("alice");
        // mailbox marks every message unread. Clearing the bit gives alice only read mail, so she
        // gets text 7 where dom gets text 6.
        e[0].set_unread(0);
        write_index("alice", e);
        mailbox("dom", {"Subject: b\n\ny\n"});
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        Pop3dTest::TearDown();
    }
};

TEST_F(Finger, Answers) {
    // Options 31 sets all five bits, 0x01 to 0x10. The plan stands first although its bit is the
    // highest, since finger_answer puts it in front of the other lines.
    std::string all_alice = "Plan: fetch mail.\n" + std::string("Login: alice\r\nName: Full alice\r\n") +
                            "Last log-in: Sat Dec 19 14:00:00 2026\r\n" + finger_text(7);
    struct Case {
        const char* query;
        uint16_t options;
        std::string answer;
    } cases[] = {
        {.query = "alice", .options = 31, .answer = all_alice},
        {.query = "/W alice", .options = 31, .answer = all_alice},
        {.query = "/w alice", .options = 31, .answer = all_alice},
        {.query = "alice@this.host", .options = 31, .answer = all_alice},
        {.query = "alice", .options = 0x01, .answer = "Login: alice\r\n"},
        {.query = "alice", .options = 0, .answer = ""},
        {.query = "dom", .options = 0x0C, .answer = std::string(finger_text(5)) + finger_text(6)},
        {.query = "dom", .options = 0x10, .answer = ""},
        {.query = "nobody", .options = 31, .answer = "No such user: nobody\r\n"},
        {.query = "", .options = 31, .answer = finger_text(0)},
        {.query = "/W", .options = 31, .answer = finger_text(0)},
        {.query = "@host", .options = 31, .answer = finger_text(0)},
        {.query = "alice@a@b", .options = 31, .answer = finger_text(1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(finger_answer(c.query, c.options), c.answer) << c.query << " " << c.options;
}

TEST_F(Finger, ResponderServesQueriesAndASilentClientHoldsItOnlyUntilTheDeadline) {
    // Must be set before the queries: with the default of 10 s the silent client alone would
    // exceed the 3 s allowed below.
    responders_set_read_timeout_ms(300);
    auto finger = std::make_shared<FingerSnapshot>();
    finger_settings_defaults(&finger->record, 1);
    int port = free_port();
    finger->record.set_port(uint16_t(port));
    finger->listen = "127.0.0.1";
    mail_settings_put_finger(finger);
    stop_request = 0;
    finger_pause = SERVER_NOT_PAUSED;
    // Marked running before the thread exists, as the controller does; the thread's own exchange
    // then changes nothing.
    finger_state = SERVER_RUNNING;
    std::thread t(finger_server_thread, nullptr);
    EXPECT_EQ(ask(port, "dom\r\n"), std::string("Login: dom\r\nName: Full dom\r\n") + finger_text(5) + finger_text(6));
    // Connected ahead of the next query, so the single thread has to wait out this client's 300 ms
    // before it reaches the other.
    int silent = connect_to(port);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(port, "/W nobody\r\n"), "No such user: nobody\r\n");
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, std::chrono::seconds(3));
    close(silent);
    char status[SERVER_STATUS_SIZE];
    server_status_get(STATUS_FINGER, status, sizeof status);
    EXPECT_STREQ(status, main_message(485));
    // The state is written before the notify, so the woken accept loop already finds it when it
    // asks finger_ending.
    finger_state = SERVER_STOP_REQUESTED;
    control_notify();
    t.join();
    EXPECT_EQ(finger_state, SERVER_STOPPED);
    responders_set_read_timeout_ms(10000);
    mail_settings_put_finger(nullptr);
}

TEST(Ident, Answers) {
    struct Case {
        const char* query;
        const char* answer;
    } cases[] = {
        {.query = "6191, 23", .answer = "6191, 23 : USERID : UNIX : corvane\r\n"},
        {.query = "6191 , 23", .answer = "6191, 23 : USERID : UNIX : corvane\r\n"},
        {.query = "6191", .answer = "6191, 23 : USERID : UNIX : corvane\r\n"},
        {.query = "0, 70000", .answer = "0, 70000 : ERROR : INVALID-PORT\r\n"},
        {.query = "65536, 1", .answer = "65536, 1 : ERROR : INVALID-PORT\r\n"},
        {.query = "x", .answer = "0, 0 : ERROR : INVALID-PORT\r\n"},
        {.query = "", .answer = "0, 0 : ERROR : INVALID-PORT\r\n"},
        {.query = "12, x", .answer = "12, 23 : ERROR : INVALID-PORT\r\n"},
        {.query = "99999999999999999999, 5", .answer = "1000000000, 5 : ERROR : INVALID-PORT\r\n"},
    };
    // In the table, "x" has no first number and gives 0 for both, while "12, x" keeps the default
    // 23. The twenty nines stop at 1000000000 and are refused by the range check, like 65536.
    for (const Case& c : cases)
        EXPECT_EQ(ident_answer(c.query, "corvane"), c.answer) << c.query;
}

TEST(Ident, ResponderAnswersEndsOnItsStopFlagAndSetsItWhenItEnds) {
    process_locks_setup();
    responders_set_read_timeout_ms(300);
    int port = free_port();
    ident_set_port(uint16_t(port));
    stop_request = 0;
    // Starts out set on purpose: the thread has to clear it, or it would end before it answered.
    ident_stop_flag = 1;
    // The copy is made with strdup because the responder frees it at its end.
    std::thread t(ident_server_thread, strdup("corvane"));
    EXPECT_EQ(ask(port, "6191, 23\r\n"), "6191, 23 : USERID : UNIX : corvane\r\n");
    int silent = connect_to(port);
    EXPECT_EQ(ask(port, "x\r\n"), "0, 0 : ERROR : INVALID-PORT\r\n");
    close(silent);
    // Certain by now, as the flag is cleared before the port opens and answers have already come.
    EXPECT_EQ(ident_stop_flag, 0u);
    ident_stop_flag = 1;
    control_notify();
    t.join();
    EXPECT_EQ(ident_stop_flag, 1u);

    // A responder that cannot listen ends by itself and says so.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Connections from the first part may still linger on this port and would make the bind fail
    // without the option.
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is part of the block: on Linux two sockets that both set SO_REUSEADDR can bind one
    // port as long as neither listens.
    ASSERT_EQ(listen(blocker, 1), 0);
    ident_stop_flag = 0;
    // Called on the test's own thread, as it returns by itself when the port cannot be opened. The
    // flag was cleared just before, so finding it set shows that the failing path sets it too.
    ident_server_thread(strdup("corvane"));
    EXPECT_EQ(ident_stop_flag, 1u);
    char status[SERVER_STATUS_SIZE];
    server_status_get(STATUS_IDENT, status, sizeof status);
    EXPECT_STREQ(status, main_message(483));
    close(blocker);
    ident_set_port(113);
    responders_set_read_timeout_ms(10000);
}

} // namespace
