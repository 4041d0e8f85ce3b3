// Utilities of the OS layer: external programs and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 1 when the name has a mail-bundle extension ("*.[smtwf][uoehra]?", any case).
int is_arcmail_bundle_name(const char* name);
// First white-space character (blank, tab, LF, VT, FF, CR) or the end; past leading white space.
const char* skip_to_space(const char* text);
char* skip_to_space(char* text);
const char* skip_space(const char* text);
char* skip_space(char* text);

enum : uint32_t {
    RUN_WAIT = 1,        // wait for the end and return the exit code
    RUN_KEEP_OUTPUT = 2, // leave standard output alone (else it goes to /dev/null)
    RUN_NO_ERRORS = 4,   // standard error to /dev/null as well (outside programs that chatter)
};
// Runs a command line the user configured whole through the command interpreter: COMSPEC when set,
// else /bin/sh, with "-c". stdin is /dev/null and the child inherits no other descriptor. Returns the
// exit code when waited for (128 + the signal for a child killed by one), else the process id; -1
// when the interpreter could not be started. Children not waited for are reaped in the background.
int run_command(uint32_t flags, const char* command_line);
// For command lines with words from outside (received file names, remote names): the configured
// template is split at blanks into words, each "%s" in a word takes the next value (inside that one
// word, whatever the value holds; "%%" is a "%"), and the program named by the first word runs with
// no shell. -1 when the template has no word or more "%s" than values, or the program cannot start.
int run_command_words(uint32_t flags, const char* command_template, const char* const* values, size_t count);
// An argument vector (null-terminated) run with no shell; with a directory the child alone starts
// there. -1 when the vector is empty or the program cannot start.
int run_argv(uint32_t flags, const char* const* argv, const char* cwd = nullptr);

// Bounds for a program that works on what others sent (archivers): it runs in a session of its own
// with no controlling terminal (nothing can ask on ours), its process group is killed when it has
// not ended after seconds, no file it writes may grow past file_size bytes (SIGXFSZ ends it), and
// with a watched directory its group is killed once the files under it hold more than watch_total
// bytes (looked at every 100 ms). 0 (or null) means no bound.
struct RunLimits {
    int seconds = 0;
    uint64_t file_size = 0;
    const char* watch_dir = nullptr;
    uint64_t watch_total = 0;
};
enum : int { RUN_TIMED_OUT = -2, RUN_TOO_MUCH = -3 };
// run_argv waiting for the end within the limits: the exit code (128 + the signal for a child
// killed by one), RUN_TIMED_OUT when it was killed at its time limit, RUN_TOO_MUCH when the watched
// directory grew past its total, -1 when it cannot start.
int run_argv_limited(const char* const* argv, const char* cwd, const RunLimits& limits, uint32_t flags = 0);

// After the last "\", else after the last "/", else the path itself.
const char* path_base_name(const char* path);
char* path_base_name(char* path);

// Re-entrant tokeniser: text starts a new string (null goes on from save). Returns the next token,
// its delimiter overwritten by NUL, or null.
char* text_tokenize(char* text, const char* delimiters, char** save);
