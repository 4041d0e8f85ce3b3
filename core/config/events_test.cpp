// "events.tav": the record layout, whole-file images and the file in the home directory.
#include "core/config/events.h"

#include "core/config/config_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

// Sets the fields through their accessors and compares the whole image with one laid out by hand.
// A field that moves or changes width or byte order fails here, and so does a write to a byte no
// field owns.
TEST(EventFile, RecordLayoutGolden) {
    EventRecord e;
    e.set_letter('B');
    e.set_hour(7);
    e.set_minute(30);
    e.set_interval_hours(1);
    e.set_interval_minutes(15);
    // Bit 7 chooses the month days and bit 0 is Sunday.
    e.set_day_mask(0x81);
    e.set_last_start(0x55667788);
    e.set_next_start(0x11223344);
    ASSERT_EQ(e.set_flag_file("/flags/go"), 1);
    ASSERT_EQ(e.set_command("-f 2:5020/*"), 1);
    // Bits 30 and 0 stand for days 31 and 1; stored low byte first, they become 01 00 00 40 below.
    e.set_month_days(0x40000001);
    e.set_flags(EVF_CATCH_UP | EVF_PROGRAM);
    ASSERT_EQ(sizeof e.bytes, 356u);
    std::vector<uint8_t> expect(356, 0);
    auto put = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            expect[at++] = b;
    };
    put(0, {'B', 7, 30, 1, 15, 0x81});
    put(6, {0x88, 0x77, 0x66, 0x55});
    put(10, {0x44, 0x33, 0x22, 0x11});
    memcpy(expect.data() + 14, "/flags/go", 9);
    memcpy(expect.data() + 94, "-f 2:5020/*", 11);
    put(254, {0x01, 0x00, 0x00, 0x40});
    // EVF_CATCH_UP (0x08) and EVF_PROGRAM (0x20) together.
    put(354, {0x28});
    EXPECT_EQ(std::vector<uint8_t>(e.bytes, e.bytes + 356), expect);
    EXPECT_EQ(e.interval_seconds(), 75u * 60);
    EXPECT_EQ(e.set_flag_file(std::string(80, 'x').c_str()), 0) << "80 characters leave no room for the NUL";
}

TEST(EventFile, ManyEventsAreKeptAndSavedWhole) {
    const int n = 300;
    // 106,900 bytes in all; the division by 356 gives 300 whole records, and the last 100 bytes
    // are dropped.
    std::vector<uint8_t> image(size_t(n) * EVENT_RECORD_SIZE + 100); // and a partial record at the end
    // The pattern repeats after 256 bytes, not after a record, so neighbouring records differ:
    // record 0 starts with 3, record 1 with 191. A record saved in its neighbour's place would be
    // noticed.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 7 + 3);
    EventList list;
    events_from_image(list, image.data(), image.size());
    EXPECT_EQ(list.count(), n);
    EXPECT_EQ(list.scheduled(), EVENT_MAX_SCHEDULED);
    std::vector<uint8_t> back = events_to_image(list);
    ASSERT_EQ(back.size(), size_t(n) * EVENT_RECORD_SIZE);
    // The last byte of each text field, which the loader sets to NUL: 14 + 80 - 1 = 93 here and 94
    // + 160 - 1 = 253 for the command.
    const size_t flag_end = EventRecord::flag_file_at + EVENT_FLAG_FILE_SIZE - 1;
    const size_t command_end = EventRecord::command_at + EVENT_COMMAND_SIZE - 1;
    for (int i = 0; i < n; i++) {
        const uint8_t* a = image.data() + size_t(i) * EVENT_RECORD_SIZE;
        const uint8_t* b = back.data() + size_t(i) * EVENT_RECORD_SIZE;
        // Everything but the forced ends of the two texts comes back as read, unused bytes included.
        for (size_t k = 0; k < EVENT_RECORD_SIZE; k++) {
            if (k == flag_end || k == command_end) {
                ASSERT_EQ(b[k], 0) << "record " << i << " byte " << k;
                continue;
            }
            ASSERT_EQ(a[k], b[k]) << "record " << i << " byte " << k;
        }
    }
}

TEST(EventFile, SavedAndLoadedInTheHome) {
    TempDir dir;
    const std::string& home = dir.path;
    config_set_home(home.c_str());
    load_events();
    EXPECT_EQ(g_events.count(), 0) << "no file: no events";
    ASSERT_EQ(g_events.records.size(), 1u) << "the spare slot is there all the same";
    // Two events and the spare slot, since count() is one less than the number of records.
    g_events.records.assign(3, EventRecord{});
    g_events.records[0].set_letter('A');
    g_events.records[1].set_letter('B');
    g_events.records[1].set_next_start(12345);
    // Marks the spare slot, so the zero letter expected after the reload proves that the mark was
    // neither saved nor left over in memory.
    g_events.spare().set_letter(EVENT_ONE_SHOT);
    save_events();
    std::vector<uint8_t> file = read_bytes(home + "/events.tav");
    EXPECT_EQ(file.size(), 2 * EVENT_RECORD_SIZE) << "the spare slot is not saved";
    struct stat st;
    EXPECT_NE(stat((home + "/events.tmp").c_str(), &st), 0) << "no temporary file left";
    free_events();
    load_events();
    ASSERT_EQ(g_events.count(), 2);
    EXPECT_EQ(g_events.records[1].letter(), 'B');
    EXPECT_EQ(g_events.records[1].next_start(), 12345u);
    EXPECT_EQ(g_events.spare().letter(), 0) << "a fresh spare slot";
    free_events();
}

} // namespace

namespace {

// events.tav that cannot be replaced: a directory stands at the temporary name, which stops root too.
TEST(EventFile, FailedSaveKeepsTheTimesForTheNextLoad) {
    TempDir temp;
    std::string home = temp.path;
    config_set_home(home.c_str());
    g_events.records.assign(2, EventRecord{});
    g_events.records[0].set_letter('A');
    g_events.records[0].set_next_start(1000);
    // Puts 1000 on file, and as a save that succeeds it also drops any records still held from an
    // earlier failure.
    ASSERT_EQ(save_events(), 1);
    ASSERT_EQ(mkdir((home + "/events.tmp").c_str(), 0755), 0);
    g_events.records[0].set_next_start(2000);
    // The failed save keeps its image together with the identity of events.tav, which the next
    // load compares.
    EXPECT_EQ(save_events(), 0);
    free_events();
    load_events();
    ASSERT_EQ(g_events.count(), 1);
    EXPECT_EQ(g_events.records[0].next_start(), 2000u) << "the computed time, not the stale one on file";
    // The low byte of 1000 is 0xE8, that of 2000 would be 0xD0, so one byte is enough to tell the
    // two times apart.
    EXPECT_EQ(read_bytes(home + "/events.tav")[EventRecord::next_start_at], 1000 & 0xFF) << "file untouched";

    // Written anew by someone else since: the file holds again.
    rmdir((home + "/events.tmp").c_str());
    EventList other;
    other.records.assign(2, EventRecord{});
    other.records[0].set_next_start(3000);
    std::vector<uint8_t> image = events_to_image(other);
    write_bytes(home + "/events.tav.new", image);
    // Both files hold one record, so their sizes are equal. The new file existed beside the old
    // one, so its inode differs, and the load sees the change even if the times were the same.
    rename((home + "/events.tav.new").c_str(), (home + "/events.tav").c_str());
    free_events();
    // This load also releases the held records. They outlive free_events(), so without it they
    // would stay behind for later tests.
    load_events();
    EXPECT_EQ(g_events.records[0].next_start(), 3000u);
    free_events();
}

// Event words may hold the dial-up password.
TEST(EventFile, WrittenForTheOwnerOnly) {
    TempDir temp;
    config_set_home(temp.path.c_str());
    EXPECT_EQ(save_empty_events(), 1);
    struct stat st;
    ASSERT_EQ(stat((temp.path + "/events.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    g_events.records.assign(2, EventRecord{});
    // Opens the mode up first, so that the save has to set 0600 itself and cannot pass by taking
    // over the mode of the old file.
    chmod((temp.path + "/events.tav").c_str(), 0644);
    ASSERT_EQ(save_events(), 1);
    ASSERT_EQ(stat((temp.path + "/events.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    free_events();
}

} // namespace
