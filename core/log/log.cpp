// Main log: level filter, line layout, the file opened on demand and the console/stdout copy.
#include "core/log/log.h"
#include "core/log/log_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

std::atomic<uint32_t> log_trim_request{0};

namespace {

std::atomic<uint32_t> level_mask{0};
std::atomic<bool> crlf_ends{false};
std::atomic<bool> stdout_copy{false};
std::atomic<bool> thread_numbers{false};
std::atomic<bool> trim_every_cycle{false};
std::atomic<uint32_t> trim_limit_kb{0};

std::string log_path; // under log_lock
int log_fd = -1;      // under log_lock

const char level_chars[] = "!?*$+-% ";

// Opens the main log when it is not open yet; no name or a failed open leaves it closed.
bool open_if_needed() {
    if (log_fd >= 0) return true;
    if (log_path.empty()) return false;
    log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    return log_fd >= 0;
}

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= (size_t)n;
    }
}

// Peers put names and file names into log lines: a control character must not start a forged line
// or reach the terminal as an escape sequence.
void replace_controls(char* text) {
    for (unsigned char* p = (unsigned char*)text; *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F) *p = '?';
}

void write_file_line(const char* line, size_t len) {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    if (open_if_needed()) write_all(log_fd, line, len);
}

void write_console_line(char ch, const struct tm& tm, const char* text) {
    char line[LOG_CONSOLE_WIDTH + 2];
    size_t n = log_format_console_line(line, ch, tm.tm_hour, tm.tm_min, text);
    if (log_window_line(line)) return;
    if (!stdout_copy.load()) return;
    line[n] = '\n';
    std::lock_guard<std::recursive_mutex> hold(log_window_lock());
    fflush(stdout);
    write_all(STDOUT_FILENO, line, n + 1);
}

} // namespace

std::recursive_mutex& log_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::recursive_mutex& log_window_lock() {
    static std::recursive_mutex lock;
    return lock;
}

const char* log_line_end() {
    return crlf_ends.load() ? "\r\n" : "\n";
}

std::string log_file_path() {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    return log_path;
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
    if (next == log_path) return;
    log_close();
    log_path = next;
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
        write_file_line(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        return;
    }
    replace_controls(text);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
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
        write_file_line(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    write_console_line(ch, tm, text);
}

void log_close() {
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
}
