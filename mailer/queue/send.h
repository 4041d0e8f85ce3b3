// Sending from the queue: pick a task's next entry, prepare it, walk its records to the next file,
// send the file through the transport's four callbacks (CRC-32, MD5, the node's cipher and the receipt
// copy on the way), mark it, combine the results and end the entry. binkp uses the pieces without the
// driver.
#pragma once

#include "mailer/queue/queue.h"

#include <cstddef>
#include <cstdint>

// Outcome of an entry.
enum : int { OUTCOME_NOTHING = 0, OUTCOME_ALL_FAILED = 1, OUTCOME_SOME_FAILED = 2, OUTCOME_ALL_SENT = 3 };
// Result of one file. SEND_HELD: the transport holds the file's data to go out with the next file's
// (a join); the file counts as sent or failed only with that file's result (queue_send_entry).
enum : int { SEND_OK = 0, SEND_FAILED = 1, SEND_ABORTED = 2, SEND_HELD = 3 };
// Notice kinds.
enum : int { NOTICE_REFUSED = 0, NOTICE_PART_FAILED = 1 };

// Modes of queue_next_entry.
enum : int {
    PICK_BY_KIND = 0x01,    // key: the send transport kind (as an integer cast to a pointer)
    PICK_BY_ADDRESS = 0x02, // key: FtnAddress*
    PICK_BY_ACCOUNTS = 0x04, // key: the account mask (cast); e-mail entries only
    PICK_IGNORE_MARKS = 0x08,
    PICK_AT_CURSOR = 0x10,
    PICK_BY_RECORD = 0x20, // key: the node's send transport record
    PICK_BY_NEWS_SERVER = 0x40, // key: the NewsServer of a news area's entry
};
// Modes of queue_next_file: bits 0-2 leave the after-send records to the caller; bit 3 ignores holds.
enum : int { WALK_CALLER_ACTIONS = 0x07, WALK_IGNORE_HOLDS = 0x08 };

enum : size_t { SEND_BLOCK = 9180 };
enum : uint32_t { SEND_PARTS_MAX = 30000 };

// The transport's side. The sent-file record carries the current part (current_part, from 0), its
// length and, after the part, its CRC-32 register (part_crc).
struct SendCallbacks {
    int (*open)(void* context, QueueRecord* sent_file, void* argument);  // 0 to go on
    int (*write)(const void* data, size_t count, void* argument);       // 0, else an error code
    // Status; above the result wins. SEND_HELD: taken, to be counted with the next file.
    int (*close)(void* context, QueueRecord* sent_file, void* argument);
    void (*notice)(int kind, QueueRecord* sent_file, void* argument);
    void* argument;
};

// A pair of pattern lists: send only names matching the first and none of the second.
struct SendPatterns {
    const char* const* include;
    const char* const* exclude;
};

int queue_next_entry(int mode, QueueEntry** cursor, const void* key);
int queue_next_same_destination(QueueEntry** cursor);
void queue_entry_prepare(QueueEntry* entry);
int queue_send_entry(QueueEntry* entry, void* window, int progress_row, const SendCallbacks* callbacks,
                     const SendPatterns* patterns);
// The next file to send (the send item, a sent-file record), or null at the end of the entry.
QueueRecord* queue_next_file(QueueEntry* entry, int mode, const SendPatterns* patterns);
int queue_send_file(QueueRecord* sent_file, QueueEntry* entry, void* window, int progress_row,
                    const SendCallbacks* callbacks);
// Marks the file sent or failed; returns the result it was marked with (a file that changed while it
// went counts as failed).
int queue_mark_file(QueueRecord* item, QueueEntry* entry, int result);
int queue_combine_outcome(int outcome, int result);
void queue_entry_done(QueueEntry* entry, int outcome);
void queue_apply_action(const QueueRecord* action);

// A sent-file record for a file-to-send record (named, refreshed, one part of the whole length).
QueueRecord* queue_sent_file_from_record(QueueRecord* file, QueueEntry* entry);
void queue_record_refresh(QueueRecord* file);
// Packet and mail-bundle names at send time, as the record's alias.
void queue_name_outgoing(QueueRecord* file, NodeRecord* node);
// The ArcMail bundle name for a destination from an own address, on the given local weekday (0 Sunday),
// with the node's counter and weekday moved on.
std::string queue_bundle_name(const FtnAddress* own, const FtnAddress* destination, NodeRecord* node, int weekday);
// The number of parts and the part length for a file of size bytes, with the part length doubled
// while there would be more than SEND_PARTS_MAX parts.
uint32_t queue_split_parts(uint32_t size, uint32_t* part_length);
