// "events.tav" in the home directory: one 356-byte record per event, count = file length / 356.
// The records are kept as their file images, so bytes tavw does not use survive a rewrite.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum : size_t { EVENT_RECORD_SIZE = 356 };

#define EVENT_RECORD_FIELDS(X)                                                                               \
    X(letter, 0, U8, 0, 0) /* EVENT_ONE_SHOT for the scheduler's one-shot event */                           \
    X(hour, 1, U8, 0, 0)                                                                                     \
    X(minute, 2, U8, 0, 0)                                                                                   \
    X(interval_hours, 3, U8, 0, 0)                                                                           \
    X(interval_minutes, 4, U8, 0, 0)                                                                         \
    X(day_mask, 5, U8, 0, 0) /* bit n weekday n (0 Sunday); bit 7 use the month days */                      \
    X(last_start, 6, U32, 0, 0)                                                                              \
    X(next_start, 10, U32, 0, 0)                                                                             \
    X(flag_file, 14, TEXT, 80, 0)                                                                            \
    X(command, 94, TEXT, 160, 0)                                                                             \
    X(month_days, 254, U32, 0, 0) /* bit d-1 for day d */                                                    \
    X(flags, 354, U8, 0, 0)       /* EVF_* */                                                                \
    X(reserved_355, 355, U8, 0, 0)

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
    uint8_t bytes[EVENT_RECORD_SIZE] = {};

    EVENT_RECORD_FIELDS(CF_ACCESSOR)

    uint32_t interval_seconds() const { return (interval_hours() * 60u + interval_minutes()) * 60u; }
    // The texts for writing in place; the loader makes both end inside their fields.
    char* flag_file() { return flag_file_buffer(); }
    char* command() { return command_buffer(); }
};

constexpr size_t EVENT_FLAG_FILE_SIZE = EventRecord::flag_file_size;
constexpr size_t EVENT_COMMAND_SIZE = EventRecord::command_size;

extern const ConfigFieldTable event_record_table;

// The loaded events, followed by the spare slot the scheduler builds one-shot events in.
struct EventList {
    std::vector<EventRecord> records; // count records + 1 spare
    int count() const { return records.empty() ? 0 : int(records.size()) - 1; }
    // Events the scheduler may choose; the surplus of a longer file is kept and saved back untouched.
    int scheduled() const { return count() < EVENT_MAX_SCHEDULED ? count() : EVENT_MAX_SCHEDULED; }
    EventRecord& spare() { return records.back(); }
};

extern EventList g_events;

// The most of events.tav that is read: 4,096 records, far past the 255 that can be scheduled (the rest
// is kept).
constexpr size_t EVENTS_FILE_MAX = 4096 * EVENT_RECORD_SIZE;

// Reads "events.tav" from the home directory into g_events (no file: no events). After a save that
// failed, the records of that save instead, unless the file has been written since.
void load_events();
// Writes every loaded record back (not the spare one) through a temporary file and a rename, 0600.
// 1 when written; 0 when not, the records then held for the next load (the failure logged once).
int save_events();
void free_events();

// Parse and build a list from a raw file image (a partial record at the end is dropped).
void events_from_image(EventList& list, const uint8_t* data, size_t length);
std::vector<uint8_t> events_to_image(const EventList& list);
