// Main log of tavw: one file shared by every thread, a line per event with a level character and the
// time, mirrored on the console log window or on standard output. Also the log trimming.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <vector>

// Level bits of a log call. Bits 0-7 pick the line character from "!?*$+-% " by the highest set bit.
enum : uint32_t {
    LOG_FATAL = 0x01,   // fatal conditions, crash report
    LOG_ERROR = 0x02,   // errors
    LOG_FILES = 0x04,   // files sent and received
    LOG_RECEIPT = 0x08, // receipts
    LOG_MAJOR = 0x10,   // major events of the run
    LOG_STEP = 0x20,    // steps of a session
    LOG_DETAIL = 0x40,  // details and protocol commands
    LOG_CONSOLE = 0x100 // show on the console even when the level is masked out of the file
};

// Settings taken from the main configuration. The configuration loader fills them (log_configure);
// until then the log writes nothing to a file.
struct LogSettings {
    const char* file = nullptr;    // main log path; null or empty: no log file
    uint32_t mask = 0;             // level mask; bit 29 switches the transfer progress display
    bool crlf = false;             // lines end in CR LF
    bool to_stdout = false;        // console lines also go to standard output when no log window exists
    bool trim_every_cycle = false; // trim the main log after every cycle
    uint32_t trim_limit_kb = 0;    // main log size limit; 0 never trims
};

void log_configure(const LogSettings& settings);
// Shortcuts for the two settings most callers and tests change.
void log_set_file(const char* path);
void log_set_mask(uint32_t mask);
uint32_t log_mask();
// Once set, file lines carry the low 10 bits of the calling thread's id; stays set for the run.
void log_set_thread_numbers(bool on);

// Option t: trim the main log at the end of every cycle (per-run state, cleared with the run state).
extern std::atomic<uint32_t> log_trim_request;

// printf-style; callable from any thread. Level 0 writes the text as it stands to the file only.
// File lines are buffered: they are written out at log_close, at program exit, at once for the fatal
// and error levels, and otherwise about a second later. Read the file after log_close.
void log_write(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(uint32_t level, const char* format, va_list args);

// Control characters (but tab and line feed) become "?", as in log lines: for text bound for a terminal.
void log_terminal_text(char* text);
// printf-style to standard error through log_terminal_text: configured paths and file names reach the
// terminal as text, never as escape sequences.
void log_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Protocol lines: "S %s" for a command sent, "R %s" for a reply received, at the given level. The
// argument of PASS and APOP is always shown as "x" characters, that of USER when mask_user is set.
enum : uint32_t { LOG_MASK_USER = 1 };
void log_protocol(uint32_t level, char direction, const char* line, uint32_t flags);
// The masked copy of a command line as log_protocol writes it (at most size - 1 characters).
void log_mask_credentials(const char* line, char* out, size_t size, uint32_t flags);

// The crash report's path to the log, async-signal-safe: the main log opened for appending (-1 when there
// is none or the fatal level is masked out), and one fatal-level line written to it with its time.
int log_crash_open();
void log_crash_line(int fd, const char* text);

// Write out and close the main log file; the next line opens it again. Called at the end of every
// cycle and before external programs run.
void log_close();
// Write out the lines still buffered, keeping the file open: a program about to start reads a log
// that holds every line written so far, whichever thread wrote it.
void log_flush();
// At program end: close the windows and restore the console, write the closing line, close the file.
void log_shutdown();

// What a load of a language-file section found: the error when it failed (ok 0), and each text it
// dropped because it does not take the arguments its callers pass.
void log_language_load(int section, int ok, int error, const std::vector<uint32_t>& dropped);

// The console's log window, set by the screen while it is on: line shows a console line (false when
// there is no log window); close closes the windows and restores the console at log_shutdown.
using LogWindowLine = bool (*)(const char* line);
using LogWindowClose = void (*)();
void log_set_window(LogWindowLine line, LogWindowClose close);
// The lock of the console log window and of the standard-output copy.
std::recursive_mutex& log_window_lock();

// Trim the main log to its configured limit at a run boundary (when trimming is asked for).
void log_trim_main();
// Trim a server log to limit_kb at a line end; 0 does nothing. The caller holds the server log's lock.
// Returns 1 when the log was cut, else 0.
int log_trim_file(const char* path, uint32_t limit_kb);
