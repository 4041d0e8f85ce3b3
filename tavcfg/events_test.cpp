// The events editor: time texts, day texts, copies, the form on the memory console and the saved file.
#include "tavcfg/system_test_util.h"

#include "core/config/events.h"

#include <cstring>

namespace {

// Fixture for the tests that use the editor screens or the global event list. It adds to the base
// fixture only the release of that list.
class Events : public SystemScreenTest {
  protected:
    void TearDown() override {
        // load_events() fills the global g_events, so the list is released here; otherwise the
        // events of one test would still be there in the next.
        free_events();
        SystemScreenTest::TearDown();
    }
};

TEST(EventTimes, CarryTable) {
    struct Case {
        const char* typed;
        int hours, minutes;
    };
    // Minutes carry into hours and hours wrap at 24: "1:130" is 1 h plus 2 h 10 min, so 3:10, and
    // "24:60" is 25 h, so 1:00. A number without a colon counts as minutes.
    const Case cases[] = {{"90", 1, 30},   {"25:00", 1, 0}, {"24:60", 1, 0},  {"23:60", 0, 0},
                          {"7:05", 7, 5},  {"0", 0, 0},     {"1:130", 3, 10}, {"", 0, 0}};
    for (const Case& c : cases) {
        // Starting from -1 shows whether the parser sets both values, also for the empty text,
        // which must give 0:00.
        int h = -1, m = -1;
        event_time_parse(c.typed, &h, &m);
        EXPECT_EQ(h, c.hours) << c.typed;
        EXPECT_EQ(m, c.minutes) << c.typed;
    }
    // An interval has to end before midnight: 23:00 plus 2:00 runs past it, 23:00 plus 0:59 ends
    // at 23:59 and fits, and 22:30 plus 1:30 ends exactly at 24:00 and is refused.
    EXPECT_FALSE(event_interval_fits(23, 0, 2, 0));
    EXPECT_TRUE(event_interval_fits(23, 0, 0, 59));
    EXPECT_FALSE(event_interval_fits(22, 30, 1, 30));
}

TEST_F(Events, DayTexts) {
    struct Case {
        const char* name;
        uint8_t mask;
        uint32_t month;
        int width;
        const char* want;
    };
    // Mask bits 0 to 6 are the weekdays from Sunday, and 0x80 selects the month days, where bit 0
    // is day 1, so bit 14 gives 15. The width works differently by kind: "every day" may fill it,
    // weekdays stop one short, and a month day that would not fit is left out whole.
    const Case cases[] = {
        {.name = "every weekday", .mask = 0x7F, .month = 0, .width = 30, .want = "every day"},
        {.name = "every month day", .mask = 0x80, .month = 0x7FFFFFFF, .width = 30, .want = "every day"},
        {.name = "cut to the width", .mask = 0x7F, .month = 0, .width = 5, .want = "every"},
        {.name = "some weekdays", .mask = 0x03, .month = 0, .width = 30, .want = "SM-----"},
        {.name = "weekdays cut to width - 1", .mask = 0x41, .month = 0, .width = 4, .want = "S--"},
        {.name = "month days", .mask = 0x80, .month = 1u | 1u << 14, .width = 30, .want = "1, 15"},
        {.name = "month days stop before the width", .mask = 0x80, .month = 0x1FF, .width = 8, .want = "1, 2, 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_event_days(c.mask, c.month, c.width), c.want) << c.name;

    EventRecord e;
    e.set_letter('A');
    e.set_day_mask(0x80);
    e.set_month_days(1u | 1u << 14);
    e.set_hour(8);
    e.set_interval_minutes(30);
    strcpy(e.command(), "-f 2:5020/2");
    // The day column takes eight characters in both lines, so "every day" loses its last letter in
    // the second one. The leading x marks a disabled event.
    EXPECT_EQ(event_line(e), " A  1, 15... 08:00 00:30 -f 2:5020/2");
    e.set_month_days(0x7FFFFFFF);
    e.set_flags(EVF_DISABLED);
    EXPECT_EQ(event_line(e), "xA  every da 08:00 00:30 -f 2:5020/2");
}

TEST_F(Events, CopyLetters) {
    EventList list;
    for (uint8_t l : {'C', 'D', 'F'}) {
        list.records.emplace_back();
        list.records.back().set_letter(l);
    }
    // The blank record at the end stands for the copy that is to be made. It is not among the 3
    // records passed as the count.
    list.records.emplace_back();
    EXPECT_EQ(event_copy_letter(list, 3, 'C'), 'E');
    EXPECT_EQ(event_copy_letter(list, 3, 'F'), 'G');
    list.records[0].set_letter(1);
    // Counting up from 254 meets 255 and 0, which are no letters, then 1, which the first record
    // now has, so 2 is the answer.
    EXPECT_EQ(event_copy_letter(list, 3, 254), 2) << "255 and 0 are passed over, 1 is taken";
    // Every letter 1-254 taken: no copy.
    EventList full;
    for (int l = 1; l <= 254; l++) {
        full.records.emplace_back();
        full.records.back().set_letter((uint32_t)l);
    }
    // 0 means that no letter is free.
    EXPECT_EQ(event_copy_letter(full, 254, 'A'), 0);
}

TEST_F(Events, FormRefusesAnIntervalPastMidnightAndSavesNoDayDisabled) {
    EventRecord e;
    e.set_letter('B');
    e.set_hour(23);
    e.set_day_mask(0);
    // Item 5 (interval): 2:00 typed over the old text.
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    // Six backspaces are enough for a time text of five characters such as 00:00.
    for (int i = 0; i < 6; i++) keys({KEY_BACKSPACE});
    text("2:00");
    keys({KEY_ENTER});
    // Then 0:45, which fits.
    keys({KEY_ENTER});
    for (int i = 0; i < 6; i++) keys({KEY_BACKSPACE});
    // "45" without a colon is 45 minutes. From 23:00 that ends at 23:45, so it is accepted where
    // 2:00 was not.
    text("45");
    keys({KEY_ENTER, KEY_ESC});
    EXPECT_EQ(edit_event(nullptr, 1, &e), 1);
    EXPECT_EQ(e.interval_hours(), 0u);
    EXPECT_EQ(e.interval_minutes(), 45u);
    EXPECT_TRUE(e.flags() & EVF_DISABLED) << "no day: disabled";
}

TEST_F(Events, NewEventTypedIsSavedAsItsGoldenRecord) {
    // A new event takes its flag file and its between-bat flag from the configuration; both are
    // expected in the golden record below.
    g_config.set_files_arrived_flag("/home/flags/files.now");
    g_config.set_between_bat(1);
    // The empty list: Enter on the new-entry line makes an event. Letter A, Monday, start 90 (1:30),
    // the command line, then the form and the list are left.
    keys({KEY_ENTER, KEY_ENTER});
    text("A");
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_DOWN, KEY_ENTER});
    for (int i = 0; i < 6; i++) keys({KEY_BACKSPACE});
    text("90");
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    text("-f 2:5020/2");
    keys({KEY_ENTER, KEY_ESC, KEY_ESC});
    edit_events();
    std::string file = read_text(dir / "events.tav");
    ASSERT_EQ(file.size(), EVENT_RECORD_SIZE);
    uint8_t golden[EVENT_RECORD_SIZE] = {};
    golden[0] = 'A';
    golden[1] = 1;    // hour
    golden[2] = 30;   // minute
    golden[5] = 0x02; // Monday
    // The lengths 21 and 11 leave out the closing 0 byte. The zeroed array supplies it, together
    // with the zeros expected in the rest of each field.
    memcpy(golden + 14, "/home/flags/files.now", 21);
    memcpy(golden + 94, "-f 2:5020/2", 11);
    golden[354] = EVF_BETWEEN_BAT | EVF_RECOMPUTE;
    EXPECT_EQ(memcmp(file.data(), golden, EVENT_RECORD_SIZE), 0);
    // memcmp only tells that the records differ; this loop names each differing byte with its
    // offset.
    for (size_t i = 0; i < EVENT_RECORD_SIZE; i++)
        if ((uint8_t)file[i] != golden[i]) ADD_FAILURE() << "byte " << i << ": " << (int)(uint8_t)file[i];
    // tavw's reader takes it back.
    load_events();
    ASSERT_EQ(g_events.count(), 1);
    EXPECT_EQ(g_events.records[0].letter(), 'A');
    EXPECT_STREQ(g_events.records[0].command(), "-f 2:5020/2");
    struct stat st;
    ASSERT_EQ(stat((dir / "events.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Events, LeavingWithoutChangesStillMarksEveryEvent) {
    EventList list;
    for (uint8_t l : {'A', 'B'}) {
        list.records.emplace_back();
        list.records.back().set_letter(l);
        list.records.back().set_day_mask(0x7F);
    }
    list.records.emplace_back();
    // The blank last record is no event, so the file gets just the bytes of the first two records.
    write_text(dir / "events.tav", std::string((const char*)events_to_image(list).data(), 2 * EVENT_RECORD_SIZE));
    keys({KEY_ESC});
    edit_events();
    load_events();
    ASSERT_EQ(g_events.count(), 2);
    // The flags must equal EVF_RECOMPUTE exactly: leaving the list with Escape adds this one flag
    // and no other.
    for (int i = 0; i < 2; i++) EXPECT_EQ(g_events.records[(size_t)i].flags(), EVF_RECOMPUTE);
}

TEST_F(Events, CopyInTheListTakesTheNextFreeLetter) {
    EventList list;
    for (uint8_t l : {'C', 'D'}) {
        list.records.emplace_back();
        list.records.back().set_letter(l);
        list.records.back().set_day_mask(0x7F);
    }
    list.records.emplace_back();
    write_text(dir / "events.tav", std::string((const char*)events_to_image(list).data(), 2 * EVENT_RECORD_SIZE));
    // The key C is the copy command of the list and acts on the first event, which happens to have
    // the letter C too.
    keys({'C', KEY_ESC});
    edit_events();
    load_events();
    ASSERT_EQ(g_events.count(), 3);
    std::string letters;
    for (int i = 0; i < 3; i++) letters.push_back((char)g_events.records[(size_t)i].letter());
    // D is taken, so the copy becomes E. It stands right behind its source, and the list is not
    // sorted by letter.
    EXPECT_EQ(letters, "CED");
}

} // namespace
