// The FTP server's window on the console: the totals since the start, one row per session on the
// nine display slots, and its keys (F9 the transfer-log viewer, Alt+X the program's exit). Nothing
// is drawn without a console screen.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct FtpdTotals {
    std::atomic<uint32_t> connections{0}, files_up{0}, files_down{0};
    std::atomic<uint64_t> kb_up{0}, kb_down{0};
};
extern FtpdTotals ftpd_totals;

void ftpd_window_open();
void ftpd_window_close();
// From the listener's loop: the totals drawn when they changed, the keys of the window handled.
void ftpd_window_poll();
// A display slot for a new session (0-8), -1 when none is free or there is no window.
int ftpd_window_slot_take();
void ftpd_window_slot_show(int slot, const char* text);
void ftpd_window_slot_free(int slot);

// The window of one session in its display slot while the screen is on: rows 2-18, hotkey the digit
// "1" plus the slot, group 3 (on top when the top window is of that group). Row 2 names the client (a
// user after the log-in, row 3 the log-in time), rows 5 and 6 the virtual and the real directory, rows
// 8 and 9 the totals of the connection, rows 11-13 the running transfer, and the command lines scroll
// from row 15. Sessions and their transfer threads write it under the server window's lock.
struct ConsoleWindow;
ConsoleWindow* ftpd_session_window_open(int slot, const char* client_text);
void ftpd_session_window_close(ConsoleWindow* window);
void ftpd_session_window_login(ConsoleWindow* window, const char* who, time_t login_time);
// After REIN: the client again in row 2, no user, log-in time or directory.
void ftpd_session_window_logout(ConsoleWindow* window, const char* client_text);
void ftpd_session_window_directory(ConsoleWindow* window, const char* virt, const char* real);
// A received command line, the argument of PASS as "x" characters.
void ftpd_session_window_echo(ConsoleWindow* window, const char* line);
void ftpd_session_window_totals(ConsoleWindow* window, bool upload, uint32_t files, uint64_t kb);
// Clears the rows of the running transfer (11 to 13).
void ftpd_session_window_transfer_end(ConsoleWindow* window);
// The progress line of a transfer from row 11: its title and, with the total known, the bar (the
// bytes before base were there already: a resumed download).
struct ProgressLine;
void ftpd_session_window_progress_start(ConsoleWindow* window, ProgressLine* line, uint64_t total, uint64_t base,
                                        const char* title);
// The bytes moved so far; drawn at most twice a second, so that a transfer loop may call it per block.
void ftpd_session_window_progress(ConsoleWindow* window, ProgressLine* line, uint64_t done);
// A line of the session's own among the command lines, such as the wait for a transfer's end.
void ftpd_session_window_note(ConsoleWindow* window, const char* text);
// 1 when Alt+T was pressed in the window: the operator ends the session.
int ftpd_session_window_alt_t(ConsoleWindow* window);
