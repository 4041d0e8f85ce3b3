// Loading and saving "events.tav" in the home directory.
#include "core/config/events.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"
#include "core/log/log.h"

#include <cstdio>
#include <cstring>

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

void load_events() {
    char path[600];
    snprintf(path, sizeof path, "%s/events.tav", config_home_dir());
    std::vector<uint8_t> data;
    config_load_file(path, &data); // no file: no events
    events_from_image(g_events, data.data(), data.size());
    if (g_events.count() > EVENT_MAX_SCHEDULED)
        log_write(LOG_ERROR, "events.tav holds %d events; only the first %d are scheduled, all are kept.",
                  g_events.count(), EVENT_MAX_SCHEDULED);
}

void save_events() {
    char path[600], temp[610];
    snprintf(path, sizeof path, "%s/events.tav", config_home_dir());
    snprintf(temp, sizeof temp, "%s/events.tmp", config_home_dir());
    std::vector<uint8_t> data = events_to_image(g_events);
    // A temporary file synced and renamed over the old one: a crash while saving leaves either file whole.
    if (!config_replace_file(path, temp, data.data(), data.size(), false))
        log_write(LOG_ERROR, "Cannot write %s.", path);
}

void free_events() {
    g_events.records.clear();
}
