// The directory link's send task over the queue's send driver.
#include "mailer/dirlink/task.h"

#include "core/config/config.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/received.h"
#include "mailer/queue/send.h"

#include <cstring>
#include <mutex>

// Moves files between the local queue or inbound and a node's shared directory. The send task
// walks the queue entries of one destination and gives each file to the queue's send driver, with
// callbacks that write it into the directory. The receive task runs the received-file pass, which
// gets its files from dirlink_next_file and reports them to dirlink_file_done. Both first load the
// link's settings, set up the window, check the other side's busy flag and take the own flag,
// which is dropped after the transfer. The callbacks share state through one context on the task's
// stack, passed as an untyped pointer.
DirLinkOptions dirlink_options_from_config() {
    DirLinkOptions o;
    o.stale_hours = g_config.stale_flag_hours();
    o.wait_minutes = g_config.flag_wait_minutes();
    o.keep_sources = g_config.keep_fetched_sources();
    o.settle_seconds = DIRLINK_SETTLE_SECONDS;
    return o;
}

namespace {

// MSG_BUSY_RECEIVE is logged from two places: when the own flag can't be taken, and when the other
// side turns busy during a copy.
enum : uint32_t {
    MSG_BUSY_SEND = 116,
    MSG_BUSY_RECEIVE = 124,
};

// The target is opened anew for each file, while the history adds up over the whole run and gives
// the task's result.
struct SendContext {
    std::string directory;
    DirLinkTarget target;
    HistoryRecord history;
};

int send_open(void*, QueueRecord* file, void* argument) {
    auto* c = static_cast<SendContext*>(argument);
    return dirlink_target_open(&c->target, c->directory.c_str(), file->send_name ? file->send_name : "");
}

int send_write(const void* block, size_t length, void* argument) {
    auto* c = static_cast<SendContext*>(argument);
    int r = dirlink_target_write(&c->target, block, length);
    // Zero means the block was written; a failed block is not counted.
    if (!r) c->history.add_sent(uint32_t(length));
    return r;
}

int send_close(void*, QueueRecord*, void* argument) {
    return dirlink_target_close(&static_cast<SendContext*>(argument)->target);
}

void send_notice(int kind, QueueRecord*, void* argument) {
    if (kind == NOTICE_PART_FAILED) dirlink_target_abort(&static_cast<SendContext*>(argument)->target);
}

// The node's send record as the link sees it; false when it has none.
bool send_side(NodeRecord* node, DirLinkSide* side) {
    std::unique_lock<CriticalSection> hold;
    // The hold stays empty where the node has no lock; otherwise the lock covers both the load and
    // the reading of the record.
    if (node->lock) hold = std::unique_lock<CriticalSection>(*node->lock);
    if (!load_node_send_record(node)) return false;
    std::optional<NodeDirLinkSend> record = node->send.dirlink_send();
    if (!record) return false;
    dirlink_side_from_send(*record, side);
    return true;
}

} // namespace

uint64_t dirlink_send_entry(QueueEntry* entry, const DirLinkOptions& options, bool ftp_run,
                            void** window_slot, int line) {
    NodeRecord* node = entry ? entry->node : nullptr;
    DirLinkSide side;
    if (!node || node->addresses.empty() || !send_side(node, &side) || side.directory.empty()) return 0;
    char address[FTN_ADDRESS_TEXT];
    format_address(address, &node->addresses[0]);
    DirLinkWindow view;
    // The window comes before the busy check, so that the check can show its waiting or busy text
    // there.
    view.window = dirlink_task_window(window_slot, line, false);
    dirlink_task_window_fill(view.window, false, address, side);
    if (!dirlink_busy_check(side, options, false, address, &view)) {
        // The files stay queued; with the mark gone, this cycle passes over the node.
        node->set_send_mark(false);
        return 0;
    }
    OwnedFlag own;
    if (!dirlink_own_flag_take(side, options, &own)) {
        // Another task or program works on the link: one at a time.
        log_write(LOG_MAJOR, main_message(MSG_BUSY_SEND), address);
        node->set_send_mark(false);
        return 0;
    }
    uint64_t sent = 0;
    // Without the node's busy flags nothing is sent, but the own flag is still dropped below.
    if (busy_flags_take(node)) {
        SendContext c;
        c.directory = side.directory;
        history_record_start(&c.history, g_config.task_number());
        const FtnAddress& a = node->addresses[0];
        c.history.set_address(a.zone, a.net, a.node, a.point);
        c.history.set_name(node->name.c_str());
        SendCallbacks callbacks = {send_open, send_write, send_close, send_notice, &c};
        int pick = PICK_BY_ADDRESS | (ftp_run ? PICK_IGNORE_MARKS : 0);
        int walk = ftp_run ? WALK_IGNORE_HOLDS : 0;
        QueueEntry* e = entry;
        // PICK_AT_CURSOR lets the first pick start at the given entry; later ones come from
        // queue_next_same_destination, which moves e on.
        for (int more = queue_next_entry(pick | PICK_AT_CURSOR, &e, &a); more;) {
            int outcome = OUTCOME_NOTHING;
            while (QueueRecord* file = queue_next_file(e, walk, nullptr)) {
                yield_sleep(1, 2);
                // Each result is used twice: it is marked on the file, and folded into the entry's
                // outcome, which queue_entry_done needs before e moves on.
                int result = queue_send_file(file, e, view.window, 8, &callbacks);
                outcome = queue_combine_outcome(outcome, result);
                queue_mark_file(file, e, result);
            }
            queue_entry_done(e, outcome);
            more = queue_next_same_destination(&e);
        }
        sent = c.history.sent();
        c.history.set_duration(uint32_t(clock_now() - c.history.start_time));
        // A run that moved no bytes leaves no history record.
        if (sent) history_write(g_config.send_history_file(), &c.history);
        busy_flags_release(node);
    }
    dirlink_own_flag_drop(&own);
    return sent;
}

namespace {

// side and options are kept for the second busy check after each copy; taken carries a source's
// state from the fetch to dirlink_file_done.
struct ReceiveContext {
    DirLinkWindow view;
    DirLinkListing listing;
    DirLinkOptions options;
    HistoryRecord history;
    DirLinkSide side;
    std::string address;
    DirLinkSource taken; // the file handed on last, as it was read
};

bool poll_side(NodeRecord* node, DirLinkSide* side) {
    std::unique_lock<CriticalSection> hold;
    if (node->lock) hold = std::unique_lock<CriticalSection>(*node->lock);
    if (!load_node_poll_record(node)) return false;
    std::optional<NodeDirLinkPoll> record = node->poll.dirlink_poll();
    if (!record) return false;
    dirlink_side_from_poll(*record, side);
    return true;
}

} // namespace

int dirlink_next_file(int phase, const char* inbound, TransferContext* context, void*, StreamCipher* cipher,
                      void* task) {
    auto* c = static_cast<ReceiveContext*>(task);
    std::string name;
    while (dirlink_next_source(&c->listing, phase, &name)) {
        // Joined with nothing between, so the directory has to end in a separator.
        std::string source = c->listing.directory + name;
        context->name = name;
        if (phase < 2) {
            // Manifests and receipt reports are read where they lie.
            if (!dirlink_source_state(source.c_str(), &c->taken)) continue;
            context->path = source;
            return 1;
        }
        DirLinkCopyResult copy;
        Md5Context md5;
        // Each file gets a fresh sum begun from the context, because the link's sums start with
        // the session password; content_md5 covers the data alone.
        transfer_md5_start(context, &md5);
        // With the other side's busy flag honoured, its writer holds the flag: no wait for age.
        uint32_t settle = c->side.honour_busy && !c->side.busy_flag.empty() ? 0 : c->options.settle_seconds;
        int r = dirlink_copy_in(source.c_str(), inbound, &copy, &c->view, cipher, &md5, settle);
        // A skipped file moves on to the next name, while a failed copy ends the fetch with 0.
        if (r == DIRLINK_SKIPPED) continue;
        if (r == DIRLINK_FAILED) {
            dirlink_listing_close(&c->listing);
            return 0;
        }
        // The other side began to write while the file was copied: it may be one of its files.
        if (dirlink_other_side_busy(c->side, c->options)) {
            file_delete(copy.stored.c_str());
            log_write(LOG_MAJOR, main_message(MSG_BUSY_RECEIVE), c->address.c_str());
            dirlink_listing_close(&c->listing);
            return 0;
        }
        c->taken = copy.source;
        context->path = copy.stored;
        context->size = uint32_t(copy.bytes);
        context->crc = copy.crc;
        memcpy(context->md5, copy.md5, sizeof context->md5);
        memcpy(context->content_md5, copy.content_md5, sizeof context->content_md5);
        context->content_md5_known = true;
        // Counted after the second busy check, so a discarded copy is not in the total, but before
        // the pass has judged the file: a duplicate dropped later still counts.
        c->history.add_received(uint32_t(copy.bytes));
        return 1;
    }
    return 0;
}

// Builds the source path from the listing's directory and the name, since context->path names the
// inbound copy from phase 2 on. taken holds just the last file, so this has to run before the next
// fetch.
void dirlink_file_done(void* task, TransferContext* context) {
    auto* c = static_cast<ReceiveContext*>(task);
    dirlink_source_done((c->listing.directory + context->name).c_str(), c->taken, c->options);
}

uint64_t dirlink_receive_node(NodeRecord* node, const DirLinkOptions& options, void** window_slot, int line) {
    DirLinkSide side;
    if (!node || node->addresses.empty() || !poll_side(node, &side) || side.directory.empty()) return 0;
    char address[FTN_ADDRESS_TEXT];
    format_address(address, &node->addresses[0]);
    ReceiveContext c;
    c.view.window = dirlink_task_window(window_slot, line, true);
    dirlink_task_window_fill(c.view.window, true, address, side);
    if (!dirlink_busy_check(side, options, true, address, &c.view)) return 0;
    OwnedFlag own;
    if (!dirlink_own_flag_take(side, options, &own)) {
        log_write(LOG_MAJOR, main_message(MSG_BUSY_RECEIVE), address);
        return 0;
    }
    c.listing.directory = side.directory;
    dirlink_listing_flags(&c.listing, side);
    c.options = options;
    c.side = side;
    c.address = address;
    history_record_start(&c.history, g_config.task_number());
    const FtnAddress& a = node->addresses[0];
    c.history.set_address(a.zone, a.net, a.node, a.point);
    c.history.set_name(node->name.c_str());
    receive_files(node, &c.listing, &c, dirlink_next_file, dirlink_file_done);
    // dirlink_next_file may have closed the listing after a failure, so a second close has to be
    // harmless.
    dirlink_listing_close(&c.listing);
    uint64_t received = c.history.received();
    c.history.set_duration(uint32_t(clock_now() - c.history.start_time));
    if (received) history_write(g_config.poll_history_file(), &c.history);
    dirlink_own_flag_drop(&own);
    return received;
}
