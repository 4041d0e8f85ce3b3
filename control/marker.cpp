// The instance marker "tavup.%x" of a run: made at start, renewed by the heartbeat, removed at the end.
#include "control/mainprog.h"

#include "run/config_view.h"
#include "run/runstate.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/queue.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/file/flag.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// The instance marker, held with a lock on it for the life of the run, so that a later start can tell a
// marker of a live run from one a crash left behind.
std::mutex marker_lock;
OwnedFlag marker;

} // namespace

void remove_instance_marker() {
    std::lock_guard<std::mutex> g(marker_lock);
    flag_remove(&marker);
}

void remove_instance_marker_on_crash() {
    if (!marker_lock.try_lock()) return;
    flag_remove(&marker);
    marker_lock.unlock();
}

void instance_marker_name(char* out, unsigned size) {
    std::lock_guard<std::mutex> g(marker_lock);
    snprintf(out, size, "%s", marker.path.c_str());
}

int remove_stale_markers() {
    char pattern[600];
    snprintf(pattern, sizeof pattern, "%stavup.*", config_flag_dir());
    int live = 0;
    FindRecord rec;
    if (find_first(pattern, 0xA7, &rec)) return 0;
    do {
        std::string path = std::string(config_flag_dir()) + rec.name;
        if (flag_remove_if_stale(path.c_str(), FLAG_STALE_UNLOCKED, 0))
            log_write(LOG_ERROR, "Removed %s: the run that made it has ended.", path.c_str());
        else
            live++;
    } while (find_next(&rec) == 0);
    find_close(&rec);
    return live;
}

void mark_instance() {
    {
        std::lock_guard<std::mutex> g(marker_lock);
        if (flag_owned(&marker)) return;
    }
    int live = remove_stale_markers();
    if (live == 0) {
        char pattern[600];
        snprintf(pattern, sizeof pattern, "%s*.tq", config_queue_dir());
        if (file_exists(pattern)) queue_startup_recovery();
        // The first instance: busy flags and semaphores of ours that a crash left would block nodes for hours.
        busy_flags_remove_own_stale();
    } else if (event_mode) {
        fputs(main_message(546), stderr); // the text ends with its line feed
        config_clear_nodes_modified();
        exit(255);
    }
    // The first free number; the flag is locked from the moment it can be seen, and two starts can never
    // take the same number.
    std::string dir = config_flag_dir();
    std::lock_guard<std::mutex> g(marker_lock);
    for (unsigned n = 0; n < 4096; n++) {
        char name[32];
        snprintf(name, sizeof name, "tavup.%x", n);
        std::string path = dir + name;
        if (flag_create(&marker, path.c_str(), FLAG_HOLD)) {
            log_write(LOG_DETAIL, "Instance marker %s", marker.path.c_str());
            return;
        }
        if (errno != EEXIST) break;
    }
    log_write(LOG_ERROR, "Cannot create the instance marker in %s.", dir.c_str());
}

void touch_instance_marker() {
    // Renew the time of the marker this run holds; never make it again once the shutdown removed it.
    std::lock_guard<std::mutex> g(marker_lock);
    if (!stop_request) flag_touch(&marker);
}
