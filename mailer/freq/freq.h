// File requests: a remote system asks for files by name (a received "*.REQ", a request netmail, an
// e-mail). The internal processor answers from the alias and directory lists under per-requester
// limits counted in "freq.tav"; an external processor is driven through an SRIF file.
//
// A requested name never leaves the published directories: names with a path separator of either
// kind, a drive colon, a leading dot or a ".." part find nothing. Request passwords are never logged.
#pragma once

#include "core/record/record.h"
#include "core/ftn/address.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct NodeRecord;
struct QueueEntry;

// Queue flags the request processors pass on.
enum : uint32_t {
    FREQ_QUEUE_DELETE = 0x0002,     // delete the file after sending
    FREQ_QUEUE_KEEP = 0x0008,       // a copy in the entry's .rq: the answer outlives a flush until sent
    FREQ_QUEUE_BY_ADDRESS = 0x0010, // the destination is the node's address list
    FREQ_QUEUE_ENTRY = 0x0020,      // the destination is the entry given
    FREQ_QUEUE_BY_MAIL = 0x0048,    // the destination is the node's e-mail record
    FREQ_QUEUE_PLAIN = 0x1000,      // no cipher, no hashes
    FREQ_QUEUE_AT_ONCE = 0x80000,
};

// How found files reach the file queue: the node (the requester), the entry of an earlier file of the
// same request (null for the first), the path and the flags. Returns the entry the file went into,
// or null. By default (and after a null) the file queue's queue_files.
using FreqQueueFile = QueueEntry* (*)(NodeRecord* node, QueueEntry* entry, const char* path, uint32_t flags);
void freq_set_queue(FreqQueueFile queue_file);

// A request line taken apart: " +" or " -" and a time, " !" or " |" and a password.
struct FreqLine {
    std::string name;
    std::string password;
    uint32_t update_time = 0; // 0 none
    uint8_t update_older = 0; // 1 for "-": every file whose time differs
    bool has_update = false;
};
int freq_parse_line(const char* line, FreqLine* out);
// The update part's time: a number (Unix time) or year:month:day:hour:minute:second in local time
// (a year below 80 is 2000 + year, above 100 a four-digit year). 0 when it does not parse.
uint32_t freq_parse_time(const char* text);
// 1 when the name may be looked up in a published directory: the shared safe-name rule, wildcards allowed.
int freq_name_is_safe(const char* name);

// "freq.tav": u16 day of the year, then 17-byte records; a record of key 0 is followed by the
// requester's name (NUL-terminated).
#define FREQ_ACCOUNT_FIELDS(X)                                                                               \
    X(key, 0, U32, 0, 0) /* the requester's node id; 0: a name follows */                                    \
    X(own_offset, 4, U32, 0, 0)                                                                              \
    X(files, 8, U32, 0, 0)                                                                                   \
    X(kilobytes, 12, U32, 0, 0)                                                                              \
    X(flags, 16, U8, 0, 0)                                                                                   \
    X(per_day, 16, BITS, 0, 1) /* survives a restart on the same day */

enum : size_t { FREQ_ACCOUNT_SIZE = 17 };

struct FreqAccountEntry {
    uint8_t bytes[FREQ_ACCOUNT_SIZE] = {};
    FREQ_ACCOUNT_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable freq_account_table;

// The requester's record of "freq.tav", made when there is none. 1, or 0 when the file cannot be used.
int freq_accounting_find(NodeRecord* node, FreqAccountEntry* entry);
// Writes the record back at its own offset.
int freq_accounting_save(const FreqAccountEntry* entry);
// Once at start-up: a "freq.tav" of another day goes; today's keeps only its per-day records.
void freq_accounting_purge();

// The session that brought the requests did not prove the node's password (set by the receiving
// side, per thread; 0 clears it): the node's protected lists and "SECURE" are then not given, whatever
// the node record says.
void freq_set_unproven_session(int unproven);

// Seconds the external request processor may run before it is killed (default 300); it runs with no
// terminal, as every program given what others sent.
void freq_set_processor_time_limit(int seconds);

// Answers one request line with the configured processor.
int freq_request_line(const char* line, NodeRecord* node);
// The internal processor: 0 when the request was denied or cut by a limit, else 1.
int freq_internal(const char* line, NodeRecord* node);
// The external processor: 1 when its response list could be read, else 0.
int freq_external(const char* line, NodeRecord* node);
// The packet scanner's callback for received packets: a netmail to an own AKA with the file-request
// attribute is answered with its subject as the request line. The requester is the configured node
// of the message's origin, else the node given as the cookie (the session's node); with neither the
// message is left alone. 1 takes the message out of the packet (answered requests are deleted).
struct FtnMessage;
int freq_packet_callback(FtnMessage* message, const FtnAddress* origin, void* cookie);

// Answers every line of a received "*.REQ" file; a byte of 0x80 or above ends the reading and keeps
// the file. Returns the number of lines answered.
int freq_answer_req_file(const char* path, NodeRecord* node);
