// Daily callbacks: what runs once a day at local midnight (the scheduler runs them), kept in event
// mode only.
#pragma once

#include <cstdint>

// Daily callbacks, keyed by (function, argument); run at local midnight.
using DailyCallback = void (*)(void* argument);
void add_daily_callback(DailyCallback function, void* argument);
void remove_daily_callback(DailyCallback function);
void run_daily_callbacks();
int daily_callback_count();
void clear_daily_callbacks();

// The next local midnight after t (a day may be 23 or 25 hours long).
int64_t next_local_midnight(int64_t t);
