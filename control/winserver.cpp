// WinServer access: binding, connection, log-in and log-out.
#include "control/winserver.h"

#include "core/config/config.h"
#include "core/log/log.h"

#include <mutex>
#include <strings.h>

namespace {

const time_t RETRY_SECONDS = 300;

int no_library() {
    return 0;
}
// Its load answers 0, so winserver_load stops before any of the null members is called.
const WinServerBackend default_backend = {no_library, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const WinServerBackend* backend = &default_backend;
time_t (*clock_fn)() = nullptr;
// The binding is process-wide and several threads may ask at once: one lock for it and its timestamp.
std::mutex bind_lock;
bool bound = false;
bool attempted = false;
time_t attempt_time = 0;

time_t now() {
    return clock_fn ? clock_fn() : time(nullptr);
}

// Leaves out load and unload, since winserver_load tests the first itself and release() accepts a
// missing second.
bool all_bound(const WinServerBackend* b) {
    return b->server_connect && b->create_context && b->delete_context && b->login_system && b->logout_user &&
           b->create_file && b->read_file && b->close_handle && b->delete_file && b->find_first_file &&
           b->find_next_file && b->find_close && b->set_file_pointer;
}

void release() {
    if (backend->unload) backend->unload();
}

} // namespace

// The former backend is not unloaded here, so a bound one needs winserver_unload first. Clearing
// the attempt lets the next load try at once.
void winserver_set_backend(const WinServerBackend* b) {
    std::lock_guard<std::mutex> l(bind_lock);
    backend = b ? b : &default_backend;
    bound = attempted = false;
    attempt_time = 0;
}

void winserver_set_clock(time_t (*clock)()) {
    clock_fn = clock;
}

const WinServerBackend* winserver_backend() {
    return bound ? backend : nullptr;
}

// Compares four characters in any case: "WC:\SEM" matches, "wc:/sem" does not.
int is_winserver_path(const char* path) {
    return path && strncasecmp(path, "wc:\\", 4) == 0;
}

int winserver_in_use() {
    return (g_config.mailer_kind() == 13) && g_config.use_winserver();
}

int winserver_load() {
    std::lock_guard<std::mutex> l(bind_lock);
    if (bound) return 1;
    // After a failure at 1000, calls up to 1299 return 0 without logging and 1300 tries again. The
    // flag keeps a zero attempt_time from counting as a recent try.
    if (attempted && now() - attempt_time < RETRY_SECONDS) return 0;
    attempted = true;
    attempt_time = now();
    if (!backend->load || !backend->load()) {
        log_write(LOG_ERROR, "%s", "Couldn't load WCSRV.DLL: cannot access WinServer, aborting scan.");
        return 0;
    }
    if (!all_bound(backend)) {
        log_write(LOG_ERROR, "%s", "Couldn't load a required WinServer function: aborting scan.");
        // Must happen here, because winserver_unload releases only a bound backend.
        release();
        return 0;
    }
    if (!backend->server_connect(nullptr)) {
        log_write(LOG_ERROR, "%s", "Couldn't connect to WinServer!");
        release();
        return 0;
    }
    bound = true;
    return 1;
}

// The attempt time is kept, so loading again within 300 seconds of the last attempt returns 0,
// even if that attempt succeeded.
void winserver_unload() {
    std::lock_guard<std::mutex> l(bind_lock);
    if (bound) release();
    bound = false;
}

int winserver_login() {
    if (!winserver_load()) return 0;
    if (!backend->create_context()) {
        log_write(LOG_ERROR, "%s", "Couldn't connect to WinServer!");
        return 0;
    }
    if (!backend->login_system()) {
        // Gives the context back, so a caller that got 0 has nothing to log out.
        backend->delete_context();
        log_write(LOG_ERROR, "%s", "Couldn't connect to WinServer!");
        return 0;
    }
    return 1;
}

// Undoes winserver_login in reverse order but leaves the library bound for later log-ins.
void winserver_logout() {
    if (!winserver_backend()) return;
    backend->logout_user();
    backend->delete_context();
}

// Returns 1 also when there is nothing to do, with bit 0 clear or WinServer not in use; 0 means
// the log-in failed.
int winserver_connect_if_used(int flags) {
    if ((flags & 1) && winserver_in_use()) return winserver_login();
    return 1;
}

void winserver_disconnect_if_used() {
    if (winserver_in_use()) winserver_logout();
}
