// Operating-system layer: directory searches with DOS attribute masks, DOS dates and times, threads,
// re-entrant locks, the yield sleep, the process start-up set-up, the replaceable clock, and the hooks
// through which the layers above hear from this one (fatal signals, external programs, reports).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <mutex>

// DOS attributes as the directory search reports them.
enum : uint32_t {
    DOS_ATTR_READONLY = 0x01,
    DOS_ATTR_HIDDEN = 0x02,
    DOS_ATTR_SYSTEM = 0x04,
    DOS_ATTR_DIRECTORY = 0x10,
    DOS_ATTR_ARCHIVE = 0x20,
    DOS_ATTR_NORMAL = 0x80,
};

// Masks callers pass to find_first.
enum : uint16_t {
    FIND_ALL = 0xB7,        // every entry, directories included (0xA7 does the same)
    FIND_FILES = 0xA0,      // plain files
    FIND_DIRECTORIES = 0x10 // entries with the directory bit
};

// One directory search, owned by the thread that made it. find_first fills the entry fields,
// find_next advances them; the rest is the search state.
struct FindRecord {
    char name[256]; // entry name, without the directory
    uint64_t size;  // bytes; 0 for directories
    uint32_t attributes;
    int64_t mtime;     // last write, seconds since 1970
    uint16_t dos_date; // local DOS date of the last write
    uint16_t dos_time; // local DOS time of the last write

    uint16_t mask;
    uint8_t winserver;      // 1 when the search runs in the WinServer store
    uint8_t winserver_open; // the hooks' search is open
    DIR* dir;
    char pattern[256];      // name part of the search pattern
    void* names;            // the matching names, sorted; owned by the search
    uint32_t next_name;
    void* winserver_handle; // the hooks' own search state
};

// Searches on paths beginning "wc:\" go to the WinServer file store through these hooks. first and
// next fill name, size, attributes and mtime and return 0, or nonzero when there is no (more) entry.
struct WinServerFindHooks {
    int (*first)(const char* pattern, FindRecord* record);
    int (*next)(FindRecord* record);
    void (*close)(FindRecord* record);
};
void find_set_winserver_hooks(const WinServerFindHooks* hooks);
// 1 when the path begins "wc:\" in any letter case: it names a file of the WinServer store, whose
// separators are backslashes ("wc:/" is not such a path).
int is_winserver_path(const char* path);

// 0 when an entry was found (the record holds it), 1 when none. The pattern is a directory and a
// name part holding "*" and "?", matched DOS-style without regard to ASCII case ("*.*" is "*").
// "." and ".." are never returned. Names come sorted as on the Windows file system (by the name with
// ASCII letters upper-cased, then byte by byte), whatever order the directory keeps them in.
int find_first(const char* pattern, uint16_t mask, FindRecord* record);
int find_next(FindRecord* record);
void find_close(FindRecord* record);
// The DOS name match of the directory search (not the general wildcard matcher: "[" is literal).
int dos_name_match(const char* name, const char* pattern);

// Calendar time to local DOS date and time, clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
void time_to_dos(time_t t, uint16_t* dos_date, uint16_t* dos_time);
// Local DOS date and time to calendar time; the system's rules decide daylight saving time.
time_t dos_to_time(uint16_t dos_date, uint16_t dos_time);

// Threads run detached. The stack size is a minimum: at least 256 KiB are given.
using ThreadRoutine = void (*)(void* argument);
int thread_start(ThreadRoutine routine, uint32_t stack_size, void* argument);
[[noreturn]] void thread_exit();

// Critical sections and mutexes are re-entrant: the owner may enter again.
using CriticalSection = std::recursive_mutex;
void cs_init(CriticalSection* cs);
void cs_enter(CriticalSection* cs);
void cs_leave(CriticalSection* cs);
void cs_delete(CriticalSection* cs);

using MutexHandle = std::recursive_mutex*;
void mutex_create(MutexHandle* handle);
// 1 unless another thread holds the mutex (the caller then owns it once more).
int mutex_try_lock(MutexHandle* handle);
void mutex_release(MutexHandle* handle);
// Does nothing: a mutex lives as long as the process.
void mutex_delete(MutexHandle* handle);

// Sleep only when level <= the yield level (0-3); level 0 always sleeps.
void yield_sleep(uint32_t milliseconds, uint32_t level);
// The yield level, set by the configuration loader and by option p (masked to 0-3).
void yield_level_set(uint32_t level);
uint32_t yield_level();
// Sleeps the whole time, whatever signals arrive meanwhile.
void sleep_ms(uint32_t milliseconds);

// Writes all bytes, going on after EINTR and partial writes: 1, or 0 when a write fails. written, when
// given, receives the bytes that went out either way.
int fd_write_all(int fd, const void* data, size_t size, size_t* written = nullptr);

// Raise the open-file limit to the hard limit, ignore SIGPIPE, take the character type from the
// environment (numbers stay in the "C" form).
void startup_os_setup();

// The clock every time-of-day reader goes through, so that tests can move time. Both functions
// return nanoseconds; a null source restores the system clocks.
struct ClockSource {
    int64_t (*wall_ns)();      // since 1970
    int64_t (*monotonic_ns)(); // since an arbitrary start
};
void clock_set_source(const ClockSource* source);
int64_t clock_wall_ns();
int64_t clock_monotonic_ns();
time_t clock_now();
// Local time of the clock's now.
void clock_local_time(struct tm* out);

// Fatal signals. One handler, taken over on first need (a signal the program ignores stays ignored),
// runs the hooks that want the signal, the newest first and each at most once per signal, then puts
// back the handler it found and raises the signal again; a fault returns instead and repeats itself.
// Hooks run inside the signal handler: async-signal-safe work only, no allocation.
enum : uint32_t {
    FATAL_CRASH_SIGNALS = 1, // SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
    FATAL_STOP_SIGNALS = 2,  // SIGINT, SIGTERM, SIGHUP, SIGQUIT
};
constexpr int FATAL_HOOK_MAX = 8;
using FatalSignalHook = void (*)(int sig);
// 1 when the hook is registered for the sets; adding it again replaces its sets and makes it the
// newest. 0 when all FATAL_HOOK_MAX places are taken.
int fatal_signal_hook_add(FatalSignalHook hook, uint32_t sets);
// The signals no remaining hook wants go back to the handlers found, unless someone took them over since.
void fatal_signal_hook_remove(FatalSignalHook hook);
// While a hook runs: the signal's details and the interrupted context (a ucontext_t), as the handler got
// them for the calling thread; null outside a hook.
struct FatalSignalContext {
    const void* info; // siginfo_t
    const void* ucontext;
};
const FatalSignalContext* fatal_signal_context();
// Once set, a crash signal ends the process by the system's default action after the hooks (killed by
// that signal) instead of going on to the handler found (a sanitizer's report would end it by exit code).
void fatal_signal_default_end(bool on);

// Hooks run around every external program this layer starts: before (the log writes out its lines,
// the program may read them) and after (the console takes back the screen the program wrote over).
constexpr int SPAWN_HOOK_MAX = 8;
using SpawnHook = void (*)();
// 1 when registered (adding the same pair again changes nothing); 0 when all places are taken.
int spawn_hook_add(SpawnHook before, SpawnHook after);
void spawn_hooks_before();
void spawn_hooks_after();

// Numbered messages of the layers below the log (main message numbers of the language file). Message 0
// takes a printf format as its first argument. Until a hook is set they go to standard error.
enum : uint32_t {
    REPORT_FATAL = 0x01, // the log's fatal level
    REPORT_ERROR = 0x02, // the log's error level
    REPORT_DETAIL = 0x40 // the log's detail level
};
using ReportHook = void (*)(uint32_t level, int message, va_list args);
void report_hook_set(ReportHook hook);
void os_report(uint32_t level, int message, ...);
