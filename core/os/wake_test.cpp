// The wake primitive: a notification ends a wait that would otherwise last its whole time-out.
#include "core/os/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(Wake, NotifyEndsTheWaitAndTheConditionDecides) {
    Wake w;
    std::atomic<bool> ready{false};
    // A minute-long time-out: the test ends only through the notification.
    std::thread setter([&] {
        ready = true;
        wake_notify(&w);
    });
    EXPECT_TRUE(wake_wait_for(&w, 60000, [&] { return ready.load(); }));
    setter.join();
    // A condition that holds already ends the wait without a notification; one that never holds runs out.
    EXPECT_TRUE(wake_wait_for(&w, 60000, [] { return true; }));
    EXPECT_FALSE(wake_wait_for(&w, 10, [] { return false; }));
}

TEST(Wake, NotificationBetweenWaitsIsNotMissed) {
    Wake w;
    uint64_t seen = 0;
    EXPECT_EQ(wake_wait_notified(&w, 0, &seen), 0);
    wake_notify(&w); // before anyone waits
    EXPECT_EQ(wake_wait_notified(&w, 60000, &seen), 1);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(wake_wait_notified(&w, 10, &seen), 0); // counted once, not again
    std::thread later([&] { wake_notify(&w); });
    EXPECT_EQ(wake_wait_notified(&w, 60000, &seen), 1);
    later.join();
}
