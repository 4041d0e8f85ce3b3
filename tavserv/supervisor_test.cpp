// The supervisor's engine event by event: a socket pair stands for tavw's connection, a datagram socket of
// the test for $NOTIFY_SOCKET, a forked process for tavw.
#include "tavserv/supervisor.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum Child { CHILD_WAITS, CHILD_EXITS_3, CHILD_CRASHES, CHILD_IGNORES_TERM };

// One supervisor with its tavw and its notify listener.
struct Rig {
    TempDir dir;
    Supervisor s;
    int tavw_end = -1; // what tavw would read
    int listener = -1; // the notify socket
    // The supervisor's end of the pair, kept aside until a test plays the connection.
    int pending_control = -1;

    // The listener is bound before any report is sent, since a datagram to a path nobody has bound
    // fails.
    Rig() {
        std::string notify_path = dir / "notify";
        listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, notify_path.c_str());
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(service_notify_open(&s.notifier, notify_path.c_str()), 1);
    }
    ~Rig() {
        // In the stopped state the engine has already collected the child, and its process number
        // may belong to another process by now, so it must not be signalled again.
        if (s.child_pid > 0 && s.state != SERVICE_STOPPED) {
            kill(s.child_pid, SIGKILL);
            waitpid(s.child_pid, nullptr, 0);
        }
        if (s.control_fd >= 0) close(s.control_fd);
        if (s.child_fd >= 0) close(s.child_fd);
        if (tavw_end >= 0) close(tavw_end);
        service_notify_close(&s.notifier);
        close(listener);
        // Once a test has connected, both fields hold the same descriptor, which must not be
        // closed twice.
        if (pending_control >= 0 && pending_control != s.control_fd) close(pending_control);
    }

    // Puts the supervisor straight into the given state by filling in its fields, without
    // supervisor_prepare, supervisor_start_child or the loop.
    void start(Child how, int state) {
        int ready[2];
        // The parent waits on this pipe for the child's byte, so a SIGTERM cannot arrive before
        // the child has chosen to ignore it.
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (how == CHILD_IGNORES_TERM) signal(SIGTERM, SIG_IGN);
            ssize_t ignored = write(ready[1], "r", 1); // its signal dispositions are set
            (void)ignored;
            switch (how) {
            case CHILD_EXITS_3:
                _exit(3);
            case CHILD_CRASHES:
                // Back to the default action, so that a handler inherited from the test process
                // cannot turn the crash into an ordinary exit.
                signal(SIGSEGV, SIG_DFL);
                raise(SIGSEGV);
                _exit(1);
            case CHILD_IGNORES_TERM:
            case CHILD_WAITS:
                for (;;)
                    pause();
            }
        }
        ASSERT_GT(pid, 0);
        // With the parent's write end closed, a child that dies before writing makes the read
        // return 0 and the test fail, instead of hanging.
        close(ready[1]);
        char b;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
        s.child_pid = pid;
        s.child_fd = int(syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(s.child_fd, 0);
        int pair[2];
        // Made after the fork, so the child holds no copy of either end. Closing tavw_end
        // therefore really breaks the connection, which FailedWriteClosesTheSocket relies on.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        s.control_fd = state == SERVICE_START_PENDING ? -1 : pair[0];
        if (state == SERVICE_START_PENDING) {
            // Connected later by the test.
            pending_control = pair[0];
        }
        tavw_end = pair[1];
        s.state = state;
    }

    std::string bytes_read() {
        std::string got;
        char buffer[64];
        ssize_t n;
        // Does not wait: the handlers send before supervisor_dispatch returns, so the bytes are
        // already in the socket. The loop stops when it is empty or closed.
        while ((n = recv(tavw_end, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, size_t(n));
        return got;
    }
    std::vector<std::string> reports() {
        std::vector<std::string> got;
        char buffer[512];
        ssize_t n;
        // Datagrams keep their bounds, so one recv gives one whole report, in the order sent.
        while ((n = recv(listener, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.emplace_back(buffer, size_t(n));
        return got;
    }
    // Waits (on the process descriptor) until the child has ended.
    void wait_child() {
        // The poll does not collect the child, so ended can still read its status. After 10
        // seconds it returns 0 and the check fails.
        struct pollfd p = {s.child_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }
};

class SupervisorEngine : public ::testing::Test {};

// Requests while connected: each is one byte and one report, in order; a second stop writes nothing.
TEST_F(SupervisorEngine, RequestsAndReportsInOrder) {
    // Events are dispatched in order from the state in from; bytes is what tavw would have read,
    // and reports what the service manager would have received.
    struct Case {
        const char* what;
        int from;
        std::vector<int> events;
        const char* bytes;
        std::vector<std::string> reports;
        int state;
    } cases[] = {
        {.what = "tavw connects",
         .from = SERVICE_START_PENDING,
         .events = {SERVICE_EVENT_CONNECTED},
         .bytes = "",
         .reports = {"READY=1\nSTATUS=Running"},
         .state = SERVICE_RUNNING},
        {.what = "pause, continue, stop, stop",
         .from = SERVICE_RUNNING,
         .events = {SERVICE_EVENT_PAUSE, SERVICE_EVENT_CONTINUE, SERVICE_EVENT_STOP, SERVICE_EVENT_STOP},
         .bytes = "PCS",
         .reports = {"STATUS=Paused", "STATUS=Running", "STOPPING=1"},
         .state = SERVICE_STOP_PENDING},
        {.what = "stop while paused",
         .from = SERVICE_PAUSED,
         .events = {SERVICE_EVENT_STOP, SERVICE_EVENT_CONTINUE, SERVICE_EVENT_PAUSE},
         .bytes = "S",
         .reports = {"STOPPING=1"},
         .state = SERVICE_STOP_PENDING},
        {.what = "pause and continue before tavw connected go nowhere",
         .from = SERVICE_START_PENDING,
         .events = {SERVICE_EVENT_PAUSE, SERVICE_EVENT_CONTINUE},
         .bytes = "",
         .reports = {},
         .state = SERVICE_START_PENDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so no bytes or reports are left over from the one before.
        Rig r;
        r.start(CHILD_WAITS, c.from);
        for (int e : c.events) {
            // Takes the place of take_connection, which also stores the descriptor before it
            // dispatches the event.
            if (e == SERVICE_EVENT_CONNECTED) r.s.control_fd = r.pending_control;
            supervisor_dispatch(&r.s, e);
        }
        // "PCS" is pause, continue and one stop: the second stop finds no row for the stop-pending
        // state.
        EXPECT_EQ(r.bytes_read(), c.bytes);
        EXPECT_EQ(r.reports(), c.reports);
        EXPECT_EQ(r.s.state, c.state);
    }
}

// A write that fails closes the socket and reports nothing; the engine then waits for tavw's end.
TEST_F(SupervisorEngine, FailedWriteClosesTheSocket) {
    Rig r;
    r.start(CHILD_WAITS, SERVICE_RUNNING);
    // With the peer closed the next send fails with EPIPE, and MSG_NOSIGNAL keeps that from ending
    // the test by SIGPIPE.
    close(r.tavw_end);
    r.tavw_end = -1;
    supervisor_dispatch(&r.s, SERVICE_EVENT_PAUSE);
    EXPECT_EQ(r.s.control_fd, -1);
    // request_pause returns before it touches the state when its byte cannot be sent.
    EXPECT_EQ(r.s.state, SERVICE_RUNNING);
    EXPECT_TRUE(r.reports().empty());
    // A stop still moves the state and sends its report without a socket, because request_stop
    // does not look at the result of the send.
    supervisor_dispatch(&r.s, SERVICE_EVENT_STOP);
    EXPECT_EQ(r.s.state, SERVICE_STOP_PENDING);
    EXPECT_EQ(r.reports(), std::vector<std::string>{"STOPPING=1"});
}

// tavw's own end, in any state, is the service's: its exit code, or 128 + the signal.
TEST_F(SupervisorEngine, ExitCodeIsTavws) {
    // The expected code follows ended: exit 3 stays 3, and SIGSEGV, 11 on Linux, gives 139.
    struct Case {
        const char* what;
        Child child;
        int from;
        int code;
    } cases[] = {
        {.what = "exit 3 while running", .child = CHILD_EXITS_3, .from = SERVICE_RUNNING, .code = 3},
        {.what = "crash while paused", .child = CHILD_CRASHES, .from = SERVICE_PAUSED, .code = 128 + SIGSEGV},
        {.what = "exit before connecting", .child = CHILD_EXITS_3, .from = SERVICE_START_PENDING, .code = 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.start(c.child, c.from);
        // Waiting here first limits a stuck child to 10 seconds; the waitpid in ended would block
        // without limit.
        r.wait_child();
        supervisor_dispatch(&r.s, SERVICE_EVENT_CHILD_ENDED);
        EXPECT_EQ(r.s.state, SERVICE_STOPPED);
        EXPECT_EQ(r.s.exit_code, c.code);
        EXPECT_EQ(r.s.control_fd, -1);
        std::vector<std::string> got = r.reports();
        // Has to be an ASSERT, since the next line reads the first element.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], "STATUS=Stopped, exit code " + std::to_string(c.code));
    }
}

// A tavw that does not connect in time gets SIGTERM; one that ignores it is killed at the next deadline.
TEST_F(SupervisorEngine, UnconnectedTavwIsStoppedThenKilled) {
    // SIGTERM is 15 and SIGKILL 9, so the two codes are 143 and 137.
    struct Case {
        const char* what;
        Child child;
        int code;
    } cases[] = {
        {.what = "ends on SIGTERM", .child = CHILD_WAITS, .code = 128 + SIGTERM},
        {.what = "ignores SIGTERM", .child = CHILD_IGNORES_TERM, .code = 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.start(c.child, SERVICE_START_PENDING);
        // Only the stored deadline depends on this value; no loop runs here, and the test
        // dispatches the deadline event itself.
        r.s.kill_timeout_ms = 100;
        supervisor_dispatch(&r.s, SERVICE_EVENT_DEADLINE);
        EXPECT_EQ(r.s.state, SERVICE_STOP_PENDING);
        EXPECT_TRUE(r.s.terminated);
        EXPECT_GT(r.s.deadline_ns, 0);
        EXPECT_EQ(r.reports(), std::vector<std::string>{"STOPPING=1\nSTATUS=tavw did not connect"});
        if (c.child == CHILD_IGNORES_TERM) {
            struct pollfd p = {r.s.child_fd, POLLIN, 0};
            // A result of 0 means that 300 ms passed without the process descriptor becoming
            // ready, so the child outlived SIGTERM.
            EXPECT_EQ(poll(&p, 1, 300), 0) << "still running after SIGTERM";
            // The same event now meets the stop-pending state and leads to kill_now, which sends
            // SIGKILL because terminated is set.
            supervisor_dispatch(&r.s, SERVICE_EVENT_DEADLINE);
        }
        r.wait_child();
        supervisor_dispatch(&r.s, SERVICE_EVENT_CHILD_ENDED);
        EXPECT_EQ(r.s.exit_code, c.code);
    }
}

TEST(SupervisorPeer, OnlyTheNamedProcess) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends of a socketpair carry the credentials of the process that made it, here the test
    // itself.
    EXPECT_EQ(supervisor_peer_is(pair[0], getpid()), 1);
    EXPECT_EQ(supervisor_peer_is(pair[0], getpid() + 1), 0);
    // A supervisor without a child must not accept anyone, so 0 is refused whatever the
    // credentials say.
    EXPECT_EQ(supervisor_peer_is(pair[0], 0), 0);
    close(pair[0]);
    close(pair[1]);
}

// The notify socket's address forms: a path, an abstract name, nothing at all.
TEST(ServiceNotify, AddressForms) {
    TempDir dir;
    // Abstract names are not files in the temporary directory, so the process number keeps test
    // runs side by side from taking the same name.
    std::string abstract = "@corvane-notify-" + std::to_string(getpid());
    struct Case {
        const char* what;
        std::string path;
        int opens;
    } cases[] = {
        {.what = "a file path", .path = dir / "n", .opens = 1},
        {.what = "an abstract name", .path = abstract, .opens = 1},
        {.what = "a relative path", .path = "n", .opens = 0},
        {.what = "too long", .path = "/" + std::string(200, 'x'), .opens = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int listener = -1;
        // The refused forms get no listener, as there is no address to bind.
        if (c.opens) {
            listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un a {};
            a.sun_family = AF_UNIX;
            memcpy(a.sun_path, c.path.data(), c.path.size());
            // The length must match the one service_notify_open works out. An abstract name counts
            // exactly its own bytes, the leading NUL in place of the @ included; a file path
            // counts its closing NUL too, hence the extra one below.
            socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + c.path.size());
            if (c.path[0] == '@')
                a.sun_path[0] = 0;
            else
                len++;
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        }
        ServiceNotifier n;
        ASSERT_EQ(service_notify_open(&n, c.path.c_str()), c.opens);
        if (c.opens) {
            EXPECT_EQ(service_notify(&n, "READY=1"), 1);
            char buffer[32];
            ssize_t got = recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
            // A failed recv gives -1, which is turned into an empty string so that the comparison
            // fails cleanly instead of using a huge length.
            EXPECT_EQ(std::string(buffer, got > 0 ? size_t(got) : 0), "READY=1");
            close(listener);
        }
        // Also runs after a refused form, where the descriptor is still -1 and there is nothing to
        // close.
        service_notify_close(&n);
    }
}

} // namespace
