// The POP3 listener: the listener set, the accept guard and the session count, the server window with
// its nine display slots, and the pause protocol of the mail-server controller.
#include "mail/pop3d/pop3d.h"

#include "run/runstate.h"
#include "run/server_window.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/console/widgets.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/users/users.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs the POP3 server from one listener thread that starts a thread for each client. The listener
// opens the socket, then hands the accepting to server_accept_clients, which gets serving to ask
// whether to go on and start_session to launch a client. A SessionStart carries the client's data
// to its thread and lives until the session is over. Both sides share this object, whose session
// count and display slots session_ended gives back, and the listener waits for that count to reach
// zero before it reports a pause or a stop.
ServerWindow server = {.key = 0x3F00, // F5
                       .group = 5,
                       .message = pop3d_message,
                       .count_text = 16,
                       .client_text = 14,
                       .time_text = 15,
                       .slot_text = 17,
                       .panel_text = 18};

std::string dotted(uint32_t a) {
    char t[20];
    // Takes the address in host order, highest byte first: 0x7F000001 gives 127.0.0.1. The longest
    // result has 15 characters and fits the buffer.
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return t;
}

void status(const char* text) {
    server_status_set(STATUS_POP3, text);
}

struct SessionStart {
    int fd;
    uint32_t address; // host order
    int slot;
    uint32_t running; // this one counted
    std::shared_ptr<const Pop3Snapshot> settings;
    std::string host;
};

void session_ended(Pop3dSession* s) {
    SessionStart* start = static_cast<SessionStart*>(s->owner);
    // The window closes before its slot is freed, so a new session cannot be given a slot that
    // still shows the old one. The count drops only after both, as the listener may go on once it
    // is zero.
    if (s->window) window_close(s->window);
    s->window = nullptr;
    server_window_slot_free(&server, start->slot);
    start->slot = -1;
    server.sessions--;
    server.refresh = true;
    control_notify();
}

// The client as the log and the window name it: with its host name when the settings ask for it.
std::string client_display(const Pop3ServerSettings& r, uint32_t address) {
    std::string a = dotted(address);
    if (!r.reverse_lookup()) return a;
    // The lookup wants network order, while the address is kept in host order. It runs on the
    // session's own thread, so a slow name server delays this client and not the listener.
    char** names = net_reverse_lookup(htonl(address));
    if (!names) return a;
    std::string shown = std::string(names[0]) + " (" + a + ")";
    free(names[0]);
    free(names);
    return shown;
}

void session_thread(void* argument) {
    SessionStart* start = static_cast<SessionStart*>(argument);
    sock_set_nodelay(start->fd);
    Pop3dSession* s = new Pop3dSession;
    s->conn = net_connection_from_socket(start->fd);
    s->address = start->address;
    // Only a plain pointer: the shared_ptr in start keeps the settings alive when new ones are put
    // in place, so start must outlive the run of the session.
    s->settings = start->settings.get();
    s->state_byte = &pop3_state;
    s->running_sessions = start->running;
    s->host = start->host;
    s->ended = session_ended;
    s->owner = start;
    s->display = client_display(start->settings->record, start->address);
    s->window = server_session_window_open(&server, start->slot, s->display.c_str());
    if (s->conn) {
        pop3d_session_run(s);
    } else {
        close(start->fd);
        // Without a connection pop3d_session_run is not entered, so the slot and the count are
        // given back by hand. Skipping this would leave wait_for_sessions waiting forever.
        session_ended(s);
    }
    delete s;
    delete start;
}

bool ending() {
    return stop_request != 0 || pop3_state != SERVER_RUNNING;
}

int serving() {
    return !ending() && pop3_pause != SERVER_PAUSE_REQUESTED;
}

// What every session of a listening pass starts with.
struct Clients {
    std::shared_ptr<const Pop3Snapshot> settings;
    const char* host;
};

int start_session(int fd, uint32_t address, int slot, uint32_t number, void* context) {
    const Clients* c = static_cast<const Clients*>(context);
    SessionStart* start = new SessionStart{fd, address, slot, number, c->settings, c->host};
    // Once the thread has started, start belongs to it and may already be deleted, so it must not
    // be touched after a success.
    if (thread_start(session_thread, 32768, start)) return 1;
    delete start;
    return 0;
}

void wait_for_sessions() {
    while (!wake_wait_for(control_wake(), 100, [] { return server.sessions.load() == 0; })) {
    }
}

} // namespace

uint32_t pop3d_session_count() {
    return server.sessions.load();
}

void pop3_server_listener(void*) {
    // Marked running by the controller before this thread starts: a stop asked for since stands.
    uint8_t stopped = SERVER_STOPPED;
    pop3_state.compare_exchange_strong(stopped, SERVER_RUNNING);
    control_notify();
    pop3d_texts_reload();
    ConsoleWindow* window = server_window_open(&server);
    char when[40];
    time_t now = clock_now();
    struct tm t;
    localtime_r(&now, &t);
    strftime(when, sizeof when, "%T %D", &t);
    pop3_log(0, "\n%s %s", pop3d_message(23), when);
    char host[256];
    net_hostname(host, sizeof host);
    ListenerSet* set = nullptr;
    uint16_t open_port = 0;
    std::string open_listen;
    int wake_fd = wake_descriptor_open(control_wake());
    const char* end_text = main_message(578);
    std::string fault;
    for (;;) {
        std::shared_ptr<const Pop3Snapshot> settings = mail_pop3_settings();
        if (!settings) break;
        uint16_t port = settings->record.port() ? settings->record.port() : 110;
        if (set && (port != open_port || settings->listen != open_listen)) {
            listener_set_close(set);
            set = nullptr;
        }
        if (!set) {
            set = listener_set_open(port, settings->listen.c_str());
            if (!set) {
                pop3_log(POP3_LOG_ERROR, pop3d_message(20), unsigned(port));
                log_write(LOG_ERROR, pop3d_message(20), unsigned(port));
                fault = main_message(483);
                break;
            }
            open_port = port;
            open_listen = settings->listen;
            control_notify(); // listening now
        }
        Clients clients{settings, host};
        server_accept_clients(&server, window, set, wake_fd, serving, status, 25, start_session, &clients);
        // Accepting also ends for reasons other than a pause, and a stop wins over a pause asked
        // for at the same time.
        if (pop3_pause != SERVER_PAUSE_REQUESTED || ending()) break;
        // Running sessions are left to finish, so a controller that sees SERVER_PAUSED knows that
        // none is active. The listening socket stays open meanwhile.
        wait_for_sessions();
        pop3_pause = SERVER_PAUSED;
        control_notify();
        while (!wake_wait_for(control_wake(), 1000, [] { return ending() || pop3_pause != SERVER_PAUSED; })) {
        }
        if (ending()) break;
    }
    if (set) listener_set_close(set);
    // Sessions still use the shared server object and its slots, so the window may close only
    // after the last one has ended.
    wait_for_sessions();
    pop3_log(0, "%s", pop3d_message(24));
    status(fault.empty() ? end_text : fault.c_str());
    if (window) window_close(window);
    wake_descriptor_close(control_wake(), wake_fd);
    pop3_pause = SERVER_NOT_PAUSED;
    // Set near the very end, when the socket, the window and the wake descriptor are gone and the
    // final status stands.
    pop3_state = SERVER_STOPPED;
    control_notify();
}
