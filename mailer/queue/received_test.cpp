// The duplicate list, manifest records, receipts and the received-file dispatcher.
#include "core/crypto/crc32.h"
#include "mailer/packet/packet_test_util.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/received.h"
#include "mailer/queue/send.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

// Exercises duplicate records, manifests, receipts and the dispatcher, from byte images up to
// complete exchanges between nodes. The fixtures point g_config at directories under the test's
// home and install hooks that are plain function pointers, whose results, where kept, land in
// static members. Sending and receiving systems run in one process, so a test has to switch
// directories before it acts for the other side. Records left by one step are often the input of
// the next, so the order of calls within a test matters. The digest below is shared by the
// duplicate-list and dispatcher tests.
const uint8_t kMd5[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The image is little-endian and packed: 4 bytes of CRC, 16 of digest, 13 for a name of up to 12
// characters with its NUL, and three 4-byte fields, which makes 45. The last two arguments appear
// in reverse order, 0x0A0B0C0D before 0x01020304.
TEST(DupeRecordLayout, SizeAndGoldenImage) {
    EXPECT_EQ(DUPE_RECORD_SIZE, 45u);
    DupeRecord r = dupe_record_make(0x11223344, kMd5, "A.PKT", 0x01020304, 0x0A0B0C0D);
    std::vector<uint8_t> expected = hex("44332211 0102030405060708090a0b0c0d0e0f10"
                                        "412e504b5400000000000000 00 00000000 0d0c0b0a 04030201");
    EXPECT_EQ(dupe_record_image(r), expected);
    DupeRecord l = dupe_record_make(1, kMd5, "a-rather-long-name.zip", 2, 3);
    std::vector<uint8_t> image = dupe_record_image(l);
    // 22 characters do not fit the 13-byte name field, so the name goes behind the fixed part with
    // its NUL: 45 + 22 + 1 = 68 bytes. Byte 20 is the first of the name field, and its zero says
    // so.
    ASSERT_EQ(image.size(), 45u + 22 + 1);
    EXPECT_EQ(image[20], 0); // the name follows the record
    EXPECT_EQ(std::string(image.begin() + 45, image.end() - 1), "a-rather-long-name.zip");
}

TEST(DupeRecordLayout, TornTailsAreLeftOut) {
    std::vector<uint8_t> data = dupe_record_image(dupe_record_make(1, kMd5, "one", 7, 9));
    append(data, dupe_record_image(dupe_record_make(2, kMd5, "a-long-name-of-a-file", 7, 9)));
    // 45 bytes for the short name and 45 + 21 + 1 for the long one make 112; the parser has to
    // report this length as whole under each tail.
    size_t good = data.size();
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
    } cases[] = {
        {.what = "half a record", .tail = std::vector<uint8_t>(20, 0x55)},
        {.what = "a long name without its NUL",
         .tail =
             [] {
                 std::vector<uint8_t> t =
                     dupe_record_image(dupe_record_make(3, kMd5, "another-long-name.bin", 7, 9));
                 // Five bytes fewer leave the 45 fixed bytes intact and 17 of the name's 22, so
                 // the NUL that ends the name is gone. A parser that went by the fixed part alone
                 // would read past the data.
                 t.resize(t.size() - 5);
                 return t;
             }()},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> torn = data;
        append(torn, c.tail);
        size_t whole = 0;
        std::vector<DupeRecord> rs = dupe_records_parse(torn.data(), torn.size(), &whole);
        EXPECT_EQ(rs.size(), 2u) << c.what;
        EXPECT_EQ(whole, good) << c.what;
        EXPECT_EQ(rs[1].name(), "a-long-name-of-a-file") << c.what;
    }
}

struct Dupes : QueueHome {
    void SetUp() override {
        QueueHome::SetUp();
        g_config.set_record_keep_days(5);
    }
    std::string dupe_file() const { return queue_file("dupe.q"); }
};

TEST_F(Dupes, SameFileTwiceIsKnownAndAnyDifferenceIsNew) {
    EXPECT_EQ(dupe_check(0xAB, kMd5, "file.zip", 0x1001), 0); // no list yet: new
    ASSERT_EQ(dupe_record_append(0xAB, kMd5, "file.zip", 0x1001), 1);
    EXPECT_EQ(dupe_check(0xAB, kMd5, "FILE.ZIP", 0x1001), 1);
    uint8_t other[16] = {};
    // Each line changes one part of the key: the CRC, the digest, the name, then the node. A
    // single difference has to make the file new; letter case in the name, tried above, does not.
    EXPECT_EQ(dupe_check(0xAC, kMd5, "file.zip", 0x1001), 0);
    EXPECT_EQ(dupe_check(0xAB, other, "file.zip", 0x1001), 0);
    EXPECT_EQ(dupe_check(0xAB, kMd5, "file2.zip", 0x1001), 0);
    EXPECT_EQ(dupe_check(0xAB, kMd5, "file.zip", 0x1002), 0);
}

TEST_F(Dupes, AppendAfterATornTailStillParses) {
    ASSERT_EQ(dupe_record_append(1, kMd5, "first.pkt", 1), 1);
    std::vector<uint8_t> data = read_bytes(dupe_file());
    data.insert(data.end(), 30, 0x77); // a crash in the middle of an append
    write_bytes(dupe_file(), data);
    // The append has to drop the 30 stray bytes first. Left in place they would run together with
    // the first 15 bytes of the new record into one false record of 45, and everything after would
    // be read out of step.
    ASSERT_EQ(dupe_record_append(2, kMd5, "second-with-a-long-name.pkt", 1), 1);
    std::vector<uint8_t> now = read_bytes(dupe_file());
    size_t whole = 0;
    std::vector<DupeRecord> rs = dupe_records_parse(now.data(), now.size(), &whole);
    EXPECT_EQ(whole, now.size());
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].name(), "second-with-a-long-name.pkt");
}

TEST_F(Dupes, EightThreadsEachFileOnce) {
    const int threads = 8, per_thread = 40;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; i++) {
                // Every second name is longer than a record holds, so long names interleave too.
                std::string name =
                    (i % 2 ? "thread-" + std::to_string(t) + "-file-" : "T") + std::to_string(i);
                // The CRC doubles as an identity: thread 3, file 7 gives 3007, and since a thread
                // writes fewer than 1000 files no two appends share one.
                dupe_record_append(uint32_t(t * 1000 + i), kMd5, name.c_str(), uint32_t(t));
            }
        });
    for (std::thread& th : pool)
        th.join();
    std::vector<uint8_t> data = read_bytes(dupe_file());
    size_t whole = 0;
    std::vector<DupeRecord> rs = dupe_records_parse(data.data(), data.size(), &whole);
    // Parsing must reach the last byte, which fails if two appends mix their bytes. Together with
    // 8 * 40 = 320 records and no CRC seen twice this shows that nothing was lost or doubled.
    EXPECT_EQ(whole, data.size());
    ASSERT_EQ(rs.size(), size_t(threads * per_thread));
    std::set<uint32_t> seen;
    for (const DupeRecord& r : rs)
        EXPECT_TRUE(seen.insert(r.crc()).second);
}

TEST_F(Dupes, ExpiryKeepsTheLiveRecordsThroughATemporaryFile) {
    // An expiry of 100 is long past and 0xFFFFFFF0 lies near the top of the 32-bit range, so one
    // record is clearly dead and the other clearly alive when the test runs.
    std::vector<uint8_t> data = dupe_record_image(dupe_record_make(1, kMd5, "old", 1, 100));
    append(data, dupe_record_image(dupe_record_make(2, kMd5, "a-live-long-name.pkt", 1, 0xFFFFFFF0u)));
    data.insert(data.end(), 10, 0x11); // torn tail
    write_bytes(dupe_file(), data);
    dupe_queue_expire();
    EXPECT_FALSE(exists(queue_file("dupe.tmp")));
    std::vector<uint8_t> now = read_bytes(dupe_file());
    // The live record comes through with its long name, byte for byte, while the expired one and
    // the torn tail are both gone.
    EXPECT_EQ(now, dupe_record_image(dupe_record_make(2, kMd5, "a-live-long-name.pkt", 1, 0xFFFFFFF0u)));
}

TEST_F(Dupes, ExpiryLeavesTheListAloneWhenTheTemporaryFileCannotBeMade) {
    std::vector<uint8_t> data = dupe_record_image(dupe_record_make(1, kMd5, "old", 1, 100));
    write_bytes(dupe_file(), data);
    // A directory of that name keeps the temporary file from being created, so expiry cannot
    // finish. The old list, expired record included, has to survive as it was.
    std::filesystem::create_directory(queue_file("dupe.tmp")); // in the way
    dupe_queue_expire();
    EXPECT_EQ(read_bytes(dupe_file()), data);
}

// ---- manifests

TEST(ManifestRecordLayout, SizeGoldenImageAndTornTail) {
    // The fixed part is 30 bytes: node id, CRC, 16 digest bytes, the id's length, expiry and the
    // delivered byte. The id follows without a NUL, so its length byte, 0x14 for 20 characters, is
    // what ends it.
    ManifestRecord r;
    r.set_node_id(0x1001);
    r.set_crc(0xDEADBEEF);
    r.set_expiry(0x01020304);
    r.set_delivered(1);
    r.id = "0000002A12345678-sys";
    std::vector<uint8_t> image = manifest_record_image(r);
    std::vector<uint8_t> expected = hex("01100000 efbeadde 00000000000000000000000000000000 14 04030201 01");
    append(expected, std::vector<uint8_t>(r.id.begin(), r.id.end()));
    EXPECT_EQ(image, expected);
    std::vector<uint8_t> two = image;
    append(two, image);
    // Two records of 50 bytes cut by 3 leave the second id three characters short of its stated
    // length. The parser must give back one record and a whole length of 50.
    two.resize(two.size() - 3);
    size_t whole = 0;
    EXPECT_EQ(manifest_records_parse(two.data(), two.size(), &whole).size(), 1u);
    EXPECT_EQ(whole, image.size());
}

struct Manifests : QueueHome {
    NodeRecord* node = nullptr;
    std::string inbound;
    void SetUp() override {
        QueueHome::SetUp();
        g_config.set_record_keep_days(3);
        node = &g_nodes.nodes[0];
        node->set_receipt_mode(1);
        inbound = home + "/in/";
        std::filesystem::create_directories(inbound);
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_secure_inbound_dir(inbound.c_str());
    }
    void TearDown() override {
        // Merged before the base fixture takes down, while the queue settings of this test still
        // hold, so that this run's records are put away first.
        manifest_merge_current();
        QueueHome::TearDown();
    }
    std::string manifest(const std::vector<ManifestLine>& lines) {
        std::string p = inbound + "1.mft";
        EXPECT_EQ(manifest_text_write(p.c_str(), lines), 1);
        return p;
    }
    TransferContext received(const std::string& name, uint32_t crc) {
        TransferContext c;
        c.node = node;
        c.name = name;
        c.path = make_file("in/" + name);
        c.crc = crc;
        return c;
    }
    // Joins the lines of every file in the work directory. directory_iterator promises no order,
    // so looking at lines by position makes sense only while one report is there.
    std::vector<std::string> report_lines() {
        std::vector<std::string> lines;
        for (const auto& e : std::filesystem::directory_iterator(work_dir)) {
            std::ifstream f(e.path());
            for (std::string l; std::getline(f, l);)
                lines.push_back(l);
        }
        return lines;
    }
};

TEST_F(Manifests, TextAndReading) {
    std::string p =
        manifest({{"a.zip", 0x12AB, "0000000100000002-sys"}, {"b.zip", 0x5, "0000000100000003-sys"}});
    EXPECT_EQ(read_text(p), "Manifest\nname=a.zip\ncrc=000012AB\nid=0000000100000002-sys\n"
                            "name=b.zip\ncrc=00000005\nid=0000000100000003-sys\nend\n");
    EXPECT_EQ(manifest_file_read(p.c_str(), 0x1001), 1);
    EXPECT_FALSE(exists(p));
    std::vector<uint8_t> cur = read_bytes(queue_file("curmnfst.q"));
    std::vector<ManifestRecord> rs = manifest_records_parse(cur.data(), cur.size(), nullptr);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].crc(), 0x12ABu);
    EXPECT_EQ(rs[1].id, "0000000100000003-sys");
    // Read again, nothing new is added.
    p = manifest({{"a.zip", 0x12AB, "0000000100000002-sys"}});
    manifest_file_read(p.c_str(), 0x1001);
    // The announcement of a.zip is already held, so the list keeps its size. The manifest could be
    // written under the same path because the first reading had removed it.
    EXPECT_EQ(read_bytes(queue_file("curmnfst.q")).size(), cur.size());
    // Not a manifest: left alone.
    write_bytes(inbound + "x.mft", {'N', 'o', '\n'});
    EXPECT_EQ(manifest_file_read((inbound + "x.mft").c_str(), 0x1001), 0);
    EXPECT_TRUE(exists(inbound + "x.mft"));
}

TEST_F(Manifests, LinesAsLongAsTheReadersBufferFromARemoteNode) {
    // A manifest and a receipt report whose lines fill the 512-byte line buffer exactly (and one
    // more): read in pieces, nothing written past the buffer (ASan), nothing taken from them.
    for (size_t length : {size_t(511), size_t(512), size_t(513)}) {
        SCOPED_TRACE(length);
        std::string line(length, 'x');
        write_text(inbound + "2.mft", line + "\nManifest\nname=" + line + "\nend\n");
        // The heading stands on a later line here. Reading the overlong first line in pieces must
        // not let that count as a heading, so the file is refused.
        EXPECT_EQ(manifest_file_read((inbound + "2.mft").c_str(), 0x1001), 0);
        write_text(inbound + "2.mft", "Manifest\nname=" + line + "\nid=" + line + "\nend\n");
        // Here the heading is right and the values are too long. The result is not looked at: what
        // counts is that the reading stays within the buffer.
        manifest_file_read((inbound + "2.mft").c_str(), 0x1001);
        write_text(inbound + "1.rpt", "Qorv receipt\nid=" + line + "\n" + line + "\nend\n");
        receipt_report_read((inbound + "1.rpt").c_str(), node);
    }
}

TEST_F(Manifests, CheckGivesTheReceiptOfEachOutcome) {
    std::string p =
        manifest({{"a.zip", 0x1111, "000000010000000A-sys"}, {"b.zip", 0x2222, "000000010000000B-sys"}});
    manifest_file_read(p.c_str(), 0x1001);
    struct Case {
        const char* name;
        uint32_t crc;
        int keep;
        const char* line; // the receipt written, or null
    } cases[] = {
        {.name = "a.zip", .crc = 0x1111, .keep = 1, .line = "id=000000010000000A-sys Ack"},
        {.name = "a.zip", .crc = 0x1111, .keep = 0, .line = "id=000000010000000A-sys Ack"}, // second copy
        {.name = "b.zip", .crc = 0x9999, .keep = 0, .line = "id=000000010000000B-sys Nak"},
        {.name = "c.zip", .crc = 0x1111, .keep = 1, .line = nullptr}, // announced by no manifest
    };
    // The cases share the manifest state and depend on their order: the second a.zip is a
    // duplicate because the first one was marked as delivered. It is still answered with Ack, so
    // the sender gets its confirmation even if the first receipt was lost.
    for (const Case& c : cases) {
        // Emptied for each case, so the lines found are this case's receipt and the check for no
        // receipt means something.
        std::filesystem::remove_all(work_dir);
        std::filesystem::create_directories(work_dir);
        TransferContext t = received(c.name, c.crc);
        // A CRC of 0x9999 against the announced 0x2222 rejects b.zip with a Nak. c.zip is in no
        // manifest, so it is kept and no receipt is written.
        EXPECT_EQ(manifest_check_file(&t), c.keep) << c.name;
        std::vector<std::string> lines = report_lines();
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[0], "Qorv receipt");
        EXPECT_EQ(lines[1], c.line);
        EXPECT_EQ(lines[2], "end");
    }
}

TEST_F(Manifests, MergeIsDurableAndExpiryDropsOldAndDoubledRecords) {
    std::string p = manifest({{"a.zip", 1, "0000000100000001-s"}, {"b.zip", 2, "0000000100000002-s"}});
    manifest_file_read(p.c_str(), 0x1001);
    std::vector<uint8_t> current = read_bytes(queue_file("curmnfst.q"));
    ManifestRecord old;
    old.set_node_id(0x1001);
    old.set_expiry(100); // long gone
    old.id = "0000000900000009-s";
    std::vector<uint8_t> old_image = manifest_record_image(old);
    std::vector<uint8_t> torn = old_image;
    // Seven bytes are fewer than the fixed part of a record, so they can only be a torn tail.
    torn.insert(torn.end(), 7, 0x42);
    write_bytes(queue_file("manifest.q"), torn);
    manifest_merge_current();
    EXPECT_FALSE(exists(queue_file("curmnfst.q")));
    std::vector<uint8_t> merged = old_image;
    append(merged, current);
    // The merge puts the old list first and drops its torn tail. It does not judge age: the
    // expired record is still there until manifest_queue_expire runs.
    EXPECT_EQ(read_bytes(queue_file("manifest.q")), merged);
    // A crash after the merged file was in place but before this run's file went: merged twice.
    write_bytes(queue_file("curmnfst.q"), current);
    manifest_queue_expire();
    // The old record is gone, and of the records that were in both files one copy of each is left.
    EXPECT_EQ(read_bytes(queue_file("manifest.q")), current);
}

TEST_F(Manifests, MergeKeepsThisRunsRecordsWhenTheOldListCannotBeReplaced) {
    std::string p = manifest({{"a.zip", 1, "0000000100000001-s"}});
    manifest_file_read(p.c_str(), 0x1001);
    std::vector<uint8_t> current = read_bytes(queue_file("curmnfst.q"));
    std::filesystem::create_directory(queue_file("mfstmrg.q")); // the temporary file cannot be made
    manifest_merge_current();
    // With the merge stopped, curmnfst.q holds the sole copy of this run's records and must not be
    // deleted.
    EXPECT_EQ(read_bytes(queue_file("curmnfst.q")), current);
    EXPECT_FALSE(exists(queue_file("manifest.q")));
}

// ---- receipt lines

TEST(ReceiptLines, EveryStyleWritesWhatItsParserReads) {
    struct Case {
        uint8_t style;
        int status;
        const char* line;
        int parsed;
    } cases[] = {
        {.style = RECEIPT_OWN,
         .status = RECEIPT_POSITIVE,
         .line = "id=0000002A0000BEEF-sys Ack\n",
         .parsed = 1},
        {.style = RECEIPT_OWN,
         .status = RECEIPT_NEGATIVE,
         .line = "id=0000002A0000BEEF-sys Nak\n",
         .parsed = 1},
        {.style = RECEIPT_FTN,
         .status = RECEIPT_POSITIVE,
         .line = "Ftn-Receipt: 0000002A0000BEEF-sys Ack\n",
         .parsed = 1},
        {.style = RECEIPT_FTN,
         .status = RECEIPT_CANCEL,
         .line = "Ftn-Cancel: 0000002A0000BEEF-sys\n",
         .parsed = 0},
        {.style = RECEIPT_FTN,
         .status = RECEIPT_ERROR,
         .line = "Ftn-Error: 0000002A0000BEEF-sys\n",
         .parsed = 0},
        {.style = RECEIPT_ALLFIX,
         .status = RECEIPT_NEGATIVE,
         .line = "ALLFIX_ERR: 0000002A0000BEEF-sys\n",
         .parsed = 1},
    };
    // The id is two 8-digit hexadecimal halves, queue id 0x2A and file id 0xBEEF, with the system
    // name behind the dash. Each line is written first and then parsed back to the same values.
    for (const Case& c : cases) {
        std::string line = receipt_line(c.style, c.status, "0000002A0000BEEF-sys");
        EXPECT_EQ(line, c.line);
        ReceiptLine r;
        EXPECT_EQ(receipt_line_parse(line.c_str(), &r), c.parsed) << line;
        // Cancel and error lines can be written, but the parser does not take them as receipts, so
        // r is not looked at.
        if (!c.parsed) continue;
        EXPECT_EQ(r.file_id, 0xBEEFu) << line;
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.queue_id, 0x2Au) << line;
    }
    // Trans-: the CRC register of the id, cut at its last "-" when it ends with "@".
    std::string trans = receipt_line(RECEIPT_TRANS, RECEIPT_NEGATIVE, "abc-x@");
    EXPECT_EQ(trans, "Trans-Receipt: CADBBE3D REQ\n");
    ReceiptLine r;
    ASSERT_EQ(receipt_line_parse(trans.c_str(), &r), 1);
    EXPECT_EQ(r.file_id, 0xCADBBE3Du);
    EXPECT_EQ(r.status, RECEIPT_NEGATIVE);
    // Without a queue id receipt_apply_line has to search the entries from the newest back.
    EXPECT_FALSE(r.has_queue_id);
    // A hand-typed ALLFIX line and a part number with the 'm' mark.
    ASSERT_EQ(receipt_line_parse("allfix_ack: 0000002a0000beef", &r), 1);
    EXPECT_EQ(r.status, RECEIPT_POSITIVE);
    EXPECT_EQ(r.file_id, 0xBEEFu);
    ASSERT_EQ(receipt_line_parse("id=0000002A0000BEEF3m-sys ack", &r), 1);
    // What follows the 16 digits up to the dash is the part number, 3, and the mark.
    EXPECT_EQ(r.part, 3u);
    EXPECT_TRUE(r.mark_m);
}

// ---- receipts round trip: A sends with receipt copies, B checks against A's manifest and answers

struct ReceiptRoundTrip : QueueHome {
    // Both systems live in one process and share g_config; at_a and at_b exchange the directories,
    // and whatever runs in between acts for the side chosen last.
    std::string a_queue, b_queue, b_work, b_in;
    NodeRecord* b_at_a = nullptr; // B as A knows it
    NodeRecord* a_at_b = nullptr; // A as B knows it
    QueueEntry* entry = nullptr;
    // Static because the hook is a lambda without captures, turned into a plain function pointer,
    // and cannot reach the fixture.
    static inline std::vector<std::string> reports;

    void SetUp() override {
        QueueHome::SetUp();
        g_config.set_record_keep_days(3);
        a_queue = queue_dir;
        b_queue = home + "/b/queue/";
        b_work = home + "/b/work/";
        b_in = home + "/b/in/";
        for (const std::string& d : {b_queue, b_work, b_in})
            std::filesystem::create_directories(d);
        b_at_a = &g_nodes.nodes[0];
        b_at_a->set_tracks_receipts(1);
        a_at_b = &g_nodes.nodes[1];
        a_at_b->set_receipt_mode(1); // one report per receipt
        a_at_b->set_tracks_receipts(1);
        reports.clear();
        ReceiptHooks h{};
        // The report is not queued: its path is kept so that the test can carry the file to the
        // other side. The 1 tells the caller that it was taken.
        h.queue_report = [](const char* path, NodeRecord*, QueueEntry*, uint32_t) {
            reports.push_back(path);
            return 1;
        };
        QueueHooks q{};
        q.receipts = h;
        queue_set_hooks(&q);
        // Chosen before the entry is made, so that its index record is created in A's queue.
        at_a();
        entry = queue_entry_get(&b_at_a->addresses[0], 0);
        ASSERT_NE(entry, nullptr);
        queue_idx_create(entry);
        ASSERT_TRUE(entry->index->has_slot);
        entry->index->add_flags(QI_WAITING);
        entry->index->set_queued(2);
        queue_idx_rewrite(entry->index);
    }
    void TearDown() override {
        queue_set_hooks(nullptr);
        at_a();
        manifest_merge_current();
        QueueHome::TearDown();
    }
    void at_a() {
        g_config.set_queue_dir(a_queue.c_str());
        g_config.set_work_dir(work_dir.c_str());
    }
    void at_b() {
        g_config.set_queue_dir(b_queue.c_str());
        g_config.set_work_dir(b_work.c_str());
        g_config.set_inbound_dir(b_in.c_str());
        g_config.set_secure_inbound_dir(b_in.c_str());
    }
    // A sent-file record in A's .rq: the copy kept until the receipt comes.
    uint32_t sent(const char* name, uint32_t content_crc) {
        // The file id is the CRC register after the name, started at 0xFFFFFFFF, so two copies
        // under one name share an id.
        uint32_t file_id = crc32_update(name, strlen(name), 0xFFFFFFFFu);
        std::vector<uint8_t> body(SentFileBody::FIXED, 0);
        SentFileBody v{body.data()};
        v.set_flags(QF_SENT);
        v.set_size(100);
        v.set_file_id(file_id);
        v.set_crc(content_crc);
        v.set_sends(1);
        // One part sends the receipt down the whole-file branch of apply_to_rq.
        v.set_parts(1);
        // Added only after the fields are set: the insertion can move the vector's memory, and v
        // points into it.
        body.insert(body.end(), name, name + strlen(name) + 1);
        BufferedFile* rq = file_open(queue_file_name(entry->id, "rq").c_str(), "e+bCs");
        QueueRecordHeader last;
        EXPECT_EQ(queue_chain_last_header(rq, &last), 1);
        EXPECT_EQ(queue_record_append(&last, rq, QREC_SENT_FILE, body.data(), body.size(), true), 1);
        file_close(rq);
        return file_id;
    }
    QueueRecord* sent_record(uint32_t file_id) {
        // The returned record belongs to chain, which is replaced here, so a pointer from an
        // earlier call is dead after the next one.
        chain.reset(queue_chain_load(queue_file_name(entry->id, "rq").c_str()));
        for (QueueRecord* r = chain.get(); r; r = r->next)
            if (r->type() == QREC_SENT_FILE && r->file_id() == file_id) return r;
        return nullptr;
    }
    QueueIndexRecord index_now() {
        std::vector<QueueIndexRecord> all;
        queue_idx_read_all(&all);
        for (const QueueIndexRecord& r : all)
            if (r.id() == entry->id) return r;
        return {};
    }
    // B receives a file of the given content CRC under the name; 1 when it stays.
    int b_receives(const char* name, uint32_t crc) {
        TransferContext c;
        c.node = a_at_b;
        c.name = name;
        c.path = b_in + std::to_string(copies++) + "-" + name; // each copy where the transport put it
        write_bytes(c.path, std::vector<uint8_t>(100, 'z'));
        c.crc = crc;
        int keep = manifest_check_file(&c);
        if (!keep) file_delete(c.path.c_str());
        return keep;
    }
    struct ChainFree {
        void operator()(QueueRecord* r) const { queue_chain_free(r); }
    };
    std::unique_ptr<QueueRecord, ChainFree> chain;
    int copies = 0;
};

TEST_F(ReceiptRoundTrip, AckConfirmsNakAsksForAResendSecondCopyIsADuplicate) {
    uint32_t good = sent("good.zip", 0x1111), bad = sent("bad.zip", 0x2222);
    std::string mft = b_in + "1.mft";
    at_b();
    ASSERT_EQ(
        manifest_text_write(mft.c_str(), {{"good.zip", 0x1111, transfer_id_make(entry->id, good, "sysa")},
                                          {"bad.zip", 0x2222, transfer_id_make(entry->id, bad, "sysa")}}),
        1);
    ASSERT_EQ(manifest_file_read(mft.c_str(), a_at_b->node_id()), 1);
    EXPECT_EQ(b_receives("good.zip", 0x1111), 1);
    EXPECT_EQ(b_receives("bad.zip", 0x9999), 0);  // damaged on the way
    EXPECT_EQ(b_receives("good.zip", 0x1111), 0); // the same file again
    EXPECT_TRUE(exists(b_in + "0-good.zip"));
    EXPECT_FALSE(exists(b_in + "1-bad.zip"));
    EXPECT_FALSE(exists(b_in + "2-good.zip"));
    manifest_merge_current();
    ASSERT_EQ(reports.size(), 3u);

    at_a();
    // In order: the first Ack closes good.zip and raises the count to 1, the Nak marks bad.zip and
    // the entry for resending, and the last Ack finds good.zip closed.
    for (const std::string& r : reports)
        EXPECT_EQ(receipt_report_read(r.c_str(), b_at_a), 1) << r;
    for (const std::string& r : reports)
        EXPECT_FALSE(exists(r));
    QueueRecord* g = sent_record(good);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->file_flags() & QF_CLOSED);
    EXPECT_FALSE(g->file_flags() & QF_RESEND);
    QueueRecord* b = sent_record(bad);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->file_flags() & QF_RESEND);
    EXPECT_FALSE(b->file_flags() & QF_CLOSED);
    QueueIndexRecord idx = index_now();
    EXPECT_EQ(idx.confirmed(), 1u) << "the second Ack of a closed file counts nothing";
    EXPECT_TRUE(idx.flags() & QI_RESEND);
    EXPECT_EQ(idx.deadline(), 0u);
    std::string log = log_text();
    EXPECT_NE(log.find("(+)"), std::string::npos) << log;
}

TEST_F(ReceiptRoundTrip, CollectedReportIsFinishedAtTheEndOfThePass) {
    // Mode 2 collects receipts, so the queueing hook is not called until receipt_reports_finish
    // completes the file with its end line.
    a_at_b->set_receipt_mode(2); // one report per run
    uint32_t one = sent("one.zip", 1), two = sent("two.zip", 2);
    std::string mft = b_in + "2.mft";
    at_b();
    manifest_text_write(mft.c_str(), {{"one.zip", 1, transfer_id_make(entry->id, one, "sysa")},
                                      {"two.zip", 2, transfer_id_make(entry->id, two, "sysa")}});
    manifest_file_read(mft.c_str(), a_at_b->node_id());
    EXPECT_EQ(b_receives("one.zip", 1), 1);
    EXPECT_EQ(b_receives("two.zip", 2), 1);
    EXPECT_TRUE(reports.empty()) << "nothing queued before the pass ends";
    receipt_reports_finish();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(read_text(reports[0]), "Qorv receipt\nid=" + transfer_id_make(entry->id, one, "sysa") +
                                         " Ack\nid=" + transfer_id_make(entry->id, two, "sysa") + " Ack\nend\n");
    // Finishing must not leave an entry marked busy. The list is walked under the queue lock.
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        EXPECT_FALSE(e->flags & QE_BUSY);
    queue_unlock();
    at_a();
    EXPECT_EQ(receipt_report_read(reports[0].c_str(), b_at_a), 1);
    // Both lines name the same entry, so its one counter goes to 2.
    EXPECT_EQ(index_now().confirmed(), 2u);
}

TEST_F(ReceiptRoundTrip, ReportsThatAreNotOursAndReceiptsForUnknownIdsChangeNothing) {
    uint32_t id = sent("x.zip", 1);
    std::string other = work_dir + "other.rpt";
    write_bytes(other, {'H', 'i', '\n'});
    EXPECT_EQ(receipt_report_read(other.c_str(), b_at_a), 0);
    EXPECT_TRUE(exists(other));
    // No index record has this queue id, so the search passes over all of them, no .rq is opened
    // and the log shows '-'. Without the 'm' mark the result is 0 although nothing was applied.
    EXPECT_EQ(receipt_apply_line(("id=" + transfer_id_make(entry->id + 7, id, "s") + " Ack").c_str(), b_at_a),
              0);
    EXPECT_FALSE(sent_record(id)->file_flags() & QF_CLOSED);
    EXPECT_NE(log_text().find("(-)"), std::string::npos);
}

TEST_F(ReceiptRoundTrip, ATransLineConfirmsTheNewestUnconfirmedCopyOnly) {
    // The same name sent every week; a Trans- line names no queue id.
    QueueEntry* older = entry;
    uint32_t file_id = sent("nodelist.zip", 5);
    QueueEntry* newer = queue_entry_insert(older);
    newer->id = queue_new_id();
    newer->index = nullptr;
    queue_idx_create(newer);
    newer->index->set_queued(1);
    queue_idx_rewrite(newer->index);
    // sent, sent_record and index_now work on whatever entry points to, so the test moves it to
    // choose which week's copy they see.
    entry = newer;
    sent("nodelist.zip", 5);
    char line[64];
    snprintf(line, sizeof line, "Trans-Receipt: %08X OK", file_id);
    // The search begins at the end of queue.idx, where the newer entry stands, and stops there
    // once it is confirmed.
    receipt_apply_line(line, b_at_a);
    EXPECT_TRUE(sent_record(file_id)->file_flags() & QF_CLOSED) << "this week's copy first";
    entry = older;
    EXPECT_FALSE(sent_record(file_id)->file_flags() & QF_CLOSED) << "last week's copy waits";
    // Now the newer file carries QF_CLOSED, which a Trans- line passes over, so apply_to_rq gives
    // 0 for that entry and the search reaches the older one.
    receipt_apply_line(line, b_at_a);
    EXPECT_TRUE(sent_record(file_id)->file_flags() & QF_CLOSED) << "then last week's";
    EXPECT_EQ(index_now().confirmed(), 1u);
    entry = newer;
    EXPECT_EQ(index_now().confirmed(), 1u) << "this week's counted once";
}

// A file queued for two e-mail nodes in one multi-destination entry: a receipt from one node speaks
// for that node's reference only, and the file closes once both have confirmed.
struct MultiReceipts : QueueHome {
    QueueEntry* entry = nullptr;
    NodeRecord* first = nullptr;
    NodeRecord* second = nullptr;
    uint32_t file_id = 0x5EED;
    void SetUp() override {
        QueueHome::SetUp();
        first = &g_nodes.nodes[0];
        second = &g_nodes.nodes[2];
        entry = queue_entry_get(nullptr, 0);
        ASSERT_NE(entry, nullptr);
        NodeRecord* n = queue_private_node_new();
        n->set_kinds(NODE_KIND_NONE, NODE_KIND_MAIL);
        n->set_tracks_receipts(1);
        entry->node = n;
        // Set before the index record is created: receipt_apply_line tells a multi-destination
        // entry by the flag in that record.
        entry->flags |= QE_MULTI;
        queue_idx_create(entry);
        ASSERT_TRUE(entry->index->has_slot);
        entry->index->add_flags(QI_WAITING);
        entry->index->set_queued(1);
        queue_idx_rewrite(entry->index);
        std::vector<uint8_t> body(SentFileBody::FIXED, 0);
        SentFileBody v{body.data()};
        v.set_flags(QF_SENT);
        v.set_size(100);
        v.set_file_id(file_id);
        v.set_sends(1);
        v.set_parts(2);
        const char* name = "news.zip";
        body.insert(body.end(), name, name + strlen(name) + 1);
        BufferedFile* rq = file_open(queue_file_name(entry->id, "rq").c_str(), "e+bCs");
        ASSERT_NE(rq, nullptr);
        QueueRecordHeader last;
        ASSERT_EQ(queue_chain_last_header(rq, &last), 1);
        ASSERT_EQ(queue_record_append(&last, rq, QREC_SENT_FILE, body.data(), body.size(), true), 1);
        // The references go directly behind the file, because apply_to_destination gives a file
        // the references up to the next sent file.
        for (NodeRecord* node : {first, second}) {
            std::vector<uint8_t> ref(DestinationRefBody::FIXED, 0);
            DestinationRefBody d{ref.data()};
            d.set_node_id(node->node_id());
            ref.push_back(PART_SENT); // two parts, both sent
            ref.push_back(PART_SENT);
            ASSERT_EQ(queue_record_append(&last, rq, QREC_DESTINATION_REF, ref.data(), ref.size(), true), 1);
        }
        file_close(rq);
    }
    struct ChainFree {
        void operator()(QueueRecord* r) const { queue_chain_free(r); }
    };
    std::unique_ptr<QueueRecord, ChainFree> chain;
    // The reference of the node (or, for 0, the file) as it stands in the .rq now.
    QueueRecord* record(uint32_t node_id) {
        // Loads the chain afresh, so the test sees what is on disk; the record returned before
        // goes with the old chain.
        chain.reset(queue_chain_load(queue_file_name(entry->id, "rq").c_str()));
        for (QueueRecord* r = chain.get(); r; r = r->next) {
            if (!node_id && r->type() == QREC_SENT_FILE) return r;
            if (node_id && r->type() == QREC_DESTINATION_REF && r->ref_node_id() == node_id) return r;
        }
        return nullptr;
    }
    QueueIndexRecord index_now() {
        std::vector<QueueIndexRecord> all;
        queue_idx_read_all(&all);
        for (const QueueIndexRecord& r : all)
            if (r.id() == entry->id) return r;
        return {};
    }
};

TEST_F(MultiReceipts, EachNodeConfirmsItsOwnReference) {
    // The id carries no part number, so a receipt speaks for both parts of the sender's reference.
    std::string ack = "id=" + transfer_id_make(entry->id, file_id, "sysa") + " Ack";
    receipt_apply_line(ack.c_str(), first);
    QueueRecord* a = record(first->node_id());
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE((a->part_status[0] & PART_CONFIRMED) && (a->part_status[1] & PART_CONFIRMED));
    QueueRecord* b = record(second->node_id());
    EXPECT_FALSE((b->part_status[0] | b->part_status[1]) & PART_CONFIRMED);
    // Two of the four part marks are confirmed, which is not enough to close the file or to count
    // it.
    EXPECT_FALSE(record(0)->file_flags() & QF_CLOSED);
    EXPECT_EQ(index_now().confirmed(), 0u);
    // A node the entry does not name changes nothing.
    receipt_apply_line(ack.c_str(), &g_nodes.nodes[1]);
    // The entry holds no reference for this node, so apply_to_destination finds the file but
    // nothing to mark, and leaves the .rq alone.
    EXPECT_FALSE(record(0)->file_flags() & QF_CLOSED);
    // The second node's negative receipt asks again for its reference only.
    std::string nak = "id=" + transfer_id_make(entry->id, file_id, "sysa") + " Nak";
    receipt_apply_line(nak.c_str(), second);
    EXPECT_TRUE(record(second->node_id())->part_status[0] & PART_RESEND);
    EXPECT_FALSE(record(first->node_id())->part_status[0] & PART_RESEND);
    EXPECT_TRUE(index_now().flags() & QI_RESEND);
    // Its confirmation closes the file, counted once.
    receipt_apply_line(ack.c_str(), second);
    // The second node's Ack also clears its resend marks. All four parts are confirmed now, so the
    // file closes and the count goes to 1; a further Ack finds it closed.
    EXPECT_TRUE(record(0)->file_flags() & QF_CLOSED);
    EXPECT_EQ(index_now().confirmed(), 1u);
    receipt_apply_line(ack.c_str(), second);
    EXPECT_EQ(index_now().confirmed(), 1u);
}

// ---- the dispatcher

struct Dispatcher : QueueHome {
    std::string inbound;
    // Static counters, as the hooks are plain function pointers. They outlive a test, so SetUp
    // sets them to zero.
    static inline std::atomic<int> arrivals{0}, scans{0}, unpacks{0};
    void SetUp() override {
        QueueHome::SetUp();
        inbound = home + "/in/";
        std::filesystem::create_directories(inbound);
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_secure_inbound_dir(inbound.c_str());
        g_config.set_dupe_check(1);
        g_config.set_record_keep_days(3);
        g_config.set_file_requests_on(1);
        arrivals = scans = unpacks = 0;
        ReceivedHooks h{};
        h.files_arrived = [] { arrivals++; };
        // Every file passes for an archive, so whether the unpack hook runs depends on the
        // dispatcher's own conditions.
        h.archive_type = [](const char*) { return 1; };
        h.archive_unpack = [](const char*, int, const char*, NodeRecord*) {
            unpacks++;
            return 1;
        };
        h.scan_packet = [](const char*, NodeRecord*, NodeRecord*, int, int) { scans++; };
        QueueHooks q{};
        q.received = h;
        queue_set_hooks(&q);
    }
    void TearDown() override {
        queue_set_hooks(nullptr);
        QueueHome::TearDown();
    }
    // CRC and digest are the same for each file made here, so to the duplicate test two files
    // differ by name alone.
    TransferContext file(const std::string& name) {
        TransferContext c;
        c.node = &g_nodes.nodes[0];
        c.name = name;
        c.path = make_file("in/" + name, 100);
        c.size = 100;
        c.crc = 0x4242;
        memcpy(c.md5, kMd5, 16);
        return c;
    }
};

TEST_F(Dispatcher, SecondCopyIsDeletedAsDuplicate) {
    TransferContext a = file("0000fe01.pkt");
    EXPECT_EQ(handle_received_file(&a, RECEIVED_UNPACK_AND_COUNT), 1);
    EXPECT_TRUE(exists(a.path));
    EXPECT_EQ(scans.load(), 1);
    TransferContext b = file("0000fe01.pkt");
    EXPECT_EQ(handle_received_file(&b, RECEIVED_UNPACK_AND_COUNT), 0);
    EXPECT_FALSE(exists(b.path));
    // The arrival is told before the duplicate test, so it counts both, while the packet scan ran
    // for the first copy only.
    EXPECT_EQ(arrivals.load(), 2);
    EXPECT_NE(log_text().find("Duplicate 0000fe01.pkt deleted."), std::string::npos);
    // The duplicate test can be skipped.
    TransferContext c = file("0000fe01.pkt");
    EXPECT_EQ(handle_received_file(&c, RECEIVED_NO_DUPE_TEST), 1);
}

TEST_F(Dispatcher, OnlyMailBundlesOfUnpackingNodesAreUnpacked) {
    struct Case {
        const char* name;
        bool unpack_switch;
        int unpacks;
    } cases[] = {
        {.name = "00010002.mo0", .unpack_switch = true, .unpacks = 1},
        {.name = "00010003.tu1", .unpack_switch = false, .unpacks = 0},
        {.name = "nodelist.zip", .unpack_switch = true, .unpacks = 0}, // a file echo's archive stays
    };
    // The three names differ, which keeps the duplicate test out of the way. nodelist.zip shows
    // that the name decides: the archive hook would call it an archive too.
    for (const Case& c : cases) {
        unpacks = 0;
        g_nodes.nodes[0].set_unpack_received(c.unpack_switch);
        TransferContext t = file(c.name);
        handle_received_file(&t, RECEIVED_UNPACK_AND_COUNT);
        EXPECT_EQ(unpacks.load(), c.unpacks) << c.name;
        EXPECT_TRUE(exists(t.path)) << c.name;
    }
}

TEST_F(Dispatcher, ProtectedNodesGoToTheSecureInbound) {
    std::string secure = home + "/secure/";
    g_config.set_secure_inbound_dir(secure.c_str());
    EXPECT_EQ(std::string(received_destination(&g_nodes.nodes[0])), inbound);
    g_nodes.nodes[0].set_is_protected(1);
    EXPECT_EQ(std::string(received_destination(&g_nodes.nodes[0])), secure);
    EXPECT_EQ(std::string(received_destination(nullptr)), inbound);
}

// A transport that hands out prepared files phase by phase.
struct FetchScript {
    std::vector<std::vector<std::pair<std::string, int>>> phases{3}; // path and fetch result per phase
    std::vector<int> asked;
    size_t at[3] = {};
    int after_calls = 0;
    static int fetch(int phase, const char*, TransferContext* c, void*, StreamCipher*, void* argument) {
        FetchScript* f = static_cast<FetchScript*>(argument);
        // Noted before the check for more, so asked also holds the call that ends each phase.
        f->asked.push_back(phase);
        if (f->at[phase] >= f->phases[size_t(phase)].size()) return 0;
        auto [path, result] = f->phases[size_t(phase)][f->at[phase]++];
        c->path = path;
        c->name = path.substr(path.rfind('/') + 1);
        c->size = 100;
        // The same CRC as the manifest in the test announces for wanted.zip, so that file passes
        // its check.
        c->crc = 0x4242;
        return result;
    }
    static void after(void* argument, TransferContext*) {
        static_cast<FetchScript*>(argument)->after_calls++;
    }
};

TEST_F(Dispatcher, ReceiveFilesReadsManifestsFirstAndChecksTheData) {
    NodeRecord* node = &g_nodes.nodes[0];
    node->set_receipt_mode(1);
    node->set_tracks_receipts(1);
    g_config.set_dupe_check(0);
    FetchScript f;
    std::string mft = inbound + "x.mft";
    ASSERT_EQ(manifest_text_write(mft.c_str(), {{"wanted.zip", 0x4242, "0000000100000002-s"}}), 1);
    f.phases[0] = {{mft, 1}};
    f.phases[2] = {{make_file("in/wanted.zip", 100), 1}, {make_file("in/cut.zip", 100), -1}};
    // Both data files count: wanted.zip fits its manifest, and cut.zip, though its fetch gave -1,
    // is left to the manifest check, which keeps a file it does not know.
    EXPECT_EQ(receive_files(node, nullptr, &f, FetchScript::fetch, FetchScript::after), 2);
    // Each phase is asked once more than it has files: one manifest gives two calls, no receipts
    // one, two data files three.
    EXPECT_EQ(f.asked, (std::vector<int>{0, 0, 1, 2, 2, 2}));
    EXPECT_EQ(f.after_calls, 2) << "not after a file the transport did not confirm";
    EXPECT_FALSE(exists(mft));
    EXPECT_TRUE(exists(inbound + "wanted.zip"));
    EXPECT_TRUE(exists(inbound + "cut.zip")) << "no manifest named it: status 3 keeps it";
    EXPECT_FALSE(exists(queue_file("curmnfst.q"))) << "merged at the end of the pass";
    EXPECT_TRUE(exists(queue_file("manifest.q")));
    // Without receipt reports an unconfirmed file is deleted, and phases 0 and 1 are not asked.
    node->set_receipt_mode(0);
    node->set_tracks_receipts(0);
    FetchScript g;
    g.phases[2] = {{make_file("in/torn.zip", 100), -1}};
    EXPECT_EQ(receive_files(node, nullptr, &g, FetchScript::fetch, nullptr), 0);
    // One call for torn.zip and one that finds nothing more; phases 0 and 1 are skipped before any
    // fetch.
    EXPECT_EQ(g.asked, (std::vector<int>{2, 2}));
    EXPECT_FALSE(exists(inbound + "torn.zip"));
}

TEST_F(Dispatcher, FilesSentNoticesOfTheOtherGatewayAreDroppedOnRequest) {
    // The loop delivers one name twice, and the second would be deleted as a duplicate.
    g_config.set_dupe_check(0);
    std::vector<TestMessage> messages(3);
    messages[0].subject = "Fido2Int - Files sent";
    messages[0].text = "--- Fido2Int 1.0\rfiles: a.zip\r";
    messages[1].subject = "fido2int - files SENT to you";
    messages[1].text = "Just a letter\r"; // the subject alone is not enough
    messages[2].text = "Another\r";
    for (int flags : {RECEIVED_UNPACK_AND_COUNT, RECEIVED_FILTER_NOTICES}) {
        TransferContext c = file("0000fe02.pkt");
        // Built anew for each pass, so each starts with all three messages, whatever the one
        // before dropped.
        build_packet(c.path, PKT_TYPE2PLUS, messages);
        handle_received_file(&c, flags);
        std::vector<std::string> subjects;
        pkt_scan_messages(
            c.path.c_str(),
            [](FtnMessage* m, const FtnAddress*, void* seen) {
                static_cast<std::vector<std::string>*>(seen)->push_back(m->header.subject());
                return 0;
            },
            0, &subjects);
        // Of three messages two remain after filtering: the one that has just the subject of a
        // notice, and the one with the default subject "Subject".
        if (flags == RECEIVED_FILTER_NOTICES)
            EXPECT_EQ(subjects, (std::vector<std::string>{"fido2int - files SENT to you", "Subject"}));
        else
            EXPECT_EQ(subjects.size(), 3u);
    }
    EXPECT_NE(log_text().find("Dropped a files-sent notice"), std::string::npos);
}

} // namespace

namespace {

// The sender's side of the same bookkeeping: an FTP or directory-link entry of a node that tracks
// receipts gets its manifest when it is prepared, ahead of its files.
struct ManifestSend : QueueHome {
    void SetUp() override {
        QueueHome::SetUp();
        g_nodes.nodes[0].set_kinds(NODE_KIND_DIRLINK, NODE_KIND_DIRLINK);
        g_nodes.nodes[0].set_tracks_receipts(1);
        g_nodes.nodes[0].set_send_mark(true);
        QueueHooks h{};
        // Put in as the queue's hook, so the manifest comes from preparing an entry, not from a
        // call by the test.
        h.manifest_write = manifest_write;
        queue_set_hooks(&h);
        files = home + "/files/";
        std::filesystem::create_directories(files);
    }
    std::string file(const char* name, const std::string& content) {
        std::string p = files + name;
        write_bytes(p, std::vector<uint8_t>(content.begin(), content.end()));
        return p;
    }
    QueueEntry* prepared() {
        QueueEntry* cursor = nullptr;
        // queue_next_entry prepares the entry it picks, which is what runs the manifest hook; null
        // means that nothing was ready to go.
        if (!queue_next_entry(0, &cursor, nullptr)) return nullptr;
        return cursor;
    }
    std::string files;
};

TEST_F(ManifestSend, ListsTheFilesToGoAndIsSentFirst) {
    const FtnAddress& to = g_nodes.nodes[0].addresses[0];
    std::string a = file("a.zip", "first file"), b = file("b.tic", "second");
    ASSERT_NE(queue_files(&to, a.c_str(), nullptr, QC_ADDRESS), nullptr);
    ASSERT_NE(queue_files(&to, b.c_str(), "renamed.tic", QC_ADDRESS), nullptr);
    QueueEntry* e = prepared();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & QE_MANIFEST);
    char name[32];
    // The manifest's name is the entry id in hexadecimal: id 42 gives 2a.mft.
    snprintf(name, sizeof name, "%lx.mft", static_cast<unsigned long>(e->id));
    std::string mft = temp_dir + name;
    ASSERT_TRUE(exists(mft));
    // Ids are built from the name a file is sent under, so b.tic enters as renamed.tic, both here
    // and in the manifest's name line.
    auto id = [&](const char* n) { return transfer_id_make(e->id, crc32_update(n, strlen(n), 0xFFFFFFFFu), ""); };
    auto crc = [](const char* text) {
        char hexed[16];
        snprintf(hexed, sizeof hexed, "%08lX", static_cast<unsigned long>(crc32_update(text, strlen(text), 0xFFFFFFFFu)));
        return std::string(hexed);
    };
    EXPECT_EQ(read_text(mft), "Manifest\nname=a.zip\ncrc=" + crc("first file") + "\nid=" + id("a.zip") +
                                  "\nname=renamed.tic\ncrc=" + crc("second") + "\nid=" + id("renamed.tic") + "\nend\n");
    // The manifest's record heads the chain, ahead of the files it lists, so the receiver has it
    // before the data.
    QueueRecord* first = e->index->chain;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type(), QREC_FILE_TO_SEND);
    EXPECT_STREQ(first->path, mft.c_str());
    EXPECT_EQ(first->file_flags(), uint32_t(QF_DELETE | QF_PLAIN | QF_CONTROL));
    EXPECT_EQ(first->header.own(), 0u) << "in memory only, never written into the .tq";
    // The hashes went into the .tq: a later manifest does not read the files again.
    QueueRecord* on_file = queue_chain_load(queue_file_name(e->id, "tq").c_str());
    int hashed = 0;
    for (QueueRecord* r = on_file; r; r = r->next)
        if (r->type() == QREC_FILE_TO_SEND && (r->file_flags() & QF_HASHES)) hashed++;
    queue_chain_free(on_file);
    EXPECT_EQ(hashed, 2);
    EXPECT_EQ(action_list_find(mft.c_str(), USE_DELETE), 1) << "deleted once it went";

    // The receiver takes the manifest and checks the files against it.
    NodeRecord& sender = g_nodes.nodes[1];
    sender.set_receipt_mode(2);
    std::string copy = home + "/copy.mft";
    // manifest_file_read deletes what it reads, so it gets a copy and the sender's own file stays.
    std::filesystem::copy_file(mft, copy);
    ASSERT_EQ(manifest_file_read(copy.c_str(), sender.node_id()), 1);
    TransferContext c;
    c.node = &sender;
    c.name = "renamed.tic";
    // The disk name got.tic differs from the sent name; the match goes by c.name and the CRC.
    c.path = file("got.tic", "second");
    c.crc = crc32_update("second", 6, 0xFFFFFFFFu);
    EXPECT_EQ(manifest_check_file(&c), 1);
    EXPECT_EQ(c.manifest_id, id("renamed.tic"));
    manifest_merge_current();
    queue_entry_done(e, OUTCOME_SOME_FAILED);
}

TEST_F(ManifestSend, AManifestOnlyWhileFilesAreToGo) {
    const FtnAddress& to = g_nodes.nodes[0].addresses[0];
    std::string a = file("only.zip", "one file");
    ASSERT_NE(queue_files(&to, a.c_str(), nullptr, QC_ADDRESS), nullptr);
    QueueEntry* e = prepared();
    ASSERT_NE(e, nullptr);
    char name[32];
    snprintf(name, sizeof name, "%lx.mft", static_cast<unsigned long>(e->id));
    ASSERT_TRUE(exists(temp_dir + name));
    // Prepared again (the entry went on after a failure) with its one file sent meanwhile.
    for (QueueRecord* r = e->index->chain; r; r = r->next)
        if (r->type() == QREC_FILE_TO_SEND) r->set_file_flags(r->file_flags() | QF_SENT);
    // The loop marked every file record as sent, so no file is left to list. The manifest from the
    // first time is removed, not left with stale lines.
    manifest_write(e);
    EXPECT_FALSE(exists(temp_dir + name)) << "no file line: no manifest";
    EXPECT_STREQ(e->index->chain->path, (temp_dir + name).c_str()) << "no second manifest record";
    // The record of the first manifest stays at the head and is not added a second time: the file
    // record follows it directly.
    EXPECT_EQ(e->index->chain->next->type(), QREC_FILE_TO_SEND);
    EXPECT_STRNE(e->index->chain->next->path, (temp_dir + name).c_str());
    queue_entry_done(e, OUTCOME_SOME_FAILED);
}

} // namespace

namespace {

using ReportQueueing = QueueHome;

// A finished report goes to the node's address, or, for a private e-mail node that has none, to a mail
// destination record of its name and e-mail settings.
TEST_F(ReportQueueing, ToTheAddressOrToAMailDestination) {
    std::string by_address = make_file("work/1.rpt"), by_mail = make_file("work/2.rpt");
    ASSERT_EQ(receipt_queue_report(by_address.c_str(), &g_nodes.nodes[1], nullptr, 0x108a), 1);
    NodeRecord mail;
    mail.name = "Private Sender";
    mail.set_kinds(NODE_KIND_NONE, NODE_KIND_MAIL);
    mail.send.bytes.assign(NodeMailSettings::size, 0);
    mail.send.bytes[5] = 'x'; // some setting to recognise
    ASSERT_EQ(receipt_queue_report(by_mail.c_str(), &mail, nullptr, 0x108a), 1);
    NodeRecord nothing; // no address, no e-mail settings: the report stays where it is
    // With neither address nor mail settings there is nowhere to send the report, which the 0
    // tells.
    EXPECT_EQ(receipt_queue_report(by_mail.c_str(), &nothing, nullptr, 0x108a), 0);
    int to_beta = 0, to_mail = 0;
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
        // A node with an address is matched by pointer. The mail node is matched by its contents
        // instead, since it is a local of this test and not part of g_nodes.
        if (e->node == &g_nodes.nodes[1]) to_beta++;
        if (e->node && e->node->name == "Private Sender" && e->node->send_kind() == NODE_KIND_MAIL &&
            e->node->send.bytes.size() == NodeMailSettings::size && e->node->send.bytes[5] == 'x') {
            to_mail++;
            // The destination has to be the first record of the .tq, where the chain starts.
            QueueRecord* chain = queue_chain_load(queue_file_name(e->id, "tq").c_str());
            ASSERT_NE(chain, nullptr);
            EXPECT_EQ(chain->type(), QREC_MAIL_DESTINATION);
            EXPECT_EQ(chain->destination_name(), "Private Sender");
            queue_chain_free(chain);
        }
    }
    queue_unlock();
    EXPECT_EQ(to_beta, 1);
    EXPECT_EQ(to_mail, 1);
}

} // namespace
