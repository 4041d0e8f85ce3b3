// The finger responder (one query per connection, served on the listener thread) and the ident
// responder (every query answered with the one configured user id). Each reads its one line under a
// short deadline, so a client that sends nothing holds the listener only that long.
#include "mail/pop3d/pop3d.h"

#include "run/runstate.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/users/users.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Answers finger and ident queries, each responder on one thread that serves a connection to its
// end before it takes the next. Both run accept_loop, which hands a socket to a callback that
// calls read_query, builds the text with finger_answer or ident_answer, and ends in
// send_and_close. Finger follows its controller's run and pause states and reads its settings
// again after each pause. Ident has only a stop flag and ident_running, which passes the place
// from one run to the next. The values set from outside are atomics because the responder threads
// read them.
std::atomic<int> read_timeout_ms{10000};
std::atomic<uint16_t> ident_port{113};
std::atomic<bool> ident_running{false};

enum : int { FINGER_PLAN_BLOCK = 256, POLL_MS = 50 };

// One line of the client within the read deadline; false when none came whole.
bool read_query(NetConnection* conn, std::string* line) {
    NetLineReader* reader = new NetLineReader;
    net_line_reader_init(reader, conn);
    char text[512];
    // deadline_make counts hundredths of a second, hence the division: the default 10000 ms
    // becomes 1000, which is 10 s.
    long n = net_read_line(reader, text, sizeof text, deadline_make(read_timeout_ms.load() / 10));
    delete reader;
    if (n < 0) return false;
    line->assign(text, size_t(n));
    return true;
}

void send_and_close(NetConnection** conn, const std::string& text) {
    net_send_all(*conn, text.data(), text.size(), deadline_make(read_timeout_ms.load() / 10));
    net_close(conn);
}

// The format must hold exactly one %s. Client text goes in only as the value, so a percent sign in
// it prints as it stands; a result past 1023 characters is cut.
std::string printed(const char* format, const char* value) {
    char text[1024];
    snprintf(text, sizeof text, format, value);
    return text;
}

std::string plan_file(const std::string& path) {
    std::string out;
    if (path.empty()) return out;
    char expanded[600];
    snprintf(expanded, sizeof expanded, "%s", path.c_str());
    file_expand_path(expanded, sizeof expanded);
    BufferedFile* f = file_open(expanded, "rbCs");
    if (!f) return out;
    char block[FINGER_PLAN_BLOCK];
    size_t n;
    // The last block is usually short, so n and not the block size is appended: a plan of 600
    // bytes comes as 256, 256 and 88.
    while ((n = file_read(block, 1, sizeof block, f)) > 0)
        out.append(block, n);
    file_close(f);
    return out;
}

// Runs a responder's accept loop until ending() holds: serve(conn, peer) for every connection taken.
template <class Ending, class Serve> void accept_loop(ListenerSet* set, Ending ending, Serve serve) {
    // Lets control_notify end the wait below at once; without it a stop would be seen only when
    // the half-second deadline runs out.
    int wake_fd = wake_descriptor_open(control_wake());
    while (!ending()) {
        int ready = listener_set_wait(set, deadline_make(50), wake_fd);
        // Drained before ending() is asked again. A wake left in the descriptor would make every
        // later wait return at once.
        wake_descriptor_drain(wake_fd);
        if (ready <= 0) continue;
        struct sockaddr_in peer {}, local {};
        int fd = listener_set_accept(set, &peer, &local);
        if (fd < 0) continue;
        // From here serve owns fd and must close it on every path.
        serve(fd, peer);
    }
    wake_descriptor_close(control_wake(), wake_fd);
}

bool finger_ending() {
    return stop_request != 0 || finger_state != SERVER_RUNNING || finger_pause == SERVER_PAUSE_REQUESTED;
}

// A number of the ident query: digits only, within 0 and INT_MAX; the text after it in *end.
bool ident_number(const char* p, long* value, const char** end) {
    while (*p == ' ' || *p == '\t')
        p++;
    // A failure leaves *value and *end as they were; ident_answer relies on that for its default
    // client port.
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Keeps v within an int for any number of digits: nine digits reach 999999999 at most, a
        // tenth makes it 1000000000, and further digits leave it there.
        v = v < 100000000 ? v * 10 + (*p - '0') : 1000000000; // past any port: the answer says INVALID-PORT
        p++;
    }
    *value = v;
    *end = p;
    return true;
}

} // namespace

void responders_set_read_timeout_ms(int ms) {
    read_timeout_ms = ms;
}

void ident_set_port(uint16_t port) {
    ident_port = port;
}

std::string finger_answer(const char* query, uint16_t options) {
    std::string q = query ? query : "";
    while (!q.empty() && (q.back() == ' ' || q.back() == '\t' || q.back() == '\r'))
        q.pop_back();
    // RFC 1288's verbose switch, which Debian's "finger -l" sends as "/W".
    if (q.size() >= 2 && q[0] == '/' && (q[1] == 'w' || q[1] == 'W') && (q.size() == 2 || q[2] == ' ' || q[2] == '\t')) {
        size_t from = q.find_first_not_of(" \t", 2);
        q = from == std::string::npos ? "" : q.substr(from);
    }
    if (q.empty() || q[0] == '@') return finger_text(0);
    size_t at = q.find('@');
    if (at != std::string::npos && q.find('@', at + 1) != std::string::npos) return finger_text(1);
    std::string name = q.substr(0, at);
    MailUserRecord* r = open_mail_user(name.c_str(), MAIL_USER_READ);
    if (!r) return printed(finger_text(8), name.c_str());
    // The record is held from here until release_mail_user at the end, so a return added in
    // between would have to release it too.
    std::string out;
    if (options & 0x01) out += printed(finger_text(2), r->user.name.c_str());
    if (options & 0x02) out += printed(finger_text(3), r->user.second.c_str());
    if (options & 0x04) {
        time_t last = time_t(r->user.head.last_login());
        if (last) {
            struct tm t;
            localtime_r(&last, &t);
            char text[128];
            // Message 4 is a time format of at most 80 characters once formatted.
            size_t n = strftime(text, 81, finger_text(4), &t);
            // strftime returns 0 when the text does not fit and leaves the buffer undefined, so
            // the length comes from n and the line then drops out.
            out.append(text, n);
        } else {
            out += finger_text(5);
        }
    }
    if (options & 0x08) {
        std::vector<MailboxIndexEntry> entries;
        bool fresh = false;
        if (read_mailbox_index(r, &entries) > 0)
            for (const MailboxIndexEntry& e : entries)
                fresh = fresh || (e.unread() && !e.deleted());
        out += finger_text(fresh ? 6 : 7);
    }
    // The plan goes before the lines built so far. The user type is checked because data2 is a
    // plan path only for a mailbox user; a domain user keeps its domain there.
    if ((options & 0x10) && r->user.head.user_type() == MAIL_USER_MAILBOX) out = plan_file(r->user.data2) + out;
    release_mail_user(r);
    return out;
}

void finger_server_thread(void*) {
    uint8_t stopped = SERVER_STOPPED;
    // Only STOPPED is replaced. A stop requested before this thread got to run is kept, and the
    // accept loop then ends at its first check.
    finger_state.compare_exchange_strong(stopped, SERVER_RUNNING);
    control_notify();
    pop3d_texts_reload();
    ListenerSet* set = nullptr;
    uint16_t open_port = 0;
    std::string open_listen;
    const char* end_text = main_message(578);
    bool failed = false;
    for (;;) {
        std::shared_ptr<const FingerSnapshot> settings = mail_finger_settings();
        if (!settings) break;
        uint16_t port = settings->record.port() ? settings->record.port() : 79;
        // With the same port and address the socket stays open across a pause; otherwise the old
        // one is closed before the new one opens.
        if (set && (port != open_port || settings->listen != open_listen)) {
            listener_set_close(set);
            set = nullptr;
        }
        if (!set) {
            set = listener_set_open(port, settings->listen.c_str());
            if (!set) {
                failed = true;
                break;
            }
            open_port = port;
            open_listen = settings->listen;
        }
        server_status_set(STATUS_FINGER, main_message(485));
        control_notify(); // listening now
        AcceptGuard guard{};
        uint16_t options = settings->record.reply_options();
        accept_loop(set, finger_ending, [&](int fd, const sockaddr_in& peer) {
            if (accept_guard_check(&guard, &peer)) {
                close(fd);
                return;
            }
            NetConnection* conn = net_connection_from_socket(fd);
            if (!conn) {
                close(fd);
                return;
            }
            std::string query;
            if (!read_query(conn, &query)) {
                net_close(&conn);
                return;
            }
            send_and_close(&conn, finger_answer(query.c_str(), options));
        });
        if (stop_request || finger_state != SERVER_RUNNING || finger_pause != SERVER_PAUSE_REQUESTED) break;
        // Tells the controller that no query is being served any more. Any other value written to
        // finger_pause ends the wait, and the next pass takes fresh settings.
        finger_pause = SERVER_PAUSED;
        control_notify();
        while (!wake_wait_for(control_wake(), 1000, [] {
            return stop_request || finger_state != SERVER_RUNNING || finger_pause != SERVER_PAUSED;
        })) {
        }
        if (stop_request || finger_state != SERVER_RUNNING) break;
    }
    if (set) listener_set_close(set);
    server_status_set(STATUS_FINGER, failed ? main_message(483) : end_text);
    finger_pause = SERVER_NOT_PAUSED;
    // Set after the socket is closed and the status written, so whoever sees STOPPED finds both
    // done.
    finger_state = SERVER_STOPPED;
    control_notify();
}

std::string ident_answer(const char* query, const char* user_id) {
    // The client port stays 23 when the query gives no readable one: "6191" is valid and answers
    // "6191, 23", while "12, x" answers "12, 23" as an error.
    long server = 0, client = 23;
    const char* p = query ? query : "";
    const char* end = p;
    bool first = ident_number(p, &server, &end);
    bool valid = first;
    if (first) {
        while (*end == ' ' || *end == '\t')
            end++;
        if (*end == ',') {
            const char* after;
            if (ident_number(end + 1, &client, &after)) end = after;
            else valid = false;
        } else if (*end) {
            valid = false;
        }
    } else {
        client = 0;
    }
    valid = valid && server >= 1 && server <= 65535 && client >= 1 && client <= 65535;
    char text[256];
    if (valid)
        snprintf(text, sizeof text, "%i, %i : USERID : UNIX : %s\r\n", int(server), int(client), user_id);
    else
        snprintf(text, sizeof text, "%i, %i : ERROR : INVALID-PORT\r\n", int(server), int(client));
    return text;
}

void ident_server_thread(void* user_id_copy) {
    char* user_id = static_cast<char*>(user_id_copy);
    // Only one runs: a new start ends the one before.
    bool idle = false;
    while (!ident_running.compare_exchange_strong(idle, true)) {
        // The failed exchange stored the true it found in idle. Left so, the next try would expect
        // true and let a second responder in beside the first.
        idle = false;
        ident_stop_flag = 1;
        control_notify();
        wake_wait_for(control_wake(), POLL_MS, [] { return !ident_running.load(); });
    }
    ident_stop_flag = 0;
    control_notify();
    ListenerSet* set = listener_set_open(ident_port.load(), "");
    if (!set) {
        server_status_set(STATUS_IDENT, main_message(483));
    } else {
        server_status_set(STATUS_IDENT, main_message(485));
        control_notify(); // listening now
        accept_loop(
            set, [] { return stop_request != 0 || ident_stop_flag != 0; },
            [&](int fd, const sockaddr_in&) {
                NetConnection* conn = net_connection_from_socket(fd);
                if (!conn) {
                    close(fd);
                    return;
                }
                std::string query;
                if (!read_query(conn, &query)) {
                    net_close(&conn);
                    return;
                }
                send_and_close(&conn, ident_answer(query.c_str(), user_id));
            });
        listener_set_close(set);
        server_status_set(STATUS_IDENT, main_message(578));
    }
    free(user_id);
    // The flag must be set before ident_running is given up. The other way round, a waiting
    // successor could start and clear the flag, and this late store would then stop it.
    ident_stop_flag = 1;
    ident_running = false;
    control_notify();
}
