// FTN packets: the headers of types 2, 2+, 2.2 and P2K, written and recognised, and the scanner that
// feeds every message of a packet to a callback and rewrites the packet without the ones it took.
#pragma once

#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/record/record.h"
#include "mailer/packet/message.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Packet kinds (the two low bits of a node's packet-kind byte).
enum { PKT_TYPE2 = 0, PKT_TYPE2PLUS = 1, PKT_TYPE22 = 2, PKT_P2K = 3, PKT_NONE = -1 };

// The 58-byte header of the type-2 family, little-endian. Type 2 / 2+ / 2.2:
//   0 u16 origin node   2 u16 destination node
//   4 u16 year / year / origin point        6 u16 month 0-11 / the same / destination point
//   8..15 u16 day, hour, minute, second (2.2: reserved)   16 u16 baud 0 (2.2: sub-version 2)
//   18 u16 packet type 2   20 u16 origin net   22 u16 destination net   24 u8 product code
//   25 u8 major revision   26 char[8] password (NUL-padded, not always terminated)
//   34 u16 origin zone   36 u16 destination zone
//   38 2+: u16 auxiliary net; 2.2: char[8] origin domain
//   40 2+: u16 capability word byte-swapped   42 u8 product code high   43 u8 minor revision
//   44 2+: u16 capability word   46 2+: u16 origin zone; 2.2: char[8] destination domain
//   48 2+: u16 destination zone   50 2+: u16 origin point   52 2+: u16 destination point
//   54 4 bytes product data
#define PACKET_HEADER_FIELDS(X)                                                                              \
    X(orig_node, 0, U16, 0, 0)                                                                               \
    X(dest_node, 2, U16, 0, 0)                                                                               \
    X(year, 4, U16, 0, 0)                                                                                    \
    X(month, 6, U16, 0, 0)                                                                                   \
    X(day, 8, U16, 0, 0)                                                                                     \
    X(hour, 10, U16, 0, 0)                                                                                   \
    X(minute, 12, U16, 0, 0)                                                                                 \
    X(second, 14, U16, 0, 0)                                                                                 \
    X(baud, 16, U16, 0, 0)                                                                                   \
    X(packet_type, 18, U16, 0, 0)                                                                            \
    X(orig_net, 20, U16, 0, 0)                                                                               \
    X(dest_net, 22, U16, 0, 0)                                                                               \
    X(product_code, 24, U8, 0, 0)                                                                            \
    X(major_revision, 25, U8, 0, 0)                                                                          \
    X(password, 26, BYTES, 8, 0)                                                                             \
    X(orig_zone, 34, U16, 0, 0)                                                                              \
    X(dest_zone, 36, U16, 0, 0)                                                                              \
    X(aux_net, 38, U16, 0, 0)                                                                                \
    X(orig_domain_22, 38, BYTES, 8, 0)                                                                       \
    X(capability_swapped, 40, U16, 0, 0)                                                                     \
    X(product_code_high, 42, U8, 0, 0)                                                                       \
    X(minor_revision, 43, U8, 0, 0)                                                                          \
    X(capability, 44, U16, 0, 0)                                                                             \
    X(orig_zone_plus, 46, U16, 0, 0)                                                                         \
    X(dest_domain_22, 46, BYTES, 8, 0)                                                                       \
    X(dest_zone_plus, 48, U16, 0, 0)                                                                         \
    X(orig_point_plus, 50, U16, 0, 0)                                                                        \
    X(dest_point_plus, 52, U16, 0, 0)                                                                        \
    X(product_data, 54, BYTES, 4, 0)
struct PacketHeader {
    enum : size_t { SIZE = 58 };
    uint8_t bytes[SIZE];
    PACKET_HEADER_FIELDS(CF_ACCESSOR)
    // Type 2.2 reuses the date words for the points.
    uint16_t orig_point_22() const { return year(); }
    uint16_t dest_point_22() const { return month(); }
    uint16_t sub_version() const { return baud(); }
    void set_product(uint8_t code, uint8_t major, uint8_t minor_or_0) {
        set_product_code(code);
        set_major_revision(major);
        set_minor_revision(minor_or_0);
    }
};
static_assert(sizeof(PacketHeader) == 58);

// The 129-byte P2K packet header:
//   0 char[3] "P2K"   3 u16 header length 129   5 u16 fixed message header length 76
//   7 u16x4 origin zone, net, node, point   15 u8 origin domain length   16 char[30] origin domain
//   46 u16x4 destination   54 u8 destination domain length   55 char[30] destination domain
//   85 u8 password length   86 char[8] password   94 u8 product name length   95 char[30] product name
//   125 u16 2000   127 u16 100
#define P2K_PACKET_HEADER_FIELDS(X)                                                                          \
    X(signature, 0, BYTES, 3, 0)                                                                             \
    X(header_length, 3, U16, 0, 0)                                                                           \
    X(message_header_length, 5, U16, 0, 0)                                                                   \
    X(origin, 7, BYTES, 8, 0)                                                                                \
    X(orig_domain_length, 15, U8, 0, 0)                                                                      \
    X(orig_domain, 16, BYTES, 30, 0)                                                                         \
    X(destination, 46, BYTES, 8, 0)                                                                          \
    X(dest_domain_length, 54, U8, 0, 0)                                                                      \
    X(dest_domain, 55, BYTES, 30, 0)                                                                         \
    X(password_length_byte, 85, U8, 0, 0)                                                                    \
    X(password, 86, BYTES, 8, 0)                                                                             \
    X(product_length, 94, U8, 0, 0)                                                                          \
    X(product, 95, BYTES, 30, 0)                                                                             \
    X(year_mark, 125, U16, 0, 0)                                                                             \
    X(hundred_mark, 127, U16, 0, 0)
struct P2kPacketHeader {
    enum : size_t { SIZE = 129 };
    uint8_t bytes[SIZE];
    P2K_PACKET_HEADER_FIELDS(CF_ACCESSOR)
    void set_lengths() {
        set_header_length(SIZE);
        set_message_header_length(76);
    }
    // An address at origin_at or destination_at with its domain: the whole name's length, at most 8
    // characters. The domain's length byte and text follow the address.
    void set_address(size_t offset, const FtnAddress& a, const char* domain, size_t domain_length) {
        ftn_put_address(bytes + offset, a);
        bytes[offset + 8] = uint8_t(domain_length > 255 ? 255 : domain_length);
        memcpy(bytes + offset + 9, domain, domain_length > 8 ? 8 : domain_length);
    }
    size_t password_length() const { return password_length_byte() > 8 ? 8 : password_length_byte(); }
    void set_password(const char* v, size_t n) {
        set_password_length_byte(uint32_t(n));
        memcpy(password(), v, n);
    }
    void set_product(const char* name) {
        size_t n = strnlen(name, product_size);
        set_product_length(uint32_t(n));
        memcpy(product(), name, n);
        set_year_mark(2000);
        set_hundred_mark(100);
    }
};
static_assert(sizeof(P2kPacketHeader) == 129);

// Writes the header of the kind at the file's position; password may be null (all zero). 1 or 0.
int pkt_write_header(BufferedFile* file, int kind, const FtnAddress* origin, const FtnAddress* destination,
                     const char* password);

// The kind of a packet from its path (".p2k" in any case) and its first bytes (at least 58 of the
// type-2 family, or 3 of a P2K packet): PKT_NONE when it is none.
int pkt_kind(const char* path, const uint8_t* bytes, size_t length);
// Origin and destination of a type-2 family header of the given kind, domains filled in.
void pkt_header_addresses(const PacketHeader* header, int kind, FtnAddress* origin, FtnAddress* destination);

// Where the last whole message of a packet of the kind ends, at least at its header's end (the file
// as a killed writer left it: no end mark, perhaps a message cut short). A P2K message is whole only
// when its address entries stand where its counts put them and the file ends or another message
// begins right after its text: the writer fills in the counts and the text length last.
int64_t pkt_whole_messages_end(BufferedFile* file, int kind);

// Returns 0 to leave the message in the packet, non-zero when it was taken. The file stands at the
// text start; the callback may read and move it.
using PacketCallback = int (*)(FtnMessage* message, const FtnAddress* origin, void* cookie);
// Feeds every message of the packet to the callback; the packet is then rewritten (a copy in its own
// directory, synced, renamed over it) without the taken ones, or deleted when nothing is left. With
// keep, while the settings keep scanned packets, it stays as it was. A packet that cannot be opened,
// is no packet, or is being scanned by someone else is left untouched; a message that cannot be read
// ends the scan and everything from it on stays.
void pkt_scan_messages(const char* path, PacketCallback callback, int keep, void* cookie);

extern const ConfigFieldTable packet_header_table, p2k_packet_header_table;
