// console_demo: draws two window groups and a log window, shows every key it gets, ends on Alt+X.
// F1 and F2 bring group one or two to the front. Without a terminal it says so and ends at once.
#include "core/console/console.h"
#include "core/console/widgets.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds a fixed screen of overlapping windows, then echoes keys until Alt+X or the end of input.
// draw_screen creates the windows and stores log_window and two; main then reads each key through
// the topmost input window and passes it to log_line and, when printable, to show_typed. Both
// helpers write through those globals, so they must not run before draw_screen has set them.
ConsoleWindow* log_window;
ConsoleWindow* two;
std::string typed;

// Scrolling first frees the last row of the text region for the new line. The region set in
// draw_screen gives row 7 and a width of 76.
void log_line(const char* text) {
    window_scroll_up(log_window);
    window_goto(log_window, log_window->inner_height, 1);
    window_puts(log_window, text, log_window->inner_width);
    window_flush(log_window);
}

void show_typed() {
    window_goto_abs(two, 6, 3);
    std::string shown = "Typed: " + typed;
    // The window spans columns 25 to 60, so 36 - 4 = 32 cells from column 3 end at column 34,
    // inside the frame.
    window_puts(two, shown.c_str(), two->width - 4);
    window_flush(two);
}

void draw_screen() {
    ConsoleWindow* back = window_background();
    window_set_attr(back, 0x07);
    window_goto_abs(back, 1, 1);
    window_put_repeat(back, 0xCD, 80);
    window_goto_abs(back, 1, 3);
    window_puts(back, "`\x0E Corvane console demo ", 0);
    window_flush(back);

    ConsoleWindow* one = window_create(3, 3, 12, 40, 0x3B00, WINDOW_CREATE_ON_TOP, 1);
    window_set_attr(one, 0x1F);
    window_goto_abs(one, 2, 3);
    window_puts(one, "Group one", 0);
    window_goto_abs(one, 4, 3);
    window_puts(one, "F1 raises this group", 0);
    window_goto_abs(one, 5, 3);
    window_puts(one, "F2 raises group two", 0);
    window_goto_abs(one, 6, 3);
    window_puts(one, "Alt+X ends the demo", 0);
    window_flush(one);

    ConsoleWindow* pane = window_create(3, 42, 12, 78, 0, 0, 1);
    window_set_attr(pane, 0x1E);
    window_goto_abs(pane, 2, 3);
    window_puts(pane, "Group one, second pane", 0);
    window_goto_abs(pane, 4, 3);
    window_puts(pane, "Box \xDA\xC4\xBF \xB0\xB1\xB2 \xFE \x10\x11 \x01\x02", 0);
    window_flush(pane);

    // 0x3C00 is F2 in the compared key form, as 0x3B00 above is F1. The key loop in main has no
    // case for either.
    two = window_create(8, 25, 15, 60, 0x3C00, WINDOW_CREATE_ON_TOP, 2);
    window_set_attr(two, 0x70);
    window_goto_abs(two, 2, 3);
    window_puts(two, "Group two", 0);
    window_goto_abs(two, 4, 3);
    window_puts(two, "Keys land in the top window", 0);
    show_typed();

    log_window = window_create(17, 1, 25, 80, 0, WINDOW_CREATE_NO_INPUT, 99);
    window_set_region(log_window, 2, 3, 8, 78);
    window_set_attr(log_window, 0x07);
    log_line("+ 12:00  Demo started");
}

} // namespace

int main() {
    if (!console_init("Corvane console demo")) {
        printf("console_demo: no terminal, nothing to draw\n");
        // Flushed here because the message box writes to stderr, which would otherwise overtake
        // this line in a shared output.
        fflush(stdout);
        message_box_wait_key("No terminal: this box does not wait.");
        KeyEvent key{};
        printf("console_demo: key read without a terminal gives %d\n", console_read_key(1, &key, nullptr));
        return 0;
    }
    window_system_init();
    console_cursor(1);
    draw_screen();
    for (;;) {
        // Looked up again for each key, since the window on top can change between reads.
        ConsoleWindow* w = window_top_input();
        KeyEvent key{};
        int r = window_get_key(w, &key, nullptr, GETKEY_WAIT);
        // A 0 ends the demo only when the input is closed; otherwise the read is tried again.
        if (r == 0) {
            if (!console_input_open()) break;
            continue;
        }
        if (r != 1) continue;
        uint32_t code = key_code(key);
        if (code == KEY_ALT_X) break;
        char line[80];
        snprintf(line, sizeof line, "- key %s 0x%04X", (key.flags & KEY_EXTENDED) ? "extended" : "plain",
                 (unsigned)code);
        log_line(line);
        if (!(key.flags & KEY_EXTENDED) && code >= 0x20 && code < 0x7F && typed.size() < 30) {
            typed += (char)code;
            show_typed();
        }
    }
    windows_close_all();
    console_shutdown();
    printf("console_demo: done\n");
    return 0;
}
