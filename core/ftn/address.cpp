// FTN addresses.
#include "core/ftn/address.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Views only: the arrays stay with whoever called address_set_tables, which replaces all three at
// once. A domain index stored in an address has meaning only against the domain table that was set
// when it was looked up.
struct AddressTables {
    std::span<const FtnAddress> akas;
    std::span<const ZoneAkaEntry> zone_map;
    std::span<const DomainEntry> domains;
};

AddressTables tables;
std::atomic<bool> compare_with_domains{false};
// Has static storage because select_aka_for returns its address when there are no AKAs.
const FtnAddress zero_address{};

int lower_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Treats neighbouring members of FtnAddress as an array, so it depends on their order and on there
// being no padding. Starting at domain with count 5 compares everything; starting at zone with
// count 4 leaves the domain out.
int compare_fields(const uint16_t* a, const uint16_t* b, int count) {
    for (int i = 0; i < count; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// One number as the parse pattern takes it: leading white space, an optional "+", then decimal
// digits. A minus sign is refused rather than wrapped. Returns false when there is none or it does
// not fit 16 bits.
bool parse_number(const char*& p, uint16_t* out, bool* overflow) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+') ++p;
    // This test must come before strtoul, which would itself accept blanks and a sign and turn
    // "-1" into a huge value. It also refuses "+ 5020", since a digit has to follow the plus
    // directly.
    if (*p < '0' || *p > '9') return false;
    char* end;
    errno = 0;
    unsigned long v = strtoul(p, &end, 10);
    p = end;
    // errno was cleared above because strtoul only ever sets it. The overflow flag lets
    // parse_address tell a number that is too large, which voids the whole address, from a missing
    // one, which may just end it.
    if (errno == ERANGE || v > 0xFFFF) {
        *overflow = true;
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

bool same_name(const char* name, size_t length, const DomainEntry& entry) {
    if (length != entry.name_length()) return false;
    for (size_t i = 0; i < length; ++i)
        if (lower_ascii(name[i]) != lower_ascii(entry.name()[i])) return false;
    return true;
}

} // namespace

size_t DomainEntry::name_length() const {
    // The bound matters: a 28-character name fills the field and has no NUL.
    return strnlen(name(), 28);
}

void DomainEntry::set_name(const char* name) {
    size_t n = strnlen(name, sizeof bytes - 2);
    memset(bytes + 2, 0, sizeof bytes - 2);
    memcpy(bytes + 2, name, n);
}

FtnAddress address_load(const uint8_t* b) {
    FtnAddress a;
    uint16_t* f = &a.domain;
    // Low byte first whatever the host's byte order: 0x9c, 0x13 gives 0x139c, which is 5020.
    for (int i = 0; i < 5; ++i)
        f[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return a;
}

void address_store(uint8_t* b, const FtnAddress* a) {
    const uint16_t* f = &a->domain;
    for (int i = 0; i < 5; ++i) {
        b[2 * i] = uint8_t(f[i]);
        b[2 * i + 1] = uint8_t(f[i] >> 8);
    }
}

void address_set_tables(std::span<const FtnAddress> own_akas, std::span<const ZoneAkaEntry> zone_map,
                        std::span<const DomainEntry> domains) {
    tables = {own_akas, zone_map, domains};
    compare_with_domains.store(!domains.empty());
}

char* format_address(char* buffer, const FtnAddress* a) {
    if (a->point)
        snprintf(buffer, FTN_ADDRESS_TEXT, "%u:%u/%u.%u", a->zone, a->net, a->node, a->point);
    else
        snprintf(buffer, FTN_ADDRESS_TEXT, "%u:%u/%u", a->zone, a->net, a->node);
    return buffer;
}

char* format_address_domain(char* buffer, const FtnAddress* a) {
    // n is where the domain part goes on. The longest result is 23 characters of numbers, "@" and
    // 28 of name, 52 in all, which fits FTN_ADDRESS_TEXT with its NUL.
    int n = snprintf(buffer, FTN_ADDRESS_TEXT, "%u:%u/%u.%u", a->zone, a->net, a->node, a->point);
    // An index beyond the table prints no domain instead of reading past the span.
    if (a->domain && a->domain <= tables.domains.size()) {
        const DomainEntry& d = tables.domains[a->domain - 1];
        snprintf(buffer + n, FTN_ADDRESS_TEXT - n, "@%.*s", static_cast<int>(d.name_length()), d.name());
    }
    return buffer;
}

FtnAddress parse_address(const char* text) {
    FtnAddress a{};
    uint16_t* fields[4] = {&a.zone, &a.net, &a.node, &a.point};
    const char separators[4] = {0, ':', '/', '.'};
    const char* p = text;
    bool overflow = false;
    int count = 0;
    while (count < 4) {
        if (count && *p != separators[count]) break;
        if (count) ++p;
        // "2:1/1." consumes the dot and fails here with count still 3, so the address stands with
        // point 0.
        if (!parse_number(p, fields[count], &overflow)) break;
        ++count;
    }
    if (overflow || count < 3) return FtnAddress{};
    // The "@" is sought in the whole text, so anything between the last number and it is skipped.
    // The zone must be parsed by now, as it decides between domains of the same name.
    if (const char* at = strchr(text, '@'))
        a.domain = static_cast<uint16_t>(find_domain_index(at + 1, a.zone));
    return a;
}

int find_domain_index(const char* name, uint16_t zone) {
    size_t length = 0;
    // The cast keeps bytes above 0x7F in the name where char is signed; the NUL ends the loop as
    // well, being below a blank.
    while (static_cast<unsigned char>(name[length]) > ' ' && name[length] != 0x7F)
        ++length;
    int first_named = 0;
    for (size_t i = 0; i < tables.domains.size(); ++i) {
        const DomainEntry& d = tables.domains[i];
        if (!same_name(name, length, d)) continue;
        if (d.zone() == zone) return static_cast<int>(i + 1);
        if (!first_named) first_named = static_cast<int>(i + 1);
    }
    return first_named;
}

void fill_address_domain(FtnAddress* a) {
    if (a->domain) return;
    for (size_t i = 0; i < tables.domains.size(); ++i)
        if (tables.domains[i].zone() == a->zone) {
            a->domain = static_cast<uint16_t>(i + 1);
            return;
        }
}

// A missing domain on either side matches any domain. Equality is therefore not transitive: an
// address without a domain equals the same numbers in domains 1 and 3, while those two differ.
// Don't sort or key by this.
int compare_address_domain(const FtnAddress* a, const FtnAddress* b) {
    if (a->domain && b->domain) return compare_fields(&a->domain, &b->domain, 5);
    return compare_fields(&a->zone, &b->zone, 4);
}

int compare_address(const FtnAddress* a, const FtnAddress* b) {
    return compare_fields(&a->zone, &b->zone, 4);
}

int address_compare(const FtnAddress* a, const FtnAddress* b) {
    return compare_with_domains.load(std::memory_order_relaxed) ? compare_address_domain(a, b)
                                                                : compare_address(a, b);
}

int is_own_aka(const FtnAddress* address) {
    for (const FtnAddress& aka : tables.akas)
        if (address_compare(address, &aka) == 0) return 1;
    return 0;
}

const FtnAddress* zone_map_aka(const FtnAddress* remote) {
    const FtnAddress* chosen = nullptr;
    for (const ZoneAkaEntry& e : tables.zone_map)
        // An entry naming an AKA that does not exist is ignored.
        if (e.zone() == remote->zone && e.aka_index() < tables.akas.size())
            chosen = &tables.akas[e.aka_index()];
    return chosen;
}

// Falls back in steps: the zone map, the last AKA in the remote's zone, the first AKA, the zero
// address. The pointer leads into the caller's AKA table unless that is empty.
const FtnAddress* select_aka_for(const FtnAddress* remote) {
    if (const FtnAddress* mapped = zone_map_aka(remote)) return mapped;
    const FtnAddress* chosen = nullptr;
    for (const FtnAddress& aka : tables.akas)
        if (aka.zone == remote->zone) chosen = &aka;
    if (chosen) return chosen;
    return tables.akas.empty() ? &zero_address : &tables.akas[0];
}
