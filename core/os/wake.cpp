// The wake primitive: a mutex, a condition variable and a count of notifications.
#include "core/os/wake.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

void wake_notify(Wake* w) {
    {
        // Taking the lock orders the notification after a waiter's test of its condition.
        std::lock_guard<std::mutex> hold(w->lock);
        w->notified++;
        uint64_t one = 1;
        for (int fd : w->descriptors)
            if (write(fd, &one, sizeof one) < 0) {
                // Only an overflowing count fails, and the descriptor is readable then.
            }
    }
    w->signal.notify_all();
}

int wake_descriptor_open(Wake* w) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> hold(w->lock);
    w->descriptors.push_back(fd);
    return fd;
}

void wake_descriptor_drain(int fd) {
    uint64_t count;
    if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
        // Nothing was pending.
    }
}

void wake_descriptor_close(Wake* w, int fd) {
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->descriptors.erase(std::remove(w->descriptors.begin(), w->descriptors.end(), fd), w->descriptors.end());
    }
    close(fd);
}

int wake_wait_notified(Wake* w, int ms, uint64_t* seen) {
    std::unique_lock<std::mutex> hold(w->lock);
    uint64_t before = *seen;
    bool got = w->signal.wait_for(hold, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                  [&] { return w->notified != before; });
    *seen = w->notified;
    return got ? 1 : 0;
}
