#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> text_field(const char* text, size_t size) {
    std::vector<uint8_t> b(size, 0);
    memcpy(b.data(), text, strlen(text));
    return b;
}

// A chain of one record of every type, typed from the record tables; the third record is dead.
//   0   type 4 mail destination (201)   211 type 7 file to send (62)   283 dead
//   293 type 5 write action (34)        337 type 3 sent file, 3 parts (59)
//   406 type 6 destination ref (16)     432 type 2 text (10)            452 type 8 three strings (21)
std::vector<uint8_t> golden_chain() {
    std::vector<uint8_t> f;
    append(f, hex("D3000000 00000000 940C"));
    append(f, text_field("Gamma Mail", 40));
    std::vector<uint8_t> settings(161, 0);
    settings[0] = 0x20;                                   // protocol 4
    memcpy(settings.data() + 3, "g@example.org", 13);     // e-mail address
    memcpy(settings.data() + 103, "tag", 3);              // subject tag
    memcpy(settings.data() + 153, "\x00\x00\x01\x00", 4); // part size 0x10000
    memcpy(settings.data() + 157, "\x05\x00\x00\x00", 4); // accounts 0 and 2
    append(f, settings);

    append(f, hex("1B010000 D3000000 E703"));
    append(f, hex("01110000 6526 6470 1DE4DF36 D2040000 3DBEDBCA"));
    append(f, hex("000102030405060708090A0B0C0D0E0F"));
    append(f, hex("2F696E2F66696C652E706B7400")); // "/in/file.pkt"
    append(f, hex("30303131323233332E706B7400")); // "00112233.pkt"

    append(f, hex("25010000 1B010000 0000"));

    append(f, hex("51010000 25010000 2502"));
    append(f, hex("02 40000000 03000000 0000000000000000"));
    append(f, hex("2F6F75742F6C6973742E666C6F00")); // "/out/list.flo"
    append(f, hex("7E2020"));

    append(f, hex("96010000 51010000 B303"));
    append(f, hex("09000000 101112131415161718191A1B1C1D1E1F 88130000 44332211 DDCCBBAA"));
    append(f, hex("6526 6470 1DE4DF36 02 0300 D0070000"));
    append(f, hex("66696C652E706B7400 010304")); // "file.pkt", three part states

    append(f, hex("B0010000 96010000 0601"));
    append(f, hex("02100000 0000000000000000 03 30 0002"));

    append(f, hex("C4010000 B0010000 A200"));
    append(f, hex("00000000 68656C6C6F00")); // "hello"

    append(f, hex("00000000 C4010000 5801"));
    append(f, hex("000000000000000000000000 6100 626300 64656600"));
    return f;
}

struct Records : QueueHome {
    std::string chain_path;
    void SetUp() override {
        QueueHome::SetUp();
        chain_path = queue_file("1.tq");
        write_bytes(chain_path, golden_chain());
    }
};

TEST_F(Records, GoldenChainReadsFieldByField) {
    ASSERT_EQ(golden_chain().size(), 483u);
    QueueRecord* chain = queue_chain_load(chain_path.c_str());
    std::vector<QueueRecord*> r;
    for (QueueRecord* p = chain; p; p = p->next)
        r.push_back(p);
    ASSERT_EQ(r.size(), 8u) << "the dead third record does not end the chain";

    EXPECT_EQ(r[0]->type(), QREC_MAIL_DESTINATION);
    EXPECT_EQ(r[0]->header.own(), 0u);
    EXPECT_EQ(r[0]->header.length(), 201);
    EXPECT_EQ(r[0]->destination_name(), "Gamma Mail");
    ASSERT_TRUE(r[0]->mail_settings());
    EXPECT_EQ(r[0]->mail_settings()->style(), 4u);
    EXPECT_STREQ(r[0]->mail_settings()->address(), "g@example.org");
    EXPECT_STREQ(r[0]->mail_settings()->subject_tag(), "tag");
    EXPECT_EQ(r[0]->mail_settings()->part_limit(), 0x10000u);
    EXPECT_EQ(r[0]->mail_settings()->account_mask(), 5u);

    EXPECT_EQ(r[1]->type(), QREC_FILE_TO_SEND);
    EXPECT_EQ(r[1]->file_flags(), QF_HASHES | QF_DELETE | QF_PACKET);
    EXPECT_EQ(r[1]->dos_date(), 0x2665);
    EXPECT_EQ(r[1]->dos_time(), 0x7064);
    EXPECT_EQ(r[1]->file_time(), 920642589u);
    EXPECT_EQ(r[1]->file_size(), 1234u);
    EXPECT_EQ(r[1]->content_crc(), 0xCADBBE3Du);
    EXPECT_EQ(r[1]->md5()[15], 0x0F);
    EXPECT_STREQ(r[1]->path, "/in/file.pkt");
    EXPECT_STREQ(r[1]->send_name, "00112233.pkt");

    EXPECT_EQ(r[2]->type(), QREC_DEAD);
    EXPECT_EQ(r[2]->header.length(), 0);
    EXPECT_EQ(r[2]->header.next(), 293u);

    EXPECT_EQ(r[3]->type(), QREC_ACTION);
    EXPECT_EQ(r[3]->action(), QACTION_WRITE);
    EXPECT_EQ(r[3]->action_offset(), 0x40u);
    EXPECT_EQ(r[3]->action_length(), 3u);
    EXPECT_STREQ(r[3]->path, "/out/list.flo");
    ASSERT_NE(r[3]->data, nullptr);
    EXPECT_EQ(memcmp(r[3]->data, "~  ", 3), 0);

    EXPECT_EQ(r[4]->type(), QREC_SENT_FILE);
    EXPECT_EQ(r[4]->file_flags(), QF_HASHES | QF_SENT);
    EXPECT_EQ(r[4]->sent_md5()[0], 0x10);
    EXPECT_EQ(r[4]->sent_size(), 5000u);
    EXPECT_EQ(r[4]->file_id(), 0x11223344u);
    EXPECT_EQ(r[4]->sent_crc(), 0xAABBCCDDu);
    EXPECT_EQ(r[4]->sent_dos_date(), 0x2665);
    EXPECT_EQ(r[4]->sent_dos_time(), 0x7064);
    EXPECT_EQ(r[4]->sent_time(), 920642589u);
    EXPECT_EQ(r[4]->send_count(), 2);
    EXPECT_EQ(r[4]->part_count(), 3);
    EXPECT_EQ(r[4]->part_length(), 2000u);
    EXPECT_STREQ(r[4]->send_name, "file.pkt");
    ASSERT_EQ(r[4]->part_status_count, 3u);
    EXPECT_EQ(r[4]->part_status[0], PART_SENT);
    EXPECT_EQ(r[4]->part_status[1], PART_SENT | PART_CONFIRMED);
    EXPECT_EQ(r[4]->part_status[2], PART_RESEND);

    EXPECT_EQ(r[5]->type(), QREC_DESTINATION_REF);
    EXPECT_EQ(r[5]->ref_node_id(), 0x1002u);
    EXPECT_EQ(r[5]->ref_node, &g_nodes.nodes[1]) << "the node of that id";
    EXPECT_EQ(r[5]->ref_bits(), 3);
    EXPECT_EQ(r[5]->ref_receipt_hours(), 48);
    ASSERT_EQ(r[5]->part_status_count, 2u);
    EXPECT_EQ(r[5]->part_status[1], PART_CONFIRMED);

    EXPECT_EQ(r[6]->type(), QREC_TEXT);
    EXPECT_STREQ(r[6]->text, "hello");

    EXPECT_EQ(r[7]->type(), QREC_THREE_STRINGS);
    EXPECT_STREQ(r[7]->strings[0], "a");
    EXPECT_STREQ(r[7]->strings[1], "bc");
    EXPECT_STREQ(r[7]->strings[2], "def");
    EXPECT_EQ(r[7]->header.next(), 0u);
    queue_chain_free(chain);
}

TEST_F(Records, RewritingEveryRecordLeavesTheFileByteIdentical) {
    QueueRecord* chain = queue_chain_load(chain_path.c_str());
    BufferedFile* f = file_open(chain_path.c_str(), "+bCs");
    ASSERT_NE(f, nullptr);
    for (QueueRecord* r = chain; r; r = r->next)
        EXPECT_EQ(queue_record_rewrite(r, f), 1);
    file_close(f);
    queue_chain_free(chain);
    EXPECT_EQ(read_bytes(chain_path), golden_chain());
}

TEST_F(Records, AChangedFlagIsWrittenInPlace) {
    QueueRecord* chain = queue_chain_load(chain_path.c_str());
    QueueRecord* file = chain->next;
    file->set_file_flags(file->file_flags() | QF_SENT);
    BufferedFile* f = file_open(chain_path.c_str(), "+bCs");
    ASSERT_EQ(queue_record_rewrite(file, f), 1);
    file_close(f);
    queue_chain_free(chain);
    std::vector<uint8_t> expected = golden_chain();
    expected[211 + 10] = 0x09; // flags 0x1109
    EXPECT_EQ(read_bytes(chain_path), expected);
}

TEST_F(Records, ABrokenChainEndsWhereItBreaks) {
    struct Case {
        const char* what;
        size_t keep_bytes; // the file cut to this length
        size_t patch_at;   // a next offset replaced (0: none)
        uint32_t patch_next;
        size_t records;
    } cases[] = {
        {.what = "torn last record", .keep_bytes = 475, .patch_at = 0, .patch_next = 0, .records = 7},
        {.what = "torn last header", .keep_bytes = 456, .patch_at = 0, .patch_next = 0, .records = 7},
        {.what = "next points back", .keep_bytes = 483, .patch_at = 406, .patch_next = 211, .records = 6},
        {.what = "next points into a record",
         .keep_bytes = 483,
         .patch_at = 406,
         .patch_next = 430,
         .records = 6},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = golden_chain();
        b.resize(c.keep_bytes);
        if (c.patch_at) memcpy(b.data() + c.patch_at, &c.patch_next, 4);
        write_bytes(chain_path, b);
        size_t n = 0;
        QueueRecord* chain = queue_chain_load(chain_path.c_str());
        for (QueueRecord* p = chain; p; p = p->next)
            n++;
        queue_chain_free(chain);
        EXPECT_EQ(n, c.records) << c.what;
    }
}

TEST_F(Records, AppendWritesTheTablesLayoutAndLinksBehindTheLast) {
    std::string path = queue_file("2.tq");
    BufferedFile* f = file_open(path.c_str(), "e+bCs");
    ASSERT_NE(f, nullptr);
    QueueRecordHeader last;
    std::vector<uint8_t> a =
        queue_body_file_to_send(QF_DELETE, 0x2665, 0x7064, 920642589, 77, "/a/b.pkt", nullptr);
    std::vector<uint8_t> t = queue_body_text("  note");
    std::vector<uint8_t> w = queue_body_action(QACTION_WRITE | QACTION_CLOSE_TQ, 12, "/o/x.flo", "~", 1);
    ASSERT_EQ(queue_record_append(&last, f, QREC_FILE_TO_SEND, a.data(), a.size(), false), 1);
    ASSERT_EQ(queue_record_append(&last, f, QREC_TEXT, t.data(), t.size(), false), 1);
    ASSERT_EQ(queue_record_append(&last, f, QREC_ACTION, w.data(), w.size(), true), 1);
    file_close(f);
    std::vector<uint8_t> expected;
    append(expected, hex("37000000 00000000 D702")); // 45 bytes of type 7, next at 55
    append(expected, hex("00010000 6526 6470 1DE4DF36 4D000000 00000000"));
    append(expected, std::vector<uint8_t>(16, 0));
    append(expected, hex("2F612F622E706B7400"));
    append(expected, hex("4C000000 37000000 B200")); // 11 bytes of type 2 at 55, next at 76
    append(expected, hex("00000000 20206E6F746500"));
    append(expected, hex("00000000 4C000000 B501")); // 27 bytes of type 5 at 76, the last
    append(expected, hex("02 0C000000 01000000 0000000000000000 2F6F2F782E666C6F00 7E"));
    EXPECT_EQ(read_bytes(path), expected);
    EXPECT_EQ(last.own(), 76u);
}

TEST_F(Records, ABodyTooLongForTwelveBitsIsRefused) {
    std::string path = queue_file("3.tq");
    BufferedFile* f = file_open(path.c_str(), "e+bCs");
    QueueRecordHeader last;
    std::string long_path(QUEUE_BODY_MAX, 'p'); // with the fixed part and the NUL: past 4095
    std::vector<uint8_t> b = queue_body_file_to_send(0, 0, 0, 0, 0, long_path.c_str(), nullptr);
    EXPECT_EQ(queue_record_append(&last, f, QREC_FILE_TO_SEND, b.data(), b.size(), false), 0);
    std::vector<uint8_t> fits(QUEUE_BODY_MAX, 0);
    EXPECT_EQ(queue_record_append(&last, f, QREC_TEXT, fits.data(), fits.size(), false), 1);
    file_close(f);
    EXPECT_EQ(read_bytes(path).size(), size_t(QUEUE_HEADER_SIZE + QUEUE_BODY_MAX))
        << "nothing of the refused record";
    EXPECT_NE(log_text().find("longer than a record can be"), std::string::npos);
}

TEST_F(Records, LastHeaderIsFoundByFollowingTheChain) {
    BufferedFile* f = file_open(chain_path.c_str(), "+bCs");
    QueueRecordHeader last;
    ASSERT_EQ(queue_chain_last_header(f, &last), 1);
    EXPECT_EQ(last.own(), 452u);
    std::vector<uint8_t> t = queue_body_text("more");
    ASSERT_EQ(queue_record_append(&last, f, QREC_TEXT, t.data(), t.size(), false), 1);
    file_close(f);
    QueueRecord* chain = queue_chain_load(chain_path.c_str());
    QueueRecord* r = chain;
    while (r->next)
        r = r->next;
    EXPECT_STREQ(r->text, "more");
    EXPECT_EQ(r->header.own(), 483u);
    queue_chain_free(chain);
}

} // namespace
