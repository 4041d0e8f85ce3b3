// The computation of the events' start times (the records and their file: core/config/events.h).
#pragma once

#include "core/config/events.h"

#include <cstdint>
#include <ctime>

// Start times; `now` is the current calendar time (the *_at forms take it explicitly).
void event_compute_next(EventRecord& e);
void event_advance(EventRecord& e);
void event_compute_next_at(EventRecord& e, time_t now);
void event_advance_at(EventRecord& e, time_t now);

// Whether the local date of `t` is one the event may run on.
bool event_day_allowed(const EventRecord& e, time_t t);
// Whether the masks allow any day at all; an event that allows none is never scheduled.
bool event_has_allowed_day(const EventRecord& e);
