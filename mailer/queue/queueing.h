// Putting files, texts and after-send work into the file queue, and the merge of an e-mail file queued
// for several e-mail destinations with the same settings into one multi-destination entry.
#pragma once

#include "mailer/queue/bare_names.h"
#include "mailer/queue/queue.h"

#include <cstdint>

// Caller flags of queue_files.
enum : uint32_t {
    QC_LIST = 0x01,            // the paths are blank-separated names held in a list file (list file, offset)
    QC_DELETE = 0x02,          // delete after sending (delete list)
    QC_TRUNCATE = 0x04,        // cut to 0 bytes after sending (truncate list)
    QC_RECEIPT_COPY = 0x08,    // each file record also in the entry's .rq, with its index record
    QC_ADDRESS = 0x10,         // destination: an FtnAddress
    QC_ENTRY = 0x20,           // destination: a QueueEntry
    QC_MAIL_RECORD = 0x40,     // destination: a 201-byte mail destination record
    QC_MAIL_CLASS = 0x80,      //
    QC_HELD = 0x100,           //
    QC_NO_RECORD = 0x200,      // only the use count and the temporary-file entry; no entry returned
    QC_BUNDLE = 0x400,         // ArcMail name at send time
    QC_PACKET = 0x800,         // packet name at send time
    QC_PLAIN = 0x1000,         // no cipher, no hashes
    QC_TEMPORARY = 0x2000,     // its path goes to "rescan.q"
    QC_REFRESH = 0x4000,       // size and times from the file again before use
    QC_PASSED = 0x8000,        //
    QC_AFTER_RECEIPT = 0x10000, // the delete or cut waits for the receipt
    QC_COPY_TQ = 0x20000,      // with a receipt copy and a new index record: the .tq's records first
    QC_KEEP_TQ_OPEN = 0x40000, //
    QC_AT_ONCE = 0x80000,      // send at once
    QC_NO_ROUTE = 0x100000,    // find the entry without the route-to rules
    QC_JOIN = 0x200000,        // joined with the next file into one mail
};

struct CallerFlagMapping {
    uint32_t caller;
    uint32_t file;
};
// The caller flags that become file flags, one line each.
extern const CallerFlagMapping queue_caller_flag_map[];
extern const size_t queue_caller_flag_map_size;
uint32_t queue_file_flags_for(uint32_t caller_flags);

// Queues the files a path (or, under QC_LIST, a blank-separated list of names from a list file at
// list_offset) names for a destination: an FtnAddress (QC_ADDRESS), a QueueEntry (QC_ENTRY) or a mail
// destination record (QC_MAIL_RECORD). The alias is the name the files are sent under (null: their
// own). Returns the entry, or null when no file was found, no destination kind was given, or under
// QC_NO_RECORD. A path is one name, blanks included, unless QC_LIST splits it; a literal name that
// exists is taken as it is, otherwise it is searched as a pattern.
QueueEntry* queue_files(const void* destination, const char* paths, const char* alias, uint32_t flags,
                        const char* list_file = nullptr, uint32_t list_offset = 0);

// Appends an after-send action record (data only for QACTION_WRITE); QACTION_CLOSE_TQ also closes a
// .tq the entry holds open.
void queue_add_action_record(QueueEntry* entry, uint8_t action, const char* path, uint32_t offset = 0,
                             const void* data = nullptr, uint32_t length = 0);
void queue_add_text_record(QueueEntry* entry, const char* text);
// A file already queued for the entry is to go at once after all (mail of that flavour was added to
// it): its file-to-send record gets the send-at-once flag, the entry becomes a send-at-once candidate
// and the cycle is asked for such a run. 1, or 0 when the entry holds no record of the path.
int queue_file_at_once(QueueEntry* entry, const char* path);
QueueEntry* queue_entry_for_mail_address(const uint8_t* mail_record);
QueueEntry* queue_entry_for_news(GatewayEntry* gateway_entry);

// The merge table of the current scan (freed by queue_scan_finish).
void queue_merge_table_free();
size_t queue_merge_table_size();
