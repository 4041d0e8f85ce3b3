/*
 * Tests packet headers, packet recognition, the scanner and the search for the last whole message,
 * mostly on packets built in a temporary directory and partly on fixture bytes. A scan test writes
 * a packet, runs the scanner with a callback that notes what it is shown and decides what to take,
 * then checks both the notes and the bytes left on disk. Later tests put the same scanner under
 * stress: a foreign lock, two threads on one packet, a process killed during the rewrite, and
 * random damage. The callbacks get their state through the cookie pointer, so a result object must
 * outlive the scan it is passed to.
 */
#include "mailer/packet/packet.h"
#include "mailer/packet/packet_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives a test its own directory, so packets with the same file name in different tests do not
// meet.
class Packets : public testing::Test {
  protected:
    TempDir dir;
    // The settings are reached through a global accessor and one test switches packet keeping on,
    // so the option is put back to off before a test starts.
    void SetUp() override {
        set_test_tables();
        ftn_settings().keep_scanned_packets = false;
    }
};

// What a scan showed, as parallel vectors: index i in each belongs to the i-th message handed
// over. Nothing clears them, so a second scan with the same object appends to the first one's
// results.
struct Seen {
    std::vector<std::string> subjects;
    std::vector<FtnAddress> origins, destinations, packet_origins;
    std::vector<std::string> areas, passwords, texts;
    std::vector<uint32_t> numbers, attributes;
    // 1-based numbers of the messages to take; take_all takes every one.
    std::vector<uint32_t> take;
    // Wins over the take list, which is then not consulted.
    bool take_all = false;
};

// The callback of the single-threaded tests. It copies what it needs out of the message, so the
// checks can run after the scan has returned, and its result tells the scanner whether to drop the
// message.
int record(FtnMessage* m, const FtnAddress* origin, void* cookie) {
    Seen* s = static_cast<Seen*>(cookie);
    s->subjects.push_back(m->header.subject());
    s->origins.push_back(m->origin);
    s->destinations.push_back(m->destination);
    s->packet_origins.push_back(*origin);
    // A message without an area has a null pointer here, from which a std::string must not be
    // built; the empty string stands for it in the checks.
    s->areas.push_back(m->area ? m->area : "");
    s->passwords.push_back(m->packet_password);
    s->numbers.push_back(m->number);
    s->attributes.push_back(m->attributes);
    // Reading the text moves the scanner's own file, which the callback contract allows. The
    // scanner must therefore find the next message by itself and not rely on where the callback
    // stopped.
    std::string text(m->text_length, 0);
    file_read(text.data(), 1, text.size(), m->file);
    s->texts.push_back(text);
    if (s->take_all) return 1;
    for (uint32_t n : s->take)
        if (n == m->number) return 1;
    return 0;
}

// Compares the domain as well, so an address whose domain was not filled in as expected does not
// pass.
bool same_address(const FtnAddress& a, const FtnAddress& b) {
    return a.domain == b.domain && a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// One message with little set, one echo message with an area, and one with its own destination.
// The distinct subjects let a test tell which of them survived a rewrite.
std::vector<TestMessage> three_messages() {
    std::vector<TestMessage> m(3);
    m[0].subject = "first";
    m[1].subject = "second";
    m[1].area = "TEST.ECHO";
    m[1].attributes = WRITE_ECHO;
    m[2].subject = "third";
    // The point 4 must come back even from a type 2 packet, whose header has no room for points,
    // so it has to travel in the message itself.
    m[2].destination = FtnAddress{0, 1, 2, 3, 4};
    return m;
}

TEST_F(Packets, WrittenHeadersMatchTheHandTypedFixtures) {
    std::string expected22 = fixture_bytes("type22.hex");
    std::string expectedp2k = fixture_bytes("p2k.hex");
    // Strictly greater, because the fixtures hold a message behind the header; it also guarantees
    // that the substr calls below get full-length headers.
    ASSERT_GT(expected22.size(), 58u);
    ASSERT_GT(expectedp2k.size(), 129u);
    std::string path = dir / "h.pkt";
    BufferedFile* f = file_open(path.c_str(), "wbc");
    FtnAddress o{1, 2, 5020, 2, 7}, d{1, 2, 5020, 1, 0};
    // Both headers go into one file, one after the other, since the writer starts at the current
    // position: the 2.2 header fills bytes 0 to 57 and the P2K header bytes 58 to 186.
    ASSERT_EQ(pkt_write_header(f, PKT_TYPE22, &o, &d, "PKTPW"), 1);
    ASSERT_EQ(pkt_write_header(f, PKT_P2K, &o, &d, "PKTPW"), 1);
    file_close(f);
    std::string written = read_text(path);
    ASSERT_EQ(written.size(), 58u + 129u);
    // A comparison of whole headers works because neither kind carries the current date: 2.2 uses
    // the date words for points and reserved space, and P2K has fixed marks.
    EXPECT_EQ(written.substr(0, 58), expected22.substr(0, 58));
    EXPECT_EQ(written.substr(58), expectedp2k.substr(0, 129));
}

TEST_F(Packets, Type2AndPlusHeadersCarryTheirFields) {
    std::string path = dir / "h.pkt";
    FtnAddress o{0, 2, 5020, 2, 7}, d{0, 3, 40, 5, 6};
    for (int kind : {PKT_TYPE2, PKT_TYPE2PLUS}) {
        BufferedFile* f = file_open(path.c_str(), "wbc");
        pkt_write_header(f, kind, &o, &d, "LONGPASSWORD");
        file_close(f);
        std::string s = read_text(path);
        ASSERT_EQ(s.size(), 58u);
        // The header struct is a plain byte array, so it can be laid over the string at any
        // alignment; it points into s and is valid only as long as s is unchanged.
        const PacketHeader* h = reinterpret_cast<const PacketHeader*>(s.data());
        EXPECT_EQ(pkt_kind(path.c_str(), h->bytes, 58), kind);
        EXPECT_EQ(h->packet_type(), 2);
        EXPECT_EQ(h->product_code(), 0xFE);
        EXPECT_EQ(h->major_revision(), 2);
        EXPECT_EQ(h->orig_zone(), 2);
        EXPECT_EQ(h->dest_zone(), 3);
        EXPECT_EQ(s.substr(26, 8), "LONGPASS"); // 8 bytes, no room for a NUL
        // The date comes from the time of the run, so only a lower bound can be tested. It also
        // shows that the full year is stored, not two digits.
        EXPECT_GE(h->year(), 2024);
        if (kind == PKT_TYPE2PLUS) {
            // The capability word is stored twice, the second time with its bytes swapped: 0x0001
            // becomes 0x0100. The recogniser compares the two to tell 2+ from plain type 2.
            EXPECT_EQ(h->capability(), 0x0001);
            EXPECT_EQ(h->capability_swapped(), 0x0100);
            EXPECT_EQ(h->minor_revision(), 26);
            EXPECT_EQ(h->orig_point_plus(), 7);
            EXPECT_EQ(h->dest_point_plus(), 6);
        } else {
            // Bytes 38 to 57, the 20 after the zones, belong to the later variants and must stay
            // zero in plain type 2, or a reader could take them for 2+ fields.
            EXPECT_EQ(s.substr(38, 20), std::string(20, '\0'));
        }
        // Both addresses were written with domain 0 and these headers have no domain field, so the
        // domain read back has to be derived from the zone.
        FtnAddress ro, rd;
        pkt_header_addresses(h, kind, &ro, &rd);
        EXPECT_EQ(ro.point, kind == PKT_TYPE2PLUS ? 7 : 0);
        EXPECT_EQ(ro.domain, 1); // zone 2's domain
        EXPECT_EQ(rd.zone, 3);
    }
}

TEST_F(Packets, KindIsToldFromNameAndHeader) {
    PacketHeader plus{};
    plus.set_packet_type(2);
    plus.set_capability(1);
    plus.set_capability_swapped(0x0100);
    // The swapped copy of 1 would be 0x0100; with 0x0200 the pair disagrees and the header counts
    // as plain type 2. The two origin zones differ, 4 and 9, to show which one is then read.
    PacketHeader mismatch = plus;
    mismatch.set_capability_swapped(0x0200);
    mismatch.set_orig_zone(4);
    mismatch.set_orig_zone_plus(9);
    // Keeps the matching capability pair and adds sub-version 2 in the baud word, so the case
    // proves that the 2.2 test comes before the 2+ test.
    PacketHeader twotwo = plus;
    twotwo.set_baud(2);
    PacketHeader plain{};
    plain.set_packet_type(2);
    PacketHeader other = plain;
    other.set_packet_type(3);
    // The arrays end in a NUL that is not part of the signature, hence the length 3 in the cases.
    const uint8_t p2k[] = "P2K", lower[] = "p2k", bad[] = "PKT";
    struct Case {
        const char* name;
        const char* path;
        const uint8_t* bytes;
        size_t length;
        int kind;
    } cases[] = {
        {.name = "2", .path = "a.pkt", .bytes = plain.bytes, .length = 58, .kind = PKT_TYPE2},
        {.name = "2+", .path = "a.pkt", .bytes = plus.bytes, .length = 58, .kind = PKT_TYPE2PLUS},
        {.name = "copy differs", .path = "a.pkt", .bytes = mismatch.bytes, .length = 58, .kind = PKT_TYPE2},
        {.name = "2.2", .path = "a.pkt", .bytes = twotwo.bytes, .length = 58, .kind = PKT_TYPE22},
        {.name = "type 3", .path = "a.pkt", .bytes = other.bytes, .length = 58, .kind = PKT_NONE},
        {.name = "short", .path = "a.pkt", .bytes = plain.bytes, .length = 57, .kind = PKT_NONE},
        {.name = ".P2K", .path = "A.P2K", .bytes = p2k, .length = 3, .kind = PKT_P2K},
        {.name = ".p2k", .path = "a.p2k", .bytes = lower, .length = 3, .kind = PKT_P2K},
        {.name = "p2k name, no magic", .path = "a.p2k", .bytes = bad, .length = 3, .kind = PKT_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(pkt_kind(c.path, c.bytes, c.length), c.kind) << c.name;
    FtnAddress o, d;
    pkt_header_addresses(&mismatch, PKT_TYPE2, &o, &d);
    EXPECT_EQ(o.zone, 4); // zones from 34/36, no points
    EXPECT_EQ(o.point, 0);
}

TEST_F(Packets, Type22FixtureScansWithItsFields) {
    std::string path = dir / "00000001.pkt";
    write_text(path, fixture_bytes("type22.hex"));
    Seen seen;
    pkt_scan_messages(path.c_str(), record, 0, &seen);
    ASSERT_EQ(seen.subjects.size(), 1u);
    EXPECT_EQ(seen.subjects[0], "Hello");
    EXPECT_TRUE(same_address(seen.packet_origins[0], FtnAddress{1, 2, 5020, 2, 7}));
    EXPECT_TRUE(same_address(seen.origins[0], FtnAddress{1, 2, 5020, 2, 7})); // INTL + FMPT
    EXPECT_TRUE(same_address(seen.destinations[0], FtnAddress{1, 2, 5020, 1, 0}));
    EXPECT_EQ(seen.passwords[0], "PKTPW");
    // In a type 2.2 packet the text length includes the closing NUL, so the text is 10 bytes; the
    // same text in the P2K fixture is 9 bytes without it.
    EXPECT_EQ(seen.texts[0], std::string("Hi there\r\0", 10));
    EXPECT_EQ(read_text(path), fixture_bytes("type22.hex")); // kept: unchanged
}

TEST_F(Packets, P2kFixtureScansWithItsFields) {
    std::string path = dir / "00000001.p2k";
    write_text(path, fixture_bytes("p2k.hex"));
    Seen seen;
    seen.take_all = true;
    pkt_scan_messages(path.c_str(), record, 0, &seen);
    ASSERT_EQ(seen.subjects.size(), 1u);
    EXPECT_EQ(seen.subjects[0], "Hello");
    EXPECT_TRUE(same_address(seen.packet_origins[0], FtnAddress{1, 2, 5020, 2, 7}));
    EXPECT_TRUE(same_address(seen.destinations[0], FtnAddress{1, 2, 5020, 1, 0}));
    EXPECT_EQ(seen.attributes[0], ATTR_PRIVATE | ATTR_CRASH);
    EXPECT_EQ(seen.passwords[0], "PKTPW");
    EXPECT_EQ(seen.texts[0], "Hi there\r");
    EXPECT_FALSE(exists(path)); // every message taken
}

TEST_F(Packets, ScannerKeepsTakesAndRewrites) {
    for (int kind : {PKT_TYPE2, PKT_TYPE2PLUS, PKT_TYPE22, PKT_P2K}) {
        SCOPED_TRACE(kind);
        std::string path = dir / (kind == PKT_P2K ? "a.p2k" : "a.pkt");
        std::string original = build_packet(path, kind, three_messages());
        // The reference holds the first and third message only. Its size tells how large the
        // packet must be after the middle one is taken.
        std::string without_middle = build_packet(dir / "b", kind, {three_messages()[0], three_messages()[2]});

        struct stat before, after;
        // The inode has to be noted before the scan: a rewrite renames a new file over the old
        // one, so an unchanged inode proves that none took place, which equal contents alone would
        // not.
        stat(path.c_str(), &before);
        Seen keep_all;
        pkt_scan_messages(path.c_str(), record, 0, &keep_all);
        ASSERT_EQ(keep_all.subjects.size(), 3u);
        EXPECT_EQ(keep_all.numbers, (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(read_text(path), original);
        stat(path.c_str(), &after);
        EXPECT_EQ(before.st_ino, after.st_ino); // nothing taken: no rewrite
        if (kind != PKT_P2K) {
            EXPECT_EQ(keep_all.areas[1], "TEST.ECHO");
            EXPECT_EQ(keep_all.origins[0].point, kind == PKT_TYPE2 ? 0 : 7); // from the packet header
            EXPECT_TRUE(same_address(keep_all.destinations[2], FtnAddress{0, 1, 2, 3, 4}));
        }

        // Taking the middle one removes exactly its bytes. The dates inside differ between the two
        // builds, so compare after the scan by scanning again.
        Seen middle;
        middle.take = {2};
        pkt_scan_messages(path.c_str(), record, 0, &middle);
        EXPECT_EQ(read_text(path).size(), without_middle.size());
        Seen again;
        pkt_scan_messages(path.c_str(), record, 0, &again);
        EXPECT_EQ(again.subjects, (std::vector<std::string>{"first", "third"}));
        EXPECT_EQ(read_text(path).substr(0, 58), original.substr(0, 58));

        Seen all;
        all.take_all = true;
        pkt_scan_messages(path.c_str(), record, 0, &all);
        EXPECT_EQ(all.subjects.size(), 2u);
        EXPECT_FALSE(exists(path));
    }
}

TEST_F(Packets, TakingFromAKeptPacketLeavesItWhenAsked) {
    std::string path = dir / "a.pkt";
    std::string original = build_packet(path, PKT_TYPE2PLUS, three_messages());
    Seen all;
    all.take_all = true;
    // Keeping needs both the argument and this setting. Here both are on, so the packet survives
    // although the callback takes everything; below, the argument alone does not save it.
    ftn_settings().keep_scanned_packets = true;
    pkt_scan_messages(path.c_str(), record, 1, &all);
    EXPECT_EQ(read_text(path), original);
    ftn_settings().keep_scanned_packets = false;
    pkt_scan_messages(path.c_str(), record, 1, &all); // the option is off: keep alone does nothing
    EXPECT_FALSE(exists(path));
}

TEST_F(Packets, MalformedPartsStayInThePacket) {
    std::string path = dir / "a.pkt";
    // The last argument leaves out the end mark, so the cases can add one, or go without, where
    // they want it.
    std::string good = build_packet(path, PKT_TYPE2, three_messages(), "PKTPW", false);
    std::string one = build_packet(dir / "one", PKT_TYPE2, {three_messages()[0]}, "PKTPW", false);
    // Each case damages a valid packet and says how far the scan gets. Cutting 3 bytes from the
    // end spoils the third message, so two are seen; an end mark placed after the first message
    // hides the whole ones behind it, so one is seen.
    struct Case {
        const char* name;
        std::string bytes;
        size_t seen;            // messages handed to the callback
        bool stays;             // with every readable message taken, the packet remains
        std::string remaining;  // the bytes expected after the scan, when it stays
    } cases[] = {
        {.name = "message cut in its text", .bytes = good.substr(0, good.size() - 3), .seen = 2, .stays = true,
         .remaining = ""},
        {.name = "no terminator", .bytes = good, .seen = 3, .stays = false, .remaining = ""},
        {.name = "messages after an early terminator",
         .bytes = one + std::string("\0\0", 2) + good.substr(58) + std::string("\0\0", 2), .seen = 1,
         .stays = true, .remaining = ""},
        {.name = "header only", .bytes = good.substr(0, 58), .seen = 0, .stays = true, .remaining = ""},
        {.name = "strings without NUL", .bytes = good.substr(0, 58 + 34 + 3), .seen = 0, .stays = true,
         .remaining = ""},
    };
    for (Case& c : cases) {
        write_text(path, c.bytes);
        Seen seen;
        seen.take_all = true;
        pkt_scan_messages(path.c_str(), record, 0, &seen);
        EXPECT_EQ(seen.subjects.size(), c.seen) << c.name;
        EXPECT_EQ(exists(path), c.stays) << c.name;
        // With no message handed over there is nothing to remove, so the packet must not have
        // changed at all.
        if (c.stays && seen.subjects.empty()) {
            EXPECT_EQ(read_text(path), c.bytes) << c.name;
        }
        if (c.stays && !seen.subjects.empty()) {
            // Only the taken messages went; the unreadable rest is there byte for byte.
            std::string left = read_text(path);
            EXPECT_EQ(left.substr(0, 58), c.bytes.substr(0, 58)) << c.name;
            // What is left is the 58-byte header plus the untouched tail of the input. If 100
            // bytes remain, the last 42 bytes of the input must equal the remainder from offset 58
            // on.
            EXPECT_EQ(c.bytes.substr(c.bytes.size() - (left.size() - 58)), left.substr(58)) << c.name;
        }
    }
}

TEST_F(Packets, NoPacketAndLockedPacketAreLeftUntouched) {
    std::string path = dir / "a.pkt";
    // Long enough to pass the length check, so the type word has to reject it: bytes 18 and 19 are
    // 'l' and ',', read as 0x2C6C instead of 2.
    write_text(path, "not a packet at all, though long enough to hold a header of fifty-eight bytes");
    Seen seen;
    seen.take_all = true;
    pkt_scan_messages(path.c_str(), record, 0, &seen);
    EXPECT_TRUE(seen.subjects.empty());
    EXPECT_EQ(read_text(path), "not a packet at all, though long enough to hold a header of fifty-eight bytes");

    std::string original = build_packet(path, PKT_TYPE2PLUS, three_messages());
    BufferedFile* other = file_open(path.c_str(), "r+b");
    // The lock is held through another open of the file in the same process. It must still shut
    // the scanner out, so a lock that belongs to the process as a whole would not do.
    ASSERT_EQ(file_lock_range(other, 0, uint64_t(1) << 62), 0); // another scanner at work
    pkt_scan_messages(path.c_str(), record, 0, &seen);
    EXPECT_TRUE(seen.subjects.empty());
    file_close(other);
    EXPECT_EQ(read_text(path), original);
    // A path that does not exist must simply return; there is nothing to compare afterwards.
    pkt_scan_messages((dir / "missing.pkt").c_str(), record, 0, &seen);
}

// Shared by both scanner threads; the mutex guards the map and the round. A count above 1 means
// that a message was handed out and taken twice.
struct Tally {
    std::mutex lock;
    std::map<std::string, int> taken;
    int round = 0;
};

// Takes every third message it is shown (varied by the round), counting what it took.
int take_some(FtnMessage* m, const FtnAddress*, void* cookie) {
    Tally* t = static_cast<Tally*>(cookie);
    std::lock_guard<std::mutex> held(t->lock);
    // With round 1 this takes messages 2, 5, 8 and so on, with round 2 messages 1, 4, 7. Since the
    // round moves on, a message left by one scan can be taken by a later one.
    if ((m->number + uint32_t(t->round)) % 3 != 0) return 0;
    ++t->taken[m->header.subject()];
    return 1;
}

TEST_F(Packets, ParallelScannersNeverHandOutAMessageTwice) {
    std::string path = dir / "shared.pkt";
    std::vector<TestMessage> many(300);
    for (size_t i = 0; i < many.size(); ++i) {
        // The subjects m0 to m299 are unique and serve as the key under which a message is
        // counted.
        many[i].subject = 'm';
        many[i].subject += std::to_string(i);
    }
    build_packet(path, PKT_TYPE2PLUS, many);
    Tally tally;
    auto scanner = [&] {
        // Bounded, so the test ends even if some messages are left over. The other thread may
        // delete the packet between this check and the scan, which then finds no file.
        for (int i = 0; i < 400 && exists(path); ++i) {
            {
                // Held only for the increment: the callback locks the same mutex on this thread
                // during the scan, and a std::mutex locked twice by one thread would deadlock.
                std::lock_guard<std::mutex> held(tally.lock);
                ++tally.round;
            }
            pkt_scan_messages(path.c_str(), take_some, 0, &tally);
        }
    };
    std::thread a(scanner), b(scanner);
    a.join();
    b.join();
    for (const auto& [subject, count] : tally.taken) EXPECT_EQ(count, 1) << subject;
    // What was not taken is still in the packet.
    Seen rest;
    if (exists(path)) pkt_scan_messages(path.c_str(), record, 0, &rest);
    // Together with the counts of 1 this shows that no message was lost either: the distinct taken
    // ones and those still in the packet must add up to 300.
    EXPECT_EQ(tally.taken.size() + rest.subjects.size(), many.size());
}

// The scanner is killed at random moments while it rewrites a large packet: the packet is always
// there, either as it was or as the finished rewrite.
TEST_F(Packets, KilledScannerLeavesACompletePacket) {
    std::string path = dir / "big.pkt";
    std::vector<TestMessage> many(3000);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i].subject = 'm';
        many[i].subject += std::to_string(i);
    }
    std::string original = build_packet(path, PKT_TYPE2PLUS, many);
    std::vector<TestMessage> odd;
    // The child takes the odd message numbers, which count from 1, so the even ones remain. These
    // sit at the odd indices: number 2 is index 1. 1500 messages are left.
    for (size_t i = 1; i < many.size(); i += 2) odd.push_back(many[i]);
    size_t rewritten = build_packet(dir / "expected", PKT_TYPE2PLUS, odd).size();
    std::mt19937 random(7);
    int finished = 0;
    for (int round = 0; round < 12; ++round) {
        // A round that finished has shrunk the packet, so the full one is put back before the next
        // child starts.
        write_text(path, original);
        pid_t child = fork();
        if (child == 0) {
            Seen s;
            for (uint32_t n = 1; n <= many.size(); n += 2) s.take.push_back(n);
            pkt_scan_messages(path.c_str(), record, 0, &s);
            // Leaves the child at once, without returning into the test framework or running the
            // exit handlers it inherited from the parent.
            _exit(0);
        }
        usleep(random() % 60000);
        // Also right when the child has already finished: until waitpid collects it, its process
        // number stays taken and the signal cannot reach another process.
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        ASSERT_TRUE(exists(path)) << round;
        size_t size = read_text(path).size();
        // The size alone identifies a finished rewrite; anything else must be the original byte
        // for byte, so a half-written packet fails in the other branch.
        if (size == rewritten) {
            ++finished;
        } else {
            EXPECT_EQ(read_text(path), original) << round;
        }
    }
    SUCCEED() << finished << " of 12 scans finished before the kill";
}

// What a writer killed while appending leaves: the end of the last whole message is where the packet is
// cut back to. A P2K message whose counts or text length the writer had not filled in yet is not whole.
TEST_F(Packets, WholeMessagesEndOfWhatAKilledWriterLeft) {
    std::string path = dir / "cut";
    // Writes a packet of two messages without an end mark and returns where the second begins.
    // That is also the end of the first, the answer expected whenever the second is not whole.
    auto packet = [&](int kind, bool kludge) {
        BufferedFile* f = file_open(path.c_str(), "w+bc");
        FtnAddress o{0, 2, 5020, 2, 0}, d{0, 2, 5020, 1, 0};
        pkt_write_header(f, kind, &o, &d, nullptr);
        std::vector<int64_t> starts;
        for (const char* text : {"\001PID x\rFirst\r", kludge ? "\001MSGID: 2:5020/2 1\rSecond\r" : "Second\r"}) {
            starts.push_back(file_tell(f));
            int form = kind == PKT_P2K ? FORM_P2K : FORM_PACKED;
            msg_write_header(form, f, "A", "B", nullptr, "S", nullptr, &o, &d, nullptr);
            write_text(path + ".body", text);
            BufferedFile* b = file_open((path + ".body").c_str(), "rb");
            msg_copy_body(b, f, form, 1);
            file_close(b);
        }
        file_close(f);
        return starts[1];
    };
    auto end_of = [&](const std::string& bytes, int kind) {
        write_text(path, bytes);
        BufferedFile* f = file_open(path.c_str(), "rb");
        int64_t end = pkt_whole_messages_end(f, kind);
        file_close(f);
        return end;
    };
    // The offset of the second P2K message's kludge count: behind its fixed header and seven strings.
    auto count_at = [](const std::string& bytes, size_t at) {
        // Each string is a length byte followed by that many characters, so a length of 5 moves on
        // by 6. The cast keeps lengths above 127 from turning negative where char is signed.
        at += P2kMessageHeader::SIZE;
        for (int i = 0; i < 7; i++) at += 1 + uint8_t(bytes[at]);
        return at;
    };
    // The damage function gets the start of the second message and the place of its kludge count.
    // The case without kludges matters because a count of 0 is correct there, so only the missing
    // text length can give the message away.
    struct Case {
        const char* name;
        int kind;
        bool kludge;
        void (*damage)(std::string& bytes, size_t second, size_t count);
        bool whole; // the second message counts
    } cases[] = {
        {.name = "P2K whole", .kind = PKT_P2K, .kludge = true, .damage = nullptr, .whole = true},
        {.name = "P2K kludge count not yet written", .kind = PKT_P2K, .kludge = true,
         .damage = [](std::string& b, size_t, size_t count) { b[count] = 0; }, .whole = false},
        {.name = "P2K text length not yet written", .kind = PKT_P2K, .kludge = true,
         .damage = [](std::string& b, size_t second, size_t) { memset(&b[second + 40], 0, 4); }, .whole = false},
        {.name = "P2K without kludges, length not yet written", .kind = PKT_P2K, .kludge = false,
         .damage = [](std::string& b, size_t second, size_t) { memset(&b[second + 40], 0, 4); }, .whole = false},
        {.name = "P2K followed by no message", .kind = PKT_P2K, .kludge = true,
         .damage = [](std::string& b, size_t, size_t) { b += "junk"; }, .whole = false},
        {.name = "type 2+ whole", .kind = PKT_TYPE2PLUS, .kludge = true, .damage = nullptr, .whole = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t second = packet(c.kind, c.kludge);
        std::string bytes = read_text(path);
        // The count is located before the bytes are changed, and only for cases with damage, all
        // of them P2K; the bytes of a type 2+ message have no such layout to walk.
        if (c.damage) c.damage(bytes, size_t(second), count_at(bytes, size_t(second)));
        EXPECT_EQ(end_of(bytes, c.kind), c.whole ? int64_t(bytes.size()) : second);
        if (!c.whole) continue;
        // Cut anywhere inside the second message: back to the first one's end.
        for (size_t cut = size_t(second); cut < bytes.size(); cut += 3)
            EXPECT_EQ(end_of(bytes.substr(0, cut), c.kind), second) << "cut at " << cut;
    }
}

// Random damage to valid packets: the scanner must neither crash nor read outside its buffers (the
// sanitizers watch), and with nothing taken the packet stays byte for byte.
TEST_F(Packets, MutatedPacketsAreReadSafely) {
    std::vector<std::string> seeds = {
        build_packet(dir / "s1", PKT_TYPE2, three_messages()),
        build_packet(dir / "s2", PKT_TYPE2PLUS, three_messages()),
        build_packet(dir / "s3.p2k", PKT_P2K, three_messages()),
        fixture_bytes("type22.hex"),
        fixture_bytes("p2k.hex"),
    };
    // The fixed seed makes the damage the same on each run, so a failing round number can be
    // reproduced.
    std::mt19937 random(20261219);
    for (int round = 0; round < 1500; ++round) {
        size_t which = random() % seeds.size();
        std::string bytes = seeds[which];
        int edits = 1 + int(random() % 8);
        // A cut at offset 0 empties the packet; the loop has to stop then, because the next
        // position is taken modulo the size.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = char(random()); break;
            case 1: bytes.resize(at); break;
            case 2: bytes.insert(at, 1, char(random() % 3 == 0 ? 0 : random())); break;
            // The extremes 0 and 0xFF are favoured because, landing on a length or count, they
            // make it as small or as large as a byte allows.
            default: bytes[at] = char(random() % 2 ? 0 : 0xFF); break;
            }
        }
        // Seeds 2 and 4 are the P2K ones. The extension must match, since the kind is told from
        // the path as well as from the bytes.
        bool p2k = which == 2 || which == 4;
        std::string path = dir / (p2k ? "f.p2k" : "f.pkt");
        write_text(path, bytes);
        Seen keep;
        pkt_scan_messages(path.c_str(), record, 0, &keep);
        ASSERT_EQ(read_text(path), bytes) << round;
        Seen take;
        take.take_all = true;
        pkt_scan_messages(path.c_str(), record, 0, &take);
        // The first scan left the packet as it was, so the second reads the same bytes; taking
        // messages must not change how many can be read.
        ASSERT_EQ(take.subjects.size(), keep.subjects.size()) << round;
    }
}

} // namespace
