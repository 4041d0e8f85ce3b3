// The FTP server's window: drawn under its own lock, since sessions write their rows while the
// listener draws the totals.
#include "mailer/ftp/ftpd_window.h"

#include "core/console/console.h"
#include "core/os/os.h"
#include "mailer/ftp/ftpd_logs.h"
#include "mailer/ftp/ftpd_users.h"

#include <cstdio>
#include <mutex>

FtpdTotals ftpd_totals;

namespace {

enum : uint16_t { HOTKEY_F2 = 0x3C00 };
enum : uint32_t { KEY_F9 = 0x4300 };

std::recursive_mutex window_lock;
ConsoleWindow* window = nullptr;
bool slot_used[9];
uint64_t drawn = ~uint64_t(0);
void (*exit_request)() = nullptr;

void label(int row, int column, uint32_t message) {
    window_goto(window, row, column);
    window_puts(window, ftpd_message(message), 20);
}

uint64_t totals_key() {
    return uint64_t(ftpd_totals.connections) * 1000003u + ftpd_totals.files_up * 1009u + ftpd_totals.files_down * 17u +
           ftpd_totals.kb_up * 7u + ftpd_totals.kb_down;
}

void number_after(int row, int column, uint32_t message, uint64_t value) {
    window_goto(window, row, column + int(strlen(ftpd_message(message))) + 1);
    window_printf(window, "%-10llu", (unsigned long long)value);
}

} // namespace

void ftpd_set_exit_request(void (*request)()) {
    exit_request = request;
}

void ftpd_window_open() {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (window || !console_active()) return;
    window = window_create(2, 1, 18, 80, HOTKEY_F2, 0, 3);
    if (!window) return;
    uint8_t line = window_settings().graphic_frames ? 0xC4 : '-';
    for (int row : {2, 6}) {
        window_goto(window, row, 2);
        window_put_repeat(window, line, 78);
    }
    label(1, 3, 31);
    label(3, 3, 32);
    label(4, 3, 13);
    label(5, 3, 14);
    label(4, 40, 15);
    label(5, 40, 16);
    for (int slot = 0; slot < 9; slot++) {
        window_goto(window, 7 + slot, 3);
        window_printf(window, ftpd_message(33), slot + 1);
    }
    drawn = ~uint64_t(0);
    window_flush(window);
}

void ftpd_window_close() {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (window) window_close(window);
    window = nullptr;
    for (bool& used : slot_used)
        used = false;
}

void ftpd_window_poll() {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!window) return;
    if (totals_key() != drawn) {
        drawn = totals_key();
        number_after(3, 3, 32, ftpd_totals.connections);
        number_after(4, 3, 13, ftpd_totals.files_up);
        number_after(5, 3, 14, ftpd_totals.files_down);
        number_after(4, 40, 15, ftpd_totals.kb_up);
        number_after(5, 40, 16, ftpd_totals.kb_down);
        window_flush(window);
    }
    KeyEvent key{};
    if (window_get_key(window, &key, nullptr, 0) != 1) return;
    uint32_t code = key_code(key);
    if (code == KEY_ALT_X && exit_request) exit_request();
    if (code == KEY_F9) thread_start(ftpd_transfer_log_viewer, 16384, nullptr);
}

int ftpd_window_slot_take() {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!window) return -1;
    for (int slot = 0; slot < 9; slot++)
        if (!slot_used[slot]) {
            slot_used[slot] = true;
            return slot;
        }
    return -1;
}

void ftpd_window_slot_show(int slot, const char* text) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!window || slot < 0 || slot > 8) return;
    window_goto(window, 7 + slot, 6);
    window_printf(window, "%-64.64s", text);
    window_flush(window);
}

void ftpd_window_slot_free(int slot) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (slot < 0 || slot > 8) return;
    ftpd_window_slot_show(slot, "");
    slot_used[slot] = false;
}
