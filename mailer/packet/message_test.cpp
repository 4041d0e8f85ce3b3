/*
 * Builds messages in a temporary folder with the mailer's own writers, or by hand, and checks them
 * byte by byte or by reading them back. The fixture's write_msg and read_msg carry most of the
 * "*.msg" cases, while packed and P2K messages are driven directly through open files. Netmail
 * numbering, the folder walk, and the MSGID serials and unique ids are checked too. Settings, time
 * zone, clock source and counters belong to the whole process, so a test that changes one relies
 * on SetUp, TearDown or its own last lines to put it back.
 */
#include "mailer/packet/message.h"

#include "core/config/config.h"
#include "mailer/packet/packet_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives each test its own folder. The settings that tests overwrite, headers_carry_zone_point and
// netmail_dir, are set again in SetUp, so a test may change them without restoring them. TearDown
// only undoes TZ; a test that swaps the clock source must restore that itself.
class Messages : public testing::Test {
  protected:
    TempDir dir;
    void SetUp() override {
        set_test_tables();
        ftn_settings().headers_carry_zone_point = true;
        ftn_settings().netmail_dir = dir.path + "/";
        netmail_reset_numbering();
    }
    void TearDown() override {
        // tzset must follow, as the C library may otherwise go on using the zone it parsed before.
        unsetenv("TZ");
        tzset();
    }
    // Writes a "*.msg" with the writer and a text; returns its path.
    std::string write_msg(const char* name, const FtnAddress& origin, const FtnAddress& destination,
                          uint32_t attributes, const std::string& text, const char* area = nullptr) {
        std::string path = dir / name;
        BufferedFile* f = file_open(path.c_str(), "wbc");
        // The writer gets the address of the by-value parameter, so whatever it does to the
        // attributes stays out of the caller's variable.
        msg_write_header(FORM_MSG, f, "From Me", "To You", &attributes, "About", "01 Jan 26  00:00:00", &origin,
                         &destination, area);
        file_write(text.data(), 1, text.size(), f);
        file_close(f);
        return path;
    }
    // On return the file is closed, but the message still has to be given to msg_release by the
    // caller. The optional text is the raw rest of the file from text_start, that is, without the
    // kludges the reader has passed over.
    FtnMessage read_msg(const std::string& path, std::string* text = nullptr) {
        FtnMessage m{};
        BufferedFile* f = file_open(path.c_str(), "rb");
        // An ASSERT cannot stand here, because it returns without a value and this function
        // returns a message.
        EXPECT_EQ(msg_read_header(f, &m, FORM_MSG), 1);
        if (text) {
            file_seek(f, m.text_start, 0);
            text->assign(size_t(file_size(f) - m.text_start), 0);
            file_read(text->data(), 1, text->size(), f);
        }
        file_close(f);
        return m;
    }
    // Returns whatever follows the fixed header. That equals the kludge block only if the message
    // was written with an empty text. A file shorter than the header makes substr throw.
    std::string kludges_of(const std::string& path) {
        std::string s = read_text(path).substr(MessageHeader::SIZE);
        return s;
    }
};

TEST_F(Messages, StoredHeaderIsAGoldenImage) {
    // WRITE_NO_MSGID asks something of the writer and is no stored attribute: the word expected at
    // 186 is just 3, the private and crash bits.
    uint32_t attributes = ATTR_PRIVATE | ATTR_CRASH | WRITE_NO_MSGID;
    std::string path = write_msg("1.msg", FtnAddress{0, 2, 5020, 2, 7}, FtnAddress{0, 1, 2, 3, 4}, attributes, "");
    std::string s = read_text(path);
    ASSERT_GE(s.size(), 190u);
    // Starting from zeros also checks the gaps: the padding after each string and the words that
    // no put16 below fills must be zero in the file.
    std::string expected(190, '\0');
    auto put = [&](size_t at, const std::string& v) { expected.replace(at, v.size(), v); };
    // Low byte first, whatever the host's byte order: 5020 is 0x139C and is stored as 9C 13.
    auto put16 = [&](size_t at, unsigned v) { put(at, std::string{char(v & 0xFF), char(v >> 8)}); };
    put(0, "From Me");
    put(36, "To You");
    put(72, "About");
    put(144, "01 Jan 26  00:00:00");
    // From here on destination and origin alternate, but not in one fixed order: nodes 3 and 2,
    // then origin net 5020 before destination net 2, zones 1 and 2, points 4 and 7. Swapping a
    // pair in the writer would show up here.
    put16(166, 3);
    put16(168, 2);
    put16(172, 5020);
    put16(174, 2);
    put16(176, 1);
    put16(178, 2);
    put16(180, 4);
    put16(182, 7);
    put16(186, 0x0003);
    EXPECT_EQ(s.substr(0, 190), expected);
}

TEST_F(Messages, NetmailKludgesAsWritten) {
    // The TZUTC kludge depends on the local zone, so the zone is pinned for the expected "+0000".
    setenv("TZ", "UTC0", 1);
    tzset();
    // INTL names the destination first and leaves points out; these go to TOPT and FMPT, and a
    // point of 0 gets no line. In the first case destination 1:2/3.4 becomes "1:2/3" plus "TOPT
    // 4". MSGID, by contrast, carries the origin's point itself, as in 2:5020/2.7. In echomail the
    // AREA line comes first, without the \001, and no INTL is written.
    struct Case {
        const char* name;
        FtnAddress origin, destination;
        uint32_t attributes;
        const char* area;
        std::string expected; // the kludge block, the MSGID serial replaced by ########
    } cases[] = {
        {.name = "point destination",
         .origin = {0, 2, 5, 6, 0},
         .destination = {0, 1, 2, 3, 4},
         .attributes = ATTR_PRIVATE,
         .area = nullptr,
         .expected = "\001INTL 1:2/3 2:5/6\r\001TOPT 4\r\001MSGID: 2:5/6 ########\r\001TZUTC +0000\r"},
        {.name = "point origin, domains, PID",
         .origin = {1, 2, 5020, 2, 7},
         .destination = {1, 2, 5020, 1, 0},
         .attributes = WRITE_PID,
         .area = nullptr,
         .expected = "\001INTL 2:5020/1 2:5020/2\r\001FMPT 7\r\001DOMAIN fidonet 2:5020/1 fidonet 2:5020/2\r"
                     "\001MSGID: 2:5020/2.7 ########\r\001PID Corvane 2.26\r\001TZUTC +0000\r"},
        {.name = "echomail without MSGID",
         .origin = {0, 2, 5020, 1, 0},
         .destination = {0, 2, 5020, 2, 0},
         .attributes = WRITE_ECHO | WRITE_NO_MSGID,
         .area = "TEST.ECHO",
         .expected = "AREA:TEST.ECHO\r\001TZUTC +0000\r"},
    };
    for (const Case& c : cases) {
        std::string k = kludges_of(write_msg("k.msg", c.origin, c.destination, c.attributes, "", c.area));
        // The serial differs from call to call, so it is masked before the comparison. In the
        // first case "MSGID: " is found at 27, the address starts 7 further on at 34, the next
        // space is at 39 and the serial at 40. The echomail case has no MSGID and skips this.
        size_t at = k.find("MSGID: ");
        if (at != std::string::npos) {
            size_t serial = k.find(' ', at + 7) + 1;
            EXPECT_EQ(k.find('\r', serial) - serial, 8u) << c.name; // eight hex digits
            k.replace(serial, 8, "########");
        }
        EXPECT_EQ(k, c.expected) << c.name;
    }
}

TEST_F(Messages, UtcOffsetAndEnglishDate) {
    // POSIX zone strings count westward, so the sign flips: "IST-5:30" lies east of UTC and gives
    // +0530, "EST5" gives -0500. The half-hour zones on both sides check that minutes survive and
    // that a negative offset keeps its minutes right.
    struct Case {
        const char* tz;
        const char* offset;
    } cases[] = {{"IST-5:30", "+0530"}, {"EST5", "-0500"}, {"UTC0", "+0000"}, {"NST3:30", "-0330"}};
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        // A sign, four digits and the NUL fill this exactly.
        char text[6];
        msg_utc_offset_text(1766121500, text);
        EXPECT_STREQ(text, c.offset) << c.tz;
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    // "19 Dec 25  05:18:20", with two spaces before the time, has 19 characters, which leaves one
    // byte for the NUL.
    char date[20];
    msg_date_text(1766121500, date); // 2025-12-19 05:18:20 UTC
    EXPECT_STREQ(date, "19 Dec 25  05:18:20");
    // This is 25 February 2026 in UTC; only the three letters of the month, at offset 3, are
    // compared.
    msg_date_text(1772000000, date);
    EXPECT_EQ(std::string(date).substr(3, 3), "Feb");
}

TEST_F(Messages, KludgesAreRead) {
    FtnAddress none{0, 0, 0, 0, 0};
    // Each text follows a header that holds no addresses, so any address expected here comes from
    // the kludges or from the domain tables. A MSGID can stand in for a missing INTL: it sets
    // MSGF_INTL but not MSGF_INTL_LINE. An AREA line makes later INTL and TOPT lines count for
    // nothing. A kludge also ends where another \001 begins, not only at a CR.
    struct Case {
        const char* name;
        std::string text;
        FtnAddress origin, destination;
        uint32_t attributes; // beyond the header's 0x0001
        uint8_t flags;
        const char* area;
        // Only the CR that ends the last kludge is consumed: in the FLAGS case the second CR and
        // the LF still belong to the body. A body of nothing but blanks and line ends is returned
        // as it is, yet the message is flagged MSGF_EMPTY.
        std::string body; // the text after the kludges
    } cases[] = {
        {.name = "INTL TOPT FMPT",
         .text = "\001INTL 1:2/3 2:5/6\r\001TOPT 4\r\001FMPT 9\rHello\r",
         .origin = {1, 2, 5, 6, 9},
         .destination = {0, 1, 2, 3, 4},
         .attributes = 0,
         .flags = MSGF_INTL | MSGF_INTL_LINE | MSGF_POINTS,
         .area = nullptr,
         .body = "Hello\r"},
        {.name = "MSGID with domain, no INTL",
         .text = "\001MSGID: 2:5020/100.3@othernet 12345678\rBody",
         .origin = {2, 2, 5020, 100, 3},
         .destination = {0, 0, 0, 0, 0},
         .attributes = 0,
         .flags = MSGF_INTL,
         .area = nullptr,
         .body = "Body"},
        {.name = "FLAGS DIR KFS and lower-case dir",
         .text = "\001FLAGS DIR KFS dir\r\r\nText",
         .origin = none,
         .destination = none,
         .attributes = 0x100000 | 0x10000,
         .flags = 0,
         .area = nullptr,
         .body = "\r\nText"},
        {.name = "several kludges on one line, DOMAIN",
         .text = "\001INTL 2:1/1 2:1/2\001DOMAIN fidonet 2:1/1 othernet 2:1/2\rx",
         .origin = {2, 2, 1, 2, 0},
         .destination = {1, 2, 1, 1, 0},
         .attributes = 0,
         .flags = MSGF_INTL | MSGF_INTL_LINE | MSGF_DOMAIN,
         .area = nullptr,
         .body = "x"},
        {.name = "echomail ignores netmail kludges",
         .text = "AREA:TEST.ECHO\r\001INTL 1:2/3 2:5/6\r\001TOPT 4\rText",
         .origin = none,
         .destination = none,
         .attributes = 0,
         .flags = MSGF_ECHO,
         .area = "TEST.ECHO",
         .body = "Text"},
        {.name = "only kludges", .text = "\001PID x\r", .origin = none, .destination = none, .attributes = 0,
         .flags = MSGF_EMPTY, .area = nullptr, .body = ""},
        {.name = "blank text", .text = "\001PID x\r \r\n", .origin = none, .destination = none, .attributes = 0,
         .flags = MSGF_EMPTY, .area = nullptr, .body = " \r\n"},
        {.name = "empty", .text = "", .origin = none, .destination = none, .attributes = 0, .flags = MSGF_EMPTY,
         .area = nullptr, .body = ""},
        {.name = "a long kludge is cut, the text still found",
         .text = "\001PID " + std::string(1000, 'p') + "\rafter", .origin = none, .destination = none,
         .attributes = 0, .flags = 0, .area = nullptr, .body = "after"},
    };
    // Overrides what SetUp chose, for this test only; the next SetUp turns it on again.
    ftn_settings().headers_carry_zone_point = false;
    for (const Case& c : cases) {
        std::string path = dir / "r.msg";
        BufferedFile* f = file_open(path.c_str(), "wbc");
        MessageHeader h{};
        h.set_attribute(ATTR_PRIVATE);
        file_write(h.bytes, 1, sizeof h.bytes, f);
        file_write(c.text.data(), 1, c.text.size(), f);
        file_close(f);
        std::string body;
        FtnMessage m = read_msg(path, &body);
        EXPECT_EQ(m.origin.zone, c.origin.zone) << c.name;
        EXPECT_EQ(m.origin.net, c.origin.net) << c.name;
        EXPECT_EQ(m.origin.node, c.origin.node) << c.name;
        EXPECT_EQ(m.origin.point, c.origin.point) << c.name;
        EXPECT_EQ(m.origin.domain, c.origin.domain) << c.name;
        EXPECT_EQ(m.destination.zone, c.destination.zone) << c.name;
        EXPECT_EQ(m.destination.node, c.destination.node) << c.name;
        EXPECT_EQ(m.destination.point, c.destination.point) << c.name;
        EXPECT_EQ(m.destination.domain, c.destination.domain) << c.name;
        EXPECT_EQ(m.attributes, ATTR_PRIVATE | c.attributes) << c.name;
        EXPECT_EQ(m.flags, c.flags) << c.name;
        // EXPECT_STREQ takes two null pointers as equal, which covers the cases without an area.
        EXPECT_STREQ(m.area ? m.area : nullptr, c.area) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
        // Comes last, since m.area is still read by the checks above.
        msg_release(&m);
    }
}

TEST_F(Messages, PackedMessagesRoundTripAndRefuseShortStrings) {
    std::string path = dir / "p";
    BufferedFile* f = file_open(path.c_str(), "w+bc");
    uint32_t attributes = ATTR_PRIVATE | ATTR_FILE;
    // Longer than the field on purpose: the reader must return its first 71 characters, and 35 of
    // the long sender's name.
    std::string long_subject(100, 's');
    FtnAddress o{0, 2, 5020, 2, 7}, d{0, 1, 2, 3, 0};
    msg_write_header(FORM_PACKED, f, "A very long name that goes beyond thirty-five", "To", &attributes,
                     long_subject.c_str(), nullptr, &o, &d, nullptr);
    // The sixth byte is the NUL that ends the text of a packed message.
    file_write("text\r\0", 1, 6, f);
    file_close(f);
    f = file_open(path.c_str(), "rb");
    FtnMessage m{};
    ASSERT_EQ(msg_read_header(f, &m, FORM_PACKED), 1);
    EXPECT_EQ(m.header.from(), std::string("A very long name that goes beyond thirty-five").substr(0, 35));
    EXPECT_EQ(m.header.subject(), long_subject.substr(0, 71));
    EXPECT_EQ(m.header.to(), "To");
    EXPECT_EQ(m.attributes, ATTR_PRIVATE | ATTR_FILE);
    EXPECT_EQ(m.origin.point, 7); // FMPT
    EXPECT_EQ(m.destination.zone, 1); // INTL
    file_close(f);
    msg_release(&m);
    // Cut inside the strings, or a type other than 2: not a message.
    std::string whole = read_text(path);
    // A type 2 message has 14 bytes of fixed words and a 20-byte date before its strings. So 10
    // ends within the words, 34 leaves no strings, 36 keeps "To" without its NUL and 60 ends
    // inside the sender's name. Each string needs its NUL for the message to count.
    for (size_t cut : {size_t(10), size_t(34), size_t(36), size_t(60)}) {
        write_text(path, whole.substr(0, cut));
        f = file_open(path.c_str(), "rb");
        EXPECT_EQ(msg_read_header(f, &m, FORM_PACKED), 0) << cut;
        file_close(f);
    }
    // Changes the low byte of the type word from 2 to 3; the rest of the message is intact, so the
    // type alone must cause the refusal.
    whole[0] = 3;
    write_text(path, whole);
    f = file_open(path.c_str(), "rb");
    EXPECT_EQ(msg_read_header(f, &m, FORM_PACKED), 0);
    file_close(f);
}

TEST_F(Messages, P2kMessageRoundTrip) {
    struct Case {
        const char* name;
        std::string body;
        std::string text;
        std::vector<std::string> kludges;
    } cases[] = {
        // What the header and entries say already is dropped, and REPLYADDR and REPLYTO; MSGID and REPLY stay,
        // so that replies thread.
        {.name = "kludges moved and dropped",
         .body = "\001MSGID: 2:5020/2 1\r\001PID x\r\001INTL 1:1/1 2:2/2\r\001chrs: ascii\r\001REPLY: 2:5020/1 "
                 "7\r\001REPLYADDR a@b.example\r\001REPLYTO 2:5020/999 UUCP\r\001FMPT 7\r\001TZUTC 0100\rHi\r",
         .text = "Hi\r",
         .kludges = {"MSGID: 2:5020/2 1", "PID x", "chrs: ascii", "REPLY: 2:5020/1 7", "TZUTC 0100"}},
        {.name = "no kludges", .body = "Just text\r", .text = "Just text\r", .kludges = {}},
        {.name = "empty text", .body = "", .text = "", .kludges = {}},
    };
    for (const Case& c : cases) {
        std::string path = dir / "m.p2k";
        std::string src = dir / "src";
        // The body goes through a file of its own, because msg_copy_body reads from one open file
        // and writes to another.
        write_text(src, c.body);
        BufferedFile* f = file_open(path.c_str(), "w+bc");
        file_write("pad", 1, 3, f); // the message need not start at 0
        uint32_t attributes = ATTR_PRIVATE | ATTR_FREQ;
        FtnAddress o{0, 2, 5020, 2, 7}, d{0, 2, 5020, 1, 0};
        ASSERT_EQ(msg_write_header(FORM_P2K, f, "Me", "You", &attributes, "Subj", nullptr, &o, &d, "AREA.X"), 1);
        BufferedFile* s = file_open(src.c_str(), "rb");
        // Completes what msg_write_header began. The text length and the kludge list stand before
        // the text but are known only from the body, so the message is not whole until this call
        // has succeeded.
        ASSERT_EQ(msg_copy_body(s, f, FORM_P2K, 1), 1) << c.name;
        file_close(s);
        file_close(f);
        std::string bytes = read_text(path);
        // The 3 skips the "pad" written first; the offsets below add it as well.
        const P2kMessageHeader* p = reinterpret_cast<const P2kMessageHeader*>(bytes.data() + 3);
        EXPECT_EQ(p->text_length(), c.text.size()) << c.name;
        // The text is the last part of a message, so with a single message it is also the end of
        // the file.
        EXPECT_EQ(bytes.substr(bytes.size() - c.text.size()), c.text) << c.name;
        EXPECT_EQ(p->flags(), 0x04 | 0x02) << c.name;
        // A counted string: octal 010 is the length 8, followed by the 8 letters, 9 bytes
        // together.
        EXPECT_EQ(bytes.substr(3 + 44, 9), "\010US-ASCII");
        size_t at = 3 + P2kMessageHeader::SIZE;
        // Seven counted strings stand between the fixed header and the kludge list. Each takes one
        // length byte plus its characters, so they can only be passed one at a time.
        for (int i = 0; i < 7; i++) at += 1 + uint8_t(bytes[at]);
        // The number of kludges is a 16-bit value, low byte first, and sizes the vector that the
        // loop below fills.
        std::vector<std::string> kludges(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
        at += 2;
        for (std::string& k : kludges) {
            // Must run before the step forward, which uses the new size: "MSGID: 2:5020/2 1" has
            // 17 characters, so the position moves by 18.
            k = bytes.substr(at + 1, uint8_t(bytes[at]));
            at += 1 + k.size();
        }
        EXPECT_EQ(kludges, c.kludges) << c.name;

        f = file_open(path.c_str(), "rb");
        // The reader starts at the file's current position, not at its beginning.
        file_seek(f, 3, 0);
        FtnMessage m{};
        ASSERT_EQ(p2k_read_message_header(f, &m), 1) << c.name;
        EXPECT_EQ(m.header.from(), "Me");
        EXPECT_EQ(m.header.to(), "You");
        EXPECT_EQ(m.header.subject(), "Subj");
        EXPECT_EQ(m.origin.point, 7);
        EXPECT_EQ(m.attributes, ATTR_PRIVATE | ATTR_FREQ);
        EXPECT_EQ(m.text_length, c.text.size());
        // text_start counts from the start of the file, so the padding is included in it.
        EXPECT_EQ(m.text_start, bytes.size() - c.text.size());
        EXPECT_TRUE(m.flags & MSGF_P2K);
        file_close(f);
        msg_release(&m);
        // Cut anywhere: never a message that reaches past the end.
        for (size_t cut = 3; cut < bytes.size(); cut += 7) {
            // Each cut loses at least the last byte. Late cuts may leave the header and lists
            // complete while the stated text length reaches past the end, and those must be
            // refused too.
            write_text(path, bytes.substr(0, cut));
            f = file_open(path.c_str(), "rb");
            file_seek(f, 3, 0);
            FtnMessage cut_message{};
            EXPECT_EQ(p2k_read_message_header(f, &cut_message), 0) << c.name << " cut " << cut;
            file_close(f);
        }
    }
}

TEST_F(Messages, NetmailNumbersFollowNamesAndLastread) {
    write_text(dir / "1.msg", "");
    write_text(dir / "7.MSG", "");
    write_text(dir / "notes.msg", "");
    // The size is given because the string holds a NUL. The two bytes are 12, low byte first; that
    // is above the highest numbered file, 7, so the next number is 13. "notes.msg" is no number
    // and must not disturb the search.
    write_text(dir / "lastread", std::string("\014\000", 2));
    uint32_t n = 0;
    BufferedFile* f = netmail_create_next(&n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 13u);
    file_close(f);
    EXPECT_TRUE(exists(dir / "13.msg"));
    write_text(dir / "14.msg", ""); // taken by someone else meanwhile
    // Continues from 13, finds 14 occupied and moves on to 15 instead of opening the existing
    // file.
    f = netmail_create_next(&n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 15u);
    file_close(f);
}

TEST_F(Messages, NetmailCreateStopsOnErrorsOtherThanTaken) {
    // No number can ever be created in a folder that does not exist, so the call has to give up
    // and return null instead of trying one number after another.
    ftn_settings().netmail_dir = dir.path + "/missing/";
    netmail_reset_numbering();
    uint32_t n = 0;
    EXPECT_EQ(netmail_create_next(&n), nullptr);
    if (geteuid() != 0) { // root writes into a read-only folder anyway
        std::string ro = dir / "ro";
        // Mode 0500 lets the owner list and enter the folder but not create files in it.
        mkdir(ro.c_str(), 0500);
        ftn_settings().netmail_dir = ro + "/";
        netmail_reset_numbering();
        EXPECT_EQ(netmail_create_next(&n), nullptr);
    }
}

TEST_F(Messages, NetmailFolderIsWalked) {
    write_msg("3.msg", FtnAddress{0, 0, 5020, 2, 0}, FtnAddress{0, 0, 5020, 1, 0}, ATTR_PRIVATE | WRITE_NO_MSGID,
              "Text one\r");
    write_msg("10.MSG", FtnAddress{0, 3, 5, 6, 0}, FtnAddress{0, 0, 7, 8, 0}, ATTR_PRIVATE, "Text two\r");
    write_text(dir / "5.msg", "short"); // no whole header: skipped
    write_text(dir / "other.txt", "");
    ftn_settings().headers_carry_zone_point = true;
    NetmailIterator* it = nullptr;
    FtnMessage m{};
    // Keyed by message number, so the checks do not depend on the order in which the folder yields
    // its files.
    std::map<uint32_t, FtnMessage> found;
    while (netmail_next(&m, 1, &it)) {
        FtnMessage copy = m;
        // The stored copy outlives this round, while m is filled again by the next call; the copy
        // must not keep a pointer to m's area.
        copy.area = nullptr;
        found[m.number] = copy;
    }
    EXPECT_EQ(it, nullptr);
    ASSERT_EQ(found.size(), 2u);
    // Zones: stored 0 become the first own AKA's zone for the origin and the origin's for the destination.
    EXPECT_EQ(found[3].origin.zone, 2);
    EXPECT_EQ(found[3].destination.zone, 2);
    EXPECT_EQ(found[10].destination.zone, 3);
    // "Text one\r" is 9 bytes; the kludges before it are not counted.
    EXPECT_EQ(found[3].text_length, 9u);
    EXPECT_EQ(found[10].file, nullptr);
    // Ending early frees the iterator.
    ASSERT_EQ(netmail_next(&m, 1, &it), 1);
    EXPECT_NE(it, nullptr);
    // A second argument of 0 ends the walk early: it returns 0 and sets the iterator to null, the
    // same state as after the last message.
    EXPECT_EQ(netmail_next(&m, 0, &it), 0);
    EXPECT_EQ(it, nullptr);
}

// Two runs a few seconds apart, each writing 201 netmails within the same second: the second run
// goes on above what the first may have handed out.
TEST_F(Messages, MsgidSerialsOfTwoRunsNeverRepeat) {
    // Nanoseconds, held still unless the test moves them. They are static so that the lambdas
    // below can read them without a capture.
    static int64_t wall = 1766121500LL * 1000000000LL;
    static int64_t mono = 0;
    static const ClockSource frozen{[] { return wall; }, [] { return mono; }};
    clock_set_source(&frozen);
    // The serial file msgid.no is kept under the home folder, so this must come before the first
    // serial is drawn.
    config_set_home(dir.path.c_str());
    std::set<uint32_t> all;
    for (int run = 0; run < 2; run++) {
        // Stands in for a new process: the run must find its start again from the clock and
        // msgid.no. If it merely counted up from the clock's second S, the first run would use S
        // to S+200 and the second, starting at S+5, would repeat 196 of them.
        msgid_serial_restart();
        wall += 5LL * 1000000000LL; // the second run starts 5 s later
        for (int i = 0; i < 201; i++)
            all.insert(msgid_serial_next());
    }
    EXPECT_EQ(all.size(), 402u);
    EXPECT_EQ(read_text(dir / "msgid.no").size(), 4u);
    // A serial file that cannot be written keeps the run going.
    msgid_serial_restart();
    std::filesystem::remove(dir / "msgid.no");
    // A folder of the same name makes writing the file fail even for root, whom a read-only mode
    // would not stop.
    std::filesystem::create_directory(dir / "msgid.no");
    uint32_t a = msgid_serial_next(), b = msgid_serial_next();
    EXPECT_NE(a, b);
    msgid_serial_restart();
    // TearDown does not do this; without it the tests that follow would run on the frozen clock.
    clock_set_source(nullptr);
}

TEST_F(Messages, MsgidSerialsNeverRepeat) {
    // One vector for each thread, so the pushes need no lock and the only thing shared is the
    // serial counter.
    std::vector<uint32_t> serials[4];
    std::vector<std::thread> threads;
    for (auto& s : serials)
        threads.emplace_back([&s] {
            for (int i = 0; i < 20000; ++i) s.push_back(msgid_serial_next());
        });
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (auto& s : serials) {
        // Within a thread the serials must rise. Together with the set size of 4 times 20000, this
        // shows that no number was handed out twice, within a thread or across threads.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), 80000u);
    uint32_t a = unique_id_next(), b = unique_id_next();
    EXPECT_GT(b, a);
    // The last id is far ahead of the clock here, and the next one must still be exactly one
    // higher.
    unique_id_set_last(0xFFFFFF00u);
    EXPECT_EQ(unique_id_next(), 0xFFFFFF01u);
    EXPECT_EQ(unique_id_last(), 0xFFFFFF01u);
    unique_id_set_last(0);
    // With the last id back at 0 the clock decides again. The 1 allows for the second changing
    // between the two calls.
    EXPECT_GE(unique_id_next(), uint32_t(time(nullptr)) - 1);
}

TEST_F(Messages, MutatedMessagesAreReadSafely) {
    std::string seed = read_text(write_msg("seed.msg", FtnAddress{1, 2, 5020, 2, 7}, FtnAddress{1, 2, 5020, 1, 0},
                                           WRITE_PID, "Body line\r"));
    // A fixed seed makes each run produce the same 1500 files, so a failing round can be repeated.
    std::mt19937 random(99);
    std::string path = dir / "fuzz.msg";
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = seed;
        for (int e = 0; e < 6; ++e) {
            // Changes start after the fixed header, which therefore stays whole. The + 1 keeps the
            // divisor above zero once the bytes have been cut down to the header alone; the
            // position is then SIZE itself.
            size_t at = MessageHeader::SIZE + random() % (bytes.size() - MessageHeader::SIZE + 1);
            // About one change in five cuts the file. Otherwise a byte is replaced, one time in
            // four by \001, so that new kludges begin in odd places. A position at the very end
            // changes nothing.
            if (random() % 5 == 0) bytes.resize(std::min(bytes.size(), at));
            else if (at < bytes.size()) bytes[at] = char(random() % 4 == 0 ? 1 : random());
        }
        write_text(path, bytes);
        BufferedFile* f = file_open(path.c_str(), "rb");
        FtnMessage m{};
        // Either answer is accepted. What counts is that the reader returns and that an accepted
        // message does not start its text beyond the end of the file.
        if (msg_read_header(f, &m, FORM_MSG)) {
            EXPECT_LE(m.text_start, bytes.size());
        }
        file_close(f);
        // Also called when the read was refused, which the zeroed message makes possible.
        msg_release(&m);
    }
}

} // namespace
