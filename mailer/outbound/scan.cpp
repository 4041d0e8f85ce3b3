// The mailer kinds, the flavour rule, and the outbound scan pass that takes the other mailer's outbound
// and the netmail folder into the file queue under the outbound-access lock.
#include "mailer/outbound/scan.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/deadline.h"
#include "core/os/os.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/dashfile.h"
#include "mailer/outbound/fdqueue.h"
#include "mailer/outbound/listfile.h"
#include "mailer/outbound/nodedir.h"
#include "mailer/outbound/pxqueue.h"
#include "mailer/outbound/recqueue.h"
#include "mailer/outbound/route.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"

#include <poll.h>
#include <sys/stat.h>

namespace {

const uint32_t MSG_SCAN_START = 236;
const uint32_t MSG_SCAN_END = 237;
const uint32_t MSG_WAIT_OUTBOUND_USERS = 567;
const uint32_t MSG_WAIT_RENUMBER = 568;
const uint32_t MSG_RENUMBER_TIMEOUT = 570;
const uint32_t MSG_PACKING_TIMEOUT = 597;
const uint32_t MSG_SEND_DIR_NOT_DIR = 598;

// Callers test a hook for null before the call, so an empty set of hooks means that these steps
// are left out.
OutboundHooks hooks_{};

void scan_packets() {
    outbound_pack_packets("*.pkt");
}
void scan_winserver() {
    outbound_pack_packets("*.pkt");
    pxqueue_scan();
}
void scan_apx() {
    outbound_pack_packets("*.qqq");
    apxqueue_scan();
}
// With no outbound directory configured this kind scans nothing of its own; the common steps of
// the pass still run.
void scan_binkley_if_set() {
    if (g_config.outbound_dir()[0]) flow_scan_outbound();
}
// The per-node directories, then the second directory, Binkley-style.
void scan_per_node() {
    nodedir_scan();
    if (g_config.second_mailer_dir()[0]) flow_scan_outbound();
}

} // namespace

// Indexed by the mailer kind, so a row's position is its number and rows must not be moved or
// dropped. The columns are scan, attach, accept, clean and free. A null slot means the kind has no
// such step, and the wrappers below supply the default.
const MailerKindOps mailer_kind_ops[MAILER_KINDS] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},                            // 0
    {flow_scan_outbound, flow_attach, nullptr, flow_list_clean, flow_list_free}, // 1
    {dashfile_scan, nullptr, nullptr, nullptr, nullptr},                      // 2
    {nullptr, nullptr, nullptr, nullptr, nullptr},                            // 3
    {nullptr, nullptr, nullptr, nullptr, nullptr},                            // 4
    {scan_per_node, nullptr, nullptr, flow_list_clean, flow_list_free},       // 5
    {listfile_scan, listfile_attach, nullptr, nullptr, nullptr},              // 6
    {nullptr, nullptr, nullptr, nullptr, nullptr},                            // 7
    {nullptr, nullptr, nullptr, nullptr, nullptr},                            // 8
    {flow_scan_outbound, flow_attach, nullptr, flow_list_clean, flow_list_free}, // 9
    {flow_scan_zone_dirs, flow_attach, nullptr, flow_list_clean, flow_list_free}, // 10
    {fidoque_scan, fidoque_attach, nullptr, nullptr, nullptr},                // 11
    {scan_packets, nullptr, nullptr, nullptr, nullptr},                       // 12
    {scan_winserver, pxqueue_attach, pxqueue_entry_accept, pxqueue_list_clean, pxqueue_list_free}, // 13
    {fdqueue_scan, nullptr, fdqueue_entry_accept, fdqueue_list_clean, fdqueue_list_free}, // 14
    {qqueue_scan, qqueue_attach, nullptr, nullptr, nullptr},                  // 15
    {scan_binkley_if_set, nullptr, nullptr, flow_list_clean, flow_list_free}, // 16
    {scan_apx, nullptr, nullptr, nullptr, nullptr},                           // 17
};

unsigned mailer_kind() {
    return g_config.mailer_kind();
}

namespace {
const MailerKindOps* ops() {
    // A kind beyond the table gives null, so callers test the row first and then the slot.
    unsigned k = mailer_kind();
    return k < MAILER_KINDS ? &mailer_kind_ops[k] : nullptr;
}
} // namespace

int outbound_attach_file(const char* path, const FtnAddress* address) {
    const MailerKindOps* o = ops();
    // 0 when the kind has no attach function, so a caller cannot tell that from an attach that
    // returned 0.
    return o && o->attach ? o->attach(path, address) : 0;
}
int outbound_entry_accept(void* list) {
    const MailerKindOps* o = ops();
    // Without an accept function each entry is accepted, the opposite default to attaching.
    return o && o->accept ? o->accept(list) : 1;
}
// Takes the address of the list pointer, so the clean function can change the entry's own pointer.
void outbound_list_clean(void** list) {
    const MailerKindOps* o = ops();
    if (o && o->clean) o->clean(list);
}
void outbound_list_free(void* list) {
    const MailerKindOps* o = ops();
    if (o && o->free_list) o->free_list(list);
}
int outbound_accept_entry_hook(QueueEntry* e) {
    return outbound_entry_accept(e->mailer_list);
}
void outbound_entry_clean_hook(QueueEntry* e) {
    outbound_list_clean(&e->mailer_list);
}
void outbound_mailer_list_free_hook(QueueEntry* e) {
    outbound_list_free(e->mailer_list);
    // The entry lives on after its list is freed; the null keeps a later clean or accept from
    // using the old pointer.
    e->mailer_list = nullptr;
}

uint32_t flavour_queue_flags(bool crash, bool hold, bool direct) {
    uint8_t rule = g_config.flavour_flags();
    uint32_t flags = 0;
    // Holding wins over sending at once. An item marked both crash and hold is held if either
    // flavour may not be sent, even when crash items are otherwise to go at once. An item with
    // neither mark gets no flag here.
    if ((crash && !(rule & FLAVOUR_SEND_CRASH)) || (hold && !(rule & FLAVOUR_SEND_HOLD)))
        flags = QC_HELD;
    else if (crash && (rule & FLAVOUR_SEND_CRASH) && (rule & FLAVOUR_CRASH_AT_ONCE))
        flags = QC_AT_ONCE;
    // Independent of the choice above: a direct item may be held and exempt from routing together.
    if (direct) flags |= QC_NO_ROUTE;
    return flags;
}

bool flavour_answers_requests() {
    return g_config.flavour_flags() & FLAVOUR_ANSWER_REQUESTS;
}

void outbound_set_hooks(const OutboundHooks* h) {
    // The hooks are copied, so the caller's structure need not live on. Null removes them all.
    hooks_ = h ? *h : OutboundHooks{};
}

const OutboundHooks& outbound_hooks() {
    return hooks_;
}

void queue_node_wildcard_sends() {
    for (NodeRecord& n : g_nodes.nodes) {
        // The address check also guards addresses[0] below; files go to the node's first address.
        if (n.second.empty() || n.addresses.empty()) continue;
        std::string dir = n.second;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        struct stat st;
        // Only a directory: "/home/u/out*" would also take (and delete) the siblings "/home/u/outbox...".
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            log_write(LOG_ERROR, main_message(MSG_SEND_DIR_NOT_DIR), dir.c_str());
            continue;
        }
        queue_files(&n.addresses[0], (dir + "/*").c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    }
}

void outbound_scan_pass(int take_semaphore) {
    // The connection comes before the lock, so a failure can return with nothing to release. The
    // scan time is recorded all the same.
    if (hooks_.winserver_connect && !hooks_.winserver_connect(1)) {
        outbound_set_last_scan_time(time(nullptr));
        return;
    }
    std::recursive_mutex& lock = process_lock(LOCK_OUTBOUND_ACCESS);
    bool logged = false;
    for (;;) {
        lock.lock();
        // The user count is checked with the lock held, and the loop ends still holding it. While
        // there are users the lock is given up during the wait, so other threads can take it, and
        // the count is read again afterwards.
        if (outbound_users() == 0) break;
        lock.unlock();
        if (!logged) log_write(LOG_DETAIL, "%s", main_message(MSG_WAIT_OUTBOUND_USERS));
        logged = true;
        outbound_wait(250);
    }
    // One round is a full scan. Another follows only when the semaphore was busy at first and was
    // then obtained after a wait, since the other mailer may have changed its outbound meanwhile.
    for (;;) {
        queue_clear_bare_name_dir();
        outbound_scan_started();
        if (hooks_.send_at_once_clear) hooks_.send_at_once_clear();
        log_write(LOG_DETAIL, "%s", main_message(MSG_SCAN_START));
        // Loaded before any of the scans below, because the file queue asks the table for targets
        // as it finds or makes entries.
        route_load();
        queue_resend_scan();
        if (outbound_renumbering()) {
            log_write(LOG_DETAIL, "%s", main_message(MSG_WAIT_RENUMBER));
            // The wait is bounded. After the timeout the message is logged and the scan goes on
            // regardless.
            Deadline d = deadline_make(OUTBOUND_WAIT_LIMIT_HUNDREDTHS);
            while (outbound_renumbering()) {
                if (deadline_expired(d)) {
                    log_write(LOG_MAJOR, "%s", main_message(MSG_RENUMBER_TIMEOUT));
                    break;
                }
                sleep_ms(100);
            }
        }
        scan_flag_create();
        // The flag covers just the netmail scan and is made and removed even for the kind that
        // skips it.
        if (mailer_kind() != MAILER_APX) netmail_scan();
        scan_flag_remove();
        queue_node_wildcard_sends();
        const MailerKindOps* o = ops();
        if (o && o->scan) o->scan();
        outbound_scan_finished();
        // Without take_semaphore one round is enough and the semaphore is not touched. When it is
        // raised here, this function does not lower it again.
        if (!take_semaphore || insession_raise(1)) break;
        // The other mailer packs its queue: wait for it, bounded, so a stale semaphore cannot hold the
        // outbound lock (and with it every session) for ever.
        Deadline d = deadline_make(OUTBOUND_WAIT_LIMIT_HUNDREDTHS);
        // Each turn tries the semaphore before looking at the deadline, so there is one more try
        // after the last sleep.
        bool raised = false;
        while (!(raised = insession_raise(1)) && !deadline_expired(d)) sleep_ms(100);
        if (!raised) {
            log_write(LOG_ERROR, "%s", main_message(MSG_PACKING_TIMEOUT));
            break;
        }
        // The queue is flushed and the rules are dropped before the next round loads and scans
        // everything afresh.
        queue_flush_and_compact();
        route_free();
    }
    // Both ways out of the loop come here with the rules of the last round still loaded.
    route_free();
    log_write(LOG_DETAIL, "%s", main_message(MSG_SCAN_END));
    // Finishing the queue scan and disconnecting still happen under the outbound lock, so no other
    // pass can start between them. The lock was taken by hand, so a new early return above would
    // have to release it.
    queue_scan_finish();
    if (hooks_.winserver_disconnect) hooks_.winserver_disconnect();
    lock.unlock();
    // The gateway settings and the queue number are dealt with after unlocking and do not keep
    // others from the outbound.
    if (!g_config.news_send_marked() && hooks_.unload_gateway_config) hooks_.unload_gateway_config();
    save_queue_number();
}
