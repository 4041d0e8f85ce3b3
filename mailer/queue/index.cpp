// "queue.idx": slots, rewrites, the resend scan and the compaction. Every access to the file takes the
// queue-index lock, so that a receipt applied while the compaction runs never writes at a stale offset.
#include "mailer/queue/index.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t MSG_RQ_MISSING = 430;
const uint32_t MSG_RESEND_TIMEOUT = 431;
const uint32_t MSG_TIMEOUT_GIVEN_UP = 432;
const uint32_t MSG_NODE_GONE = 639;

std::recursive_mutex& index_lock() {
    return process_lock(LOCK_QUEUE_INDEX);
}

bool read_slot(BufferedFile* f, uint32_t at, QueueIndexRecord* r) {
    return file_seek(f, at, 0) >= 0 &&
           file_read(r->bytes, 1, QUEUE_INDEX_RECORD_SIZE, f) == QUEUE_INDEX_RECORD_SIZE;
}

bool write_slot(BufferedFile* f, const QueueIndexRecord* r) {
    return file_seek(f, r->own_offset(), 0) >= 0 &&
           file_write(r->bytes, 1, QUEUE_INDEX_RECORD_SIZE, f) == QUEUE_INDEX_RECORD_SIZE &&
           file_flush(f) == 0;
}

// The whole records of the file; a torn last record (a crash during a reservation) is not one.
int64_t whole_size(BufferedFile* f) {
    int64_t size = file_size(f);
    return size < 0 ? -1 : size - size % int64_t(QUEUE_INDEX_RECORD_SIZE);
}

// The private e-mail node of an index record without a node id, from its .rq chain: the first mail
// destination record, else the destination references (the first referenced node that still exists
// gives the settings; any referenced node's send mark marks it). Null when the chain names none.
NodeRecord* node_from_chain(const QueueRecord* chain) {
    for (const QueueRecord* r = chain; r; r = r->next)
        if (r->type() == QREC_MAIL_DESTINATION && r->body.size() >= MailDestinationBody::FIXED)
            return node_from_mail_record(r->body.data());
    NodeRecord* n = nullptr;
    bool mark = false;
    for (const QueueRecord* r = chain; r; r = r->next) {
        if (r->type() != QREC_DESTINATION_REF || !r->ref_node) continue;
        const NodeRecord* ref = r->ref_node;
        mark = mark || ref->send_mark();
        if (n) continue;
        n = queue_private_node_new();
        n->set_kinds(NODE_KIND_NONE, NODE_KIND_MAIL);
        if (ref->send.bytes.size() >= NodeMailSettings::size) n->send.bytes = ref->send.bytes;
        n->set_tracks_receipts(ref->tracks_receipts());
        n->set_receipt_hours(ref->receipt_hours());
        n->set_resend_on_timeout(ref->resend_on_timeout());
    }
    if (n) n->set_send_mark(mark);
    return n;
}

// Marks every file of the chain to be sent again and every unconfirmed part of a destination reference.
void mark_chain_for_resend(QueueRecord* chain, BufferedFile* rq) {
    for (QueueRecord* r = chain; r; r = r->next) {
        bool changed = false;
        if (r->type() == QREC_FILE_TO_SEND || r->type() == QREC_SENT_FILE) {
            r->set_file_flags(r->file_flags() | QF_RESEND);
            changed = true;
        } else if (r->type() == QREC_DESTINATION_REF) {
            for (size_t k = 0; k < r->part_status_count; k++)
                if (!(r->part_status[k] & PART_CONFIRMED)) {
                    r->part_status[k] |= PART_RESEND;
                    changed = true;
                }
        }
        if (changed) queue_record_rewrite(r, rq);
    }
}

enum Action { ACTION_NONE = 0, ACTION_RESEND = 1, ACTION_NEVER_SENT = 2, ACTION_TIMEOUT = 3 };

} // namespace

CF_TABLE_DEFINE(queue_index_table, QUEUE_INDEX_FIELDS, QUEUE_INDEX_RECORD_SIZE)

BufferedFile* queue_idx_open() {
    return file_open(queue_dir_path("queue.idx").c_str(), "e+bCs");
}

QueueIndexRecord* queue_idx_create(QueueEntry* e) {
    QueueIndexRecord* r = new QueueIndexRecord;
    r->set_id(e->id);
    r->node = e->node;
    r->set_node_id(e->node ? e->node->node_id() : 0);
    uint32_t flags = 0;
    if (e->flags & QE_MULTI) flags |= QI_MULTI;
    if (e->flags & QE_MAIL_CLASS) flags |= QI_MAIL_CLASS;
    r->set_flags(flags);
    if (e->node && e->node->tracks_receipts()) {
        std::lock_guard<std::recursive_mutex> g(index_lock());
        if (BufferedFile* f = queue_idx_open()) {
            int64_t end = whole_size(f);
            // The whole record goes into the slot at once: a slot holding only its offset would be
            // taken for a dead record after a crash and its .rq left behind for ever.
            if (end >= 0 && end <= int64_t(UINT32_MAX)) {
                r->set_own_offset(uint32_t(end));
                r->has_slot = write_slot(f, r) && file_sync(f) == 0;
            }
            file_close(f);
            if (r->has_slot) queue_test_point(QUEUE_POINT_INDEX_RESERVED);
        }
    }
    e->index = r;
    e->flags |= QE_HAS_INDEX;
    return r;
}

int queue_idx_rewrite(QueueIndexRecord* r) {
    if (!r->has_slot) return 0;
    std::lock_guard<std::recursive_mutex> g(index_lock());
    BufferedFile* f = queue_idx_open();
    if (!f) return 0;
    bool ok = write_slot(f, r) && file_sync(f) == 0;
    return file_close(f) == 0 && ok ? 1 : 0;
}

void queue_idx_free(QueueIndexRecord* r) {
    if (!r) return;
    queue_chain_free(r->chain);
    if (r->rq) file_close(r->rq);
    delete r;
}

int queue_idx_read_all(std::vector<QueueIndexRecord>* out) {
    out->clear();
    std::lock_guard<std::recursive_mutex> g(index_lock());
    BufferedFile* f = file_open(queue_dir_path("queue.idx").c_str(), "rbCs");
    if (!f) return 0;
    int64_t end = whole_size(f);
    for (int64_t at = 0; at < end; at += QUEUE_INDEX_RECORD_SIZE) {
        QueueIndexRecord r;
        if (!read_slot(f, uint32_t(at), &r)) break;
        if (r.own_offset() != uint32_t(at)) continue; // not a record of this file
        r.has_slot = true;
        out->push_back(r);
    }
    file_close(f);
    return 1;
}

void queue_resend_scan() {
    // The list before the index, as everywhere: the scan looks for entries and inserts new ones.
    std::lock_guard<std::recursive_mutex> list(process_lock(LOCK_QUEUE_ENTRIES));
    std::lock_guard<std::recursive_mutex> g(index_lock());
    BufferedFile* f = queue_idx_open();
    if (!f) return;
    int64_t end = whole_size(f);
    uint32_t now = uint32_t(clock_now());
    bool wrote = false;
    for (int64_t at = 0; at < end; at += QUEUE_INDEX_RECORD_SIZE) {
        QueueIndexRecord rec;
        if (!read_slot(f, uint32_t(at), &rec)) break;
        if (rec.own_offset() != uint32_t(at)) continue;
        rec.has_slot = true;
        auto mark_dead = [&] {
            rec.add_flags(QI_DEAD);
            wrote |= write_slot(f, &rec);
        };
        if (rec.id() == 0) {
            mark_dead();
            continue;
        }
        uint32_t flags = rec.flags();
        Action action = ACTION_NONE;
        if (flags & QI_RESEND)
            action = ACTION_RESEND;
        else if (rec.confirmed_below_queued() && !(flags & QI_DEAD) && (flags & QI_WAITING) &&
                 rec.deadline() && rec.deadline() <= now)
            action = ACTION_TIMEOUT;
        else if (!(flags & (QI_WAITING | QI_THIS_RUN)) && !(flags & (QI_DEAD | QI_FINISHED)))
            action = ACTION_NEVER_SENT;
        if (action == ACTION_NONE) continue;
        bool listed = false;
        for (QueueEntry* e = queue_first_entry(); e && !listed; e = e->next)
            listed = e->id == rec.id();
        if (listed) continue;

        std::string rq_name = queue_file_name(rec.id(), "rq");
        BufferedFile* rq = file_open(rq_name.c_str(), "+bCs");
        if (!rq) {
            log_write(LOG_ERROR, main_message(MSG_RQ_MISSING), static_cast<unsigned long>(rec.id()));
            mark_dead();
            continue;
        }
        QueueEntry entry;
        entry.flags = QE_HAS_INDEX;
        entry.id = rec.id();
        QueueIndexRecord* index = new QueueIndexRecord(rec);
        entry.index = index;
        bool built_node = false;
        if (rec.node_id() == 0) {
            queue_records_load(&entry);
            entry.node = node_from_chain(index->chain);
            built_node = entry.node != nullptr;
        } else {
            entry.node = node_find_by_id(rec.node_id());
            if (entry.node) entry.flags |= QE_CONFIGURED;
        }
        if (!entry.node) {
            action = ACTION_NONE;
            rec.add_flags(QI_DEAD);
            log_write(LOG_ERROR, main_message(MSG_NODE_GONE), static_cast<unsigned long>(rec.id()));
        } else if (action == ACTION_TIMEOUT) {
            if (entry.node->resend_on_timeout()) {
                log_write(LOG_DETAIL, main_message(MSG_RESEND_TIMEOUT), static_cast<unsigned long>(rec.id()));
                rec.set_deadline(0);
                rec.add_flags(QI_RESEND);
                queue_records_load(&entry);
                mark_chain_for_resend(index->chain, rq);
                file_sync(rq);
            } else {
                file_close(rq);
                rq = nullptr;
                action = ACTION_NONE;
                log_write(LOG_DETAIL, main_message(MSG_TIMEOUT_GIVEN_UP),
                          static_cast<unsigned long>(rec.id()));
                file_delete(rq_name.c_str());
                rec.add_flags(QI_FINISHED);
            }
        }
        wrote |= write_slot(f, &rec);
        if (rq) file_close(rq);
        queue_chain_free(index->chain);
        index->chain = nullptr;
        if (action != ACTION_NONE) {
            memcpy(index->bytes, rec.bytes, QUEUE_INDEX_RECORD_SIZE);
            index->node = entry.node;
            entry.flags |= QE_SENDABLE;
            queue_entry_insert(&entry); // the inserted copy owns the index record and the node
        } else {
            delete index;
            if (built_node) queue_private_node_free(entry.node);
        }
    }
    if (wrote) file_sync(f);
    file_close(f);
}

void queue_idx_compact() {
    {
        // Offsets held by live entries are not corrected: compacting under them would send their
        // rewrites into other records.
        queue_lock();
        bool live = false;
        for (QueueEntry* e = queue_first_entry(); e && !live; e = e->next)
            live = e->index && e->index->has_slot;
        queue_unlock();
        if (live) {
            log_write(LOG_ERROR, "queue.idx is not compacted: queue entries still hold its records.");
            return;
        }
    }
    std::lock_guard<std::recursive_mutex> g(index_lock());
    std::string path = queue_dir_path("queue.idx");
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return;
    int64_t end = whole_size(f);
    std::vector<uint8_t> image;
    std::vector<uint32_t> dropped;
    for (int64_t at = 0; at < end; at += QUEUE_INDEX_RECORD_SIZE) {
        QueueIndexRecord r;
        if (!read_slot(f, uint32_t(at), &r)) break;
        if (r.own_offset() != uint32_t(at)) continue;
        uint32_t flags = r.flags();
        bool waiting = flags & QI_WAITING;
        bool keep = !(flags & (QI_FINISHED | QI_DEAD)) &&
                    (!waiting || (r.confirmed_below_queued() && !(flags & QI_NO_RECEIPT_WAIT)));
        if (!keep) {
            if (r.id()) dropped.push_back(r.id());
            continue;
        }
        r.set_flags(flags & ~QI_THIS_RUN);
        r.set_own_offset(uint32_t(image.size()));
        image.insert(image.end(), r.bytes, r.bytes + QUEUE_INDEX_RECORD_SIZE);
    }
    file_close(f);
    std::string temp = queue_dir_path("queueidx.tmp");
    if (!queue_replace_file(path.c_str(), temp.c_str(), image.data(), image.size(),
                            QUEUE_POINT_COMPACT_WRITTEN)) {
        log_write(LOG_ERROR, "Cannot rewrite %s.", path.c_str());
        return;
    }
    // Only once the new index stands: a crash before this leaves the old index, which still names them.
    for (uint32_t id : dropped)
        file_delete(queue_file_name(id, "rq").c_str());
}
