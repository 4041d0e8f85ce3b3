// Hook lists through which the layers above hear from this one: around every external program, and
// the numbered messages of this layer (standard error until the log installs its report hook).
#include "core/os/os.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Callbacks sit in a fixed table of atomic pointers, filled from the front under a mutex and never
// emptied. Runners walk it without that mutex, so both the before and the after callbacks run in
// table order, and null halves are skipped. Reports take a separate path: one replaceable hook
// gets the raw argument list, and without it the text goes to standard error.
struct SpawnSlot {
    std::atomic<SpawnHook> before{nullptr};
    std::atomic<SpawnHook> after{nullptr};
};
SpawnSlot spawn_slots[SPAWN_HOOK_MAX];
std::mutex spawn_setup;

std::atomic<ReportHook> report_hook{nullptr};

const char* level_name(uint32_t level) {
    return level == REPORT_FATAL ? "fatal" : level == REPORT_ERROR ? "error" : "note";
}

} // namespace

int spawn_hook_add(SpawnHook before, SpawnHook after) {
    std::lock_guard<std::mutex> hold(spawn_setup);
    // The whole table is searched before a place is taken, so a repeated pair returns 1 even when
    // the table is full.
    for (SpawnSlot& s : spawn_slots)
        if (s.before.load() == before && s.after.load() == after) return 1;
    for (SpawnSlot& s : spawn_slots) {
        if (s.before.load() || s.after.load()) continue;
        s.before.store(before);
        s.after.store(after);
        return 1;
    }
    return 0;
}

void spawn_hooks_before() {
    for (SpawnSlot& s : spawn_slots)
        if (SpawnHook h = s.before.load()) h();
}

void spawn_hooks_after() {
    for (SpawnSlot& s : spawn_slots)
        if (SpawnHook h = s.after.load()) h();
}

void report_hook_set(ReportHook hook) {
    report_hook.store(hook);
}

void os_report(uint32_t level, int message, ...) {
    va_list args;
    va_start(args, message);
    // Loaded once, so a concurrent report_hook_set(nullptr) cannot clear the pointer between test
    // and call.
    if (ReportHook hook = report_hook.load()) {
        hook(level, message, args);
    } else if (message == 0) {
        const char* format = va_arg(args, const char*);
        fprintf(stderr, "%s: ", level_name(level));
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    } else {
        // The arguments stay unread, since their types depend on the message number.
        fprintf(stderr, "%s: message %d\n", level_name(level), message);
    }
    va_end(args);
}
