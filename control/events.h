// Events of "events.tav" and the computation of their start times.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

// One 356-byte record, kept as its file image so that bytes tavw does not use survive a rewrite.
enum : int {
    EV_LETTER = 0,
    EV_HOUR = 1,
    EV_MINUTE = 2,
    EV_INTERVAL_HOURS = 3,
    EV_INTERVAL_MINUTES = 4,
    EV_DAY_MASK = 5,
    EV_LAST_START = 6,
    EV_NEXT_START = 10,
    EV_FLAG_FILE = 14, // char[80]
    EV_COMMAND = 94,   // char[160]
    EV_MONTH_DAYS = 254,
    EV_FLAGS = 354,
    EVENT_RECORD_SIZE = 356,
    EVENT_FLAG_FILE_SIZE = 80,
    EVENT_COMMAND_SIZE = 160,
};

enum : uint8_t {
    EVF_DISABLED = 0x01,
    EVF_BETWEEN_BAT = 0x02,
    EVF_ALWAYS_BETWEEN = 0x04,
    EVF_CATCH_UP = 0x08,
    EVF_RECOMPUTE = 0x10,
    EVF_PROGRAM = 0x20,
    EVF_RUN_BY_MAIN = 0x40,
};

// Letter of the one-shot event the scheduler builds in the spare slot.
constexpr uint8_t EVENT_ONE_SHOT = 255;
// Event indexes are bytes and 255 stands for "the command line", so at most 255 events are scheduled.
constexpr int EVENT_MAX_SCHEDULED = 255;

struct EventRecord {
    uint8_t image[EVENT_RECORD_SIZE] = {};

    uint8_t letter() const { return image[EV_LETTER]; }
    void set_letter(uint8_t v) { image[EV_LETTER] = v; }
    uint8_t hour() const { return image[EV_HOUR]; }
    uint8_t minute() const { return image[EV_MINUTE]; }
    uint8_t interval_hours() const { return image[EV_INTERVAL_HOURS]; }
    uint8_t interval_minutes() const { return image[EV_INTERVAL_MINUTES]; }
    uint32_t interval_seconds() const { return (interval_hours() * 60u + interval_minutes()) * 60u; }
    uint8_t day_mask() const { return image[EV_DAY_MASK]; }
    uint32_t last_start() const { return u32(EV_LAST_START); }
    void set_last_start(uint32_t v) { set_u32(EV_LAST_START, v); }
    uint32_t next_start() const { return u32(EV_NEXT_START); }
    void set_next_start(uint32_t v) { set_u32(EV_NEXT_START, v); }
    // Always NUL-terminated: the loader forces the last byte of both texts to 0.
    const char* flag_file() const { return reinterpret_cast<const char*>(image + EV_FLAG_FILE); }
    char* flag_file() { return reinterpret_cast<char*>(image + EV_FLAG_FILE); }
    const char* command() const { return reinterpret_cast<const char*>(image + EV_COMMAND); }
    char* command() { return reinterpret_cast<char*>(image + EV_COMMAND); }
    uint32_t month_days() const { return u32(EV_MONTH_DAYS); }
    uint8_t flags() const { return image[EV_FLAGS]; }
    void set_flags(uint8_t v) { image[EV_FLAGS] = v; }

    uint32_t u32(int at) const {
        return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | uint32_t(image[at + 3]) << 24;
    }
    void set_u32(int at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            image[at + i] = uint8_t(v >> (8 * i));
    }
};

// The loaded events, followed by the spare slot the scheduler builds one-shot events in.
struct EventList {
    std::vector<EventRecord> records; // count records + 1 spare
    int count() const { return records.empty() ? 0 : int(records.size()) - 1; }
    // Events the scheduler may choose; the surplus of a longer file is kept and saved back untouched.
    int scheduled() const { return count() < EVENT_MAX_SCHEDULED ? count() : EVENT_MAX_SCHEDULED; }
    EventRecord& spare() { return records.back(); }
};

extern EventList g_events;

// Reads "events.tav" from the home directory into g_events (no file: no events).
void load_events();
// Writes every loaded record back (not the spare one) through a temporary file and a rename.
void save_events();
void free_events();

// Parse and build a list from a raw file image; used by load_events and tests.
void events_from_image(EventList& list, const uint8_t* data, size_t length);
std::vector<uint8_t> events_to_image(const EventList& list);

// Start times; `now` is the current calendar time (the *_at forms take it explicitly).
void event_compute_next(EventRecord& e);
void event_advance(EventRecord& e);
void event_compute_next_at(EventRecord& e, time_t now);
void event_advance_at(EventRecord& e, time_t now);

// Whether the local date of `t` is one the event may run on.
bool event_day_allowed(const EventRecord& e, time_t t);
// Whether the masks allow any day at all; an event that allows none is never scheduled.
bool event_has_allowed_day(const EventRecord& e);
