// fidoque.dat and qqueue.dat: fixtures typed from the record tables, scanned into the queue, patched
// after sending, a record moved by its owner left alone, and bounded fuzz runs of both parsers.
#include "mailer/outbound/recqueue.h"

#include "mailer/outbound/listfile.h"
#include "mailer/outbound/nodedir.h"

#include "mailer/outbound/scan.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include <algorithm>
#include <random>
#include <utime.h>

namespace {

// Checks the record queues, and with them the per-node directories and list files, by writing real
// files under the fixture's home, scanning them and comparing the queue, the log and the bytes
// left on disk. Expected records are built from literal offsets rather than through the record
// structs, so a wrong offset in a struct shows up as a mismatch. Sending is not run: the tests
// load the after-send actions of an entry and apply them directly, which lets them change the file
// between scan and patch. Configuration is global, so a test that sets flavour flags puts them
// back to 0 at its end.
static_assert(FidoqueRecord::SIZE == 128);
static_assert(QqueueRecord::SIZE == 230);

// A fidoque.dat record typed at its offsets: path at 0, address text at 80, flags at 105 and 106.
std::vector<uint8_t> fidoque_record(const std::string& path, const std::string& address, uint8_t flags, uint8_t flags2 = 0) {
    std::vector<uint8_t> r(128, 0);
    // A path of 80 characters or more fills the field and leaves no NUL. The address is copied
    // unbounded and has to fit its 25 bytes.
    memcpy(r.data(), path.data(), std::min<size_t>(path.size(), 80));
    memcpy(r.data() + 80, address.data(), address.size());
    r[105] = flags;
    r[106] = flags2;
    return r;
}
// The bytes a sent record is expected to become: zeros except 0x41, the two done bits, at 105.
std::vector<uint8_t> fidoque_done() {
    std::vector<uint8_t> r(128, 0);
    r[105] = 0x41;
    return r;
}

// A qqueue.dat record typed at its offsets: zone, net, node, point at 0, type 8, flags 9, names at 11.
std::vector<uint8_t> qqueue_record(uint16_t node, uint8_t type, uint8_t flags, const std::string& names,
                                   const std::string& password = "") {
    std::vector<uint8_t> r(230, 0);
    // Each number is stored low byte first: net 5020 is 0x139C and becomes 9C 13.
    const uint16_t a[4] = {2, 5020, node, 0};
    for (int i = 0; i < 4; i++) {
        r[2 * i] = uint8_t(a[i]);
        r[2 * i + 1] = uint8_t(a[i] >> 8);
    }
    r[8] = type;
    r[9] = flags;
    // Names may be 150 characters at most: they fill bytes 12 to 161, and 162 already holds the
    // password length.
    r[11] = uint8_t(names.size());
    memcpy(r.data() + 12, names.data(), names.size());
    r[162] = uint8_t(password.size());
    memcpy(r.data() + 163, password.data(), password.size());
    return r;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One file waiting to be sent, joined with the node and the sendable state of the entry it belongs
// to.
struct Queued {
    uint16_t node;
    std::string path;
    uint32_t file_flags;
    bool sendable;
};

struct RecordQueueHome : QueueHome {
    std::string out, files;
    FtnAddress own{0, 2, 5020, 100, 0};
    // Heads of the chains loaded by records(). The tests hold pointers into these chains, so they
    // are freed in TearDown and not earlier.
    std::vector<QueueRecord*> loaded;

    void SetUp() override {
        // The base set-up comes first because the paths below are built from home.
        QueueHome::SetUp();
        out = home + "/out/";
        files = home + "/f/";
        std::filesystem::create_directories(out);
        std::filesystem::create_directories(files);
        g_config.set_outbound_dir(out.c_str());
        g_config.set_second_mailer_dir(files.c_str());
        g_config.akas = {own};
        address_set_tables(g_config.akas, {}, {});
    }
    void TearDown() override {
        // The configuration outlives the test, so the addresses and the bare-name directory set
        // for it are cleared here along with the chains.
        for (QueueRecord* r : loaded) queue_chain_free(r);
        g_config.akas.clear();
        queue_clear_bare_name_dir();
        QueueHome::TearDown();
    }
    std::string file(const std::string& name) {
        std::string p = files + name;
        write_bytes(p, {'d', 'a', 't', 'a'});
        struct utimbuf u;
        // Access and modification times are put a minute back, so the file does not look as if it
        // were just written.
        u.actime = u.modtime = time(nullptr) - 60;
        utime(p.c_str(), &u);
        return p;
    }
    std::vector<QueueRecord*> records(QueueEntry* e) {
        std::vector<QueueRecord*> v;
        // Loads the entry's queue file from disk on each call, so a repeated call gives new
        // records and leaves pointers from earlier calls valid.
        loaded.push_back(queue_chain_load(queue_file_name(e->id, "tq").c_str()));
        for (QueueRecord* r = loaded.back(); r; r = r->next)
            if (r->type() != QREC_DEAD) v.push_back(r);
        return v;
    }
    std::vector<Queued> queued() {
        std::vector<Queued> v;
        // The result follows the order of the entries and, within one, of its records; the tests
        // index into it on that basis.
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            for (QueueRecord* r : records(e))
                if (r->type() == QREC_FILE_TO_SEND)
                    v.push_back({e->node ? e->node->addresses[0].node : uint16_t(0), r->path, r->file_flags(),
                                 (e->flags & QE_SENDABLE) != 0});
        return v;
    }
    // What finished sends do with the after-send actions: of the files first, the record's last.
    void apply_actions(QueueEntry* e) {
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_ACTION) queue_apply_action(r);
    }
    void apply_all() {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) apply_actions(e);
    }
};

TEST_F(RecordQueueHome, FidoqueRecordsQueuedWithTheirModesAndFlavours) {
    std::string a = file("a.zip"), b = file("b.txt"), bundle = file("0000ffff.mo0"), kept = file("kept.txt");
    std::string list = out + "fidoque.dat";
    // The five records start at 2, 130, 258, 386 and 514. The first gives two files and the third
    // one, which makes the three expected below; the done, empty and request records give none.
    std::vector<uint8_t> image = cat({{3, 0},
                                      fidoque_record(a + " " + b, "2:5020/1", 0x04 | 0x10),
                                      fidoque_record(kept, "2:5020/1", 0x41), // done: passed over
                                      fidoque_record(bundle, "2:5020/2", 0x04 | 0x08),
                                      fidoque_record("", "", 0),
                                      fidoque_record(kept, "2:5020/3", 0x02)}); // a request without the request bit
    write_bytes(list, image);
    // With the crash bit alone, the crash record can be sent, the hold record waits, and the
    // request is passed over.
    g_config.set_flavour_flags(FLAVOUR_SEND_CRASH);
    fidoque_scan();
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].path, a);
    EXPECT_EQ(q[1].path, b);
    EXPECT_EQ(q[0].node, 1);
    EXPECT_TRUE(q[0].file_flags & QF_DELETE);
    EXPECT_TRUE(q[1].file_flags & QF_DELETE);
    EXPECT_TRUE(q[0].sendable) << "crash is sent under the rule's crash bit";
    EXPECT_EQ(q[2].path, bundle);
    EXPECT_EQ(q[2].node, 2);
    EXPECT_TRUE(q[2].file_flags & QF_TRUNCATE) << "a mail bundle is cut, not deleted";
    EXPECT_FALSE(q[2].sendable) << "hold without the rule's hold bit";

    apply_all();
    std::vector<uint8_t> want = image;
    std::vector<uint8_t> done = fidoque_done();
    // The first and third records, at 2 and 258, turn into done marks. The other three must keep
    // their bytes exactly.
    std::copy(done.begin(), done.end(), want.begin() + 2);
    std::copy(done.begin(), done.end(), want.begin() + 2 + 2 * 128);
    EXPECT_EQ(read_bytes(list), want);
    g_config.set_flavour_flags(0);
}

TEST_F(RecordQueueHome, FidoqueRecordMovedByItsOwnerIsLeftAlone) {
    std::string a = file("a.zip"), b = file("b.zip"), other = file("other.zip");
    std::string list = out + "fidoque.dat";
    write_bytes(list, cat({{3, 0}, fidoque_record(a + " " + b, "2:5020/1", 0x04)}));
    fidoque_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    // The other mailer compacts its file: another record now stands at the offset.
    std::vector<uint8_t> theirs = cat({{3, 0}, fidoque_record(other + " " + other, "2:5020/7", 0x04)});
    // The rewrite falls between scan and patch. The actions that blank single names have to hold
    // back as well as the closing one, or the comparison of the whole file fails.
    write_bytes(list, theirs);
    apply_actions(e);
    EXPECT_EQ(read_bytes(list), theirs);
    EXPECT_NE(log_text().find("left alone"), std::string::npos);
}

TEST_F(RecordQueueHome, FidoqueOfAnotherVersionIsNotScanned) {
    // The record itself is good, so the header word 2 is the sole reason for an empty queue.
    write_bytes(out + "fidoque.dat", cat({{2, 0}, fidoque_record(file("a.zip"), "2:5020/1", 0)}));
    fidoque_scan();
    EXPECT_EQ(queue_first_entry(), nullptr);
    EXPECT_NE(log_text().find("version 3"), std::string::npos);
}

TEST_F(RecordQueueHome, FidoqueAttachWritesTheRecordAndTheVersionOfANewFile) {
    std::string a = file("a.zip");
    FtnAddress to{0, 2, 5020, 1, 0};
    ASSERT_EQ(fidoque_attach(a.c_str(), &to), 1);
    // The attach writes the flags as the word 0x00A4, which puts A4 at 105 and 0 at 106. The new
    // file has 2 + 128 = 130 bytes.
    std::vector<uint8_t> want = cat({{3, 0}, fidoque_record(a, "2:5020/1", 0xA4)});
    EXPECT_EQ(read_bytes(out + "fidoque.dat"), want);
    FtnAddress point{0, 2, 5020, 1, 5};
    ASSERT_EQ(fidoque_attach(a.c_str(), &point), 1);
    // The file is no longer empty, so the second attach adds its record and no second version
    // word.
    want = cat({want, fidoque_record(a, "2:5020/1.5", 0xA4)});
    EXPECT_EQ(read_bytes(out + "fidoque.dat"), want);
    // The field is 80 bytes wide and needs one for the NUL, so 79 characters is the limit. The
    // refusal must leave the file as it was.
    EXPECT_EQ(fidoque_attach(std::string(80, 'x').c_str(), &to), 0) << "no room for the path";
    EXPECT_EQ(read_bytes(out + "fidoque.dat"), want);
    // What we attach is read back as a file to delete after sending.
    fidoque_scan();
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 2u);
    for (const Queued& k : q) EXPECT_TRUE(k.file_flags & QF_DELETE);
}

TEST_F(RecordQueueHome, QqueueNamesBlankedOneByOneThenTheRecordCleared) {
    std::string a = file("a.zip"), b = file("0000ffff.we1");
    std::string list = out + "qqueue.dat";
    // The same bundle stands second in a record with the delete flag and first in one without it,
    // so both ways of choosing the mode are seen. The middle record has length 0 and is passed
    // over.
    std::vector<uint8_t> image = cat({qqueue_record(1, 3, 0x10, a + " " + b), qqueue_record(2, 3, 0, "", ""),
                                      qqueue_record(2, 3, 0, b)});
    write_bytes(list, image);
    qqueue_scan();
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].path, a);
    EXPECT_TRUE(q[0].file_flags & QF_DELETE);
    EXPECT_EQ(q[1].path, b);
    EXPECT_EQ(q[2].node, 2);
    EXPECT_TRUE(q[2].file_flags & QF_TRUNCATE) << "a bundle named first is cut";

    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    std::vector<QueueRecord*> acts;
    for (QueueRecord* r : records(e))
        if (r->type() == QREC_ACTION) acts.push_back(r);
    // The actions come in the order they were queued, and the steps below rely on that.
    ASSERT_EQ(acts.size(), 3u); // a, b, the record
    queue_apply_action(acts[0]);
    std::vector<uint8_t> want = image;
    // The first name starts at byte 12, after its length byte, and is overwritten for its own
    // length; the separating blank and the second name stay.
    std::fill(want.begin() + 12, want.begin() + 12 + long(a.size()), ' ');
    EXPECT_EQ(read_bytes(list), want);
    queue_apply_action(acts[1]);
    // By now both names are blanks, so the closing patch matches only because blanks over sent
    // names count as the record. It then zeroes these 230 bytes, and the two records behind them
    // stay.
    queue_apply_action(acts[2]);
    std::fill(want.begin(), want.begin() + 230, 0);
    EXPECT_EQ(read_bytes(list), want);
}

TEST_F(RecordQueueHome, QqueueRecordMovedByItsOwnerIsLeftAlone) {
    std::string a = file("a.zip"), c = file("c.zip");
    std::string list = out + "qqueue.dat";
    write_bytes(list, qqueue_record(1, 3, 0, a));
    qqueue_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    struct Case {
        const char* what;
        std::vector<uint8_t> theirs;
    };
    // Node 32 is 0x20, the code of a blank. A check that took blanks anywhere in the record, and
    // not just over the names, would wrongly accept the last case.
    const Case cases[] = {
        {.what = "another node", .theirs = qqueue_record(2, 3, 0, a)},
        {.what = "other names", .theirs = qqueue_record(1, 3, 0, c)},
        {.what = "blanks over another node's names", .theirs = qqueue_record(32, 3, 0, std::string(a.size(), ' '))},
    };
    for (const Case& k : cases) {
        write_bytes(list, k.theirs);
        // The same actions are tried on each replacement, and one that wrote anything would change
        // the bytes compared next.
        apply_actions(e);
        EXPECT_EQ(read_bytes(list), k.theirs) << k.what;
    }
}

TEST_F(RecordQueueHome, QqueueAttachAndItsRequests) {
    std::string a = file("a.zip");
    FtnAddress to{0, 2, 5020, 1, 0};
    ASSERT_EQ(qqueue_attach(a.c_str(), &to), 1);
    EXPECT_EQ(read_bytes(out + "qqueue.dat"), qqueue_record(1, 3, 0x10, a));
    // 150 characters would fill the names field exactly, but the attach stops at 149. The size
    // check shows that no second record was added.
    EXPECT_EQ(qqueue_attach(std::string(150, 'x').c_str(), &to), 0);
    EXPECT_EQ(read_bytes(out + "qqueue.dat").size(), 230u);

    // A request: only with the request bit, or when its flavour says held or crash.
    write_bytes(out + "qqueue.dat", qqueue_record(1, 1, 0, "files.lst", "secret"));
    qqueue_scan();
    EXPECT_EQ(queue_first_entry(), nullptr);
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    qqueue_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 1u);
    // The queued file is the netmail made for the request. Its text must hold the name, a blank,
    // and the password behind an exclamation mark.
    std::vector<uint8_t> p = read_bytes(q[0].path);
    EXPECT_NE(std::string(p.begin(), p.end()).find("files.lst !secret"), std::string::npos);
    g_config.set_flavour_flags(0);
}

// Bounded fuzz runs: random and mutated images must not read past a record, whatever its counts say.
TEST_F(RecordQueueHome, ParsersSurviveRandomAndMutatedImages) {
    // The fixed seed gives the same images on each run, so a failing round can be repeated.
    std::mt19937 rng(24);
    std::string a = file("a.zip");
    std::vector<uint8_t> fq = cat({{3, 0}, fidoque_record(a + " " + a, "2:5020/1", 0x04)});
    std::vector<uint8_t> qq = qqueue_record(1, 3, 0, a + " " + a, "pw");
    // Just a name to hand to the parsers: the images are passed from memory and this test applies
    // no patches.
    std::string list = out + "fuzz.dat";
    for (int round = 0; round < 400; round++) {
        std::vector<uint8_t> f = fq, q = qq;
        for (int i = 0; i < 8; i++) {
            // Both images are fresh copies at this point and so not empty, which keeps the
            // remainder from dividing by zero; the cuts come after this.
            f[rng() % f.size()] = uint8_t(rng());
            q[rng() % q.size()] = uint8_t(rng());
        }
        if (round % 4 == 0) {
            // The new length runs from 0 up to the full size, so an image may end inside the
            // header or in the middle of a record.
            f.resize(rng() % (f.size() + 1));
            q.resize(rng() % (q.size() + 1));
        }
        // Full-width fields with no NUL and counts at their largest.
        if (round % 5 == 0) {
            std::fill(f.begin() + 2, f.begin() + std::min<long>(long(f.size()), 130), 'x');
            // Both count bytes claim 255 characters, more than either field holds. The size test
            // makes sure byte 162 is still there after a cut.
            if (q.size() > 162) q[11] = q[162] = 0xFF;
        }
        fidoque_scan_image(f.data(), f.size(), list.c_str());
        qqueue_scan_image(q.data(), q.size(), list.c_str());
    }
    QqueueRecord r;
    r.bytes[QqueueRecord::NAMES] = 0xFF;
    r.bytes[QqueueRecord::PASSWORD] = 0xFF;
    // The counts are held to the fields: 150 for the names, and for the password the 67 bytes from
    // 163 to the end of the record.
    EXPECT_EQ(r.names().size(), 150u);
    EXPECT_EQ(r.password().size(), 230u - 163u);
}

TEST(NodeDirNames, BothFormsAndTheirLimits) {
    struct Case {
        const char* name;
        int ok;
        FtnAddress address;
        bool hold;
    };
    // The dotted form needs four numbers and a letter, so names with three or five numbers fail.
    // 70000 does not fit 16 bits, and w to z lie beyond v, the last base-32 digit.
    const Case cases[] = {
        {.name = "2.5020.1.0.h", .ok = 1, .address = {0, 2, 5020, 1, 0}, .hold = true},
        {.name = "2.5020.1.3.N", .ok = 1, .address = {0, 2, 5020, 1, 3}, .hold = false},
        {.name = "024SS001.xyz", .ok = 1, .address = {0, 2, 5020, 1, 0}, .hold = false}, // base 32: 4SS = 5020
        {.name = "2.5020.1.h", .ok = 0, .address = {}, .hold = false},
        {.name = "2.5020.1.0.1.h", .ok = 0, .address = {}, .hold = false},
        {.name = "2.70000.1.0.h", .ok = 0, .address = {}, .hold = false},
        {.name = ".2.5020.1.0", .ok = 0, .address = {}, .hold = false},
        {.name = "0wxyz001.abc", .ok = 0, .address = {}, .hold = false},
    };
    for (const Case& c : cases) {
        FtnAddress a;
        bool hold;
        EXPECT_EQ(nodedir_parse(c.name, &a, &hold), c.ok) << c.name;
        // The address and hold flag of a refused name are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(compare_address(&a, &c.address), 0) << c.name;
        EXPECT_EQ(hold, c.hold) << c.name;
    }
}

TEST_F(RecordQueueHome, NodeDirFilesSentAndDeletedHeldByTheirName) {
    std::string held = out + "2.5020.1.0.h/", plain = out + "2.5020.2.0.n/";
    // A subdirectory inside a node directory must not be queued as a file; the count of two below
    // would show it.
    std::filesystem::create_directories(held + "sub");
    std::filesystem::create_directories(plain);
    write_bytes(held + "a.zip", {'x'});
    write_bytes(plain + "b.zip", {'x'});
    // A link to a directory elsewhere is no per-node directory: its files are not ours to delete.
    std::filesystem::create_directory_symlink(files, out + "2.5020.3.0.n");
    file("c.zip");
    nodedir_scan();
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 2u);
    for (const Queued& k : q) {
        EXPECT_TRUE(k.file_flags & QF_DELETE) << k.path;
        // Node 1 is held by the .h ending of its directory, while node 2, under .n, can go out.
        EXPECT_EQ(k.sendable, k.node == 2) << k.path;
    }
}

TEST_F(RecordQueueHome, ListFilesByLetterAndTheListDeletedAfterSending) {
    std::string cut = file("cut.txt"), del = file("del.txt"), keep = file("keep.txt"), bundle = file("0000ffff.mo0");
    // Both forms of a name without a domain: with the trailing dot and without.
    std::string hold = out + "H.2.5020.1.0.";
    // The first character chooses what happens after sending: ~ cuts the file, ^ deletes it, and a
    // plain name is kept. One line ends in CR LF to show that the CR does not stay in the name.
    std::string lines = "~" + cut + "\n^" + del + "\r\n" + keep + "\n";
    write_bytes(hold, std::vector<uint8_t>(lines.begin(), lines.end()));
    std::string arc = out + "A.2.5020.2.0";
    // An A file is not a list: it is itself the bundle to send, so its own path is expected in the
    // queue.
    std::filesystem::copy_file(bundle, arc);
    write_bytes(out + "X.2.5020", {'x'}); // not a list file's name
    listfile_scan();
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 4u);
    // The directory's order decides which address comes first.
    if (q[0].path == arc) std::rotate(q.begin(), q.begin() + 1, q.end());
    EXPECT_EQ(q[0].path, cut);
    EXPECT_TRUE(q[0].file_flags & QF_TRUNCATE);
    EXPECT_EQ(q[1].path, del);
    EXPECT_TRUE(q[1].file_flags & QF_DELETE);
    EXPECT_EQ(q[2].path, keep);
    EXPECT_FALSE(q[2].file_flags & (QF_DELETE | QF_TRUNCATE));
    EXPECT_FALSE(q[0].sendable) << "hold without the rule's hold bit";
    EXPECT_EQ(q[3].path, arc);
    EXPECT_EQ(q[3].node, 2);
    EXPECT_TRUE(q[3].file_flags & QF_BUNDLE);
    EXPECT_TRUE(q[3].file_flags & QF_DELETE);
    apply_all();
    EXPECT_FALSE(exists(hold)) << "the list goes once its files were sent";
    EXPECT_TRUE(exists(keep));
}

TEST_F(RecordQueueHome, ListFileNamesAndAttach) {
    struct Case {
        const char* name;
        int ok;
        char letter;
        FtnAddress address;
    };
    // The letter is returned in upper case, and the trailing dot may be missing. Refused are a
    // missing point, a point that is no number, a net above 16 bits and two letters in front.
    const Case cases[] = {
        {.name = "h.2.5020.1.0.", .ok = 1, .letter = 'H', .address = {0, 2, 5020, 1, 0}},
        {.name = "N.2.5020.1.7", .ok = 1, .letter = 'N', .address = {0, 2, 5020, 1, 7}},
        {.name = "N.2.5020.1", .ok = 0, .letter = 0, .address = {}},
        {.name = "N.2.5020.1.x", .ok = 0, .letter = 0, .address = {}},
        {.name = "N.2.99999.1.0.", .ok = 0, .letter = 0, .address = {}},
        {.name = "NN.2.5020.1.0.", .ok = 0, .letter = 0, .address = {}},
    };
    for (const Case& c : cases) {
        char letter = 0;
        FtnAddress a;
        EXPECT_EQ(listfile_parse(c.name, &letter, &a), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(letter, c.letter) << c.name;
        EXPECT_EQ(compare_address(&a, &c.address), 0) << c.name;
    }
    std::string a = file("a.zip");
    FtnAddress to{0, 2, 5020, 1, 0};
    ASSERT_EQ(listfile_attach(a.c_str(), &to), 1);
    // The second attach must add a line to the existing list, not replace it; each line carries ^
    // so that the file is deleted after sending.
    ASSERT_EQ(listfile_attach(a.c_str(), &to), 1);
    std::vector<uint8_t> got = read_bytes(out + "N.2.5020.1.0.");
    std::string want = "^" + a + "\n^" + a + "\n";
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

} // namespace
