// The SMTP listener: the configuration checks, the listener set, the accept guard and the session
// count, the server window with its nine display slots, the pause protocol of the mail-server
// controller, and the running numbers of the mailbox store written back at the end.
#include "mail/smtpd/smtpd.h"

#include "run/runstate.h"
#include "run/server_window.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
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
#include <mutex>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// The one instance is shared by the listener and the session threads: slots are taken and freed in
// it, and its session count is what a pause or a stop waits on.
ServerWindow server = {.key = 0x3E00, // F4
                       .group = 4,
                       .message = smtpd_message,
                       .count_text = 9,
                       .client_text = 7,
                       .time_text = 8,
                       .slot_text = 10,
                       .panel_text = 11};

std::string dotted(uint32_t a) {
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return t;
}

} // namespace

ConsoleWindow* smtpd_session_window_open(int slot, const char* client) {
    return server_session_window_open(&server, slot, client);
}

void smtpd_session_window_client(ConsoleWindow* w, const char* text) {
    if (!w) return;
    window_text_at(w, 2, 3, text, 76, g_config.colours()[4]);
    window_flush(w);
}

// Scrolling comes first and frees the bottom line for the new text. A session without a window
// passes null and nothing is drawn.
void smtpd_session_window_line(ConsoleWindow* w, const char* text) {
    if (!w) return;
    window_scroll_up(w);
    window_text_at(w, w->inner_top + w->inner_height, w->inner_left + 1, text, 75, w->attribute);
    window_flush(w);
}

void smtpd_session_window_close(ConsoleWindow* w) {
    if (w) window_close(w);
}

namespace {

void status(const char* text) {
    server_status_set(STATUS_SMTP, text);
}

// ---- sessions

struct SessionStart {
    int fd;
    uint32_t address; // host order
    int slot;
    uint32_t running; // this one counted
    std::shared_ptr<const SmtpSnapshot> settings;
};

// Everything the listener waits for is given back here; what follows touches only the session's own.
void session_ended(SmtpdSession* s) {
    SessionStart* start = static_cast<SessionStart*>(s->owner);
    smtpd_session_window_close(s->window);
    s->window = nullptr;
    server_window_slot_free(&server, start->slot);
    start->slot = -1;
    // Counted down only after the window and the slot are given back, because at 0
    // wait_for_sessions lets the listener go on to close its own window.
    server.sessions--;
    server.refresh = true;
    control_notify();
}

void session_thread(void* argument) {
    SessionStart* start = static_cast<SessionStart*>(argument);
    int one = 1;
    // Replies are short lines; without this the system could hold one back until the client has
    // acknowledged the one before.
    setsockopt(start->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SmtpdSession* s = new SmtpdSession;
    s->conn = net_connection_from_socket(start->fd);
    s->address = start->address;
    s->settings = start->settings.get();
    s->state_byte = &smtp_state;
    s->running_sessions = start->running;
    s->ended = session_ended;
    s->owner = start;
    std::string client = dotted(start->address);
    s->window = smtpd_session_window_open(start->slot, client.c_str());
    if (s->conn) {
        smtpd_session_run(s);
    } else {
        // No connection took over the descriptor, so it is closed here. session_ended must run on
        // this path too, or the count would never get back to 0 and the listener would wait
        // forever.
        close(start->fd);
        session_ended(s);
    }
    // The session goes first, as its settings and owner pointers lead into the start record.
    delete s;
    delete start;
}

bool ending() {
    return stop_request != 0 || smtp_state != SERVER_RUNNING;
}

// A requested pause ends the accepting just as a stop does; the listener's loop tells the two
// apart afterwards.
int serving() {
    return !ending() && smtp_pause != SERVER_PAUSE_REQUESTED;
}

// context: the listening pass's settings, which every session starts with.
int start_session(int fd, uint32_t address, int slot, uint32_t number, void* context) {
    const auto* settings = static_cast<const std::shared_ptr<const SmtpSnapshot>*>(context);
    SessionStart* start = new SessionStart{fd, address, slot, number, *settings};
    // Once the thread runs, the record is its own. When it could not be started nobody else would
    // free the record, so that is done here and 0 reports the failure.
    if (thread_start(session_thread, 32768, start)) return 1;
    delete start;
    return 0;
}

// Has no time limit of its own: each wait is bounded, but the loop ends only when the last session
// has counted itself out.
void wait_for_sessions() {
    while (!wake_wait_for(control_wake(), 100, [] { return server.sessions.load() == 0; })) {
    }
}

// The first failed check's status text, empty when the settings can serve.
std::string configuration_fault(const SmtpSnapshot& s) {
    char text[400];
    if (s.local_domains.empty()) return smtpd_message(23);
    // Name servers are needed only when mail is not handed to the smart host alone.
    if (!s.record.smart_host_only() && s.dns_servers.empty()) return smtpd_message(24);
    std::string dir = s.record.spool_dir();
    // "/var/spool/" is looked up as "/var/spool", while a lone "/" is kept because the last
    // character is never removed.
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(text, sizeof text, smtpd_message(25), s.record.spool_dir());
        return text;
    }
    return "";
}

// The store's three running numbers (12 bytes) back at their place in "mail.tav".
void write_running_numbers() {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store) return;
    char path[600];
    if (!config_home_path(path, sizeof path, "mail.tav")) return;
    BufferedFile* f = file_open(path, "wbCs");
    if (!f) return;
    const size_t at = MailStoreSettings::numbered_next_at;
    const size_t size = MailStoreSettings::uucp_scheme_at - at; // the three u32 up to the UUCP scheme
    // The file has the FINGER and POP3 settings ahead of the store's, so the offset within the
    // store's block is moved on by both sizes. When the seek fails nothing is written, as the
    // numbers would land on other settings.
    if (file_seek(f, int64_t(FINGER_SETTINGS_SIZE + POP3_SETTINGS_SIZE + at), 0) >= 0) file_write(store->bytes + at, 1, size, f);
    file_close(f);
}

} // namespace

uint32_t smtpd_session_count() {
    return server.sessions.load();
}

void smtp_server_listener(void*) {
    // The controller marks the server running before it starts this thread: a stop asked for in
    // between must stand, or the thread would run on and the stop wait for it forever.
    uint8_t stopped = SERVER_STOPPED;
    // Changes the state only if it is still SERVER_STOPPED; any other value is left as it is, and
    // ending() then sees it.
    smtp_state.compare_exchange_strong(stopped, SERVER_RUNNING);
    control_notify();
    smtpd_texts_reload();
    ConsoleWindow* window = server_window_open(&server);
    ListenerSet* set = nullptr;
    uint16_t open_port = 0;
    std::string open_listen;
    int wake_fd = wake_descriptor_open(control_wake());
    const char* end_text = main_message(578);
    std::string fault;
    // Each turn is one listening pass with settings read afresh, so changes made during a pause
    // take effect when it ends.
    for (;;) {
        std::shared_ptr<const SmtpSnapshot> settings = mail_smtp_settings();
        fault = settings ? configuration_fault(*settings) : smtpd_message(23);
        if (!fault.empty()) {
            log_write(LOG_ERROR, "%s", fault.c_str());
            smtp_log(SMTP_LOG_FAILURE, "%s", fault.c_str());
            break;
        }
        char when[40];
        time_t now = clock_now();
        struct tm t;
        localtime_r(&now, &t);
        strftime(when, sizeof when, "%T %D", &t);
        smtp_log(0, "\n%s %s", smtpd_message(13), when);
        // No session is running at this point, on the first pass or after a pause, so none of the
        // unfinished files can belong to a mail still coming in.
        int removed = spool_remove_unfinished(settings->record.spool_dir());
        if (removed) smtp_log(SMTP_LOG_FAILURE, smtpd_message(33), removed);
        uint16_t port = settings->record.port() ? settings->record.port() : 25;
        // Listeners stay open over a pause unless the port or the listen text changed. The old set
        // is closed before the new one is opened, since both may want the same address.
        if (set && (port != open_port || settings->listen != open_listen)) {
            listener_set_close(set);
            set = nullptr;
        }
        if (!set) {
            set = listener_set_open(port, settings->listen.c_str());
            if (!set) {
                smtp_log(SMTP_LOG_FAILURE, smtpd_message(14), unsigned(port));
                log_write(LOG_ERROR, smtpd_message(14), unsigned(port));
                // A fault that is not empty also skips the write-back of the running numbers at
                // the end and becomes the last status shown.
                fault = main_message(483);
                break;
            }
            open_port = port;
            open_listen = settings->listen;
            control_notify(); // listening now
        }
        server_accept_clients(&server, window, set, wake_fd, serving, status, 28, start_session, &settings);
        // Goes on only for a pause; when a stop was asked for as well, the stop wins.
        if (smtp_pause != SERVER_PAUSE_REQUESTED || ending()) break;
        status(smtpd_message(26));
        wait_for_sessions();
        // Set only after the last session has ended, so whoever waits for SERVER_PAUSED finds none
        // running.
        smtp_pause = SERVER_PAUSED;
        control_notify();
        status(smtpd_message(27));
        while (!wake_wait_for(control_wake(), 1000, [] { return ending() || smtp_pause != SERVER_PAUSED; })) {
        }
        if (ending()) break;
    }
    // Closed before the wait, so no new client can connect while the remaining sessions finish.
    if (set) listener_set_close(set);
    wait_for_sessions();
    if (fault.empty()) {
        smtp_log(0, "%s", smtpd_message(15));
        write_running_numbers();
    }
    status(fault.empty() ? end_text : fault.c_str());
    if (window) window_close(window);
    wake_descriptor_close(control_wake(), wake_fd);
    smtp_pause = SERVER_NOT_PAUSED;
    // Comes after the window and the wake descriptor are given back, so a listener started on
    // seeing SERVER_STOPPED does not meet this one still using the shared window record.
    smtp_state = SERVER_STOPPED;
    control_notify();
}
