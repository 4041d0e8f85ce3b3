/*
 * Checks parsing, printing, comparison, domain lookup and AKA choice against one small set of
 * tables, then the byte image on its own. The fixture installs the tables before each of its tests
 * and removes them afterwards, because the address functions read them from global state. Row
 * tables hold the inputs with their expected results, and a test that needs other tables calls
 * address_set_tables again in its body.
 */
#include "core/ftn/address.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Writes the raw bytes instead of using the setters, so the accessors are tested against the file
// layout. A name of 28 characters leaves no NUL in the field.
DomainEntry domain(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = uint8_t(zone);
    d.bytes[1] = uint8_t(zone >> 8);
    memcpy(d.bytes + 2, name, std::min<size_t>(strlen(name), 28));
    return d;
}

ZoneAkaEntry zone_entry(uint16_t zone, uint8_t index) {
    return ZoneAkaEntry{{uint8_t(zone), uint8_t(zone >> 8), index}};
}

// The domain comes last here, though first in the record, so that rows without one can leave it
// out.
FtnAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0, uint16_t dom = 0) {
    return FtnAddress{dom, zone, net, node, point};
}

// Compares all ten bytes, domain included. address_compare would not do, as it lets a missing
// domain match any.
bool same(const FtnAddress& a, const FtnAddress& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Domains: 1 fidonet/2, 2 othernet/3, 3 othernet/2, 4 a full 28-character name.
class Addresses : public ::testing::Test {
  protected:
    // The vectors are members because the tables are only spans over them. The data holds the
    // awkward cases: one name in two zones and in different case, a name without a NUL, two map
    // entries for zone 2 and an AKA index beyond the list.
    void SetUp() override {
        domains = {domain(2, "fidonet"), domain(3, "othernet"), domain(2, "OtherNet"),
                   domain(5, "abcdefghijklmnopqrstuvwxyz01")};
        akas = {addr(2, 5020, 1), addr(2, 5020, 1, 7), addr(21, 1, 2), addr(3, 3, 3)};
        zones = {zone_entry(1, 2), zone_entry(2, 0), zone_entry(2, 1), zone_entry(3, 9)};
        address_set_tables(akas, zones, domains);
    }
    // The vectors die with the fixture, so the global spans must be dropped first.
    void TearDown() override { address_set_tables({}, {}, {}); }
    std::vector<DomainEntry> domains;
    std::vector<FtnAddress> akas;
    std::vector<ZoneAkaEntry> zones;
};

// "2:1/1@fido" shows that a prefix of a domain name is no match, and "2:5020/1x@fidonet" that
// other text before the "@" is skipped.
TEST_F(Addresses, Parse) {
    struct Row {
        const char* text;
        FtnAddress expected;
    } rows[] = {
        {"2:5020/1", addr(2, 5020, 1)},
        {"2:5020/1.7", addr(2, 5020, 1, 7)},
        {"2:5020/1.7@othernet", addr(2, 5020, 1, 7, 3)},
        {"3:5020/1@OTHERNET", addr(3, 5020, 1, 0, 2)},
        {"4:1/1@othernet", addr(4, 1, 1, 0, 2)}, // no entry for zone 4: the first of that name
        {"2:1/1@fidonet rest", addr(2, 1, 1, 0, 1)},
        {"2:1/1@fido", addr(2, 1, 1)},
        {"2:1/1@", addr(2, 1, 1)},
        {"2:1/1.", addr(2, 1, 1)},
        {"5:1/1@abcdefghijklmnopqrstuvwxyz01", addr(5, 1, 1, 0, 4)},
        {" 2: 5020/ 1", addr(2, 5020, 1)},
        {"65535:65535/65535.65535", addr(65535, 65535, 65535, 65535)},
        {"5020/1", addr(0, 0, 0)},
        {"", addr(0, 0, 0)},
        {"2:5020", addr(0, 0, 0)},
        {"2:70000/1", addr(0, 0, 0)},
        {"2:5020/1.65536", addr(0, 0, 0)},
        {"99999999999999999999:1/1", addr(0, 0, 0)},
        {"2:-1/1", addr(0, 0, 0)},
        {"+2:+5020/+1.+7", addr(2, 5020, 1, 7)}, // a plus sign is taken, as scanf takes it
        {"2:+ 5020/1", addr(0, 0, 0)},
        {"2:5020/1x@fidonet", addr(2, 5020, 1, 0, 1)},
    };
    for (const Row& row : rows) {
        FtnAddress got = parse_address(row.text);
        // Two buffers, since both addresses are printed in a single message. The domain number is
        // added because an index without a table entry prints as nothing.
        char a[FTN_ADDRESS_TEXT], b[FTN_ADDRESS_TEXT];
        EXPECT_TRUE(same(got, row.expected))
            << row.text << " gave " << format_address_domain(a, &got) << " not "
            << format_address_domain(b, &row.expected) << " (domain " << got.domain << ")";
    }
}

TEST_F(Addresses, Format) {
    char buf[FTN_ADDRESS_TEXT];
    struct Row {
        FtnAddress a;
        const char* plain;
        const char* with_domain;
    } rows[] = {
        {addr(2, 5020, 1), "2:5020/1", "2:5020/1.0"},
        {addr(2, 5020, 1, 7), "2:5020/1.7", "2:5020/1.7"},
        {addr(2, 5020, 1, 7, 1), "2:5020/1.7", "2:5020/1.7@fidonet"},
        {addr(5, 1, 1, 0, 4), "5:1/1", "5:1/1.0@abcdefghijklmnopqrstuvwxyz01"},
        {addr(65535, 65535, 65535, 65535, 4), "65535:65535/65535.65535",
         "65535:65535/65535.65535@abcdefghijklmnopqrstuvwxyz01"},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(format_address(buf, &row.a), row.plain);
        EXPECT_STREQ(format_address_domain(buf, &row.a), row.with_domain);
    }
}

// in_a and in_b have the same numbers in domains 1 and 3, and bare has no domain. With a domain
// table they differ from each other, yet both equal bare.
TEST_F(Addresses, ComparisonsWithAndWithoutDomainTable) {
    FtnAddress in_a = addr(2, 5020, 1, 0, 1), in_b = addr(2, 5020, 1, 0, 3), bare = addr(2, 5020, 1);
    EXPECT_NE(address_compare(&in_a, &in_b), 0);
    EXPECT_EQ(address_compare(&in_a, &bare), 0);
    EXPECT_EQ(address_compare(&bare, &in_b), 0);
    EXPECT_EQ(compare_address(&in_a, &in_b), 0);
    FtnAddress other = addr(2, 5020, 2);
    EXPECT_NE(address_compare(&bare, &other), 0);
    EXPECT_EQ(address_compare(&bare, &other), -address_compare(&other, &bare));

    // The same addresses without a domain table: the comparison falls back to the four numbers, so
    // domains 1 and 3 no longer matter.
    address_set_tables(akas, zones, {});
    EXPECT_EQ(address_compare(&in_a, &in_b), 0);
}

TEST_F(Addresses, DomainFillAndLookup) {
    FtnAddress a = addr(3, 1, 1);
    fill_address_domain(&a);
    EXPECT_EQ(a.domain, 2);
    // Domain 3 is kept although the first entry of zone 2 is number 1: filling never replaces a
    // domain.
    FtnAddress kept = addr(2, 1, 1, 0, 3);
    fill_address_domain(&kept);
    EXPECT_EQ(kept.domain, 3);
    FtnAddress none = addr(9, 1, 1);
    fill_address_domain(&none);
    EXPECT_EQ(none.domain, 0);
    EXPECT_EQ(find_domain_index("othernet", 2), 3);
    EXPECT_EQ(find_domain_index("othernet\r\n", 3), 2);
    EXPECT_EQ(find_domain_index("nowhere", 2), 0);
}

TEST_F(Addresses, OwnAkas) {
    struct Row {
        FtnAddress remote;
        FtnAddress chosen;
        bool from_zone_map;
    } rows[] = {
        {addr(2, 1, 1), addr(2, 5020, 1, 7), true}, // two map entries for zone 2: the later wins
        {addr(1, 1, 1), addr(21, 1, 2), true},
        {addr(21, 9, 9), addr(21, 1, 2), false},   // by the AKA's zone
        {addr(3, 9, 9), addr(3, 3, 3), false},     // the map entry names AKA 9, which does not exist
        {addr(99, 9, 9), addr(2, 5020, 1), false}, // the first AKA
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(same(*select_aka_for(&row.remote), row.chosen)) << row.remote.zone;
        // Tells an AKA found through the map from one reached by the later fallbacks, which
        // select_aka_for alone does not show.
        EXPECT_EQ(zone_map_aka(&row.remote) != nullptr, row.from_zone_map) << row.remote.zone;
    }
    // These differ only in the point, which is enough to make the second a foreign address.
    FtnAddress mine = addr(2, 5020, 1, 7), theirs = addr(2, 5020, 1, 8);
    EXPECT_EQ(is_own_aka(&mine), 1);
    EXPECT_EQ(is_own_aka(&theirs), 0);

    address_set_tables({}, {}, {});
    // Without any AKA the result is still a valid pointer, to the all-zero address.
    EXPECT_TRUE(same(*select_aka_for(&mine), addr(0, 0, 0)));
    EXPECT_EQ(is_own_aka(&mine), 0);
}

// A plain TEST, as loading and storing use no tables. In the golden bytes the domain comes first
// and 5020 is 0x9c, 0x13.
TEST(AddressRecord, LittleEndianImage) {
    FtnAddress a = addr(2, 5020, 1, 7, 1);
    uint8_t bytes[FTN_ADDRESS_BYTES];
    address_store(bytes, &a);
    const uint8_t golden[10] = {1, 0, 2, 0, 0x9c, 0x13, 1, 0, 7, 0};
    EXPECT_EQ(memcmp(bytes, golden, 10), 0);
    EXPECT_TRUE(same(address_load(golden), a));
}

} // namespace
