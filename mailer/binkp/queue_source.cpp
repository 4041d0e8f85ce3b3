// The queue's send source for binkp sessions.
#include "mailer/binkp/queue_source.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/os/util.h"
#include "mailer/queue/records.h"
#include "mailer/queue/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// An announced file: the sent-file record and the entry's record it came from.
struct Outstanding {
    QueueRecord* item;
    QueueRecord* walk_file;
};

} // namespace

struct BinkpQueueSource {
    QueueEntry* entry = nullptr;          // in hand: its walk goes on
    QueueEntry* first = nullptr;          // a send task's entry, not yet in hand
    QueueEntry* given = nullptr;          // the send task's entry, once handed out
    QueueEntry* cursor = nullptr;         // where the search for the remote's entries stands
    size_t address = 0;                   // the remote address searched for
    std::vector<Outstanding> outstanding; // announced, not yet settled, in announcement order
    bool walk_ended = false;
    int walk_mode = 0; // of queue_next_file
    int outcome = OUTCOME_NOTHING;
    int fd = -1;
    int64_t base = 0; // where the data start in the file read
};

namespace {

void end_entry(BinkpQueueSource* q) {
    // A session that ended before the walk did leaves the rest for a later one.
    if (!q->walk_ended && q->outcome == OUTCOME_ALL_SENT) q->outcome = OUTCOME_SOME_FAILED;
    if (!q->walk_ended && q->outcome == OUTCOME_NOTHING) q->outcome = OUTCOME_ALL_FAILED;
    queue_entry_done(q->entry, q->outcome);
    q->entry = nullptr;
    q->outcome = OUTCOME_NOTHING;
    q->walk_ended = false;
}

// The next entry for the remote: the given one, then those of each remote address in turn.
bool take_entry(BinkpQueueSource* q, const FtnAddress* remote, size_t count) {
    if (q->first) {
        q->entry = q->given = q->first;
        q->first = nullptr;
        return true;
    }
    while (q->address < count) {
        // The search of the given entry's address starts after it: an entry that ended in this session
        // with files left (held ones, say) is not taken again.
        const NodeRecord* n = q->given ? q->given->node : nullptr;
        if (!q->cursor && n && !n->addresses.empty() && address_compare(&n->addresses[0], &remote[q->address]) == 0)
            q->cursor = q->given;
        if (queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &q->cursor, &remote[q->address])) {
            q->entry = q->cursor;
            return true;
        }
        q->address++;
        q->cursor = nullptr;
    }
    return false;
}

int source_next(void* context, const FtnAddress* remote, size_t count, BinkpOutFile* file) {
    BinkpQueueSource* q = static_cast<BinkpQueueSource*>(context);
    // The walk goes on while earlier files wait for their M_GOT: it passes over their after-send
    // records, which settle() carries out when each file's own acknowledgement comes.
    if (!q->outstanding.empty() && q->walk_ended) return 0;
    QueueRecord* item = nullptr;
    for (;;) {
        if (!q->entry && !take_entry(q, remote, count)) return 0;
        item = queue_next_file(q->entry, q->walk_mode, nullptr);
        if (item) break;
        q->walk_ended = true;
        // The entry ends once its last file is settled; the next batch goes on with the next entry.
        if (!q->outstanding.empty()) return 0;
        end_entry(q);
    }
    q->outstanding.push_back({item, q->entry->walk_file});
    *file = BinkpOutFile{};
    file->name = item->send_name ? item->send_name : path_base_name(item->built_path.c_str());
    file->size = item->sent_size();
    file->mtime = item->sent_time();
    file->handle = item;
    return 1;
}

int source_open(void* context, BinkpOutFile* file) {
    BinkpQueueSource* q = static_cast<BinkpQueueSource*>(context);
    QueueRecord* item = static_cast<QueueRecord*>(file->handle);
    if (item->file_flags() & QF_BUILT) {
        // The file layer reaches "wc:\" paths in the WinServer store too; the data are read from our
        // own descriptor.
        struct stat st;
        q->fd = file_open_descriptor(item->built_path.c_str(), "rCs", &st);
        q->base = 0;
        if (q->fd >= 0) {
            file->size = st.st_size;
            // What the mark compares with, to keep a file that changed while it went.
            item->opened_size = uint64_t(st.st_size);
            item->opened_mtime = st.st_mtime;
        }
    } else {
        // A resend from the receipt copy: its data follow the record in the .rq.
        q->fd = open(queue_file_name(q->entry->id, "rq").c_str(), O_RDONLY | O_CLOEXEC);
        q->base = int64_t(item->header.own()) + int64_t(QUEUE_HEADER_SIZE) + item->header.length();
    }
    return q->fd >= 0 ? 1 : 0;
}

long source_read(void* context, BinkpOutFile* file, int64_t offset, void* buffer, size_t length) {
    BinkpQueueSource* q = static_cast<BinkpQueueSource*>(context);
    if (offset >= file->size) return 0;
    if (int64_t(length) > file->size - offset) length = size_t(file->size - offset);
    return long(pread(q->fd, buffer, length, q->base + offset));
}

void source_close(void* context, BinkpOutFile*) {
    BinkpQueueSource* q = static_cast<BinkpQueueSource*>(context);
    if (q->fd >= 0) close(q->fd);
    q->fd = -1;
}

// The after-send records that follow a file's record, up to the next file: done once the file went.
void apply_actions(const QueueRecord* file) {
    if (g_config.no_after_send_actions()) return;
    for (const QueueRecord* r = file ? file->next : nullptr; r; r = r->next) {
        uint8_t type = r->type();
        if (type == QREC_FILE_TO_SEND || type == QREC_SENT_FILE) break;
        if (type == QREC_ACTION) queue_apply_action(r);
    }
}

// Marks a settled file against the record it came from and does its after-send work, leaving the walk
// where it stands (the walk never does the work of a file handed out here).
void settle(BinkpQueueSource* q, size_t index, int result) {
    Outstanding o = q->outstanding[index];
    q->outstanding.erase(q->outstanding.begin() + long(index));
    QueueEntry* e = q->entry;
    QueueRecord* walk_file = e->walk_file;
    bool walk_file_sent = e->walk_file_sent;
    e->walk_file = o.walk_file;
    o.item->current_part_length = o.item->sent_size();
    result = queue_mark_file(o.item, e, result);
    q->outcome = queue_combine_outcome(q->outcome, result);
    e->walk_file = walk_file;
    e->walk_file_sent = walk_file_sent;
    if (result == SEND_OK) apply_actions(o.walk_file);
    if (q->walk_ended && q->outstanding.empty()) end_entry(q);
}

void source_done(void* context, BinkpOutFile* file, int sent) {
    BinkpQueueSource* q = static_cast<BinkpQueueSource*>(context);
    for (size_t i = 0; i < q->outstanding.size(); i++)
        if (q->outstanding[i].item == file->handle) return settle(q, i, sent ? SEND_OK : SEND_FAILED);
}

} // namespace

BinkpQueueSource* binkp_queue_source_new(QueueEntry* first, bool remote_called) {
    BinkpQueueSource* q = new BinkpQueueSource;
    q->first = first;
    q->walk_mode = remote_called ? WALK_IGNORE_HOLDS : 0;
    return q;
}

BinkpSendSource binkp_queue_source(BinkpQueueSource* q) {
    BinkpSendSource s;
    s.context = q;
    s.next = source_next;
    s.open = source_open;
    s.read = source_read;
    s.close = source_close;
    s.done = source_done;
    return s;
}

void binkp_queue_source_end(BinkpQueueSource* q) {
    if (!q) return;
    if (q->fd >= 0) close(q->fd);
    while (!q->outstanding.empty())
        settle(q, 0, SEND_FAILED);
    if (q->entry) end_entry(q);
    // A send task's entry the session never reached stays as it was, for a later one.
    if (q->first) queue_entry_done(q->first, OUTCOME_ALL_FAILED);
    delete q;
}
