// "queue.idx": one 28-byte record for every entry sent with a receipt copy, until its receipts are in
// or given up; the resend scan that turns records back into queue entries, and the compaction.
// The configuration program reads and compacts the same file, so the layout is exact to the byte.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct BufferedFile;
struct NodeRecord;
struct QueueEntry;
struct QueueRecord;

enum : size_t { QUEUE_INDEX_RECORD_SIZE = 28 };

// Index flags.
enum : uint32_t {
    QI_WAITING = 0x0001,   // waiting for receipts
    QI_RESEND = 0x0002,    // resend requested (a negative receipt or a receipt time-out)
    QI_FINISHED = 0x0008,  // receipts complete or given up, .rq deleted
    QI_DEAD = 0x0010,      // no .rq, no node, or no id
    QI_COPY_DATA = 0x0020, // each file sent is copied, data included, into the .rq
    QI_PREPARED = 0x0040,
    QI_MAIL_CLASS = 0x0080,
    QI_MULTI = 0x0200,
    QI_THIS_RUN = 0x0800,        // made in this run with a receipt copy; cleared by the compaction
    QI_NO_RECEIPT_WAIT = 0x1000, // dropped by the compaction once its receipt wait has begun
};

// QueueIndexRecord on file (28 bytes), then in memory what the entry needs.
#define QUEUE_INDEX_FIELDS(X)                                                                                \
    X(own_offset, 0, U32, 0, 0) /* in "queue.idx" */                                                         \
    X(flags, 4, U32, 0, 0)                                                                                   \
    X(id, 8, U32, 0, 0)                                                                                      \
    X(queued, 12, U16, 0, 0)    /* files queued, counted for receipts */                                     \
    X(confirmed, 14, U16, 0, 0) /* files confirmed by receipt or given up */                                 \
    X(last_sent, 16, U32, 0, 0) /* calendar time the last file was sent */                                   \
    X(deadline, 20, U32, 0, 0)  /* receipt deadline, calendar time; 0 = none */                              \
    X(node_id, 24, U32, 0, 0)   /* 0 = an e-mail destination without a configured node */

struct QueueIndexRecord {
    uint8_t bytes[QUEUE_INDEX_RECORD_SIZE] = {};
    QUEUE_INDEX_FIELDS(CF_ACCESSOR)
    // In memory only.
    bool has_slot = false; // a slot in "queue.idx" holds it (own offset is valid)
    NodeRecord* node = nullptr;
    QueueRecord* chain = nullptr; // the loaded record chain
    BufferedFile* rq = nullptr;   // the open .rq while the entry is sent

    void add_flags(uint32_t v) { set_flags(flags() | v); }
    // The counts compare as signed 16-bit numbers.
    bool confirmed_below_queued() const { return int16_t(confirmed()) < int16_t(queued()); }
};
extern const ConfigFieldTable queue_index_table;

// "%squeue.idx", opened for update and created when missing; null when it cannot be opened.
BufferedFile* queue_idx_open();
// A new index record for the entry (id, node, node id, flags), and the entry gets QE_HAS_INDEX.
// When the node tracks receipts, the whole record is written into a new slot at the end of
// "queue.idx" at once, so a crash never leaves a slot without its id.
QueueIndexRecord* queue_idx_create(QueueEntry* entry);
// Writes the 28 bytes at the record's own offset, under the index lock (nothing without a slot).
int queue_idx_rewrite(QueueIndexRecord* record);
void queue_idx_free(QueueIndexRecord* record);
// The records of "queue.idx" that stand at the offset they name (a torn last record left out).
// Under the index lock, for readers such as the receipt handling and the tests. 0 when unreadable.
int queue_idx_read_all(std::vector<QueueIndexRecord>* out);

// Every outbound scan pass: index records that need a resend (requested, receipt time-out) or were
// never sent become queue entries again; dead and timed-out ones are marked.
void queue_resend_scan();
// Drops finished and dead records (deleting their .rq) and writes the rest into a new file that
// replaces "queue.idx" in one rename. Only after a flush: entries in the list must not hold slots.
void queue_idx_compact();
