// Daily callbacks: what runs once a day at local midnight, keyed by (function, argument).
#include "run/daily.h"

#include "run/locks.h"
#include "run/runstate.h"

#include <ctime>
#include <vector>

namespace {

struct DailyRecord {
    DailyCallback function;
    void* argument;
};
std::vector<DailyRecord> daily_list; // newest first; under LOCK_DAILY_CALLBACKS

} // namespace

void add_daily_callback(DailyCallback function, void* argument) {
    if (!event_mode) return;
    ProcessLockGuard g(LOCK_DAILY_CALLBACKS);
    for (const DailyRecord& r : daily_list)
        if (r.function == function && r.argument == argument) return;
    daily_list.insert(daily_list.begin(), DailyRecord{function, argument});
}

void remove_daily_callback(DailyCallback function) {
    if (!event_mode) return;
    ProcessLockGuard g(LOCK_DAILY_CALLBACKS);
    for (size_t i = 0; i < daily_list.size(); i++)
        if (daily_list[i].function == function) {
            daily_list.erase(daily_list.begin() + long(i));
            return;
        }
}

void run_daily_callbacks() {
    ProcessLockGuard g(LOCK_DAILY_CALLBACKS);
    // A callback may add or remove records (on this thread, through the recursive lock): walk a copy and
    // skip records removed meanwhile.
    std::vector<DailyRecord> snapshot = daily_list;
    for (const DailyRecord& r : snapshot) {
        bool present = false;
        for (const DailyRecord& live : daily_list)
            present |= live.function == r.function && live.argument == r.argument;
        if (present) r.function(r.argument);
    }
}

int daily_callback_count() {
    ProcessLockGuard g(LOCK_DAILY_CALLBACKS);
    return int(daily_list.size());
}

void clear_daily_callbacks() {
    ProcessLockGuard g(LOCK_DAILY_CALLBACKS);
    daily_list.clear();
}

int64_t next_local_midnight(int64_t t) {
    time_t tt = time_t(t);
    struct tm lt;
    localtime_r(&tt, &lt);
    lt.tm_mday += 1;
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;
    return mktime(&lt);
}
