// The packet and message headers byte for byte: every table holds together, the type-2+ header as
// written on a frozen clock, and the stored and packed message headers through their accessors.
#include "mailer/packet/packet.h"
#include "mailer/packet/packet_test_util.h"

#include "core/os/os.h"
#include "core/record/record_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Compares headers built by the mailer's own code with literal byte images, so a moved field, a
// changed width or a swapped byte order shows up at its offset. The tables are checked for
// consistency first. The type-2+ header then goes through a real file under a fixed clock and time
// zone, and the message headers are filled through their setters and compared in memory.
TEST(HeaderTables, EveryTableHoldsTogether) {
    for (const ConfigFieldTable* t : {&packet_header_table, &p2k_packet_header_table, &message_header_table,
                                      &packed_message_header_table, &p2k_message_header_table})
        expect_table_sound(*t);
}

// 2026-12-19 15:04:59 in UTC, as the header's local date and time.
TEST(HeaderImages, Type2PlusHeaderAsWritten) {
    static const ClockSource frozen{[] { return int64_t(1797692699) * 1000000000; }, [] { return int64_t(0); }};
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    std::string zone = getenv("TZ") ? getenv("TZ") : "";
    bool had_zone = getenv("TZ") != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
    // From here until the reset below all clock readings are frozen; the source and the zone are
    // put back before the image is compared, so a failed comparison leaves neither behind.
    clock_set_source(&frozen);
    TempDir dir;
    std::string path = dir / "h.pkt";
    BufferedFile* f = file_open(path.c_str(), "wbc");
    FtnAddress o{0, 2, 5020, 0x0102, 7}, d{0, 3, 40, 5, 6};
    ASSERT_EQ(pkt_write_header(f, PKT_TYPE2PLUS, &o, &d, "PW"), 1);
    file_close(f);
    clock_set_source(nullptr);
    if (had_zone)
        setenv("TZ", zone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    std::string s = read_text(path);
    ASSERT_EQ(s.size(), 58u);
    // The month counts from 0, so December is 11. Numbers lie low byte first: 2026 is 0x07EA and
    // gives EA 07, net 5020 is 0x139C and gives 9C 13.
    expect_image(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                 {{0, {0x02, 0x01, 5, 0, 0xEA, 0x07, 11, 0, 19, 0, 15, 0, 4, 0, 59, 0, 0, 0, 2, 0}},
                  {20, {0x9C, 0x13, 40, 0, 0xFE, 2, 'P', 'W'}},
                  {34, {2, 0, 3, 0}},
                  {40, {0x00, 0x01, 0, 26, 0x01, 0x00, 2, 0, 3, 0, 7, 0, 6, 0}}});
}

TEST(HeaderImages, StoredAndPackedMessageHeaders) {
    MessageHeader m{};
    m.set_from("Sys Op");
    // The field is 36 bytes wide and its last byte stays NUL, so 35 characters survive.
    m.set_to("A name that is longer than the thirty-six bytes");
    m.set_subject("Re: x");
    m.set_date("19 Dec 26  15:04:59");
    m.set_times_read(1);
    m.set_dest_node(0x0102);
    m.set_orig_node(3);
    m.set_cost(4);
    m.set_orig_net(5020);
    m.set_dest_net(40);
    m.set_dest_zone(3);
    m.set_orig_zone(2);
    m.set_dest_point(6);
    m.set_orig_point(7);
    m.set_reply_to(8);
    m.set_attribute(ATTR_PRIVATE | ATTR_KILL);
    m.set_next_reply(9);
    expect_image(m.bytes, sizeof m.bytes,
                 {{0, "Sys Op"},
                  {36, "A name that is longer than the thir"},
                  {72, "Re: x"},
                  {144, "19 Dec 26  15:04:59"},
                  {164, {1, 0, 0x02, 0x01, 3, 0, 4, 0, 0x9C, 0x13, 40, 0, 3, 0, 2, 0, 6, 0, 7, 0, 8, 0, 0x81, 0, 9, 0}}});
    EXPECT_EQ(m.to(), "A name that is longer than the thir");

    PackedMessageHeader p{};
    p.set_type(2);
    p.set_orig_node(3);
    p.set_dest_node(0x0102);
    p.set_orig_net(5020);
    p.set_dest_net(40);
    p.set_attribute(ATTR_PRIVATE);
    p.set_cost(4);
    // Takes the date bytes straight from the stored header.
    p.set_date(m.date_bytes());
    expect_image(p.bytes, sizeof p.bytes,
                 {{0, {2, 0, 3, 0, 0x02, 0x01, 0x9C, 0x13, 40, 0, 1, 0, 4, 0}}, {14, "19 Dec 26  15:04:59"}});
}

} // namespace
