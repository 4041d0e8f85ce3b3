// The partial-transfer store over a queue directory: control files byte for byte, joins in any order,
// damaged joins kept aside, expiry and re-requests under a moved clock, crashes and two processes.
#include "mail/pickup/partial.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/record/record_test_util.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/received.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Simulated time in nanoseconds, starting at second 1700000000. Both clocks read it, so a test can
// move hours ahead without sleeping. SetUp does not set it back, so a later test may begin at an
// advanced time and should rely on differences, not on the start value.
std::atomic<int64_t> wall{1700000000LL * 1000000000LL};
const ClockSource test_clock{.wall_ns = [] { return wall.load(); }, .monotonic_ns = [] { return wall.load(); }};

// Counts the calls of the files_arrived hook in this process; a forked child would raise its own
// copy, not this one.
int arrivals = 0;
std::vector<std::string> receipts; // the receipt reports queued, their texts

const QueueHooks hooks = [] {
    QueueHooks h{};
    h.received.files_arrived = [] { arrivals++; };
    h.receipts.queue_report = [](const char* path, NodeRecord*, QueueEntry*, uint32_t) {
        receipts.push_back(read_text(path));
        unlink(path);
        return 1;
    };
    return h;
}();

// Sorted because readdir gives no fixed order, so results can be compared with a literal list.
// Names starting with a dot are skipped, and a directory that cannot be opened gives an empty
// list.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Repeatable noise from a linear congruential generator. Bits 16 to 23 of the state become the
// byte, since the low bits of such a generator repeat after a short cycle. With varied content,
// swapped or missing segments show up in a comparison.
std::string pattern_bytes(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

// The register starts at all ones and is returned as crc32_update leaves it. The same value serves
// as the transmitted CRC and, printed in hex, as the expected control name of an id.
uint32_t crc_of(const std::string& s) {
    return crc32_update(s.data(), s.size(), 0xFFFFFFFFu);
}

// The key goes in before the data, so the digest matches only when the receiving side hashes the
// same password first.
void md5_of(const std::string& key, const std::string& s, uint8_t out[16]) {
    Md5Context m;
    md5_init(&m);
    md5_update(&m, key.data(), key.size());
    md5_update(&m, s.data(), s.size());
    md5_final(out, &m);
}

// The fixture gives a test its own queue, inbound and work directories below dir, plus one
// configured node. Secure and normal inbound are the same directory, so a joined file is looked
// for in one place whichever of the two the store picks.
struct Partial : RunStateTest {
    std::string q, in, work;
    std::string data;

    void SetUp() override {
        RunStateTest::SetUp();
        q = dir / "q/";
        in = dir / "in/";
        work = dir / "work/";
        for (const std::string& d : {q, in, work})
            mkdir(d.c_str(), 0700);
        g_config.set_queue_dir(q.c_str());
        g_config.set_inbound_dir(in.c_str());
        g_config.set_secure_inbound_dir(in.c_str());
        g_config.set_work_dir(work.c_str());
        // Expiry is off by default; the tests about expiry switch it on before their first store,
        // because the expiry time is written into the control file when a segment is stored.
        g_config.set_partial_expiry_hours(0);
        g_config.set_partial_expiry_all(0);
        g_config.set_partial_rerequests(2);
        g_config.set_partial_receipts_unknown(0);
        clock_set_source(&test_clock);
        queue_set_hooks(&hooks);
        arrivals = 0;
        receipts.clear();
        g_nodes.nodes.clear();
        NodeRecord node;
        node.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
        // This id must turn up in the control file's head; an unknown sender has 0 there.
        node.set_node_id(0x1234);
        node.set_receipt_mode(1);
        // One hour between re-requests, which is why tests advance the clock by 3601 seconds to
        // make the next one due.
        node.set_partial_retry_hours(1);
        node.name = "Peer";
        node.send.bytes.assign(NodeMailSettings::size, 0);
        // The same text as the key store() hashes with. A test that changes it makes the MD5 check
        // fail while the CRC still matches.
        node.passwords.texts[NODE_PASSWORD_SESSION] = "secret";
        node.pages[SUB_PASSWORD].flags = PAGE_LOADED;
        g_nodes.nodes.push_back(node);
        // 5017 bytes divide evenly by none of 2, 3 and 5, so in those splits the last segment is
        // shorter than the others and a join that assumed equal sizes would be noticed.
        data = pattern_bytes(5 * 1000 + 17, 7);
    }
    void TearDown() override {
        queue_set_hooks(nullptr);
        g_nodes.nodes.clear();
        RunStateTest::TearDown();
    }
    // Points into the vector, so it must be fetched again after nodes are added or removed.
    NodeRecord* node() { return &g_nodes.nodes[0]; }

    // Segment n (from 1) of data cut in `total` pieces, stored as a decoded file.
    void store(unsigned n, unsigned total, const std::string& whole, const char* name = "file.bin",
               const char* id = "ID-1", uint8_t style = RECEIPT_FTN, bool sums = true, NodeRecord* from = nullptr) {
        // Rounds up, so that `total` pieces cover everything: for 5 pieces (5017 + 4) / 5 = 1004.
        // Segment 5 then starts at 4016, and substr cuts it to the remaining 1001 bytes.
        size_t piece = (whole.size() + total - 1) / total;
        std::string part = whole.substr(size_t(n - 1) * piece, piece);
        // The file is written anew on each call because the store deletes it once the segment is
        // kept. The number in the name also keeps two processes storing different segments from
        // overwriting each other's input.
        std::string path = dir / ("seg" + std::to_string(n));
        write_text(path, part);
        TransferContext c;
        c.node = from ? from : node();
        c.name = name;
        c.path = path;
        c.transport_id = id;
        c.part = n;
        c.parts = total;
        c.flags = style;
        if (sums) {
            // The sums cover the whole file, not this piece, and accompany each segment, so the
            // order of arrival does not matter for the final check.
            c.flags |= TC_HAS_CRC | TC_HAS_MD5;
            c.expected_crc = crc_of(whole);
            md5_of("secret", whole, c.md5);
        }
        partial_store_segment(&c, nullptr);
    }
    // Drops the found/not found result, so it also works before the first store, when it gives the
    // name that would be created. It takes no lock and therefore belongs where no other process is
    // working on the store.
    std::string control_name(const std::string& id) {
        std::string name;
        partial_find_control(id, &name);
        return name;
    }
    // Uses EXPECT, as ASSERT cannot be used in a function that returns a value. After a failed
    // parse the test goes on with whatever the transfer then holds.
    PartialTransfer control(const std::string& name) {
        PartialTransfer t;
        std::string image = read_text(q + name + ".ptl");
        EXPECT_EQ(partial_control_parse(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &t), 1);
        return t;
    }
    void advance(int64_t seconds) { wall += seconds * 1000000000LL; }
};

TEST(PartialHead, FieldTableHoldsTogether) {
    expect_table_sound(partial_head_table);
    // The accessors must add no data members: the struct is the 58 bytes of the file itself, and
    // the bit fields are views of byte 21.
    EXPECT_EQ(sizeof(PartialHead), PARTIAL_HEAD_SIZE);
}

// Typed from the layout: head, id, map, name, and for an unknown sender its name and e-mail record.
TEST(PartialControl, GoldenImagesReadBackAndRewriteTheSame) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t next_request, expiry, node_id;
        uint16_t total, received;
        uint8_t style, requests;
        bool has_crc, has_md5, id_from_crc, unknown;
        const char* id;
        std::vector<uint8_t> map;
        const char* file;
    };
    // The first 22 bytes of the head. The last one, 0xC9, is 11001001 in binary: bits 0-1 give
    // style 1, bit 2 is clear, bits 3-5 give 1 re-request, and bits 6 and 7 say that CRC and MD5
    // are present.
    std::vector<uint8_t> configured = {
        0x00, 0x10, 0x5E, 0x5F, // next re-request 0x5F5E1000
        0x00, 0x00, 0x00, 0x00, // no expiry
        0x34, 0x12, 0x00, 0x00, // node id 0x1234
        0x04, 0x00,             // id length 4
        0x05,                   // name length 5
        0x03, 0x00,             // total 3
        0x03, 0x00,             // map length 3
        0x02, 0x00,             // received 2
        0xC9,                   // style 1, re-requests 1, CRC and MD5 sent
    };
    // Fills bytes 22 to 37, the join state and the three words after it, with zeros, so that the
    // next byte pushed lands at offset 38, where the CRC begins.
    configured.resize(38, 0);
    for (uint8_t b : {0x78, 0x56, 0x34, 0x12}) configured.push_back(b); // CRC 0x12345678
    for (int i = 0; i < 16; i++) configured.push_back(uint8_t(0xA0 + i));
    for (char ch : std::string("ID-1")) configured.push_back(uint8_t(ch));
    // Segments 1 and 3 are there and 2 is missing, in step with the received count of 2 in the
    // head.
    for (uint8_t b : {1, 0, 1}) configured.push_back(b);
    for (char ch : std::string("a.zip")) configured.push_back(uint8_t(ch));

    std::vector<uint8_t> unknown = {
        0xFF, 0xFF, 0xFF, 0xFF, // never
        0x10, 0x0E, 0x00, 0x00, // expiry 3600
        0x00, 0x00, 0x00, 0x00, // no configured node
        0x02, 0x00, 0x00,       // id "xy", no name: a mail
        0x00, 0x00,             // total unknown
        0x02, 0x00, 0x01, 0x00, // map 2, received 1
        0x04,                   // style 0, id from CRC and name
    };
    // Without the CRC and MD5 flags those fields stay zero too, so the whole rest of the head is
    // filled up to 58.
    unknown.resize(58, 0);
    for (char ch : std::string("xy")) unknown.push_back(uint8_t(ch));
    for (uint8_t b : {0, 1}) unknown.push_back(b);
    std::vector<uint8_t> sender(40, 0);
    // Copies the 17 characters without a terminator; the zero fill of the 40 bytes provides it,
    // and the string comparison below depends on that.
    memcpy(sender.data(), "peer@example.test", 17);
    unknown.insert(unknown.end(), sender.begin(), sender.end());
    std::vector<uint8_t> mail(161, 0);
    mail[0] = 0x08;                           // style "Ftn-"
    memcpy(mail.data() + 3, "peer@example.test", 17);
    mail[157] = 1;                            // account mask 1
    unknown.insert(unknown.end(), mail.begin(), mail.end());
    // The last two parts make the 201-byte trailer by which the parser recognises an unknown
    // sender. A wrong length here would test something else, so it is checked before parsing.
    ASSERT_EQ(unknown.size(), 58u + 2 + 2 + 40 + 161);

    Case cases[] = {
        {.name = "configured sender", .bytes = configured, .next_request = 0x5F5E1000, .expiry = 0, .node_id = 0x1234,
         .total = 3, .received = 2, .style = 1, .requests = 1, .has_crc = true, .has_md5 = true, .id_from_crc = false,
         .unknown = false, .id = "ID-1", .map = {1, 0, 1}, .file = "a.zip"},
        {.name = "unknown sender", .bytes = unknown, .next_request = 0xFFFFFFFF, .expiry = 3600, .node_id = 0,
         .total = 0, .received = 1, .style = 0, .requests = 0, .has_crc = false, .has_md5 = false, .id_from_crc = true,
         .unknown = true, .id = "xy", .map = {0, 1}, .file = ""},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        PartialTransfer t;
        ASSERT_EQ(partial_control_parse(k.bytes.data(), k.bytes.size(), &t), 1);
        EXPECT_EQ(t.head.next_request(), k.next_request);
        EXPECT_EQ(t.head.expiry(), k.expiry);
        EXPECT_EQ(t.head.node_id(), k.node_id);
        EXPECT_EQ(t.head.total(), k.total);
        EXPECT_EQ(t.head.received(), k.received);
        EXPECT_EQ(t.head.style(), k.style);
        EXPECT_EQ(t.head.requests(), k.requests);
        EXPECT_EQ(bool(t.head.has_crc()), k.has_crc);
        EXPECT_EQ(bool(t.head.has_md5()), k.has_md5);
        EXPECT_EQ(bool(t.head.id_from_crc()), k.id_from_crc);
        EXPECT_EQ(t.unknown_sender, k.unknown);
        EXPECT_EQ(t.id, k.id);
        EXPECT_EQ(t.map, k.map);
        EXPECT_EQ(t.name, k.file);
        // Writing the parsed transfer back must give the same bytes, including the lengths that
        // partial_control_image works out again from the texts.
        EXPECT_EQ(partial_control_image(t), k.bytes);
    }
    PartialTransfer t;
    ASSERT_EQ(partial_control_parse(configured.data(), configured.size(), &t), 1);
    EXPECT_EQ(t.head.crc(), 0x12345678u);
    EXPECT_EQ(t.head.md5()[15], 0xAF);
    PartialTransfer u;
    ASSERT_EQ(partial_control_parse(unknown.data(), unknown.size(), &u), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(u.sender_name), "peer@example.test");
    EXPECT_EQ(u.sender_mail[157], 1);
    // A torn image is refused, whatever it cut.
    for (size_t cut : {size_t(10), size_t(59), configured.size() - 1})
        EXPECT_EQ(partial_control_parse(configured.data(), cut, &t), 0) << cut;
}

TEST_F(Partial, ControlNamesAndTheClashName) {
    char hash[16];
    // Printed without leading zeros, as the store does; padding to eight digits would give another
    // name for small values.
    snprintf(hash, sizeof hash, "%x", crc_of("ID-1"));
    EXPECT_EQ(control_name("ID-1"), hash);
    // Another id already holds that name: the transfer becomes "r      1" and is found again.
    PartialTransfer other;
    other.id = "OTHER";
    // The map needs no matching total, and the lengths in the head are filled in by
    // partial_control_image below. What matters is a control file that parses and carries a
    // different id.
    other.map = {0, 0};
    std::vector<uint8_t> image = partial_control_image(other);
    write_text(q + hash + ".ptl", std::string(image.begin(), image.end()));
    store(1, 2, data);
    // "r%7li" pads the number with blanks to seven places, so 1 becomes six blanks and the digit.
    // The blanks are part of the file name.
    EXPECT_TRUE(exists(q + "r      1.ptl"));
    EXPECT_TRUE(exists(q + "r      1.0"));
    // The lookup has to compare the stored id, not just see that the hex name exists, otherwise
    // the second segment would end up in the other transfer.
    EXPECT_EQ(control_name("ID-1"), "r      1");
    PartialTransfer r = control("r      1");
    EXPECT_EQ(r.id, "ID-1");
    EXPECT_EQ(r.head.node_id(), 0x1234u);
    store(2, 2, data);
    EXPECT_TRUE(read_text(in + "file.bin") == data);
    EXPECT_FALSE(exists(q + "r      1.ptl"));
    EXPECT_TRUE(exists(q + std::string(hash) + ".ptl")); // the other transfer is left alone
}

TEST_F(Partial, FiveSegmentsInReverseOrderOneTwiceJoinWhole) {
    std::string name = control_name("ID-1");
    // Segment 4 comes twice on purpose. The received count below must be 4, not 5; if the repeat
    // counted, the transfer would look complete while segment 1 is still missing.
    for (unsigned n : {5u, 4u, 4u, 3u, 2u}) store(n, 5, data);
    PartialTransfer t = control(name);
    EXPECT_EQ(t.head.received(), 4);
    EXPECT_EQ(t.map, (std::vector<uint8_t>{0, 1, 1, 1, 1}));
    EXPECT_EQ(arrivals, 0);
    store(1, 5, data);
    EXPECT_TRUE(read_text(in + "file.bin") == data);
    EXPECT_EQ(arrivals, 1); // handed to the received-file handling
    // The lock file stays behind after a join; control file and segments are gone.
    EXPECT_EQ(listing(q), std::vector<std::string>{"partial.lck"});
    // A good join in this style sends nothing, unlike the "Trans-" style, which confirms it.
    EXPECT_TRUE(receipts.empty());
    // The decoded segment files are taken.
    EXPECT_FALSE(exists(dir / "seg1"));
}

TEST_F(Partial, ADamagedJoinIsKeptAsideAndAskedForAgain) {
    std::string name = control_name("ID-1");
    std::string damaged = data;
    for (unsigned n = 1; n <= 5; n++) {
        // Segment 3 covers bytes 2008 to 3011, so offset 2013 is its sixth byte. One flipped bit
        // keeps the length right, leaving the mismatch to be found by the checksums.
        if (n == 3) damaged[2 * 1004 + 5] ^= 0x40; // segment 3 arrives with one bit changed
        size_t piece = (data.size() + 4) / 5;
        std::string part = (n == 3 ? damaged : data).substr(size_t(n - 1) * piece, piece);
        write_text(dir / "s", part);
        TransferContext c;
        c.node = node();
        c.name = "file.bin";
        c.path = dir / "s";
        c.transport_id = "ID-1";
        c.part = n;
        c.parts = 5;
        c.flags = uint8_t(RECEIPT_FTN) | TC_HAS_CRC | TC_HAS_MD5;
        // The sums are those of the undamaged data, as the sender would transmit them.
        c.expected_crc = crc_of(data);
        md5_of("secret", data, c.md5);
        partial_store_segment(&c, nullptr);
    }
    EXPECT_EQ(arrivals, 0);
    EXPECT_TRUE(listing(in).empty());
    EXPECT_TRUE(read_text(q + name + ".bad") == damaged);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_NE(receipts[0].find(receipt_line(RECEIPT_FTN, RECEIPT_NEGATIVE, "ID-1")), std::string::npos);
    // With the control file gone, segments sent again after the negative receipt start a fresh
    // transfer instead of meeting a complete map.
    EXPECT_FALSE(exists(q + name + ".ptl"));

    // Only the MD5 keyed with the session password counts: without the key it differs.
    receipts.clear();
    // store() still hashes with "secret", so the node's password no longer fits. The bytes and the
    // CRC are right here; the MD5 alone must be enough to refuse the join.
    node()->passwords.texts[NODE_PASSWORD_SESSION] = "";
    for (unsigned n = 1; n <= 2; n++) store(n, 2, data, "two.bin", "ID-2");
    EXPECT_FALSE(exists(in + "two.bin"));
    EXPECT_EQ(receipts.size(), 1u);
}

TEST_F(Partial, TransPositiveReceiptAndAMailJoinsIntoTheQueue) {
    store(1, 2, data, "", "MAIL-1", RECEIPT_TRANS);
    // Looked up while the control file exists. The join removes that file, but the joined mail
    // keeps the name.
    std::string name = control_name("MAIL-1");
    store(2, 2, data, "", "MAIL-1", RECEIPT_TRANS);
    EXPECT_TRUE(read_text(q + name + ".in") == data);
    EXPECT_EQ(arrivals, 0); // a mail waits for the pickup
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_NE(receipts[0].find(receipt_line(RECEIPT_TRANS, RECEIPT_POSITIVE, "MAIL-1")), std::string::npos);
}

TEST_F(Partial, JoinedNamesFromTheSenderStayInTheInbound) {
    // The cases show how a sent name is reduced: directories before the last slash are dropped, a
    // backslash turns into "-", and a name beginning with a dot is replaced by "noname".
    struct Case {
        const char* sent;
        const char* joined;
    } cases[] = {
        {.sent = "../../etc/passwd", .joined = "passwd"},
        {.sent = "dir\\name.bin", .joined = "dir-name.bin"},
        {.sent = ".profile", .joined = "noname"},
        {.sent = "plain.zip", .joined = "plain.zip"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sent);
        // A new id per case makes each a transfer of its own, and being one segment of one it
        // joins at once.
        std::string id = "N-" + std::to_string(n++);
        store(1, 1, data, k.sent, id.c_str());
        EXPECT_TRUE(read_text(in + k.joined) == data);
        unlink((in + k.joined).c_str());
    }
    EXPECT_TRUE(listing(in).empty());
    // A joined mail whose name is taken counts on and keeps ".in".
    std::string name = control_name("M-1");
    // Another joined mail that has not been picked up yet. It must not be overwritten, so the new
    // one becomes "<name>-1.in".
    write_text(q + name + ".in", "waiting");
    store(1, 1, data, "", "M-1");
    EXPECT_EQ(read_text(q + name + ".in"), "waiting");
    EXPECT_TRUE(read_text(q + name + "-1.in") == data);
}

TEST_F(Partial, SegmentNumbersOutsideTheTransferAreRefused) {
    // The head stores total and received in 16 bits, where 70000 would wrap to 4464. The third
    // case leaves the total at 0, so the number itself has to be refused rather than compared with
    // a total.
    struct Case {
        const char* name;
        uint32_t part, total;
    } cases[] = {
        {.name = "zero", .part = 0, .total = 3},
        {.name = "above the total", .part = 4, .total = 3},
        {.name = "above 65535", .part = 70000, .total = 0},
        {.name = "total above 65535", .part = 1, .total = 70000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_text(dir / "s", "x");
        TransferContext c;
        c.node = node();
        c.path = dir / "s";
        c.transport_id = "ID-9";
        c.part = k.part;
        c.parts = k.total;
        EXPECT_EQ(partial_store_segment(&c, nullptr), 0) << "refused for good";
        // Not even partial.lck exists, so the refusal comes before the store touches the queue
        // directory.
        EXPECT_EQ(listing(q), std::vector<std::string>{}) << listing(q).size();
    }
    // Above a total the transfer already knows.
    store(1, 2, data, "f", "ID-8");
    std::string name = control_name("ID-8");
    write_text(dir / "s", "x");
    TransferContext c;
    c.node = node();
    c.path = dir / "s";
    c.transport_id = "ID-8";
    // No total is set in this context, so the limit of 2 can come only from the control file
    // written by the store above.
    c.part = 3;
    EXPECT_EQ(partial_store_segment(&c, nullptr), 0);
    EXPECT_FALSE(exists(q + name + ".2"));
    EXPECT_EQ(control(name).map.size(), 2u);
    // The input file is not written again, so this step relies on the refusal having left it in
    // place. The 1 says that the segment was stored; whether the joined bytes pass the check is
    // not looked at here.
    c.part = 2;
    c.parts = 2;
    EXPECT_EQ(partial_store_segment(&c, nullptr), 1) << "a number inside it is stored";
}

TEST_F(Partial, ExpiryTakesOnlyTheTransfersFiles) {
    g_config.set_partial_expiry_hours(2);
    // The node tracks receipts, and for such senders transfers get no expiry unless it is set for
    // all.
    g_config.set_partial_expiry_all(1);
    store(1, 3, data);
    store(2, 3, data);
    std::string name = control_name("ID-1");
    // Queue files and a joined mail of the same hex name stay.
    for (const char* ext : {".tq", ".rq", ".mft", ".in"}) write_text(q + name + ext, "keep");
    write_text(q + "1a2b.tq", "keep");
    partial_expire_and_retry();
    EXPECT_TRUE(exists(q + name + ".ptl")); // not yet
    // 7201 seconds, one past the two hours. The pass before it ran without moving the clock and
    // had to leave the transfer alone.
    advance(2 * 3600 + 1);
    partial_expire_and_retry();
    EXPECT_FALSE(exists(q + name + ".ptl"));
    EXPECT_FALSE(exists(q + name + ".0"));
    EXPECT_FALSE(exists(q + name + ".1"));
    // Deleting by "<name>.*" would take these along. Only the control file and the numbered
    // segments belong to the transfer.
    for (const char* ext : {".tq", ".rq", ".mft", ".in"}) EXPECT_TRUE(exists(q + name + ext)) << ext;
    EXPECT_TRUE(exists(q + "1a2b.tq"));
}

TEST_F(Partial, ExpiryOnlyForTheSendersItIsMeantFor) {
    struct Case {
        const char* name;
        uint8_t receipt_mode;
        bool all;
        bool expires;
    } cases[] = {
        {.name = "receipts tracked", .receipt_mode = 1, .all = false, .expires = false},
        {.name = "no receipts", .receipt_mode = 0, .all = false, .expires = true},
        {.name = "always", .receipt_mode = 1, .all = true, .expires = true},
    };
    g_config.set_partial_expiry_hours(1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        node()->set_receipt_mode(k.receipt_mode);
        g_config.set_partial_expiry_all(k.all);
        // The transfers stay incomplete, so a separate id keeps the next case from finding the
        // control file, and the expiry, of the one before.
        std::string id = std::string("E-") + k.name;
        store(1, 2, data, "e", id.c_str());
        EXPECT_EQ(control(control_name(id)).head.expiry() != 0, k.expires);
    }
}

TEST_F(Partial, ReRequestsStopAfterTheLimit) {
    // One more than the limit goes out: limit 2 gives 3 requests, limit 0 gives 1. The counter has
    // three bits and holds at most 7, so the limit 7 row also catches a wrap to 0, which would let
    // requests continue through the 12 passes.
    struct Case {
        const char* name;
        unsigned limit;
        uint8_t style;
        const char* id; // null: made from CRC and name
        size_t asked;
    } cases[] = {
        {.name = "limit 2", .limit = 2, .style = RECEIPT_FTN, .id = "R-1", .asked = 3},
        {.name = "limit 7", .limit = 7, .style = RECEIPT_FTN, .id = "R-2", .asked = 8},
        {.name = "limit 0", .limit = 0, .style = RECEIPT_OWN, .id = "R-3", .asked = 1},
        {.name = "allfix", .limit = 2, .style = RECEIPT_ALLFIX, .id = "R-4", .asked = 0},
        {.name = "crc-named", .limit = 2, .style = RECEIPT_FTN, .id = "", .asked = 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const std::string& f : listing(q)) unlink((q + f).c_str());
        receipts.clear();
        g_config.set_partial_rerequests(k.limit);
        store(1, 2, data, "r.bin", k.id, k.style);
        // Twelve passes exceed the largest expected number, 8, so a sender that keeps being asked
        // is noticed. Each pass lies just beyond the one-hour retry time.
        for (int pass = 0; pass < 12; pass++) {
            advance(3601);
            partial_expire_and_retry();
        }
        EXPECT_EQ(receipts.size(), k.asked);
        for (const std::string& r : receipts)
            EXPECT_NE(r.find(receipt_line(k.style, RECEIPT_NEGATIVE, k.id)), std::string::npos);
    }
}

TEST_F(Partial, UnknownSendersGetReceiptsOnlyWhenAllowed) {
    NodeRecord stand;
    init_default_node(&stand);
    stand.name = "peer@example.test";
    NodeMailSettings mail = *stand.send.mail_send();
    mail.set_address("peer@example.test");
    mail.set_account_mask(1);
    for (int allowed = 0; allowed < 2; allowed++) {
        SCOPED_TRACE(allowed);
        for (const std::string& f : listing(q)) unlink((q + f).c_str());
        receipts.clear();
        g_config.set_partial_receipts_unknown(allowed);
        store(1, 2, data, "u.bin", "U-1", RECEIPT_FTN, true, &stand);
        PartialTransfer t = control(control_name("U-1"));
        EXPECT_TRUE(t.unknown_sender);
        EXPECT_EQ(t.head.node_id(), 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(t.sender_name), "peer@example.test");
        // The return value must follow the setting: 0 with nothing queued while unknown senders
        // are barred, 1 with one report once they are allowed.
        EXPECT_EQ(partial_send_receipt("", t, RECEIPT_NEGATIVE), allowed);
        EXPECT_EQ(receipts.size(), size_t(allowed));
    }
    // Releases what init_default_node set up, after the last use of the node in the loop.
    free_node_copy(&stand);
}

TEST_F(Partial, CancelRemovesTheTransfer) {
    store(1, 3, data);
    std::string name = control_name("ID-1");
    write_text(q + name + ".tq", "keep");
    partial_cancel("ID-1");
    // The hex name begins with a digit or a letter up to f, so it sorts before "partial.lck".
    EXPECT_EQ(listing(q), (std::vector<std::string>{name + ".tq", "partial.lck"}));
    partial_cancel("ID-1"); // nothing left: nothing happens
}

// What a crash leaves at each point of the write order, and what the next store or pass makes of it.
TEST_F(Partial, CrashLeftoversCompleteWithoutAHole) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the fixture and
        // the control name are passed in.
        void (*crash)(Partial& p, const std::string& control);
        bool resend; // the sender must send segment 3 again
    } cases[] = {
        {.name = "after a segment file, before its mark",
         .crash =
             [](Partial& p, const std::string& c) {
                 // 5019 / 3 = 1673, the piece size store() uses, so ".2" holds exactly the 1671
                 // bytes of segment 3. The map still says it is missing, and the map decides: the
                 // transfer must wait for the resend.
                 size_t piece = (p.data.size() + 2) / 3;
                 write_text(p.q + c + ".2", p.data.substr(2 * piece));
             },
         .resend = true},
        {.name = "mid control rewrite",
         .crash = [](Partial& p, const std::string& c) { write_text(p.q + c + ".tvp", "\x01\x02"); },
         .resend = true},
        {.name = "a segment file lost",
         .crash = [](Partial& p, const std::string& c) { unlink((p.q + c + ".1").c_str()); },
         .resend = true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const std::string& f : listing(q)) unlink((q + f).c_str());
        for (const std::string& f : listing(in)) unlink((in + f).c_str());
        receipts.clear();
        store(1, 3, data);
        store(2, 3, data);
        std::string name = control_name("ID-1");
        k.crash(*this, name);
        // The restart: the periodic pass runs, then the sender sends what it is asked for.
        advance(3601);
        // With two of three segments marked and the hour over, the pass may ask again but must not
        // join, whatever the crash left lying about.
        partial_expire_and_retry();
        EXPECT_FALSE(exists(in + "file.bin"));
        if (std::string(k.name) == "a segment file lost") {
            store(3, 3, data); // completes the map: the hole is found before the join
            EXPECT_FALSE(exists(in + "file.bin"));
            // Segment 3 was accepted and the lost segment 2 unmarked again, so the sender has to
            // supply just that one.
            EXPECT_EQ(control(name).map, (std::vector<uint8_t>{1, 0, 1}));
            store(2, 3, data);
        } else {
            EXPECT_GE(receipts.size(), 1u); // asked for again
            store(3, 3, data);
        }
        EXPECT_TRUE(read_text(in + "file.bin") == data);
        // One file also means that no temporary result was left in the inbound.
        EXPECT_EQ(listing(in).size(), 1u);
    }
}

TEST_F(Partial, AJoinCutShortIsDoneAgainOnce) {
    store(1, 3, data);
    store(2, 3, data);
    std::string name = control_name("ID-1");
    // A join marked and half written when the process died.
    PartialTransfer t = control(name);
    size_t piece = (data.size() + 2) / 3;
    write_text(q + name + ".2", data.substr(2 * piece));
    // Map and received count are changed together, as the store would have left them; the join
    // state then marks the join as begun.
    t.map[2] = 1;
    t.head.set_received(3);
    t.head.set_join_state(1);
    std::vector<uint8_t> image = partial_control_image(t);
    write_text(q + name + ".ptl", std::string(image.begin(), image.end()));
    // The first 100 bytes of the result under its temporary name. Redoing the join has to replace
    // them; appending to them would spoil the content.
    write_text(in + name + ".tvj", data.substr(0, 100));
    partial_expire_and_retry();
    EXPECT_TRUE(read_text(in + "file.bin") == data);
    EXPECT_EQ(listing(in), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(listing(q), std::vector<std::string>{"partial.lck"});

    // The temporary result made, the mark not yet written: the pass joins the complete transfer.
    store(1, 2, data, "c.bin", "ID-C");
    std::string cn = control_name("ID-C");
    PartialTransfer v = control(cn);
    size_t half = (data.size() + 1) / 2;
    write_text(q + cn + ".1", data.substr(half));
    // The map is full but the join state is still 0. No further segment will come to trigger the
    // join, so the periodic pass must recognise completeness by itself.
    v.map[1] = 1;
    v.head.set_received(2);
    image = partial_control_image(v);
    write_text(q + cn + ".ptl", std::string(image.begin(), image.end()));
    write_text(in + cn + ".tvj", "");
    partial_expire_and_retry();
    EXPECT_TRUE(read_text(in + "c.bin") == data);
    EXPECT_FALSE(exists(in + cn + ".tvj"));
    // Removed so that the last listing shows only the results of the first and third parts.
    unlink((in + "c.bin").c_str());

    // Marked, but the result had its name already: only the clean-up is left, nothing joins twice.
    store(1, 2, data, "b.bin", "ID-B");
    std::string b = control_name("ID-B");
    PartialTransfer u = control(b);
    u.head.set_join_state(1);
    image = partial_control_image(u);
    write_text(q + b + ".ptl", std::string(image.begin(), image.end()));
    write_text(in + "b.bin", data);
    store(2, 2, data, "b.bin", "ID-B"); // a resend after the restart starts a new transfer
    partial_expire_and_retry();
    EXPECT_EQ(listing(in), (std::vector<std::string>{"b.bin", "file.bin"}));
    // {0, 1} shows that the old segment 1 was dropped with the marked transfer. Had it been kept,
    // segment 2 would have completed the map and produced a second copy of b.bin.
    EXPECT_EQ(control(b).map, (std::vector<uint8_t>{0, 1}));
}

// Two processes store the segments of one transfer at the same time: one join.
TEST_F(Partial, TwoProcessesJoinOnce) {
    std::string big = pattern_bytes(400000, 3);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        for (const std::string& f : listing(in)) unlink((in + f).c_str());
        std::string id = "TWO-" + std::to_string(round);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Hooks in the child would only fill its own copies of the counters, which the parent
            // cannot see.
            queue_set_hooks(nullptr);
            // The child takes the odd segments and the parent the even ones, 50000 bytes each.
            // Either may store the last one and so do the join.
            for (unsigned n = 1; n <= 8; n += 2) store(n, 8, big, "two.bin", id.c_str());
            // Ends the child without running the rest of the test, exit handlers or a second flush
            // of copied output buffers.
            _exit(0);
        }
        for (unsigned n = 2; n <= 8; n += 2) store(n, 8, big, "two.bin", id.c_str());
        int status = 0;
        // The child may still be joining when the parent's loop is done, so the directories are
        // examined only after it has ended.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(listing(in), std::vector<std::string>{"two.bin"});
        EXPECT_TRUE(read_text(in + "two.bin") == big);
        EXPECT_EQ(listing(q), std::vector<std::string>{"partial.lck"});
    }
}

// A storing process killed at any moment: what it leaves is completed by the segments sent again,
// never joined with a hole or twice.
TEST_F(Partial, KilledAtAnyMomentLosesNothingMarked) {
    std::string big = pattern_bytes(3 * 1024 * 1024, 5);
    for (int round = 0; round < 16; round++) {
        SCOPED_TRACE(round);
        for (const std::string& f : listing(in)) unlink((in + f).c_str());
        for (const std::string& f : listing(q)) unlink((q + f).c_str());
        std::string id = "KILL-" + std::to_string(round);
        // The child writes a byte once it runs, so the pause below is measured from there and not
        // from the fork, whose delay varies.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            queue_set_hooks(nullptr);
            close(ready[0]);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            for (unsigned n = 1; n <= 4; n++) store(n, 4, big, "k.bin", id.c_str());
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes the read return 0
        // instead of blocking for good.
        close(ready[1]);
        char go;
        ASSERT_EQ(read(ready[0], &go, 1), 1);
        close(ready[0]);
        // Steps of 6 ms, from 0 in the first round to 90 ms in the last, spread the kill over the
        // writing of four segments of 786432 bytes.
        struct timespec pause = {0, long(round) * 6000000L}; // from before the first write to the join
        nanosleep(&pause, nullptr);
        kill(child, SIGKILL);
        // Waiting ensures that the process is gone and its byte-range locks are released before
        // the pass runs. The status is ignored, as the child may also have finished before the
        // kill.
        waitpid(child, nullptr, 0);
        // The restart: the pass, then every segment once more.
        partial_expire_and_retry();
        // If the child or the pass has already joined the file, nothing is sent again: further
        // segments would open a new transfer under the same id. For that reason the loop below
        // also stops as soon as a file appears.
        std::vector<std::string> joined = listing(in);
        if (joined.empty())
            for (unsigned n = 1; n <= 4 && listing(in).empty(); n++) store(n, 4, big, "k.bin", id.c_str());
        joined = listing(in);
        // Must be an ASSERT, since the next line reads the first element.
        ASSERT_EQ(joined.size(), 1u) << joined.size();
        EXPECT_EQ(joined[0], "k.bin");
        EXPECT_TRUE(read_text(in + "k.bin") == big);
        EXPECT_FALSE(exists(q + control_name(id) + ".bad"));
    }
}

} // namespace
