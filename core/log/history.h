// Session history files: one entry per transport task or answered session, either a 102-byte record
// behind a header record, or a text line. Written under the history lock; trimmed to the newest n
// entries by the daily maintenance.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>

enum : size_t {
    HISTORY_RECORD_SIZE = 102,
    HISTORY_NAME_MAX = 30,
    HISTORY_LINE_MAX = 80, // the text line with its end, NUL included
    HISTORY_TRIM_LINE_MAX = 255,
};

// HistoryRecord on file (little-endian):
//    0 u16 year (four digits)       2 u16 month 1-12     4 u16 day     6 u16 hour
//    8 u16 minute                  10 u16 second
//   12 u16 zone of the remote's first address (0 = none)  14 u16 net  16 u16 node  18 u16 point
//   20 u8  length of the system name (at most 30)         21 char[30] system name, no NUL
//   51 37 bytes zero unless the mail pickup fills them (u8 address length at 51, char[36] at 52)
//   88 u8  1 (record marker)                              89 u8 kind given by the caller
//   90 u16 session duration in seconds                    92 u32 bytes received
//   96 u32 bytes sent                                    100 2 bytes zero
// In memory it also keeps the session's start time.
#define HISTORY_RECORD_FIELDS(X)                                                                               \
    X(year, 0, U16, 0, 0)                                                                                      \
    X(month, 2, U16, 0, 0)                                                                                     \
    X(day, 4, U16, 0, 0)                                                                                       \
    X(hour, 6, U16, 0, 0)                                                                                      \
    X(minute, 8, U16, 0, 0)                                                                                    \
    X(second, 10, U16, 0, 0)                                                                                   \
    X(zone, 12, U16, 0, 0)                                                                                     \
    X(net, 14, U16, 0, 0)                                                                                      \
    X(node, 16, U16, 0, 0)                                                                                     \
    X(point, 18, U16, 0, 0)                                                                                    \
    X(stored_name_length, 20, U8, 0, 0)                                                                        \
    X(name_area, 21, BYTES, HISTORY_NAME_MAX, 0)                                                               \
    X(address_length, 51, U8, 0, 0)                                                                            \
    X(address_area, 52, BYTES, 36, 0)                                                                          \
    X(marker, 88, U8, 0, 0)                                                                                    \
    X(kind, 89, U8, 0, 0)                                                                                      \
    X(stored_duration, 90, U16, 0, 0)                                                                          \
    X(received, 92, U32, 0, 0)                                                                                 \
    X(sent, 96, U32, 0, 0)                                                                                     \
    X(reserved, 100, BYTES, 2, 0)
struct HistoryRecord {
    uint8_t bytes[HISTORY_RECORD_SIZE] = {};
    uint32_t start_time = 0; // calendar seconds; in memory only
    HISTORY_RECORD_FIELDS(CF_ACCESSOR)

    uint8_t name_length() const {
        return stored_name_length() > HISTORY_NAME_MAX ? uint8_t(HISTORY_NAME_MAX) : stored_name_length();
    }
    const char* name() const { return reinterpret_cast<const char*>(name_area()); }
    uint16_t duration() const { return stored_duration(); }

    void set_address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
        set_zone(zone);
        set_net(net);
        set_node(node);
        set_point(point);
    }
    // The first 30 characters.
    void set_name(const char* name);
    void set_duration(uint32_t seconds) { set_stored_duration(seconds > 65535 ? 65535 : seconds); }
    void add_received(uint32_t n) { set_received(received() + n); }
    void add_sent(uint32_t n) { set_sent(sent() + n); }
};
extern const ConfigFieldTable history_record_table;

// What the history files take from the main configuration; core/config pushes it at every load.
struct HistorySettings {
    bool text_form = false; // general.tav 1532 bit 0
    bool crlf = false;      // text lines end in CR LF (1523 bit 4)
    uint8_t kind = 0;       // kind of the header record: the task number (847)
    // Expands a configured path in place (drive map, "\", variables); 0 when it does not fit.
    int (*expand)(char* path, size_t size) = nullptr;
};
void history_configure(const HistorySettings& settings);

// Zeroes the record, takes the clock's now as start time and fills date, time (local), marker 1 and
// kind. The remote's address and name are the caller's (an address of zone 0 means none).
void history_record_start(HistoryRecord* record, uint8_t kind);

// Appends the record to the history file; an empty path does nothing. A new record-form file first
// gets a header record. A torn record at the end (a crash during an earlier append) is cut off
// before anything is appended. 1 when written.
int history_write(const char* path, HistoryRecord* record);
// The text form of a record: at most HISTORY_LINE_MAX - 1 characters, no line end. Returns the length.
size_t history_text_line(const HistoryRecord& record, char out[HISTORY_LINE_MAX]);

// Keeps the header and the newest n entries (lines of a text file); n = 0 does nothing. A torn
// record at the end is dropped. The file is replaced as a whole (temporary file, fsync, rename).
void trim_history_file(const char* name, uint32_t keep);
