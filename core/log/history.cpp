// Session history files.
#include "core/log/history.h"

#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

const size_t PATH_ROOM = 4096;
// The attempts follow one another without a pause, so a file that stays locked or missing costs
// little time before history_write gives up.
const int OPEN_ATTEMPTS = 5;
const uint32_t MSG_SENT = 505;
const uint32_t MSG_RECEIVED = 506;
const size_t ADDRESS_COLUMN = 18; // the second blank after the date
const size_t TEXT_COLUMN = 32;    // where the byte counts start

// Held across the whole open, append and close of history_write and across the whole read and
// replace of trim_history_file. Otherwise an entry appended by another thread between the trim's
// read and its rename would vanish with the old file.
std::recursive_mutex& history_lock() {
    static std::recursive_mutex* lock = new std::recursive_mutex; // outlives exiting threads
    return *lock;
}

// Separate from the history lock and held just for a copy, so a configuration load does not wait
// for file work.
std::mutex settings_lock;
HistorySettings settings;

// Returns a copy, so one write or trim sees the same form, line end and kind from start to end
// even if history_configure runs meanwhile.
HistorySettings current_settings() {
    std::lock_guard<std::mutex> g(settings_lock);
    return settings;
}

// The configured name expanded; false for an empty name or one that does not fit.
bool expanded_path(const char* name, const HistorySettings& s, char out[PATH_ROOM]) {
    // The length test leaves room for the NUL: at most 4095 characters reach the strcpy. Without
    // an expand function the name is used as it stands.
    if (!name || !*name || strlen(name) >= PATH_ROOM) return false;
    strcpy(out, name);
    return !s.expand || s.expand(out, PATH_ROOM);
}

std::string line_end(const HistorySettings& s) {
    return s.crlf ? "\r\n" : "\n";
}

} // namespace

// The table and the accessors of HistoryRecord come from the same field list, so an offset is
// changed in one place.
CF_TABLE_DEFINE(history_record_table, HISTORY_RECORD_FIELDS, HISTORY_RECORD_SIZE)

void HistoryRecord::set_name(const char* text) {
    size_t n = text ? strnlen(text, HISTORY_NAME_MAX) : 0;
    // Cleared first so that a shorter name leaves no rest of an earlier one. A name of 30
    // characters fills the area without a NUL, so readers have to go by name_length().
    memset(name_area(), 0, name_area_size);
    if (n) memcpy(name_area(), text, n);
    set_stored_name_length(uint32_t(n));
}

void history_configure(const HistorySettings& s) {
    std::lock_guard<std::mutex> g(settings_lock);
    settings = s;
}

void history_record_start(HistoryRecord* record, uint8_t kind) {
    *record = HistoryRecord{};
    // One clock reading serves both start_time and the date fields, so the duration and the
    // printed start refer to the same second.
    time_t now = clock_now();
    record->start_time = uint32_t(now);
    struct tm tm {};
    localtime_r(&now, &tm);
    record->set_year(uint32_t(tm.tm_year + 1900));
    record->set_month(uint32_t(tm.tm_mon + 1));
    record->set_day(uint32_t(tm.tm_mday));
    record->set_hour(uint32_t(tm.tm_hour));
    record->set_minute(uint32_t(tm.tm_min));
    record->set_second(uint32_t(tm.tm_sec));
    record->set_marker(1);
    record->set_kind(kind);
}

size_t history_text_line(const HistoryRecord& r, char out[HISTORY_LINE_MAX]) {
    const size_t limit = HISTORY_LINE_MAX - 1;
    char line[HISTORY_LINE_MAX + 64];
    time_t start = time_t(r.start_time);
    struct tm tm {};
    localtime_r(&start, &tm);
    size_t n = strftime(line, sizeof line, "%T %D  ", &tm);
    // The format yields 8 + 1 + 8 + 2 = 19 characters; cutting to 18 lets the address or name
    // overwrite the second blank.
    n = n > ADDRESS_COLUMN ? ADDRESS_COLUMN : n;
    // The address as the address printer writes it (zone:net/node[.point]); core/log sits below the
    // FTN library, so the two-field form is written here.
    int w;
    if (r.zone()) {
        w = r.point()
                ? snprintf(line + n, sizeof line - n, "%u:%u/%u.%u", r.zone(), r.net(), r.node(), r.point())
                : snprintf(line + n, sizeof line - n, "%u:%u/%u", r.zone(), r.net(), r.node());
    } else {
        // The precision bounds the read, as a full-length name has no NUL behind it.
        w = snprintf(line + n, sizeof line - n, "%.*s", int(r.name_length()), r.name());
    }
    n += w > 0 ? size_t(w) : 0;
    // Stops at 31 so that at least one blank precedes the byte counts: a name of 30 characters
    // would end at column 48 and is cut to its first 13.
    if (n > TEXT_COLUMN - 1) n = TEXT_COLUMN - 1;
    while (n < TEXT_COLUMN)
        line[n++] = ' ';
    line[n] = 0;
    std::string text(line, n);
    char piece[HISTORY_LINE_MAX];
    if (r.sent()) {
        // The language text is itself the format and receives one unsigned argument, so its
        // placeholder has to match that.
        snprintf(piece, sizeof piece, main_message(MSG_SENT), unsigned(r.sent()));
        text += piece;
    }
    if (r.received()) {
        snprintf(piece, sizeof piece, main_message(MSG_RECEIVED), unsigned(r.received()));
        text += piece;
    }
    // Both counts together can pass the limit; 79 characters plus the NUL fill out exactly.
    if (text.size() > limit) text.resize(limit);
    memcpy(out, text.c_str(), text.size() + 1);
    return text.size();
}

int history_write(const char* path, HistoryRecord* record) {
    HistorySettings s = current_settings();
    char name[PATH_ROOM];
    if (!expanded_path(path, s, name)) return 0;
    std::lock_guard<std::recursive_mutex> g(history_lock());
    // Created or appended in one step: a test for existence followed by a create could cut a file
    // another program made in between.
    BufferedFile* f = nullptr;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && !f; attempt++)
        f = file_open(name, "aeCs");
    if (!f) return 0;
    // A negative size means failure and skips both forms; the file is still closed below.
    int64_t size = file_size(f);
    bool ok = size >= 0;
    if (ok && s.text_form) {
        char line[HISTORY_LINE_MAX];
        std::string text(line, history_text_line(*record, line));
        text += line_end(s);
        ok = file_write(text.data(), 1, text.size(), f) == text.size();
    } else if (ok) {
        // Appending behind a fragment would shift all later records off their 102-byte grid. With
        // 346 bytes, 346 % 102 = 40, so the file is cut to 306.
        int64_t whole = size - size % int64_t(HISTORY_RECORD_SIZE);
        if (whole != size) ok = file_truncate(f, whole) == 0;
        // Also true for an existing empty file or one that held nothing but a fragment. The header
        // carries the time of this write, not the session's start.
        if (ok && whole == 0) {
            HistoryRecord header;
            history_record_start(&header, s.kind);
            ok = file_write(header.bytes, 1, HISTORY_RECORD_SIZE, f) == HISTORY_RECORD_SIZE;
        }
        // The duration is set in the caller's record. A clock that was set back gives 0 instead of
        // a wrapped difference.
        time_t now = clock_now();
        record->set_duration(
            uint32_t(now > time_t(record->start_time) ? now - time_t(record->start_time) : 0));
        if (ok) ok = file_write(record->bytes, 1, HISTORY_RECORD_SIZE, f) == HISTORY_RECORD_SIZE;
    }
    // The close can report a failure of its own, so the entry counts as written only after it
    // succeeds.
    if (file_close(f) != 0) ok = false;
    return ok ? 1 : 0;
}

void trim_history_file(const char* history_name, uint32_t keep) {
    if (keep == 0) return;
    HistorySettings s = current_settings();
    char name[PATH_ROOM];
    if (!expanded_path(history_name, s, name)) return;
    std::lock_guard<std::recursive_mutex> g(history_lock());
    BufferedFile* f = file_open(name, "rbCssb");
    if (!f) return;
    std::vector<uint8_t> image;
    if (s.text_form) {
        // Holds the newest lines while the file is read once. With keep 2 and four lines, the
        // third pushes out the first and the fourth the second.
        std::deque<std::string> ring;
        char line[HISTORY_TRIM_LINE_MAX + 1];
        bool any = false;
        while (file_read_line_trimmed(line, f)) {
            any = true;
            ring.emplace_back(line);
            if (ring.size() > keep) ring.pop_front();
        }
        file_close(f);
        // An empty file is left alone; any other text file is rewritten, even if it has fewer
        // lines than keep, and its lines all get the configured end.
        if (!any) return;
        std::string end = line_end(s);
        for (const std::string& l : ring) {
            image.insert(image.end(), l.begin(), l.end());
            image.insert(image.end(), end.begin(), end.end());
        }
    } else {
        int64_t size = file_size(f);
        // The division drops a torn tail and the 1 taken off is the header: 1162 / 102 = 11, so 10
        // entries. If there is nothing to trim, the file stays untouched, tail included.
        int64_t records = size / int64_t(HISTORY_RECORD_SIZE) - 1;
        if (size < 0 || records <= int64_t(keep)) {
            file_close(f);
            return;
        }
        image.resize(HISTORY_RECORD_SIZE * (keep + 1));
        // The header is record 0, so with 10 entries and keep 3 the seek goes to (10 + 1 - 3) *
        // 102 = 816, where entry 8 starts. A short read abandons the trim before anything is
        // replaced.
        bool ok = file_read(image.data(), 1, HISTORY_RECORD_SIZE, f) == HISTORY_RECORD_SIZE &&
                  file_seek(f, (records + 1 - int64_t(keep)) * int64_t(HISTORY_RECORD_SIZE), 0) >= 0 &&
                  file_read(image.data() + HISTORY_RECORD_SIZE, 1, HISTORY_RECORD_SIZE * keep, f) ==
                      HISTORY_RECORD_SIZE * keep;
        file_close(f);
        if (!ok) return;
    }
    // Beside the file, so that the rename stays on its file system.
    std::string temp = std::string(name) + ".tmp";
    if (!file_replace_contents(name, temp.c_str(), image.data(), image.size())) {
        file_delete(temp.c_str());
        log_write(LOG_ERROR, "Cannot trim the history file %s.", name);
    }
}
