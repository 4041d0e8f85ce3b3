// The next start of each event.
// Local start times are computed per day with mktime(tm_isdst = -1), so an event set for 08:00 starts at
// 08:00 on the days around a daylight-saving change too; interval series step in absolute seconds.
#include "control/events.h"

#include "core/log/log.h"
#include "core/os/os.h"

#include <cstdio>

namespace {

// A day search that finds nothing within this many days has no allowed day at all.
constexpr int DAY_SEARCH_LIMIT = 400;

time_t local_day_at(time_t day, int day_offset, int hour, int minute) {
    struct tm t;
    localtime_r(&day, &t);
    t.tm_mday += day_offset;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

time_t start_on_day(const EventRecord& e, time_t day, int day_offset) {
    return local_day_at(day, day_offset, e.hour(), e.minute());
}

} // namespace

bool event_has_allowed_day(const EventRecord& e) {
    if (e.day_mask() & 0x80) return (e.month_days() & 0x7FFFFFFFu) != 0;
    return (e.day_mask() & 0x7F) != 0;
}

bool event_day_allowed(const EventRecord& e, time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    if (e.day_mask() & 0x80) return (e.month_days() >> (lt.tm_mday - 1)) & 1;
    return (e.day_mask() >> lt.tm_wday) & 1;
}

void event_advance_at(EventRecord& e, time_t now) {
    if (!event_has_allowed_day(e)) return;
    time_t next = e.next_start();
    uint32_t interval = e.interval_seconds();
    time_t limit = next + time_t(DAY_SEARCH_LIMIT) * 86400 + (now > next ? now - next : 0);
    do {
        if (interval) {
            next += interval;
            while (next < now)
                next += interval;
        } else {
            // The next calendar day at the configured local time, not 86400 seconds on; from a start long
            // past (or a clock that jumped by days), the first such time after now, not one per missed day.
            next = start_on_day(e, next, 1);
            if (next <= now) {
                next = start_on_day(e, now, 0);
                if (next <= now) next = start_on_day(e, now, 1);
            }
        }
    } while (!event_day_allowed(e, next) && next < limit);
    e.set_next_start(uint32_t(next));
}

void event_compute_next_at(EventRecord& e, time_t now) {
    uint8_t flags = e.flags();
    if (flags & EVF_DISABLED) return;
    if (!event_has_allowed_day(e)) {
        log_write(LOG_ERROR, "Event %c allows no day and is not scheduled.", e.letter());
        return;
    }
    time_t next = e.next_start();
    if ((flags & EVF_CATCH_UP) && !(flags & EVF_RECOMPUTE) && next != 0) {
        if (next >= now) return;
        next = start_on_day(e, now, 0);
        if (next >= now) {
            e.set_next_start(uint32_t(next));
            return;
        }
        uint32_t interval = e.interval_seconds();
        if (interval) {
            while (next < now)
                next += interval;
            next -= interval;
        }
        e.set_next_start(uint32_t(next));
        return;
    }
    if (next > now && !(flags & EVF_RECOMPUTE)) return;
    next = start_on_day(e, now, 0);
    for (int day = 1; !event_day_allowed(e, next) && day <= DAY_SEARCH_LIMIT; day++)
        next = start_on_day(e, now, day);
    e.set_next_start(uint32_t(next));
    if (next < now) event_advance_at(e, now);
    e.set_flags(e.flags() & ~EVF_RECOMPUTE);
}

void event_compute_next(EventRecord& e) {
    event_compute_next_at(e, clock_now());
}
void event_advance(EventRecord& e) {
    event_advance_at(e, clock_now());
}
