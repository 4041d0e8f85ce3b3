// filqueue.fd and filqueue.apx: fixtures typed from the record tables, scanned into the queue, marked in
// use by the accept hook and done after sending, a record changed by its owner refused, and bounded
// fuzz runs of both parsers.
#include "mailer/outbound/fdqueue.h"

#include "mailer/outbound/scan.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include <random>
#include <utime.h>

namespace {

// Stores low byte first by shifts, so the fixture does not depend on the host's byte order: 0x0411
// becomes 11 04. Both at and at + 1 must already lie inside the vector, as nothing here grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Same order over four bytes: 0x40000040 is stored as 40 00 00 40. Written at offset 6 of a
// filqueue.fd record, it therefore reaches bytes 6 and 9 and leaves 7 and 8 zero.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to uint32_t before its shift; otherwise it would be promoted to int, and a
// top byte of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Joins the parts with no padding, which is how both queue files hold their header and records. A
// record's offset is thus the header size plus the sizes of the records before it.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The filqueue.fd header typed at its offsets: the text and 0x1A at 0, u16 at 22, u32 at 36.
std::vector<uint8_t> fd_header(const char* text = "FrontDoor File Queue", uint16_t count = 3, uint32_t at36 = 0) {
    // Zero-filled to the full header size, so the NUL after 0x1A and the u32 at 36 are right
    // unless a test changes them.
    std::vector<uint8_t> h(1024, 0);
    // Copied without its NUL. The texts passed in are 20 characters long, which is what puts the
    // 0x1A below directly behind them.
    memcpy(h.data(), text, strlen(text));
    h[20] = 0x1A;
    // The value is not tied to the number of records that follow: the default 3 also heads an
    // image of seven records, and the scan is expected to go past the third.
    put16(h, 22, count);
    put32(h, 36, at36);
    return h;
}

// A filqueue.fd record typed at its offsets: L at 0, bytes 6, 8, 9, the time at 10, the counted
// strings from 14.
struct Fd {
    // The defaults make a plain file record that is neither done nor in use, so a test names just
    // the fields it varies.
    uint8_t b6 = 0, b8 = 0, b9 = 0x04;
    uint32_t time = 0;
    std::string address = "2:5020/1", path = {}, third = {};
};
// Builds the record front to back: the fixed 14 bytes, then the counted strings, then the length
// once the size is known.
std::vector<uint8_t> fd_record(const Fd& f) {
    std::vector<uint8_t> r(14, 0);
    r[6] = f.b6;
    r[8] = f.b8;
    r[9] = f.b9;
    put32(r, 10, f.time);
    for (const std::string* s : {&f.address, &f.path, &f.third}) {
        // The third string is written only when byte 9 has bit 3, even if the test supplied one.
        // Without that bit the record ends after the path.
        if (s == &f.third && !(f.b9 & 0x08)) break;
        // The count is a single byte, so a string must stay within 255 characters or its count
        // would wrap and no longer match what follows.
        r.push_back(uint8_t(s->size()));
        r.insert(r.end(), s->begin(), s->end());
    }
    // L leaves out its own two bytes. With an 8-character address and a 9-character path the
    // record has 14 + 9 + 10 = 33 bytes and L is 31.
    put16(r, 0, uint16_t(r.size() - 2));
    return r;
}

// A filqueue.apx record typed at its offsets: L 0, flags 2, origin 6, destination 14, the five string
// offsets from 22, the string area from 32.
struct Apx {
    // The default flags are file attach (0x0400) plus to be sent (0x0002).
    uint16_t flags = 0x0402;
    uint16_t node = 1;
    std::string origin_name = {}, dest_name = {}, file = {}, password = {}, text = {};
    // Lets a message text be present although empty; the other four strings count as absent when
    // empty.
    bool has_text = false;
};
std::vector<uint8_t> apx_record(const Apx& a) {
    std::vector<uint8_t> r(32, 0);
    put16(r, 2, a.flags);
    // Origin and destination are written as one run of eight words, so the origin fills offsets 6
    // to 13 and the destination 14 to 21. Only the destination node differs between records.
    const uint16_t addr[8] = {2, 5020, 100, 0, 2, 5020, a.node, 0};
    for (int i = 0; i < 8; i++) put16(r, 6 + 2 * i, addr[i]);
    std::vector<uint8_t> area;
    const std::string* strings[5] = {&a.origin_name, &a.dest_name, &a.file, &a.password, &a.text};
    for (int i = 0; i < 5; i++) {
        bool present = i == 4 ? a.has_text : !strings[i]->empty();
        if (!present) {
            put16(r, 22 + 2 * i, 0xFFFF);
            continue;
        }
        // The offset is taken before the string is appended, so it counts from the start of the
        // string area and not of the record. With "Ann Other" first, at 0, its nine characters and
        // NUL put the next string at 10.
        put16(r, 22 + 2 * i, uint16_t(area.size()));
        area.insert(area.end(), strings[i]->begin(), strings[i]->end());
        area.push_back(0);
    }
    r.insert(r.end(), area.begin(), area.end());
    // Here L counts the whole record including itself, unlike the filqueue.fd length. A record
    // without strings gives 32, the smallest length accepted.
    put16(r, 0, uint16_t(r.size()));
    return r;
}
// Its content is arbitrary, since the scan skips these 8 bytes; the first record starts at offset
// 8.
const std::vector<uint8_t> APX_FILE_HEADER = {'A', 'P', 'X', 0, 1, 0, 0, 0};

// Fixture with its own outbound, netmail and file directories. A test writes a list file, scans
// it, looks the entry up by destination node and reads the queue file back, so that it checks what
// was stored and not just the entry in memory.
struct FdHome : QueueHome {
    std::string out, net, files;
    FtnAddress own{0, 2, 5020, 100, 0};
    // Chains loaded by records(), kept so that the record pointers handed to a test stay valid
    // until TearDown.
    std::vector<QueueRecord*> loaded;

    void SetUp() override {
        QueueHome::SetUp();
        // The trailing slashes matter: the tests form file names by plain concatenation, such as
        // out + "filqueue.fd".
        out = home + "/out/";
        net = home + "/net/";
        files = home + "/f/";
        for (const std::string& d : {out, net, files}) std::filesystem::create_directories(d);
        g_config.set_outbound_dir(out.c_str());
        g_config.set_netmail_dir(net.c_str());
        g_config.set_sysop_name("Joe Sysop");
        g_config.akas = {own};
        // The tables are built from the address list just assigned, so this has to come after it.
        address_set_tables(g_config.akas, {}, {});
        // The wait is not part of the fixture and outlives a test. Setting it here undoes the
        // shorter waits some tests choose.
        fdqueue_set_retry_wait(250);
    }
    // Frees the list items while the entries that point to them can still be walked, and only then
    // lets the base fixture take the queue down.
    void TearDown() override {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            fdqueue_list_free(e->mailer_list);
            // Cleared so that no later step finds a pointer to freed items.
            e->mailer_list = nullptr;
        }
        for (QueueRecord* r : loaded) queue_chain_free(r);
        g_config.akas.clear();
        g_config.set_flavour_flags(0);
        QueueHome::TearDown();
    }
    // Creates a real file of four bytes and returns its full path, for records that must name an
    // existing file.
    std::string file(const std::string& name) {
        std::string p = files + name;
        write_bytes(p, {'d', 'a', 't', 'a'});
        return p;
    }
    // Loads the entry's "tq" file afresh on each call, so a test sees its current state. Two calls
    // return different objects for the same record, and dead records are left out.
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
    // Joins the bytes of all files to send, attachments as well as packets, so a search does not
    // tell which file held the text.
    std::string packet_text(QueueEntry* e) {
        std::string all;
        for (QueueRecord* r : files_of(e)) {
            std::vector<uint8_t> b = read_bytes(r->path);
            all.append(b.begin(), b.end());
        }
        return all;
    }
    // Stands in for the end of a successful send: the action records stored with the entry are
    // carried out, and these write the done state into the other mailer's list.
    void apply_actions(QueueEntry* e) {
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_ACTION) queue_apply_action(r);
    }
    // Compares nothing but the node number of the entry's first address, so records meant for
    // different entries must differ in node.
    QueueEntry* entry_of(uint16_t node) {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            if (e->node && e->node->addresses[0].node == node) return e;
        return nullptr;
    }
    // Counts the records on which the accept hook would put a mark. The list must be a filqueue.fd
    // one, as the untyped pointer is cast without a check.
    size_t items(QueueEntry* e) {
        size_t n = 0;
        for (FdQueueItem* i = static_cast<FdQueueItem*>(e->mailer_list); i; i = i->next) n++;
        return n;
    }
};

// Each refused case breaks one condition of an otherwise good header, so a failure points to the
// test concerned. The counts 0x100 and 0x101 stand on either side of the limit.
TEST(FdQueueHeaders, TheThreeTests) {
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        int valid;
    };
    std::vector<uint8_t> no_eof = fd_header();
    no_eof[20] = ' ';
    std::vector<uint8_t> cut = fd_header();
    // Leaves 1023 bytes. The three fields are still intact, so it is the size alone that must
    // cause the refusal.
    cut.pop_back();
    const Case cases[] = {
        {.what = "as written", .header = fd_header(), .valid = 1},
        {.what = "other letter case", .header = fd_header("FRONTDOOR file QUEUE"), .valid = 1},
        {.what = "count 0x100", .header = fd_header("FrontDoor File Queue", 0x100), .valid = 1},
        {.what = "count 0x101", .header = fd_header("FrontDoor File Queue", 0x101), .valid = 0},
        {.what = "u32 at 36 not 0", .header = fd_header("FrontDoor File Queue", 1, 1), .valid = 0},
        {.what = "another text", .header = fd_header("FrontDoor Mail Queue"), .valid = 0},
        {.what = "no 0x1A", .header = no_eof, .valid = 0},
        {.what = "cut short", .header = cut, .valid = 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FdQueueHeader::valid(c.header.data(), c.header.size()), c.valid) << c.what;
}

TEST_F(FdHome, MissingFileAndBadHeaderLogged) {
    fdqueue_scan();
    EXPECT_NE(log_text().find("Cannot open the FrontDoor file queue of " + out), std::string::npos);
    // The record behind the bad header is a good one with an existing file, so the empty queue
    // below shows that the header stopped the scan.
    write_bytes(out + "filqueue.fd", cat({fd_header("FrontDoor File Queue", 0x200), fd_record({.path = file("a.zip")})}));
    fdqueue_scan();
    EXPECT_EQ(queue_first_entry(), nullptr);
    EXPECT_NE(log_text().find("filqueue.fd is not a FrontDoor file queue"), std::string::npos);
}

TEST_F(FdHome, RecordsQueuedMarkedInUseThenDone) {
    std::string del = file("del.zip"), cut = file("cut.zip"), held = file("held.zip"), temp = file("temp.pkt"), busy = file("busy.zip");
    std::string list = out + "filqueue.fd";
    std::vector<std::vector<uint8_t>> recs = {
        fd_record({.b6 = 0x01, .path = del}),
        fd_record({.b6 = 0x04, .b9 = 0x04 | 0x08, .path = cut, .third = "sent-as.zip"}),
        fd_record({.b9 = 0x84, .path = del}),                                        // done
        fd_record({.b8 = 0x10, .address = "2:5020/2", .path = held}),                // hold
        fd_record({.b6 = 0x40, .b9 = 0x44, .address = "2:5020/3", .path = busy}),   // in use elsewhere
        fd_record({.b9 = 0x01, .address = "2:5020/4", .path = temp}),                // temporary
        fd_record({.b9 = 0x02, .address = "2:5020/5", .path = "files.lst"}),          // request, not answered
    };
    std::vector<uint8_t> image = fd_header();
    std::vector<size_t> at;
    for (const auto& r : recs) {
        // Notes where each record starts, for the later checks of its flags word at + 6 and its
        // byte at + 9.
        at.push_back(image.size());
        append(image, r);
    }
    write_bytes(list, image);
    fdqueue_scan();

    QueueEntry* e1 = entry_of(1);
    ASSERT_NE(e1, nullptr);
    std::vector<QueueRecord*> f1 = files_of(e1);
    ASSERT_EQ(f1.size(), 2u);
    EXPECT_EQ(std::string(f1[0]->path), del);
    EXPECT_TRUE(f1[0]->file_flags() & QF_DELETE);
    EXPECT_EQ(std::string(f1[1]->path), cut);
    EXPECT_TRUE(f1[1]->file_flags() & QF_TRUNCATE);
    ASSERT_NE(f1[1]->send_name, nullptr);
    EXPECT_EQ(std::string(f1[1]->send_name), "sent-as.zip");
    EXPECT_TRUE(e1->flags & QE_SENDABLE);
    // Two and not three: the done record for the same destination leaves neither a file nor an
    // item.
    EXPECT_EQ(items(e1), 2u);

    QueueEntry* e2 = entry_of(2);
    ASSERT_NE(e2, nullptr);
    // Held, so the entry exists but does not become sendable; its file is still tracked, as the
    // accept further down shows.
    EXPECT_FALSE(e2->flags & QE_SENDABLE) << "hold without the rule's hold bit";
    QueueEntry* e3 = entry_of(3);
    ASSERT_NE(e3, nullptr) << "a record in use elsewhere still makes its destination's entry";
    EXPECT_TRUE(files_of(e3).empty());
    QueueEntry* e4 = entry_of(4);
    ASSERT_NE(e4, nullptr);
    ASSERT_EQ(files_of(e4).size(), 1u);
    EXPECT_TRUE(files_of(e4)[0]->file_flags() & QF_DELETE);
    EXPECT_EQ(items(e4), 0u) << "a temporary file gets no mark";
    EXPECT_EQ(entry_of(5), nullptr);

    // The accept hook marks both records in use; the other mailer then sees them taken.
    ASSERT_EQ(fdqueue_entry_accept(e1->mailer_list), 1);
    std::vector<uint8_t> now = read_bytes(list);
    // Both in-use bits are added to the word as read: 0x04000001 becomes 0x44000041, and the
    // delete and file bits survive.
    EXPECT_EQ(get32(now, at[0] + 6), 0x04000001u | 0x40000040u);
    EXPECT_EQ(get32(now, at[1] + 6), 0x0C000004u | 0x40000040u);

    // Sent: the records are done; the clean-up drops the items and leaves the words as they are.
    apply_actions(e1);
    fdqueue_list_clean(&e1->mailer_list);
    std::vector<uint8_t> want = image;
    // Done replaces the in-use mark instead of joining it: the word goes from 0x44000041 to
    // 0x84000001, the word as read plus the done bit.
    want[at[0] + 9] |= 0x80;
    want[at[1] + 9] |= 0x80;
    EXPECT_EQ(read_bytes(list), want);
    EXPECT_EQ(e1->mailer_list, nullptr);

    // Taken but not sent: the clean-up takes the mark away and keeps the item for the next try.
    ASSERT_EQ(fdqueue_entry_accept(e2->mailer_list), 1);
    // Byte 9 is the file bit 0x04 plus the in-use bit 0x40.
    EXPECT_EQ(read_bytes(list)[at[3] + 9], 0x44);
    fdqueue_list_clean(&e2->mailer_list);
    EXPECT_EQ(read_bytes(list), want);
    EXPECT_EQ(items(e2), 1u);
}

TEST_F(FdHome, RequestRecords) {
    std::string list = out + "filqueue.fd";
    std::string long_path(200, 'x');
    // The second and third records differ by one password character, so that path and password
    // come to 200 + 53 = 253 and 200 + 52 = 252, on either side of the limit.
    write_bytes(list, cat({fd_header(),
                           fd_record({.b9 = 0x02 | 0x08, .path = "files.lst", .third = "secret"}),
                           fd_record({.b9 = 0x02 | 0x08, .address = "2:5020/2", .path = long_path, .third = std::string(53, 'p')}),
                           fd_record({.b9 = 0x02 | 0x08, .address = "2:5020/3", .path = long_path, .third = std::string(52, 'p')}),
                           fd_record({.b8 = 0x10, .b9 = 0x02, .address = "2:5020/4", .path = "held.lst"})}));
    // Without the request bit only the held request is queued.
    fdqueue_scan();
    EXPECT_EQ(entry_of(1), nullptr);
    QueueEntry* e4 = entry_of(4);
    ASSERT_NE(e4, nullptr);
    EXPECT_NE(packet_text(e4).find("held.lst"), std::string::npos);
    std::vector<QueueRecord*> held = files_of(e4);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0]->file_flags() & QF_HELD) << "a held request is queued held";
    // The request travels as text in a packet, and for a held one that must be the entry's held
    // packet.
    EXPECT_EQ(held[0]->path, entry_packet_path(e4, true, false));

    queue_flush_and_compact();
    // Changes the global configuration, so the same list now yields its requests too. TearDown
    // sets the flags back to 0.
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    fdqueue_scan();
    QueueEntry* e1 = entry_of(1);
    ASSERT_NE(e1, nullptr);
    // The record's third string serves as the password here and follows the name after " !",
    // whereas for a file record it is the name to send under.
    EXPECT_NE(packet_text(e1).find("files.lst !secret"), std::string::npos);
    EXPECT_EQ(items(e1), 1u);
    EXPECT_EQ(entry_of(2), nullptr) << "path and password of 253 characters together";
    EXPECT_NE(entry_of(3), nullptr) << "252 characters";
}

// Each list has a good record, a bad one and another good one. The first must stay queued and the
// last must not be reached, because after damage the start of the next record cannot be relied on.
TEST_F(FdHome, BadRecordEndsTheScan) {
    std::string a = file("a.zip"), b = file("b.zip");
    struct Case {
        const char* what;
        std::vector<uint8_t> bad;
    };
    std::vector<uint8_t> short_length = fd_record({.path = b});
    // One below the minimum of 17; the bytes behind it are left as they were.
    put16(short_length, 0, 16);
    std::vector<uint8_t> past = fd_record({.path = b});
    // 14 is the address count and 8 characters follow, so the path count is at 23. The length word
    // still fits, and just the string check can catch this.
    past[14 + 1 + 8] = 200; // the path's count runs past the record
    std::vector<uint8_t> third_past = fd_record({.b9 = 0x0C, .path = b, .third = "x"});
    third_past.pop_back();
    // L is made to fit the shortened record, so the damage is confined to the third string: its
    // count says 1 and no character is left.
    put16(third_past, 0, uint16_t(third_past.size() - 2));
    const Case cases[] = {
        {.what = "length 16", .bad = short_length},
        {.what = "a string past the record", .bad = past},
        {.what = "the third string past the record", .bad = third_past},
    };
    for (const Case& c : cases) {
        queue_flush_and_compact();
        write_bytes(out + "filqueue.fd", cat({fd_header(), fd_record({.path = a}), c.bad,
                                              fd_record({.address = "2:5020/2", .path = b})}));
        fdqueue_scan();
        ASSERT_NE(entry_of(1), nullptr) << c.what;
        EXPECT_EQ(files_of(entry_of(1)).size(), 1u) << c.what;
        EXPECT_EQ(entry_of(2), nullptr) << c.what;
        // The log must name the offset of the bad record itself, which is the header size plus the
        // first record.
        std::string at = std::to_string(1024 + fd_record({.path = a}).size());
        EXPECT_NE(log_text().find("filqueue.fd: a damaged record at " + at), std::string::npos) << c.what;
        fdqueue_list_free(entry_of(1)->mailer_list);
        // TearDown frees the list of each entry it finds, so the pointer must not outlive the
        // items.
        entry_of(1)->mailer_list = nullptr;
    }
}

// A record with a future time still makes its entry but contributes no file; one whose time has
// passed is queued as usual. The hour on either side keeps the result independent of how long the
// test runs.
TEST_F(FdHome, RecordKeptBackByItsTime) {
    std::string a = file("a.zip"), b = file("b.zip");
    uint32_t now = uint32_t(time(nullptr));
    write_bytes(out + "filqueue.fd", cat({fd_header(), fd_record({.b8 = 0x02, .time = now + 3600, .path = a}),
                                          fd_record({.b8 = 0x02, .time = now - 3600, .address = "2:5020/2", .path = b})}));
    fdqueue_scan();
    ASSERT_NE(entry_of(1), nullptr);
    EXPECT_TRUE(files_of(entry_of(1)).empty()) << "its time has not come";
    ASSERT_NE(entry_of(2), nullptr);
    EXPECT_EQ(files_of(entry_of(2)).size(), 1u);
}

TEST_F(FdHome, AcceptRefusedWhileInUseElsewhereOrChanged) {
    std::string a = file("a.zip"), b = file("b.zip"), c = file("c.zip");
    std::string list = out + "filqueue.fd";
    std::vector<uint8_t> r1 = fd_record({.path = a}), r2 = fd_record({.path = b});
    std::vector<uint8_t> image = cat({fd_header(), r1, r2});
    write_bytes(list, image);
    fdqueue_scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(items(e), 2u);

    // The other mailer has taken the second record: four tries, then the entry is refused and the
    // first record's mark is taken away again.
    std::vector<uint8_t> theirs = image;
    size_t second = 1024 + r1.size();
    // Adds the same two bits our own mark uses. The hook can tell the record is taken because the
    // word no longer equals the one read by the scan.
    put32(theirs, second + 6, get32(theirs, second + 6) | 0x40000040);
    write_bytes(list, theirs);
    // Shortens the pause between the tries, which are all used up here because nobody frees the
    // record.
    fdqueue_set_retry_wait(20);
    EXPECT_EQ(fdqueue_entry_accept(e->mailer_list), 0);
    // Taking an entry is all or nothing: the first record's mark is gone again, and the other
    // mailer's mark on the second is untouched.
    EXPECT_EQ(read_bytes(list), theirs);
    // Free again: taken.
    write_bytes(list, image);
    EXPECT_EQ(fdqueue_entry_accept(e->mailer_list), 1);
    fdqueue_list_clean(&e->mailer_list);
    EXPECT_EQ(read_bytes(list), image);

    // The other mailer packs its queue: another record now stands where ours was.
    std::vector<uint8_t> packed = cat({fd_header(), fd_record({.address = "2:5020/7", .path = c}), r2});
    write_bytes(list, packed);
    EXPECT_EQ(fdqueue_entry_accept(e->mailer_list), 0);
    apply_actions(e);
    // The image includes r2, which is unchanged, so this also shows that no mark was left on it
    // when the entry was refused.
    EXPECT_EQ(read_bytes(list), packed) << "no mark and no done write on a record not ours";
    EXPECT_NE(log_text().find("left alone"), std::string::npos);
    fdqueue_list_clean(&e->mailer_list);
    EXPECT_EQ(read_bytes(list), packed);
}

// The action record exists from the scan on, so it can be run without an accept. The done write
// then finds the word as read instead of the marked one and must do nothing.
TEST_F(FdHome, DoneWriteNeedsOurMark) {
    std::string list = out + "filqueue.fd";
    std::vector<uint8_t> image = cat({fd_header(), fd_record({.path = file("a.zip")})});
    write_bytes(list, image);
    fdqueue_scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr);
    // Never accepted: the word is not the in-use one we set, so nothing is written.
    apply_actions(e);
    EXPECT_EQ(read_bytes(list), image);
}

TEST_F(FdHome, ApxRecordsQueuedAndMarkedAtTheirOwnOffsets) {
    std::string a = file("a.zip"), b = file("b.zip");
    std::string list = net + "filqueue.apx";
    std::vector<std::vector<uint8_t>> recs = {
        apx_record({.flags = 0x0402 | 0x10, .origin_name = "Ann Other", .file = a, .text = "Here it is.\r", .has_text = true}),
        apx_record({.flags = 0x0402}),                                      // length 32: no strings
        apx_record({.flags = 0x0403, .file = b}),                           // done
        apx_record({.flags = 0x0400, .file = b}),                           // not to be sent
        apx_record({.flags = 0x0406, .file = b}),                           // bit 2
        apx_record({.flags = 0x0402, .node = 2, .file = b}),
        apx_record({.flags = 0x0102, .node = 3, .file = "files.lst", .password = "pw"}),
    };
    std::vector<uint8_t> image = APX_FILE_HEADER;
    std::vector<size_t> at;
    for (const auto& r : recs) {
        at.push_back(image.size());
        append(image, r);
    }
    // Makes sure the second record really is the 32-byte minimum. It must not count as damaged,
    // since the records after it are expected in the queue.
    ASSERT_EQ(recs[1].size(), 32u);
    write_bytes(list, image);
    apxqueue_scan();

    QueueEntry* e1 = entry_of(1);
    ASSERT_NE(e1, nullptr);
    std::vector<QueueRecord*> f1 = files_of(e1);
    ASSERT_EQ(f1.size(), 2u) << "the file and the packet of its message";
    EXPECT_EQ(std::string(f1[0]->path), a);
    EXPECT_TRUE(f1[0]->file_flags() & QF_DELETE);
    std::string packet = packet_text(e1);
    EXPECT_NE(packet.find("Here it is."), std::string::npos);
    EXPECT_NE(packet.find("Ann Other"), std::string::npos);
    // The record gives no destination name, so this text has to come from elsewhere than the
    // record.
    EXPECT_NE(packet.find("Sysop"), std::string::npos);
    EXPECT_NE(packet.find("a.zip"), std::string::npos) << "the subject is the file's base name";
    // The local directory must not appear in what is sent to the other system.
    EXPECT_EQ(packet.find(files), std::string::npos);
    EXPECT_FALSE(exists(work_dir + "1.msg"));
    QueueEntry* e2 = entry_of(2);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(files_of(e2).size(), 1u);
    EXPECT_FALSE(files_of(e2)[0]->file_flags() & QF_DELETE);
    EXPECT_EQ(entry_of(3), nullptr) << "requests only with the request bit";

    apply_actions(e1);
    apply_actions(e2);
    std::vector<uint8_t> want = image;
    // Done is set and to be sent is cleared while the rest stays: 0x0412 becomes 0x0411 with its
    // delete bit, and 0x0402 becomes 0x0401. The other records keep their bytes.
    put16(want, at[0] + 2, 0x0411);
    put16(want, at[5] + 2, 0x0401);
    EXPECT_EQ(read_bytes(list), want);
}

TEST_F(FdHome, ApxRequestAndChangedRecord) {
    std::string list = net + "filqueue.apx";
    std::vector<uint8_t> image = cat({APX_FILE_HEADER, apx_record({.flags = 0x0102, .node = 3, .file = "files.lst", .password = "pw"})});
    write_bytes(list, image);
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    apxqueue_scan();
    QueueEntry* e = entry_of(3);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(packet_text(e).find("files.lst !pw"), std::string::npos);
    // Its owner rewrote the file: the header is not written over another record.
    std::vector<uint8_t> theirs = cat({APX_FILE_HEADER, apx_record({.flags = 0x0102, .node = 4, .file = "other.lst"})});
    // The replacement sits at the same offset with the same flags, 0x0102, so the flags alone
    // would not show that the record is another one.
    write_bytes(list, theirs);
    apply_actions(e);
    EXPECT_EQ(read_bytes(list), theirs);
    write_bytes(list, image);
    apply_actions(e);
    std::vector<uint8_t> want = image;
    // The first record starts at 8 and its flags are 2 further on. Restoring the old image was
    // enough for the same action to succeed, turning 0x0102 into 0x0101.
    put16(want, 8 + 2, 0x0101);
    EXPECT_EQ(read_bytes(list), want);
}

TEST_F(FdHome, ApxBadRecordEndsTheScan) {
    std::string a = file("a.zip"), b = file("b.zip");
    std::vector<uint8_t> beyond = apx_record({.flags = 0x0402, .node = 2, .file = b});
    // The area has size - 32 bytes, so this offset is the first one outside it.
    put16(beyond, 26, uint16_t(beyond.size() - 32)); // the file name's offset at the end of the area
    std::vector<uint8_t> no_nul = apx_record({.flags = 0x0402, .node = 2, .file = b});
    // The file name is the record's single string, so the last byte is its NUL; without it the
    // string has no end inside the record.
    no_nul.back() = 'x';
    std::vector<uint8_t> too_short = apx_record({.flags = 0x0402, .node = 2, .file = b});
    // One below the 32 bytes of the record header.
    put16(too_short, 0, 31);
    for (const auto& bad : {beyond, no_nul, too_short}) {
        queue_flush_and_compact();
        write_bytes(net + "filqueue.apx", cat({APX_FILE_HEADER, apx_record({.file = a}), bad, apx_record({.node = 3, .file = b})}));
        apxqueue_scan();
        EXPECT_NE(entry_of(1), nullptr);
        EXPECT_EQ(entry_of(2), nullptr);
        EXPECT_EQ(entry_of(3), nullptr);
    }
    EXPECT_NE(log_text().find("filqueue.apx: a damaged record"), std::string::npos);
}

// The kind table reaches both queues: kind 14 with its accept hook and clean-up, kind 17 after its
// packets.
TEST_F(FdHome, KindTableTakesBothQueues) {
    std::string list = out + "filqueue.fd";
    std::vector<uint8_t> image = cat({fd_header(), fd_record({.path = file("a.zip")})});
    write_bytes(list, image);
    // The kind is set before the shared accept and clean-up functions are called, so that they
    // work on this kind's list.
    g_config.set_mailer_kind(MAILER_FILQUEUE);
    mailer_kind_ops[MAILER_FILQUEUE].scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(outbound_entry_accept(e->mailer_list), 1);
    EXPECT_EQ(read_bytes(list)[1024 + 9], 0x44);
    outbound_list_clean(&e->mailer_list);
    EXPECT_EQ(read_bytes(list), image);

    write_bytes(net + "filqueue.apx", cat({APX_FILE_HEADER, apx_record({.node = 2, .file = file("b.zip")})}));
    g_config.set_mailer_kind(MAILER_APX);
    mailer_kind_ops[MAILER_APX].scan();
    EXPECT_NE(entry_of(2), nullptr);
    // The kind is global configuration and this fixture's TearDown does not reset it.
    g_config.set_mailer_kind(0);
}

// Bounded fuzz runs: mutated and cut images must not read past a record, whatever their counts and
// offsets say; the accept hook and the clean-up run over whatever the scan took. The scan only reads
// the list: its marks go in later through the entry's patches.
TEST_F(FdHome, ParsersSurviveRandomAndMutatedImages) {
    // A fixed seed gives the same images on each run, so the round number in a failure message is
    // enough to repeat it.
    std::mt19937 rng(14);
    std::string a = file("a.zip");
    std::vector<uint8_t> fd = cat({fd_header(), fd_record({.b6 = 1, .path = a}), fd_record({.b9 = 0x0C, .path = a, .third = "x"}),
                                   fd_record({.b9 = 0x0A, .path = "f.lst", .third = "pw"})});
    std::vector<uint8_t> apx = cat({APX_FILE_HEADER, apx_record({.file = a, .text = "t", .has_text = true}),
                                    apx_record({.flags = 0x0102, .file = "f.lst", .password = "pw"})});
    g_config.set_flavour_flags(FLAVOUR_ANSWER_REQUESTS);
    // Mutated records may well be refused, and the pauses between tries would add up over 300
    // rounds.
    fdqueue_set_retry_wait(0);
    std::string list = out + "filqueue.fd";
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> f = fd, x = apx;
        for (int i = 0; i < 6; i++) {
            // Changes begin behind the header, so that it stays valid and the scan gets as far as
            // the records.
            f[1024 + rng() % (f.size() - 1024)] = uint8_t(rng());
            x[rng() % x.size()] = uint8_t(rng());
        }
        if (round % 4 == 0) {
            // The new size ranges from 0 to the full size, so cuts fall inside the header, inside
            // a record and between records.
            f.resize(rng() % (f.size() + 1));
            x.resize(rng() % (x.size() + 1));
        }
        // Claims the largest possible record, 0xFFFF + 2 = 65537 bytes, in a far smaller file,
        // with an address count of 255 at 1024 + 14. The size test keeps these writes inside an
        // image that may just have been cut.
        if (round % 5 == 0 && f.size() > 1040) {
            f[1038] = f[1039] = 0xFF;
            put16(f, 1024, 0xFFFF);
        }
        write_bytes(list, f);
        fdqueue_scan();
        // Checked before the accept hook runs, since that one does write to the list.
        ASSERT_EQ(read_bytes(list), f) << "round " << round;
        write_bytes(net + "filqueue.apx", x);
        apxqueue_scan();
        ASSERT_EQ(read_bytes(net + "filqueue.apx"), x) << "round " << round;
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            // The result is ignored, as either answer is right for a damaged record; what counts
            // is that the hook and the clean-up get through.
            fdqueue_entry_accept(e->mailer_list);
            fdqueue_list_clean(&e->mailer_list);
        }
    }
}

} // namespace
