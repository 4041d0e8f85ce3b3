// Session history files: one entry per transport task or answered session, either a 102-byte record
// behind a header record, or a text line. Written under the history lock; trimmed to the newest n
// entries by the daily maintenance.
#pragma once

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
struct HistoryRecord {
    enum : size_t {
        YEAR = 0,
        MONTH = 2,
        DAY = 4,
        HOUR = 6,
        MINUTE = 8,
        SECOND = 10,
        ZONE = 12,
        NET = 14,
        NODE = 16,
        POINT = 18,
        NAME_LENGTH = 20,
        NAME = 21,
        ADDRESS_LENGTH = 51,
        ADDRESS = 52,
        MARKER = 88,
        KIND = 89,
        DURATION = 90,
        RECEIVED = 92,
        SENT = 96,
    };
    uint8_t bytes[HISTORY_RECORD_SIZE] = {};
    uint32_t start_time = 0; // calendar seconds; in memory only

    uint16_t get16(size_t at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
    uint32_t get32(size_t at) const {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    void put16(size_t at, uint32_t v) {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, v);
        put16(at + 2, v >> 16);
    }

    uint16_t year() const { return get16(YEAR); }
    uint16_t month() const { return get16(MONTH); }
    uint16_t day() const { return get16(DAY); }
    uint16_t hour() const { return get16(HOUR); }
    uint16_t minute() const { return get16(MINUTE); }
    uint16_t second() const { return get16(SECOND); }
    uint16_t zone() const { return get16(ZONE); }
    uint16_t net() const { return get16(NET); }
    uint16_t node() const { return get16(NODE); }
    uint16_t point() const { return get16(POINT); }
    uint8_t name_length() const {
        return bytes[NAME_LENGTH] > HISTORY_NAME_MAX ? uint8_t(HISTORY_NAME_MAX) : bytes[NAME_LENGTH];
    }
    const char* name() const { return reinterpret_cast<const char*>(bytes + NAME); }
    uint8_t marker() const { return bytes[MARKER]; }
    uint8_t kind() const { return bytes[KIND]; }
    uint16_t duration() const { return get16(DURATION); }
    uint32_t received() const { return get32(RECEIVED); }
    uint32_t sent() const { return get32(SENT); }

    void set_address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
        put16(ZONE, zone);
        put16(NET, net);
        put16(NODE, node);
        put16(POINT, point);
    }
    // The first 30 characters.
    void set_name(const char* name);
    void set_duration(uint32_t seconds) { put16(DURATION, seconds > 65535 ? 65535 : seconds); }
    void add_received(uint32_t n) { put32(RECEIVED, received() + n); }
    void add_sent(uint32_t n) { put32(SENT, sent() + n); }
};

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
