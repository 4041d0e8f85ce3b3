// WinServer access: binding, connection, log-in and log-out.
#include "run/winserver.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/log/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// Counted from the start of the last attempt: after a try at second 1000, calls up to 1299 return
// 0 at once and one at 1300 tries again.
const time_t RETRY_SECONDS = 300;

int no_library() {
    return 0;
}
// Only load is filled in, and its 0 ends winserver_load before the null entries are reached.
const WinServerBackend default_backend = {no_library, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The hooks read this without bind_lock. Only the pointer is kept, so an installed struct must
// outlive its use.
std::atomic<const WinServerBackend*> backend{&default_backend};
time_t (*clock_fn)() = nullptr;
// The binding is process-wide and several threads may ask at once: one lock for it and its timestamp.
std::mutex bind_lock;
// Set last in winserver_load, so a thread that reads true without the lock finds a backend that is
// loaded, complete and connected.
std::atomic<bool> bound{false};
// Separate from attempt_time, since 0 there can't mean "never": with a clock starting at 100, 100
// - 0 < 300 would block the first try.
bool attempted = false;
time_t attempt_time = 0;
// This thread's log-ins: the library keeps one context per thread, so a log-in nested inside another
// (a task that runs a scan) shares it, and only the outermost log-out ends it. A log-out on a thread
// that never logged in does nothing.
thread_local int login_depth = 0;

time_t now() {
    return clock_fn ? clock_fn() : time(nullptr);
}

// load and unload are left out: load has already run by then, and release accepts a null unload.
bool all_bound(const WinServerBackend* b) {
    return b->server_connect && b->create_context && b->delete_context && b->login_system && b->logout_user &&
           b->create_file && b->read_file && b->close_handle && b->delete_file && b->find_first_file &&
           b->find_next_file && b->find_close && b->set_file_pointer;
}

// The caller holds bind_lock and sees to bound itself.
void release() {
    const WinServerBackend* b = backend.load();
    if (b->unload) b->unload();
}

// The bound library, or null with errno set: "wc:\" paths then fail, they never reach local files.
const WinServerBackend* bound_backend() {
    const WinServerBackend* b = winserver_backend();
    if (!b) errno = ENOSYS;
    return b;
}

// The file layer's terms in the library's.
uint32_t access_of(int access) {
    // Rights add up: read with append gives 0x80000000 | 0x4 = 0x80000004.
    uint32_t a = 0;
    if (access & WINSERVER_READ) a |= WS_GENERIC_READ;
    if (access & WINSERVER_WRITE) a |= WS_GENERIC_WRITE;
    if (access & WINSERVER_APPEND) a |= WS_APPEND_DATA;
    return a;
}

uint32_t share_of(char share) {
    switch (share) {
    case 'b':
        return 0;
    case 'r': // others may write but not read
        return WS_SHARE_WRITE;
    case 'w': // others may read but not write
        return WS_SHARE_READ;
    default:
        return WS_SHARE_READ | WS_SHARE_WRITE;
    }
}

// An unknown letter opens an existing file only, so it can neither create nor empty one.
uint32_t disposition_of(char creation) {
    switch (creation) {
    case 'c':
        return WS_CREATE_ALWAYS;
    case 'e':
        return WS_OPEN_ALWAYS;
    case 'n':
        return WS_CREATE_NEW;
    default:
        return WS_OPEN_EXISTING;
    }
}

int hook_open(const char* path, int access, char share, char creation) {
    const WinServerBackend* b = bound_backend();
    return b ? b->create_file(path, access_of(access), share_of(share), disposition_of(creation)) : -1;
}

long hook_read(int handle, void* buffer, size_t size) {
    const WinServerBackend* b = bound_backend();
    uint32_t got = 0;
    // The library counts in 32 bits. A plain cast would turn 4 GiB into 0, which looks like end of
    // file; the clamp gives a short read instead.
    uint32_t want = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    if (!b || !b->read_file(handle, buffer, want, &got)) return -1;
    return long(got);
}

int64_t hook_seek(int handle, int64_t offset, int whence) {
    const WinServerBackend* b = bound_backend();
    return b ? b->set_file_pointer(handle, offset, whence) : -1;
}

int hook_close(int handle) {
    // A handle is a descriptor: one still open when the binding went is closed all the same.
    const WinServerBackend* b = winserver_backend();
    if (!b) return close(handle);
    return b->close_handle(handle) ? 0 : -1;
}

int hook_remove(const char* path) {
    const WinServerBackend* b = bound_backend();
    return b && b->delete_file(path) ? 1 : 0;
}

const WinServerFileHooks file_hooks = {hook_open, hook_read, hook_seek, hook_close, hook_remove};

void fill_entry(FindRecord* r, const WinServerFindData& d) {
    // The name may fill its array without a terminator, so strnlen bounds the read; a name too
    // long for the record is cut.
    snprintf(r->name, sizeof r->name, "%.*s", int(strnlen(d.name, sizeof d.name)), d.name);
    r->attributes = d.attributes;
    r->size = d.size;
    r->mtime = d.mtime;
}

int hook_find_first(const char* pattern, FindRecord* r) {
    const WinServerBackend* b = bound_backend();
    WinServerFindData d{};
    void* search = b ? b->find_first_file(pattern, &d) : nullptr;
    if (!search) return 1;
    r->winserver_handle = search;
    fill_entry(r, d);
    return 0;
}

int hook_find_next(FindRecord* r) {
    const WinServerBackend* b = bound_backend();
    WinServerFindData d{};
    if (!b || !b->find_next_file(r->winserver_handle, &d)) return 1;
    fill_entry(r, d);
    return 0;
}

void hook_find_close(FindRecord* r) {
    const WinServerBackend* b = bound_backend();
    if (b && r->winserver_handle) b->find_close(r->winserver_handle);
    // Cleared so that a second close does not pass a finished search to the library.
    r->winserver_handle = nullptr;
}

const WinServerFindHooks find_hooks = {hook_find_first, hook_find_next, hook_find_close};

} // namespace

void winserver_set_backend(const WinServerBackend* b) {
    std::lock_guard<std::mutex> l(bind_lock);
    backend = b ? b : &default_backend;
    bound = false;
    attempted = false;
    attempt_time = 0;
    // Resets the calling thread's depth only; other threads keep their own.
    login_depth = 0;
    file_set_winserver_hooks(&file_hooks);
    find_set_winserver_hooks(&find_hooks);
}

void winserver_set_clock(time_t (*clock)()) {
    clock_fn = clock;
}

const WinServerBackend* winserver_backend() {
    return bound ? backend.load() : nullptr;
}

int winserver_in_use() {
    return (g_config.mailer_kind() == 13) && g_config.use_winserver();
}

int winserver_load() {
    // Held through the whole attempt, so threads arriving together wait for one result instead of
    // each loading the library.
    std::lock_guard<std::mutex> l(bind_lock);
    if (bound) return 1;
    if (attempted && now() - attempt_time < RETRY_SECONDS) return 0;
    attempted = true;
    // Stamped before the outcome is known, so a missing library, a missing function and a failed
    // connection all start the same wait.
    attempt_time = now();
    const WinServerBackend* b = backend.load();
    if (!b->load || !b->load()) {
        log_write(LOG_ERROR, "%s", "Couldn't load WCSRV.DLL: cannot access WinServer, aborting scan.");
        return 0;
    }
    if (!all_bound(b)) {
        log_write(LOG_ERROR, "%s", "Couldn't load a required WinServer function: aborting scan.");
        release();
        return 0;
    }
    if (!b->server_connect(nullptr)) {
        log_write(LOG_ERROR, "%s", "Couldn't connect to WinServer!");
        release();
        return 0;
    }
    bound = true;
    return 1;
}

void winserver_unload() {
    std::lock_guard<std::mutex> l(bind_lock);
    if (bound) release();
    // The attempt time stays, so a new load within 300 seconds of the last attempt returns 0, even
    // if that attempt succeeded.
    bound = false;
}

int winserver_login() {
    // A depth left over from a binding that has since gone does not count: it is reset below and a
    // full log-in follows.
    if (login_depth > 0 && winserver_backend()) {
        login_depth++;
        return 1;
    }
    login_depth = 0;
    if (!winserver_load()) return 0;
    const WinServerBackend* b = backend.load();
    if (!b->create_context()) {
        log_write(LOG_ERROR, "%s", "Couldn't connect to WinServer!");
        return 0;
    }
    if (!b->login_system()) {
        // The depth is still 0 here, so no later log-out would delete this context.
        b->delete_context();
        log_write(LOG_ERROR, "%s", "Couldn't connect to WinServer!");
        return 0;
    }
    login_depth = 1;
    return 1;
}

void winserver_logout() {
    // Zero is tested first so the depth can't go negative. From 2, the first call leaves 1 and
    // returns; the second reaches 0 and logs out.
    if (login_depth == 0 || --login_depth > 0) return;
    const WinServerBackend* b = winserver_backend();
    if (!b) return;
    b->logout_user();
    b->delete_context();
}

// 1 means "go on", also when no log-in was needed; 0 comes only from a needed log-in that failed.
int winserver_connect_if_used(int flags) {
    if ((flags & 1) && winserver_in_use()) return winserver_login();
    return 1;
}

void winserver_disconnect_if_used() {
    // The settings are read again, so they must not change between connect and disconnect, or the
    // log-in stays open.
    if (winserver_in_use()) winserver_logout();
}
