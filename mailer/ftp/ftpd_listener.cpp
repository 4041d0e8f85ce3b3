// The FTP server's listener and the socket side of its data connections.
#include "mailer/ftp/ftpd_listener.h"

#include "core/config/config.h"
#include "core/net/socket.h"
#include "core/os/dirwatch.h"
#include "core/os/version.h"
#include "core/os/wake.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_window.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Accepts FTP control connections, runs each admitted one in its own detached thread, and supplies
// the listen, accept and connect steps of data connections. ftpd_listener_run loads the server
// file, opens the port and loops: it takes waiting connections, turns away those over the caps and
// picks up a newer server file between them. Both the listener and the session threads change the
// connection counts, under sessions_lock. On stopping, the listener waits for the total to reach
// zero before it returns.
std::mutex sessions_lock;
std::condition_variable sessions_ended;
uint32_t sessions_running = 0;
// Holds addresses with at least one running session; session_thread erases an entry when its count
// falls to zero.
std::map<uint32_t, uint32_t> sessions_by_address;

// Connections a single address may hold at once, before and after log-in.
constexpr uint32_t per_address_limit = 8;
// Connections beyond the class limits that may wait for their log-in.
constexpr uint32_t login_margin = 16;

// Hands the address and port back in host order and leaves the socket in s->listener, where
// data_accept and data_close_listener find it. Returns 0 when no port could be opened.
int data_listen(FtpSession* s, uint32_t* address, uint16_t* port) {
    uint32_t a;
    uint16_t p;
    int fd = sock_listen_any_port(net_connection_fd(s->control), &a, &p);
    if (fd < 0) return 0;
    s->listener = fd;
    *address = ntohl(a);
    *port = ntohs(p);
    return 1;
}

void data_close_listener(FtpSession* s) {
    if (s->listener >= 0) sock_close(&s->listener);
}

// The passive connection; one from another host than the client is dropped (at most five in all).
NetConnection* data_accept(FtpSession* s) {
    for (int tries = 0; tries < 5 && s->listener >= 0; tries++) {
        struct pollfd p {s->listener, POLLIN, 0};
        int timeout = int(net_connect_timeout() * 10);
        // poll counts in milliseconds, so a connect timeout of 3000 gives 30000, or 30 seconds; 0
        // gives 60 seconds. Each try waits afresh, and a timeout ends the whole attempt.
        if (poll(&p, 1, timeout ? timeout : 60000) <= 0) return nullptr;
        struct sockaddr_in peer {};
        socklen_t n = sizeof peer;
        int fd = accept4(s->listener, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // FTP_SERVER_ANY_DATA_HOST turns the host check off. client_address is in host order,
        // hence ntohl.
        if (!(s->server_flags & FTP_SERVER_ANY_DATA_HOST) && ntohl(peer.sin_addr.s_addr) != s->client_address) {
            close(fd);
            continue;
        }
        return net_connection_from_socket(fd);
    }
    return nullptr;
}

// From port 20 when this process may bind it and it is free, else from any port the system gives.
NetConnection* data_connect(FtpSession* s, uint32_t address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    // Lets port 20 be bound again while an earlier data connection from it is still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    // The data connection leaves from the same local address that the client's control connection
    // reached.
    from.sin_addr.s_addr = htonl(s->local_address);
    from.sin_port = htons(20);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        from.sin_port = 0;
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    // The socket does not block, so EINPROGRESS is the normal answer and the result is awaited
    // below.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(fd);
        return nullptr;
    }
    struct pollfd p {fd, POLLOUT, 0};
    int timeout = int(net_connect_timeout() * 10);
    int error = 0;
    socklen_t n = sizeof error;
    // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
    // failure.
    if (poll(&p, 1, timeout ? timeout : 60000) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) || error) {
        close(fd);
        return nullptr;
    }
    return net_connection_from_socket(fd);
}

// Allocated by the listener and deleted by session_thread. It carries copies of the settings, so a
// reload of the server file does not change them under a starting session; stop is shared and must
// outlive the thread.
struct SessionStart {
    int fd;
    sockaddr_in peer, local;
    uint32_t number;
    int slot; // display slot of the server window, -1 none
    const std::atomic<uint32_t>* stop;
    std::vector<std::string> ip_lines;
    uint8_t server_flags;
};

void session_thread(SessionStart* start) {
    // Replies go out at once: a reply of several writes (a greeting with its file lines, 226 after
    // 150) would otherwise wait for the client's delayed acknowledgement.
    int one = 1;
    setsockopt(start->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FtpSession* s = new FtpSession;
    // ABOR sent as urgent data (python's ftplib does) stays in the command stream.
    setsockopt(start->fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    s->control = net_connection_from_socket(start->fd);
    s->client_address = ntohl(start->peer.sin_addr.s_addr);
    s->client_port = ntohs(start->peer.sin_port);
    s->local_address = ntohl(start->local.sin_addr.s_addr);
    s->base.connection = start->number;
    s->base.revision = ftpd_server.head.revision();
    s->stop = start->stop;
    s->ip_lines = start->ip_lines;
    s->server_flags = start->server_flags;
    s->display_slot = start->slot;
    if (s->control) ftpd_session_run(s);
    ftpd_window_slot_free(start->slot);
    // Kept aside because s is deleted before the counts are lowered.
    uint32_t address = s->client_address;
    delete s;
    delete start;
    // Counting down comes last, after the slot and the session are released, since the listener
    // may finish as soon as the total is zero. Notifying under the lock keeps it from going on
    // before the call is done.
    std::lock_guard<std::mutex> hold(sessions_lock);
    sessions_running--;
    if (--sessions_by_address[address] == 0) sessions_by_address.erase(address);
    sessions_ended.notify_all();
}

// Too many connections in all or from this address: told so and closed at once.
bool over_cap(const FtpServerConfig& head, uint32_t address) {
    uint32_t total = uint32_t(head.known_limit()) + head.email_limit() + head.unknown_limit() + login_margin;
    std::lock_guard<std::mutex> hold(sessions_lock);
    auto it = sessions_by_address.find(address);
    return sessions_running >= total || (it != sessions_by_address.end() && it->second >= per_address_limit);
}

} // namespace

// Filled by position, so the order must follow the members of FtpDataOps.
const FtpDataOps ftpd_socket_data_ops = {data_listen, data_accept, data_connect, data_close_listener};

// Returns 0 when the file cannot be opened, otherwise whatever the parser returns.
int ftpd_load_server_file(FtpServerFile* out) {
    std::string path = std::string(config_home_dir()) + "/ftpserv.tav";
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_ftp_server_file(image.data(), image.size(), out);
}

uint32_t ftpd_session_count() {
    std::lock_guard<std::mutex> hold(sessions_lock);
    return sessions_running;
}

namespace {

// What tells a changed "ftpserv.tav" without opening it.
struct FileStamp {
    // A missing file leaves all fields at their defaults, so two stamps of a missing file are
    // equal and cause no reload.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // The change time also shows a rewrite that kept the size and set the old modification time
    // back.
    timespec modified{}, changed{};
    bool operator==(const FileStamp& o) const {
        return present == o.present && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileStamp server_file_stamp() {
    FileStamp f;
    struct stat st;
    std::string path = std::string(config_home_dir()) + "/ftpserv.tav";
    if (stat(path.c_str(), &st) != 0) return f;
    f.present = true;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.modified = st.st_mtim;
    f.changed = st.st_ctim;
    return f;
}

} // namespace

// Returns 0 when the server file cannot be loaded or the port cannot be opened, and 1 after a
// stop, once the last session has ended.
int ftpd_listener_run(const std::atomic<uint32_t>* stop, Wake* wake) {
    FtpServerFile file;
    // Taken before the file is read: a save between the two steps then shows as a change later
    // instead of being missed.
    FileStamp stamp = server_file_stamp();
    if (!ftpd_load_server_file(&file) || !ftpd_load_server_head()) return 0;
    char started[32];
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    strftime(started, sizeof started, "%T %D", &t);
    ftpd_log(nullptr, "--- " CORVANE_PRODUCT_VERSION " (Win95/98/NT) FTPd %s %s", ftpd_message(36), started);
    uint16_t port = file.head.port() ? file.head.port() : 21;
    ListenerSet* set = listener_set_open(port, file.bind_line.c_str());
    if (!set) {
        ftpd_log(nullptr, ftpd_message(37), unsigned(port));
        return 0;
    }
    uint32_t number = 0;
    ftpd_window_open();
    int wake_fd = wake ? wake_descriptor_open(wake) : -1;
    // Needs the wake descriptor, since a change in the directory has to end the wait below.
    DirWatch* home = wake_fd >= 0 ? dir_watch_start(config_home_dir(), wake) : nullptr;
    uint64_t home_changes = dir_watch_changes(home);
    while (!stop->load() && !ftpd_program_quits()) {
        ftpd_window_poll();
        // With the directory watch the wait can be long. Without it the short wait is what gets
        // the server file checked regularly.
        int ready = listener_set_wait(set, deadline_make(home ? 360000 : 5), wake_fd);
        wake_descriptor_drain(wake_fd);
        if (ready <= 0) {
            // A saved "ftpserv.tav" with a higher revision holds for the next connections; the file is read
            // only when it changed.
            if (home && dir_watch_changes(home) == home_changes) continue;
            // Noted before the file is examined, so a change made meanwhile counts as new on the
            // next round.
            home_changes = dir_watch_changes(home);
            FileStamp now = server_file_stamp();
            if (now == stamp) continue;
            // Kept even if the file proves unreadable or no newer, so it is not read again until
            // it changes once more.
            stamp = now;
            FtpServerFile fresh;
            if (ftpd_load_server_file(&fresh) && fresh.head.revision() > file.head.revision()) {
                // This copy supplies the caps, IP lines and flags for later connections;
                // ftpd_load_server_head renews the head the sessions read. The port and bind line
                // were used when the listener opened, so changes to them wait for the next run.
                file = fresh;
                ftpd_load_server_head();
                ftpd_log(nullptr, "%s", ftpd_message(38));
            }
            continue;
        }
        // Every waiting connection, not one per wake-up.
        for (;;) {
            struct sockaddr_in peer {}, local {};
            int fd = listener_set_accept(set, &peer, &local);
            if (fd < 0) break;
            uint32_t address = ntohl(peer.sin_addr.s_addr);
            if (over_cap(file.head, address)) {
                NetConnection* c = net_connection_from_socket(fd);
                if (c) {
                    static const char text[] = "421 Too many connections, try again later.\r\n";
                    const char* reply = ftpd_reply_text(89);
                    // The built-in text stands in when reply 89 is missing or empty.
                    std::string line = reply && *reply ? std::string(reply) + "\r\n" : text;
                    net_send_all(c, line.data(), line.size(), deadline_make(100));
                    net_close(&c);
                }
                continue;
            }
            ftpd_totals.connections++;
            SessionStart* start = new SessionStart{fd,   peer, local, ++number, ftpd_window_slot_take(), stop,
                                                   file.ip_lines, file.head.server_flags()};
            {
                std::lock_guard<std::mutex> hold(sessions_lock);
                sessions_running++;
                sessions_by_address[address]++;
            }
            std::thread(session_thread, start).detach();
        }
    }
    // New connections end first, then the running sessions are awaited. The threads are detached,
    // so this count takes the place of a join.
    listener_set_close(set);
    dir_watch_stop(home);
    if (wake) wake_descriptor_close(wake, wake_fd);
    {
        std::unique_lock<std::mutex> hold(sessions_lock);
        sessions_ended.wait(hold, [] { return sessions_running == 0; });
    }
    // Closed only after the sessions have ended, because each one frees its display slot on the
    // way out.
    ftpd_window_close();
    ftpd_log(nullptr, "%s", ftpd_message(39));
    return 1;
}
