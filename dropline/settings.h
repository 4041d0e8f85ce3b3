// dropline's settings: the INI file beside the program, then the command line over it, and the countdown's
// arithmetic.
#pragma once

#include <cstdint>
#include <string>

constexpr int DROPLINE_TEXT_MAX = 39;              // the "Strings" texts are cut here
constexpr int64_t DROPLINE_TOTAL_MAX = 2147483647; // seconds; larger sums are clamped
constexpr int DROPLINE_UPDATE_MAX = 2147483;       // seconds between ticks, as milliseconds in an int

struct DroplineSettings {
    int64_t time_total = 0;                    // seconds from the start to the drop
    int exit_when_done = 1;                    // not 0: end after the drop
    int update = 1;                            // seconds between ticks
    std::string connected_to = "Connected to"; // read, not used: no dialog titles here
    std::string disconnect = "Dis&connect";    // read, not used
};

// The INI file's name: the program's path with ".ini" appended.
std::string dropline_ini_name(const char* program_path);
// Reads the file's "Settings" and "Strings" keys the way the profile functions do: sections and keys
// without regard to case, a missing file or key gives the default, an integer is its leading digits.
void dropline_read_ini(const char* path, DroplineSettings* settings);
// The command line, rebuilt as " " and the words joined by blanks: " /E" or " /e" ends after the drop;
// "/H:", "/M:", "/S:" (the upper case looked for first, then the lower) with a number replace the total by
// their sum when any of them is there.
void dropline_apply_command_line(const std::string& line, DroplineSettings* settings);
std::string dropline_command_line(int argc, const char* const* argv);

// Seconds left of total at now, counted from start on the monotonic clock (whole seconds gone).
int64_t dropline_remaining(int64_t start_ns, int64_t total, int64_t now_ns);
// "hh:mm:ss" of the seconds left (nothing below 0 is shown).
std::string dropline_format_time(int64_t seconds);
