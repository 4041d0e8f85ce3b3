// The FTP server's window on the console: the totals since the start, one row per session on the
// nine display slots, and its keys (F9 the transfer-log viewer, Alt+X the program's exit). Nothing
// is drawn without a console screen.
#pragma once

#include <atomic>
#include <cstdint>

struct FtpdTotals {
    std::atomic<uint32_t> connections{0}, files_up{0}, files_down{0};
    std::atomic<uint64_t> kb_up{0}, kb_down{0};
};
extern FtpdTotals ftpd_totals;

// How the program is asked to end (Alt+X); the program puts in its own.
void ftpd_set_exit_request(void (*request)());

void ftpd_window_open();
void ftpd_window_close();
// From the listener's loop: the totals drawn when they changed, the keys of the window handled.
void ftpd_window_poll();
// A display slot for a new session (0-8), -1 when none is free or there is no window.
int ftpd_window_slot_take();
void ftpd_window_slot_show(int slot, const char* text);
void ftpd_window_slot_free(int slot);
