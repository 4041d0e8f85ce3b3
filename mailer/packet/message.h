// FTN messages in their three stored forms - the 190-byte header of "*.msg" files, the packed message
// of type-2 packets and the P2K message - and the in-memory FtnMessage through which the rest of the
// system handles one; the kludge lines written and understood; the netmail folder with its numbering
// and "lastread"; the MSGID serial and the unique id.
#pragma once

#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

// The 8-byte address of the P2K headers: u16 zone, net, node, point.
inline FtnAddress ftn_get_address(const uint8_t* p) {
    FtnAddress a{};
    a.zone = cfg_get16(p);
    a.net = cfg_get16(p + 2);
    a.node = cfg_get16(p + 4);
    a.point = cfg_get16(p + 6);
    return a;
}
inline void ftn_put_address(uint8_t* p, const FtnAddress& a) {
    cfg_put16(p, a.zone);
    cfg_put16(p + 2, a.net);
    cfg_put16(p + 4, a.node);
    cfg_put16(p + 6, a.point);
}

// The stored-message header of "*.msg" files, 190 bytes, little-endian:
//   0 char[36] from          36 char[36] to          72 char[72] subject      144 char[20] date
//   164 u16 times read       166 u16 destination node 168 u16 origin node    170 u16 cost
//   172 u16 origin net       174 u16 destination net  176 u16 destination zone 178 u16 origin zone
//   180 u16 destination point 182 u16 origin point    184 u16 reply to       186 u16 attribute
//   188 u16 next reply
#define MESSAGE_HEADER_FIELDS(X)                                                                             \
    X(from_field, 0, BYTES, 36, 0)                                                                           \
    X(to_field, 36, BYTES, 36, 0)                                                                            \
    X(subject_field, 72, BYTES, 72, 0)                                                                       \
    X(date_field, 144, BYTES, 20, 0)                                                                         \
    X(times_read, 164, U16, 0, 0)                                                                            \
    X(dest_node, 166, U16, 0, 0)                                                                             \
    X(orig_node, 168, U16, 0, 0)                                                                             \
    X(cost, 170, U16, 0, 0)                                                                                  \
    X(orig_net, 172, U16, 0, 0)                                                                              \
    X(dest_net, 174, U16, 0, 0)                                                                              \
    X(dest_zone, 176, U16, 0, 0)                                                                             \
    X(orig_zone, 178, U16, 0, 0)                                                                             \
    X(dest_point, 180, U16, 0, 0)                                                                            \
    X(orig_point, 182, U16, 0, 0)                                                                            \
    X(reply_to, 184, U16, 0, 0)                                                                              \
    X(attribute, 186, U16, 0, 0)                                                                             \
    X(next_reply, 188, U16, 0, 0)
struct MessageHeader {
    enum : size_t { SIZE = 190 };
    uint8_t bytes[SIZE];
    MESSAGE_HEADER_FIELDS(CF_ACCESSOR)

    std::string from() const { return text(from_field_at, from_field_size); }
    std::string to() const { return text(to_field_at, to_field_size); }
    std::string subject() const { return text(subject_field_at, subject_field_size); }
    std::string date() const { return text(date_field_at, date_field_size); }
    // Copies at most width - 1 characters and NUL-pads the field.
    void set_from(const char* v) { set_text(from_field_at, from_field_size, v); }
    void set_to(const char* v) { set_text(to_field_at, to_field_size, v); }
    void set_subject(const char* v) { set_text(subject_field_at, subject_field_size, v); }
    void set_date(const char* v) { set_text(date_field_at, date_field_size, v); }
    // The date field as raw bytes (packed messages carry the same 20 bytes).
    const uint8_t* date_bytes() const { return date_field(); }
    void set_date_bytes(const uint8_t* v) {
        memcpy(date_field(), v, date_field_size);
        date_field()[date_field_size - 1] = 0;
    }

  private:
    // A field read from a file need not end with a NUL: the text stops at its width.
    std::string text(size_t offset, size_t width) const;
    void set_text(size_t offset, size_t width, const char* v);
};
static_assert(sizeof(MessageHeader) == 190);

// The packed message header inside type-2 packets, 34 bytes, followed by to, from and subject as
// NUL-terminated strings and the text up to and including its NUL:
//   0 u16 2   2 u16 origin node   4 u16 destination node   6 u16 origin net   8 u16 destination net
//   10 u16 attribute   12 u16 cost   14 char[20] date
#define PACKED_MESSAGE_HEADER_FIELDS(X)                                                                      \
    X(type, 0, U16, 0, 0)                                                                                    \
    X(orig_node, 2, U16, 0, 0)                                                                               \
    X(dest_node, 4, U16, 0, 0)                                                                               \
    X(orig_net, 6, U16, 0, 0)                                                                                \
    X(dest_net, 8, U16, 0, 0)                                                                                \
    X(attribute, 10, U16, 0, 0)                                                                              \
    X(cost, 12, U16, 0, 0)                                                                                   \
    X(date_field, 14, BYTES, 20, 0)
struct PackedMessageHeader {
    enum : size_t { SIZE = 34 };
    uint8_t bytes[SIZE];
    PACKED_MESSAGE_HEADER_FIELDS(CF_ACCESSOR)
    const uint8_t* date() const { return date_field(); } // 20 bytes, not always terminated
    void set_date(const uint8_t* v) {
        memcpy(date_field(), v, date_field_size);
        date_field()[date_field_size - 1] = 0;
    }
};
static_assert(sizeof(PackedMessageHeader) == 34);

// The fixed header of a P2K message, 76 bytes:
//   0 char[3] "P2K"   3 u16x4 origin zone, net, node, point   11 u16x4 destination
//   19 u16x4 origin again   27 u16 year   29 u8x5 month (0-11), day, hour, minute, second   34 u8 0
//   35 u8 flags (bit 0 file attached, 1 file request, 2 private, 3 crash)
//   36 u16 origin entries (2)   38 u16 destination entries (1)   40 u32 text length
//   44 u8 + char[8] "US-ASCII"   53 17 bytes 0   70 u8 + char[5] UTC offset "%+03i%02i"
// Then counted strings (u8 length, bytes): "", identity, from, to, subject, area, "", a u16 count of
// counted kludges (without ^A), the 8-byte address entries, and the text.
#define P2K_MESSAGE_HEADER_FIELDS(X)                                                                         \
    X(signature, 0, BYTES, 3, 0)                                                                             \
    X(origin_field, 3, BYTES, 8, 0)                                                                          \
    X(destination_field, 11, BYTES, 8, 0)                                                                    \
    X(origin_again, 19, BYTES, 8, 0)                                                                         \
    X(year, 27, U16, 0, 0)                                                                                   \
    X(month, 29, U8, 0, 0)                                                                                   \
    X(day, 30, U8, 0, 0)                                                                                     \
    X(hour, 31, U8, 0, 0)                                                                                    \
    X(minute, 32, U8, 0, 0)                                                                                  \
    X(second, 33, U8, 0, 0)                                                                                  \
    X(flags, 35, U8, 0, 0)                                                                                   \
    X(origin_entries, 36, U16, 0, 0)                                                                         \
    X(destination_entries, 38, U16, 0, 0)                                                                    \
    X(text_length, 40, U32, 0, 0)                                                                            \
    X(charset, 44, BYTES, 9, 0)                                                                              \
    X(utc_offset, 70, BYTES, 6, 0)
struct P2kMessageHeader {
    enum : size_t { SIZE = 76 };
    uint8_t bytes[SIZE];
    P2K_MESSAGE_HEADER_FIELDS(CF_ACCESSOR)
    FtnAddress origin() const { return ftn_get_address(origin_field()); }
    FtnAddress destination() const { return ftn_get_address(destination_field()); }
    void set_entries(uint32_t origin, uint32_t destination) {
        set_origin_entries(origin);
        set_destination_entries(destination);
    }
    // Year, month 0-11, day, hour, minute, second.
    void set_written(const struct tm& t) {
        set_year(uint32_t(t.tm_year + 1900));
        set_month(uint32_t(t.tm_mon));
        set_day(uint32_t(t.tm_mday));
        set_hour(uint32_t(t.tm_hour));
        set_minute(uint32_t(t.tm_min));
        set_second(uint32_t(t.tm_sec));
    }
    // Counted texts of fixed room: the character set (8) and the UTC offset (5).
    void set_charset(const char* v) { set_counted(charset(), charset_size - 1, v); }
    void set_utc_offset(const char* v) { set_counted(utc_offset(), utc_offset_size - 1, v); }
    static void set_counted(uint8_t* field, size_t room, const char* v) {
        size_t n = strnlen(v, room);
        field[0] = uint8_t(n);
        memcpy(field + 1, v, n);
    }
};
static_assert(sizeof(P2kMessageHeader) == 76);
extern const ConfigFieldTable message_header_table, packed_message_header_table, p2k_message_header_table;

// Bits of the attribute word: the FTS-0001 attribute in 0-15, FLAGS kludge words in 16-28, and the
// writer's options in 29-31.
enum : uint32_t {
    ATTR_PRIVATE = 0x0001,
    ATTR_CRASH = 0x0002,
    ATTR_RECEIVED = 0x0004,
    ATTR_SENT = 0x0008,
    ATTR_FILE = 0x0010,
    ATTR_TRANSIT = 0x0020,
    ATTR_KILL = 0x0080,
    ATTR_LOCAL = 0x0100,
    ATTR_HOLD = 0x0200,
    ATTR_FREQ = 0x0800,
    WRITE_NO_MSGID = 1u << 29,
    WRITE_PID = 1u << 30,
    WRITE_ECHO = 1u << 31,
};

// Bits of FtnMessage::flags.
enum : uint8_t {
    MSGF_EMPTY = 0x01,
    MSGF_INTL = 0x02,   // INTL, or an address from MSGID
    MSGF_POINTS = 0x04, // TOPT or FMPT
    MSGF_DOMAIN = 0x08,
    MSGF_P2K = 0x10,
    MSGF_ECHO = 0x20, // area holds the area name
    MSGF_PACKET = 0x40,
    MSGF_INTL_LINE = 0x80, // an INTL line itself (MSGF_INTL is also set by a MSGID address)
};

struct FtnMessage {
    MessageHeader header;
    FtnAddress origin;
    FtnAddress destination;
    BufferedFile* file;
    uint32_t text_start;    // after the kludge lines
    uint32_t body_start;    // where the kludge lines begin
    uint32_t message_start; // where the message begins in its packet
    uint32_t kept_start;    // where it will begin when the scan keeps it (the rewritten packet)
    char* area;             // malloc'ed area name of an echomail message
    const char* packet_path;
    char packet_password[9];
    uint32_t attributes;
    uint32_t number;      // number of the "*.msg" file, or running number in the packet from 1
    uint32_t text_length; // for packed messages: up to and including the NUL
    uint8_t flags;
};

// What the messages take from the configuration; ftn_settings() starts from the general
// configuration (sysop name, netmail folder, first own AKA, domain table) and the caller may set the
// rest.
struct FtnSettings {
    std::string sysop;
    std::string netmail_dir;          // ends with "/" when set
    bool headers_carry_zone_point;    // "*.msg" headers hold zone and point
    bool keep_scanned_packets;        // general.tav byte 1560 bit 2: scanners leave packets unchanged
};
FtnSettings& ftn_settings();
// Refills the settings from the general configuration (keeps the zone-and-point switch).
void ftn_settings_from_config();

// Forms of the writer and readers.
enum { FORM_PACKED = 0, FORM_MSG = 1, FORM_P2K = 2 };

// Writes a message header and, for forms 0 and 1, its kludge lines. Every argument but form and file
// may be null: from the product and its version, to the sysop, attributes private, subject main message 380, the
// date now, origin and destination the first own AKA. Returns 1, or 0 when a write failed.
int msg_write_header(int form, BufferedFile* file, const char* from, const char* to, const uint32_t* attributes,
                     const char* subject, const char* date, const FtnAddress* origin,
                     const FtnAddress* destination, const char* area);
int msg_write_header_if(int write, int form, BufferedFile* file, const char* from, const char* to,
                        const uint32_t* attributes, const char* subject, const char* date,
                        const FtnAddress* origin, const FtnAddress* destination, const char* area);
// The 34-byte packed header and the three strings from the message's header.
int pkt_write_packed_header(const FtnMessage* message, BufferedFile* file);
// The fixed P2K header and the counted strings up to the kludge count, then a scratch u32 that
// msg_copy_body form 2 consumes. The file must be open for reading too.
int p2k_write_message_header(const FtnMessage* message, BufferedFile* file, const char* area);
// Forms 0 and 1: the rest of source up to and including its first NUL; with terminate a NUL when it
// has none. Form 2: completes the P2K message begun by p2k_write_message_header from a text with
// kludge lines (the text too ends at its first NUL).
int msg_copy_body(BufferedFile* source, BufferedFile* target, int form, int terminate);

// form 1 a "*.msg" header, form 0 a packed message: 1, or 0 at the end, when a packed header's type is
// not 2, or when the header or its strings are cut short. The kludges are read as well.
int msg_read_header(BufferedFile* file, FtnMessage* message, int form);
int msg_read_kludges(BufferedFile* file, FtnMessage* message);
// 1, or 0 at the end or when the message is cut short.
int p2k_read_message_header(BufferedFile* file, FtnMessage* message);
// Frees the area name and clears the addresses for the next message.
void msg_release(FtnMessage* message);

// The date text "%d %b %y  %T" with English month names, from a calendar time (local).
void msg_date_text(time_t t, char out[20]);
// "+0530", "-0500": the local offset from UTC at t.
void msg_utc_offset_text(time_t t, char out[6]);

// ---- netmail folder

// The next free message number of the netmail folder, created exclusively: the open file (for reading
// and writing) and its number, or null when no number could be taken (an error other than "taken").
BufferedFile* netmail_create_next(uint32_t* number);
// Forgets the highest number (a new folder, or tests).
void netmail_reset_numbering();

struct NetmailIterator;
// Reads the next "*.msg" of the folder into message (file closed again): 1, or 0 when the folder is
// done (the iterator is freed then and the pointer set to null). go_on 0 ends the walk at once.
int netmail_next(FtnMessage* message, int go_on, NetmailIterator** iterator);

// ---- serials

// The MSGID serial: strictly increasing, never a repeat, across runs too: the highest serial a run may
// hand out is kept ahead in "msgid.no" of the home directory, and the next run starts above it.
uint32_t msgid_serial_next();
// Forgets the serials of this run, as a new run starts (tests).
void msgid_serial_restart();
// The unique id: the Unix time when larger than the last one handed out, else the last + 1.
uint32_t unique_id_next();
void unique_id_set_last(uint32_t last); // from the general configuration record
uint32_t unique_id_last();              // to save back
