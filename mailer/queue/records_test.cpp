// The queue's on-file records byte for byte: the .tq/.rq record header, the fixed parts of the bodies
// as the queueing and the send write them, and the queue.idx slot.
#include "mailer/queue/index.h"
#include "mailer/queue/records.h"

#include "core/record/record_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Runs the soundness check over the record tables and pins two sizes that are fixed on file: 10
// bytes for the record header (next, own, then a 16-bit word) and 28 for an index slot.
TEST(QueueRecordTables, EveryTableHoldsTogether) {
    for (const ConfigFieldTable* t :
         {&queue_record_header_table, &file_to_send_table, &sent_file_table, &action_body_table, &destination_ref_table,
          &mail_destination_table, &text_body_table, &three_strings_table, &unchanged_data_table, &queue_index_table})
        expect_table_sound(*t);
    EXPECT_EQ(sizeof QueueRecordHeader::bytes, 10u);
    EXPECT_EQ(sizeof QueueIndexRecord::bytes, 28u);
}

// Next and own are 32-bit little-endian; the last word holds the length in its upper 12 bits and
// the type in its lower 4. Length 0x123 with type 7 gives 0x1237, stored as 37 12. A length that
// does not fit is refused with 0 and the old word stays.
TEST(QueueRecordImages, HeaderTypeAndLengthShareAWord) {
    QueueRecordHeader h;
    h.set_next(0x01020304);
    h.set_own(0x0A0B0C0D);
    ASSERT_EQ(h.set_type_length(QREC_FILE_TO_SEND, 0x123), 1);
    expect_image(h.bytes, sizeof h.bytes, {{0, {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0x37, 0x12}}});
    EXPECT_EQ(h.type(), QREC_FILE_TO_SEND);
    EXPECT_EQ(h.length(), 0x123);
    EXPECT_EQ(h.set_type_length(QREC_TEXT, QUEUE_BODY_MAX + 1), 0) << "past the 12 bits";
    EXPECT_EQ(h.length(), 0x123) << "left as it was";
}

TEST(QueueRecordImages, FileToSendAndActionBodies) {
    std::vector<uint8_t> b = queue_body_file_to_send(0x80402010, 0x5994, 0x6868, 0x6B2F4F00, 0x00012345, "/a/b", "c");
    // 36 fixed bytes, then "/a/b" and "c" with a NUL each, so the second string starts at 36 + 5 =
    // 41.
    ASSERT_EQ(b.size(), 36u + 5 + 2);
    expect_image(b.data(), b.size(),
                 {{0, {0x10, 0x20, 0x40, 0x80, 0x94, 0x59, 0x68, 0x68, 0x00, 0x4F, 0x2F, 0x6B, 0x45, 0x23, 0x01, 0}},
                  {36, "/a/b"},
                  {41, "c"}});
    QueueRecord r;
    r.body = b;
    r.header.set_type_length(QREC_FILE_TO_SEND, b.size());
    queue_record_parse(&r);
    EXPECT_STREQ(r.path, "/a/b");
    EXPECT_STREQ(r.send_name, "c");
    EXPECT_EQ(r.file_size(), 0x12345u);

    // The close bit goes in with the action but is not part of the stored action byte. Offset and
    // length follow as 32-bit values, the path starts at 17 and the data come right behind its
    // NUL, at 17 + 3 = 20.
    b = queue_body_action(QACTION_WRITE | QACTION_CLOSE_TQ, 0x0102, "/f", "xy", 2);
    expect_image(b.data(), b.size(), {{0, {QACTION_WRITE, 2, 1, 0, 0, 2, 0, 0, 0}}, {17, "/f"}, {20, {'x', 'y'}}});
    b = queue_body_action(QACTION_DELETE, 0x0102, "/f", "xy", 2);
    expect_image(b.data(), b.size(), {{0, {QACTION_DELETE}}, {17, "/f"}}); // a delete carries no offset or data
}

// The sent-file body is packed without padding: the send count is the single byte at 40, so the
// 16-bit part count sits at 41 and the part length at 43, 47 bytes in all.
TEST(QueueRecordImages, SentFileDestinationReferenceAndUnchangedData) {
    std::vector<uint8_t> b(SentFileBody::FIXED, 0);
    SentFileBody s{b.data()};
    s.set_flags(QF_SENT | QF_HASHES);
    for (size_t i = 0; i < s.md5_size; i++)
        s.md5()[i] = uint8_t(0xA0 + i);
    s.set_size(1000);
    s.set_file_id(0x11223344);
    s.set_crc(0xAABBCCDD);
    s.set_dos_date(0x5994);
    s.set_dos_time(0x6868);
    s.set_time(0x6B2F4F00);
    s.set_sends(3);
    s.set_parts(2);
    s.set_part_length(512);
    expect_image(b.data(), b.size(),
                 {{0, {0x09, 0, 0, 0}},
                  {4, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}},
                  {20, {0xE8, 0x03, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 0x94, 0x59, 0x68, 0x68}},
                  {36, {0x00, 0x4F, 0x2F, 0x6B, 3, 2, 0, 0, 2, 0, 0}}});

    b.assign(DestinationRefBody::FIXED + 2, 0);
    DestinationRefBody d{b.data()};
    d.set_node_id(0x1003);
    d.set_bits(3);
    d.set_receipt_hours(48);
    expect_image(b.data(), b.size(), {{0, {0x03, 0x10, 0, 0}}, {12, {3, 48}}});

    // The size is wider than 32 bits on purpose, and the second comparison differs by one in the
    // time alone: both values must match in full.
    b = queue_unchanged_data(0x0102030405, 0x1122334455667788);
    expect_image(b.data(), b.size(), {{0, {5, 4, 3, 2, 1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}});
    EXPECT_TRUE(queue_unchanged_matches(b.data(), uint32_t(b.size()), 0x0102030405, 0x1122334455667788));
    EXPECT_FALSE(queue_unchanged_matches(b.data(), uint32_t(b.size()), 0x0102030405, 0x1122334455667789));
}

// Queued and confirmed are 16-bit neighbours at 12 and 14. The deadline is 86400 seconds, or 24
// hours, after the last send.
TEST(QueueRecordImages, IndexSlot) {
    QueueIndexRecord r;
    r.set_own_offset(56);
    r.set_flags(QI_WAITING | QI_COPY_DATA);
    r.set_id(0x00ABCDEF);
    r.set_queued(3);
    r.set_confirmed(1);
    r.set_last_sent(0x6B2F4F00);
    r.set_deadline(0x6B30A080);
    r.set_node_id(0x1002);
    expect_image(r.bytes, sizeof r.bytes,
                 {{0, {56, 0, 0, 0, 0x21, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0, 3, 0, 1, 0}},
                  {16, {0x00, 0x4F, 0x2F, 0x6B, 0x80, 0xA0, 0x30, 0x6B, 0x02, 0x10, 0, 0}}});
}

} // namespace
