// What the scheduler's queue screen sees of the file queue: copies made under the queue-entries lock.
#include "control/queue_view.h"

#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

namespace {

// The chain of an entry: the one loaded onto its index record, else a copy read from its file (the caller
// frees what *loaded holds).
const QueueRecord* entry_chain(const QueueEntry* e, QueueRecord** loaded) {
    *loaded = nullptr;
    if (e->index && e->index->chain) return e->index->chain;
    *loaded = queue_chain_load(queue_file_name(e->id, (e->flags & QE_HAS_TQ) ? "tq" : "rq").c_str());
    return *loaded;
}

const QueueEntry* find_entry(uint32_t id) {
    for (const QueueEntry* e = queue_first_entry(); e; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

} // namespace

void queue_view_entries(std::vector<QueueScreenEntry>* out) {
    out->clear();
    queue_lock();
    for (const QueueEntry* e = queue_first_entry(); e; e = e->next) {
        if (e->flags & QE_BUSY) continue;
        QueueScreenEntry s{e->id, e->flags, e->node, {0, 0}};
        if ((e->flags & QE_HAS_INDEX) && e->index) {
            s.counts[0] = int16_t(e->index->queued());
            s.counts[1] = int16_t(e->index->confirmed());
        } else {
            QueueRecord* loaded;
            for (const QueueRecord* r = entry_chain(e, &loaded); r; r = r->next)
                if (r->type() == QREC_FILE_TO_SEND) s.counts[0]++;
            queue_chain_free(loaded);
        }
        out->push_back(s);
    }
    queue_unlock();
}

int queue_view_files(uint32_t id, std::vector<QueueScreenFile>* out) {
    out->clear();
    queue_lock();
    const QueueEntry* e = find_entry(id);
    if (!e || (e->flags & QE_BUSY)) {
        queue_unlock();
        return 0;
    }
    QueueRecord* loaded;
    for (const QueueRecord* r = entry_chain(e, &loaded); r; r = r->next) {
        if (r->type() == QREC_FILE_TO_SEND)
            out->push_back({QREC_FILE_TO_SEND, r->u32(FileToSendBody::flags_at), r->path ? r->path : ""});
        else if (r->type() == QREC_SENT_FILE)
            out->push_back({QREC_SENT_FILE, r->u32(SentFileBody::flags_at), r->send_name ? r->send_name : ""});
    }
    queue_chain_free(loaded);
    queue_unlock();
    return 1;
}
