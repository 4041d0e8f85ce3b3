// The wake primitive: a mutex, a condition variable and a count of notifications.
#include "core/os/wake.h"

void wake_notify(Wake* w) {
    {
        // Taking the lock orders the notification after a waiter's test of its condition.
        std::lock_guard<std::mutex> hold(w->lock);
        w->notified++;
    }
    w->signal.notify_all();
}

int wake_wait_notified(Wake* w, int ms, uint64_t* seen) {
    std::unique_lock<std::mutex> hold(w->lock);
    uint64_t before = *seen;
    bool got = w->signal.wait_for(hold, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                  [&] { return w->notified != before; });
    *seen = w->notified;
    return got ? 1 : 0;
}
