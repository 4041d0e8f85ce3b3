// The connection table's two implementations: stream sockets and the in-memory pair.
#include "core/net/connection.h"
#include "core/net/socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Milliseconds until the deadline, 0 when it has passed; capped so that poll's int holds it.
int remaining_ms(Deadline deadline) {
    int64_t hundredths = deadline - deadline_make(0);
    // The difference is in hundredths of a second: 250 left gives 2500 ms. The cap of 43,200,000
    // ms lies well within int.
    if (hundredths <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(hundredths * 10, 12 * 3600 * 1000));
}

// ---- sockets

struct SocketConnection {
    // Must stay the first member: as_socket casts the base pointer straight to the whole struct.
    NetConnection base;
    int fd;
    int wake_fd; // an eventfd that net_wake counts up and net_wait drains
};

SocketConnection* as_socket(NetConnection* conn) {
    return reinterpret_cast<SocketConnection*>(conn);
}

// Polls the socket alone for the given events until the deadline: 1 ready, 0 time-out.
int poll_socket(int fd, short events, Deadline deadline) {
    // After a signal the time left is worked out again from the deadline, so interruptions don't
    // lengthen the wait.
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return 1; // let the next call report the error
    }
}

// Tries to send before looking at the deadline, so data still goes out after it has passed if the
// socket has room. The count returned may be less than length; net_send_all loops over the rest.
long socket_send(NetConnection* conn, const void* data, size_t length, Deadline deadline) {
    SocketConnection* s = as_socket(conn);
    if (length == 0) return 0;
    for (;;) {
        // MSG_NOSIGNAL turns a broken pipe into EPIPE, reported below as NET_CLOSED, instead of a
        // SIGPIPE that would by default end the process.
        ssize_t n = send(s->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!poll_socket(s->fd, POLLOUT, deadline)) return NET_TIMEOUT;
            continue;
        }
        return (n < 0 && errno == EPIPE) ? NET_CLOSED : NET_ERROR;
    }
}

long socket_recv(NetConnection* conn, void* buffer, size_t length, Deadline deadline) {
    SocketConnection* s = as_socket(conn);
    // Must come before recv: a zero-length read can return 0, which below means that the peer has
    // closed.
    if (length == 0) return 0;
    for (;;) {
        ssize_t n = recv(s->fd, buffer, length, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return NET_CLOSED;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!poll_socket(s->fd, POLLIN, deadline)) return NET_TIMEOUT;
            continue;
        }
        return NET_ERROR;
    }
}

// Returns the ready events as bits, or 0 on time-out or when poll fails. NET_WOKEN may come back
// though the caller didn't ask for it.
int socket_wait(NetConnection* conn, int events, Deadline deadline) {
    SocketConnection* s = as_socket(conn);
    short asked = 0;
    if (events & NET_READABLE) asked |= POLLIN;
    if (events & NET_WRITABLE) asked |= POLLOUT;
    for (;;) {
        struct pollfd p[2] = {{s->fd, asked, 0}, {s->wake_fd, POLLIN, 0}};
        int rc = poll(p, 2, remaining_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        int ready = 0;
        if (p[1].revents & POLLIN) {
            uint64_t count;
            // Reading resets the eventfd's counter, so several wakes before this point arrive as
            // one. If another waiter has drained it first, the non-blocking read fails and no wake
            // is reported.
            if (read(s->wake_fd, &count, sizeof count) == sizeof count) ready |= NET_WOKEN;
        }
        // An error or hang-up is passed off as the events asked for, so that the caller goes on to
        // send or receive and gets the real result there.
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            ready |= events & (NET_READABLE | NET_WRITABLE);
        if (p[0].revents & POLLIN) ready |= NET_READABLE;
        if (p[0].revents & POLLOUT) ready |= NET_WRITABLE;
        if (ready) return ready;
    }
}

// The count stays in the eventfd until a wait reads it, so a wake that comes before socket_wait is
// not lost.
void socket_wake(NetConnection* conn) {
    uint64_t one = 1;
    ssize_t ignored = write(as_socket(conn)->wake_fd, &one, sizeof one);
    (void)ignored;
}

void socket_close(NetConnection* conn) {
    SocketConnection* s = as_socket(conn);
    sock_forget_read_ahead(s->fd); // the number may be handed out again at once
    close(s->fd);
    close(s->wake_fd);
    delete s;
}

const NetConnectionOps socket_ops = {socket_send, socket_recv, socket_wait, socket_wake, socket_close};

// ---- the in-memory pair

struct MemoryDirection {
    std::deque<char> bytes;
    // Bytes already queued can still be read after this is set; the reader gets NET_CLOSED once
    // they are used up.
    bool writer_closed = false;
    bool reader_closed = false;
};

// Owned by both ends together and freed by the last one to close. The lock guards the directions,
// the flags and also each end's woken.
struct MemoryShared {
    std::mutex lock;
    std::condition_variable changed;
    MemoryDirection direction[2]; // 0: a to b, 1: b to a
    size_t capacity = 0;
    bool failed = false;
    int ends_open = 2;
};

struct MemoryConnection {
    NetConnection base;
    MemoryShared* shared;
    int side; // 0 for a, 1 for b
    bool woken = false;
    // Side 0 writes direction[0] and reads direction[1]; side 1 does the reverse, so one end's
    // outgoing is the other's incoming.
    MemoryDirection& outgoing() { return shared->direction[side]; }
    MemoryDirection& incoming() { return shared->direction[1 - side]; }
};

MemoryConnection* as_memory(NetConnection* conn) {
    return reinterpret_cast<MemoryConnection*>(conn);
}

// Failure and a closed writer count as readable too, so that a blocked memory_recv wakes up and
// reports them instead of waiting for bytes that won't come.
bool memory_readable(MemoryConnection* m) {
    return m->shared->failed || !m->incoming().bytes.empty() || m->incoming().writer_closed;
}

bool memory_writable(MemoryConnection* m) {
    return m->shared->failed || m->outgoing().reader_closed ||
           m->outgoing().bytes.size() < m->shared->capacity;
}

// Waits on the pair's condition until the test holds or the deadline passes.
template <class Test>
bool memory_wait_until(MemoryConnection* m, std::unique_lock<std::mutex>& held, Deadline deadline,
                       Test test) {
    // The test is checked before any sleep, so a passed deadline still succeeds if the test
    // already holds. The lock is released while sleeping and held again on return.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(remaining_ms(deadline));
    return m->shared->changed.wait_until(held, until, test);
}

long memory_send(NetConnection* conn, const void* data, size_t length, Deadline deadline) {
    MemoryConnection* m = as_memory(conn);
    std::unique_lock<std::mutex> held(m->shared->lock);
    if (length == 0) return 0;
    if (!memory_wait_until(m, held, deadline, [m] { return memory_writable(m); })) return NET_TIMEOUT;
    if (m->shared->failed) return NET_ERROR;
    MemoryDirection& out = m->outgoing();
    if (out.reader_closed) return NET_CLOSED;
    // Takes only what fits: with a capacity of 8 and 5 bytes queued, a send of 10 takes 3 and
    // returns 3. The wait above ensures there is room for at least one byte here.
    size_t n = std::min(length, m->shared->capacity - out.bytes.size());
    const char* bytes = static_cast<const char*>(data);
    out.bytes.insert(out.bytes.end(), bytes, bytes + n);
    // Both ends and both directions share one condition, so all waiters must be woken to test
    // again; waking just one could pick the wrong one.
    m->shared->changed.notify_all();
    return static_cast<long>(n);
}

long memory_recv(NetConnection* conn, void* buffer, size_t length, Deadline deadline) {
    MemoryConnection* m = as_memory(conn);
    std::unique_lock<std::mutex> held(m->shared->lock);
    if (length == 0) return 0;
    if (!memory_wait_until(m, held, deadline, [m] { return memory_readable(m); })) return NET_TIMEOUT;
    // Checked before the queue, so after a failure bytes still queued are no longer delivered.
    if (m->shared->failed) return NET_ERROR;
    MemoryDirection& in = m->incoming();
    // The wait ended without failure, so an empty queue here can only mean that the writer has
    // closed.
    if (in.bytes.empty()) return NET_CLOSED;
    size_t n = std::min(length, in.bytes.size());
    std::copy_n(in.bytes.begin(), n, static_cast<char*>(buffer));
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<long>(n));
    m->shared->changed.notify_all();
    return static_cast<long>(n);
}

int memory_ready(MemoryConnection* m, int events) {
    int ready = 0;
    if ((events & NET_READABLE) && memory_readable(m)) ready |= NET_READABLE;
    if ((events & NET_WRITABLE) && memory_writable(m)) ready |= NET_WRITABLE;
    // Reported whatever events were asked for, as with sockets.
    if (m->woken) ready |= NET_WOKEN;
    return ready;
}

int memory_wait(NetConnection* conn, int events, Deadline deadline) {
    MemoryConnection* m = as_memory(conn);
    std::unique_lock<std::mutex> held(m->shared->lock);
    // The result isn't needed: the events are worked out again under the same lock, and come to 0
    // after a time-out.
    memory_wait_until(m, held, deadline, [m, events] { return memory_ready(m, events) != 0; });
    int ready = memory_ready(m, events);
    m->woken = false;
    return ready;
}

void memory_wake(NetConnection* conn) {
    MemoryConnection* m = as_memory(conn);
    std::lock_guard<std::mutex> held(m->shared->lock);
    // Stays set until the next memory_wait clears it. A blocked memory_send or memory_recv doesn't
    // test it and goes on waiting.
    m->woken = true;
    m->shared->changed.notify_all();
}

void memory_close(NetConnection* conn) {
    MemoryConnection* m = as_memory(conn);
    MemoryShared* shared = m->shared;
    bool last;
    {
        std::lock_guard<std::mutex> held(shared->lock);
        m->outgoing().writer_closed = true;
        m->incoming().reader_closed = true;
        // Nobody can read these any more. The bytes this end has sent stay queued for the other
        // end.
        m->incoming().bytes.clear();
        last = --shared->ends_open == 0;
        // Notifies while still holding the lock: once it is released, the other end may close and
        // delete shared.
        shared->changed.notify_all();
    }
    delete m;
    // Done after the guard's scope, since the mutex it unlocks lives inside shared.
    if (last) delete shared;
}

const NetConnectionOps memory_ops = {memory_send, memory_recv, memory_wait, memory_wake, memory_close};

} // namespace

// Returns 0 only when everything was sent. The one deadline covers the whole transfer, and on
// failure part of the data may already have gone out.
int net_send_all(NetConnection* conn, const void* data, size_t length, Deadline deadline) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        long n = net_send(conn, bytes, length, deadline);
        if (n == NET_TIMEOUT) return NET_SEND_TIMEOUT;
        if (n < 0) return static_cast<int>(n);
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// A count below length means that a time-out, close or error cut the read short; which of them is
// not told, but the bytes received so far are in the buffer.
long net_recv_exact(NetConnection* conn, void* buffer, size_t length, Deadline deadline) {
    char* bytes = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < length) {
        long n = net_recv(conn, bytes + got, length - got, deadline);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

// On success the connection owns fd and socket_close closes it. On null fd stays open and remains
// the caller's.
NetConnection* net_connection_from_socket(int fd) {
    if (fd < 0) return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) return nullptr;
    SocketConnection* s = new SocketConnection{{&socket_ops}, fd, wake_fd};
    return &s->base;
}

int net_connection_fd(NetConnection* conn) {
    // The table of operations tells the kinds apart; memory ends have no descriptor and give -1.
    return conn && conn->ops == &socket_ops ? as_socket(conn)->fd : -1;
}

void net_memory_pair(NetConnection** a, NetConnection** b, size_t capacity) {
    MemoryShared* shared = new MemoryShared;
    // The capacity holds for each direction separately. Zero is raised to 1, since otherwise no
    // send could ever find room.
    shared->capacity = capacity ? capacity : 1;
    *a = &(new MemoryConnection{{&memory_ops}, shared, 0})->base;
    *b = &(new MemoryConnection{{&memory_ops}, shared, 1})->base;
}

// Fails both ends at once, whichever is given, and wakes their waiters. The cast is unchecked, so
// conn must come from net_memory_pair.
void net_memory_fail(NetConnection* conn) {
    MemoryConnection* m = as_memory(conn);
    std::lock_guard<std::mutex> held(m->shared->lock);
    m->shared->failed = true;
    m->shared->changed.notify_all();
}
