#include "core/net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// A listener on 127.0.0.1 and a free port.
struct Listener {
    ListenerSet* set = nullptr;
    uint16_t port = 0;
    Listener() {
        // The first port tried depends on the process id, which keeps test processes running side
        // by side mostly apart: id 45123 gives 20000 + 5123 = 25123. The loop moves up one port at
        // a time until a set opens, and port keeps the number that worked.
        for (uint16_t p = 20000 + uint16_t(getpid() % 20000); !set; ++p) {
            set = listener_set_open(p, "127.0.0.1");
            port = p;
        }
    }
    ~Listener() { listener_set_close(set); }
    // Tries to accept before it waits, so a connection already queued is taken at once. When the
    // wait ends without a connection, fd still holds the -1 of the last try and is returned. The
    // default deadline is made anew for each call.
    int accept(Deadline deadline = deadline_make(300)) {
        for (;;) {
            int fd = listener_set_accept(set, nullptr, nullptr);
            if (fd >= 0 || !listener_set_wait(set, deadline)) return fd;
        }
    }
};

// A connected pair over loopback: ours from sock_connect, theirs from the listener.
struct Pair {
    // Declared first because the constructor needs its port; it is also destroyed last, after the
    // destructor body has closed both ends.
    Listener listener;
    int ours = -1;
    int theirs = -1;
    Pair() {
        std::string host = "127.0.0.1:" + std::to_string(listener.port);
        // The port in the text replaces the argument 1. Without an address output the call waits
        // for the connect, which the kernel completes from the listener's queue before accept() is
        // called, so no second thread is needed.
        ours = sock_connect(host.c_str(), 1, nullptr);
        theirs = listener.accept();
    }
    ~Pair() {
        sock_close(&ours);
        sock_close(&theirs);
    }
};

// Blocks until the socket has something to read (data or the peer's end), so a no-wait read that
// follows sees what was sent; false after two seconds.
bool readable(int fd) {
    // The end of the stream also makes a socket readable, so a closed peer counts as well as data.
    // A time-out gives 0 and an error -1, and both become false.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 2000) == 1;
}

// The count includes the entries "." and ".." and the descriptor opendir() itself holds. These are
// the same in every call, so only the difference between two counts has a meaning.
int open_descriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++count;
    closedir(d);
    return count;
}

// A port nobody listens on: bound and closed again.
uint16_t refused_port() {
    // The return value is taken before the destructor closes the listener. From then on the port
    // is merely unused, and another process may take it.
    Listener l;
    return l.port;
}

class Sockets : public testing::Test {
  protected:
    // Hundredths of a second: 3 s to connect and 0.3 s idle. Setting them for each test also
    // undoes what an earlier test left behind through net_start() or its own net_set_timeouts().
    void SetUp() override { net_set_timeouts(300, 30); }
    // Keeps a test's key or log function from being called during the tests after it.
    void TearDown() override { net_set_hooks(nullptr); }
};

TEST_F(Sockets, ConnectTakesThePortFromTheTextAndLeavesTheTextAlone) {
    Listener l;
    char host[32];
    snprintf(host, sizeof host, "127.0.0.1:%u", l.port);
    const std::string before = host;
    struct sockaddr_in target;
    // With an address output the connect is only started, so sock_connect_wait() has to follow.
    // Port 25 is there to lose against the port in the text, which the check of sin_port proves.
    int fd = sock_connect(host, 25, &target);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ntohs(target.sin_port), l.port);
    // Guards against a parser that cuts the text at the colon to split host and port.
    EXPECT_EQ(host, before);
    EXPECT_EQ(sock_connect_wait(&fd, nullptr), 0);
    int accepted = l.accept();
    EXPECT_GE(accepted, 0);
    sock_close(&accepted);
    sock_close(&fd);
}

TEST_F(Sockets, ListenerSetsOpenOneSocketPerUsableAddress) {
    struct Case {
        const char* addresses;
        int count;
    } cases[] = {
        {.addresses = "*", .count = 1},
        {.addresses = "", .count = 1},
        {.addresses = "127.0.0.1, 127.0.0.2", .count = 2},
        {.addresses = "127.0.0.1,192.0.2.1", .count = 1}, // not local: only the bind is tried
        {.addresses = "192.0.2.1", .count = 0},
        {.addresses = "no.such.host.invalid", .count = 0},
    };
    // The free port can be taken by a parallel test between our look and our binds: another port then.
    std::vector<int> want, got;
    for (const Case& c : cases) want.push_back(c.count);
    // got starts empty and so differs from want, which makes the first pass run. A pass that
    // matches ends the loop; after five misses the last results go to the checks below, which name
    // the address list that failed.
    for (int attempt = 0; attempt < 5 && got != want; attempt++) {
        uint16_t port = refused_port();
        got.clear();
        for (const Case& c : cases) {
            // An address list without any usable address gives null, counted here as 0. The same
            // null then goes to listener_set_close(), which therefore has to accept it.
            ListenerSet* set = listener_set_open(port, c.addresses);
            got.push_back(set ? set->count : 0);
            listener_set_close(set);
        }
    }
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << cases[i].addresses;
}

TEST_F(Sockets, AcceptTellsPeerAndLocalAddress) {
    Listener l;
    std::string host = "127.0.0.1:" + std::to_string(l.port);
    int fd = sock_connect(host.c_str(), 0, nullptr);
    ASSERT_GE(fd, 0);
    // listener_set_accept() does not wait, so the connection must be in the queue first. The
    // result is not looked at, since a missed wait shows as -1 from the accept.
    listener_set_wait(l.set, deadline_make(300));
    struct sockaddr_in peer, local;
    int accepted = listener_set_accept(l.set, &peer, &local);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(local.sin_port), l.port);
    EXPECT_EQ(listener_set_accept(l.set, nullptr, nullptr), -1); // nothing more waiting
    sock_close(&accepted);
    sock_close(&fd);
}

TEST_F(Sockets, LineSplitAcrossPiecesComesWhole) {
    Pair p;
    ASSERT_GE(p.theirs, 0);
    char line[64];
    char* write = line;
    ASSERT_EQ(sock_send_all(p.theirs, "AB", 2), 0);
    ASSERT_TRUE(readable(p.ours));
    // Without an LF the result is 0 and write has moved to line + 2. The next call must get the
    // same pointer to go on behind "AB".
    EXPECT_EQ(sock_recv_line(p.ours, &write, line + sizeof line), 0);
    ASSERT_EQ(sock_send_all(p.theirs, "\r\nCD\n", 5), 0);
    ASSERT_TRUE(readable(p.ours));
    // The CR LF ends the line and neither byte is stored. "CD\n" came in the same receive and
    // stays behind for the next call.
    EXPECT_EQ(sock_recv_line(p.ours, &write, line + sizeof line), 1);
    EXPECT_STREQ(line, "AB");
    // The second line waits in the read-ahead and is served without the socket.
    write = line;
    EXPECT_EQ(sock_recv_line(p.ours, &write, line + sizeof line), 1);
    EXPECT_STREQ(line, "CD");
    // The read-ahead feeds the other receives too.
    ASSERT_EQ(sock_send_all(p.theirs, "EF\nrest", 7), 0);
    // sock_recv_line_wait() takes no size and expects 512 bytes, so a smaller array would be
    // overrun.
    char wait_line[512];
    EXPECT_EQ(sock_recv_line_wait(p.ours, wait_line), 0);
    EXPECT_STREQ(wait_line, "EF");
    char rest[4];
    EXPECT_EQ(sock_recv_exact(p.ours, rest, 4), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
    sock_close(&p.theirs);
    EXPECT_EQ(sock_recv_line_wait(p.ours, wait_line), -1);
}

TEST_F(Sockets, ReadAheadNeverReachesTheNextOwnerOfTheNumber) {
    Pair p;
    ASSERT_EQ(sock_send_all(p.theirs, "AB\nleft over\n", 13), 0);
    char line[512];
    ASSERT_EQ(sock_recv_line_wait(p.ours, line), 0); // "left over" waits in the read-ahead
    int number = p.ours;
    // Going past sock_close() leaves the layer unaware that the number is free, with "left over"
    // still stored under it. The new connect below has to drop those bytes.
    close(p.ours); // closed outside the layer
    p.ours = -1;
    std::string host = "127.0.0.1:" + std::to_string(p.listener.port);
    int again = sock_connect(host.c_str(), 0, nullptr);
    ASSERT_EQ(again, number); // the lowest free number comes back
    char buf[16];
    // 0 means nothing waits. Any positive count would be bytes of the old connection delivered to
    // the new one.
    EXPECT_EQ(sock_recv_nowait(again, buf, sizeof buf), 0);
    sock_close(&again);
    // The same through a connection that took the socket over.
    Pair q;
    ASSERT_EQ(sock_send_all(q.theirs, "AB\nleft over\n", 13), 0);
    ASSERT_EQ(sock_recv_line_wait(q.ours, line), 0);
    number = q.ours;
    NetConnection* conn = net_connection_from_socket(q.ours);
    // The connection now owns the descriptor. Left in q.ours, it would be closed a second time by
    // the destructor of Pair, when raw[0] may already have used the number.
    q.ours = -1;
    net_close(&conn);
    int raw[2]; // made outside the layer, so only the connection's close can have dropped the bytes
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, raw), 0);
    ASSERT_EQ(raw[0], number);
    EXPECT_EQ(sock_recv_nowait(raw[0], buf, sizeof buf), 0);
    close(raw[0]);
    close(raw[1]);
}

TEST_F(Sockets, FullLineBufferEndsTheLine) {
    Pair p;
    ASSERT_EQ(sock_send_all(p.theirs, "ABCDEFG\n", 8), 0);
    char line[4];
    char* write = line;
    ASSERT_TRUE(readable(p.ours));
    // Four bytes of room hold three characters and the NUL, so "ABC" is given as a complete line
    // although its LF has not been reached.
    EXPECT_EQ(sock_recv_line(p.ours, &write, line + sizeof line), 1);
    EXPECT_STREQ(line, "ABC");
}

TEST_F(Sockets, IdleTimeOutIsCloseToItsSetting) {
    Pair p;
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_recv_wait(p.ours, buf, sizeof buf), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The idle time-out is 30 hundredths, or 0.3 s. The lower bound allows for rounding, the upper
    // one for a busy machine.
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 1.5);
    char line[512];
    // The same time-out is -2 here but -1 from sock_recv_wait(), because the line variant uses -1
    // for a closed peer.
    EXPECT_EQ(sock_recv_line_wait(p.ours, line), -2);
}

TEST_F(Sockets, ClosedPeerAndErrorsAsTheResultsSay) {
    Pair p;
    char buf[8];
    EXPECT_EQ(sock_recv_nowait(p.ours, buf, sizeof buf), 0);
    sock_close(&p.theirs);
    ASSERT_TRUE(readable(p.ours));
    // The no-wait receive needs 0 for "nothing yet" and so tells the peer's end as -2. The waiting
    // receives tell the same end as 0, which for sock_recv_exact() means 0 of the 8 bytes came.
    EXPECT_EQ(sock_recv_nowait(p.ours, buf, sizeof buf), -2);
    EXPECT_EQ(sock_recv_wait(p.ours, buf, sizeof buf), 0);
    EXPECT_EQ(sock_recv_exact(p.ours, buf, sizeof buf), 0);
}

TEST_F(Sockets, SendLineRefusesLineBreaksInsideTheText) {
    Pair p;
    // The format is harmless; the line break comes in with the argument and would make DATA a
    // command of its own. The check therefore has to look at the text after formatting.
    EXPECT_EQ(sock_send_line(p.ours, "RCPT TO:<%s>", "a@b>\r\nDATA"), -2);
    EXPECT_EQ(sock_send_line(p.ours, "HELO %s", "host"), 0);
    char line[512];
    EXPECT_EQ(sock_recv_line_wait(p.theirs, line), 0);
    EXPECT_STREQ(line, "HELO host"); // and nothing of the refused line came before it
}

TEST_F(Sockets, ConnectAnyResults) {
    int fd = -1;
    EXPECT_EQ(sock_connect_any(&fd, nullptr, "", 1), 2);
    // A name that cannot be resolved counts like an empty list: no connect was attempted, hence 2.
    // Only attempts that were made and failed give 3.
    EXPECT_EQ(sock_connect_any(&fd, nullptr, "no.such.host.invalid", 1), 2);
    std::string refused = "127.0.0.1:" + std::to_string(refused_port());
    std::string two = refused + ", " + refused;
    EXPECT_EQ(sock_connect_any(&fd, nullptr, two.c_str(), 1), 3);
    EXPECT_EQ(fd, -1);
    Listener l;
    // A blank separates the entries here, a comma and a blank above. The refused first entry must
    // not end the search.
    std::string list = refused + " 127.0.0.1:" + std::to_string(l.port);
    EXPECT_EQ(sock_connect_any(&fd, nullptr, list.c_str(), 1), 0);
    EXPECT_GE(fd, 0);
    sock_close(&fd);
}

TEST_F(Sockets, RefusedPortGivesMinusOneWithoutAddressOutput) {
    std::string refused = "127.0.0.1:" + std::to_string(refused_port());
    EXPECT_EQ(sock_connect(refused.c_str(), 0, nullptr), -1);
    int fd = -1;
    // A variable holding -1 is reported as a lost socket at once, without waiting.
    EXPECT_EQ(sock_connect_wait(&fd, nullptr), 1);
}

std::atomic<int> key_calls{0};
// Gives the key exactly once, on the third read, so the wait has to go through two slices before
// it sees the key. Later reads find nothing, as after a real key press.
int alt_t_on_third_call(void*) {
    return ++key_calls == 3 ? NET_ABORT_KEY : 0;
}

TEST_F(Sockets, AbortKeyEndsAnAcceptWaitWithinASlice) {
    net_set_timeouts(3000, 30);
    Listener l;
    // A copy of the number, still owned by l. The one-shot rule would close it after a taken
    // connection, but no client connects here, so l can close it at the end.
    int listening = l.set->sockets[0];
    key_calls = 0;
    const NetHooks keys{.key = alt_t_on_third_call};
    net_set_hooks(&keys);
    int window = 0, fd = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_accept_wait(&listening, nullptr, &fd, &window), 2);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0); // two 100 ms slices, far from the 30 s time-out
    // Without a window the key is never read: the wait runs to its time-out.
    net_set_timeouts(30, 30);
    EXPECT_EQ(sock_accept_wait(&listening, nullptr, &fd, nullptr), 3);
}

TEST_F(Sockets, OneShotAcceptClosesTheListener) {
    int listening = -1;
    uint32_t address;
    uint16_t port;
    Pair p;
    listening = sock_listen_any_port(p.ours, &address, &port);
    ASSERT_GE(listening, 0);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    int client = sock_connect_from_port(address, port, nullptr, 0, nullptr);
    ASSERT_GE(client, 0);
    int fd = -1;
    // The null peer output makes this listener a one-shot.
    EXPECT_EQ(sock_accept_wait(&listening, nullptr, &fd, nullptr), 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(sock_connect_wait(&client, nullptr), 0);
    // The listener is gone: a second client is refused.
    int second = sock_connect_from_port(address, port, nullptr, 0, nullptr);
    // A refusal can show at the connect itself, as -1, or later in the wait. The first case is
    // replaced by 1, so both count as a failure different from 0.
    EXPECT_NE(second >= 0 ? sock_connect_wait(&second, nullptr) : 1, 0);
    sock_close(&second);
    sock_close(&client);
    sock_close(&fd);
}

TEST_F(Sockets, ManyConnectCloseCyclesLeakNoDescriptor) {
    Listener l;
    std::string host = "127.0.0.1:" + std::to_string(l.port);
    // Counted after the listener is open, so its descriptor is in both counts and only the cycles
    // can make a difference.
    int before = open_descriptors();
    for (int i = 0; i < 300; ++i) {
        int fd = sock_connect(host.c_str(), 0, nullptr);
        ASSERT_GE(fd, 0);
        int accepted = l.accept();
        ASSERT_GE(accepted, 0);
        sock_send_line(fd, "line %d", i);
        char line[512];
        ASSERT_EQ(sock_recv_line_wait(accepted, line), 0);
        sock_close(&fd);
        sock_close_blocking(&accepted);
        EXPECT_EQ(fd, -1);
        sock_close(&fd); // a second close is ignored
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Sockets, DatagramsRoundTrip) {
    struct sockaddr_in to;
    int a = sock_udp_open("127.0.0.1", 0, &to);
    int b = sock_udp_open("127.0.0.1", 0, &to);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(bind(b, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    getsockname(b, reinterpret_cast<sockaddr*>(&to), &len);
    EXPECT_EQ(sock_sendto(a, &to, "ping", 4), 4);
    char buf[8];
    struct sockaddr_in from;
    EXPECT_EQ(sock_recvfrom_deadline(b, buf, sizeof buf, &from), 4);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // A ":port" in the host text names the port; a deadline of the caller's bounds the wait.
    std::string host = "127.0.0.1:" + std::to_string(ntohs(to.sin_port));
    struct sockaddr_in again;
    int c = sock_udp_open(host.c_str(), 53, &again);
    ASSERT_GE(c, 0);
    EXPECT_EQ(again.sin_port, to.sin_port);
    // The only datagram was taken above, so this receive has nothing to find and must end at its
    // own deadline with -1.
    EXPECT_EQ(sock_recvfrom_deadline(b, buf, sizeof buf, &from, deadline_make(5)), -1);
    sock_close(&a);
    sock_close(&b);
    sock_close(&c);
}

TEST_F(Sockets, NamesAndAddresses) {
    uint32_t a;
    EXPECT_EQ(net_parse_dotted("127.0.0.2", &a), 1);
    EXPECT_EQ(a, htonl(0x7f000002));
    // A name is refused, not looked up: the parser accepts dotted addresses only.
    EXPECT_EQ(net_parse_dotted("localhost", &a), 0);
    NetHost host;
    EXPECT_EQ(net_resolve("localhost", &host), 1);
    EXPECT_GE(host.count, 1);
    EXPECT_EQ(net_resolve("", &host), 0);
    char name[256];
    net_hostname(name, sizeof name);
    EXPECT_GT(strlen(name), 0u);
    char** names = net_reverse_lookup(htonl(INADDR_LOOPBACK));
    // Whether the loopback address has a name depends on the machine, so null is accepted too.
    if (names) {
        EXPECT_NE(names[0], nullptr);
        // All texts lie in the block that names[0] points to, so one free covers them. It must
        // come before the list is freed, as the pointer is read from the list.
        free(names[0]);
        free(names);
    }
}

std::atomic<int> dial_calls{0}, hangup_calls{0};
int dial_fails() {
    ++dial_calls;
    return 0;
}
int dial_works() {
    ++dial_calls;
    return 1;
}
void hangup() {
    ++hangup_calls;
}

TEST_F(Sockets, NetworkStartsOnceAndStopsThroughTheCallback) {
    dial_calls = hangup_calls = 0;
    EXPECT_EQ(net_start(10, 20, 1, dial_fails), 0);
    EXPECT_EQ(net_state(), 0);
    EXPECT_EQ(net_start(10, 20, 1, dial_works), 1);
    EXPECT_EQ(net_start(10, 20, 1, dial_works), 1); // already running: no second dial
    // One call from the failed start and one from the first successful start; the third start
    // finds the network running and does not dial.
    EXPECT_EQ(dial_calls, 2);
    EXPECT_EQ(net_connect_timeout(), 1000u);
    EXPECT_EQ(net_idle_timeout(), 2000u);
    net_stop(1, hangup);
    net_stop(1, hangup); // stopped already
    EXPECT_EQ(hangup_calls, 1);
    EXPECT_EQ(net_state(), 0);
}

TEST_F(Sockets, KeepAliveResolverStopsWithTheNetwork) {
    net_set_keepalive(1, "localhost");
    ASSERT_EQ(net_start(10, 20, 0, nullptr), 1);
    auto start = std::chrono::steady_clock::now();
    net_stop(0, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0); // woken by the stop, not by its interval
    // The setting outlives net_stop(), so it is switched off here; otherwise the next test that
    // starts the network would get a resolver.
    net_set_keepalive(0, nullptr);
}

// Each look-up of the keep-alive resolver is logged, once per interval while the network runs.
std::mutex keepalive_seen_lock;
std::condition_variable keepalive_seen_changed;
std::vector<std::string> keepalive_seen;
// Runs on the resolver's side while the test waits, hence the lock around the list. Other messages
// of the layer are dropped: only number 0 with a text beginning "Keep-alive" counts.
void keepalive_log(uint32_t, int message, const char* text) {
    if (message != 0 || strncmp(text, "Keep-alive", 10) != 0) return;
    std::lock_guard<std::mutex> held(keepalive_seen_lock);
    keepalive_seen.push_back(text);
    keepalive_seen_changed.notify_all();
}

TEST_F(Sockets, KeepAliveLooksUpOncePerInterval) {
    keepalive_seen.clear();
    const NetHooks logs{.log = keepalive_log};
    net_set_hooks(&logs);
    net_set_keepalive(1, "localhost");
    ASSERT_EQ(net_start(10, 20, 0, nullptr), 1);
    auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> held(keepalive_seen_lock);
        // The predicate is checked before waiting, so look-ups logged before this point are not
        // missed. The 10 s only bound a failing run.
        EXPECT_TRUE(keepalive_seen_changed.wait_for(held, std::chrono::seconds(10),
                                                    [] { return keepalive_seen.size() >= 2; }));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    net_stop(0, nullptr);
    net_set_keepalive(0, nullptr);
    net_set_hooks(nullptr);
    ASSERT_GE(keepalive_seen.size(), 2u);
    EXPECT_EQ(keepalive_seen[0], "Keep-alive look-up of localhost.");
    // With an interval of 1 s the look-ups are due about 1 s and 2 s after the start. A resolver
    // that made its first look-up at once would reach two after about 1 s and fail here.
    EXPECT_GE(seconds, 1.9) << "the second look-up waits its interval";
    // Interval 0: no resolver runs at all.
    keepalive_seen.clear();
    net_set_hooks(&logs);
    net_set_keepalive(0, "localhost");
    ASSERT_EQ(net_start(10, 20, 0, nullptr), 1);
    net_stop(0, nullptr);
    net_set_hooks(nullptr);
    EXPECT_TRUE(keepalive_seen.empty());
}

// ---- buffered lines over a connection

TEST(LineReader, LinesInPiecesLongLinesAndTheLastLine) {
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    NetLineReader reader;
    net_line_reader_init(&reader, b);
    char line[8];
    ASSERT_EQ(net_send_all(a, "AB", 2, deadline_make(100)), 0);
    // "AB" has no line end yet, so the call times out, but the reader keeps the two bytes. The
    // next read joins them with "C" to give "ABC", length 3.
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(5)), NET_LINE_TIMEOUT);
    const char* rest = "C\r\n\nlonger than seven\nend";
    ASSERT_EQ(net_send_all(a, rest, strlen(rest), deadline_make(100)), 0);
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), 3);
    EXPECT_STREQ(line, "ABC");
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), 0);
    EXPECT_EQ(reader.partial, 0);
    // The room is 7 characters and the NUL. "longer than seven" has 17 characters and comes as 7 +
    // 7 + 3, with partial at 1 until the last piece.
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), 7);
    EXPECT_STREQ(line, "longer ");
    EXPECT_EQ(reader.partial, 1) << "the line goes on";
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), 7);
    EXPECT_STREQ(line, "than se");
    EXPECT_EQ(reader.partial, 1);
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), 3);
    EXPECT_STREQ(line, "ven");
    EXPECT_EQ(reader.partial, 0) << "its last piece";
    net_close(&a);
    // "end" never got its LF. It is handed out as a line once the peer has closed, and only the
    // call after that reports NET_CLOSED.
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), 3);
    EXPECT_STREQ(line, "end");
    EXPECT_EQ(net_read_line(&reader, line, sizeof line, deadline_make(100)), NET_CLOSED);
    net_close(&b);
}

TEST(LineReader, ALineLongerThanTheBufferComesInPieces) {
    NetConnection *a, *b;
    net_memory_pair(&a, &b, 1 << 20);
    std::string big(10000, 'x');
    big += "\nnext\n";
    ASSERT_EQ(net_send_all(a, big.data(), big.size(), deadline_make(100)), 0);
    NetLineReader reader;
    net_line_reader_init(&reader, b);
    // Larger than the whole line, so the cuts come from the reader's own 4096-byte buffer and not
    // from the room given.
    std::vector<char> line(20000);
    size_t total = 0;
    long n;
    // The first character tells the pieces of the long line from "next", which ends the loop and
    // stays in line for the check below.
    while ((n = net_read_line(&reader, line.data(), line.size(), deadline_make(100))) > 0 && line[0] == 'x')
        total += size_t(n);
    EXPECT_EQ(total, 10000u);
    EXPECT_STREQ(line.data(), "next");
    net_close(&a);
    net_close(&b);
}

// The variant that tells the line end: what an SMTP text needs to tell "\r\n.\r\n" from "\n.\n".
TEST(LineReader, EndedReadsTellCrLfBareLfAndCuts) {
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    const char bytes[] = "one\r\ntwo\nthr\ree\r\n\r\n"
                         "abcdefg\r\nabcdef\r\nabcdefgh\n"
                         "n\0l\r\ntail";
    // The text contains a NUL, where strlen() would stop. sizeof counts past it, and the 1 taken
    // off is the NUL that ends the literal.
    ASSERT_EQ(net_send_all(a, bytes, sizeof bytes - 1, deadline_make(100)), 0);
    net_close(&a);
    NetLineReader reader;
    net_line_reader_init(&reader, b);
    struct Piece {
        std::string text;
        int ending;
    } want[] = {
        {.text = "one", .ending = NET_LINE_CRLF},
        {.text = "two", .ending = NET_LINE_LF},
        {.text = "thr\ree", .ending = NET_LINE_CRLF},
        {.text = "", .ending = NET_LINE_CRLF},
        {.text = "abcdefg", .ending = NET_LINE_CRLF}, // fills the room exactly, the CR LF after it
        {.text = "abcdef", .ending = NET_LINE_CRLF},
        {.text = "abcdefg", .ending = NET_LINE_CUT},
        {.text = "h", .ending = NET_LINE_LF},
        {.text = std::string("n\0l", 3), .ending = NET_LINE_CRLF},
        {.text = "tail", .ending = NET_LINE_CUT},
    };
    char line[8];
    for (const Piece& p : want) {
        // No ending has the value -1, so a call that forgets to set the output is noticed.
        int ending = -1;
        long n = net_read_line_ended(&reader, line, sizeof line, deadline_make(100), &ending);
        // Has to stop the test on a mismatch: a negative n turned into size_t would make the
        // string below read far outside line.
        ASSERT_EQ(n, long(p.text.size())) << p.text;
        EXPECT_EQ(std::string(line, size_t(n)), p.text);
        EXPECT_EQ(ending, p.ending) << p.text;
    }
    int ending;
    EXPECT_EQ(net_read_line_ended(&reader, line, sizeof line, deadline_make(100), &ending), NET_CLOSED);
    net_close(&b);
}

TEST(LineReader, EndedReadNeverSplitsCrLfAtACut) {
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    NetLineReader reader;
    net_line_reader_init(&reader, b);
    char line[5];
    int ending;
    // "abc\r" would fill the room of four with the CR last: the CR waits for what follows it.
    ASSERT_EQ(net_send_all(a, "abc\rx\r", 6, deadline_make(100)), 0);
    ASSERT_EQ(net_read_line_ended(&reader, line, sizeof line, deadline_make(100), &ending), 3);
    EXPECT_EQ(std::string(line, 3), "abc");
    EXPECT_EQ(ending, NET_LINE_CUT);
    // The reader still holds "\rx\r". The last byte could be the first half of a CR LF, so nothing
    // is handed out before the deadline, and all three bytes stay for the next call.
    EXPECT_EQ(net_read_line_ended(&reader, line, sizeof line, deadline_make(5), &ending), NET_LINE_TIMEOUT)
        << "the last CR may still become CR LF";
    ASSERT_EQ(net_send_all(a, "\n", 1, deadline_make(100)), 0);
    ASSERT_EQ(net_read_line_ended(&reader, line, sizeof line, deadline_make(100), &ending), 2);
    EXPECT_EQ(std::string(line, 2), "\rx") << "a CR before another byte is data";
    EXPECT_EQ(ending, NET_LINE_CRLF);
    // A long line over the reader's own buffer comes whole in pieces, its CR LF seen at the end.
    std::string big(10000, 'y');
    big += "\r\n";
    ASSERT_EQ(net_send_all(a, big.data(), big.size(), deadline_make(100)), 0);
    std::vector<char> piece(6001);
    size_t total = 0;
    for (;;) {
        long n = net_read_line_ended(&reader, piece.data(), piece.size(), deadline_make(100), &ending);
        // Stops the loop on an error, a time-out or a closed peer, where ending need not have been
        // set.
        ASSERT_GE(n, 0);
        total += size_t(n);
        if (ending != NET_LINE_CUT) break;
    }
    // Exactly 10000 shows that no piece lost a byte and that neither the CR nor the LF was counted
    // as data.
    EXPECT_EQ(total, 10000u);
    EXPECT_EQ(ending, NET_LINE_CRLF);
    net_close(&a);
    net_close(&b);
}

} // namespace
