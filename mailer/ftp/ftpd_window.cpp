// The FTP server's window: drawn under its own lock, since sessions write their rows while the
// listener draws the totals.
#include "mailer/ftp/ftpd_window.h"

#include "core/console/console.h"
#include "core/config/config.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"
#include "core/os/os.h"
#include "mailer/ftp/ftpd_logs.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_users.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

// Draws the server's main window, with the totals and nine session rows, and a window for each
// session. A session takes a slot, whose number picks both its row and the hotkey of its own
// window, and frees it at the end. Polling redraws the totals when they have changed and handles
// the main window's keys. Without a console no window is made, and the session routines accept the
// null window and do nothing, so callers need no check. Texts and some formats come from numbered
// messages.
FtpdTotals ftpd_totals;

namespace {

enum : uint16_t { HOTKEY_F2 = 0x3C00 };
enum : uint32_t { KEY_F9 = 0x4300 };

// Must be recursive: ftpd_window_slot_free calls ftpd_window_slot_show while it holds the lock,
// and a plain mutex would block there.
std::recursive_mutex window_lock;
ConsoleWindow* window = nullptr;
bool slot_used[9];
// Key of the totals last drawn. All bits set stands for "not drawn yet" and makes the next poll
// write the numbers.
uint64_t drawn = ~uint64_t(0);

void label(int row, int column, uint32_t message) {
    window_goto(window, row, column);
    window_puts(window, ftpd_message(message), 20);
}

// Folds the five counters into one number, so that a poll needs a single comparison to see a
// change. The weights keep the counters apart: one more uploaded file of 10 KB adds 1009 + 70 =
// 1079.
uint64_t totals_key() {
    return uint64_t(ftpd_totals.connections) * 1000003u + ftpd_totals.files_up * 1009u + ftpd_totals.files_down * 17u +
           ftpd_totals.kb_up * 7u + ftpd_totals.kb_down;
}

// The number starts one column after its label, measured from the message text: a label of 12
// characters at column 3 puts it at column 16. Padding to 10 characters wipes the digits of a
// longer number before it.
void number_after(int row, int column, uint32_t message, uint64_t value) {
    window_goto(window, row, column + int(strlen(ftpd_message(message))) + 1);
    window_printf(window, "%-10llu", (unsigned long long)value);
}

} // namespace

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
        // Message 33 is used as a format and must take exactly one int. Slots count from 0 but are
        // shown from 1, so slot 0 is "1" on row 7 and slot 8 is "9" on row 15.
        window_printf(window, ftpd_message(33), slot + 1);
    }
    // Only labels are drawn here. Without this reset a window opened again with unchanged totals
    // would stay without numbers.
    drawn = ~uint64_t(0);
    window_flush(window);
}

void ftpd_window_close() {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (window) window_close(window);
    // From here on a session that still writes to its slot returns at the window check.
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
    if (code == KEY_ALT_X) {
        if (void (*request)() = ftpd_hooks().exit_request) request();
    }
    // The viewer gets a thread of its own, so the poll can return and release the window lock.
    if (code == KEY_F9) thread_start(ftpd_transfer_log_viewer, 16384, nullptr);
}

// Gives the lowest free slot, or -1 when there is no window or all nine are taken. The -1 may be
// passed on to the other slot routines and to ftpd_session_window_open, which turn it away.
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
    // Pads and cuts to exactly 64 characters, so a short text fully covers a longer one and an
    // empty text blanks the row.
    window_printf(window, "%-64.64s", text);
    window_flush(window);
}

void ftpd_window_slot_free(int slot) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (slot < 0 || slot > 8) return;
    // The row is blanked and the slot released under one hold of the lock, so a new session cannot
    // take the slot first and have its text wiped.
    ftpd_window_slot_show(slot, "");
    slot_used[slot] = false;
}

namespace {

enum : int {
    ECHO_TOP = 15,
    ECHO_BOTTOM = 16,
    PROGRESS_BAR_COLOUR = 5, // entry of the colour table
};

// Row r, from column c, the rest of the inner width.
void text_at(ConsoleWindow* w, int row, int column, const char* text) {
    // Column 79 is the last inner one: from column 3 the width is 77, which covers columns 3 to
    // 79.
    window_text_at(w, row, column, text, 79 - column + 1, w->attribute);
}

void label_and_number(ConsoleWindow* w, int row, int column, uint32_t message, uint64_t value) {
    const char* label = ftpd_message(message);
    window_text_at(w, row, column, label, 0, w->attribute);
    // The largest 64-bit value has 20 digits, so it fits with its ending null.
    char number[24];
    snprintf(number, sizeof number, "%llu", (unsigned long long)value);
    window_text_at(w, row, column + int(strlen(label)) + 1, number, 12, w->attribute);
}

} // namespace

ConsoleWindow* ftpd_session_window_open(int slot, const char* client_text) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (slot < 0 || slot > 8 || !console_active()) return nullptr;
    uint32_t flags = top_window_in_group(3) ? uint32_t(WINDOW_CREATE_ON_TOP) : 0u;
    // The hotkey is the digit shown for the slot in the main window: '1' for slot 0 up to '9' for
    // slot 8.
    ConsoleWindow* w = window_create(2, 1, 18, 80, uint16_t('1' + slot), flags, 3);
    if (!w) return nullptr;
    uint8_t line = window_settings().graphic_frames ? 0xC4 : '-';
    for (int row : {4, 7, 10, 14}) {
        window_goto_abs(w, row, 2);
        window_put_repeat(w, line, 78);
    }
    char text[96];
    snprintf(text, sizeof text, ftpd_message(12), client_text);
    text_at(w, 2, 3, text);
    window_text_at(w, 5, 3, ftpd_message(17), 0, w->attribute);
    window_text_at(w, 6, 3, ftpd_message(18), 0, w->attribute);
    // Uploads are on row 8 and downloads on row 9, the places ftpd_session_window_totals writes to
    // later.
    label_and_number(w, 8, 3, 13, 0);
    label_and_number(w, 8, 40, 15, 0);
    label_and_number(w, 9, 3, 14, 0);
    label_and_number(w, 9, 40, 16, 0);
    // The command lines scroll inside their region.
    window_set_region(w, ECHO_TOP, 2, ECHO_BOTTOM, 79);
    window_flush(w);
    return w;
}

void ftpd_session_window_close(ConsoleWindow* w) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (w) window_close(w);
}

void ftpd_session_window_login(ConsoleWindow* w, const char* who, time_t login_time) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    text_at(w, 2, 3, who);
    struct tm tm;
    // Fills a local struct instead of the shared buffer of localtime, which other threads could
    // overwrite.
    localtime_r(&login_time, &tm);
    char when[32], text[96];
    strftime(when, sizeof when, "%T %D", &tm);
    snprintf(text, sizeof text, ftpd_message(21), when);
    text_at(w, 3, 3, text);
    window_flush(w);
}

// Brings the window back to its state before login: the client's text returns, and the login time
// and both directories are cleared. The labels of the directories stay, since clearing starts one
// column after them. The totals are not touched.
void ftpd_session_window_logout(ConsoleWindow* w, const char* client_text) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    char text[96];
    snprintf(text, sizeof text, ftpd_message(12), client_text);
    text_at(w, 2, 3, text);
    text_at(w, 3, 3, "");
    for (int row : {5, 6}) {
        uint32_t message = row == 5 ? 17 : 18;
        text_at(w, row, 3 + int(strlen(ftpd_message(message))) + 1, "");
    }
    window_flush(w);
}

void ftpd_session_window_directory(ConsoleWindow* w, const char* virt, const char* real) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    for (int row : {5, 6}) {
        uint32_t message = row == 5 ? 17 : 18;
        int column = 3 + int(strlen(ftpd_message(message))) + 1;
        text_at(w, row, column, row == 5 ? virt : real);
    }
    window_flush(w);
}

void ftpd_session_window_echo(ConsoleWindow* w, const char* line) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    std::string text(line, strnlen(line, 76));
    // Works on the copy, so the caller's line keeps its password. The command matches in either
    // case, and "PASS abc" is shown as "PASS xxx".
    if (!strncasecmp(line, "PASS ", 5))
        for (size_t i = 5; i < text.size(); i++)
            text[i] = 'x';
    // Scrolling first frees the bottom row, so the newest line stands at ECHO_BOTTOM and the one
    // before it at ECHO_TOP.
    window_scroll_up(w);
    window_text_at(w, ECHO_BOTTOM, 2, text.c_str(), 78, w->attribute);
    window_flush(w);
}

void ftpd_session_window_totals(ConsoleWindow* w, bool upload, uint32_t files, uint64_t kb) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    int row = upload ? 8 : 9;
    label_and_number(w, row, 3, upload ? 13 : 14, files);
    label_and_number(w, row, 40, upload ? 15 : 16, kb);
    window_flush(w);
}

void ftpd_session_window_transfer_end(ConsoleWindow* w) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    // Rows 11 to 13 lie between the lines drawn on rows 10 and 14 and hold the progress box.
    for (int row = 11; row <= 13; row++)
        window_text_at(w, row, 2, "", 78, w->attribute);
    window_flush(w);
}

void ftpd_session_window_progress_start(ConsoleWindow* w, ProgressLine* line, uint64_t total, uint64_t base,
                                        const char* title) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    line->total = total;
    // A total of 0 means that the size is not known.
    line->total_known = total > 0;
    // Keeps the starting point within the total: base 1500 with total 1000 becomes 1000, and with
    // an unknown total it becomes 0.
    line->base = std::min(base, total);
    line->bar_colour = g_config.colours()[PROGRESS_BAR_COLOUR];
    progress_draw_box(w, line, 11);
    // The title goes through "%s", so a percent sign in it is not read as a format.
    progress_start(w, line, "%s", title);
}

void ftpd_session_window_progress(ConsoleWindow* w, ProgressLine* line, uint64_t done) {
    // The time is tested before the lock is taken, so calls that come faster than the redraws do
    // not wait for other sessions.
    if (!w || clock_monotonic_ns() < line->redraw) return;
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    line->done = done;
    progress_update(w, line);
}

void ftpd_session_window_note(ConsoleWindow* w, const char* text) {
    std::lock_guard<std::recursive_mutex> hold(window_lock);
    if (!w) return;
    window_scroll_up(w);
    window_text_at(w, ECHO_BOTTOM, 2, text, 78, w->attribute);
    window_flush(w);
}

// Gives 1 for Alt-T, and 0 both for another key and for none. The lock is held only while the key
// is fetched.
int ftpd_session_window_alt_t(ConsoleWindow* w) {
    if (!w) return 0;
    KeyEvent key{};
    {
        std::lock_guard<std::recursive_mutex> hold(window_lock);
        if (window_get_key(w, &key, nullptr, GETKEY_NO_FLUSH) != 1) return 0;
    }
    return key_code(key) == KEY_ALT_T;
}
