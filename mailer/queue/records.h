// Record chains of the file queue: "%lx.tq" (to send) and "%lx.rq" (sent, kept for receipts) in the
// queue directory. A chain starts at offset 0 and follows the next offsets; every record is a 10-byte
// header and a body. The configuration program's queue viewer reads the same files, so the layouts
// below are exact to the byte.
#pragma once

#include "core/config/nodes.h"
#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct BufferedFile;

enum QueueRecordType : uint8_t {
    QREC_DEAD = 0, // with body length 0: keeps its next offset and carries nothing
    QREC_TEXT = 2,
    QREC_SENT_FILE = 3,
    QREC_MAIL_DESTINATION = 4,
    QREC_ACTION = 5,
    QREC_DESTINATION_REF = 6,
    QREC_FILE_TO_SEND = 7,
    QREC_THREE_STRINGS = 8,
};

enum : size_t {
    QUEUE_HEADER_SIZE = 10,
    QUEUE_BODY_MAX = 4095, // the length has 12 bits
    MAIL_DESTINATION_NAME = 40,
};

// File flags (u32, in file-to-send and sent-file records).
enum : uint32_t {
    QF_HASHES = 0x01,      // content CRC-32 and MD5 are valid
    QF_MAIL_PACKET = 0x02, // no receipt expected, counted as confirmed when sent
    QF_CONTROL = 0x04,     // a manifest: not copied into the .rq, not counted
    QF_SENT = 0x08,
    QF_RESEND = 0x10,
    QF_CLOSED = 0x20,    // confirmed, or given up
    QF_PLAIN = 0x40,     // no node cipher, no hashes
    QF_BUILT = 0x80,     // in memory only: built for this send
    QF_DELETE = 0x100,   // counted in the delete list
    QF_TRUNCATE = 0x200, // counted in the truncate list
    QF_HELD = 0x400,
    QF_BUNDLE = 0x800,     // mail bundle: named at send time
    QF_PACKET = 0x1000,    // packet: named at send time
    QF_REFRESH = 0x2000,   // size and times taken from the file again before use
    QF_TEMPORARY = 0x4000, // deleted by the start-up recovery
    QF_CALLER = 0x8000,
    QF_AFTER_RECEIPT = 0x10000, // the delete or cut waits for the receipt
    QF_AT_ONCE = 0x20000,       // send at once
    QF_JOIN = 0x40000,          // joined with the next file into one mail
};

// Part status bytes (sent-file and destination reference records).
enum : uint8_t { PART_SENT = 0x01, PART_CONFIRMED = 0x02, PART_RESEND = 0x04 };

// After-send actions (type 5). ACTION_CLOSE_TQ is a caller's bit and never stored.
enum : uint8_t {
    QACTION_DELETE = 1,
    QACTION_WRITE = 2, // write the data bytes at the offset of the file
    // The data is a line as it was queued: when the file still holds it at the offset, its first byte
    // becomes "~" (a flow file another program rewrote meanwhile is left alone).
    QACTION_MARK_SENT = 3,
    QACTION_RELEASE_DELETE = 4,
    // The data is three runs of one length: the bytes expected at the offset, the new ones, and per
    // byte 1 where a blank also matches (a name an earlier patch blanked), 2 where any byte does (a
    // word our own marks change meanwhile). The new bytes are written
    // only while the file still holds the expected ones: another program's moved record is left alone.
    QACTION_REPLACE = 5,
    // The data is the file's state when it was queued (UnchangedData): deleted only while its size
    // and write time are still those (a list another program rewrote meanwhile is kept).
    QACTION_DELETE_UNCHANGED = 6,
    QACTION_RELEASE_TRUNCATE = 8,
    QACTION_CLOSE_TQ = 0x10,
};

// Record header:
//   0 u32 file offset of the next record, 0 = last
//   4 u32 own file offset
//   8 u16 bits 0-3 record type, bits 4-15 body length
#define QUEUE_RECORD_HEADER_FIELDS(X)                                                                        \
    X(next, 0, U32, 0, 0)                                                                                    \
    X(own, 4, U32, 0, 0)                                                                                     \
    X(type_length, 8, U16, 0, 0)                                                                             \
    X(type, 8, BITS, 0, 4)
struct QueueRecordHeader {
    uint8_t bytes[QUEUE_HEADER_SIZE] = {};
    QUEUE_RECORD_HEADER_FIELDS(CF_ACCESSOR)

    uint16_t length() const { return uint16_t(type_length() >> 4); }
    // Fails (0) for a length that the 12 bits cannot hold.
    int set_type_length(uint8_t type, size_t length);
};

// Body layouts, each a view of the fixed part at the start of a body; offsets are within the body.
//
// Type 7, file to send: 36 fixed bytes, path, NUL, then the send name (alias) and NUL when one is given.
//    0 u32 file flags   4 u16 DOS date   6 u16 DOS time   8 u32 calendar time   12 u32 size
//   16 u32 CRC-32 register of the content (valid with QF_HASHES)   20 16 bytes MD5 (valid with QF_HASHES)
// Type 3, sent file: 47 fixed bytes, send name, NUL, then one status byte per part (2 or more parts).
//    0 u32 file flags   4 16 bytes MD5   20 u32 size   24 u32 file id (CRC-32 register of the send name)
//   28 u32 content CRC-32 register   32 u16 DOS date   34 u16 DOS time   36 u32 calendar time
//   40 u8 times sent   41 u16 number of parts (1 = not split)   43 u32 part length
// Type 5, after-send action: 0 u8 action, 1 u32 offset, 5 u32 length, 9 8 bytes of slots, 17 path, NUL,
//   then for action 2 the data bytes (length).
// Type 6, destination reference: 0 u32 node id, 4 8 bytes of slots, 12 u8 bits (bit 0 receipt tracking,
//   bit 1 resend on time-out), 13 u8 receipt hours, 14 one status byte per part.
// Type 4, mail destination: 0 char[40] destination name, 40 NodeMailSettings (161 bytes).
// Type 2, text: 0 4-byte slot, 4 text, NUL.
// Type 8, three strings: 0 12 bytes of slots, 12 three NUL-terminated strings.
// Slots mean nothing on file; they stay as read.
#define FILE_TO_SEND_FIELDS(X)                                                                               \
    X(flags, 0, U32, 0, 0)                                                                                   \
    X(dos_date, 4, U16, 0, 0)                                                                                \
    X(dos_time, 6, U16, 0, 0)                                                                                \
    X(time, 8, U32, 0, 0)                                                                                    \
    X(size, 12, U32, 0, 0)                                                                                   \
    X(crc, 16, U32, 0, 0)                                                                                    \
    X(md5, 20, BYTES, 16, 0)
#define SENT_FILE_FIELDS(X)                                                                                  \
    X(flags, 0, U32, 0, 0)                                                                                   \
    X(md5, 4, BYTES, 16, 0)                                                                                  \
    X(size, 20, U32, 0, 0)                                                                                   \
    X(file_id, 24, U32, 0, 0)                                                                                \
    X(crc, 28, U32, 0, 0)                                                                                    \
    X(dos_date, 32, U16, 0, 0)                                                                               \
    X(dos_time, 34, U16, 0, 0)                                                                               \
    X(time, 36, U32, 0, 0)                                                                                   \
    X(sends, 40, U8, 0, 0)                                                                                   \
    X(parts, 41, U16, 0, 0)                                                                                  \
    X(part_length, 43, U32, 0, 0)
#define ACTION_FIELDS(X)                                                                                     \
    X(action, 0, U8, 0, 0)                                                                                   \
    X(offset, 1, U32, 0, 0)                                                                                  \
    X(length, 5, U32, 0, 0)                                                                                  \
    X(slots, 9, BYTES, 8, 0)
#define DESTINATION_REF_FIELDS(X)                                                                            \
    X(node_id, 0, U32, 0, 0)                                                                                 \
    X(slots, 4, BYTES, 8, 0)                                                                                 \
    X(bits, 12, U8, 0, 0)                                                                                    \
    X(receipt_hours, 13, U8, 0, 0)
#define MAIL_DESTINATION_FIELDS(X)                                                                           \
    X(name, 0, BYTES, MAIL_DESTINATION_NAME, 0)                                                              \
    X(settings, 40, BYTES, 161, 0)
#define TEXT_BODY_FIELDS(X) X(slot, 0, BYTES, 4, 0)
#define THREE_STRINGS_FIELDS(X) X(slots, 0, BYTES, 12, 0)
// Data of QACTION_DELETE_UNCHANGED: 0 u64 size, 8 u64 write time in nanoseconds since 1970.
#define UNCHANGED_DATA_FIELDS(X)                                                                             \
    X(size, 0, U64, 0, 0)                                                                                    \
    X(mtime_ns, 8, U64, 0, 0)

// A view over the fixed part; FIXED is where the variable part begins (the record size of the table).
#define QUEUE_BODY_VIEW(Name, LIST, fixed)                                                                   \
    struct Name {                                                                                            \
        enum : size_t { FIXED = fixed };                                                                     \
        uint8_t* bytes;                                                                                      \
        LIST(CF_ACCESSOR)                                                                                    \
    };
QUEUE_BODY_VIEW(FileToSendBody, FILE_TO_SEND_FIELDS, 36)
QUEUE_BODY_VIEW(SentFileBody, SENT_FILE_FIELDS, 47)
QUEUE_BODY_VIEW(ActionBody, ACTION_FIELDS, 17)
QUEUE_BODY_VIEW(DestinationRefBody, DESTINATION_REF_FIELDS, 14)
QUEUE_BODY_VIEW(MailDestinationBody, MAIL_DESTINATION_FIELDS, 201)
QUEUE_BODY_VIEW(TextBody, TEXT_BODY_FIELDS, 4)
QUEUE_BODY_VIEW(ThreeStringsBody, THREE_STRINGS_FIELDS, 12)
QUEUE_BODY_VIEW(UnchangedData, UNCHANGED_DATA_FIELDS, 16)
#undef QUEUE_BODY_VIEW
extern const ConfigFieldTable queue_record_header_table, file_to_send_table, sent_file_table, action_body_table,
    destination_ref_table, mail_destination_table, text_body_table, three_strings_table, unchanged_data_table;

// The data of a QACTION_DELETE_UNCHANGED record for a file's state, and whether a state matches it.
std::vector<uint8_t> queue_unchanged_data(uint64_t size, uint64_t mtime_ns);
bool queue_unchanged_matches(const uint8_t* data, uint32_t length, uint64_t size, uint64_t mtime_ns);

// A loaded record: its header, its body exactly as on file, and what the reader found in the body.
// The pointers point into the body (or into built_path for a sent-file record built at send time).
struct QueueRecord {
    QueueRecordHeader header;
    std::vector<uint8_t> body;
    QueueRecord* next = nullptr; // next loaded record of the chain

    const char* path = nullptr;      // types 5, 7; type 3 when built at send time
    const char* send_name = nullptr; // type 7 alias (null without one); type 3 the name
    uint8_t* part_status = nullptr;  // types 3 (2 or more parts) and 6
    size_t part_status_count = 0;
    const uint8_t* data = nullptr;  // type 5, action 2
    const char* text = nullptr;     // type 2
    const char* strings[3] = {};    // type 8
    NodeRecord* ref_node = nullptr; // type 6: the configured node of the id, null when none
    // Sending state of a sent-file record.
    std::string built_path;
    uint32_t part_crc = 0;
    uint16_t current_part = 0;
    uint64_t current_part_length = 0;
    // The file as it was opened for the send, to tell afterwards whether it changed meanwhile.
    uint64_t opened_size = 0;
    int64_t opened_mtime = 0;

    uint8_t type() const { return header.type(); }
    uint8_t u8(size_t at) const { return at < body.size() ? body[at] : 0; }
    uint16_t u16(size_t at) const;
    uint32_t u32(size_t at) const;
    void set_u8(size_t at, uint8_t v);
    void set_u16(size_t at, uint32_t v);
    void set_u32(size_t at, uint32_t v);

    // Types 3 and 7.
    uint32_t file_flags() const { return u32(FileToSendBody::flags_at); }
    void set_file_flags(uint32_t v) { set_u32(FileToSendBody::flags_at, v); }
    // Type 7.
    uint16_t dos_date() const { return u16(FileToSendBody::dos_date_at); }
    uint16_t dos_time() const { return u16(FileToSendBody::dos_time_at); }
    uint32_t file_time() const { return u32(FileToSendBody::time_at); }
    uint32_t file_size() const { return u32(FileToSendBody::size_at); }
    uint32_t content_crc() const { return u32(FileToSendBody::crc_at); }
    const uint8_t* md5() const {
        return body.size() >= FileToSendBody::FIXED ? body.data() + FileToSendBody::md5_at : nullptr;
    }
    // Type 3.
    const uint8_t* sent_md5() const {
        return body.size() >= SentFileBody::FIXED ? body.data() + SentFileBody::md5_at : nullptr;
    }
    uint32_t sent_size() const { return u32(SentFileBody::size_at); }
    uint32_t file_id() const { return u32(SentFileBody::file_id_at); }
    uint32_t sent_crc() const { return u32(SentFileBody::crc_at); }
    uint16_t sent_dos_date() const { return u16(SentFileBody::dos_date_at); }
    uint16_t sent_dos_time() const { return u16(SentFileBody::dos_time_at); }
    uint32_t sent_time() const { return u32(SentFileBody::time_at); }
    uint8_t send_count() const { return u8(SentFileBody::sends_at); }
    uint16_t part_count() const { return u16(SentFileBody::parts_at); }
    uint32_t part_length() const { return u32(SentFileBody::part_length_at); }
    // Type 5.
    uint8_t action() const { return u8(ActionBody::action_at); }
    uint32_t action_offset() const { return u32(ActionBody::offset_at); }
    uint32_t action_length() const { return u32(ActionBody::length_at); }
    // Type 6.
    uint32_t ref_node_id() const { return u32(DestinationRefBody::node_id_at); }
    uint8_t ref_bits() const { return u8(DestinationRefBody::bits_at); }
    uint8_t ref_receipt_hours() const { return u8(DestinationRefBody::receipt_hours_at); }
    // Type 4.
    // The NodeMailSettings record inside the body, or nothing when the body is too short.
    std::optional<NodeMailSettings> mail_settings() {
        if (body.size() < MailDestinationBody::FIXED) return std::nullopt;
        return NodeMailSettings{body.data() + MailDestinationBody::settings_at};
    }
    std::string destination_name() const;
};

// Reads the record at the file's position: null at the end, on a short read (a torn record) or when
// the header does not name the offset it stands at.
QueueRecord* queue_record_read(BufferedFile* file);
// Finds the in-memory pointers of a record whose body was set or changed.
void queue_record_parse(QueueRecord* record);
void queue_record_free(QueueRecord* record);
// Frees a whole chain of loaded records.
void queue_chain_free(QueueRecord* first);
// The chain of a file from offset 0 (null when it cannot be opened or holds no whole record). A
// next offset that does not lie ahead of its record ends the chain (no loops).
QueueRecord* queue_chain_load(const char* path);

// Replaces the chain of path with the given records in this order, each linked to the one after it,
// written whole into temp, synced and renamed over path. A sent-file record keeps the file data stored
// behind it in the old chain (at most its size, as far as the old file holds it). The records' own
// offsets become their new ones. 1, or 0 with path unchanged.
int queue_chain_replace(const char* path, const char* temp, const std::vector<QueueRecord*>& records);

// Writes the header and the body at the record's own offset: 1, or 0.
int queue_record_rewrite(const QueueRecord* record, BufferedFile* file);
int queue_record_write_header(const QueueRecordHeader* header, BufferedFile* file);

// The header of the chain's last record, following the chain from offset 0; a zeroed header for an
// empty file. 0 when the chain is broken (a torn record, a next offset that does not lie ahead).
int queue_chain_last_header(BufferedFile* file, QueueRecordHeader* last);

// Appends a whole record at the end of the file and, unless it is the first record (offset 0), links
// it into the chain behind last, the header of the chain's last record: header and body are written and
// flushed first, and only then does the previous record point at them, so that a crash leaves at most an
// unreachable tail, never a chain that leads into a torn record. durable adds an fsync before and after the
// link (the .rq). last becomes the new record's header. A body longer than 4095 bytes is refused with a log
// line. 1, or 0.
int queue_record_append(QueueRecordHeader* last, BufferedFile* file, uint8_t type, const void* body,
                        size_t length, bool durable);

// Bodies as the queueing writes them.
std::vector<uint8_t> queue_body_file_to_send(uint32_t flags, uint16_t dos_date, uint16_t dos_time,
                                             uint32_t time, uint32_t size, const char* path,
                                             const char* alias);
std::vector<uint8_t> queue_body_action(uint8_t action, uint32_t offset, const char* path, const void* data,
                                       uint32_t length);
std::vector<uint8_t> queue_body_text(const char* text);
