// Loading and saving "events.tav" in the home directory.
#include "control/events.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/log/log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Carries the global event list g_events between memory and "events.tav". Loading collects the
// whole file in a buffer and passes on an empty one when the file cannot be opened; saving builds
// one image of the list and replaces the old file with it. Freeing drops the records in memory and
// leaves the file as it is.
void load_events() {
    char path[600];
    snprintf(path, sizeof path, "%s/events.tav", config_home_dir());
    std::vector<uint8_t> data;
    if (BufferedFile* f = file_open(path, "rCs")) {
        uint8_t block[EVENT_RECORD_SIZE * 16];
        size_t n;
        while ((n = file_read(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + n);
        file_close(f);
    }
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
    // A temporary file renamed over the old one: a crash while saving leaves either file whole.
    bool ok = false;
    if (BufferedFile* f = file_open(temp, "wc")) {
        ok = file_write(data.data(), 1, data.size(), f) == data.size();
        // The close stands left of the && so that it runs even after a short write; its own
        // failure also spoils the save.
        ok = file_close(f) == 0 && ok;
    }
    if (ok) {
        // The data is synced before the rename, so that the name never moves to contents still
        // missing from the disk.
        int fd = open(temp, O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
    }
    if (ok) ok = rename(temp, path) == 0;
    if (!ok) {
        unlink(temp);
        log_write(LOG_ERROR, "Cannot write %s.", path);
    }
}

void free_events() { g_events.records.clear(); }
