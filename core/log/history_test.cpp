/*
 * Checks the history records and files against expected bytes and lines written out by hand. The
 * fixture replaces the clock with a settable count of seconds, fixes the time zone and loads the
 * language texts, so that dates, durations and message wording are predictable. Tests build a
 * session record, move the clock if a duration matters, write or trim a file in the fixture's
 * directory and read it back raw. The settings and the clock count are shared by the whole
 * process, so SetUp sets both again before each test.
 */
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/os/os.h"
#include "core/record/record_test_util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The 102-byte record byte for byte: every field at its offset, a long name cut at 30, the duration
// held at its 16-bit top.
TEST(HistoryRecordImage, FieldsAtTheirOffsets) {
    expect_table_sound(history_record_table);
    EXPECT_EQ(sizeof HistoryRecord::bytes, 102u);
    HistoryRecord r;
    r.set_year(2026);
    r.set_month(12);
    r.set_day(19);
    r.set_hour(15);
    r.set_minute(4);
    r.set_second(59);
    // 0x1234 and the two byte counts below have a different value in each byte, so a swapped byte
    // order shows up in the image.
    r.set_address(2, 5020, 0x1234, 7);
    r.set_name("A system name of more than thirty characters");
    r.set_marker(1);
    r.set_kind(9);
    // Above the 16-bit top of 65535, so the image expects FF FF at offset 90.
    r.set_duration(70000);
    r.add_received(0x01020304);
    r.add_sent(0x0A0B0C0D);
    // Each entry is an offset and the bytes from there on. The year 2026 is 0x07EA, stored as EA
    // 07; net 5020 is 0x139C, stored as 9C 13.
    expect_image(r.bytes, sizeof r.bytes,
                 {{0, {0xEA, 0x07, 12, 0, 19, 0, 15, 0, 4, 0, 59, 0}},
                  {12, {2, 0, 0x9C, 0x13, 0x34, 0x12, 7, 0}},
                  {20, {30}},
                  {21, "A system name of more than th"}, // its NUL is the last name byte below
                  {50, {'i'}},
                  {88, {1, 9, 0xFF, 0xFF, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}}});
    // Built with an explicit length because the 30 characters fill the name area and leave no NUL.
    EXPECT_EQ(std::string(r.name(), r.name_length()), "A system name of more than thi");
}

// The test's present time in seconds. Adding to it between the start of a session and
// history_write makes the session last that long.
int64_t wall_seconds = 0;
int64_t test_wall_ns() {
    return wall_seconds * 1000000000;
}
// Runs off the same count as the wall clock, so the two cannot drift apart in a test.
int64_t test_monotonic_ns() {
    return wall_seconds * 1000000000;
}
const ClockSource test_clock = {test_wall_ns, test_monotonic_ns};

const int64_t MARCH_5_1999_140309 = 920642589; // UTC

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the code under test opens it.
void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
// Blanks may group the bytes but not split one: the digits are taken in pairs, so their number
// within a group has to be even.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

struct History : RunStateTest {
    // Hides the base class's member of the same name and keeps its path as a string.
    std::string dir = RunStateTest::dir.path;
    void SetUp() override {
        RunStateTest::SetUp();
        // The record fields and the text line use local time; without a fixed zone the expected
        // hours would depend on the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // history_text_line takes the wording of the byte counts from the language texts, so they
        // have to be loaded before a line is compared.
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        wall_seconds = MARCH_5_1999_140309;
        clock_set_source(&test_clock);
        configure(false, false);
    }
    void TearDown() override {
        // The settings are process-wide and would otherwise carry over into whatever test runs
        // next.
        history_configure(HistorySettings{});
        RunStateTest::TearDown();
    }
    void configure(bool text, bool crlf) {
        HistorySettings s;
        s.text_form = text;
        s.crlf = crlf;
        // Differs from the kinds the tests give their sessions (1 and 7), so a header can be told
        // from a session record.
        s.kind = 3;
        history_configure(s);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // Starts a session at the present test time. Zone 0 leaves the address empty, which makes the
    // text line show the name instead.
    HistoryRecord session(uint8_t kind, uint16_t zone, const char* name) {
        HistoryRecord r;
        history_record_start(&r, kind);
        if (zone) r.set_address(zone, 5020, 1, 0);
        r.set_name(name);
        return r;
    }
    // n session records numbered in their sent field, written into a fresh record-form file.
    std::string file_of_records(const char* name, int n) {
        std::string p = path(name);
        // history_write appends, so the file must not exist yet. The numbers start at 1 and match
        // the record's position behind the header.
        for (int i = 1; i <= n; i++) {
            HistoryRecord r = session(7, 2, "Node");
            r.add_sent(uint32_t(i));
            EXPECT_EQ(history_write(p.c_str(), &r), 1);
        }
        return p;
    }
};

TEST_F(History, NewRecordFileGetsHeaderThenSessionByteForByte) {
    HistoryRecord r = session(7, 2, "Remote");
    r.add_received(1000);
    r.add_sent(2000);
    // The header reads 14:04:24, the record keeps its start of 14:03:09 and its duration is 75, or
    // 4B in hex.
    wall_seconds += 75; // the session lasted 75 s; the header is made at this moment
    std::string p = path("binary.his");
    ASSERT_EQ(history_write(p.c_str(), &r), 1);
    // Typed from the record table: date and time, address, name, zeros, marker, kind, duration, counts.
    std::vector<uint8_t> header = hex("CF07 0300 0500 0E00 0400 1800  0000 0000 0000 0000  00");
    // The hex text covers the first 21 bytes; zeros fill up to the marker at offset 88, and the 14
    // bytes after that complete the 102.
    header.resize(88, 0);
    for (uint8_t b : hex("01 03  0000 00000000 00000000 0000"))
        header.push_back(b);
    std::vector<uint8_t> record = hex("CF07 0300 0500 0E00 0300 0900  0200 9C13 0100 0000  06 52656D6F7465");
    record.resize(88, 0);
    for (uint8_t b : hex("01 07  4B00 E8030000 D0070000 0000"))
        record.push_back(b);
    ASSERT_EQ(header.size(), size_t(HISTORY_RECORD_SIZE));
    ASSERT_EQ(record.size(), size_t(HISTORY_RECORD_SIZE));
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(read_bytes(p), expected);
}

// The header depends on the size found after opening, not on whether this call created the file.
TEST_F(History, AFileThatExistsEmptyAlsoGetsTheHeader) {
    std::string p = path("empty.his");
    write_bytes(p, {});
    HistoryRecord r = session(7, 2, "X");
    ASSERT_EQ(history_write(p.c_str(), &r), 1);
    std::vector<uint8_t> b = read_bytes(p);
    ASSERT_EQ(b.size(), 2u * HISTORY_RECORD_SIZE);
    EXPECT_EQ(b[HistoryRecord::kind_at], 3) << "header kind from the settings";
    EXPECT_EQ(b[HistoryRecord::zone_at], 0) << "the header has no address";
    EXPECT_EQ(b[size_t(HISTORY_RECORD_SIZE) + HistoryRecord::kind_at], 7);
}

TEST_F(History, DurationIsClampedToSixteenBits) {
    HistoryRecord r = session(7, 2, "X");
    wall_seconds += 70000;
    std::string p = path("long.his");
    ASSERT_EQ(history_write(p.c_str(), &r), 1);
    // The duration can be read from r because history_write stores it in the caller's record.
    EXPECT_EQ(r.duration(), 65535);
}

// The header and two sessions make 306 bytes and the fragment 40 more. The append has to start at
// 306 again, giving 408 bytes; starting at 346 would leave the new record unreadable at its place.
TEST_F(History, TornLastRecordIsCutOffBeforeTheNextAppend) {
    std::string p = file_of_records("torn.his", 2);
    std::vector<uint8_t> before = read_bytes(p);
    std::vector<uint8_t> torn = before;
    torn.insert(torn.end(), 40, 0xEE); // a crash 40 bytes into a third record
    write_bytes(p, torn);
    HistoryRecord r = session(7, 2, "Next");
    r.add_sent(99);
    ASSERT_EQ(history_write(p.c_str(), &r), 1);
    std::vector<uint8_t> after = read_bytes(p);
    ASSERT_EQ(after.size(), 4u * HISTORY_RECORD_SIZE);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "earlier records unshifted";
    HistoryRecord last;
    // Index 3 is the new record, behind the header and the two earlier sessions.
    memcpy(last.bytes, after.data() + 3 * HISTORY_RECORD_SIZE, HISTORY_RECORD_SIZE);
    EXPECT_EQ(last.sent(), 99u);
    EXPECT_EQ(std::string(last.name(), last.name_length()), "Next");
}

TEST_F(History, TextLineLayout) {
    // A count of zero leaves out its phrase. The long name starts at column 18 and is cut at 31,
    // leaving A to M and one blank. In the last case 32 columns, 23 characters for sent and 25 for
    // received make 80, so the final letter is lost.
    struct Case {
        const char* what;
        uint16_t zone;
        const char* name;
        uint32_t sent, received;
        const char* line;
    } cases[] = {
        {.what = "address, nothing moved", .zone = 2, .name = "Remote", .sent = 0, .received = 0,
         .line = "14:03:09 03/05/99 2:5020/1      "},
        {.what = "name when there is no address", .zone = 0, .name = "Remote BBS", .sent = 0, .received = 0,
         .line = "14:03:09 03/05/99 Remote BBS    "},
        {.what = "a long name stops before column 31", .zone = 0, .name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
         .sent = 0, .received = 0, .line = "14:03:09 03/05/99 ABCDEFGHIJKLM "},
        {.what = "sent and received", .zone = 2, .name = "", .sent = 100, .received = 5,
         .line = "14:03:09 03/05/99 2:5020/1      100 bytes sent  5 bytes received"},
        {.what = "received only, at column 32", .zone = 2, .name = "", .sent = 0, .received = 7,
         .line = "14:03:09 03/05/99 2:5020/1      7 bytes received"},
        {.what = "cut to 79 characters", .zone = 2, .name = "", .sent = 4000000000u, .received = 4000000000u,
         .line = "14:03:09 03/05/99 2:5020/1      4000000000 bytes sent  4000000000 bytes receive"},
    };
    for (const Case& c : cases) {
        HistoryRecord r = session(1, c.zone, c.name);
        r.add_sent(c.sent);
        r.add_received(c.received);
        char line[HISTORY_LINE_MAX];
        size_t n = history_text_line(r, line);
        // Compared by the returned length, so the blanks that pad a line without counts are
        // checked too.
        EXPECT_EQ(std::string(line, n), c.line) << c.what;
        EXPECT_LE(n, size_t(HISTORY_LINE_MAX - 1)) << c.what;
    }
}

TEST_F(History, TextFormAppendsLinesWithTheConfiguredEnd) {
    configure(true, true);
    std::string p = path("text.his");
    HistoryRecord r = session(1, 2, "");
    r.add_sent(100);
    ASSERT_EQ(history_write(p.c_str(), &r), 1);
    // The same record may be written twice: the text form shows the start time but no duration, so
    // both lines are equal. The two blanks before the line end belong to the sent phrase, which
    // expects a received phrase behind it.
    ASSERT_EQ(history_write(p.c_str(), &r), 1);
    std::vector<uint8_t> b = read_bytes(p);
    std::string line = "14:03:09 03/05/99 2:5020/1      100 bytes sent  \r\n";
    EXPECT_EQ(std::string(b.begin(), b.end()), line + line) << "no header record in the text form";
}

TEST_F(History, RecordTrimKeepsHeaderAndNewestRecords) {
    struct Case {
        const char* what;
        int records;
        size_t torn_bytes;
        uint32_t keep;
        std::vector<uint32_t> kept; // sent fields of the records left, oldest first
    } cases[] = {
        {.what = "ten trimmed to three", .records = 10, .torn_bytes = 0, .keep = 3, .kept = {8, 9, 10}},
        {.what = "torn tail dropped", .records = 10, .torn_bytes = 40, .keep = 3, .kept = {8, 9, 10}},
        {.what = "fewer than kept", .records = 2, .torn_bytes = 0, .keep = 5, .kept = {1, 2}},
        {.what = "zero keeps everything", .records = 4, .torn_bytes = 0, .keep = 0, .kept = {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        std::string p = file_of_records("trim.his", c.records);
        // The header is saved before the trim, which has to carry it over unchanged.
        std::vector<uint8_t> header = read_bytes(p);
        header.resize(HISTORY_RECORD_SIZE);
        if (c.torn_bytes) {
            std::vector<uint8_t> b = read_bytes(p);
            // 40 bytes are less than a record, so they must not count as an entry when the newest
            // ones are chosen.
            b.insert(b.end(), c.torn_bytes, 0xEE);
            write_bytes(p, b);
        }
        trim_history_file(p.c_str(), c.keep);
        std::vector<uint8_t> b = read_bytes(p);
        if (c.torn_bytes && c.kept.size() == size_t(c.records)) b.resize(b.size() - c.torn_bytes);
        ASSERT_EQ(b.size(), (c.kept.size() + 1) * HISTORY_RECORD_SIZE) << c.what;
        EXPECT_TRUE(std::equal(header.begin(), header.end(), b.begin())) << c.what;
        for (size_t k = 0; k < c.kept.size(); k++) {
            HistoryRecord r;
            // The 1 added skips the header. The sent numbers prove which records were kept and
            // that their order held.
            memcpy(r.bytes, b.data() + (k + 1) * HISTORY_RECORD_SIZE, HISTORY_RECORD_SIZE);
            EXPECT_EQ(r.sent(), c.kept[k]) << c.what << " record " << k;
        }
        EXPECT_FALSE(std::filesystem::exists(p + ".tmp")) << c.what;
        // The cases share one file name and file_of_records appends, so leftovers would add to the
        // next case's count.
        std::filesystem::remove(p);
    }
}

TEST_F(History, TextTrimKeepsNewestLines) {
    configure(true, false);
    std::string p = path("trim.txt");
    // The first line ends in CR LF and the others in LF; the lines kept come back with the
    // configured LF.
    std::ofstream(p, std::ios::binary) << "one\r\ntwo\nthree\nfour\n";
    trim_history_file(p.c_str(), 2);
    std::vector<uint8_t> b = read_bytes(p);
    EXPECT_EQ(std::string(b.begin(), b.end()), "three\nfour\n");
    // Fewer lines than the number to keep: the content has to come back the same.
    std::ofstream(p, std::ios::binary) << "a\nb\n";
    trim_history_file(p.c_str(), 5);
    b = read_bytes(p);
    EXPECT_EQ(std::string(b.begin(), b.end()), "a\nb\n");
}

TEST_F(History, EmptyPathWritesNothing) {
    HistoryRecord r = session(1, 2, "");
    EXPECT_EQ(history_write("", &r), 0);
    EXPECT_EQ(history_write(nullptr, &r), 0);
    // Nothing to compare here; the call merely has to return without a file to work on.
    trim_history_file("", 3);
}

} // namespace
