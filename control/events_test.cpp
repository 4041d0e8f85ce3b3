// Event start times under a settable clock, in UTC and in a zone with daylight saving time.
#include "control/events.h"

#include "core/os/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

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
    tzset();
}

time_t local(int y, int mo, int d, int h, int mi) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
}

EventRecord make_event(int hour, int minute, int ih, int im, uint8_t day_mask, uint32_t month_days,
                       uint8_t flags, time_t next) {
    EventRecord e;
    e.set_letter('A');
    e.image[EV_HOUR] = uint8_t(hour);
    e.image[EV_MINUTE] = uint8_t(minute);
    e.image[EV_INTERVAL_HOURS] = uint8_t(ih);
    e.image[EV_INTERVAL_MINUTES] = uint8_t(im);
    e.image[EV_DAY_MASK] = day_mask;
    e.set_u32(EV_MONTH_DAYS, month_days);
    e.set_flags(flags);
    e.set_next_start(uint32_t(next));
    return e;
}

struct Case {
    const char* name;
    const char* tz;
    int hour, minute, ih, im;
    uint8_t day_mask;
    uint32_t month_days;
    uint8_t flags;
    int next[5]; // stored next start as local y, m, d, h, min; y 0 = stored 0
    int now[5];
    int want[5];
};

const Case cases[] = {
    {"daily, loaded before", "UTC", 8, 0, 0, 0, 0x7F, 0, 0, {0}, {2024, 5, 15, 7, 0}, {2024, 5, 15, 8, 0}},
    {"daily, loaded after", "UTC", 8, 0, 0, 0, 0x7F, 0, 0, {0}, {2024, 5, 15, 9, 0}, {2024, 5, 16, 8, 0}},
    {"interval 2:00 at 09:00", "UTC", 8, 0, 2, 0, 0x7F, 0, 0, {0}, {2024, 5, 15, 9, 0}, {2024, 5, 15, 10, 0}},
    {"catch up without interval",
     "UTC",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     EVF_CATCH_UP,
     {2024, 5, 14, 8, 0},
     {2024, 5, 15, 9, 0},
     {2024, 5, 15, 8, 0}},
    {"catch up with interval at 09:00",
     "UTC",
     8,
     0,
     2,
     0,
     0x7F,
     0,
     EVF_CATCH_UP,
     {2024, 5, 14, 8, 0},
     {2024, 5, 15, 9, 0},
     {2024, 5, 15, 8, 0}},
    {"catch up with interval at 11:00",
     "UTC",
     8,
     0,
     2,
     0,
     0x7F,
     0,
     EVF_CATCH_UP,
     {2024, 5, 14, 8, 0},
     {2024, 5, 15, 11, 0},
     {2024, 5, 15, 10, 0}},
    {"catch up, stored start ahead",
     "UTC",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     EVF_CATCH_UP,
     {2024, 5, 20, 8, 0},
     {2024, 5, 15, 9, 0},
     {2024, 5, 20, 8, 0}},
    {"day 31 only, from 1 April",
     "UTC",
     8,
     0,
     0,
     0,
     0x80,
     1u << 30,
     0,
     {0},
     {2024, 4, 1, 9, 0},
     {2024, 5, 31, 8, 0}},
    {"day 31 only, on the 31st after the time",
     "UTC",
     8,
     0,
     0,
     0,
     0x80,
     1u << 30,
     0,
     {0},
     {2024, 7, 31, 9, 0},
     {2024, 8, 31, 8, 0}},
    {"Sundays only", "UTC", 8, 0, 0, 0, 0x01, 0, 0, {0}, {2024, 5, 15, 9, 0}, {2024, 5, 19, 8, 0}},
    {"stored start ahead stays",
     "UTC",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     0,
     {2024, 5, 20, 13, 0},
     {2024, 5, 15, 9, 0},
     {2024, 5, 20, 13, 0}},
    {"recompute flag",
     "UTC",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     EVF_RECOMPUTE,
     {2024, 5, 20, 13, 0},
     {2024, 5, 15, 9, 0},
     {2024, 5, 16, 8, 0}},
    {"interval into a disallowed day walks on",
     "UTC",
     20,
     0,
     3,
     0,
     0x08 | 0x10,
     0,
     0,
     {0},
     {2024, 5, 16, 23, 30},
     {2024, 5, 22, 2, 0}},
    // Daylight saving: the start stays at the local time the user set.
    {"spring forward, loaded the day before",
     "Europe/Berlin",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     0,
     {0},
     {2024, 3, 30, 9, 0},
     {2024, 3, 31, 8, 0}},
    {"spring forward, loaded that morning",
     "Europe/Berlin",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     0,
     {0},
     {2024, 3, 31, 7, 0},
     {2024, 3, 31, 8, 0}},
    {"fall back, loaded the day before",
     "Europe/Berlin",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     0,
     {0},
     {2024, 10, 26, 9, 0},
     {2024, 10, 27, 8, 0}},
    {"fall back, loaded that morning",
     "Europe/Berlin",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     0,
     {0},
     {2024, 10, 27, 7, 0},
     {2024, 10, 27, 8, 0}},
    {"catch up on the spring day",
     "Europe/Berlin",
     8,
     0,
     0,
     0,
     0x7F,
     0,
     EVF_CATCH_UP,
     {2024, 3, 30, 8, 0},
     {2024, 3, 31, 9, 0},
     {2024, 3, 31, 8, 0}},
};

time_t from(const int v[5]) {
    return v[0] ? local(v[0], v[1], v[2], v[3], v[4]) : 0;
}

class EventTimes : public ::testing::Test {
  protected:
    void TearDown() override {
        clock_set_source(nullptr);
        use_zone("UTC");
    }
};

} // namespace

TEST_F(EventTimes, ComputeNextTable) {
    for (const Case& c : cases) {
        use_zone(c.tz);
        EventRecord e =
            make_event(c.hour, c.minute, c.ih, c.im, c.day_mask, c.month_days, c.flags, from(c.next));
        fake_now_ns = int64_t(from(c.now)) * 1000000000;
        clock_set_source(&fake_clock);
        event_compute_next(e);
        EXPECT_EQ(time_t(e.next_start()), from(c.want)) << c.name;
        EXPECT_FALSE(e.flags() & EVF_RECOMPUTE) << c.name;
    }
}

TEST_F(EventTimes, AdvanceKeepsLocalTimeOverDaylightSavingChanges) {
    use_zone("Europe/Berlin");
    struct {
        int from[5], now[5], want[5];
    } rows[] = {
        {{2024, 3, 30, 8, 0}, {2024, 3, 30, 8, 0}, {2024, 3, 31, 8, 0}},
        {{2024, 3, 31, 8, 0}, {2024, 3, 31, 8, 0}, {2024, 4, 1, 8, 0}},
        {{2024, 10, 26, 8, 0}, {2024, 10, 26, 8, 0}, {2024, 10, 27, 8, 0}},
        {{2024, 10, 27, 8, 0}, {2024, 10, 27, 8, 0}, {2024, 10, 28, 8, 0}},
    };
    for (auto& r : rows) {
        EventRecord e = make_event(8, 0, 0, 0, 0x7F, 0, 0, from(r.from));
        event_advance_at(e, from(r.now));
        EXPECT_EQ(time_t(e.next_start()), from(r.want));
    }
    // Interval series stay in absolute seconds across the change.
    EventRecord e = make_event(0, 0, 1, 0, 0x7F, 0, 0, local(2024, 3, 31, 1, 0));
    event_advance_at(e, local(2024, 3, 31, 1, 0));
    EXPECT_EQ(time_t(e.next_start()), local(2024, 3, 31, 1, 0) + 3600);
}

TEST_F(EventTimes, MasksWithoutAnyDayNeverHang) {
    EventRecord none = make_event(8, 0, 0, 0, 0x00, 0, 0, 1000);
    EXPECT_FALSE(event_has_allowed_day(none));
    event_compute_next_at(none, local(2024, 5, 15, 9, 0));
    event_advance_at(none, local(2024, 5, 15, 9, 0));
    EXPECT_EQ(none.next_start(), 1000u);
    EventRecord no_month_day = make_event(8, 0, 0, 30, 0x80, 0x80000000u, 0, 1000);
    EXPECT_FALSE(event_has_allowed_day(no_month_day));
    event_advance_at(no_month_day, local(2024, 5, 15, 9, 0));
    EXPECT_EQ(no_month_day.next_start(), 1000u);
}

TEST_F(EventTimes, DisabledEventKeepsItsStart) {
    EventRecord e = make_event(8, 0, 0, 0, 0x7F, 0, EVF_DISABLED, 1234);
    event_compute_next_at(e, local(2024, 5, 15, 9, 0));
    EXPECT_EQ(e.next_start(), 1234u);
}

TEST(EventFile, ManyEventsAreKeptAndSavedWhole) {
    const int n = 300;
    std::vector<uint8_t> image(size_t(n) * EVENT_RECORD_SIZE + 100); // and a partial record at the end
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 7 + 3);
    EventList list;
    events_from_image(list, image.data(), image.size());
    EXPECT_EQ(list.count(), n);
    EXPECT_EQ(list.scheduled(), EVENT_MAX_SCHEDULED);
    std::vector<uint8_t> back = events_to_image(list);
    ASSERT_EQ(back.size(), size_t(n) * EVENT_RECORD_SIZE);
    for (int i = 0; i < n; i++) {
        const uint8_t* a = image.data() + size_t(i) * EVENT_RECORD_SIZE;
        const uint8_t* b = back.data() + size_t(i) * EVENT_RECORD_SIZE;
        // Everything but the forced ends of the two texts comes back as read, unused bytes included.
        for (int k = 0; k < EVENT_RECORD_SIZE; k++) {
            if (k == EV_FLAG_FILE + EVENT_FLAG_FILE_SIZE - 1 || k == EV_COMMAND + EVENT_COMMAND_SIZE - 1)
                continue;
            ASSERT_EQ(a[k], b[k]) << "record " << i << " byte " << k;
        }
    }
}

TEST(EventFile, RecordLayout) {
    EventRecord e;
    e.set_next_start(0x11223344);
    e.set_last_start(0x55667788);
    EXPECT_EQ(sizeof(e.image), 356u);
    const uint8_t want_next[] = {0x44, 0x33, 0x22, 0x11};
    const uint8_t want_last[] = {0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(memcmp(e.image + 10, want_next, 4), 0);
    EXPECT_EQ(memcmp(e.image + 6, want_last, 4), 0);
}
