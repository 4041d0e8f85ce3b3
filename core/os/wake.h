// A wake: threads wait on it for a condition with a time-out, and whoever changes what they wait for
// notifies it, so that a wait ends at once instead of at the next poll. The time-out stays the old poll
// period: a change that nobody notifies is still seen as often as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct Wake {
    std::mutex lock;
    std::condition_variable signal;
    uint64_t notified = 0; // notifications so far, under lock
    std::vector<int> descriptors; // made readable by every notification, under lock
};

// Wakes every waiter; call after storing what they wait for.
void wake_notify(Wake* w);

// For a thread that blocks in poll() on sockets as well: a descriptor (close-on-exec) that every later
// notification makes readable, until wake_descriptor_drain. -1 when none can be had.
int wake_descriptor_open(Wake* w);
void wake_descriptor_drain(int fd);
void wake_descriptor_close(Wake* w, int fd);

// Waits up to ms milliseconds (on the monotonic clock) until done() holds; done is tested first and after
// each notification. Returns done()'s last value.
template <class Done> bool wake_wait_for(Wake* w, int ms, Done done) {
    std::unique_lock<std::mutex> hold(w->lock);
    return w->signal.wait_for(hold, std::chrono::milliseconds(ms < 0 ? 0 : ms), done);
}

// Waits up to ms milliseconds for a notification later than the count in *seen; 1 when one came. *seen
// takes the count at return, so a notification between two waits is never missed.
int wake_wait_notified(Wake* w, int ms, uint64_t* seen);
