// The binkp listener and its answering threads, and the calling tasks.
#include "mailer/binkp/listener.h"

#include "run/config_view.h"
#include "run/runstate.h"
#include "run/tasks.h"
#include "run/winserver.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/stats.h"
#include "core/console/widgets.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mailer/binkp/queue_source.h"
#include "mailer/binkp/server_window.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/received.h"
#include "mailer/queue/send.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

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

// Remote addresses in a binkp session of this process, calling or answering: a second session of
// the same node is refused as busy, also where no semaphore directory keeps busy flags.
std::mutex in_session_mutex;
std::vector<FtnAddress> in_session;

int session_busy_take(void*, const FtnAddress* a) {
    std::lock_guard<std::mutex> g(in_session_mutex);
    for (const FtnAddress& b : in_session)
        if (compare_address(&b, a) == 0) return 0;
    // A fresh flag of any owner, our own tasks' as well, means the node is in session already.
    if (address_is_busy(a) || !busy_flag_create(a)) return 0;
    in_session.push_back(*a);
    return 1;
}

void session_busy_release(void*, const FtnAddress* a) {
    std::lock_guard<std::mutex> g(in_session_mutex);
    for (auto it = in_session.begin(); it != in_session.end(); ++it)
        if (compare_address(&*it, a) == 0) {
            in_session.erase(it);
            busy_flag_remove(a);
            return;
        }
}

MessageTable binkp_messages;
std::once_flag messages_once;

const char* binkp_message(uint32_t n) {
    std::call_once(messages_once, [] { lang_load_section(2, &binkp_messages); });
    return lang_message(&binkp_messages, 2, n);
}

BinkpHooks hooks_in_place{};
std::mutex hooks_mutex;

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

// ---- what a session knows of the configuration

void fill_info(const NodeRecord* n, BinkpNodeInfo* info) {
    info->known = true;
    info->password = n->passwords.texts[NODE_PASSWORD_SESSION];
    info->encrypt = n->passwords.flags & 1;
    info->cipher_type = (n->passwords.flags & 2) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH_CFB64;
    info->key = n->passwords.texts[NODE_PASSWORD_SESSION_KEY];
}

int lookup_node(void*, const FtnAddress* a, BinkpNodeInfo* info) {
    if (node_data_stop) return 0;
    NodeRecord* n = node_by_address(a);
    if (!n) return 0;
    fill_info(n, info);
    return 1;
}

// Alt+T in a session window (the context), read without waiting.
bool alt_t(void* window) {
    if (!window) return false;
    KeyEvent key;
    return window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) == 1 &&
           key_code(key) == KEY_ALT_T;
}

// An answered session ends when the listener is asked to stop; a call of ours only with the run.
int answer_abort(void* window) {
    return stop_request != 0 || binkp_stop_flag != 0 || alt_t(window);
}
int call_abort(void* window) {
    return stop_request != 0 || alt_t(window);
}

void window_status(void* window, const char* text) {
    binkp_status_line(static_cast<ConsoleWindow*>(window), "%s", text);
}

void own_settings(BinkpSettings* s) {
    s->own.clear();
    for (const FtnAddress& a : g_config.akas)
        if (a.zone) s->own.push_back(a);
    s->system = g_config.system_name();
    s->sysop = g_config.sysop_name();
    s->location = g_config.location();
    s->flags = g_config.nodelist_flags();
    s->lookup = lookup_node;
    s->abort = call_abort;
    // The busy flag of every remote address, shared with the other mailer.
    s->busy_take = session_busy_take;
    s->busy_release = session_busy_release;
}

// ---- the sink: the file-system sink, with every finished file handed to the dispatcher

// A file in the inbound, waiting for the dispatcher.
struct Arrival {
    std::string path, name;
    int64_t size = 0;
    uint32_t crc = 0;
    uint8_t md5[16] = {};
};

// The dispatcher (duplicate test, unpacking, packet scans) runs in a thread of its own, in arrival
// order, so the session goes on and the remote has its M_GOT while an archive is unpacked.
struct DispatchSink {
    BinkpDirSink* dir = nullptr;
    BinkpReceiveSink inner{};
    std::vector<FtnAddress> remote;
    HistoryRecord* history = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Arrival> arrivals;
    bool closing = false;
    std::thread worker;
};

void dispatch_one(DispatchSink* d, const Arrival& a) {
    TransferContext c;
    c.node = d->remote.empty() ? nullptr : node_by_address(&d->remote[0]);
    c.name = a.name;
    c.path = a.path;
    c.size = uint32_t(a.size);
    // The session took the sums while the data came.
    c.crc = a.crc;
    memcpy(c.md5, a.md5, sizeof c.md5);
    memcpy(c.content_md5, a.md5, sizeof c.content_md5);
    handle_received_file(&c, RECEIVED_UNPACK_AND_COUNT);
}

void dispatch_worker(DispatchSink* d) {
    // Files of the WinServer mailer are moved in its store, which this thread logs in to.
    bool connected = winserver_connect_if_used(1);
    std::unique_lock<std::mutex> g(d->mutex);
    for (;;) {
        d->changed.wait(g, [d] { return d->closing || !d->arrivals.empty(); });
        if (d->arrivals.empty()) break;
        Arrival a = std::move(d->arrivals.front());
        d->arrivals.pop_front();
        g.unlock();
        dispatch_one(d, a);
        g.lock();
    }
    g.unlock();
    if (connected) winserver_disconnect_if_used();
}

void dispatch_received(void* argument, const char* path, const char* name, int64_t size, uint32_t crc,
                       const uint8_t* md5) {
    DispatchSink* d = static_cast<DispatchSink*>(argument);
    if (d->history) d->history->add_received(uint32_t(size));
    Arrival a;
    a.path = path;
    a.name = name;
    a.size = size;
    a.crc = crc;
    memcpy(a.md5, md5, sizeof a.md5);
    std::lock_guard<std::mutex> g(d->mutex);
    d->arrivals.push_back(std::move(a));
    if (!d->worker.joinable()) d->worker = std::thread(dispatch_worker, d);
    d->changed.notify_one();
}

void sink_remote(void* context, const FtnAddress* addresses, size_t count, int proved) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    d->remote.assign(addresses, addresses + count);
    if (d->inner.remote) d->inner.remote(d->inner.context, addresses, count, proved);
}
int64_t sink_open(void* context, const char* name, int64_t size, int64_t mtime, void** handle) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    return d->inner.open(d->inner.context, name, size, mtime, handle);
}
long sink_read(void* context, void* handle, int64_t offset, void* buffer, size_t length) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    return d->inner.read(d->inner.context, handle, offset, buffer, length);
}
long sink_write(void* context, void* handle, const void* data, size_t length) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    return d->inner.write(d->inner.context, handle, data, length);
}
int sink_truncate(void* context, void* handle, int64_t length) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    return d->inner.truncate(d->inner.context, handle, length);
}
void sink_sums(void* context, void* handle, uint32_t crc, const uint8_t* md5) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    d->inner.sums(d->inner.context, handle, crc, md5);
}
int sink_finish(void* context, void* handle, int secure) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    return d->inner.finish(d->inner.context, handle, secure);
}
void sink_keep(void* context, void* handle) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    d->inner.keep(d->inner.context, handle);
}
void sink_remove(void* context, void* handle) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    d->inner.remove(d->inner.context, handle);
}
int sink_is_duplicate(void* context, const char* name, uint32_t crc, const uint8_t* md5) {
    DispatchSink* d = static_cast<DispatchSink*>(context);
    if (!g_config.dupe_check()) return 0;
    NodeRecord* n = d->remote.empty() ? nullptr : node_by_address(&d->remote[0]);
    return dupe_check(crc, md5, name, n ? n->node_id() : 0);
}

void dispatch_sink_open(DispatchSink* d, HistoryRecord* history) {
    std::string work = std::string(g_config.temp_dir());
    d->dir = binkp_dir_sink_new(work.c_str(), g_config.inbound_dir(), g_config.secure_inbound_dir());
    binkp_dir_sink_on_received(d->dir, dispatch_received, d);
    d->inner = binkp_dir_sink(d->dir);
    d->history = history;
}

// Waits until every received file has been dispatched, then frees the file-system sink.
void dispatch_sink_close(DispatchSink* d) {
    {
        std::lock_guard<std::mutex> g(d->mutex);
        d->closing = true;
    }
    d->changed.notify_one();
    if (d->worker.joinable()) d->worker.join();
    binkp_dir_sink_free(d->dir);
    d->dir = nullptr;
}

BinkpReceiveSink dispatch_sink(DispatchSink* d) {
    BinkpReceiveSink s;
    s.context = d;
    s.remote = sink_remote;
    s.open = sink_open;
    s.read = sink_read;
    s.write = sink_write;
    s.truncate = sink_truncate;
    s.sums = sink_sums;
    s.finish = sink_finish;
    s.keep = sink_keep;
    s.remove = sink_remove;
    s.is_duplicate = sink_is_duplicate;
    // Only the duplicate list needs the sums of a file whose sender announced none.
    s.wants_sums = g_config.dupe_check();
    return s;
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
            own_settings(&settings);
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
            DispatchSink sink;
            dispatch_sink_open(&sink, &history);
            BinkpReceiveSink s = dispatch_sink(&sink);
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
            dispatch_sink_close(&sink);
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

// ---- the calling side

void binkp_set_hooks(const BinkpHooks* hooks) {
    std::lock_guard<std::mutex> g(hooks_mutex);
    hooks_in_place = hooks ? *hooks : BinkpHooks{};
}

BinkpHooks binkp_hooks() {
    std::lock_guard<std::mutex> g(hooks_mutex);
    return hooks_in_place;
}

namespace {

// A call that did not happen ends the entry with outcome 1: its files stay queued.
void end_entry(const BinkpHooks& hooks, QueueEntry* entry) {
    if (!entry) return;
    if (hooks.entry_done)
        hooks.entry_done(entry, OUTCOME_ALL_FAILED);
    else
        queue_entry_done(entry, OUTCOME_ALL_FAILED);
}

QueueEntry* next_entry(const BinkpHooks& hooks, QueueEntry* from, NodeRecord* node) {
    if (hooks.next_entry) return hooks.next_entry(from);
    if (!from || node->addresses.empty()) return nullptr;
    QueueEntry* cursor = from;
    return queue_next_entry(PICK_BY_ADDRESS | PICK_AT_CURSOR, &cursor, &node->addresses[0]) ? cursor
                                                                                            : nullptr;
}

} // namespace

int binkp_call(void* window, const NodeBinkpSettings& record, const char* password, NodeRecord* node,
               QueueEntry* entry, BinkpResult* out) {
    BinkpHooks hooks = binkp_hooks();
    std::string hosts(record.hosts(), strnlen(record.hosts(), record.hosts_size));
    if (net_state() != 1 && !net_start(config_connect_extra_seconds() + 60, config_idle_extra_seconds() + 60,
                                       config_dialup_on(), hooks.dial)) {
        end_entry(hooks, entry);
        return 0;
    }
    log_write(0x160, main_message(34), hosts.c_str());
    binkp_status_line(static_cast<ConsoleWindow*>(window), main_message(34), hosts.c_str());
    if (node) node->set_called_this_cycle(1);
    int fd = -1;
    int rc = sock_connect_any(&fd, window, hosts.c_str(), 24554);
    if (rc != 0) {
        if (rc == 2) {
            log_write(LOG_ERROR, main_message(35), hosts.c_str());
            if (entry && node) node->set_send_mark(0);
        } else {
            log_write(LOG_STEP, main_message(628), hosts.c_str());
        }
        end_entry(hooks, entry);
        return 0;
    }
    HistoryRecord history;
    history_record_fill(&history, g_config.task_number(), node);
    BinkpSettings settings;
    own_settings(&settings);
    binkp_settings_from_node(record, &settings);
    settings.calling = true;
    if (node) {
        settings.node = node->addresses;
        fill_info(node, &settings.node_info);
    }
    settings.password = password && strcmp(password, "-") ? password : "";
    settings.abort_context = window;
    if (window) {
        settings.status = window_status;
        settings.status_context = window;
        // Between the separators of rows 3, 7 and 11.
        settings.window = static_cast<ConsoleWindow*>(window);
        settings.receive_row = 4;
        settings.send_row = 8;
        settings.bar_colour = g_config.colours()[5];
    }
    void* source_state = nullptr;
    BinkpSendSource source{};
    BinkpQueueSource* queue = nullptr;
    if (hooks.source_for) {
        source = hooks.source_for(node, entry, &source_state);
    } else {
        queue = binkp_queue_source_new(entry);
        source = binkp_queue_source(queue);
    }
    DispatchSink sink;
    dispatch_sink_open(&sink, &history);
    BinkpReceiveSink s = dispatch_sink(&sink);
    BinkpResult result;
    sock_set_nodelay(fd);
    NetConnection* conn = net_connection_from_socket(fd);
    if (conn) binkp_session(conn, &settings, &source, &s, &result);
    dispatch_sink_close(&sink);
    if (queue) binkp_queue_source_end(queue);
    if (hooks.source_for && hooks.source_free) hooks.source_free(source_state, &result);
    history.add_sent(uint32_t(result.bytes_sent));
    history.set_duration(uint32_t(clock_now()) - history.start_time);
    if (!result.remote.empty() && g_config.send_history_file()[0])
        history_write(g_config.send_history_file(), &history);
    if (out) *out = result;
    return 1;
}

namespace {

// The node's binkp record of one side, or nothing when it has none.
std::optional<NodeBinkpSettings> binkp_record(NodeTransportRecord& r) {
    return cfg_view<NodeBinkpSettings>(r.bytes);
}

void call_task(void* start, bool send) {
    ThreadStartRecord* st = static_cast<ThreadStartRecord*>(start);
    NodeRecord* node = nullptr;
    QueueEntry* entry = nullptr;
    if (send) {
        entry = static_cast<QueueEntry*>(*st->argument);
        node = entry ? entry->node : nullptr;
    } else {
        size_t index = reinterpret_cast<uintptr_t>(*st->argument);
        if (index < g_nodes.nodes.size()) node = &g_nodes.nodes[index];
    }
    // The call sends queued files that may lie in the WinServer store: this thread logs in for it.
    if (node && winserver_connect_if_used(1)) {
        std::optional<NodeBinkpSettings> record = binkp_record(send ? node->send : node->poll);
        if (record) {
            std::string hosts(record->hosts(), strnlen(record->hosts(), record->hosts_size));
            if (!in_quarter_hour_window(record->online_window())) {
                log_write(LOG_MAJOR, main_message(36), hosts.c_str());
                if (send) node->set_send_mark(0);
            } else {
                ConsoleWindow* window = binkp_session_window_open(task_window_slot(st), task_line(st));
                if (window) {
                    char address[FTN_ADDRESS_TEXT] = "";
                    if (!node->addresses.empty()) format_address(address, &node->addresses[0]);
                    char title[300];
                    snprintf(title, sizeof title, main_message(37), address, hosts.c_str());
                    window_text_at(window, 2, 3, title, 76, g_config.colours()[3]);
                    window_flush(window);
                }
                BinkpHooks hooks = binkp_hooks();
                if (send) entry = next_entry(hooks, entry, node);
                std::string password = "-";
                const std::string& pw = node->passwords.texts[NODE_PASSWORD_SESSION];
                if ((!send || (entry && (entry->flags & QE_CONFIGURED))) && !pw.empty()) password = pw;
                if (!send || entry) binkp_call(window, *record, password.c_str(), node, entry);
            }
        }
        // Every end of the task leaves the store, also the early ones.
        winserver_disconnect_if_used();
    }
    task_finish(st);
}

} // namespace

ConsoleWindow* binkp_session_window_open(void** slot, int line) {
    if (!slot) return nullptr;
    if (*slot) return static_cast<ConsoleWindow*>(*slot);
    const int separators[] = {3, 7, 11};
    ConsoleWindow* w = task_window_create(line, separators, 3);
    if (!w) return nullptr;
    window_set_region(w, 12, 3, 16, 78);
    window_set_attr(w, g_config.colours()[4]);
    *slot = w;
    return w;
}

void binkp_status_line(ConsoleWindow* w, const char* format, ...) {
    if (!w) return;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    window_scroll_up(w);
    window_text_at(w, w->inner_top + w->inner_height, w->inner_left + 1, text, 75, w->attribute);
    window_flush(w);
}

void binkp_send_thread(void* start) {
    call_task(start, true);
}

void binkp_poll_thread(void* start) {
    call_task(start, false);
}
