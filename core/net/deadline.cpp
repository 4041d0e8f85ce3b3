// Deadlines and the accept guard.
#include "core/net/deadline.h"

#include "core/os/os.h"

#include <ctime>

namespace {

const int64_t TWELVE_HOURS = 4320000;

int64_t monotonic_hundredths() {
    return clock_monotonic_ns() / 10000000;
}

} // namespace

Deadline deadline_make(int32_t hundredths) {
    return monotonic_hundredths() + hundredths;
}

int deadline_expired(Deadline deadline) {
    int64_t remaining = deadline - monotonic_hundredths();
    return remaining < 0 || remaining > TWELVE_HOURS;
}

uint32_t time_of_day_hundredths() {
    // One reading, so that the seconds and the fraction belong together.
    int64_t ns = clock_wall_ns();
    int64_t fraction_ns = ((ns % 1000000000) + 1000000000) % 1000000000;
    time_t seconds = static_cast<time_t>((ns - fraction_ns) / 1000000000);
    struct tm tm;
    localtime_r(&seconds, &tm);
    uint32_t fraction = static_cast<uint32_t>(fraction_ns / 10000000);
    return static_cast<uint32_t>(tm.tm_hour * 360000 + tm.tm_min * 6000 + tm.tm_sec * 100) + fraction;
}

int accept_guard_check(AcceptGuard* guard, const struct sockaddr_in* peer) {
    uint32_t now = static_cast<uint32_t>(clock_now());
    uint32_t address = peer->sin_addr.s_addr;
    if (address != guard->address) {
        guard->address = address;
        guard->time = now;
        guard->count = 1;
        return 0;
    }
    if (guard->count <= 20) {
        ++guard->count;
        return 0;
    }
    uint32_t elapsed = now - guard->time;
    if (elapsed < 3) {
        // Each refusal moves the time on, so a peer that keeps hammering stays refused.
        guard->time = now;
        return 1;
    }
    if (elapsed > 15) {
        guard->count = 1;
        guard->time = now;
    }
    return 0;
}
