// FTN addresses: the 10-byte record, its text forms, comparisons, domain lookup and the choice of
// the own AKA to present to a remote system.
#pragma once

#include "core/record/image.h"

#include <cstddef>
#include <cstdint>
#include <span>

// On file: five little-endian u16 in this order (address_load / address_store).
struct FtnAddress {
    uint16_t domain; // 1-based index into the domain table, 0 = none
    uint16_t zone;
    uint16_t net;
    uint16_t node;
    uint16_t point; // 0 = not a point
};
static_assert(sizeof(FtnAddress) == 10);

const size_t FTN_ADDRESS_BYTES = 10;
// Room for the longest text either printer writes, domain name included.
const size_t FTN_ADDRESS_TEXT = 64;

FtnAddress address_load(const uint8_t* bytes);
void address_store(uint8_t* bytes, const FtnAddress* address);

// Zone map entry of the main configuration: u16 zone, u8 0-based index into the own AKAs.
struct ZoneAkaEntry {
    uint8_t bytes[3];
    uint16_t zone() const { return cfg_get16(bytes); }
    uint8_t aka_index() const { return bytes[2]; }
    void set_zone(uint16_t zone) { cfg_put16(bytes, zone); }
    void set_aka_index(uint8_t index) { bytes[2] = index; }
};
static_assert(sizeof(ZoneAkaEntry) == 3);

// Domain table entry of the main configuration: u16 zone, 28-byte NUL-terminated name.
struct DomainEntry {
    uint8_t bytes[30];
    uint16_t zone() const { return cfg_get16(bytes); }
    // At most 28 characters; not always NUL-terminated when the field is full.
    const char* name() const { return reinterpret_cast<const char*>(bytes + 2); }
    size_t name_length() const;
    void set_zone(uint16_t zone) { cfg_put16(bytes, zone); }
    // The name cut to 28 characters, the rest of the field zeroed.
    void set_name(const char* name);
};
static_assert(sizeof(DomainEntry) == 30);

// The configuration's tables, kept by the caller for as long as they are in use. Setting them also
// chooses address_compare: with domains when the domain table has an entry.
void address_set_tables(std::span<const FtnAddress> own_akas, std::span<const ZoneAkaEntry> zone_map,
                        std::span<const DomainEntry> domains);

// "zone:net/node.point", or "zone:net/node" when the point is 0. The domain is never printed.
char* format_address(char* buffer, const FtnAddress* address);
// "zone:net/node.point" always, then "@" and the domain name when the domain index is set.
char* format_address_domain(char* buffer, const FtnAddress* address);
// "zone:net/node[.point][...@domain]". Fewer than three numbers, or a number above 65535, give the
// all-zero address.
FtnAddress parse_address(const char* text);

// 1-based index of the domain named by the text (up to its first blank or control character):
// the entry of that name in the given zone, else the first of that name, else 0.
int find_domain_index(const char* name, uint16_t zone);
// Give an address without a domain the first domain entry of its zone.
void fill_address_domain(FtnAddress* address);

// 0 when equal, else -1 or 1 (the order means nothing beyond inequality).
int compare_address_domain(const FtnAddress* a, const FtnAddress* b);
int compare_address(const FtnAddress* a, const FtnAddress* b);
// The comparison chosen with the tables.
int address_compare(const FtnAddress* a, const FtnAddress* b);

int is_own_aka(const FtnAddress* address);
// The own AKA to present to the remote address; never null.
const FtnAddress* select_aka_for(const FtnAddress* remote);
// The own AKA the zone map names for the remote zone (the last matching entry), or null.
const FtnAddress* zone_map_aka(const FtnAddress* remote);
