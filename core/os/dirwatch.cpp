// The directory watch over inotify: one thread blocks in poll() on the inotify descriptor and an eventfd
// that asks it to end.
#include "core/os/dirwatch.h"

#include "core/os/wake.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

struct DirWatch {
    int inotify_fd = -1;
    int stop_fd = -1;
    Wake* wake = nullptr;
    std::atomic<uint64_t> changes{0};
    std::thread thread;
};

namespace {

void watch_loop(DirWatch* w) {
    pollfd fds[2] = {{w->inotify_fd, POLLIN, 0}, {w->stop_fd, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            // What changed does not matter: the waiter looks at its files again. Counted before the
            // events are read, so dir_watch_changes never misses one in between.
            w->changes++;
            while (read(w->inotify_fd, buffer, sizeof buffer) > 0) {
            }
            wake_notify(w->wake);
        } else if (fds[0].revents) {
            return;
        }
    }
}

} // namespace

DirWatch* dir_watch_start(const char* directory, Wake* wake) {
    auto* w = new DirWatch;
    w->wake = wake;
    w->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->stop_fd = eventfd(0, EFD_CLOEXEC);
    uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;
    if (w->inotify_fd < 0 || w->stop_fd < 0 || inotify_add_watch(w->inotify_fd, directory, events) < 0) {
        if (w->inotify_fd >= 0) close(w->inotify_fd);
        if (w->stop_fd >= 0) close(w->stop_fd);
        delete w;
        return nullptr;
    }
    w->thread = std::thread(watch_loop, w);
    return w;
}

void dir_watch_stop(DirWatch* w) {
    if (!w) return;
    uint64_t one = 1;
    if (write(w->stop_fd, &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow; the thread is told already.
    }
    w->thread.join();
    close(w->inotify_fd);
    close(w->stop_fd);
    delete w;
}

uint64_t dir_watch_changes(DirWatch* w) {
    if (!w) return 0;
    // Events the thread has not read yet are counted here, so a change made before the call is seen.
    alignas(inotify_event) char buffer[4096];
    bool pending = false;
    while (read(w->inotify_fd, buffer, sizeof buffer) > 0)
        pending = true;
    if (pending) w->changes++;
    return w->changes.load();
}
