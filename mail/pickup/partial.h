// The store of transfers that arrive in several mails: each segment is kept in the queue directory,
// a control file per transfer records what has arrived, and the segments are joined once all are
// there, checked against the transmitted CRC-32 and MD5 and handed on (a file to the received-file
// handling, a mail as "*.in" for the next pickup). A periodic pass expires old transfers and asks
// the senders again for missing segments.
//
// Names in the queue directory: the control name is "%x" of the CRC-32 register of the id, or
// "r%7li" when that name is taken by another id; "<name>.ptl" the control file, "<name>.<n>" segment
// n+1, "<name>.in" a joined mail, "<name>.bad" a joined file that failed its check. Every find,
// update and join of one control name runs under a lock of that name (a byte-range lock on
// "partial.lck" in the queue directory), so two tasks or two processes storing the last two segments
// join once.
#pragma once

#include "core/file/file.h"
#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TransferContext;

enum : size_t { PARTIAL_HEAD_SIZE = 58, PARTIAL_SENDER_NAME = 40, PARTIAL_SENDER_MAIL = 161 };
enum : uint32_t { PARTIAL_NEVER = 0xFFFFFFFF, PARTIAL_SEGMENTS_MAX = 65535 };

// The 58-byte head of a control file, little-endian. The words at 22 are kept 0 except while a join
// is under way (join_state 1), so that a join cut short by a crash is found and done again.
#define PARTIAL_HEAD_FIELDS(X)                                                                               \
    X(next_request, 0, U32, 0, 0) /* seconds since 1970; PARTIAL_NEVER never */                              \
    X(expiry, 4, U32, 0, 0)       /* 0 none */                                                               \
    X(node_id, 8, U32, 0, 0)                                                                                 \
    X(id_length, 12, U16, 0, 0)                                                                              \
    X(name_length, 14, U8, 0, 0) /* 0 for a mail */                                                          \
    X(total, 15, U16, 0, 0)      /* 0 while unknown */                                                       \
    X(map_length, 17, U16, 0, 0)                                                                             \
    X(received, 19, U16, 0, 0)                                                                               \
    X(flags, 21, U8, 0, 0)                                                                                   \
    X(style, 21, BITS, 0, 2)       /* receipt style: 0 own, 1 "Ftn-", 2 ALLFIX, 3 "Trans-" */                \
    X(id_from_crc, 21, BITS, 2, 1) /* the id was made from CRC-32 and name */                                \
    X(requests, 21, BITS, 3, 3)    /* re-requests sent */                                                    \
    X(has_crc, 21, BITS, 6, 1)                                                                               \
    X(has_md5, 21, BITS, 7, 1)                                                                               \
    X(join_state, 22, U32, 0, 0)                                                                             \
    X(word_26, 26, U32, 0, 0)                                                                                \
    X(word_30, 30, U32, 0, 0)                                                                                \
    X(reserved_34, 34, U32, 0, 0)                                                                            \
    X(crc, 38, U32, 0, 0) /* with has_crc */                                                                 \
    X(md5, 42, BYTES, 16, 0) /* with has_md5 */

struct PartialHead {
    uint8_t bytes[PARTIAL_HEAD_SIZE] = {};
    PARTIAL_HEAD_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable partial_head_table;

// A control file in memory: the head, the id, the segment map (1 received), the sender's file name
// and, for a sender that is no configured node, its 40-byte name and 161-byte e-mail record.
struct PartialTransfer {
    PartialHead head;
    std::string id;
    std::vector<uint8_t> map;
    std::string name;
    bool unknown_sender = false;
    uint8_t sender_name[PARTIAL_SENDER_NAME] = {};
    uint8_t sender_mail[PARTIAL_SENDER_MAIL] = {};
};

// The control file's bytes (the lengths in the head are set from the texts).
std::vector<uint8_t> partial_control_image(PartialTransfer& transfer);
// 1 when the image holds a whole control file; a trailer of exactly 201 bytes is the unknown sender.
int partial_control_parse(const uint8_t* data, size_t size, PartialTransfer* transfer);
// Reads a control file from its start: 1 read, 0 short or damaged.
int partial_read_control(PartialTransfer* transfer, BufferedFile* file);

// The control name of a transfer id: 1 when a control file exists for it (the name in *name), 0 when
// not (*name then holds the name to create). Call under the id's lock (partial_store_segment does).
int partial_find_control(const std::string& id, std::string* name);

// Stores one segment. The context: node (the sender; a temporary node is kept by its name and e-mail
// record), name (empty for a mail), path (the decoded segment when file is null; it is deleted once
// stored), transport_id (empty: "%08lx%s" of the file's CRC-32 and its name), part (from 1), parts
// (0 while unknown), flags (style bits, TC_HAS_CRC with expected_crc and TC_HAS_MD5 with md5: the
// whole file's values as sent). file: an open file whose rest is the segment, or null. 1 stored, 0
// refused for good (a number outside the transfer), -1 not stored (the store could not write it).
int partial_store_segment(TransferContext* transfer, BufferedFile* file);
// Removes the transfer of the id (a cancel request).
void partial_cancel(const char* id);
// The periodic pass over every control file: joins cut short are done again, expired transfers are
// removed, missing segments asked for again.
void partial_expire_and_retry();
// Writes a receipt of the kind for the transfer to its sender: 1 written.
int partial_send_receipt(const char* control, const PartialTransfer& transfer, int kind);
