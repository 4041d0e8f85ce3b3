// Main log: level filter, line layout, the file opened on demand and the console/stdout copy.
#include "core/log/log.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log_internal.h"
#include "core/os/os.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::atomic<uint32_t> log_trim_request{0};

namespace {

std::atomic<uint32_t> level_mask{0};
std::atomic<bool> crlf_ends{false};
std::atomic<bool> stdout_copy{false};
std::atomic<bool> thread_numbers{false};
std::atomic<LogWindowLine> window_line{nullptr};
std::atomic<LogWindowClose> window_close{nullptr};
std::atomic<long> utc_offset{0};              // of the last line's local time, for the crash lines
std::atomic<const char*> crash_path{nullptr}; // the log's name

// The layers below report their numbered messages through the log once it runs, at the log's levels.
static_assert(uint32_t(REPORT_FATAL) == uint32_t(LOG_FATAL) &&
              uint32_t(REPORT_ERROR) == uint32_t(LOG_ERROR) &&
              uint32_t(REPORT_DETAIL) == uint32_t(LOG_DETAIL));
void report(uint32_t level, int message, va_list args) {
    if (message == 0) {
        const char* format = va_arg(args, const char*);
        log_vwrite(level, format, args);
    } else {
        log_vwrite(level, main_message(uint32_t(message)), args);
    }
}

void flush_before_spawn() {
    log_flush();
}

void install_hooks() {
    static bool once = [] {
        report_hook_set(report);
        spawn_hook_add(flush_before_spawn, nullptr);
        return true;
    }();
    (void)once;
}
std::atomic<bool> trim_every_cycle{false};
std::atomic<uint32_t> trim_limit_kb{0};

// Appending writes (another process may write the same log), buffered. The buffer goes out at
// log_close (end of a cycle, before external programs, trimming, shutdown), at program exit, at once
// for fatal and error lines, and otherwise at most about a second after a line was written.
const char* const LOG_OPEN_MODE = "aeb8192Cssw";
constexpr uint32_t LOG_FLUSH_DELAY_MS = 1000;

const char level_chars[] = "!?*$+-% ";

// Never destroyed: other threads and the flusher may still log while the program exits.
struct LogFileState {
    std::string path;
    BufferedFile* file = nullptr;
    bool pending = false;       // lines in the buffer not written out yet
    bool write_through = false; // no flusher: every line goes out at once
    bool flusher_started = false;
    bool exit_hooks = false;
    std::string failed_path; // the name whose failed open was told
};
LogFileState& state() { // under log_lock
    static LogFileState* s = new LogFileState;
    return *s;
}

struct Flusher {
    std::mutex lock;
    std::condition_variable wake;
    bool work = false;
};
Flusher* flusher = new Flusher;

void write_out_pending() { // under log_lock
    LogFileState& s = state();
    if (s.pending && s.file) file_flush(s.file);
    s.pending = false;
}

void flush_pending() {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    write_out_pending();
}

void flusher_loop(void*) {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(flusher->lock);
            flusher->wake.wait(hold, [] { return flusher->work; });
            flusher->work = false;
        }
        sleep_ms(LOG_FLUSH_DELAY_MS);
        flush_pending();
    }
}

// Called under log_lock when the buffer has just taken its first unwritten line.
void wake_flusher() {
    LogFileState& s = state();
    if (!s.flusher_started) {
        s.flusher_started = true;
        // The flusher takes no signals: the signal thread alone must see the stop signals.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        bool started = thread_start(flusher_loop, 0, nullptr) != 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!started) {
            s.write_through = true;
            flush_pending();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> hold(flusher->lock);
        flusher->work = true;
    }
    flusher->wake.notify_one();
}

void flush_at_exit() {
    log_write_through(); // threads still logging while the program ends write at once
}

// A crash ends the program without exit hooks: write out what the buffer holds (it goes to the file
// only, so it does not care whether the terminal was put back first). The lock is only tried: a
// thread that holds it may be in the middle of a line.
void flush_on_crash(int) {
    if (log_lock().try_lock()) {
        write_out_pending();
        log_lock().unlock();
    }
}

std::recursive_mutex*& log_lock_slot(); // registers the fork hooks below when first used
std::recursive_mutex*& log_window_lock_slot() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return lock;
}

// The fork waits until no other thread is inside the log, and the child's copy of the log is then
// complete (what the buffer held goes out first).
void hold_for_fork() {
    log_lock().lock();
    write_out_pending();
}
void release_after_fork() {
    log_lock().unlock();
}

// A forked child must not write out the lines its parent buffered (a child that calls exit() would
// repeat them), and it has no flusher thread. The parent's locks are not the child's to release: it
// gets new ones (the old ones are left alone, as their owner is not in this process).
void forget_in_child() {
    log_lock_slot() = new std::recursive_mutex;
    log_window_lock_slot() = new std::recursive_mutex;
    LogFileState& s = state();
    if (s.file) close(s.file->handle);
    s.file = nullptr; // the memory is left alone
    s.pending = false;
    s.flusher_started = false;
    flusher = new Flusher;
}

std::recursive_mutex*& log_lock_slot() {
    static std::recursive_mutex* lock = [] {
        pthread_atfork(hold_for_fork, release_after_fork, forget_in_child);
        install_hooks();
        return new std::recursive_mutex;
    }();
    return lock;
}

// Opens the main log when it is not open yet; no name or a failed open leaves it closed.
bool open_if_needed() {
    LogFileState& s = state();
    if (s.file) return true;
    if (s.path.empty()) return false;
    bool existed = file_name_taken(s.path.c_str()) != 0;
    s.file = file_open(s.path.c_str(), LOG_OPEN_MODE);
    if (!s.file) {
        // Nothing else would say it: once per name, on standard error.
        if (s.path != s.failed_path) {
            s.failed_path = s.path;
            log_stderr("Cannot write the log file %s: %s.\n", s.path.c_str(), strerror(errno));
        }
        return false;
    }
    s.failed_path.clear();
    // It holds addresses and peers' names: not for every user of the system.
    if (!existed) fchmod(s.file->handle, 0640);
    if (!s.exit_hooks) {
        s.exit_hooks = true;
        atexit(flush_at_exit);
        fatal_signal_hook_add(flush_on_crash, FATAL_CRASH_SIGNALS);
    }
    return true;
}

// Peers put names and file names into log lines: a control character must not start a forged line
// or reach the terminal as an escape sequence.
void replace_controls(char* text) {
    for (unsigned char* p = (unsigned char*)text; *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F) *p = '?';
}

void write_file_line(const char* line, size_t len, bool at_once) {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    if (!open_if_needed()) return;
    LogFileState& s = state();
    // A line that would not fit goes out after the ones before it: the buffer then leaves in whole
    // lines only, so another program appending to the same log never lands inside one.
    if (s.file->used > 0 && (size_t)s.file->used + len >= s.file->size) file_flush(s.file);
    file_write(line, 1, len, s.file);
    if (at_once || s.write_through) {
        file_flush(s.file);
        s.pending = false;
    } else if (!s.pending) {
        s.pending = true;
        wake_flusher();
    }
}

void write_console_line(char ch, const struct tm& tm, const char* text) {
    LogWindowLine window = window_line.load();
    if (!window && !stdout_copy.load()) return;
    char line[LOG_CONSOLE_WIDTH + 2];
    size_t n = log_format_console_line(line, ch, tm.tm_hour, tm.tm_min, text);
    if (window && window(line)) return;
    if (!stdout_copy.load()) return;
    line[n] = '\n';
    std::lock_guard<std::recursive_mutex> hold(log_window_lock());
    fflush(stdout);
    fd_write_all(STDOUT_FILENO, line, n + 1);
}

} // namespace

std::recursive_mutex& log_lock() {
    return *log_lock_slot();
}

std::recursive_mutex& log_window_lock() {
    return *log_window_lock_slot();
}

const char* log_line_end() {
    return crlf_ends.load() ? "\r\n" : "\n";
}

std::string log_file_path() {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    return state().path;
}

bool log_trim_enabled(uint32_t* limit_kb) {
    *limit_kb = trim_limit_kb.load();
    return log_trim_request.load() != 0 || trim_every_cycle.load();
}

size_t log_format_console_line(char* out, char ch, int hour, int minute, const char* text) {
    int n = snprintf(out, LOG_CONSOLE_WIDTH + 1, "%c% i:%.2i %s", ch, hour, minute, text);
    if (n < 0) n = 0;
    return (size_t)n > LOG_CONSOLE_WIDTH ? LOG_CONSOLE_WIDTH : (size_t)n;
}

char log_level_char(uint32_t level) {
    uint32_t bits = level & 0xFF;
    if (bits == 0) return ' ';
    return level_chars[31 - __builtin_clz(bits)];
}

void log_configure(const LogSettings& settings) {
    install_hooks();
    log_set_file(settings.file);
    level_mask.store(settings.mask);
    crlf_ends.store(settings.crlf);
    stdout_copy.store(settings.to_stdout);
    trim_every_cycle.store(settings.trim_every_cycle);
    trim_limit_kb.store(settings.trim_limit_kb);
}

void log_set_file(const char* path) {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    std::string next = path ? path : "";
    if (next == state().path) return;
    log_close();
    state().path = next;
    // The old name is never freed: a crash in another thread may be reading it.
    crash_path.store(next.empty() ? nullptr : strdup(next.c_str()));
}

void log_set_mask(uint32_t mask) {
    level_mask.store(mask);
}
uint32_t log_mask() {
    return level_mask.load();
}
void log_set_thread_numbers(bool on) {
    if (on) thread_numbers.store(true);
}

void log_write(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vwrite(level, format, args);
    va_end(args);
}

void log_vwrite(uint32_t level, const char* format, va_list args) {
    bool to_file = (level & 0xFF & level_mask.load()) != 0;
    if (level != 0 && !to_file && !(level & LOG_CONSOLE)) return;

    char text[LOG_TEXT_MAX + 1];
    if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = 0;
    const char* eol = log_line_end();
    char line[LOG_TEXT_MAX + 64];

    if (level == 0) {
        int n = snprintf(line, sizeof line, "%s%s", text, eol);
        write_file_line(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1, false);
        return;
    }
    replace_controls(text);
    struct tm tm;
    clock_local_time(&tm);
    utc_offset.store(tm.tm_gmtoff);
    char ch = ' ';
    if (to_file) {
        ch = log_level_char(level);
        int n;
        if (thread_numbers.load())
            n = snprintf(line, sizeof line, "%c %02i:%02i:%02i  (%i) %s%s", ch, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, (int)(gettid() & 0x3FF), text, eol);
        else
            n = snprintf(line, sizeof line, "%c %02i:%02i:%02i  %s%s", ch, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         text, eol);
        write_file_line(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1,
                        (level & (LOG_FATAL | LOG_ERROR)) != 0);
    }
    write_console_line(ch, tm, text);
}

int log_crash_open() {
    const char* path = crash_path.load();
    if (!path || !(level_mask.load() & LOG_FATAL)) return -1;
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

void log_crash_line(int fd, const char* text) {
    if (fd < 0) return;
    char line[LOG_TEXT_MAX + 64];
    long t = long(clock_wall_ns() / 1000000000) + utc_offset.load();
    long day = ((t % 86400) + 86400) % 86400;
    int n = 0;
    auto two = [&](long v) {
        line[n++] = char('0' + v / 10 % 10);
        line[n++] = char('0' + v % 10);
    };
    line[n++] = level_chars[0];
    line[n++] = ' ';
    two(day / 3600);
    line[n++] = ':';
    two(day / 60 % 60);
    line[n++] = ':';
    two(day % 60);
    line[n++] = ' ';
    line[n++] = ' ';
    for (const char* p = text; *p && size_t(n) < LOG_TEXT_MAX + 48; p++)
        line[n++] = *p;
    for (const char* p = crlf_ends.load() ? "\r\n" : "\n"; *p; p++)
        line[n++] = *p;
    fd_write_all(fd, line, size_t(n));
}

void log_close() {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    LogFileState& s = state();
    if (s.file) file_close(s.file);
    s.file = nullptr;
    s.pending = false;
}

void log_flush() {
    flush_pending();
}

void log_language_load(int section, int ok, int error, const std::vector<uint32_t>& dropped) {
    for (uint32_t n : dropped)
        log_write(LOG_ERROR,
                  "Language file tav.dat: text %d.%u does not take the arguments its callers pass; not used",
                  section, n);
    if (!ok)
        log_write(LOG_ERROR, "Language file tav.dat, section %d: %s", section,
                  lang_error_text(static_cast<LangError>(error)));
}

void log_set_window(LogWindowLine line, LogWindowClose close) {
    window_line.store(line);
    window_close.store(close);
}

void log_shutdown() {
    if (LogWindowClose close = window_close.exchange(nullptr)) {
        window_line.store(nullptr);
        close();
    }
    // The program ends without exit hooks: lines other threads still write must not wait in the buffer.
    log_write_through();
    log_write(LOG_DETAIL, "%s", main_message(469));
    log_close();
}

void log_write_through() {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    state().write_through = true;
    flush_pending();
}

void log_terminal_text(char* text) {
    for (unsigned char* p = (unsigned char*)text; *p; p++)
        if ((*p < 0x20 && *p != '\t' && *p != '\n') || *p == 0x7F) *p = '?';
}

void log_stderr(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_terminal_text(text);
    fputs(text, stderr);
}
