/*
 * Carries out FTP polls, sends and single scripts by turning each into script text and handing it
 * to the script interpreter. A poll or send checks the online hours, opens or reuses the line's
 * window, takes the kept connection, logs in, runs the script from a temporary file and writes a
 * history record. The connection and the window belong to slots of the caller and outlive the
 * task, so each task sets them up anew. A send also holds the node's busy flags from start to end
 * and passes its outcome to the queue before it lets them go.
 */
#include "mailer/ftp/tasks.h"

#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/send.h"

#include <cstdarg>
#include <mutex>
#include <sys/stat.h>
#include <cstring>
#include <strings.h>

namespace {

enum : uint32_t { MSG_SEND_TITLE = 203, MSG_POLL_TITLE = 206 };

// The message text is itself the format, so the arguments must fit the placeholders in the
// language file. The compiler cannot check that.
void log_message(uint32_t level, int message, ...) {
    va_list args;
    va_start(args, message);
    log_vwrite(level, main_message(uint32_t(message)), args);
    va_end(args);
}

// The field has a fixed size and may be filled to its last byte without a closing zero, so the
// length is bounded by the field.
std::string password_of(const NodeFtpSettings& s) {
    const char* p = reinterpret_cast<const char*>(s.password());
    return std::string(p, strnlen(p, NodeFtpSettings::password_size));
}

// The new connection stays in the caller's slot and is not deleted here, so the next task can go
// on using it.
FtpConnection* connection(FtpConnection** kept) {
    if (!*kept) *kept = new FtpConnection();
    // Read again for every task: the configuration may have changed since the session was made.
    ftp_options_from_config(&(*kept)->options);
    return *kept;
}

void prepare(FtpScriptContext* ctx, const FtpScriptContext& options, NodeRecord* node, FtpConnection* conn,
             void* window) {
    *ctx = options;
    ctx->conn = conn;
    ctx->window = window;
    // The connection outlives the task and may still point at the window of an earlier one, so
    // this is set even when the window is null.
    conn->window = window;
    ctx->flags = SCRIPT_TOP_LEVEL;
    // A directory given in the options wins. Only an empty one is filled, by whether the node is
    // protected.
    if (ctx->default_dir.empty())
        ctx->default_dir = node->is_protected() ? g_config.secure_inbound_dir() : g_config.inbound_dir();
}

// Writes the script to a private temporary file and runs it.
ScriptResult run_script(const std::string& text, FtpScriptContext* ctx, QueueEntry* entry, NodeRecord* node) {
    ScriptResult result;
    // The answer for each failure before the interpreter starts: no temporary name, no file, or a
    // text not fully written.
    result.status = SCRIPT_NO_FILE;
    std::string path;
    if (make_temp_name(path, script_temp_dir(ctx).c_str()) < 0) return result;
    // Done while the file is still empty, since script lines may hold passwords.
    chmod(path.c_str(), 0600);
    BufferedFile* f = file_open(path.c_str(), "cwb");
    if (!f) {
        file_delete(path.c_str());
        return result;
    }
    bool written = file_write(text.data(), 1, text.size(), f) == text.size();
    // The close comes first in the condition, so the file is closed even after a short write. Only
    // a complete file that also closed without error is run.
    if (file_close(f) == 0 && written) result = script_run(path.c_str(), ctx, entry, node);
    file_delete(path.c_str());
    return result;
}

// Gives an empty text for a missing node or one without addresses, and the window title then shows
// the host alone.
std::string first_address(const NodeRecord* node) {
    if (!node || node->addresses.empty()) return {};
    char text[FTN_ADDRESS_TEXT];
    format_address(text, &node->addresses[0]);
    return text;
}

} // namespace

ConsoleWindow* ftp_task_window(void** slot, int line) {
    if (!slot) return nullptr;
    if (*slot) return static_cast<ConsoleWindow*>(*slot);
    const int separators[] = {3, 7};
    ConsoleWindow* w = task_window_create(line, separators, 2);
    // On failure the slot stays null, so the next task tries again to make the window.
    if (!w) return nullptr;
    window_set_region(w, 8, 3, 16, 78);
    *slot = w;
    return w;
}

// The address may be empty but not null, as its first character is read. For "ftp.example" and
// "2:240/1" the title message gets "ftp.example (2:240/1)". Rows 3 and 7 are not cleared, because
// they hold the separators.
void ftp_task_window_title(ConsoleWindow* w, uint32_t title_message, const char* host, const char* address) {
    if (!w) return;
    char what[200], title[300];
    if (*address)
        snprintf(what, sizeof what, "%s (%s)", host, address);
    else
        snprintf(what, sizeof what, "%s", host);
    snprintf(title, sizeof title, main_message(title_message), what);
    uint8_t text_colour = g_config.colours()[4];
    window_text_at(w, 2, 3, title, 76, g_config.colours()[3]);
    // What an earlier task of the line left: its progress rows and its script lines.
    for (int row : {4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16})
        window_text_at(w, row, 3, "", 76, text_colour);
    window_set_attr(w, text_colour);
    window_flush(w);
}

namespace {

// Other tasks of the cycle read and write the node's marks too: cleared under the node's lock.
void clear_send_mark(NodeRecord* node) {
    // Starts without a lock and takes one only when the node has it. It is held until the function
    // returns, after the mark is cleared.
    std::unique_lock<CriticalSection> hold;
    if (node->lock) hold = std::unique_lock<CriticalSection>(*node->lock);
    node->set_send_mark(0);
}

// A session-history record of the task's run over the node, written to the poll or send history.
struct TaskHistory {
    HistoryRecord record;
    // Starts the clock of the record. The tasks build it after the log-in, so the duration covers
    // the script alone and a failed log-in leaves no record.
    explicit TaskHistory(const NodeRecord* node) {
        history_record_start(&record, g_config.task_number());
        if (!node->addresses.empty()) {
            const FtnAddress& a = node->addresses[0];
            record.set_address(a.zone, a.net, a.node, a.point);
        }
        record.set_name(node->name.c_str());
    }
    // To be called once, after the run, when the context holds the final byte counts.
    void write(const char* path, const FtpScriptContext& ctx) {
        record.add_received(ctx.bytes_received);
        record.add_sent(ctx.bytes_sent);
        record.set_duration(uint32_t(clock_now() - record.start_time));
        history_write(path, &record);
    }
};

} // namespace

FtpScriptContext ftp_task_options_from_config() {
    FtpScriptContext options;
    options.resume = g_config.resume_fetches();
    options.max_fetch_kb = g_config.fetch_size_limit_kb();
    options.keep_remote = g_config.keep_fetched_sources();
    options.keep_local = g_config.keep_sent_files();
    options.stale_flag_hours = g_config.stale_flag_hours();
    options.flag_wait_minutes = g_config.flag_wait_minutes();
    return options;
}

std::string ftp_task_script(NodeTransportRecord& side, bool send, uint32_t stale_flag_hours) {
    auto s = side.ftp();
    if (!s) return send ? "put\n" : "get *\n";
    std::string out;
    if (s->custom_script()) {
        // The stored count is limited by the data really there, in lines of 160 bytes. A count of
        // 5 over 480 bytes gives 3 lines.
        size_t lines = std::min<size_t>(s->script_count(), side.script.size() / 160);
        for (size_t i = 0; i < lines; i++) {
            const char* l = reinterpret_cast<const char*>(side.script.data() + i * 160);
            out += std::string(l, strnlen(l, 160)) + "\n";
        }
        return out;
    }
    // Bit 0x01 respects the remote flag, 0x02 waits for it instead of quitting, and 0x04 sets a
    // flag of our own. A send with 0x07, a stale limit, flag directory "f", flags "r" and "o" and
    // remote directory "in" gives: cd f, check r, if exist r, wait r, endif, create o, cd in, put,
    // cd f, del o.
    uint8_t flags = s->ftp_flags();
    if (flags & 0x05) out += std::string("cd ") + s->flag_dir() + "\n";
    if (flags & 0x01) {
        if (stale_flag_hours) out += std::string("check ") + s->remote_flag() + "\n";
        out += std::string("if exist ") + s->remote_flag() + "\n";
        out += (flags & 0x02) ? std::string("wait ") + s->remote_flag() + "\n" : std::string("quit\n");
        out += "endif\n";
    }
    if (flags & 0x04) out += std::string("create ") + s->own_flag() + "\n";
    if (*s->remote_dir()) out += std::string("cd ") + s->remote_dir() + "\n";
    out += send ? "put\n" : "get *\n";
    // The cd to the remote directory may have left the flag directory, so the script goes back
    // before it deletes its flag.
    if (flags & 0x04) out += std::string("cd ") + s->flag_dir() + "\ndel " + s->own_flag() + "\n";
    return out;
}

void ftp_receive_node(NodeRecord* node, FtpConnection** kept, void** window_slot,
                      const FtpScriptContext& options, int line) {
    auto s = node->poll.ftp();
    if (!s) return;
    if (!in_quarter_hour_window(s->online_window())) {
        log_message(LOG_MAJOR, 202, s->host());
        return;
    }
    ConsoleWindow* window = ftp_task_window(window_slot, line);
    ftp_task_window_title(window, MSG_POLL_TITLE, s->host(), first_address(node).c_str());
    FtpConnection* conn = connection(kept);
    FtpScriptContext ctx;
    prepare(&ctx, options, node, conn, window);
    // Without a host there is no log-in here, and the node's script has to make its own with
    // LOGIN.
    if (*s->host()) {
        log_message(LOG_DETAIL | LOG_CONSOLE, 201, s->host());
        if (ftp_connect_login(conn, s->host(), s->user(), password_of(*s).c_str()) != 0) {
            log_message(LOG_MAJOR, 204, s->host());
            // The same host would refuse the send as well: not tried again in this cycle.
            auto send = node->send.ftp();
            // Host names are compared without case, so "FTP.Example" and "ftp.example" are one
            // host. A send of another kind or to another host keeps its mark.
            if (node->send_kind() == 3 && send && strcasecmp(send->host(), s->host()) == 0 && node->send_mark())
                clear_send_mark(node);
            return;
        }
    }
    TaskHistory history(node);
    run_script(ftp_task_script(node->poll, false, ctx.stale_flag_hours), &ctx, nullptr, node);
    // Written however the script ended, so a poll that broke off still shows what it moved.
    history.write(g_config.poll_history_file(), ctx);
}

int ftp_send_entry(QueueEntry* entry, NodeRecord* node, FtpConnection** kept, void** window_slot,
                   const FtpScriptContext& options, int line) {
    auto s = node->send.ftp();
    // The settings are tested first, so a node without them takes no busy flags. From here on the
    // function has a single way out, at the bottom, where the flags are released.
    if (!s || !busy_flags_take(node)) return OUTCOME_ALL_FAILED;
    int outcome = OUTCOME_ALL_FAILED;
    QueueEntry* taken = nullptr;
    if (!in_quarter_hour_window(s->online_window())) {
        log_message(LOG_MAJOR, 202, s->host());
        clear_send_mark(node);
    } else {
        ConsoleWindow* window = ftp_task_window(window_slot, line);
        ftp_task_window_title(window, MSG_SEND_TITLE, s->host(), first_address(node).c_str());
        FtpConnection* conn = connection(kept);
        FtpScriptContext ctx;
        prepare(&ctx, options, node, conn, window);
        // The entry is taken for this send (its records loaded, its manifest written) from the queue,
        // starting at the one given; none left: nothing to do.
        bool logged_in = true;
        if (entry) {
            // The queue search moves this copy and leaves the caller's pointer alone. Without an
            // address, or with nothing left to take, logged_in turns false and the session is
            // skipped.
            QueueEntry* cur = entry;
            if (!node->addresses.empty() &&
                queue_next_entry(PICK_BY_ADDRESS | PICK_AT_CURSOR, &cur, &node->addresses[0]))
                taken = cur;
            else
                logged_in = false;
        }
        if (logged_in && *s->host()) {
            log_message(LOG_DETAIL | LOG_CONSOLE, 201, s->host());
            if (ftp_connect_login(conn, s->host(), s->user(), password_of(*s).c_str()) != 0) {
                log_message(LOG_MAJOR, 204, s->host());
                log_message(LOG_STEP, 205);
                // The entry is already taken at this point. It still goes through the loop below,
                // with the outcome that keeps its files queued.
                clear_send_mark(node);
                logged_in = false;
            }
        }
        if (logged_in) {
            TaskHistory history(node);
            ScriptResult r = run_script(ftp_task_script(node->send, true, ctx.stale_flag_hours), &ctx, taken, node);
            // A run that sent nothing (no put, a quit at a busy flag, no script) keeps the files queued.
            if (r.put_ran) outcome = int(r.queue_outcome);
            history.write(g_config.send_history_file(), ctx);
        }
    }
    if (taken) {
        QueueEntry* cur = taken;
        // The taken entry gets the outcome first, then each further one for the same destination.
        do {
            queue_entry_done(cur, outcome);
        } while (queue_next_same_destination(&cur));
    }
    // Released last, so the node stays busy until its queue entries are settled.
    busy_flags_release(node);
    return outcome;
}

void ftp_run_script_task(const char* script, FtpConnection** kept, void** window_slot,
                         const FtpScriptContext& options, int line) {
    ConsoleWindow* window = ftp_task_window(window_slot, line);
    ftp_task_window_title(window, MSG_SEND_TITLE, script, "");
    FtpConnection* conn = connection(kept);
    // Does by hand what prepare() does, because prepare() reads the node to choose the directory
    // and there is none here.
    FtpScriptContext ctx = options;
    ctx.conn = conn;
    ctx.window = window;
    conn->window = window;
    ctx.flags = SCRIPT_TOP_LEVEL;
    if (ctx.default_dir.empty()) ctx.default_dir = g_config.inbound_dir();
    // The named script runs as a sub-script of a one-line script, so it passes through the same
    // temporary file as the others.
    run_script(std::string("SCRIPT ") + script + "\n", &ctx, nullptr, nullptr);
}
