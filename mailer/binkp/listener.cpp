// The binkp listener of "server.tav" and its answering threads; the answered sessions are written to
// the listener's history file.
#include "mailer/binkp/listener.h"

#include "run/runstate.h"
#include "run/winserver.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mailer/binkp/queue_source.h"
#include "mailer/binkp/record.h"
#include "mailer/binkp/server_window.h"
#include "mailer/binkp/sessions.h"
#include "mailer/outbound/busy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace {

const int MAX_ANSWERING = 250;
// Answering sessions one caller's address may hold at once.
const int MAX_PER_ADDRESS = 8;
// Wrong passwords per caller's address: each refusal waits, and past the limit within the window the
// address has no password checked until the window has passed since its last failure.
const uint32_t REFUSE_DELAY_MS = 1000;
const uint32_t ADDRESS_FAILURE_LIMIT = 10;
const time_t ADDRESS_FAILURE_WINDOW = 300;
const uint32_t SESSION_STACK = 256 * 1024;


// ---- the listener's shared state

std::atomic<bool> running{false};
std::atomic<bool> reload_asked{false};
std::atomic<int> answering{0};
std::atomic<uint16_t> listening_port{0};
// Signalled whenever an answering thread ends or the listener stops.
std::mutex idle_mutex;
std::condition_variable idle_changed;
// Under idle_mutex: answering sessions per caller's address (network order).
std::map<uint32_t, int> answering_by_address;

std::mutex failures_mutex;
std::map<uint32_t, std::pair<uint32_t, time_t>> failures;

bool address_blocked(uint32_t address) {
    std::lock_guard<std::mutex> g(failures_mutex);
    auto it = failures.find(address);
    if (it == failures.end()) return false;
    if (time(nullptr) - it->second.second >= ADDRESS_FAILURE_WINDOW) {
        failures.erase(it);
        return false;
    }
    return it->second.first >= ADDRESS_FAILURE_LIMIT;
}

void note_failure(uint32_t address) {
    std::lock_guard<std::mutex> g(failures_mutex);
    auto& entry = failures[address];
    entry.first++;
    entry.second = time(nullptr);
}

MessageTable binkp_messages;
std::once_flag messages_once;

const char* binkp_message(uint32_t n) {
    std::call_once(messages_once, [] { lang_load_section(2, &binkp_messages); });
    return lang_message(&binkp_messages, 2, n);
}

void status(const char* text) {
    server_status_set(STATUS_BINKP, text);
}

void answering_ended(uint32_t address) {
    {
        std::lock_guard<std::mutex> g(idle_mutex);
        answering--;
        if (--answering_by_address[address] <= 0) answering_by_address.erase(address);
    }
    idle_changed.notify_all();
    control_notify(); // the listener's status line counts the sessions
}

// Counts an accepted call in; 0 when its address already holds its share of the sessions.
bool answering_started(uint32_t address) {
    std::lock_guard<std::mutex> g(idle_mutex);
    int& n = answering_by_address[address];
    if (n >= MAX_PER_ADDRESS) return false;
    n++;
    answering++;
    return true;
}

// An answered session ends when the listener is asked to stop (or on Alt+T); a call of ours only
// with the run.
int answer_abort(void* window) {
    return stop_request != 0 || binkp_stop_flag != 0 || binkp_alt_t(window);
}

// ---- the answering side

struct AnswerArgument {
    int socket = -1;
    sockaddr_in peer{};
    int slot = -1;              // display slot of the server window
    BinkpListenerConfig config; // the session's own copy: a reload affects only later calls
};

void log_caller(const AnswerArgument* a) {
    uint32_t ip = ntohl(a->peer.sin_addr.s_addr);
    int b0 = int(ip >> 24), b1 = int(ip >> 16 & 255), b2 = int(ip >> 8 & 255), b3 = int(ip & 255);
    if (a->config.reverse_dns()) {
        if (char** names = net_reverse_lookup(a->peer.sin_addr.s_addr)) {
            log_write(LOG_STEP, binkp_message(9), names[0], b0, b1, b2, b3);
            free(names[0]);
            free(names);
            return;
        }
    }
    log_write(LOG_STEP, binkp_message(0), b0, b1, b2, b3);
}

void binkp_answer_thread(void* argument) {
    AnswerArgument* a = static_cast<AnswerArgument*>(argument);
    bool received = false;
    ConsoleWindow* window = binkp_answer_window_open(a->slot);
    // The session may send queued files that lie in the WinServer store: this thread logs in for it.
    bool connected = winserver_connect_if_used(1);
    if (connected) {
        log_caller(a);
        if (!outbound_enter(1)) {
            sock_close(&a->socket);
        } else {
            HistoryRecord history;
            history_record_fill(&history, a->config.history_kind(), nullptr);
            BinkpSettings settings;
            binkp_own_settings(&settings);
            binkp_settings_from_listener(a->config, &settings);
            settings.abort = answer_abort;
            settings.abort_context = window;
            settings.refuse_delay_ms = REFUSE_DELAY_MS;
            settings.refuse_passwords = address_blocked(a->peer.sin_addr.s_addr);
            if (window) {
                settings.status = binkp_answer_status;
                settings.status_context = window;
                // Between the separators of rows 5, 9 and 13.
                settings.window = window;
                settings.receive_row = 6;
                settings.send_row = 10;
                settings.bar_colour = g_config.colours()[5];
            }
            BinkpDispatch* dispatch = binkp_dispatch_open(&history);
            BinkpReceiveSink s = binkp_dispatch_sink(dispatch);
            BinkpResult result;
            // What waits in the queue for the caller's addresses goes out in the same session, what is
            // held for the caller's pickup as well.
            BinkpQueueSource* queue = binkp_queue_source_new(nullptr, true);
            BinkpSendSource source = binkp_queue_source(queue);
            sock_set_nodelay(a->socket);
            NetConnection* conn = net_connection_from_socket(a->socket);
            a->socket = -1;
            if (conn) binkp_session(conn, &settings, &source, &s, &result);
            binkp_queue_source_end(queue);
            binkp_dispatch_close(dispatch);
            if (result.password_refused) note_failure(a->peer.sin_addr.s_addr);
            // Only whether a password was proved is logged, never what the caller sent.
            log_write(LOG_STEP, "%s", binkp_message(result.authenticated ? 10 : 11));
            if (!result.remote.empty()) {
                const FtnAddress& r = result.remote[0];
                history.set_address(r.zone, r.net, r.node, r.point);
                history.set_name(result.system.c_str());
            }
            history.add_sent(uint32_t(result.bytes_sent));
            history.set_duration(uint32_t(clock_now()) - history.start_time);
            if (a->config.history_file()[0]) history_write(a->config.history_file(), &history);
            outbound_leave();
            received = result.files_received > 0;
        }
        log_write(LOG_STEP, "%s", binkp_message(8));
    } else {
        sock_close(&a->socket);
    }
    // Arrival flags and "BETWEEN.BAT" only after a session that brought files: an anonymous caller
    // cannot make us run them over and over.
    if (received) {
        BinkpHooks hooks = binkp_hooks();
        if (hooks.after_session) hooks.after_session();
    }
    if (window) window_close(window);
    binkp_display_slot_free(a->slot);
    if (connected) winserver_disconnect_if_used();
    uint32_t address = a->peer.sin_addr.s_addr;
    delete a;
    answering_ended(address);
}

void answer_thread_entry(void* argument) {
    binkp_answer_thread(argument);
}

time_t next_midnight() {
    struct tm t;
    clock_local_time(&t);
    t.tm_hour = 24;
    t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

} // namespace

int binkp_listener_load(BinkpListenerConfig* config, std::string* addresses) {
    ServerFile file;
    if (load_server_file(&file) <= 0 || !file.binkp_on_file) return 0;
    *config = file.binkp;
    *addresses = file.listen;
    return 1;
}

void binkp_server_thread(void*) {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) {
        reload_asked = true;
        control_notify();
        return;
    }
    binkp_stop_flag = 0;
    BinkpListenerConfig config;
    config.set_port(24554);
    std::string addresses;
    ListenerSet* set = nullptr;
    AcceptGuard guard{};
    time_t midnight = 0;
    ConsoleWindow* server = binkp_server_window_open();
    // Idle, the listener sleeps in poll() until a call comes or something it waits for is notified (a
    // stop, a reload, a key, a session's end): no periodic wake.
    int wake_fd = wake_descriptor_open(control_wake());
    for (;;) {
        uint16_t old_port = config.port();
        std::string old_addresses = addresses;
        binkp_listener_load(&config, &addresses);
        if (!config.port()) config.set_port(24554);
        midnight = next_midnight();
        if (set && (config.port() != old_port || addresses != old_addresses)) {
            listener_set_close(set);
            set = nullptr;
            listening_port = 0;
        }
        if (!set) {
            set = listener_set_open(config.port(), addresses.c_str());
            if (!set) break;
            listening_port = config.port();
            status(main_message(483));
        }
        reload_asked = false;
        guard = AcceptGuard{};
        char text[SERVER_STATUS_SIZE];
        while (!stop_request && !binkp_stop_flag && !reload_asked) {
            snprintf(text, sizeof text, binkp_message(7), answering.load());
            status(text);
            // Woken at the latest at midnight for the history trim (and hourly, against clock changes).
            int64_t until_midnight = std::max<int64_t>(0, std::min<int64_t>(int64_t(midnight - clock_now()), 3600));
            Deadline wait = deadline_make(wake_fd >= 0 ? int(until_midnight * 100) + 1 : 10);
            int ready = answering < MAX_ANSWERING ? listener_set_wait(set, wait, wake_fd) : 0;
            wake_descriptor_drain(wake_fd);
            if (ready == 1) {
                AnswerArgument* a = new AnswerArgument;
                a->socket = listener_set_accept(set, &a->peer, nullptr);
                if (a->socket >= 0 && accept_guard_check(&guard, &a->peer)) sock_close(&a->socket);
                // One address cannot fill the listener: beyond its share it is closed before any frame.
                if (a->socket >= 0 && !answering_started(a->peer.sin_addr.s_addr)) sock_close(&a->socket);
                if (a->socket < 0) {
                    delete a;
                    continue;
                }
                a->config = config;
                a->slot = binkp_display_slot_take(server, a->peer);
                if (!thread_start(answer_thread_entry, SESSION_STACK, a)) {
                    sock_close(&a->socket);
                    binkp_display_slot_free(a->slot);
                    uint32_t address = a->peer.sin_addr.s_addr;
                    delete a;
                    answering_ended(address);
                }
            } else if (answering >= MAX_ANSWERING) {
                // Further calls wait in the listen queue until a session ends.
                std::unique_lock<std::mutex> g(idle_mutex);
                idle_changed.wait_for(g, std::chrono::milliseconds(100),
                                      [] { return answering < MAX_ANSWERING; });
            }
            binkp_server_window_poll(server, config.history_file(), config.history_kind());
            if (clock_now() >= midnight) {
                if (config.history_file()[0] && config.history_trim())
                    trim_history_file(config.history_file(), config.history_trim());
                midnight = next_midnight();
            }
        }
        if (!reload_asked) break;
    }
    if (set) listener_set_close(set);
    wake_descriptor_close(control_wake(), wake_fd);
    listening_port = 0;
    status(main_message(578));
    binkp_server_window_close(server);
    {
        std::lock_guard<std::mutex> g(idle_mutex);
        binkp_stop_flag = 1;
        running = false;
    }
    idle_changed.notify_all();
    control_notify();
}

int binkp_sessions_wait_idle(uint32_t ms) {
    std::unique_lock<std::mutex> g(idle_mutex);
    return idle_changed.wait_for(g, std::chrono::milliseconds(ms), [] { return !running && answering == 0; })
               ? 1
               : 0;
}

int binkp_answering_count() {
    return answering;
}

uint16_t binkp_listening_port() {
    return listening_port;
}
