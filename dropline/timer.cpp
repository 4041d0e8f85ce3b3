/*
 * Counts down from a monotonic start and ends a dial-up line when the time has run out while the
 * state is ON. dropline_main loads the settings, opens the window if there is a console, then
 * sleeps until the next tick or some input and hands keys, clicks and ticks to their functions.
 * These share one DroplineState; setting quit in it is how they end the loop. The remaining time
 * is worked out afresh from start_ns, so OFF stops the ticks and the drop but not the clock.
 * start_ns must therefore be set before the first dropline_switch.
 */
#include "dropline/timer.h"

#include "control/dialup.h"
#include "core/console/console.h"
#include "core/console/widgets.h"
#include "core/os/os.h"
#include "core/os/wake.h"

#include <cstdio>
#include <cstring>
#include <poll.h>

namespace {

// The high four bits of an attribute are the background and the low four the text colour, the same
// packing dropline_draw uses for the frame.
constexpr uint8_t ON_ATTR = 0xA0;  // black on bright green
constexpr uint8_t OFF_ATTR = 0xC0; // black on bright red
constexpr int WINDOW_BOTTOM = 6, WINDOW_RIGHT = 32;

const char* const help_lines[] = {
    "Drop-Line ends the dial-up line when its time is up.",
    "",
    "ON (green): the line is dropped when the time has run out.",
    "OFF (red): nothing is dropped; the time still runs, so",
    "  switching ON after it has run out drops at the next tick.",
    "Enter, space or a click switch ON and OFF; Esc or q end.",
    "",
    "Command line: /H:n /M:n /S:n replace the time (added up);",
    "  /E ends the program after the drop.",
    "The INI file is the program's path with \".ini\" appended:",
    "  [Settings] TimeTotal (seconds), ExitWhenDone (1), Update",
    "  (seconds between ticks, 1). The [Strings] keys are read",
    "  but have no use here: there are no dialog windows.",
    "The line of a phonebook entry (a peer in /etc/ppp/peers, or",
    "  TAV_PPP_PEERS_DIR) is the pppd whose pid its ppp-ENTRY.pid",
    "  (in TAV_PPP_RUN_DIR, default /run) holds; it gets SIGTERM.",
    "",
    "Any key closes this help.",
};

// Fills a whole inner row, so text of an earlier state leaves nothing behind and an empty text
// gives a plain coloured bar. "F1 for Help" (11 characters) in an inner width of 30 starts after
// (30 - 11) / 2 = 9 blanks; text wider than the row is cut.
void row_text(ConsoleWindow* w, int row, const char* text, uint8_t attr) {
    int inner = w->width - 2;
    int len = int(strlen(text));
    int left = len < inner ? (inner - len) / 2 : 0;
    std::string line(size_t(inner), ' ');
    line.replace(size_t(left), size_t(len < inner ? len : inner), text, size_t(len < inner ? len : inner));
    window_text_at(w, row, 2, line.c_str(), inner, attr);
}

void open_help(DroplineState* s) {
    int rows = int(sizeof help_lines / sizeof help_lines[0]);
    // The 18 help lines give rows 3 to 22, that is the text plus the two frame lines, and columns
    // 8 to 73 leave 64 cells inside.
    s->help = window_create(3, 8, 3 + rows + 1, 73, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 2);
    // help_shown stays false on failure, so the next key still acts on the program instead of
    // closing a help that is not there.
    if (!s->help) return;
    s->help_shown = true;
    window_text_at(s->help, 1, 3, " Drop-Line help ", 0, window_settings().list_attr);
    for (int i = 0; i < rows; i++) {
        std::string line = " " + std::string(help_lines[i]);
        line.resize(size_t(s->help->width - 2), ' ');
        window_text_at(s->help, i + 2, 2, line.c_str(), s->help->width - 2, window_settings().list_attr);
    }
    window_flush(s->help);
}

void close_help(DroplineState* s) {
    if (s->help) window_close(s->help);
    s->help = nullptr;
    s->help_shown = false;
}

// A box that waits for a key or a click, as a task-modal message box does.
void warning_box(const char* caption, const char* first, const char* second) {
    // Without a console there is nobody to press a key, so the text goes to standard error and the
    // caller is not held up.
    if (!console_active()) {
        fprintf(stderr, "%s: %s\n%s\n", caption, first, second);
        return;
    }
    // Six cells are added to the longer line. For a line of 51 characters the width is 57 and left
    // is (80 - 57) / 2 + 1 = 12, so the box covers columns 12 to 68.
    int width = int(strlen(first) > strlen(second) ? strlen(first) : strlen(second)) + 6;
    if (width > 78) width = 78;
    int left = (80 - width) / 2 + 1;
    ConsoleWindow* w =
        window_create(9, left, 14, left + width - 1, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 3);
    if (!w) return;
    uint8_t attr = window_settings().list_attr;
    std::string title = " " + std::string(caption) + " ";
    window_text_at(w, 1, 3, title.c_str(), 0, attr);
    row_text(w, 2, first, attr);
    row_text(w, 3, second, attr);
    row_text(w, 5, "Press a key", attr);
    window_flush(w);
    for (;;) {
        KeyEvent key{};
        MouseEvent mouse{};
        int r = window_get_key(w, &key, &mouse, GETKEY_WAIT);
        // A mouse event without a button does not close the box. Closed input has to end the loop
        // too, since no key could come any more.
        if (r == 1 || (r == 2 && mouse.button) || (r == 0 && !console_input_open())) break;
    }
    window_close(w);
}

int64_t now() {
    return clock_monotonic_ns();
}

} // namespace

void dropline_draw(DroplineState* s) {
    if (!s->window) return;
    uint8_t attr = s->on ? ON_ATTR : OFF_ATTR;
    ConsoleWindow* w = s->window;
    // The caption on the top frame line, which is drawn again first: OFF's caption is the longer.
    const WindowSettings& look = window_settings();
    uint8_t frame = uint8_t(look.frame_background << 4 | look.frame_foreground);
    std::string top(size_t(w->width - 2), look.graphic_frames ? (look.frame_style ? '\xC4' : '\xCD') : '-');
    window_text_at(w, 1, 2, top.c_str(), 0, frame);
    // The longest usual caption, OFF with hh:mm:ss and its two blanks, takes 28 of the 30 cells
    // inside the frame.
    std::string caption = " " + s->title + " ";
    window_text_at(w, 1, 2, caption.c_str(), w->width - 2, frame);
    row_text(w, 2, "", attr);
    row_text(w, 3, s->on ? "Click here to stop" : "Click here to start", attr);
    row_text(w, 4, "F1 for Help", attr);
    row_text(w, 5, "", attr);
    window_flush(w);
}

void dropline_switch(DroplineState* s, bool on, int64_t now_ns) {
    std::string left = dropline_format_time(dropline_remaining(s->start_ns, s->settings.time_total, now_ns));
    s->on = on;
    s->title = std::string(on ? "Drop-Line is ON  " : "Drop-Line is OFF  ") + left;
    // The 0 for OFF is not used as a time: both the main loop and dropline_tick look at on first.
    s->next_tick_ns = on ? now_ns + int64_t(s->settings.update) * 1000000000 : 0;
    if (console_active()) console_set_title(s->title.c_str());
    dropline_draw(s);
}

void dropline_tick(DroplineState* s, int64_t now_ns) {
    if (!s->on) return;
    // The next tick is counted from the planned one, not from now, so lateness does not add up.
    // With an update of 2, a tick due at 2 s that runs at 2.5 s sets 4 s. If a whole interval or
    // more was missed, the pace starts again from now, which avoids a burst of late ticks.
    s->next_tick_ns += int64_t(s->settings.update) * 1000000000;
    if (s->next_tick_ns <= now_ns) s->next_tick_ns = now_ns + int64_t(s->settings.update) * 1000000000;
    if (dropline_remaining(s->start_ns, s->settings.time_total, now_ns) > 0) {
        // dropline_switch renews the title but also restarts the tick from now, so the planned
        // time is saved and put back.
        int64_t next = s->next_tick_ns;
        dropline_switch(s, true, now_ns);
        s->next_tick_ns = next; // the timer runs on at its own pace
        return;
    }
    dropline_drop_connection();
    // Only the flag is set here, and the main loop does the closing. Without exit_when_done the
    // state stays ON, and each later tick tries the drop again.
    if (s->settings.exit_when_done) s->quit = true;
    dropline_draw(s);
}

void dropline_key(DroplineState* s, uint32_t code, int64_t now_ns) {
    // While the help is open a key does nothing but close it, so even q or Esc does not end the
    // program then.
    if (s->help_shown) {
        close_help(s);
        return;
    }
    if (code == KEY_ESC || code == 'q' || code == 'Q') {
        s->quit = true;
    } else if (code == KEY_ENTER || code == ' ') {
        dropline_switch(s, !s->on, now_ns);
    } else if (code == KEY_F1) {
        open_help(s);
    }
}

void dropline_click(DroplineState* s, int row, int column, int64_t now_ns) {
    if (s->help_shown) {
        close_help(s);
        return;
    }
    // The window is created at cell 1,1, so screen cells can be compared directly with its size;
    // the frame counts as part of it.
    if (row >= 1 && row <= WINDOW_BOTTOM && column >= 1 && column <= WINDOW_RIGHT)
        dropline_switch(s, !s->on, now_ns);
}

int dropline_drop_connection() {
    std::vector<std::string> entries = ppp_phonebook_entries();
    if (entries.empty()) {
        warning_box("Warning", "No Dial-Up Entries Found",
                    "This program closes a Microsoft Dial-Up Connection.");
        return 0;
    }
    // The search stops at the first line that ended, so one call ends at most one line; entries
    // with another result are passed over.
    for (const std::string& entry : entries)
        if (dialup_drop_line(entry.c_str()) == DIALUP_DROP_ENDED) return 1;
    return 0;
}

int dropline_main(int argc, const char* const* argv, const char* program_path) {
    DroplineState s;
    dropline_read_ini(dropline_ini_name(program_path).c_str(), &s.settings);
    // The command line comes after the INI file so that its values win.
    dropline_apply_command_line(dropline_command_line(argc, argv), &s.settings);
    if (s.settings.time_total == 0) {
        // Nothing to count: dropped at once. The warning, if any, needs the console for its box.
        bool screen = console_init("Drop Line");
        if (screen) window_system_init();
        dropline_drop_connection();
        if (screen) {
            windows_close_all();
            console_shutdown();
        }
        return 0;
    }
    ConsoleHooks hooks{};
    hooks.report_mouse = 1; // clicks toggle
    console_set_hooks(&hooks);
    // Static, because the console is given its address; it is taken back after the loop.
    static Wake keys;
    console_set_key_wake(&keys);
    if (console_init("Drop Line")) {
        window_system_init();
        console_cursor(1);
        s.window = window_create(1, 1, WINDOW_BOTTOM, WINDOW_RIGHT, 0, WINDOW_CREATE_ON_TOP, 1);
    }
    // The same instant serves as start and as first switch, so the first title shows the full
    // time.
    s.start_ns = now();
    dropline_switch(&s, true, s.start_ns);
    if (!s.window) printf("%s\n", s.title.c_str());
    uint64_t seen = 0;
    while (!s.quit) {
        int64_t t = now();
        int wait = -1;
        if (s.on) {
            // Rounded up to whole milliseconds, so that the wait does not end just short of the
            // tick and spin: 1 ns left waits 1 ms. A tick already overdue waits 0.
            int64_t left = (s.next_tick_ns - t + 999999) / 1000000;
            wait = left < 0 ? 0 : int(left);
        }
        if (s.window && console_input_open()) {
            // While OFF no tick is due, so the wait is an hour long and simply begins again if
            // nothing comes.
            wake_wait_notified(&keys, wait < 0 ? 3600000 : wait, &seen);
            KeyEvent key{};
            MouseEvent mouse{};
            int r;
            // Several events may be waiting after one wake, so they are read until there are none
            // or one of them sets quit.
            while (!s.quit && (r = console_read_key(0, &key, &mouse)) != 0) {
                if (r == 1) dropline_key(&s, key_code(key), now());
                if (r == 2 && mouse.button) dropline_click(&s, mouse.row, mouse.column, now());
            }
        } else {
            if (wait < 0) break; // OFF with no way to switch it ON again
            // With no descriptors poll is just a sleep until the tick.
            poll(nullptr, 0, wait);
        }
        // The clock is read again because the input just handled took time and may have switched
        // the state or moved next_tick_ns.
        if (!s.quit && s.on && now() >= s.next_tick_ns) dropline_tick(&s, now());
    }
    console_set_key_wake(nullptr);
    console_set_hooks(nullptr);
    if (s.window) {
        windows_close_all();
        console_shutdown();
    }
    return 0;
}
