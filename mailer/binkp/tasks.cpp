// The calling side of binkp: the poll and send tasks of the task runner, and binkp_call, which connects
// to a node's hosts and runs the session; received files go through the received-file dispatcher.
#include "mailer/binkp/tasks.h"

#include "run/config_view.h"
#include "run/runstate.h"
#include "run/tasks.h"
#include "run/winserver.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/widgets.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "mailer/binkp/queue_source.h"
#include "mailer/binkp/sessions.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/send.h"

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Adapter for the status callback in BinkpSettings, which hands its context back as void*. The
// text goes through "%s" so that a percent sign in it is printed and not taken as a format.
void window_status(void* window, const char* text) {
    binkp_status_line(static_cast<ConsoleWindow*>(window), "%s", text);
}

// A call that did not happen ends the entry with outcome 1: its files stay queued.
void end_entry(const BinkpHooks& hooks, QueueEntry* entry) {
    if (!entry) return;
    if (hooks.entry_done)
        hooks.entry_done(entry, OUTCOME_ALL_FAILED);
    else
        queue_entry_done(entry, OUTCOME_ALL_FAILED);
}

// Finds the entry to send when the task actually runs. A next_entry hook decides alone; otherwise
// the queue is searched from the given entry by the node's first address. Null makes call_task
// skip the call.
QueueEntry* next_entry(const BinkpHooks& hooks, QueueEntry* from, NodeRecord* node) {
    if (hooks.next_entry) return hooks.next_entry(from);
    if (!from || node->addresses.empty()) return nullptr;
    QueueEntry* cursor = from;
    return queue_next_entry(PICK_BY_ADDRESS | PICK_AT_CURSOR, &cursor, &node->addresses[0]) ? cursor
                                                                                            : nullptr;
}

} // namespace

// Each return of 0 comes before a session and has already passed the entry to end_entry, so the
// caller must not end it again. Once connected, the entry is handed to the send source instead,
// which is ended after the session.
int binkp_call(void* window, const NodeBinkpSettings& record, const char* password, NodeRecord* node,
               QueueEntry* entry, BinkpResult* out) {
    BinkpHooks hooks = binkp_hooks();
    // The field has a fixed size and may be filled to its last byte without a terminator, so the
    // length is bounded by hosts_size.
    std::string hosts(record.hosts(), strnlen(record.hosts(), record.hosts_size));
    // Only a network that is not yet up is started, with 60 seconds on top of both configured
    // extras: an extra of 30 gives 90.
    if (net_state() != 1 && !net_start(config_connect_extra_seconds() + 60, config_idle_extra_seconds() + 60,
                                       config_dialup_on(), hooks.dial)) {
        end_entry(hooks, entry);
        return 0;
    }
    log_write(0x160, main_message(34), hosts.c_str());
    binkp_status_line(static_cast<ConsoleWindow*>(window), main_message(34), hosts.c_str());
    // Set before the connect, so a call that fails to connect counts as made as well.
    if (node) node->set_called_this_cycle(1);
    int fd = -1;
    int rc = sock_connect_any(&fd, window, hosts.c_str(), 24554);
    if (rc != 0) {
        // Code 2 is logged as an error and, for a send, clears the node's send mark; other
        // failures are logged as a step and leave the mark alone. Both ways the entry ends below
        // with its files still queued.
        if (rc == 2) {
            log_write(LOG_ERROR, main_message(35), hosts.c_str());
            if (entry && node) node->set_send_mark(0);
        } else {
            log_write(LOG_STEP, main_message(628), hosts.c_str());
        }
        end_entry(hooks, entry);
        return 0;
    }
    // Lives on this stack and is filled by the dispatcher through a pointer, so the dispatcher has
    // to be closed before the record is read or goes out of scope.
    HistoryRecord history;
    history_record_fill(&history, g_config.task_number(), node);
    BinkpSettings settings;
    binkp_own_settings(&settings);
    binkp_settings_from_node(record, &settings);
    settings.calling = true;
    if (node) {
        settings.node = node->addresses;
        binkp_fill_node_info(node, &settings.node_info);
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
    BinkpDispatch* dispatch = binkp_dispatch_open(&history);
    BinkpReceiveSink s = binkp_dispatch_sink(dispatch);
    BinkpResult result;
    sock_set_nodelay(fd);
    NetConnection* conn = net_connection_from_socket(fd);
    if (conn) binkp_session(conn, &settings, &source, &s, &result);
    // Waits for the received files still being dispatched, which are counted in history; the
    // record is completed and written after that.
    binkp_dispatch_close(dispatch);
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

// Body of both task routines. The argument slot holds a QueueEntry pointer for a send and a node
// index for a poll. Each path, also one without a node or a record, ends in task_finish, and st is
// not used after it.
void call_task(void* start, bool send) {
    ThreadStartRecord* st = static_cast<ThreadStartRecord*>(start);
    NodeRecord* node = nullptr;
    QueueEntry* entry = nullptr;
    if (send) {
        entry = static_cast<QueueEntry*>(*st->argument);
        node = entry ? entry->node : nullptr;
    } else {
        // The number itself is stored in the pointer, so a null argument means node 0. An index
        // past the table leaves node null and the task ends without a call.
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
                // The search starts again from the entry the task was given, so the call is made
                // for what the queue holds now; null means no call.
                if (send) entry = next_entry(hooks, entry, node);
                std::string password = "-";
                const std::string& pw = node->passwords.texts[NODE_PASSWORD_SESSION];
                // A poll uses the node's session password whenever one is set. A send uses it just
                // for an entry flagged QE_CONFIGURED; other entries go out with "-", which
                // binkp_call turns into none.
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
    // Scrolling comes first to free the bottom row, which the new line then fills: row 16 for a
    // region of rows 12 to 16.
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
