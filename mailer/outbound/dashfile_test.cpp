// Dash-named files: names with base-36 addresses, mail files sent as bundles or packets, queue-file
// lines queued and blanked after sending, a queue file its owner changed left alone, fuzzed queue files.
#include "mailer/outbound/dashfile.h"

#include "mailer/outbound/scan.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include <random>

namespace {

// Fixture that points the configured outbound at an empty directory under home, makes node
// 2:5020/100 the first own AKA, and reads back what a scan left in the queue. A test writes files
// into out, calls dashfile_scan, finds the entry by its node with entry_of and checks the records
// stored for it. What would follow a send is played by apply_actions, so no session is needed.
struct DashHome : QueueHome {
    std::string out, files;
    FtnAddress own{0, 2, 5020, 100, 0};
    // Heads of the chains records() has loaded. The pointers handed to a test point into these
    // chains, so they are freed in TearDown and not when the helper returns.
    std::vector<QueueRecord*> loaded;

    // The base part goes first because out and files are built on home. Both end in a slash, so
    // out + name gives the same path the scan forms, and the tests can compare paths as strings.
    void SetUp() override {
        QueueHome::SetUp();
        out = home + "/out/";
        files = home + "/f/";
        std::filesystem::create_directories(out);
        std::filesystem::create_directories(files);
        g_config.set_outbound_dir(out.c_str());
        g_config.akas = {own};
        address_set_tables(g_config.akas, {}, {});
    }
    // g_config outlives a test. Flags, mailer kind or AKAs left set here would change what the
    // next test's scan accepts.
    void TearDown() override {
        for (QueueRecord* r : loaded) queue_chain_free(r);
        g_config.akas.clear();
        g_config.set_flavour_flags(0);
        g_config.set_mailer_kind(0);
        QueueHome::TearDown();
    }
    std::string file(const std::string& name, const std::string& content = "data") {
        std::string p = files + name;
        write_bytes(p, std::vector<uint8_t>(content.begin(), content.end()));
        return p;
    }
    // Reads the entry's .tq file anew on each call, so it shows what is on disk at that moment.
    // Pointers from an earlier call belong to another copy and do not see later changes.
    std::vector<QueueRecord*> records(QueueEntry* e) {
        std::vector<QueueRecord*> v;
        loaded.push_back(queue_chain_load(queue_file_name(e->id, "tq").c_str()));
        for (QueueRecord* r = loaded.back(); r; r = r->next)
            if (r->type() != QREC_DEAD) v.push_back(r);
        return v;
    }
    std::vector<QueueRecord*> files_of(QueueEntry* e) {
        std::vector<QueueRecord*> v;
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_FILE_TO_SEND) v.push_back(r);
        return v;
    }
    // Runs the after-send actions in the order they were recorded, without sending anything. The
    // files to send are not touched by this step, only what the action records name.
    void apply_actions(QueueEntry* e) {
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_ACTION) queue_apply_action(r);
    }
    // Compares just node and point of an entry's first address, so a test has to give its
    // destinations different numbers in one of the two. Null means the scan queued nothing for
    // that address.
    QueueEntry* entry_of(uint16_t node, uint16_t point = 0) {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            if (e->node && e->node->addresses[0].node == node && e->node->addresses[0].point == point) return e;
        return nullptr;
    }
    static std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
};

// The limits of the parser. 1z is 1*36 + 35 = 71; 1ekf is 46656 + 14*1296 + 20*36 + 15 = 65535,
// the last value a u16 holds, so 1ekg is refused. Outside the POINT form the first dot must stand
// at index 8, which rules out one base-36 digit too few or too many. In c-0023VG.1.2 the extension
// is "1.2", and its dot is no digit.
TEST_F(DashHome, NamesAndTheirAddresses) {
    struct Case {
        const char* name;
        int ok;
        char letter;
        FtnAddress address;
    };
    // 5020 is 3VG in base 36.
    const Case cases[] = {
        {.name = "c-0023VG.1", .ok = 1, .letter = 'c', .address = {0, 2, 5020, 1, 0}},
        {.name = "Q-0023vg.1z", .ok = 1, .letter = 'q', .address = {0, 2, 5020, 71, 0}},
        {.name = "h-POINT.a", .ok = 1, .letter = 'h', .address = {0, 2, 5020, 100, 10}},
        {.name = "n-point.1ekf", .ok = 1, .letter = 'n', .address = {0, 2, 5020, 100, 65535}},
        {.name = "n-point.1ekg", .ok = 0, .letter = 0, .address = {}},
        {.name = "c-0023V.1", .ok = 0, .letter = 0, .address = {}},
        {.name = "c-0023VGG.1", .ok = 0, .letter = 0, .address = {}},
        {.name = "c-0023VG.", .ok = 0, .letter = 0, .address = {}},
        {.name = "c-0023VG", .ok = 0, .letter = 0, .address = {}},
        {.name = "c-0023V!.1", .ok = 0, .letter = 0, .address = {}},
        {.name = "cc0023VG.1", .ok = 0, .letter = 0, .address = {}},
        {.name = "c-0023VG.1.2", .ok = 0, .letter = 0, .address = {}},
    };
    for (const Case& c : cases) {
        char letter = 0;
        FtnAddress a;
        EXPECT_EQ(dashfile_parse(c.name, &letter, &a), c.ok) << c.name;
        // A refused name leaves letter unset, so there is nothing more to compare.
        if (!c.ok) continue;
        EXPECT_EQ(letter, c.letter) << c.name;
        EXPECT_EQ(compare_address(&a, &c.address), 0) << c.name;
    }
}

// The content decides between bundle and packet, the first letter decides the flavour, and every
// mail file carries the delete flag. The directory has a name that parses as node 4, so the
// missing entry at the end shows that the file type was checked and not just the name.
TEST_F(DashHome, MailFilesSentAsBundlesOrPacketsAndDeleted) {
    std::string bundle = out + "c-0023VG.1", packet = out + "n-0023VG.2", point = out + "h-POINT.3";
    write_bytes(bundle, bytes(std::string("PK\x03\x04", 4) + "zipped"));
    write_bytes(packet, bytes("not an archive"));
    write_bytes(point, bytes("PK"));
    std::filesystem::create_directories(out + "n-0023VG.4"); // a directory is no mail file
    dashfile_scan();
    struct Want {
        uint16_t node, point;
        std::string path;
        uint32_t kind;
        bool sendable;
    };
    const Want wants[] = {
        {.node = 1, .point = 0, .path = bundle, .kind = QF_BUNDLE, .sendable = false}, // crash without the crash bit
        {.node = 2, .point = 0, .path = packet, .kind = QF_PACKET, .sendable = true},
        {.node = 100, .point = 3, .path = point, .kind = QF_BUNDLE, .sendable = false}, // hold
    };
    for (const Want& w : wants) {
        QueueEntry* e = entry_of(w.node, w.point);
        ASSERT_NE(e, nullptr) << w.path;
        std::vector<QueueRecord*> f = files_of(e);
        ASSERT_EQ(f.size(), 1u) << w.path;
        EXPECT_EQ(std::string(f[0]->path), w.path);
        EXPECT_EQ(f[0]->file_flags() & (QF_BUNDLE | QF_PACKET | QF_DELETE), w.kind | QF_DELETE) << w.path;
        EXPECT_EQ((e->flags & QE_SENDABLE) != 0, w.sendable) << w.path;
    }
    EXPECT_EQ(entry_of(4), nullptr);
}

// Covers each way a line can end: queued as a file, queued as a request, or passed over. The lines
// differ in spacing and line ends on purpose, since the blanking patch depends on the exact offset
// and length of each line.
TEST_F(DashHome, QueueFileLinesQueuedAndBlankedOnceSent) {
    std::string a = file("a.zip"), b = file("b.zip"), c = file("c.zip"), d = file("d.zip");
    std::string q = out + "q-0023VG.1";
    const std::string lines[] = {
        "n T " + a + "\n",
        "n T " + b + " b.out K\r\n",
        "n T  " + c + "  c.out  T\n",
        "abc\n",                    // 4 characters or fewer
        "n F files.lst !secret\n",  // a request with its password
        "n F other.lst plain\n",    // the second word is no password
        "n X " + d + "\n",          // no such command
        "n T \n",                   // no first word
        "n T " + files + "none.zip\n", // nothing to send
    };
    std::string text;
    for (const std::string& l : lines) text += l;
    write_bytes(q, bytes(text));
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    dashfile_scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr);
    std::vector<QueueRecord*> f = files_of(e);
    std::vector<std::string> sent, requests;
    // A request also appears as a file to send, namely the packet that holds it. The two sorts are
    // told apart by looking for the requested names in the file's content.
    for (QueueRecord* r : f) {
        std::vector<uint8_t> body = read_bytes(r->path);
        std::string s(body.begin(), body.end());
        if (s.find("files.lst") != std::string::npos || s.find("other.lst") != std::string::npos)
            requests.push_back(s);
        else
            sent.push_back(r->path);
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], a);
    EXPECT_EQ(sent[1], b);
    EXPECT_EQ(sent[2], c);
    // The T lines stand before the F lines, so f[0] to f[2] are the records of a, b and c, and the
    // request packet comes after them. Moving the lines breaks these indexes.
    EXPECT_FALSE(f[0]->file_flags() & (QF_DELETE | QF_TRUNCATE));
    EXPECT_TRUE(f[1]->file_flags() & QF_DELETE);
    ASSERT_NE(f[1]->send_name, nullptr);
    EXPECT_EQ(std::string(f[1]->send_name), "b.out");
    EXPECT_TRUE(f[2]->file_flags() & QF_TRUNCATE);
    ASSERT_EQ(requests.size(), 1u) << "both requests go into one packet";
    EXPECT_NE(requests[0].find("files.lst !secret"), std::string::npos);
    EXPECT_NE(requests[0].find("other.lst"), std::string::npos);
    EXPECT_EQ(requests[0].find("other.lst plain"), std::string::npos);

    // After sending: every line that gave something is blanked where it stands; line ends stay.
    apply_actions(e);
    std::string want;
    for (size_t i = 0; i < std::size(lines); i++) {
        std::string l = lines[i];
        if (i <= 2 || i == 4 || i == 5) {
            size_t body = l.find_first_of("\r\n");
            l = std::string(body, ' ') + l.substr(body);
        }
        want += l;
    }
    EXPECT_EQ(read_bytes(q), bytes(want));
    EXPECT_TRUE(exists(q)) << "the queue file is the other mailer's";
}

// The flavour flags are left at 0 here, so queue_line returns before it makes a request and no
// entry comes into being.
TEST_F(DashHome, RequestLinesNeedTheRequestBit) {
    write_bytes(out + "q-0023VG.1", bytes("n F files.lst\n"));
    dashfile_scan();
    EXPECT_EQ(queue_first_entry(), nullptr);
}

TEST_F(DashHome, QueueFileChangedByItsOwnerIsLeftAlone) {
    std::string a = file("a.zip"), b = file("b.zip");
    std::string q = out + "q-0023VG.1";
    write_bytes(q, bytes("n T " + a + "\n"));
    dashfile_scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr);
    // Both names have the same length, so the line now at offset 0 differs from the expected one
    // in a single letter; a check of size alone would miss it. The line for a.zip still exists,
    // one line further down, but the patch is bound to its offset and does not search for it.
    std::vector<uint8_t> theirs = bytes("n T " + b + "\nn T " + a + "\n");
    write_bytes(q, theirs);
    apply_actions(e);
    EXPECT_EQ(read_bytes(q), theirs);
    EXPECT_NE(log_text().find("left alone"), std::string::npos);
}

TEST_F(DashHome, NoAttach) {
    g_config.set_mailer_kind(MAILER_DASH_FILES);
    std::string a = file("a.zip");
    FtnAddress to{0, 2, 5020, 1, 0};
    EXPECT_EQ(outbound_attach_file(a.c_str(), &to), 0);
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

// A bounded fuzz run over queue files: any bytes, lines of any length, NULs and lone carriage returns.
// The scan only reads: whatever it takes is changed later through the entry's patches.
TEST_F(DashHome, QueueFilesSurviveRandomBytes) {
    // A fixed seed gives the same files on every run, so the round number in a failure message is
    // enough to repeat it.
    std::mt19937 rng(2);
    std::string a = file("a.zip");
    std::string seed = "n T " + a + " x K\nc F f.lst !pw\n";
    const char alphabet[] = "nTFK !\r\n\t\0x/ab";
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    for (int round = 0; round < 200; round++) {
        std::string t = seed;
        // The alphabet holds a NUL in the middle. Its size is therefore taken with sizeof, less
        // one for the terminator; strlen would stop early and leave out the last characters.
        for (int i = 0; i < 6; i++) t[rng() % t.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        // Up to 2999 extra characters take the last line past the 1024 the scan accepts in some
        // rounds.
        if (round % 7 == 0) t.append(rng() % 3000, 'x');
        // The new size can be 0, so an empty queue file may turn up too.
        if (round % 3 == 0) t.resize(rng() % (t.size() + 1));
        write_bytes(out + "q-0023VG.1", bytes(t));
        dashfile_scan();
        ASSERT_EQ(read_bytes(out + "q-0023VG.1"), bytes(t)) << "round " << round;
        // Entries are not cleared between rounds, so patches recorded for earlier contents also
        // run against the present file, which they often no longer match.
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) apply_actions(e);
    }
}

} // namespace
