// The socket layer over BSD sockets. Waits block in poll(): up to the time-out for data, in 100 ms
// slices where the abort key is read. Receives go through a read-ahead buffer per descriptor, so a
// line costs one system call per buffer-full instead of one per byte; sock_close drops the buffer
// before the descriptor goes, so a number the system hands out again starts clean.
#include "core/net/socket.h"

#include "core/os/os.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The hooks are atomic because net_set_hooks may change them while other threads log or read the
// key.
std::atomic<void (*)(uint32_t, int, const char*)> log_hook{nullptr};
std::atomic<int (*)(void*)> key_hook{nullptr};

void net_log(uint32_t level, int message, const char* text) {
    // Loaded once, so the pointer tested is also the pointer called even if the hook is removed in
    // between.
    auto hook = log_hook.load();
    if (hook) hook(level, message, text);
}

const uint32_t LEVEL_ERROR = 0x02;   // failed look-ups and closes
const uint32_t LEVEL_CONSOLE = 0x100; // the host being connected to, shown in the session window
const uint32_t LEVEL_DETAIL = 0x40;   // the keep-alive look-ups
const int MSG_HOST_NOT_FOUND = 502;
const int MSG_CONNECTING = 632;
const int SLICE_MS = 100; // how often a connect or accept wait reads the abort key

// ---- network state (one lock, as starting and stopping must not interleave)

struct NetState {
    // Recursive because listener_set_accept calls net_start while it already holds this lock.
    std::recursive_mutex lock;
    // 0 stopped, 1 running, 2 marked for a restart by listener_set_accept, which lets net_start
    // get past its check for an already running network.
    int state = 0;
    time_t started = 0;
    // Both time-outs are in hundredths of a second, 6000 being one minute. They are atomic because
    // the waits read them without taking the lock.
    std::atomic<uint32_t> connect_timeout{6000};
    std::atomic<uint32_t> idle_timeout{6000};
    int dial = 0;
    DialCallback dial_callback = nullptr;
    // keep-alive resolver
    uint32_t keepalive_interval = 0;
    std::string keepalive_host;
    // Guards keepalive_stop alone. It is separate from lock because net_stop holds lock while it
    // joins the thread.
    std::mutex keepalive_lock;
    std::condition_variable keepalive_changed;
    bool keepalive_stop = false;
    std::thread keepalive;
};

NetState& net() {
    static NetState* state = new NetState; // threads may still use it while the process ends
    return *state;
}

// Works on its own copies of the interval and the host, so a later net_set_keepalive does not
// reach a thread already running. It waits before it looks up, so the first look-up comes one
// interval after the start.
void keepalive_thread(uint32_t interval, std::string host) {
    NetState& n = net();
    std::unique_lock<std::mutex> held(n.keepalive_lock);
    while (!n.keepalive_stop) {
        if (n.keepalive_changed.wait_for(held, std::chrono::seconds(interval), [&n] { return n.keepalive_stop; }))
            break;
        // A look-up can block for long, so the lock is released meanwhile and net_stop can set the
        // flag without waiting for the answer.
        held.unlock();
        std::string line = "Keep-alive look-up of " + host + ".";
        net_log(LEVEL_DETAIL, 0, line.c_str());
        NetHost ignored;
        net_resolve(host.c_str(), &ignored);
        held.lock();
    }
}

// ---- read-ahead per descriptor

struct ReadAhead {
    char data[4096];
    // The unread bytes lie from start up to end. Equal values mean an empty buffer.
    size_t start = 0;
    size_t end = 0;
};

// Covers the table, not the contents of the buffers, which are used after the lock is released.
// The table holds pointers, so a buffer stays in place when another thread's insertion makes the
// table grow.
std::mutex read_ahead_lock;
std::unordered_map<int, ReadAhead*>& read_ahead_table() {
    static auto* table = new std::unordered_map<int, ReadAhead*>;
    return *table;
}

// The buffer of a descriptor, made on first use. Only the thread that owns the socket uses it.
ReadAhead* read_ahead(int fd) {
    std::lock_guard<std::mutex> held(read_ahead_lock);
    // The lookup inserts a null entry for a new descriptor, and the reference lets the next line
    // fill it in place.
    ReadAhead*& slot = read_ahead_table()[fd];
    if (!slot) slot = new ReadAhead;
    return slot;
}

// The buffer only when it holds bytes.
ReadAhead* read_ahead_pending(int fd) {
    std::lock_guard<std::mutex> held(read_ahead_lock);
    auto it = read_ahead_table().find(fd);
    if (it == read_ahead_table().end() || it->second->start == it->second->end) return nullptr;
    return it->second;
}

// Unread bytes are discarded with the buffer. A descriptor without one is left alone, so a
// repeated call does no harm.
void read_ahead_drop(int fd) {
    std::lock_guard<std::mutex> held(read_ahead_lock);
    auto it = read_ahead_table().find(fd);
    if (it == read_ahead_table().end()) return;
    delete it->second;
    read_ahead_table().erase(it);
}

// Gives at most what is buffered and never touches the socket, so the count may be less than
// length.
size_t read_ahead_take(ReadAhead* r, void* buffer, size_t length) {
    size_t n = std::min(length, r->end - r->start);
    memcpy(buffer, r->data + r->start, n);
    r->start += n;
    if (r->start == r->end) r->start = r->end = 0;
    return n;
}

// One receive that never waits: bytes, 0 nothing there, -2 closed, -1 error.
long raw_recv(int fd, void* buffer, size_t length) {
    for (;;) {
        ssize_t n = recv(fd, buffer, length, MSG_DONTWAIT);
        if (n > 0) return n;
        // On a stream, 0 means that the peer closed. A request for zero bytes would give 0 as
        // well, so sock_recv_nowait answers that case before it comes here.
        if (n == 0) return -2;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Refills an empty read-ahead buffer: as raw_recv.
long read_ahead_fill(int fd, ReadAhead* r) {
    // The bytes are written from the front of the buffer, so anything unread there would be lost:
    // call it only when start equals end. When nothing arrives, both stay as they were.
    long n = raw_recv(fd, r->data, sizeof r->data);
    if (n > 0) {
        r->start = 0;
        r->end = size_t(n);
    }
    return n;
}

// Turns a deadline into a poll time-out, for example 250 hundredths ahead into 2500 ms. A passed
// deadline gives 0, as poll would take a negative number to mean waiting without end, and the
// 12-hour cap keeps the result within an int.
int remaining_ms(Deadline deadline) {
    int64_t hundredths = deadline - deadline_make(0);
    if (hundredths <= 0) return 0;
    return int(std::min<int64_t>(hundredths * 10, 12 * 3600 * 1000));
}

// 1 when the descriptor is ready for the events (or in error) before the deadline, 0 otherwise.
int poll_until(int fd, short events, Deadline deadline, int cap_ms = -1) {
    for (;;) {
        // Worked out again on each round, so a signal that interrupts poll does not lengthen the
        // wait.
        int ms = remaining_ms(deadline);
        // With a cap, 0 may mean only that the slice is over, so callers check the deadline
        // themselves and loop.
        if (cap_ms >= 0) ms = std::min(ms, cap_ms);
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, ms);
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        // Any other poll failure counts as ready, so the caller's next call on the descriptor
        // meets the error and does not wait for nothing.
        if (errno != EINTR) return 1;
    }
}

// Without a window there is nobody to press the key, so the hook is not asked and a wait can end
// only by its result or its time-out.
int aborted_by_key(void* window) {
    auto hook = key_hook.load();
    return window && hook && hook(window) == NET_ABORT_KEY;
}

int set_nonblocking(int fd, bool on) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // the one bit is changed.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return 0;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// A descriptor number starts clean even when its last owner left bytes in the read-ahead (a socket
// closed outside this layer).
int fresh(int fd) {
    if (fd >= 0) read_ahead_drop(fd);
    return fd;
}

int new_socket(int type) {
    // Both flags are set as the socket is created, so a program started by another thread at that
    // moment cannot inherit the descriptor.
    return fresh(socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Splits at commas and blanks.
std::vector<std::string> split_list(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text ? text : "";; ++p) {
        // The terminating zero counts as a separator too, so the last word is stored before the
        // loop ends. Runs of separators make no empty words: "a, b,,c" gives three. Null gives an
        // empty list.
        if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == 0) break;
        } else {
            word += *p;
        }
    }
    return words;
}

// A dotted address or the first address of the name, network order: 1, or 0 (logged when asked).
int lookup_address(const char* host, uint32_t* address, bool log_failure) {
    // A dotted address is settled here without asking the resolver, which may block.
    if (net_parse_dotted(host, address)) return 1;
    NetHost found;
    if (net_resolve(host, &found) && found.count > 0) {
        *address = found.addresses[0];
        return 1;
    }
    if (log_failure) net_log(LEVEL_ERROR, MSG_HOST_NOT_FOUND, host);
    return 0;
}

// Address and port must already be in network order; nothing is converted here.
struct sockaddr_in make_address(uint32_t address, uint16_t port_network) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = port_network;
    a.sin_addr.s_addr = address;
    return a;
}

// Starts a non-blocking connect: the socket, or -1.
int start_connect(const struct sockaddr_in* target) {
    int fd = new_socket(SOCK_STREAM);
    if (fd < 0) return -1;
    // A non-blocking connect normally reports EINPROGRESS, which means it has begun. Its outcome
    // is read later with connect_result.
    if (connect(fd, reinterpret_cast<const sockaddr*>(target), sizeof *target) == 0 || errno == EINPROGRESS)
        return fd;
    sock_close(&fd);
    return -1;
}

// 0 connected, 1 failed, -1 still in progress.
int connect_result(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    int rc = poll(&p, 1, 0);
    // Nothing ready, or poll itself interrupted, counts as still in progress, and the callers'
    // loops ask again.
    if (rc <= 0) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    // The socket becomes writable when the attempt ends, whether it worked or not, so the pending
    // socket error has to tell the two apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return 1;
    return 0;
}

} // namespace

void net_set_hooks(const NetHooks* hooks) {
    log_hook = hooks ? hooks->log : nullptr;
    key_hook = hooks ? hooks->key : nullptr;
}

int net_abort_key_pressed(void* window) {
    return aborted_by_key(window);
}

// ---- network state

int net_start(uint32_t connect_seconds, uint32_t idle_seconds, int dial, DialCallback dial_callback) {
    NetState& n = net();
    std::lock_guard<std::recursive_mutex> held(n.lock);
    // Seconds become hundredths with a ceiling of 65535, about 655 seconds: 60 gives 6000 and 700
    // gives 65535. This comes before the check for a running network, so a second call still
    // changes the time-outs.
    n.connect_timeout = std::min<uint32_t>(connect_seconds * 100, 0xFFFF);
    n.idle_timeout = std::min<uint32_t>(idle_seconds * 100, 0xFFFF);
    if (n.state == 1) return 1;
    n.started = clock_now();
    n.state = 1;
    n.dial = dial;
    n.dial_callback = dial_callback;
    // Runs with the lock held, so no other thread sees the started state before the dial has
    // succeeded. A failed dial puts the state back to 0.
    if (dial && dial_callback && !dial_callback()) {
        n.state = 0;
        return 0;
    }
    // A restart can arrive here with the thread still running. Assigning over a joinable
    // std::thread would end the process, so the thread is started only when there is none.
    if (n.keepalive_interval && !n.keepalive_host.empty() && !n.keepalive.joinable()) {
        {
            std::lock_guard<std::mutex> k(n.keepalive_lock);
            // An earlier net_stop left the flag set, and a new thread would end at once if it
            // stayed so.
            n.keepalive_stop = false;
        }
        n.keepalive = std::thread(keepalive_thread, n.keepalive_interval, n.keepalive_host);
    }
    return 1;
}

void net_stop(int dial, HangupCallback hangup) {
    (void)dial; // the callback itself decides whether to drop the line
    NetState& n = net();
    std::lock_guard<std::recursive_mutex> held(n.lock);
    // Stopping twice is harmless: the second call returns before it reaches the hang-up callback.
    if (n.state == 0) return;
    if (n.keepalive.joinable()) {
        {
            // The flag is set under the thread's own lock, so the change cannot fall between its
            // test of the flag and its going to sleep, where the notification would be missed.
            std::lock_guard<std::mutex> k(n.keepalive_lock);
            n.keepalive_stop = true;
        }
        n.keepalive_changed.notify_all();
    }
    // Comes after the stop signal, so no new look-up begins once the line may be down. The join
    // after it waits for a look-up already under way.
    if (hangup) hangup();
    if (n.keepalive.joinable()) n.keepalive.join();
    n.state = 0;
}

int net_state() {
    NetState& n = net();
    std::lock_guard<std::recursive_mutex> held(n.lock);
    return n.state;
}

// Only stores the settings; they count at the next net_start that finds no keep-alive thread. An
// interval of 0 or an empty host means no thread is started.
void net_set_keepalive(uint32_t interval_seconds, const char* host) {
    NetState& n = net();
    std::lock_guard<std::recursive_mutex> held(n.lock);
    n.keepalive_interval = interval_seconds;
    n.keepalive_host = host ? host : "";
}

uint32_t net_connect_timeout() {
    return net().connect_timeout;
}

uint32_t net_idle_timeout() {
    return net().idle_timeout;
}

// Takes hundredths as they are, where net_start takes seconds.
void net_set_timeouts(uint32_t connect_hundredths, uint32_t idle_hundredths) {
    net().connect_timeout = connect_hundredths;
    net().idle_timeout = idle_hundredths;
}

// ---- listening and accepting

ListenerSet* listener_set_open(uint16_t port, const char* addresses) {
    std::vector<std::string> entries = split_list(addresses);
    // No addresses at all means listening on every local interface, the same as "*".
    if (entries.empty()) entries.push_back("*");
    std::vector<int> sockets;
    for (const std::string& entry : entries) {
        uint32_t address = htonl(INADDR_ANY);
        // An entry that cannot be looked up, bound or listened on is skipped and the others still
        // open. Null comes back only when none of them worked.
        if (entry != "*" && !lookup_address(entry.c_str(), &address, false)) continue;
        int fd = new_socket(SOCK_STREAM);
        if (fd < 0) continue;
        int one = 1;
        struct sockaddr_in a = make_address(address, htons(port));
        // SO_REUSEADDR has to be set before bind. It lets a restarted server take its port again
        // while old connections on it are still in TIME_WAIT.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
            sock_close(&fd);
            continue;
        }
        sockets.push_back(fd);
    }
    if (sockets.empty()) return nullptr;
    ListenerSet* set = new ListenerSet;
    set->count = int32_t(sockets.size());
    set->sockets = new int[sockets.size()];
    std::copy(sockets.begin(), sockets.end(), set->sockets);
    return set;
}

int listener_set_accept(ListenerSet* set, struct sockaddr_in* peer, struct sockaddr_in* local) {
    if (!set) return -1;
    int last_error = 0;
    // Asks the listeners in order without waiting and returns the first connection found; others
    // stay queued for the next call.
    for (int i = 0; i < set->count; ++i) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        int fd = fresh(accept4(set->sockets[i], reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd < 0) {
            // Kept because later calls overwrite errno, and the value is needed after the loop.
            last_error = errno;
            continue;
        }
        int one = 1;
        // Urgent data then arrives in its place in the ordinary stream, where plain receives see
        // it.
        if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
            sock_close(&fd);
            return -1;
        }
        if (peer) *peer = from;
        if (local) {
            len = sizeof *local;
            getsockname(fd, reinterpret_cast<sockaddr*>(local), &len);
        }
        return fd;
    }
    if (last_error == ENETDOWN) {
        NetState& n = net();
        std::lock_guard<std::recursive_mutex> held(n.lock);
        // Restarts a dialled network that is down, but not sooner than 600 seconds after the last
        // start, so repeated accept calls do not redial each time.
        if (n.dial && n.state == 1 && clock_now() - n.started >= 600) {
            n.state = 2;
            // State 2 lets net_start go through the whole start again. The time-outs are kept in
            // hundredths and handed over in seconds, 6000 as 60.
            net_start(n.connect_timeout / 100, n.idle_timeout / 100, 1, n.dial_callback);
        }
    }
    return -1;
}

void listener_set_close(ListenerSet* set) {
    if (!set) return;
    // Each entry is closed through its place in the array, so the array must outlive the loop and
    // is freed after it.
    for (int i = 0; i < set->count; ++i) sock_close(&set->sockets[i]);
    delete[] set->sockets;
    delete set;
}

int listener_set_wait(ListenerSet* set, Deadline deadline, int wake_fd) {
    if (!set) return 0;
    std::vector<struct pollfd> p;
    for (int i = 0; i < set->count; ++i) p.push_back({set->sockets[i], POLLIN, 0});
    // Added last, which is why p.back() below is the wake descriptor whenever one was given.
    if (wake_fd >= 0) p.push_back({wake_fd, POLLIN, 0});
    for (;;) {
        int rc = poll(p.data(), p.size(), remaining_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        // A wake wins over a waiting connection, which stays queued for the next call. The wake
        // descriptor is not read here, so whoever owns it has to empty it.
        if (wake_fd >= 0 && p.back().revents) return 0;
        return 1;
    }
}

int sock_listen_any_port(int connected, uint32_t* address, uint16_t* port) {
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (getsockname(connected, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
    int fd = new_socket(SOCK_STREAM);
    if (fd < 0) return -1;
    // The new listener keeps the local address of the connected socket, where the peer can already
    // reach this host. Port 0 lets the system pick one, and the second getsockname reads back
    // which. Both outputs are in network order.
    local.sin_port = 0;
    len = sizeof local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || listen(fd, 1) != 0) {
        sock_close(&fd);
        return -1;
    }
    if (address) *address = local.sin_addr.s_addr;
    if (port) *port = local.sin_port;
    return fd;
}

// Returns 0 with the accepted socket, 2 when the abort key was pressed and 3 when the connect
// time-out passed. Each round tries to accept before it looks at the clock or the key, so a
// connection already queued is taken even at the last moment.
int sock_accept_wait(int* listening, struct sockaddr_in* peer, int* socket_out, void* window) {
    Deadline deadline = deadline_make(int32_t(net_connect_timeout()));
    for (;;) {
        if (listening && *listening >= 0) {
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            int fd = fresh(accept4(*listening, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (fd >= 0) {
                if (peer) {
                    *peer = from;
                } else {
                    // A one-shot listener: it goes once its connection came. The caller's variable
                    // keeps its value, so it must not be closed again through it.
                    int copy = *listening;
                    sock_close(&copy);
                }
                *socket_out = fd;
                return 0;
            }
        }
        if (deadline_expired(deadline)) return 3;
        if (aborted_by_key(window)) return 2;
        // Without a listener nothing can arrive, yet the wait still runs in slices of up to 100
        // ms, so the key and the time-out keep working.
        if (listening && *listening >= 0)
            poll_until(*listening, POLLIN, deadline, SLICE_MS);
        else
            poll(nullptr, 0, std::min(remaining_ms(deadline), SLICE_MS));
    }
}

// ---- connecting

int sock_connect(const char* host, uint16_t port, struct sockaddr_in* address) {
    if (!host) return -1;
    std::string name = host;
    // A port written after the host replaces the argument: "host:2525" with port 25 connects to
    // 2525. The argument is in host order.
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        port = uint16_t(atoi(name.c_str() + colon + 1));
        name.resize(colon);
    }
    uint32_t ip;
    if (!lookup_address(name.c_str(), &ip, true)) return -1;
    struct sockaddr_in target = make_address(ip, htons(port));
    if (address) *address = target;
    int fd = start_connect(&target);
    // With an address output the socket is returned while the connect is still under way, and the
    // caller follows it with sock_connect_wait or sock_poll_writable.
    if (fd < 0 || address) return fd;
    // No address output: the caller wants a connected socket, within the connect time-out.
    Deadline deadline = deadline_make(int32_t(net_connect_timeout()));
    for (;;) {
        int r = connect_result(fd);
        if (r == 0) return fd;
        if (r == 1 || deadline_expired(deadline)) {
            sock_close(&fd);
            return -1;
        }
        // No abort key is read in this mode, so the wait needs no slices and sleeps until the
        // socket changes or the time is up.
        poll_until(fd, POLLOUT, deadline);
    }
}

// Returns 0 connected, 1 failed, 2 stopped by the key, 3 timed out. The socket is not closed in
// any of these cases; it stays with the caller.
int sock_connect_wait(int* socket, void* window) {
    Deadline deadline = deadline_make(int32_t(net_connect_timeout()));
    for (;;) {
        if (!socket || *socket < 0) return 1;
        int r = connect_result(*socket);
        if (r == 0) return 0;
        if (r == 1) return 1;
        if (deadline_expired(deadline)) return 3;
        if (aborted_by_key(window)) return 2;
        poll_until(*socket, POLLOUT, deadline, SLICE_MS);
    }
}

int sock_connect_any(int* socket_out, void* window, const char* hosts, uint16_t port) {
    // Only the first 255 characters of the list count, so a host name across that limit is cut
    // short.
    std::string list = hosts ? std::string(hosts).substr(0, 255) : "";
    int tried = 0;
    for (const std::string& host : split_list(list.c_str())) {
        if (window) net_log(LEVEL_CONSOLE, MSG_CONNECTING, host.c_str());
        struct sockaddr_in target;
        // Passing target makes sock_connect return at once, which leaves the waiting to
        // sock_connect_wait, where the abort key is read. Each host gets the full connect
        // time-out.
        int fd = sock_connect(host.c_str(), port, &target);
        if (fd < 0) continue;
        ++tried;
        int r = sock_connect_wait(&fd, window);
        if (r == 0) {
            *socket_out = fd;
            return 0;
        }
        sock_close(&fd);
        // The key stops the whole list, not just the present host.
        if (r == 2) return 1;
    }
    // 3 means that at least one connect was started and none succeeded, 2 that not even one could
    // be started, for example because no name was found.
    return tried ? 3 : 2;
}

int sock_connect_from_port(uint32_t address, uint16_t port, struct sockaddr_in* target, uint16_t local_port,
                           const struct sockaddr_in* local) {
    // The remote address and port are in network order here, while local_port is in host order and
    // is converted below.
    struct sockaddr_in to = make_address(address, port);
    if (target) *target = to;
    int fd = new_socket(SOCK_STREAM);
    if (fd < 0) return -1;
    // With local_port 0 the socket is not bound and the system chooses the port at connect.
    if (local_port) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in from = make_address(local ? local->sin_addr.s_addr : htonl(INADDR_ANY), htons(local_port));
        int bound = 0;
        for (int attempt = 1; attempt <= 10; ++attempt) {
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
                bound = 1;
                break;
            }
            // The local address is kept and only the port is given up, with a single further
            // attempt.
            if (errno == EACCES) {
                // A privileged port this process may not bind: let the system choose one.
                from.sin_port = 0;
                bound = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
                break;
            }
            // Only a port in use is worth another try, since it may be released; other errors
            // would come back the same.
            if (errno != EADDRINUSE) break;
            // The pause grows with each attempt, from 500 to 5000 in the units yield_sleep takes.
            yield_sleep(500 * uint32_t(attempt), 0);
        }
        if (!bound) {
            sock_close(&fd);
            return -1;
        }
    }
    // The socket may be returned before the connection stands, as with sock_connect and an address
    // output.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        sock_close(&fd);
        return -1;
    }
    return fd;
}

int sock_poll_writable(int* socket) {
    // A failed connect and one still in progress both give 0.
    return socket && *socket >= 0 && connect_result(*socket) == 0;
}

int sock_udp_open(const char* host, uint16_t port, struct sockaddr_in* address) {
    if (!host) return -1;
    std::string name = host;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        port = uint16_t(atoi(name.c_str() + colon + 1));
        name.resize(colon);
    }
    uint32_t ip;
    if (!lookup_address(name.c_str(), &ip, true)) return -1;
    int fd = new_socket(SOCK_DGRAM);
    if (fd < 0) return -1;
    // The socket is not connected to the peer; the address is handed back for the caller to pass
    // to sock_sendto.
    if (address) *address = make_address(ip, htons(port));
    return fd;
}

// ---- receiving

long sock_recv_nowait(int socket, void* buffer, size_t length) {
    if (length == 0) return 0;
    // Buffered bytes came first and must go out first. The call returns with them alone even when
    // fewer than length, without also asking the socket.
    if (ReadAhead* r = read_ahead_pending(socket)) return long(read_ahead_take(r, buffer, length));
    return raw_recv(socket, buffer, length);
}

long sock_recv_wait(int socket, void* buffer, size_t length) {
    Deadline deadline = deadline_make(int32_t(net_idle_timeout()));
    for (;;) {
        long n = sock_recv_nowait(socket, buffer, length);
        if (n > 0) return n;
        // The codes change here: 0 now means the peer closed, and -1 stands for both an error and
        // the idle time-out. In sock_recv_nowait 0 means that nothing is there yet.
        if (n == -2) return 0;
        if (n < 0) return -1;
        if (length == 0) return 0;
        if (deadline_expired(deadline)) return -1;
        poll_until(socket, POLLIN, deadline);
    }
}

// A result below n means the peer closed early. On an error or time-out the result is -1 and the
// bytes already stored are not counted. The idle time-out starts again after each piece, so it
// limits the silence and not the whole transfer.
long sock_recv_exact(int socket, void* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        long r = sock_recv_wait(socket, static_cast<char*>(buffer) + got, n - got);
        if (r == 0) break;
        if (r < 0) return r;
        got += size_t(r);
    }
    return long(got);
}

// Returns 1 for a line, 0 when more bytes are needed, -2 when the peer closed and -1 on an error.
// It never waits: *write moves along as characters are stored, so the caller passes the same
// pointer again to go on with a partial line.
int sock_recv_line(int socket, char** write, char* limit) {
    ReadAhead* r = read_ahead(socket);
    for (;;) {
        if (r->start == r->end) {
            long n = read_ahead_fill(socket, r);
            if (n == 0) return 0;
            if (n < 0) return n == -2 ? -2 : -1;
        }
        while (r->start < r->end) {
            // Tested before a byte is taken, so one place stays free for the terminating zero and
            // the byte that did not fit begins the next line. With a 512-byte buffer a line is cut
            // at 511 characters.
            if (*write >= limit - 1) {
                **write = 0;
                return 1;
            }
            char c = r->data[r->start++];
            // Drops a CR anywhere in the line, not only before the LF.
            if (c == '\r') continue;
            if (c == '\n') {
                **write = 0;
                if (r->start == r->end) r->start = r->end = 0;
                return 1;
            }
            *(*write)++ = c;
        }
        r->start = r->end = 0;
    }
}

int sock_recv_line_wait(int socket, char* buffer) {
    // The buffer must hold at least 512 bytes. Clearing it keeps a partial line terminated when
    // the wait ends in a close or a time-out.
    memset(buffer, 0, 512);
    char* write = buffer;
    // Set once for the whole line, so single bytes trickling in do not extend it.
    Deadline deadline = deadline_make(int32_t(net_idle_timeout()));
    for (;;) {
        int r = sock_recv_line(socket, &write, buffer + 512);
        if (r == 1) return 0;
        // The codes differ from those of sock_recv_line: here -1 is a closed peer and -2 is an
        // error or a time-out.
        if (r == -2) return -1;
        if (r < 0) return -2;
        if (deadline_expired(deadline)) return -2;
        poll_until(socket, POLLIN, deadline);
    }
}

long sock_recvfrom_deadline(int socket, void* buffer, size_t length, struct sockaddr_in* sender,
                            Deadline deadline) {
    // A deadline of 0 stands for the usual idle time-out.
    if (deadline == 0) deadline = deadline_make(int32_t(net_idle_timeout()));
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(socket, buffer, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // An empty datagram is a valid message, so 0 is a received length here and not a close.
        // The read-ahead is not involved, which keeps the datagram boundaries.
        if (n >= 0) {
            if (sender) *sender = from;
            return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (deadline_expired(deadline)) return -1;
        poll_until(socket, POLLIN, deadline);
    }
}

// ---- sending

long sock_send_nowait(int socket, const void* data, size_t length) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it the SIGPIPE
        // signal would by default end the process. A result of 0 means that the send buffer is
        // full.
        ssize_t n = send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

long sock_send_wait(int socket, const void* data, size_t length) {
    Deadline deadline = deadline_make(int32_t(net_idle_timeout()));
    for (;;) {
        long n = sock_send_nowait(socket, data, length);
        // Returns on progress and on an error alike. An empty send also gives 0, which without the
        // length test would look like a full buffer.
        if (n != 0 || length == 0) return n;
        if (deadline_expired(deadline)) return 0;
        poll_until(socket, POLLOUT, deadline);
    }
}

int sock_send_all(int socket, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        long n = sock_send_wait(socket, p, length);
        // -2 is an error and -1 a time-out without progress. sock_send_wait starts the idle
        // time-out afresh for each part, so a slow but moving transfer is not cut off.
        if (n <= 0) return int(n < 0 ? -2 : -1);
        p += n;
        length -= size_t(n);
    }
    return 0;
}

int sock_send_line(int socket, const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, 8190, format, args);
    va_end(args);
    if (n < 0) return -2;
    // vsnprintf returns the length the full text would have had, so it is limited to the 8189
    // characters really stored. With CR and LF that makes at most 8191 bytes in the array of 8192.
    // Longer text is cut.
    size_t length = std::min<size_t>(size_t(n), 8189);
    // A line break inside the text would reach the peer as two lines, so nothing is sent and the
    // call fails.
    if (memchr(line, '\r', length) || memchr(line, '\n', length)) return -2;
    line[length++] = '\r';
    line[length++] = '\n';
    return sock_send_all(socket, line, length);
}

long sock_sendto(int socket, const struct sockaddr_in* address, const void* data, size_t length) {
    return sendto(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(address),
                  sizeof *address);
}

// ---- names

int net_parse_dotted(const char* text, uint32_t* address) {
    struct in_addr a;
    // Accepts only the full form with four decimal parts, and leaves the output untouched when it
    // fails.
    if (!text || inet_pton(AF_INET, text, &a) != 1) return 0;
    *address = a.s_addr;
    return 1;
}

int net_resolve(const char* host, NetHost* out) {
    // Cleared before any check, so a failed look-up always leaves a count of 0.
    memset(out, 0, sizeof *out);
    if (!host || !*host) return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return 0;
    snprintf(out->name, sizeof out->name, "%s", list->ai_canonname ? list->ai_canonname : host);
    // Keeps at most 8 different addresses in the resolver's order; a repeated one takes no place.
    for (struct addrinfo* a = list; a && out->count < 8; a = a->ai_next) {
        uint32_t ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        if (std::find(out->addresses, out->addresses + out->count, ip) == out->addresses + out->count)
            out->addresses[out->count++] = ip;
    }
    freeaddrinfo(list);
    return out->count > 0;
}

char** net_reverse_lookup(uint32_t address) {
    struct hostent entry, *result = nullptr;
    std::vector<char> work(8192);
    int error = 0;
    // ERANGE means that the work buffer is too small for the answer, so it doubles from 8192 bytes
    // up to 1 MiB before the look-up is given up.
    while (gethostbyaddr_r(&address, sizeof address, AF_INET, &entry, work.data(), work.size(), &result, &error) ==
               ERANGE &&
           work.size() < 1 << 20)
        work.resize(work.size() * 2);
    if (!result || !result->h_name) return nullptr;
    // These pointers lead into the work buffer, which goes when the function returns, so the names
    // are copied below.
    std::vector<const char*> names = {result->h_name};
    for (char** alias = result->h_aliases; alias && *alias; ++alias) names.push_back(*alias);
    size_t total = 0;
    for (const char* n : names) total += strlen(n) + 1;
    // All the names share one allocation and the list is a second one. list[0] is the start of the
    // shared block, so freeing list[0] and then the list releases everything.
    char* block = static_cast<char*>(malloc(total));
    char** list = static_cast<char**>(malloc((names.size() + 1) * sizeof(char*)));
    if (!block || !list) {
        free(block);
        free(list);
        return nullptr;
    }
    char* p = block;
    for (size_t i = 0; i < names.size(); ++i) {
        list[i] = p;
        p = stpcpy(p, names[i]) + 1;
    }
    list[names.size()] = nullptr;
    return list;
}

void net_hostname(char* buffer, size_t length) {
    if (length == 0) return;
    if (gethostname(buffer, length) != 0) buffer[0] = 0;
    // A name that was cut to fit may come back without its terminating zero, so one is set in the
    // last place.
    buffer[length - 1] = 0;
}

uint32_t net_ntohl(uint32_t value) {
    return ntohl(value);
}

uint16_t net_ntohs(uint16_t value) {
    return ntohs(value);
}

// ---- closing

void sock_forget_read_ahead(int socket) {
    read_ahead_drop(socket);
}

int sock_set_nodelay(int socket) {
    // Small writes then go out at once and do not wait for earlier data to be acknowledged.
    int one = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 1 : 0;
}

int sock_close(int* socket) {
    if (!socket || *socket < 0) return 1;
    int fd = *socket;
    *socket = -1;
    // Must come before close. Afterwards another thread may be given the same number, and this
    // would delete the buffer of its new socket.
    read_ahead_drop(fd);
    // Exactly once: after close() the number is free even when it reports EINTR, and another
    // thread may already hold it again.
    if (close(fd) != 0 && errno != EINTR) {
        char text[96];
        snprintf(text, sizeof text, "closesocket failed, error was %i, socket was %li", errno, long(fd));
        net_log(LEVEL_ERROR, 0, text);
    }
    return 1;
}

int sock_close_blocking(int* socket) {
    if (socket && *socket >= 0) set_nonblocking(*socket, false);
    return sock_close(socket);
}

// ---- buffered lines over a connection

void net_line_reader_init(NetLineReader* reader, NetConnection* conn) {
    // The reader only refers to the connection and does not close it.
    reader->conn = conn;
    reader->start = reader->end = 0;
    reader->partial = 0;
}

// Returns the length without the line ending, so an empty line gives 0 and failures are negative.
// A line too long for the caller comes in pieces with partial set to 1: with size 8, "abcdefghij"
// gives "abcdefg" and then "hij" with partial 0.
long net_read_line(NetLineReader* reader, char* line, size_t size, Deadline deadline) {
    if (size == 0) return NET_ERROR;
    for (;;) {
        char* begin = reader->buffer + reader->start;
        size_t have = reader->end - reader->start;
        char* lf = static_cast<char*>(memchr(begin, '\n', have));
        size_t take = lf ? size_t(lf - begin) : have;
        if (lf || take >= size - 1) {
            size_t n = std::min(take, size - 1);
            memcpy(line, begin, n);
            bool whole = lf && n == take;
            // A CR is removed only directly before the LF of a complete line; at the end of a cut
            // piece it is ordinary text.
            if (whole && n > 0 && line[n - 1] == '\r') --n;
            line[n] = 0;
            // A complete line also uses up its LF, while a cut one uses up just the characters
            // handed out.
            reader->start += whole ? take + 1 : std::min(take, size - 1);
            reader->partial = whole ? 0 : 1;
            return long(n);
        }
        // Make room: move the partial line to the front.
        if (reader->start > 0) {
            memmove(reader->buffer, begin, have);
            reader->start = 0;
            reader->end = have;
        }
        // Reached only when the caller's buffer is larger than the reader's, as otherwise the test
        // above has already returned a piece.
        if (reader->end == sizeof reader->buffer) {
            // The partial line fills the whole buffer: hand out the part that fits the caller.
            size_t n = std::min(reader->end, size - 1);
            memcpy(line, reader->buffer, n);
            line[n] = 0;
            reader->start = n;
            reader->partial = 1;
            return long(n);
        }
        // Appends behind the partial line, which the move has put at the front, so all the free
        // space is in one stretch.
        long r = net_recv(reader->conn, reader->buffer + reader->end, sizeof reader->buffer - reader->end, deadline);
        if (r > 0) {
            reader->end += size_t(r);
            continue;
        }
        // The last line may lack its LF. It is delivered as a complete line, and NET_CLOSED
        // follows on the next call, when nothing is left.
        if (r == NET_CLOSED && have > 0) {
            memcpy(line, reader->buffer, have); // have < size - 1 here
            if (line[have - 1] == '\r') --have;
            line[have] = 0;
            reader->start = reader->end = 0;
            reader->partial = 0;
            return long(have);
        }
        // NET_TIMEOUT is 0 and would look like an empty line, so the time-out has a value of its
        // own. The partial line stays buffered and the next call goes on from it.
        if (r == NET_TIMEOUT) return NET_LINE_TIMEOUT;
        return r;
    }
}

long net_read_line_ended(NetLineReader* reader, char* line, size_t size, Deadline deadline, int* ending) {
    *ending = NET_LINE_CUT;
    if (size < 3) return NET_ERROR;
    // The most characters that fit beside the terminating zero. With size 10, room is 9, and a
    // line of 9 characters with CR and LF takes room + 2 = 11 bytes and is still found whole.
    size_t room = size - 1;
    for (;;) {
        char* begin = reader->buffer + reader->start;
        size_t have = reader->end - reader->start;
        // An LF within the room, or right after it when a CR fills the last place.
        size_t look = std::min(have, room + 2);
        char* lf = static_cast<char*>(memchr(begin, '\n', look));
        if (lf) {
            size_t take = size_t(lf - begin);
            size_t n = take;
            int end = NET_LINE_LF;
            if (n > 0 && begin[n - 1] == '\r') {
                --n;
                end = NET_LINE_CRLF;
            }
            // Fails only when room + 1 characters stand before a bare LF. Such a line is one too
            // long and is cut below.
            if (n <= room) {
                memcpy(line, begin, n);
                line[n] = 0;
                reader->start += take + 1;
                *ending = end;
                return long(n);
            }
        }
        // The reader's buffer can fill before room + 2 bytes are there, and then nothing more
        // could be received, so the text is handed out as it is.
        bool full = reader->start == 0 && reader->end == sizeof reader->buffer;
        if (lf || have >= room + 2 || full) {
            size_t n = std::min(have, room);
            // A CR at the cut stays in the buffer, so that a CR LF pair is not split between two
            // results. At least one character is always handed out, so the reader moves on.
            if (n > 1 && begin[n - 1] == '\r') --n;
            memcpy(line, begin, n);
            line[n] = 0;
            reader->start += n;
            return long(n);
        }
        if (reader->start > 0) {
            memmove(reader->buffer, begin, have);
            reader->start = 0;
            reader->end = have;
            // begin still points to the old position after the move, so the loop starts over and
            // works it out again.
            continue;
        }
        long r = net_recv(reader->conn, reader->buffer + reader->end, sizeof reader->buffer - reader->end, deadline);
        if (r > 0) {
            reader->end += size_t(r);
            continue;
        }
        if (r == NET_CLOSED && have > 0) {
            memcpy(line, begin, have); // have < room here
            line[have] = 0;
            reader->start = reader->end = 0;
            return long(have);
        }
        // As in net_read_line, the time-out gets its own value because 0 is the length of an empty
        // line.
        if (r == NET_TIMEOUT) return NET_LINE_TIMEOUT;
        return r;
    }
}
