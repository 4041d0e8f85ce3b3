// Shared between the parts of the log module; not for other modules.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

constexpr size_t LOG_TEXT_MAX = 256;     // formatted text of one call
constexpr size_t LOG_CONSOLE_WIDTH = 76; // characters of a console line

std::recursive_mutex& log_lock();        // the main log file, its name and its trimming
const char* log_line_end();
// From now on every file line is written out at once (the program is ending).
void log_write_through();
std::string log_file_path();
bool log_trim_enabled(uint32_t* limit_kb);
char log_level_char(uint32_t level);
// The console form of a line, at most LOG_CONSOLE_WIDTH characters; out holds LOG_CONSOLE_WIDTH + 1.
size_t log_format_console_line(char* out, char ch, int hour, int minute, const char* text);

