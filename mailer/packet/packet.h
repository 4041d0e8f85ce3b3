// FTN packets: the headers of types 2, 2+, 2.2 and P2K, written and recognised, and the scanner that
// feeds every message of a packet to a callback and rewrites the packet without the ones it took.
#pragma once

#include "core/file/file.h"
#include "core/ftn/address.h"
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
struct PacketHeader {
    enum : size_t { SIZE = 58 };
    uint8_t bytes[SIZE];
#define FTN_PKT_U16(name, offset)                                                                             \
    uint16_t name() const { return ftn_get16(bytes + offset); }                                               \
    void set_##name(uint32_t v) { ftn_put16(bytes + offset, v); }
    FTN_PKT_U16(orig_node, 0)
    FTN_PKT_U16(dest_node, 2)
    FTN_PKT_U16(year, 4)
    FTN_PKT_U16(month, 6)
    FTN_PKT_U16(day, 8)
    FTN_PKT_U16(hour, 10)
    FTN_PKT_U16(minute, 12)
    FTN_PKT_U16(second, 14)
    FTN_PKT_U16(baud, 16)
    FTN_PKT_U16(packet_type, 18)
    FTN_PKT_U16(orig_net, 20)
    FTN_PKT_U16(dest_net, 22)
    FTN_PKT_U16(orig_zone, 34)
    FTN_PKT_U16(dest_zone, 36)
    FTN_PKT_U16(aux_net, 38)
    FTN_PKT_U16(capability_swapped, 40)
    FTN_PKT_U16(capability, 44)
    FTN_PKT_U16(orig_zone_plus, 46)
    FTN_PKT_U16(dest_zone_plus, 48)
    FTN_PKT_U16(orig_point_plus, 50)
    FTN_PKT_U16(dest_point_plus, 52)
#undef FTN_PKT_U16
    // Type 2.2 reuses the date words for the points.
    uint16_t orig_point_22() const { return year(); }
    uint16_t dest_point_22() const { return month(); }
    uint16_t sub_version() const { return baud(); }
    uint8_t product_code() const { return bytes[24]; }
    uint8_t major_revision() const { return bytes[25]; }
    uint8_t product_code_high() const { return bytes[42]; }
    uint8_t minor_revision() const { return bytes[43]; }
    void set_product(uint8_t code, uint8_t major, uint8_t minor_or_0) {
        bytes[24] = code;
        bytes[25] = major;
        bytes[43] = minor_or_0;
    }
    const uint8_t* password() const { return bytes + PASSWORD; } // 8 bytes, not always terminated
    uint8_t* domain_field(size_t offset) { return bytes + offset; }   // char[8] of type 2.2
    enum : size_t { PASSWORD = 26, ORIG_DOMAIN_22 = 38, DEST_DOMAIN_22 = 46 };
};
static_assert(sizeof(PacketHeader) == 58);

// The 129-byte P2K packet header:
//   0 char[3] "P2K"   3 u16 header length 129   5 u16 fixed message header length 76
//   7 u16x4 origin zone, net, node, point   15 u8 origin domain length   16 char[30] origin domain
//   46 u16x4 destination   54 u8 destination domain length   55 char[30] destination domain
//   85 u8 password length   86 char[8] password   94 u8 product name length   95 char[30] product name
//   125 u16 2000   127 u16 100
struct P2kPacketHeader {
    enum : size_t { SIZE = 129 };
    uint8_t bytes[SIZE];
    uint16_t header_length() const { return ftn_get16(bytes + 3); }
    void set_lengths() {
        ftn_put16(bytes + 3, SIZE);
        ftn_put16(bytes + 5, 76);
    }
    FtnAddress address_at(size_t offset) const;
    // An address at ORIGIN or DESTINATION with its domain: the whole name's length, at most 8 characters.
    void set_address(size_t offset, const FtnAddress& a, const char* domain, size_t domain_length) {
        ftn_put16(bytes + offset, a.zone);
        ftn_put16(bytes + offset + 2, a.net);
        ftn_put16(bytes + offset + 4, a.node);
        ftn_put16(bytes + offset + 6, a.point);
        bytes[offset + 8] = uint8_t(domain_length > 255 ? 255 : domain_length);
        memcpy(bytes + offset + 9, domain, domain_length > 8 ? 8 : domain_length);
    }
    size_t password_length() const { return bytes[PASSWORD] > 8 ? 8 : bytes[PASSWORD]; }
    const uint8_t* password() const { return bytes + PASSWORD + 1; }
    void set_password(const char* v, size_t n) {
        bytes[PASSWORD] = uint8_t(n);
        memcpy(bytes + PASSWORD + 1, v, n);
    }
    void set_product(const char* name) {
        size_t n = strnlen(name, 30);
        bytes[PRODUCT] = uint8_t(n);
        memcpy(bytes + PRODUCT + 1, name, n);
        ftn_put16(bytes + 125, 2000);
        ftn_put16(bytes + 127, 100);
    }
    enum : size_t { ORIGIN = 7, ORIG_DOMAIN = 15, DESTINATION = 46, DEST_DOMAIN = 54, PASSWORD = 85, PRODUCT = 94 };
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

// Returns 0 to leave the message in the packet, non-zero when it was taken. The file stands at the
// text start; the callback may read and move it.
using PacketCallback = int (*)(FtnMessage* message, const FtnAddress* origin, void* cookie);
// Feeds every message of the packet to the callback; the packet is then rewritten (a copy in its own
// directory, synced, renamed over it) without the taken ones, or deleted when nothing is left. With
// keep, while the settings keep scanned packets, it stays as it was. A packet that cannot be opened,
// is no packet, or is being scanned by someone else is left untouched; a message that cannot be read
// ends the scan and everything from it on stays.
void pkt_scan_messages(const char* path, PacketCallback callback, int keep, void* cookie);
