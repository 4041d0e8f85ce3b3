// The POP3 log: its own file, level mask and lock.
#include "mail/pop3d/pop3d.h"

#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mail/users/users.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Appends lines to the POP3 log and trims it, opening the file anew for each line under the path
// in the current settings. Both jobs take this one lock, so a trim cannot run in the middle of a
// write.
std::recursive_mutex& pop3_log_lock() {
    static std::recursive_mutex lock;
    return lock;
}

char level_character(uint32_t level) {
    static const char characters[] = "*>=<#!]";
    // The lowest bit wins: 0x600 has bits 9 and 10, stops at 9 and gives characters[1], ">".
    for (int bit = 8; bit <= 14; bit++)
        if (level & (1u << bit)) return characters[bit - 8];
    return ']';
}

} // namespace

void pop3_log(uint32_t level, const char* format, ...) {
    std::shared_ptr<const Pop3Snapshot> s = mail_pop3_settings();
    if (!s || !s->record.log_file()[0]) return;
    if (level != 0 && !(level & s->record.log_mask())) return;
    char text[1025];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const char* eol = s->record.log_crlf() ? "\r\n" : "\n";
    std::string out;
    if (level != 0) {
        struct tm t;
        clock_local_time(&t);
        char prefix[40];
        // The thread id is cut to its low ten bits, 0 to 1023: 5000 prints as 904. Two threads can
        // therefore show the same number.
        snprintf(prefix, sizeof prefix, "%c %02d:%02d:%02d (%i) ", level_character(level), t.tm_hour, t.tm_min,
                 t.tm_sec, int(gettid() & 0x3FF));
        out = prefix;
    }
    out += text;
    out += eol;
    // The line is complete by now, so the lock is held only for the file work.
    std::lock_guard<std::recursive_mutex> hold(pop3_log_lock());
    BufferedFile* f = file_open(s->record.log_file(), "aebwCs");
    if (!f) return;
    file_write(out.data(), 1, out.size(), f);
    file_close(f);
}

void pop3_log_trim(void*) {
    std::shared_ptr<const Pop3Snapshot> s = mail_pop3_settings();
    if (!s || !s->record.log_file()[0]) return;
    std::lock_guard<std::recursive_mutex> hold(pop3_log_lock());
    log_trim_file(s->record.log_file(), s->record.log_trim_kb());
}
