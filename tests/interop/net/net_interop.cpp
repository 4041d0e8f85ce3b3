// The socket layer against socat: connects with host:port, a listener on two loopback addresses, a
// line split across sends read whole, the idle time-out, a refused port, and many connect/close
// cycles without a descriptor left behind.
#include "core/net/socket.h"
#include "peer_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <dirent.h>
#include <string>
#include <thread>

namespace {

// Checks the connect, line, listener and close calls against socat child processes on loopback.
// free_port walks up from a start taken from the pid until both addresses open, then closes the
// set, so the port is free again for socat or for the test's own listener. A test that starts a
// socat listener reaches it through connect_when_up, because the child may not be listening yet.
// The fixture sets short time-outs before each test, which keeps the idle wait near half a second.
uint16_t free_port() {
    for (uint16_t p = uint16_t(30000 + getpid() % 20000);; ++p) {
        ListenerSet* s = listener_set_open(p, "127.0.0.1, 127.0.0.2");
        int count = s ? s->count : 0;
        listener_set_close(s);
        if (count == 2) return p;
    }
}

// Connects to the peer once it listens (it needs a moment to start).
int connect_when_up(const std::string& host) {
    // The 20 ms pauses add up to two seconds at most; after that -1 goes back and the caller's
    // ASSERT_GE ends the test.
    for (int i = 0; i < 100; ++i) {
        int fd = sock_connect(host.c_str(), 25, nullptr);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int open_descriptors() {
    int count = 0;
    // The count includes ".", ".." and the descriptor opendir itself holds: with only 0, 1 and 2
    // open it gives 6. The surplus is the same on every call, so only differences between two
    // counts mean anything.
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++count;
    closedir(d);
    return count;
}

class Socat : public testing::Test {
  protected:
    void SetUp() override { net_set_timeouts(500, 50); }
};

TEST_F(Socat, EchoServerGivesTheSplitLineBackWhole) {
    REQUIRE_PEER("socat");
    uint16_t port = free_port();
    Peer echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    std::string host = "127.0.0.1:" + std::to_string(port);
    int fd = connect_when_up(host); // port 25 in the call, the text's port wins
    ASSERT_GE(fd, 0);
    // The pauses make the pieces likely to travel apart, and CR and LF fall in different sends. Of
    // the 20 bytes echoed, the reader must return 18, without the line end.
    for (const char* piece : {"EHLO ", "split", ".example\r", "\n"}) {
        ASSERT_EQ(sock_send_all(fd, piece, strlen(piece)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    char line[512];
    ASSERT_EQ(sock_recv_line_wait(fd, line), 0);
    EXPECT_STREQ(line, "EHLO split.example");
    // The format has no line end and cat echoes just what it gets, so the whole line read back
    // shows that sock_send_line adds one.
    ASSERT_EQ(sock_send_line(fd, "QUIT %d", 1), 0);
    ASSERT_EQ(sock_recv_line_wait(fd, line), 0);
    EXPECT_STREQ(line, "QUIT 1");
    sock_close(&fd);
}

TEST_F(Socat, ListenerOnTwoLoopbackAddressesAcceptsOnBoth) {
    REQUIRE_PEER("socat");
    uint16_t port = free_port();
    ListenerSet* set = listener_set_open(port, "127.0.0.1, 127.0.0.2");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->count, 2);
    std::vector<std::string> seen;
    for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
        // The sleep keeps the client's end open after the echo, while the test accepts and reads.
        Peer client({"socat", "SYSTEM:echo hello from " + std::string(address) + "; sleep 1",
                     "TCP:" + std::string(address) + ":" + std::to_string(port)});
        int fd = -1;
        struct sockaddr_in peer, local;
        // One deadline covers all rounds of the loop, so an accept that yields nothing does not
        // start the time again.
        Deadline d = deadline_make(500);
        while (fd < 0 && listener_set_wait(set, d)) fd = listener_set_accept(set, &peer, &local);
        ASSERT_GE(fd, 0) << address;
        char ip[INET_ADDRSTRLEN];
        // The local address, not the peer's, tells which of the two listeners took the connection.
        EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip), address);
        char line[512];
        ASSERT_EQ(sock_recv_line_wait(fd, line), 0);
        seen.push_back(line);
        sock_close(&fd);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"hello from 127.0.0.2", "hello from 127.0.0.1"}));
    listener_set_close(set);
}

TEST_F(Socat, SilentPeerEndsTheWaitAtTheIdleTimeOut) {
    REQUIRE_PEER("socat");
    uint16_t port = free_port();
    // The peer sleeps well past the idle time-out, so the wait ends by time and not because the
    // peer closed.
    Peer silent({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "SYSTEM:sleep 2"});
    int fd = connect_when_up("127.0.0.1:" + std::to_string(port));
    ASSERT_GE(fd, 0);
    char line[512];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_recv_line_wait(fd, line), -2);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound leaves 10 ms for timer rounding; the upper one stays below the peer's two
    // seconds.
    EXPECT_GE(seconds, 0.49);
    EXPECT_LT(seconds, 1.5);
    sock_close(&fd);
}

TEST_F(Socat, RefusedPortAndConnectAny) {
    REQUIRE_PEER("socat");
    // A socket bound but not listening holds the refused port for the whole test, so nothing else can
    // take it and the listener's free port is another one.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in held = {};
    held.sin_family = AF_INET;
    held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&held), sizeof held), 0);
    // Port 0 in the bind let the kernel choose, so the number has to be read back.
    socklen_t held_len = sizeof held;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr*>(&held), &held_len), 0);
    uint16_t refused = ntohs(held.sin_port);
    uint16_t port = free_port();
    // fork keeps socat listening after the first connection, which sock_connect_any needs further
    // down.
    Peer echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    int fd = connect_when_up("127.0.0.1:" + std::to_string(port));
    ASSERT_GE(fd, 0);
    sock_close(&fd);
    std::string r = "127.0.0.1:" + std::to_string(refused);
    EXPECT_EQ(sock_connect(r.c_str(), 0, nullptr), -1);
    // With every address refused the result is 3. Next, the refused address comes first, so 0
    // shows that the call moved on to the second.
    EXPECT_EQ(sock_connect_any(&fd, nullptr, (r + "," + r).c_str(), 0), 3);
    EXPECT_EQ(sock_connect_any(&fd, nullptr, (r + " 127.0.0.1:" + std::to_string(port)).c_str(), 0), 0);
    sock_close(&fd);
    close(holder);
}

TEST_F(Socat, ManyCyclesLeaveNoDescriptor) {
    REQUIRE_PEER("socat");
    uint16_t port = free_port();
    Peer echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=50",
               "EXEC:cat"});
    std::string host = "127.0.0.1:" + std::to_string(port);
    int fd = connect_when_up(host);
    ASSERT_GE(fd, 0);
    sock_close(&fd);
    // Counted after one full connect and close, so a descriptor opened once on first use would not
    // pass for a leak.
    int before = open_descriptors();
    for (int i = 0; i < 200; ++i) {
        fd = sock_connect(host.c_str(), 0, nullptr);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(sock_send_line(fd, "ping %d", i), 0);
        char line[512];
        ASSERT_EQ(sock_recv_line_wait(fd, line), 0) << i;
        EXPECT_EQ(std::string(line), "ping " + std::to_string(i));
        sock_close(&fd);
    }
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
