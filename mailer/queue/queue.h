// The file queue: one QueueEntry per destination in an ordered list, its record chains on disk, queue
// ids, and the flush and start-up recovery that keep the queue whole across cycles, runs and crashes.
#pragma once

#include "core/ftn/address.h"
#include "mailer/queue/received.h"
#include "mailer/queue/records.h"

#include <cstdint>
#include <mutex>
#include <string>

struct BufferedFile;
struct NodeRecord;
struct QueueIndexRecord;

// Entry flags.
enum : uint16_t {
    QE_SAME_AS_NEXT = 0x0001,     // same destination as the next entry (set at insertion)
    QE_SAME_AS_PREVIOUS = 0x0002, // same destination as the previous entry (set at insertion)
    QE_CONFIGURED = 0x0004,       // bound to a configured node found for the given address
    QE_HAS_TQ = 0x0008,
    QE_HAS_INDEX = 0x0010,
    QE_MULTI = 0x0020,      // multi-destination e-mail entry (destination reference records)
    QE_MAIL_CLASS = 0x0040, // receipt reports and other mail-class files, apart from ordinary entries
    QE_DONE = 0x0080,
    QE_PREPARED = 0x0200,
    QE_MANIFEST = 0x0400,
    QE_BUSY = 0x0800,
    QE_TAKEN = 0x1000, // taken by a send task: takes no further files
    QE_TQ_OPEN = 0x2000,
    QE_AT_ONCE = 0x4000,
    QE_SENDABLE = 0x8000, // has files an ordinary send may take
};

// Modes of queue_entry_get.
enum : int { QUEUE_GET_MAIL_CLASS = 1, QUEUE_GET_NO_ROUTE = 2 };

struct QueueEntry {
    uint32_t id = 0;     // names %lx.tq and %lx.rq (queue directory), %lx.mft (temporary), %lx.rpt (work)
    uint32_t serial = 0; // the sequence counter at creation
    NodeRecord* node = nullptr;
    uint16_t flags = 0; // altered under the queue-entries lock
    // While files are added: the header of the .tq chain's last record. While sending: the send item.
    QueueRecordHeader append_header;
    uint8_t* item_body = nullptr;
    QueueRecord* item_record = nullptr;
    QueueRecord* cursor = nullptr; // where the file walk stands
    QueueIndexRecord* index = nullptr;
    QueueEntry* previous = nullptr;
    QueueEntry* next = nullptr;
    BufferedFile* kept_tq = nullptr;
    void* mailer_list = nullptr; // owned by the external-mailer adapters
    // The file walk: started, its skip state, the file record last met and whether it went in this walk.
    // The after-send records are the caller's when walk_caller_actions is set; a skipped file only
    // keeps back its own (walk_file_sent stays false for it), never those of the files sent after it.
    bool walk_open = false;
    int walk_skip = 0;
    bool walk_caller_actions = false;
    QueueRecord* walk_file = nullptr;
    bool walk_file_sent = false;
    // The walk passed over a file it did not send because of a hold, a send-at-once run or the
    // patterns: a send of another kind (the node's own call) is still to take it.
    bool walk_left = false;
    // The chain was kept with this run's marks while its receipt copy was being made: the copy goes on.
    bool rq_resume = false;
    QueueRecordHeader rq_last; // the last record appended to the .rq during the walk
    bool rq_appended = false;
    // Several threads may append to one entry's chains (receipt reports to a mail-class entry).
    std::recursive_mutex* append_lock = nullptr;
};

// What the queue asks of the parts above it. Every hook may be null: no nodelist, no route rules, an
// outbound nobody uses, nothing to finish.
struct QueueHooks {
    NodeRecord* (*nodelist_lookup)(const FtnAddress* address);          // a new temporary node, or null
    int (*route_target)(const FtnAddress* address, FtnAddress* target); // 1 when routed elsewhere
    int (*route_is_held)(const FtnAddress* address);
    int (*outbound_users)(); // threads that use the outbound now
    // Blocks until the outbound users may have changed, at most ms milliseconds.
    void (*outbound_wait)(uint32_t ms);
    void (*mailer_list_free)(QueueEntry* entry);
    void (*finish_open_packet)(QueueEntry* entry);
    void (*scan_gateway_packets)();
    void (*merge_table_free)();
    void (*send_at_once_request)(); // a file to send at once was queued for a node with a transport
    // The send side.
    int (*holds_mail)();      // the route rules hold packets and bundles now
    int (*holds_files)();     // ... and every other file
    int (*send_at_once_run)(); // the scheduler runs a send-at-once pass
    int (*accept_entry)(QueueEntry* entry); // the other mailer lets us send to the destination now
    void (*pack_entry)(QueueEntry* entry);  // the node packs its files into archives first
    void (*manifest_write)(QueueEntry* entry);
    void (*entry_clean)(QueueEntry* entry); // the other mailer's clean-up after an entry ended
    // The received-file dispatcher's and the receipt reports'.
    ReceivedHooks received;
    ReceiptHooks receipts;
};
// The library's one hook table, put in place before any thread uses the queue.
void queue_set_hooks(const QueueHooks* hooks); // null: all none

// --- The list ---
void queue_lock();
void queue_unlock();
QueueEntry* queue_first_entry(); // under queue_lock
// Finds or makes the entry of a destination. A null address makes an entry with no node that is not
// in the list (the caller binds a node and calls queue_entry_insert). Search and insertion are one
// step under the list lock, so two threads never make two entries for one destination.
QueueEntry* queue_entry_get(const FtnAddress* address, int mode);
// Inserts a copy of the template (the caller frees the template) in the order of
// queue_entry_compare, after the entries it compares equal to; 0x0001/0x0002 are set on the new
// entry only.
QueueEntry* queue_entry_insert(const QueueEntry* tmpl);
// Negative sorts first: the send transport kinds, then for e-mail the account masks, for news 0 for
// one node, else the node's place in the node table (temporary nodes after the table, in the order
// their entries were made).
int queue_entry_compare(const QueueEntry* a, const QueueEntry* b);
void queue_entry_close_tq(QueueEntry* entry);
// Frees an entry that is not (or no longer) in the list, with its index record and private node.
void queue_entry_free(QueueEntry* entry);

// Appends a record to the entry's .tq chain under the entry's append lock, so that threads adding to
// one entry at once (receipt reports to a mail-class entry) never lose a record: the .tq the entry
// holds open, else "%lx.tq" opened for the append. 1, or 0.
int queue_tq_append(QueueEntry* entry, uint8_t type, const void* body, size_t length);

// "%s%lx.tq" / "%s%lx.rq" of an id in the queue directory.
std::string queue_file_name(uint32_t id, const char* extension);
// The entry's chain (.tq when it has one, else .rq), loaded onto its index record once.
void queue_records_load(QueueEntry* entry);
void queue_records_free(QueueEntry* entry);

// --- Ids ---
// A new queue id: never 0, never one whose .tq, .rq, .mft or .rpt exists. "queue.no" always holds a
// number above every id handed out: it is written (durably) ahead of use, a few ids at a time.
uint32_t queue_new_id();
// Forget the ids handed out (tests: a fresh run).
void queue_ids_reset();

// --- Nodes ---
NodeRecord* node_find_by_id(uint32_t id);
// The first configured node, in table order, that has the address among its addresses.
NodeRecord* node_by_address(const FtnAddress* address);
// A private e-mail node from a 201-byte mail destination record (no addresses, no lock).
NodeRecord* node_from_mail_record(const uint8_t* record);
// A zeroed private node: the private bit, the run state's bundle counter and weekday.
NodeRecord* queue_private_node_new();
// Frees a private node; a dirty one gives its bundle counter and weekday back to the run state.
void queue_private_node_free(NodeRecord* node);

// --- Flush and recovery ---
// Frees every entry (deleting its .tq and the files of "rescan.q") and the use-count lists. Waits
// until no task uses the outbound, and holds the outbound lock throughout.
void queue_flush();
// The flush and the index compaction under one hold of the outbound lock.
void queue_flush_and_compact();
// After a crash: deletes every .tq with the temporary files it names, the files of "rescan.q", and
// raises the next queue number above every id of a .tq, .rq, .rpt or .mft found.
void queue_startup_recovery();
// Adds a temporary file to "rescan.q"; the next flush or recovery deletes it.
void rescan_list_add(const char* path);
// After the outbound scan took the other mailer's outbound into the queue.
void queue_scan_finish();

// The check value of a file sent as e-mail ("Trans-Envelope"), over the entry's node, the file's send
// name and size, the FTN date text of the header and the transfer id.
uint32_t transfer_check_value(const QueueEntry* entry, const QueueRecord* file, const char* ftn_date,
                              const char* transfer_id);
