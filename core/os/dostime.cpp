// DOS dates and times, always in local time.
#include "core/os/os.h"

void time_to_dos(time_t t, uint16_t* dos_date, uint16_t* dos_time) {
    struct tm tm {};
    bool ok = localtime_r(&t, &tm) != nullptr;
    if (!ok && t > 0) tm.tm_year = 9999; // beyond what the calendar fields hold: the last DOS second
    if ((!ok && t <= 0) || (ok && tm.tm_year < 80)) {
        // Before 1980 (a peer's mtime 0, say) the year bits would wrap: give the first DOS day.
        *dos_date = (1 << 5) | 1;
        *dos_time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        *dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        *dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    *dos_date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
}

namespace {

bool same_local(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

} // namespace

time_t dos_to_time(uint16_t dos_date, uint16_t dos_time) {
    struct tm tm {};
    tm.tm_sec = (dos_time & 31) * 2;
    tm.tm_min = (dos_time >> 5) & 63;
    tm.tm_hour = dos_time >> 11;
    tm.tm_mday = dos_date & 31;
    tm.tm_mon = ((dos_date >> 5) & 15) - 1;
    tm.tm_year = (dos_date >> 9) + 80;
    tm.tm_isdst = -1;
    // mktime reads the zone file again at every call (once per queued file): where the local offset is
    // the same for twelve hours either side, the offset localtime_r gives is taken instead, and the
    // result is mktime's. Near a change of the offset (and for fields out of range) mktime decides.
    struct tm fields = tm;
    time_t as_utc = timegm(&fields);
    struct tm before, after, at;
    time_t early = as_utc - 12 * 3600, late = as_utc + 12 * 3600;
    if (as_utc != time_t(-1) && same_local(fields, tm) && localtime_r(&early, &before) &&
        localtime_r(&late, &after) && before.tm_gmtoff == after.tm_gmtoff) {
        time_t t = as_utc - before.tm_gmtoff;
        if (localtime_r(&t, &at) && at.tm_gmtoff == before.tm_gmtoff && same_local(at, tm)) return t;
    }
    return mktime(&tm);
}
