// The instance marker "tavup.%x" of a run: made at start, renewed by the heartbeat, removed at the end.
#include "control/mainprog.h"

#include "control/config_view.h"
#include "control/runstate.h"
#include "control/services.h"
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The instance marker: its name and a descriptor that holds an open-file-description lock on it for the
// life of the run, so that a later start can tell a marker of a live run from one a crash left behind.
std::mutex marker_lock;
std::string marker_name;
int marker_fd = -1;

bool lock_whole_file(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

} // namespace

void remove_instance_marker() {
    std::lock_guard<std::mutex> g(marker_lock);
    if (marker_name.empty()) return;
    unlink(marker_name.c_str());
    marker_name.clear();
    if (marker_fd >= 0) close(marker_fd);
    marker_fd = -1;
}

void instance_marker_name(char* out, unsigned size) {
    std::lock_guard<std::mutex> g(marker_lock);
    snprintf(out, size, "%s", marker_name.c_str());
}

int remove_stale_markers() {
    char pattern[600];
    snprintf(pattern, sizeof pattern, "%stavup.*", config_flag_dir());
    int live = 0;
    FindRecord rec;
    if (find_first(pattern, 0xA7, &rec)) return 0;
    do {
        std::string path = std::string(config_flag_dir()) + rec.name;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            live++;
            continue;
        }
        if (lock_whole_file(fd)) {
            log_write(LOG_ERROR, "Removed %s: the run that made it has ended.", path.c_str());
            unlink(path.c_str());
        } else {
            live++;
        }
        close(fd);
    } while (find_next(&rec) == 0);
    find_close(&rec);
    return live;
}

void mark_instance() {
    {
        std::lock_guard<std::mutex> g(marker_lock);
        if (!marker_name.empty()) return;
    }
    int live = remove_stale_markers();
    if (live == 0) {
        char pattern[600];
        snprintf(pattern, sizeof pattern, "%s*.tq", config_queue_dir());
        if (file_exists(pattern)) queue_startup_recovery();
    } else if (event_mode) {
        fputs(main_message(546), stderr); // the text ends with its line feed
        config_clear_nodes_modified();
        exit(255);
    }
    // Made under a private name, locked, then linked to the first free number: the marker is locked from the
    // moment it can be seen, and two starts can never take the same number.
    std::string dir = config_flag_dir();
    std::string temp = dir + "tavup.new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !lock_whole_file(fd)) {
        log_write(LOG_ERROR, "Cannot create the instance marker in %s.", dir.c_str());
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        return;
    }
    for (unsigned n = 0; n < 4096; n++) {
        char name[32];
        snprintf(name, sizeof name, "tavup.%x", n);
        std::string path = dir + name;
        if (link(temp.c_str(), path.c_str()) == 0) {
            std::lock_guard<std::mutex> g(marker_lock);
            marker_name = path;
            marker_fd = fd;
            fd = -1;
            log_write(LOG_DETAIL, "Instance marker %s", path.c_str());
            break;
        }
        if (errno != EEXIST) break;
    }
    unlink(temp.c_str());
    if (fd >= 0) {
        log_write(LOG_ERROR, "Cannot create the instance marker in %s.", dir.c_str());
        close(fd);
    }
}

void touch_instance_marker() {
    // Renew the time of the marker this run holds; never make it again once the shutdown removed it.
    std::lock_guard<std::mutex> g(marker_lock);
    if (marker_fd >= 0 && !stop_request) futimens(marker_fd, nullptr);
}
