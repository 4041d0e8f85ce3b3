// The task lists of the poll and send phases, their limits from the configuration, and the cleanups of
// kept connections.
#include "control/tasks_build.h"

#include "run/config_view.h"
#include "run/runstate.h"
#include "control/standins.h"
#include "run/status.h"
#include "run/winserver.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "mailer/dirlink/task.h"
#include "mailer/ftp/ftp.h"
#include "mailer/ftp/tasks.h"
#include "mailer/queue/queue.h"
#include "mail/gateway/gateway.h"
#include "mail/news/news.h"
#include "mail/smtp/smtp.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

// Thread routines come from the transports; until they exist the tables hold none, so such tasks are
// collected at once. A session window a task leaves in its line slot is closed the same way for every kind.
TaskHandlerTables g_poll_tables = [] {
    TaskHandlerTables t;
    t.kinds = 7;
    for (int k = 0; k < t.kinds; k++)
        t.line_cleanups[k] = task_close_window;
    t.threads[TASK_KIND_DIRLINK] = dirlink_receive_task;
    t.threads[TASK_KIND_FTP] = ftp_receive_task;
    t.cleanups[TASK_KIND_FTP] = task_cleanup_ftp;
    t.threads[TASK_KIND_NEWS] = news_import_task;
    t.cleanups[TASK_KIND_NEWS] = task_cleanup_news;
    return t;
}();

TaskHandlerTables g_send_tables = [] {
    TaskHandlerTables t;
    for (int k = 0; k < t.kinds; k++)
        t.line_cleanups[k] = task_close_window;
    t.threads[TASK_KIND_DIRLINK] = dirlink_send_task;
    t.threads[TASK_KIND_FTP] = ftp_send_task;
    t.cleanups[TASK_KIND_FTP] = task_cleanup_ftp;
    t.threads[TASK_KIND_NEWS] = news_export_task;
    t.cleanups[TASK_KIND_NEWS] = task_cleanup_news;
    t.cleanups[TASK_KIND_MAIL] = task_cleanup_smtp;
    return t;
}();

namespace {

int high(uint8_t b) {
    return (b >> 4) + 1;
}
int low(uint8_t b) {
    return (b & 0x0F) + 1;
}

} // namespace

TaskLimits task_poll_limits() {
    const uint8_t* t = g_config.thread_limits();   // bytes 838-843
    const uint8_t* t2 = g_config.thread_limits2(); // bytes 1533-1534
    TaskLimits l;
    l.limit[1] = uint8_t(high(t[1]));
    l.limit[2] = uint8_t(low(t[1]));
    l.limit[3] = uint8_t(high(t[0]));
    l.limit[4] = uint8_t(low(t[0]));
    l.limit[5] = uint8_t(low(t2[1]));
    l.limit[6] = uint8_t(low(t2[0]));
    int sum = 0;
    for (int k = 1; k <= 6; k++)
        sum += l.limit[k];
    l.total = std::min(t[2] + 1, sum);
    return l;
}

TaskLimits task_send_limits() {
    const uint8_t* t = g_config.thread_limits();
    const uint8_t* t2 = g_config.thread_limits2();
    TaskLimits l;
    l.limit[1] = uint8_t(high(t[4]));
    l.limit[2] = uint8_t(low(t[4]));
    l.limit[3] = uint8_t(high(t[3]));
    l.limit[4] = uint8_t(low(t[3]));
    l.limit[5] = uint8_t(high(t2[1]));
    l.limit[6] = uint8_t(high(t2[0]));
    l.limit[7] = 1;
    l.limit[8] = uint8_t(low(t[0]));
    int sum = 0;
    for (int k = 1; k <= 8; k++)
        sum += l.limit[k];
    l.total = std::min(t[5] + 1, sum);
    return l;
}

void build_poll_tasks(uint32_t poll_mask) {
    TaskLimits limits = task_poll_limits();
    TaskList list;
    list.reserve(size_t(config_node_count()) + 32);
    for (int pass = 0; pass < 2; pass++)
        for (size_t i = 0; i < g_config.accounts.size() && i < 32; i++) {
            const MailAccount& a = g_config.accounts[i];
            bool last = a.runs_last();
            if ((poll_mask >> i & 1) && a.polled() && last == (pass == 1))
                append_task(list, TASK_KIND_MAIL, reinterpret_cast<void*>(uintptr_t(i)), TASK_EXTRA_NONE);
        }
    for (int i = 0; i < config_node_count(); i++) {
        const NodeRecord* node = config_node(i);
        int kind = config_node_poll_kind(i);
        if (!node->poll_mark()) continue;
        // A binkp node marked both ways is left to the send phase, where one session does both.
        if (kind == TASK_KIND_DIRLINK || kind == TASK_KIND_FTP ||
            (kind == TASK_KIND_BINKP && !node->send_mark()))
            append_task(list, uint8_t(kind), reinterpret_cast<void*>(uintptr_t(i)), TASK_EXTRA_NONE);
    }
    // News: in passes over the servers, each server's first marked area not yet taken gets a task,
    // while the budget lasts; a pass that adds none ends it.
    GatewayRef gateway;
    if (g_config.news_flags() & 0x04) {
        gateway = gateway_config();
        size_t budget = std::max<size_t>(limits.limit[TASK_KIND_NEWS], gateway->servers.size());
        std::vector<const GatewayEntry*> taken;
        for (bool added = true; added && budget;) {
            added = false;
            for (size_t s = 0; s < gateway->servers.size() && budget; s++)
                for (const auto& e : gateway->entries) {
                    const NewsArea* area = e->area.get();
                    if (e->type() != GATEWAY_NEWS_AREA || !area || area->server != gateway->servers[s].get() ||
                        !area->node || !area->node->poll_mark() ||
                        std::find(taken.begin(), taken.end(), e.get()) != taken.end())
                        continue;
                    taken.push_back(e.get());
                    append_task(list, TASK_KIND_NEWS, e.get(), TASK_EXTRA_NONE);
                    budget--;
                    added = true;
                    break;
                }
        }
        news_poll_begin();
    }
    if (!list.empty()) run_tasks(list, limits.total, limits, g_poll_tables);
}

void build_send_tasks(uint32_t flags, char** script_names) {
    TaskLimits limits = task_send_limits();
    TaskList list;
    if (flags & 1) append_task(list, TASK_KIND_MAIL_SPOOL, nullptr, TASK_EXTRA_NONE);
    // A send-at-once run takes the entries holding files to go at once, marked or not.
    bool at_once = flags & 2;
    // Entries done or busy, and those with only held files, give no task.
    auto sendable = [](const QueueEntry* e) { return !(e->flags & (QE_DONE | QE_BUSY)) && (e->flags & QE_SENDABLE); };
    auto wanted = [at_once](const QueueEntry* e) {
        return e->node->send_mark() || (at_once && (e->flags & QE_AT_ONCE) && e->node->send_kind() != NODE_KIND_NONE);
    };
    // E-mail entries: one task per group of entries to the same destination, from the group's first
    // entry (the task takes the others along). Outside a send-at-once run a long group is shared by up
    // to k2 tasks, the others starting step, 2 step, ... entries back from the group's last entry.
    int k2 = limits.limit[TASK_KIND_MAIL];
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
        // An entry with only held files has nothing an ordinary send may take.
        if (!e->node || e->node->send_kind() != NODE_KIND_MAIL || !sendable(e) || !wanted(e)) continue;
        append_task(list, TASK_KIND_MAIL, e, TASK_EXTRA_NONE);
        QueueEntry* last = e;
        int n = 0;
        for (; (last->flags & QE_SAME_AS_NEXT) && last->next; last = last->next)
            n++;
        if (k2 > 1 && n > k2 - 1 && !at_once) {
            int step = n / k2;
            for (int i = 1; i < k2; i++) {
                QueueEntry* start = last;
                for (int back = 0; back < i * step && start->previous; back++)
                    start = start->previous;
                append_task(list, TASK_KIND_MAIL, start, TASK_EXTRA_NONE);
            }
        }
        e = last;
    }
    // FTP and directory-link nodes: one send task per entry (the task takes the entries of the same
    // destination along).
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
        if (!e->node || !wanted(e) || !sendable(e) || (e->flags & QE_SAME_AS_PREVIOUS)) continue;
        int kind = e->node->send_kind();
        if (kind == NODE_KIND_FTP) append_task(list, TASK_KIND_FTP, e, TASK_EXTRA_NONE);
        if (kind == NODE_KIND_DIRLINK) append_task(list, TASK_KIND_DIRLINK, e, TASK_EXTRA_NONE);
    }
    // News entries of areas marked for sending: one task per entry that does not follow one of the same
    // destination (the task takes those along).
    // An entry's area counts only while it belongs to the configuration loaded now.
    GatewayRef gateway = (g_config.news_flags() & 0x08) ? gateway_config() : nullptr;
    if (gateway)
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            if (!e->node || e->node->send_kind() != NODE_KIND_NEWS || !sendable(e) || (e->flags & QE_SAME_AS_PREVIOUS))
                continue;
            const GatewayEntry* area_entry = e->node->news_entry;
            bool current = std::any_of(gateway->entries.begin(), gateway->entries.end(),
                                       [&](const auto& g) { return g.get() == area_entry; });
            const NewsArea* area = current ? area_entry->area.get() : nullptr;
            if (e->node->send_mark() || (area && area->node && area->node->send_mark()))
                append_task(list, TASK_KIND_NEWS, e, TASK_EXTRA_NONE);
        }
    // binkp nodes: one send task per node, from its first entry; the session takes the node's other
    // entries along and also receives, so such a node needs no poll task of its own.
    std::vector<const NodeRecord*> binkp_sending;
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        if (e->node && e->node->send_kind() == NODE_KIND_BINKP && wanted(e) && sendable(e) &&
            std::find(binkp_sending.begin(), binkp_sending.end(), e->node) == binkp_sending.end()) {
            binkp_sending.push_back(e->node);
            append_task(list, TASK_KIND_BINKP, e, TASK_EXTRA_NONE);
        }
    queue_unlock();
    for (int i = 0; i < config_node_count(); i++) {
        if (config_node_poll_kind(i) == TASK_KIND_BINKP && config_node(i)->poll_mark() &&
            !config_node(i)->called_this_cycle() &&
            std::find(binkp_sending.begin(), binkp_sending.end(), config_node(i)) == binkp_sending.end())
            append_task(list, TASK_KIND_BINKP_POLL, reinterpret_cast<void*>(uintptr_t(i)), TASK_EXTRA_NONE);
    }
    // Option r: each named script runs as an FTP task of its own.
    if (script_names)
        for (char** p = script_names; *p; p++)
            append_task(list, TASK_KIND_FTP, *p, TASK_EXTRA_SCRIPT_BLOCK);
    if (!list.empty()) run_tasks(list, limits.total, limits, g_send_tables);
    if (script_names) {
        for (char** p = script_names; *p; p++)
            free(*p);
        free(script_names);
    }
}

void ftp_receive_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    NodeRecord* node = config_node(int(reinterpret_cast<uintptr_t>(*r->argument)));
    FtpConnection* conn = static_cast<FtpConnection*>(*r->connection);
    if (node)
        ftp_receive_node(node, &conn, task_window_slot(r), ftp_task_options_from_config(), task_line(r));
    *r->connection = conn;
    task_finish(r);
}

void ftp_send_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    // Queued files may lie in the WinServer store: this thread logs in for the task and out after it.
    if (!winserver_connect_if_used(1)) {
        task_finish(r);
        return;
    }
    FtpConnection* conn = static_cast<FtpConnection*>(*r->connection);
    if (r->task->extra == TASK_EXTRA_SCRIPT_BLOCK) {
        ftp_run_script_task(static_cast<const char*>(*r->argument), &conn, task_window_slot(r),
                            ftp_task_options_from_config(), task_line(r));
    } else {
        QueueEntry* entry = static_cast<QueueEntry*>(*r->argument);
        if (entry && entry->node)
            ftp_send_entry(entry, entry->node, &conn, task_window_slot(r), ftp_task_options_from_config(),
                           task_line(r));
    }
    *r->connection = conn;
    winserver_disconnect_if_used();
    task_finish(r);
}

void dirlink_receive_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    NodeRecord* node = config_node(int(reinterpret_cast<uintptr_t>(*r->argument)));
    if (node) dirlink_receive_node(node, dirlink_options_from_config(), task_window_slot(r), task_line(r));
    task_finish(r);
}

void dirlink_send_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    QueueEntry* entry = static_cast<QueueEntry*>(*r->argument);
    if (entry && entry->node && winserver_connect_if_used(1)) {
        dirlink_send_entry(entry, dirlink_options_from_config(), false, task_window_slot(r), task_line(r));
        winserver_disconnect_if_used();
    }
    task_finish(r);
}

void task_cleanup_ftp(void* connection) {
    // The FTP tasks keep a new FtpConnection in the kind slot for the next task of the cycle.
    if (!connection) return;
    FtpConnection* conn = static_cast<FtpConnection*>(connection);
    ftp_conn_release(conn);
    delete conn;
}
void task_cleanup_smtp(void* connection) {
    // The SMTP session the e-mail send tasks keep in the kind slot: QUIT, closed and freed.
    smtpc_task_cleanup(connection);
}
void task_cleanup_news(void* connection) {
    // The news tasks keep a new NntpSession in the kind slot for the next task of the phase.
    if (!connection) return;
    NntpSession* session = static_cast<NntpSession*>(connection);
    nntp_quit(session);
    delete session;
}
