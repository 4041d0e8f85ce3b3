/*
 * Checks that instants turn into packed 16-bit DOS date and time stamps and back again, always in
 * local time. Both directions depend on the process-wide time zone, so each test first sets one
 * through a scoped guard that puts the former zone back. Fixed tables cover known stamps, the
 * range limits and summer time, and a two-year sweep compares the way back with mktime.
 */
#include "core/os/os.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// A POSIX zone rule counts its offset westwards, so CET-1 is one hour ahead of UTC; summer time
// runs from the last Sunday of March to the last Sunday of October.
const char* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";

class TimeZone {
  public:
    explicit TimeZone(const char* tz) {
        const char* old = getenv("TZ");
        // An unset TZ and an empty one are told apart, and the value is copied before setenv,
        // which may invalidate the pointer from getenv.
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

uint16_t dos_date(int y, int m, int d) {
    return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
// Seconds are stored in units of two: 23:59:58 packs as 0xB800 | 0x0760 | 0x1D, which is 0xBF7D.
uint16_t dos_time(int h, int mi, int s) {
    return static_cast<uint16_t>((h << 11) | (mi << 5) | (s >> 1));
}

struct DosCase {
    const char* tz;
    time_t utc;
    uint16_t date;
    uint16_t time;
};

// Instants and their local DOS stamps, both ways.
const DosCase round_trips[] = {
    {"UTC", 1009886400, 0x2C21, 0x6000},                              // 2002-01-01 12:00:00
    {"UTC", 1009843198, 0x2B9F, 0xBF7D},                              // 2001-12-31 23:59:58
    {"UTC", 315532800, 0x0021, 0x0000},                               // 1980-01-01 00:00:00
    {"UTC", 951782400, dos_date(2000, 2, 29), dos_time(0, 0, 0)},     // leap day
    {BERLIN, 1009882800, 0x2C21, 0x6000},                             // 12:00 CET
    {BERLIN, 1679792398, dos_date(2023, 3, 26), dos_time(1, 59, 58)}, // last second pair before spring
    {BERLIN, 1679792400, dos_date(2023, 3, 26), dos_time(3, 0, 0)},   // first after the jump
    {BERLIN, 1688212800, dos_date(2023, 7, 1), dos_time(14, 0, 0)},   // summer time
    {BERLIN, 1698534000, dos_date(2023, 10, 29), dos_time(1, 0, 0)},  // before fall-back
    {BERLIN, 1698544800, dos_date(2023, 10, 29), dos_time(3, 0, 0)},  // after fall-back
};

TEST(DosTime, RoundTripsInUtcAndDaylightSavingZone) {
    for (const DosCase& c : round_trips) {
        TimeZone tz(c.tz);
        uint16_t d = 0, t = 0;
        time_to_dos(c.utc, &d, &t);
        EXPECT_EQ(d, c.date) << c.tz << " " << c.utc;
        EXPECT_EQ(t, c.time) << c.tz << " " << c.utc;
        // Going back is exact because every row has an even second and a local time that occurs
        // only once.
        EXPECT_EQ(dos_to_time(c.date, c.time), c.utc) << c.tz << " " << c.utc;
    }
}

TEST(DosTime, OddSecondsAreHalvedDown) {
    TimeZone tz("UTC");
    uint16_t d, t;
    time_to_dos(1009886401, &d, &t);
    EXPECT_EQ(t, 0x6000);
    EXPECT_EQ(dos_to_time(d, t), 1009886400);
}

TEST(DosTime, FallBackHourGivesTheSameLocalStampTwice) {
    TimeZone tz(BERLIN);
    uint16_t d1, t1, d2, t2;
    time_to_dos(1698539400, &d1, &t1); // 00:30 UTC = 02:30 CEST
    time_to_dos(1698543000, &d2, &t2); // 01:30 UTC = 02:30 CET
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(t1, dos_time(2, 30, 0));
    // A stamp has no summer-time bit, so 02:30 fits both instants and either one is accepted.
    time_t back = dos_to_time(d1, t1);
    EXPECT_TRUE(back == 1698539400 || back == 1698543000) << back;
}

TEST(DosTime, ClampsBefore1980AndAfter2107) {
    // 315500000 is about nine hours before 1980 in UTC and still 1979 in Berlin; INT64_MIN gives a
    // year that struct tm cannot hold, so localtime_r fails.
    const time_t cases[] = {0, 315500000, -86400 * 365, static_cast<time_t>(INT64_MIN)};
    for (const char* zone : {"UTC", BERLIN}) {
        TimeZone tz(zone);
        for (time_t t : cases) {
            uint16_t d = 0xFFFF, tm = 0xFFFF;
            time_to_dos(t, &d, &tm);
            EXPECT_EQ(d, 0x0021) << zone << " " << t;
            EXPECT_EQ(tm, 0) << zone << " " << t;
        }
        uint16_t d, tm;
        for (time_t t : {static_cast<time_t>(4354819200LL) /* 2108-01-01 */,
                         static_cast<time_t>(7258118400LL), static_cast<time_t>(INT64_MAX)}) {
            time_to_dos(t, &d, &tm);
            EXPECT_EQ(d, dos_date(2107, 12, 31)) << t;
            EXPECT_EQ(tm, dos_time(23, 59, 58)) << t;
        }
    }
}

} // namespace

// Every local stamp means the instant mktime gives it, near the changes of the offset too, in a zone
// with summer time and in one without.
TEST(DosTime, StampsMeanWhatMktimeSays) {
    for (const char* tz : {BERLIN, "UTC", "<+0530>-5:30", "AEST-10AEDT,M10.1.0,M4.1.0/3"}) {
        TimeZone zone(tz);
        for (time_t t = 1672531200; t < 1735689600; t += 7919) { // 2023-2024, stepping across every change
            uint16_t d, h;
            time_to_dos(t, &d, &h);
            // The expected value is mktime of the decoded fields and not t, since the stamp drops
            // odd seconds and cannot tell the two passes of the repeated hour apart.
            struct tm tm {};
            tm.tm_sec = (h & 31) * 2;
            tm.tm_min = (h >> 5) & 63;
            tm.tm_hour = h >> 11;
            tm.tm_mday = d & 31;
            tm.tm_mon = ((d >> 5) & 15) - 1;
            tm.tm_year = (d >> 9) + 80;
            tm.tm_isdst = -1;
            ASSERT_EQ(dos_to_time(d, h), mktime(&tm)) << tz << " " << t;
        }
    }
}
