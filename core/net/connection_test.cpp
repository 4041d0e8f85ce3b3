/*
 * Runs one set of behaviour tests over both kinds of NetConnection, a Unix socket pair and the
 * in-memory pair, then checks in two separate tests what only one kind offers. Each parameterised
 * test has make_ends fill an Ends with two connected ends and drives them through the net_
 * functions, and the Ends destructor closes whatever the test left open. Deadlines are in
 * hundredths of a second, so 100 is one second. The short ones are expected to run out, while the
 * long ones only bound a test that hangs.
 */
#include "core/net/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Both implementations must behave alike, so every test runs on each.
enum class Kind { Socket, Memory };

// Owns both ends, so a test that leaves early through an ASSERT still closes them. A test may
// close an end itself, because net_close sets the member to null and the destructor then skips it.
struct Ends {
    NetConnection* a = nullptr;
    NetConnection* b = nullptr;
    ~Ends() {
        net_close(&a);
        net_close(&b);
    }
};

// The ends come back through a reference because the ASSERT macros need a function returning void.
// The capacity applies to the memory kind only; a socket pair keeps the system's buffer sizes.
void make_ends(Kind kind, Ends& ends, size_t memory_capacity = 65536) {
    if (kind == Kind::Memory) {
        net_memory_pair(&ends.a, &ends.b, memory_capacity);
        return;
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ends.a = net_connection_from_socket(fds[0]);
    ends.b = net_connection_from_socket(fds[1]);
    ASSERT_NE(ends.a, nullptr);
    ASSERT_NE(ends.b, nullptr);
}

class Connection : public testing::TestWithParam<Kind> {};

// Collects until at least want bytes are there, or until a receive times out after 5 seconds,
// fails or finds the peer closed. Each receive asks for a full buffer, so surplus bytes end up in
// the result and make the caller's comparison fail.
std::string receive_all(NetConnection* conn, size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        long n = net_recv(conn, buf, sizeof buf, deadline_make(500));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST_P(Connection, BytesArriveInOrderBothWays) {
    Ends e;
    make_ends(GetParam(), e);
    // Both sends finish before anything is received, which works on one thread because these few
    // bytes fit the buffers of either kind.
    ASSERT_EQ(net_send_all(e.a, "hello", 5, deadline_make(100)), 0);
    ASSERT_EQ(net_send_all(e.b, "world!", 6, deadline_make(100)), 0);
    EXPECT_EQ(receive_all(e.b, 5), "hello");
    char buf[6];
    EXPECT_EQ(net_recv_exact(e.a, buf, 6, deadline_make(100)), 6);
    EXPECT_EQ(std::string(buf, 6), "world!");
}

TEST_P(Connection, NothingWaitingTimesOut) {
    Ends e;
    make_ends(GetParam(), e);
    char buf[4];
    EXPECT_EQ(net_recv(e.a, buf, sizeof buf, deadline_make(5)), NET_TIMEOUT);
    EXPECT_EQ(net_recv(e.a, buf, sizeof buf, deadline_make(0)), NET_TIMEOUT);
    EXPECT_EQ(net_wait(e.a, NET_READABLE, deadline_make(5)), 0);
    // With nothing sent yet there is room, so the wait for writing reports its bit where the wait
    // for reading ran out.
    EXPECT_EQ(net_wait(e.a, NET_WRITABLE, deadline_make(5)), NET_WRITABLE);
}

TEST_P(Connection, PeerCloseDeliversTheRestThenClosed) {
    Ends e;
    make_ends(GetParam(), e);
    ASSERT_EQ(net_send_all(e.a, "last words", 10, deadline_make(100)), 0);
    // Ten bytes are still unread at the other end; closing must not discard them.
    net_close(&e.a);
    EXPECT_EQ(net_wait(e.b, NET_READABLE, deadline_make(100)), NET_READABLE);
    EXPECT_EQ(receive_all(e.b, 10), "last words");
    char buf[4];
    EXPECT_EQ(net_recv(e.b, buf, sizeof buf, deadline_make(100)), NET_CLOSED);
    // The closed side reads as readable, so a waiting engine learns of the close at once.
    EXPECT_EQ(net_wait(e.b, NET_READABLE, deadline_make(100)), NET_READABLE);
    // Sending towards a closed peer has to give NET_CLOSED and not the general NET_ERROR.
    EXPECT_EQ(net_send(e.b, "x", 1, deadline_make(100)), NET_CLOSED);
    net_close(&e.b);
    net_close(&e.b); // a second close of the same variable does nothing
}

TEST_P(Connection, WakeEndsAWaitFromAnotherThreadAndIsConsumed) {
    Ends e;
    make_ends(GetParam(), e);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        net_wake(e.a);
    });
    // The wake comes after about 20 ms and the deadline is 10 seconds away, so NET_WOKEN shows
    // that the wake ended the wait.
    EXPECT_EQ(net_wait(e.a, NET_READABLE, deadline_make(1000)), NET_WOKEN);
    waker.join();
    // The first wait used up the wake, so this one runs to its deadline and returns 0.
    EXPECT_EQ(net_wait(e.a, NET_READABLE, deadline_make(2)), 0);
    // A wake given before the wait is not lost.
    net_wake(e.a);
    EXPECT_EQ(net_wait(e.a, NET_READABLE, deadline_make(1000)), NET_WOKEN);
}

TEST_P(Connection, LargeTransferWithAConcurrentReaderIsWhole) {
    Ends e;
    // The memory pair holds 4096 bytes against more than 3 MiB to send, so the sender can finish
    // only while the reader drains the other end.
    make_ends(GetParam(), e, 4096);
    std::vector<char> data(3 * 1024 * 1024 + 17);
    // The i / 251 term shifts the pattern as it goes: byte 0 is 0 and byte 256 is 1, where i * 7
    // alone would repeat every 256 bytes and could hide a lost or doubled block.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string got;
    std::thread reader([&] { got = receive_all(e.b, data.size()); });
    EXPECT_EQ(net_send_all(e.a, data.data(), data.size(), deadline_make(3000)), 0);
    // The reader thread writes got, so it must be joined before got is looked at.
    reader.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(memcmp(got.data(), data.data(), data.size()), 0);
}

TEST_P(Connection, FullPipeMakesASendWaitThenTimeOut) {
    Ends e;
    make_ends(GetParam(), e, 1024);
    std::vector<char> block(1 << 16, 'x');
    long moved = 0;
    // Fill until a send cannot move a byte before its short deadline.
    for (int i = 0; i < 1000; i++) {
        // Nothing reads from e.b, so each send may move only part of the block until no room is
        // left. On the 1024-byte memory pair that point comes long before one block has gone.
        long n = net_send(e.a, block.data(), block.size(), deadline_make(2));
        if (n == NET_TIMEOUT) break;
        ASSERT_GT(n, 0);
        moved += n;
    }
    EXPECT_GT(moved, 0);
    EXPECT_EQ(net_wait(e.a, NET_WRITABLE, deadline_make(2)), 0);
    // net_send_all uses 0 for success, so its time-out needs a value of its own, unlike the
    // NET_TIMEOUT of a single send.
    EXPECT_EQ(net_send_all(e.a, block.data(), block.size(), deadline_make(2)), NET_SEND_TIMEOUT);
}

// The lambda gives each run a readable suffix, so a failure shows whether the socket or the memory
// kind broke.
INSTANTIATE_TEST_SUITE_P(Kinds, Connection, testing::Values(Kind::Socket, Kind::Memory),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Socket ? "Socket" : "Memory";
                         });

TEST(MemoryPair, CapacityBoundsOneSendAndFailureReachesBothEnds) {
    NetConnection *a, *b;
    net_memory_pair(&a, &b, 8);
    // Ten bytes are offered to a capacity of 8, so the send reports the 8 that fitted and does not
    // wait for room for the rest.
    EXPECT_EQ(net_send(a, "0123456789", 10, deadline_make(10)), 8);
    net_memory_fail(b);
    char buf[16];
    // The 8 bytes sent before the failure are not delivered any more: a failure overrides waiting
    // data, where an orderly close lets it be read first.
    EXPECT_EQ(net_recv(b, buf, sizeof buf, deadline_make(10)), NET_ERROR);
    EXPECT_EQ(net_send(a, "x", 1, deadline_make(10)), NET_ERROR);
    // A failed connection counts as readable and writable, but the wait reports only the bit that
    // was asked for.
    EXPECT_EQ(net_wait(a, NET_READABLE, deadline_make(10)), NET_READABLE);
    net_close(&a);
    net_close(&b);
}

TEST(SocketConnection, RefusesABadDescriptorAndShowsItsOwn) {
    EXPECT_EQ(net_connection_from_socket(-1), nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetConnection* c = net_connection_from_socket(fds[0]);
    EXPECT_EQ(net_connection_fd(c), fds[0]);
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    EXPECT_EQ(net_connection_fd(a), -1);
    net_close(&a);
    net_close(&b);
    net_close(&c);
    // This descriptor was never handed to a connection, so the test closes it itself; fds[0] went
    // with net_close(&c).
    close(fds[1]);
}

} // namespace
