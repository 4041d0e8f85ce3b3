// Loading and saving "events.tav" in the home directory.
#include "core/config/events.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"
#include "core/file/file.h"
#include "core/log/log.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

EventList g_events;

void events_from_image(EventList& list, const uint8_t* data, size_t length) {
    size_t count = length / EVENT_RECORD_SIZE;
    list.records.assign(count + 1, EventRecord{});
    for (size_t i = 0; i < count; i++) {
        EventRecord& r = list.records[i];
        memcpy(r.bytes, data + i * EVENT_RECORD_SIZE, EVENT_RECORD_SIZE);
        cfg_terminate_texts(event_record_table, r.bytes);
    }
}

std::vector<uint8_t> events_to_image(const EventList& list) {
    std::vector<uint8_t> out;
    int n = list.count();
    out.reserve(size_t(n) * EVENT_RECORD_SIZE);
    for (int i = 0; i < n; i++)
        out.insert(out.end(), list.records[i].bytes, list.records[i].bytes + EVENT_RECORD_SIZE);
    return out;
}

namespace {

// Start times computed while events.tav could not be replaced: they stay in memory until a save goes
// through, so that a later load does not bring back the times already used up. The file's identity at
// the failed save tells whether someone (the configuration program) has written it since.
struct UnsavedEvents {
    bool held = false;
    std::vector<uint8_t> image;
    struct stat file = {};
    bool file_present = false;
};
UnsavedEvents unsaved;
bool save_failure_logged = false;
int logged_surplus = -1;

bool events_path(char* path, size_t size, const char* name) {
    int n = snprintf(path, size, "%s/%s", config_home_dir(), name);
    return n > 0 && size_t(n) < size;
}

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool file_identity(const char* path, struct stat* st) {
    return stat(file_sys_path(path).c_str(), st) == 0;
}

} // namespace

void load_events() {
    char path[600];
    events_path(path, sizeof path, "events.tav");
    if (unsaved.held) {
        struct stat now;
        bool present = file_identity(path, &now);
        if (present == unsaved.file_present && (!present || same_identity(now, unsaved.file))) {
            events_from_image(g_events, unsaved.image.data(), unsaved.image.size());
            return;
        }
        unsaved = UnsavedEvents{}; // written anew since: the file holds
    }
    std::vector<uint8_t> data;
    config_load_file_limited(path, &data, EVENTS_FILE_MAX); // no file: no events
    static size_t logged_partial = 0;
    if (data.size() % EVENT_RECORD_SIZE && data.size() != logged_partial) {
        logged_partial = data.size();
        log_write(LOG_ERROR, "events.tav ends with %zu bytes of a partial record; the next save drops them.",
                  data.size() % EVENT_RECORD_SIZE);
    }
    events_from_image(g_events, data.data(), data.size());
    if (g_events.count() > EVENT_MAX_SCHEDULED && g_events.count() != logged_surplus) {
        logged_surplus = g_events.count();
        log_write(LOG_ERROR, "events.tav holds %d events; only the first %d are scheduled, all are kept.",
                  g_events.count(), EVENT_MAX_SCHEDULED);
    }
}

int save_events() {
    char path[600], temp[610];
    events_path(path, sizeof path, "events.tav");
    events_path(temp, sizeof temp, "events.tmp");
    std::vector<uint8_t> data = events_to_image(g_events);
    // A temporary file synced and renamed over the old one: a crash while saving leaves either file whole.
    // Event words may hold the dial-up password: the file is not for other users' eyes.
    if (config_replace_file(path, temp, data.data(), data.size(), true)) {
        unsaved = UnsavedEvents{};
        save_failure_logged = false;
        return 1;
    }
    if (!save_failure_logged)
        log_write(LOG_ERROR, "Cannot write %s; the start times are kept in memory until it can be written.",
                  path);
    save_failure_logged = true;
    unsaved.held = true;
    unsaved.image = std::move(data);
    unsaved.file_present = file_identity(path, &unsaved.file);
    return 0;
}

void free_events() {
    g_events.records.clear();
}
