// The wake primitive: a notification ends a wait that would otherwise last its whole time-out.
#include "core/os/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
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

// A thread blocked in poll() on its sockets ends the wait at a notification through the descriptor.
TEST(Wake, DescriptorIsReadableAfterANotification) {
    Wake w;
    int fd = wake_descriptor_open(&w);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    std::thread later([&] { wake_notify(&w); });
    EXPECT_EQ(poll(&p, 1, 60000), 1);
    later.join();
    wake_descriptor_drain(fd);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "drained until the next notification";
    wake_descriptor_close(&w, fd);
    wake_notify(&w); // no descriptor left to write to
    EXPECT_TRUE(w.descriptors.empty());
}
