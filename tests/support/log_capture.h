// A session log hook for tests: every line a session writes through it, kept in order, for the test
// to look through afterwards.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace support_log {
inline std::mutex lock;
inline std::string text;
} // namespace support_log

inline void support_log_record(uint32_t, const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> held(support_log::lock);
    support_log::text += std::string(line) + "\n";
}
// Every line so far, each ended by "\n".
inline std::string support_log_text() {
    std::lock_guard<std::mutex> held(support_log::lock);
    return support_log::text;
}
inline void support_log_clear() {
    std::lock_guard<std::mutex> held(support_log::lock);
    support_log::text.clear();
}
