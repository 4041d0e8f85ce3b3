// FTN messages in their three stored forms - the 190-byte header of "*.msg" files, the packed message
// of type-2 packets and the P2K message - and the in-memory FtnMessage through which the rest of the
// system handles one; the kludge lines written and understood; the netmail folder with its numbering
// and "lastread"; the MSGID serial and the unique id.
#pragma once

#include "core/file/file.h"
#include "core/ftn/address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

inline uint16_t ftn_get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void ftn_put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline uint32_t ftn_get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void ftn_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The stored-message header of "*.msg" files, 190 bytes, little-endian:
//   0 char[36] from          36 char[36] to          72 char[72] subject      144 char[20] date
//   164 u16 times read       166 u16 destination node 168 u16 origin node    170 u16 cost
//   172 u16 origin net       174 u16 destination net  176 u16 destination zone 178 u16 origin zone
//   180 u16 destination point 182 u16 origin point    184 u16 reply to       186 u16 attribute
//   188 u16 next reply
struct MessageHeader {
    enum : size_t { SIZE = 190 };
    uint8_t bytes[SIZE];

    std::string from() const { return text(0, 36); }
    std::string to() const { return text(36, 36); }
    std::string subject() const { return text(72, 72); }
    std::string date() const { return text(144, 20); }
    // Copies at most width - 1 characters and NUL-pads the field.
    void set_from(const char* v) { set_text(0, 36, v); }
    void set_to(const char* v) { set_text(36, 36, v); }
    void set_subject(const char* v) { set_text(72, 72, v); }
    void set_date(const char* v) { set_text(144, 20, v); }

#define FTN_MSG_U16(name, offset)                                                                             \
    uint16_t name() const { return ftn_get16(bytes + offset); }                                               \
    void set_##name(uint32_t v) { ftn_put16(bytes + offset, v); }
    FTN_MSG_U16(times_read, 164)
    FTN_MSG_U16(dest_node, 166)
    FTN_MSG_U16(orig_node, 168)
    FTN_MSG_U16(cost, 170)
    FTN_MSG_U16(orig_net, 172)
    FTN_MSG_U16(dest_net, 174)
    FTN_MSG_U16(dest_zone, 176)
    FTN_MSG_U16(orig_zone, 178)
    FTN_MSG_U16(dest_point, 180)
    FTN_MSG_U16(orig_point, 182)
    FTN_MSG_U16(reply_to, 184)
    FTN_MSG_U16(attribute, 186)
    FTN_MSG_U16(next_reply, 188)
#undef FTN_MSG_U16
    // The date field as raw bytes (packed messages carry the same 20 bytes).
    const uint8_t* date_bytes() const { return bytes + 144; }
    void set_date_bytes(const uint8_t* v) {
        memcpy(bytes + 144, v, 20);
        bytes[163] = 0;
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
struct PackedMessageHeader {
    enum : size_t { SIZE = 34 };
    uint8_t bytes[SIZE];
#define FTN_PKD_U16(name, offset)                                                                             \
    uint16_t name() const { return ftn_get16(bytes + offset); }                                               \
    void set_##name(uint32_t v) { ftn_put16(bytes + offset, v); }
    FTN_PKD_U16(type, 0)
    FTN_PKD_U16(orig_node, 2)
    FTN_PKD_U16(dest_node, 4)
    FTN_PKD_U16(orig_net, 6)
    FTN_PKD_U16(dest_net, 8)
    FTN_PKD_U16(attribute, 10)
    FTN_PKD_U16(cost, 12)
#undef FTN_PKD_U16
    const uint8_t* date() const { return bytes + 14; } // 20 bytes, not always terminated
    void set_date(const uint8_t* v) {
        memcpy(bytes + 14, v, 20);
        bytes[33] = 0;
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
struct P2kMessageHeader {
    enum : size_t { SIZE = 76 };
    uint8_t bytes[SIZE];
    FtnAddress origin() const { return address_at(3); }
    FtnAddress destination() const { return address_at(11); }
    uint8_t flags() const { return bytes[35]; }
    void set_flags(uint8_t v) { bytes[35] = v; }
    uint16_t origin_entries() const { return ftn_get16(bytes + 36); }
    uint16_t destination_entries() const { return ftn_get16(bytes + 38); }
    void set_entries(uint32_t origin, uint32_t destination) {
        ftn_put16(bytes + 36, origin);
        ftn_put16(bytes + 38, destination);
    }
    uint32_t text_length() const { return ftn_get32(bytes + 40); }
    void set_text_length(uint32_t v) { ftn_put32(bytes + 40, v); }
    // Year, month 0-11, day, hour, minute, second.
    void set_written(const struct tm& t) {
        ftn_put16(bytes + 27, uint32_t(t.tm_year + 1900));
        const int parts[5] = {t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
        for (int i = 0; i < 5; ++i) bytes[29 + i] = uint8_t(parts[i]);
    }
    // Counted texts of fixed room: the character set (8) and the UTC offset (5).
    void set_charset(const char* v) { set_counted(44, 8, v); }
    void set_utc_offset(const char* v) { set_counted(70, 5, v); }
    void set_counted(size_t offset, size_t room, const char* v) {
        size_t n = strnlen(v, room);
        bytes[offset] = uint8_t(n);
        memcpy(bytes + offset + 1, v, n);
    }
    FtnAddress address_at(size_t offset) const;
    void set_address(size_t offset, const FtnAddress& a);
    enum : size_t { ORIGIN = 3, DESTINATION = 11, ORIGIN_AGAIN = 19, TEXT_LENGTH = 40 };
};
static_assert(sizeof(P2kMessageHeader) == 76);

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
