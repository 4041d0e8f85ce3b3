/*
 * Checks the deadline arithmetic, the time of day and the accept guard against a clock moved by
 * hand, so no test really waits. The ManualClock fixture installs test_clock as the clock source
 * and starts two seconds before a midnight in UTC. Tests then call advance to let time pass on
 * both clocks, or change one clock's variable to imitate a system clock being reset.
 */
#include "core/net/deadline.h"

#include "core/os/os.h"
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// A clock the test moves by hand: wall time and monotonic time step independently.
int64_t wall_now_ns;
int64_t monotonic_now_ns;
int64_t test_wall() {
    return wall_now_ns;
}
int64_t test_monotonic() {
    return monotonic_now_ns;
}
const ClockSource test_clock{test_wall, test_monotonic};

const int64_t SECOND = 1000000000;
const int64_t DAY_2002_01_01 = 1009843200; // midnight UTC

class ManualClock : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        // time_of_day_hundredths goes through localtime_r, so the zone is fixed to keep the
        // expected values independent of the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        clock_set_source(&test_clock);
        set(DAY_2002_01_01 - 2, 0); // 23:59:58.00
        // The monotonic clock starts far from the wall time, so code reading the wrong one gives
        // results that are plainly off.
        monotonic_now_ns = 5000 * SECOND;
    }
    // Moves the wall clock only; the monotonic clock stays where it was.
    static void set(int64_t wall_seconds, int64_t hundredths) {
        wall_now_ns = wall_seconds * SECOND + hundredths * 10000000;
    }
    static void advance(int64_t hundredths) {
        wall_now_ns += hundredths * 10000000;
        monotonic_now_ns += hundredths * 10000000;
    }
};

TEST_F(ManualClock, WaitAcrossMidnightLastsAsAsked) {
    Deadline d = deadline_make(500);
    // The advances add up: 300 + 199 + 1 makes exactly 500 hundredths, where 0 remain and the
    // deadline has not yet passed. One more leaves -1, which counts as expired.
    struct Step {
        int64_t advance; // hundredths
        int expired;
    } steps[] = {{0, 0}, {300, 0} /* 00:00:01 next day */, {199, 0}, {1, 0}, {1, 1}};
    for (const Step& s : steps) {
        advance(s.advance);
        EXPECT_EQ(deadline_expired(d), s.expired) << "after " << s.advance;
    }
}

TEST_F(ManualClock, WallClockJumpsDoNotMoveDeadlines) {
    Deadline d = deadline_make(30000); // five minutes
    wall_now_ns -= 3600 * SECOND;      // daylight saving fall-back
    // Five minutes and one hundredth go by, which is just past the deadline although the wall
    // clock went back an hour.
    monotonic_now_ns += 300 * SECOND + 10000000;
    EXPECT_EQ(deadline_expired(d), 1);

    d = deadline_make(30000);
    wall_now_ns += 3600 * SECOND; // spring forward
    monotonic_now_ns += 60 * SECOND;
    EXPECT_EQ(deadline_expired(d), 0);
}

TEST_F(ManualClock, DeadlineLimits) {
    EXPECT_EQ(deadline_expired(deadline_make(200)), 0);
    EXPECT_EQ(deadline_expired(deadline_make(0)), 0);
    // Exactly 12 hours is the furthest deadline still accepted. The next line's 13 hours, 4680000
    // hundredths, is over the limit and counts as expired.
    EXPECT_EQ(deadline_expired(deadline_make(4320000)), 0);
    EXPECT_EQ(deadline_expired(deadline_make(13 * 360000)), 1);
    EXPECT_EQ(deadline_expired(deadline_make(-1)), 1);
}

TEST_F(ManualClock, TimeOfDayInHundredths) {
    // 23:59:58.00 is 23 * 360000 + 59 * 6000 + 58 * 100 = 8639800. Another 2.5 seconds cross
    // midnight and leave 50.
    EXPECT_EQ(time_of_day_hundredths(), 8639800u);
    advance(250);
    EXPECT_EQ(time_of_day_hundredths(), 50u);
    set(DAY_2002_01_01 + 12 * 3600 + 34 * 60 + 56, 78);
    EXPECT_EQ(time_of_day_hundredths(), 4529678u);
}

sockaddr_in peer(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST_F(ManualClock, AcceptGuardRefusesATightLoopOnly) {
    AcceptGuard g{};
    sockaddr_in p = peer("192.0.2.7"), q = peer("198.51.100.1");
    // The first call records the peer with count 1 and the next 20 raise it to 21. From then on
    // the elapsed time decides, and the 22nd call comes 0 seconds after the recorded one.
    for (int i = 1; i <= 21; ++i)
        EXPECT_EQ(accept_guard_check(&g, &p), 0) << i;
    EXPECT_EQ(accept_guard_check(&g, &p), 1);
    advance(200);
    EXPECT_EQ(accept_guard_check(&g, &p), 1); // hammering moves the time on
    // 16 seconds after the last refusal is more than 15, so the connection is accepted and the
    // count starts again at 1.
    advance(1600);
    EXPECT_EQ(accept_guard_check(&g, &p), 0);
    EXPECT_EQ(g.count, 1);

    // Between 3 and 15 seconds: accepted, record left as it was.
    AcceptGuard h{};
    for (int i = 0; i < 21; ++i)
        accept_guard_check(&h, &p);
    advance(500);
    AcceptGuard before = h;
    EXPECT_EQ(accept_guard_check(&h, &p), 0);
    EXPECT_EQ(h.count, before.count);
    EXPECT_EQ(h.time, before.time);

    // Two peers taking turns never trip it.
    AcceptGuard alt{};
    // Each call brings a different address from the one before, so the record is rewritten with
    // count 1 every time.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(accept_guard_check(&alt, i % 2 ? &p : &q), 0) << i;
}

} // namespace
