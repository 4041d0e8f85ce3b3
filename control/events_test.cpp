// Event start times under a settable clock, in UTC and in a zone with daylight saving time.
#include "control/events.h"

#include "core/os/os.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Plans or advances single event records and compares the start they end up with to an expected
// local time. Times are written as text and converted in the zone in force, so a test that depends
// on the zone sets it before it converts anything. The table test goes through the program's
// clock, which the fake source feeds from this variable; the other tests hand over the current
// time themselves. The fixture undoes the zone and the clock source after each test, as both are
// shared by the whole process.
int64_t fake_now_ns = 0;
int64_t fake_wall() {
    return fake_now_ns;
}
int64_t fake_mono() {
    return fake_now_ns;
}
const ClockSource fake_clock = {fake_wall, fake_mono};

void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect for it
    // as well.
    tzset();
}

// A local time "YYYY-MM-DD HH:MM" in the current zone; "" is the stored 0 of an event never planned.
time_t local(const char* text) {
    if (!*text) return 0;
    struct tm t = {};
    EXPECT_EQ(sscanf(text, "%d-%d-%d %d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min), 5)
        << text;
    // struct tm counts years from 1900 and months from 0: "2024-05" becomes 124 and 4.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // With -1 mktime finds out itself whether summer time applies. A 0 would read 08:00 on a
    // Berlin summer day as standard time and give a result one hour late.
    t.tm_isdst = -1;
    return mktime(&t);
}

// An event's settings; what a row leaves out is a daily event at 08:00 on every weekday.
struct EventSpec {
    int hour = 8, minute = 0;
    int interval_hours = 0, interval_minutes = 0;
    // Bits 0 to 6 are the weekdays from Sunday on. Bit 7 (0x80) makes the weekday bits count for
    // nothing and month_days decide instead, where bit 0 is the 1st and bit 30 the 31st.
    uint8_t day_mask = 0x7F;
    uint32_t month_days = 0;
    uint8_t flags = 0;
};

EventRecord make_event(const EventSpec& s, time_t next) {
    EventRecord e;
    e.set_letter('A');
    e.set_hour(uint32_t(s.hour));
    e.set_minute(uint32_t(s.minute));
    e.set_interval_hours(uint32_t(s.interval_hours));
    e.set_interval_minutes(uint32_t(s.interval_minutes));
    e.set_day_mask(s.day_mask);
    e.set_month_days(s.month_days);
    e.set_flags(s.flags);
    e.set_next_start(uint32_t(next));
    return e;
}

// A row that leaves out `next` has a stored start of 0. `now` and `want` have no default and must
// be given, since local() reads their first character at once.
struct Case {
    const char* name;
    const char* tz = "UTC";
    EventSpec event = {};
    const char* next = ""; // the stored next start
    const char* now;
    const char* want;
};

// Two rows worked through. Catch up at 11:00 with a two-hour interval steps from 08:00 to 12:00,
// the first start not before now, then goes back one interval to the missed 10:00. The walk into a
// disallowed day starts on Thursday at 20:00, passes 23:00 and reaches Friday 02:00; since three
// hours divide a day evenly, 02:00 comes round daily until Wednesday the 22nd is allowed.
const Case cases[] = {
    {.name = "daily, loaded before", .now = "2024-05-15 07:00", .want = "2024-05-15 08:00"},
    {.name = "daily, loaded after", .now = "2024-05-15 09:00", .want = "2024-05-16 08:00"},
    {.name = "interval 2:00 at 09:00",
     .event = {.interval_hours = 2},
     .now = "2024-05-15 09:00",
     .want = "2024-05-15 10:00"},
    {.name = "catch up without interval",
     .event = {.flags = EVF_CATCH_UP},
     .next = "2024-05-14 08:00",
     .now = "2024-05-15 09:00",
     .want = "2024-05-15 08:00"},
    {.name = "catch up with interval at 09:00",
     .event = {.interval_hours = 2, .flags = EVF_CATCH_UP},
     .next = "2024-05-14 08:00",
     .now = "2024-05-15 09:00",
     .want = "2024-05-15 08:00"},
    {.name = "catch up with interval at 11:00",
     .event = {.interval_hours = 2, .flags = EVF_CATCH_UP},
     .next = "2024-05-14 08:00",
     .now = "2024-05-15 11:00",
     .want = "2024-05-15 10:00"},
    {.name = "catch up, stored start ahead",
     .event = {.flags = EVF_CATCH_UP},
     .next = "2024-05-20 08:00",
     .now = "2024-05-15 09:00",
     .want = "2024-05-20 08:00"},
    {.name = "day 31 only, from 1 April",
     .event = {.day_mask = 0x80, .month_days = 1u << 30},
     .now = "2024-04-01 09:00",
     .want = "2024-05-31 08:00"},
    {.name = "day 31 only, on the 31st after the time",
     .event = {.day_mask = 0x80, .month_days = 1u << 30},
     .now = "2024-07-31 09:00",
     .want = "2024-08-31 08:00"},
    {.name = "Sundays only",
     .event = {.day_mask = 0x01},
     .now = "2024-05-15 09:00",
     .want = "2024-05-19 08:00"},
    {.name = "stored start ahead stays",
     .next = "2024-05-20 13:00",
     .now = "2024-05-15 09:00",
     .want = "2024-05-20 13:00"},
    {.name = "recompute flag",
     .event = {.flags = EVF_RECOMPUTE},
     .next = "2024-05-20 13:00",
     .now = "2024-05-15 09:00",
     .want = "2024-05-16 08:00"},
    {.name = "interval into a disallowed day walks on",
     .event = {.hour = 20, .interval_hours = 3, .day_mask = 0x08 | 0x10}, // Wednesdays and Thursdays
     .now = "2024-05-16 23:30",
     .want = "2024-05-22 02:00"},
    // Daylight saving: the start stays at the local time the user set.
    {.name = "spring forward, loaded the day before",
     .tz = "Europe/Berlin",
     .now = "2024-03-30 09:00",
     .want = "2024-03-31 08:00"},
    {.name = "spring forward, loaded that morning",
     .tz = "Europe/Berlin",
     .now = "2024-03-31 07:00",
     .want = "2024-03-31 08:00"},
    {.name = "fall back, loaded the day before",
     .tz = "Europe/Berlin",
     .now = "2024-10-26 09:00",
     .want = "2024-10-27 08:00"},
    {.name = "fall back, loaded that morning",
     .tz = "Europe/Berlin",
     .now = "2024-10-27 07:00",
     .want = "2024-10-27 08:00"},
    {.name = "catch up on the spring day",
     .tz = "Europe/Berlin",
     .event = {.flags = EVF_CATCH_UP},
     .next = "2024-03-30 08:00",
     .now = "2024-03-31 09:00",
     .want = "2024-03-31 08:00"},
};

class EventTimes : public ::testing::Test {
  protected:
    // Runs after failed expectations too, so no later test inherits the fake clock or the Berlin
    // zone.
    void TearDown() override {
        clock_set_source(nullptr);
        use_zone("UTC");
    }
};

} // namespace

TEST_F(EventTimes, ComputeNextTable) {
    for (const Case& c : cases) {
        // The zone comes first: the stored start, the current time and the expected one are all
        // converted in it.
        use_zone(c.tz);
        EventRecord e = make_event(c.event, local(c.next));
        // The clock source counts in nanoseconds. A time in 2024 is about 1.7e18 of them, within
        // the 9.2e18 an int64_t can hold.
        fake_now_ns = int64_t(local(c.now)) * 1000000000;
        clock_set_source(&fake_clock);
        event_compute_next(e);
        EXPECT_EQ(time_t(e.next_start()), local(c.want)) << c.name;
        // Planning clears the recompute flag once it has been obeyed; left set, it would discard
        // the stored start at every later load.
        EXPECT_FALSE(e.flags() & EVF_RECOMPUTE) << c.name;
    }
}

TEST_F(EventTimes, AdvanceKeepsLocalTimeOverDaylightSavingChanges) {
    use_zone("Europe/Berlin");
    struct {
        const char* name;
        const char* from;
        const char* want;
    } rows[] = {
        {.name = "the day before spring forward", .from = "2024-03-30 08:00", .want = "2024-03-31 08:00"},
        {.name = "the spring-forward day", .from = "2024-03-31 08:00", .want = "2024-04-01 08:00"},
        {.name = "the day before fall back", .from = "2024-10-26 08:00", .want = "2024-10-27 08:00"},
        {.name = "the fall-back day", .from = "2024-10-27 08:00", .want = "2024-10-28 08:00"},
    };
    for (auto& r : rows) {
        EventRecord e = make_event({}, local(r.from));
        // The start itself serves as now, as if the event ran on time. From 30 to 31 March the
        // next start is only 23 hours away, and from 26 to 27 October 25 hours, so adding 86400
        // seconds would miss 08:00.
        event_advance_at(e, local(r.from));
        EXPECT_EQ(time_t(e.next_start()), local(r.want)) << r.name;
    }
    // Interval series stay in absolute seconds across the change.
    time_t start = local("2024-03-31 01:00");
    EventRecord e = make_event({.hour = 0, .interval_hours = 1}, start);
    event_advance_at(e, start);
    // One hour after 01:00 the Berlin clocks show 03:00 that night; the series counts the elapsed
    // hour, not the clock face.
    EXPECT_EQ(time_t(e.next_start()), start + 3600);
}

TEST_F(EventTimes, MasksWithoutAnyDayNeverHang) {
    time_t now = local("2024-05-15 09:00");
    EventRecord none = make_event({.day_mask = 0x00}, 1000);
    EXPECT_FALSE(event_has_allowed_day(none));
    event_compute_next_at(none, now);
    // Both calls return before they touch the record. Without that check the search would run to
    // its limit and replace the 1000 with a time some 400 days after now.
    event_advance_at(none, now);
    EXPECT_EQ(none.next_start(), 1000u);
    // Bit 31 stands for no day of a month.
    EventRecord no_month_day =
        make_event({.interval_minutes = 30, .day_mask = 0x80, .month_days = 0x80000000u}, 1000);
    // The mask 0x7FFFFFFF drops bit 31 before the test for zero, so this value counts as no day.
    EXPECT_FALSE(event_has_allowed_day(no_month_day));
    event_advance_at(no_month_day, now);
    EXPECT_EQ(no_month_day.next_start(), 1000u);
}

TEST_F(EventTimes, DisabledEventKeepsItsStart) {
    EventRecord e = make_event({.flags = EVF_DISABLED}, 1234);
    // The start of 1234 lies far in the past, so an enabled event would be moved to 16 May here.
    event_compute_next_at(e, local("2024-05-15 09:00"));
    EXPECT_EQ(e.next_start(), 1234u);
}

// A daily event whose start lies days behind (a clock that jumped, a save that failed) runs once and
// goes on at its first allowed time after now, not once per missed day.
TEST_F(EventTimes, AdvanceFromLongAgoSkipsTheMissedDays) {
    // The weekday row: 0x3E is Monday to Friday. The day after 1 May is still past, and so is
    // 08:00 on Friday the 17th, which leads to Saturday the 18th; the loop then goes on day by day
    // over Sunday to Monday the 20th. In the last row a start equal to now counts as used up, so
    // the result is the next day.
    struct {
        const char* name;
        EventSpec event;
        const char* next;
        const char* now;
        const char* want;
    } rows[] = {
        {.name = "five days behind, later today",
         .event = {.hour = 18},
         .next = "2024-05-10 18:00",
         .now = "2024-05-15 09:00",
         .want = "2024-05-15 18:00"},
        {.name = "five days behind, time passed today",
         .event = {},
         .next = "2024-05-10 08:00",
         .now = "2024-05-15 09:00",
         .want = "2024-05-16 08:00"},
        {.name = "weekdays only, now Friday",
         .event = {.day_mask = 0x3E},
         .next = "2024-05-01 08:00",
         .now = "2024-05-17 09:00",
         .want = "2024-05-20 08:00"},
        {.name = "due now",
         .event = {},
         .next = "2024-05-15 08:00",
         .now = "2024-05-15 08:00",
         .want = "2024-05-16 08:00"},
    };
    for (auto& r : rows) {
        EventRecord e = make_event(r.event, local(r.next));
        event_advance_at(e, local(r.now));
        EXPECT_EQ(time_t(e.next_start()), local(r.want)) << r.name;
    }
}
