// Console screen of tavw: console start, status window, log window and panels.
#include "run/status.h"
#include "core/config/config.h"
#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/version.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Draws the console screen and feeds log lines to it. console_start comes first: it paints the
// background and hands window_line and close_screen to the log, which then delivers lines and ends
// the screen through them. The caller keeps the status window that status_window_open gives it,
// while the log window stays here under log_window_lock. Drawing depends on screen_on, so a run
// without a terminal can make the same calls with no effect.
std::atomic<bool> screen_on{false};
// Kept from console_start so that status_window_open knows whether to draw the eight row labels.
std::atomic<bool> started_in_event_mode{false};
ConsoleWindow* log_window = nullptr; // under log_window_lock; created once per run

const char* const banner_title = CORVANE_PRODUCT_VERSION;
// The log window spans rows 17 to the last; its text region is rows 2 to (rows - 17) of it.
constexpr int LOG_WINDOW_LINES = CONSOLE_ROWS - 17 - 1;

uint8_t colour(int index) {
    return g_config.colours()[index];
}
uint8_t line_char(uint8_t graphic) {
    return g_config.ascii_frames() ? '-' : graphic;
}

// Status window rows of the labels 471-478.
const int label_rows[8] = {4, 5, 7, 8, 9, 10, 11, 12};

// Width 0 writes the text as it is; a positive width pads it with blanks, which wipes a longer
// earlier value.
void put_at(ConsoleWindow* w, int row, int column, const char* text, int width) {
    window_goto_abs(w, row, column);
    window_puts(w, text, width);
}

// The label must be 471 to 478, since it indexes label_rows. Labels start at column 3, so one of
// 12 characters puts its value at column 15.
void put_value(ConsoleWindow* w, int label, const char* text, int width) {
    int column = (int)strlen(main_message((uint32_t)label)) + 3;
    // Keeps the value off the right frame: at column 30 a width of 60 shrinks to 50 and ends at
    // column 79.
    if (column + width > CONSOLE_COLUMNS) width = CONSOLE_COLUMNS - column;
    if (width > 0) put_at(w, label_rows[label - 471], column, text, width);
}

// Returns false while no window can take the line, as between console_start and the first
// status_window_open.
bool window_line(const char* line) {
    if (!screen_on) return false;
    std::lock_guard<std::recursive_mutex> hold(log_window_lock());
    if (!log_window) return false;
    // Scrolling first frees the bottom line, so the newest text is always the lowest.
    window_scroll_up(log_window);
    window_goto(log_window, LOG_WINDOW_LINES, 1);
    window_puts(log_window, line, 0);
    window_flush(log_window);
    return true;
}

// Called by log_shutdown: close the windows and give the terminal back.
void close_screen() {
    // The exchange lets one caller alone do the teardown, however often this is called.
    if (screen_on.exchange(false)) {
        std::lock_guard<std::recursive_mutex> hold(log_window_lock());
        windows_close_all();
        console_shutdown();
        // A thread that passed the screen_on test just before the teardown finds null once it gets
        // the lock, and draws nothing.
        log_window = nullptr;
        // A later console_start opens a screen only if this flag has been set again.
        g_config.set_console_on(0);
    }
}

} // namespace

int log_screen_on() {
    return screen_on.load() ? 1 : 0;
}

void console_start(bool event_mode) {
    started_in_event_mode = event_mode;
    progress_enable(int(log_mask() >> 29 & 1)); // the transfers' progress display
    // The terminal is not touched when the configuration has the console off. Either failure leads
    // to the plain banner on standard output.
    bool on = g_config.console_on() &&
              console_init(event_mode ? CORVANE_PRODUCT_VERSION " (daemon)" : banner_title);
    if (!on) {
        g_config.set_console_on(0);
        fputs(CORVANE_PRODUCT_VERSION "\n", stdout);
        fflush(stdout);
        return;
    }
    window_system_init();
    WindowSettings& look = window_settings();
    look.graphic_frames = g_config.ascii_frames() ? 0 : 1;
    look.frame_style = 0;
    look.frame_foreground = colour(0) & 0x0F;
    // An attribute byte holds the foreground in its low four bits and the background in its high
    // four: 0x1E is 14 on 1.
    look.frame_background = colour(0) >> 4;
    look.input_attr = colour(13);
    look.list_attr = colour(14);
    look.list_highlight = colour(15);
    look.display_highlight = colour(11);
    console_cursor(1);
    ConsoleWindow* bg = window_background();
    window_set_attr(bg, colour(0));
    window_goto_abs(bg, 1, 1);
    window_put_repeat(bg, g_config.ascii_frames() ? '-' : 0xCD, CONSOLE_COLUMNS);
    window_set_attr(bg, colour(2));
    put_at(bg, 1, 3, " " CORVANE_PRODUCT_VERSION " ", 0);
    char name[64];
    int n = snprintf(name, sizeof name, " %s ", g_config.system_name());
    // Right-aligned to end at column 78: 13 characters start at column 66. A longer text than 60
    // is left out, and as n is the full length, this covers one cut by the buffer.
    if (n > 0 && n <= 60) put_at(bg, 1, 78 - n + 1, name, 0);
    window_flush(bg);
    // Set before the log receives window_line, which refuses lines while this is false.
    screen_on = true;
    log_set_window(window_line, close_screen);
}

void status_window_open(ConsoleWindow** out) {
    *out = nullptr;
    if (screen_on) {
        // Its last rows, 17 and 18, overlap the log window, hence the on-top flag.
        ConsoleWindow* w = window_create(2, 1, 18, 80, KEY_F1, WINDOW_CREATE_ON_TOP, 1);
        if (w) {
            window_set_attr(w, colour(0));
            for (int row : {3, 6, 15}) {
                window_goto_abs(w, row, 2);
                window_put_repeat(w, line_char(0xC4), 78);
            }
            window_set_attr(w, colour(3));
            put_at(w, 2, 3, main_message(470), 0);
            if (started_in_event_mode)
                for (int i = 0; i < 8; i++)
                    put_at(w, label_rows[i], 3, main_message(471 + (uint32_t)i), 0);
            put_at(w, 16, 3, main_message(479), 0);
            window_flush(w);
            *out = w;
        }
        std::lock_guard<std::recursive_mutex> hold(log_window_lock());
        // A second call, as after a reload, finds the window and keeps its lines.
        if (!log_window) {
            // Peers' texts reach this window: backquotes in them are shown, not taken as colours.
            log_window = window_create(17, 1, CONSOLE_ROWS, 80, 0, WINDOW_CREATE_LITERAL, 99);
            if (log_window) {
                // Colour and region are set under the same lock, so no log line can arrive before
                // the text region exists.
                window_set_attr(log_window, colour(4));
                window_set_region(log_window, 2, 3, CONSOLE_ROWS - 17, 78);
                window_flush(log_window);
            }
        }
    }
    // Outside the screen test, so that thread numbers also apply to a log without a screen. Bytes
    // 840 and 843 decide.
    const uint8_t* limits = g_config.thread_limits(); // bytes 838-843
    if (limits[2] != 0 || limits[5] != 0) log_set_thread_numbers(true);
}

void status_window_update(ConsoleWindow* w, char letter, const char* activity, long seconds,
                          const char* const* server_texts) {
    if (!w || !screen_on) return;
    char event[128];
    // 3725 seconds become 1, 2 and 5. Negative seconds select message 481, and a zero letter
    // selects 545 whatever the seconds are. Messages 480 and 481 are format strings, so their
    // placeholders must match these arguments in order.
    if (letter && seconds >= 0)
        snprintf(event, sizeof event, main_message(480), letter, (int)(seconds / 3600),
                 (int)(seconds % 3600 / 60), (int)(seconds % 60));
    else if (letter)
        snprintf(event, sizeof event, main_message(481), letter);
    else
        snprintf(event, sizeof event, "%s", main_message(545));
    window_set_attr(w, colour(4));
    put_value(w, 471, event, 40);
    put_value(w, 472, activity ? activity : "", 60);
    // The texts follow the STATUS_ order, from label 473 for FTP to 478 for finger. A null entry
    // leaves its row unchanged.
    for (int i = 0; server_texts && i < 6; i++)
        if (server_texts[i]) put_value(w, 473 + i, server_texts[i], 60);
    window_flush(w);
}

namespace {

// A panel's text inside its frame, one blank column from it.
void panel_text(ConsoleWindow* w, const char* text) {
    // For a panel 75 columns wide the text gets columns 3 to 73, with the frame at 1 and 75 and
    // blanks at 2 and 74.
    window_set_region(w, 2, 3, w->height - 1, w->width - 2);
    window_goto(w, 1, 1);
    window_puts(w, text, 0);
    window_flush(w);
}

} // namespace

void start_panel() {
    if (!screen_on) return;
    // The handle is not kept; close_screen closes the panel along with the other windows.
    ConsoleWindow* w = window_create(7, 3, 16, 77, KEY_F10, WINDOW_CREATE_NO_INPUT, 1);
    if (w) panel_text(w, main_message(465));
}

void server_status_panel(const char* title, uint8_t group) {
    if (!screen_on) return;
    ConsoleWindow* w = window_create(6, 18, 17, 62, KEY_F10, WINDOW_CREATE_NO_INPUT, group);
    if (w) panel_text(w, title);
}
