// One connected byte stream, as the session engines (binkp, FTP, SMTP, POP3, NNTP, finger, ident)
// see it: a small table of functions with two implementations, a socket and an in-memory pair for
// tests. An engine written against it is tested frame by frame without a socket and proved against
// its real peer over loopback with the same code.
#pragma once

#include "core/net/deadline.h"

#include <cstddef>

// Results of net_send and net_recv besides a byte count.
enum {
    NET_TIMEOUT = 0,  // the deadline passed with nothing moved
    NET_ERROR = -1,   // the connection failed (or was closed on this side)
    NET_CLOSED = -2,  // the peer closed: nothing more will arrive, or nothing more can be sent
};

// Readiness bits of net_wait.
enum {
    NET_READABLE = 1, // bytes (or the peer's close) are waiting to be received
    NET_WRITABLE = 2, // a send would move at least one byte
    NET_WOKEN = 4,    // net_wake was called; the wake is consumed by the wait that reports it
};

struct NetConnection;

struct NetConnectionOps {
    // Sends up to length bytes, waiting until at least one byte can go or the deadline passes.
    // A deadline already passed makes it a send that never waits.
    long (*send)(NetConnection* conn, const void* data, size_t length, Deadline deadline);
    // Receives up to length bytes, waiting until at least one byte is there or the deadline passes.
    long (*recv)(NetConnection* conn, void* buffer, size_t length, Deadline deadline);
    // Waits until one of the asked readiness bits holds, the connection is woken, or the deadline
    // passes (0). A failed or closed connection counts as readable and writable, so the next call
    // tells what happened.
    int (*wait)(NetConnection* conn, int events, Deadline deadline);
    // Wakes the current or the next wait, from any thread.
    void (*wake)(NetConnection* conn);
    // Closes this side and frees the connection.
    void (*close)(NetConnection* conn);
};

struct NetConnection {
    const NetConnectionOps* ops;
};

inline long net_send(NetConnection* conn, const void* data, size_t length, Deadline deadline) {
    return conn->ops->send(conn, data, length, deadline);
}
inline long net_recv(NetConnection* conn, void* buffer, size_t length, Deadline deadline) {
    return conn->ops->recv(conn, buffer, length, deadline);
}
inline int net_wait(NetConnection* conn, int events, Deadline deadline) {
    return conn->ops->wait(conn, events, deadline);
}
inline void net_wake(NetConnection* conn) {
    conn->ops->wake(conn);
}
// Closes and frees; takes the variable and sets it to null, so a second close does nothing.
inline void net_close(NetConnection** conn) {
    if (conn && *conn) {
        (*conn)->ops->close(*conn);
        *conn = nullptr;
    }
}

// Sends everything before the deadline: 0 when all went, NET_ERROR or NET_CLOSED as the failing
// send gave it, NET_SEND_TIMEOUT when the deadline passed first (0 means success here).
enum { NET_SEND_TIMEOUT = -3 };
int net_send_all(NetConnection* conn, const void* data, size_t length, Deadline deadline);
// Receives exactly length bytes before the deadline: length, or the bytes received before the peer
// closed, the deadline passed or the connection failed.
long net_recv_exact(NetConnection* conn, void* buffer, size_t length, Deadline deadline);

// A connection over a connected stream socket, which it owns from now on (made non-blocking and
// close-on-exec here). Null when the descriptor is not usable.
NetConnection* net_connection_from_socket(int fd);
// The descriptor under a socket connection (for peer names and options), -1 for other kinds.
int net_connection_fd(NetConnection* conn);

// Two connected in-memory ends. Each direction holds at most capacity bytes before a send waits,
// so the flow control of a real socket shows in tests. Either end may be closed first; the other
// then reads what was sent before the close and after that NET_CLOSED.
void net_memory_pair(NetConnection** a, NetConnection** b, size_t capacity = 65536);
// Fails the connection in both directions as a reset would: every later send, receive or wait on
// either end gives NET_ERROR at once (a wait reports both bits, as for a socket in error).
void net_memory_fail(NetConnection* conn);
