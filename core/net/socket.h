// Sockets of tavw: starting and stopping the network, listener sets, connects and accepts with the
// connect time-out and the abort key, receives and sends with the idle time-out, host look-ups and
// closing. IPv4 only (the records hold 4-byte addresses). Every socket is non-blocking and
// close-on-exec; waits block in poll() for at most 100 ms where the abort key must be read, else up
// to their time-out. A socket variable holds -1 for none.
//
// This layer sits below the log, the language file and the console: it reports what it would log
// through a hook and reads the abort key through another, both filled by the layers above.
#pragma once

#include "core/net/connection.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// ---- hooks filled from above

struct NetHooks {
    // A message of the socket layer: a main message number with its one text argument (502 host not
    // found, 632 connecting to a host), or number 0 with a complete text. level is a log level mask.
    void (*log)(uint32_t level, int message, const char* text) = nullptr;
    // Reads a key from the given window without waiting: the extended code, 0 for none. A wait that
    // has a window aborts on NET_ABORT_KEY.
    int (*key)(void* window) = nullptr;
};
void net_set_hooks(const NetHooks* hooks); // null: none
enum { NET_ABORT_KEY = 0x14 }; // Alt+T
// 1 when the window has Alt+T waiting (read through the key hook), else 0; never waits.
int net_abort_key_pressed(void* window);

// ---- network state

using DialCallback = int (*)();
using HangupCallback = void (*)();
// Keeps the time-outs (seconds, stored as hundredths) and marks the network running; with the dial
// flag the dial callback must succeed first. 1 running, 0 failed (the network stays stopped).
int net_start(uint32_t connect_seconds, uint32_t idle_seconds, int dial, DialCallback dial_callback);
// Stops the keep-alive resolver and calls the hangup callback, which decides about the line.
void net_stop(int dial, HangupCallback hangup);
// 0 stopped, 1 running, 2 being restarted.
int net_state();
// The keep-alive resolver of dial-up lines: looks the host up every interval while the network
// runs. Off (the default) with interval 0 or no host: no look-ups leave the machine unasked.
void net_set_keepalive(uint32_t interval_seconds, const char* host);
// Time-outs in hundredths of a second, as net_start stored them (defaults 60 s each).
uint32_t net_connect_timeout();
uint32_t net_idle_timeout();
// Directly, for programs and tests that do not start the network.
void net_set_timeouts(uint32_t connect_hundredths, uint32_t idle_hundredths);

// ---- listening and accepting

struct ListenerSet {
    int32_t count;
    int* sockets;
};
// Sockets on one port for each local address of the list (commas and blanks between; empty or "*"
// is any address). An address that cannot be bound is left out; null when none could. The queue of
// pending connections is as long as the system allows, so a burst of calls is not dropped.
ListenerSet* listener_set_open(uint16_t port, const char* addresses);
// A connected socket from the first listener that has one waiting, or -1.
int listener_set_accept(ListenerSet* set, struct sockaddr_in* peer, struct sockaddr_in* local);
void listener_set_close(ListenerSet* set);
// Blocks in poll() until one of the set's listeners has a connection waiting or the deadline passes:
// 1 or 0. A negative wake descriptor is ignored; readable, it ends the wait with 0.
int listener_set_wait(ListenerSet* set, Deadline deadline, int wake_fd = -1);
// A listener (backlog 1) on a free port of the connected socket's local address; address and port
// (network order) written out. -1 on failure.
int sock_listen_any_port(int connected, uint32_t* address, uint16_t* port);
// 0 with the accepted socket stored, 2 aborted with the key, 3 timed out (the connect time-out).
// Without a peer output the listener is a one-shot and is closed once a connection was taken.
int sock_accept_wait(int* listening, struct sockaddr_in* peer, int* socket_out, void* window);

// ---- connecting

// host is a name or dotted address, optionally followed by ":port" (the text itself is not changed).
// With an address output the connect is only started; without it the call waits up to the connect
// time-out. The socket, or -1.
int sock_connect(const char* host, uint16_t port, struct sockaddr_in* address);
// Tries the hosts of the list (commas and blanks) in turn: 0 connected (socket stored), 1 aborted with
// the key, 2 no host could be tried, 3 every attempt failed.
int sock_connect_any(int* socket_out, void* window, const char* hosts, uint16_t port);
// Waits for a started connect: 0 connected, 1 socket lost, 2 aborted with the key, 3 timed out.
int sock_connect_wait(int* socket, void* window);
// A started non-blocking connect to address/port (network order); with a local port the socket is
// first bound to the local address and that port (10 tries while in use; a privileged port that may
// not be bound falls back to any port). -1 on failure.
int sock_connect_from_port(uint32_t address, uint16_t port, struct sockaddr_in* target, uint16_t local_port,
                           const struct sockaddr_in* local);
// 1 when a started connect has completed successfully.
int sock_poll_writable(int* socket);
// A UDP socket for datagrams to host (a name or dotted address, optionally with ":port", which then
// replaces port); its address is written out. The system binds it to a random port at the first send.
int sock_udp_open(const char* host, uint16_t port, struct sockaddr_in* address);

// ---- receiving

// Bytes received, 0 when nothing waits, -2 the peer closed, another negative value on error.
long sock_recv_nowait(int socket, void* buffer, size_t length);
// After waiting up to the idle time-out: bytes, 0 the peer closed, -1 error or time-out.
long sock_recv_wait(int socket, void* buffer, size_t length);
// n, or fewer when the peer closed, or the negative error.
long sock_recv_exact(int socket, void* buffer, size_t n);
// Continues the line at *write (which moves on; room up to limit, the last byte kept for the NUL):
// 1 the line is complete or full (LF replaced by NUL, CR dropped), 0 no more data yet, -2 the peer
// closed, another negative value on error. Never waits.
int sock_recv_line(int socket, char** write, char* limit);
// A line of at most 511 bytes into a zeroed buffer of 512: 0 read, -1 the peer closed, -2 error or
// time-out.
int sock_recv_line_wait(int socket, char* buffer);
// One datagram within the idle time-out, or before the given deadline when there is one (a caller
// that drops datagrams from strangers keeps one deadline for all its receives): its size, or -1.
long sock_recvfrom_deadline(int socket, void* buffer, size_t length, struct sockaddr_in* sender,
                            Deadline deadline = 0);

// ---- sending

// Bytes sent, 0 when the socket would block, negative on error.
long sock_send_nowait(int socket, const void* data, size_t length);
long sock_send_wait(int socket, const void* data, size_t length);
// 0 when all was sent, else the failing result minus 1 (-1 nothing moved in time, -2 error).
int sock_send_all(int socket, const void* data, size_t length);
// The formatted text (at most 8189 characters) with CR LF, as sock_send_all. A CR or LF inside the
// formatted text is refused (-2, nothing sent): a peer's text must never become a command.
int sock_send_line(int socket, const char* format, ...) __attribute__((format(printf, 2, 3)));
long sock_sendto(int socket, const struct sockaddr_in* address, const void* data, size_t length);

// ---- names and closing

struct NetHost {
    char name[256];
    int count;
    uint32_t addresses[8]; // network order
};
// 1 with the host's canonical name and addresses, 0 when it cannot be found.
int net_resolve(const char* host, NetHost* out);
// A new list: the host name, its aliases and a null end, all texts in one block. The caller frees
// list[0] and then the list. Null when the address has no name.
char** net_reverse_lookup(uint32_t address);
void net_hostname(char* buffer, size_t length);
uint32_t net_ntohl(uint32_t value);
uint16_t net_ntohs(uint16_t value);
// Parses "a.b.c.d" into network order: 1, or 0 when the text is no dotted address.
int net_parse_dotted(const char* text, uint32_t* address);

// Closes exactly once (a descriptor is never closed twice: another thread may own the number by
// then) and sets the variable to -1; null and -1 are ignored. Returns 1.
int sock_close(int* socket);
// Back to blocking mode first, so that data still queued go out.
int sock_close_blocking(int* socket);
// Small frames go at once instead of waiting for the peer's delayed ACK (TCP_NODELAY). 1 set.
int sock_set_nodelay(int socket);
// Receives read ahead per descriptor: bytes a line receive fetched beyond its line wait there for the
// next sock_recv_* call. A socket handed to net_connection_from_socket after line receives must have
// none waiting; the connection drops the buffer when it closes.
void sock_forget_read_ahead(int socket);

// ---- buffered lines over a connection

// Reads lines from a NetConnection through a buffer: one receive per buffer-full, never one per
// byte. The reader does not own the connection.
struct NetLineReader {
    NetConnection* conn;
    char buffer[4096];
    size_t start;
    size_t end;
    int partial; // 1 while the last piece handed out did not end its line: the next one goes on with it
};
void net_line_reader_init(NetLineReader* reader, NetConnection* conn);
// The next line without its LF (and a CR before it) into line, size bytes with the NUL. A line
// longer than size - 1 comes back in pieces of that length. Results: the length of the line;
// NET_LINE_TIMEOUT when the deadline passed first (what arrived is kept for the next call);
// NET_ERROR; NET_CLOSED once the peer closed and every line was read (a last line without LF is
// given as a line first).
enum { NET_LINE_TIMEOUT = -3 };
long net_read_line(NetLineReader* reader, char* line, size_t size, Deadline deadline);
// The next piece of a line with the end it met, for protocols where the end matters (an SMTP text
// ends only at CR LF "." CR LF). Bytes go to line as they came, a CR not before LF and NUL included,
// followed by a NUL (size at least 3). *ending tells what ended the piece: NET_LINE_CRLF and
// NET_LINE_LF (the end itself is not stored), or NET_LINE_CUT when the piece filled the room or the
// buffer, or was what came before the peer closed: the line goes on in the next call. A CR at the end
// of a cut piece is kept back, so CR LF is never split. Results as net_read_line.
enum { NET_LINE_CUT = 0, NET_LINE_CRLF = 1, NET_LINE_LF = 2 };
long net_read_line_ended(NetLineReader* reader, char* line, size_t size, Deadline deadline, int* ending);
