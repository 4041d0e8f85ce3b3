// The configuration program's additions to the console: colour schemes, frames, window titles, the
// close box with its mouse hot spot, the two-choice prompt, and the console hooks that carry the mouse.
#pragma once

#include "core/console/console.h"

#include <cstdint>

// A colour scheme: 23 bytes of attributes (background << 4 | foreground) and fill characters.
enum : int {
    SCHEME_DESKTOP = 0,
    SCHEME_HEADER = 1,
    SCHEME_NORMAL = 2,
    SCHEME_CURRENT = 3,
    SCHEME_VALUE = 4,
    SCHEME_EDITOR = 5,
    SCHEME_SHOWN_8 = 8,
    SCHEME_SHOWN_9 = 9,
    SCHEME_FILL_GRAPHIC = 10,
    SCHEME_FILL_ASCII = 11,
    SCHEME_FRAME = 12,
    SCHEME_BACKGROUND = 13,
    SCHEME_CLOSE_MARK = 14,
    SCHEME_DISABLED = 15,
    SCHEME_SIZE = 23,
};
struct ColourScheme {
    uint8_t bytes[SCHEME_SIZE];
};
enum : int { SCHEME_ORIGINAL = 0, SCHEME_MONOCHROME = 1, SCHEME_LIGHTNING = 2, SCHEME_FASTECHO = 3, SCHEME_CUSTOM = 4 };
extern const ColourScheme builtin_schemes[4];
// The scheme in use (the custom one lives in the main record and is given by the program).
void scheme_set(const ColourScheme* scheme);
const ColourScheme& scheme();
uint8_t scheme_byte(int index);
// Hands the scheme to the console: list, prompt, line editor, frames; graphic 0 for ASCII frames.
void scheme_apply_to_console(int graphic);
int scheme_graphic();

// Installs the configuration program's console hooks (mouse reports, hot spots, F1).
void cfg_console_hooks_install();
// What F1 does in the list box, the line editor and the prompts: the help viewer.
void cfg_help_request(ConsoleWindow* window);

// A frame in the window's attribute over window rows and columns (1-based, frame included): double
// lines for frame style 0, single for 1; "+", "-" and "|" without graphic frames.
void window_draw_box(ConsoleWindow* window, int left, int top, int bottom, int right);
// "%c %s %c" at row 1, column 6 of the window, over its top frame line.
void window_title(ConsoleWindow* window, const char* text);
// The close box at row 1, column 3, with a hot spot over the mark that gives Esc.
void window_close_box(ConsoleWindow* window);
void window_clear(ConsoleWindow* window);

// Mouse hot spots of a window (rows and columns from its top-left cell, 0-based, bounds included).
void window_hotspot_add(ConsoleWindow* window, int first_row, int last_row, int first_column, int last_column,
                        KeyEvent key);
int window_hotspot_hit(ConsoleWindow* window, const MouseEvent* mouse, KeyEvent* key);
void window_hotspots_free(ConsoleWindow* window);

// The two-choice prompt: 1 the first choice, 0 the second, -1 Esc. Without a console: -1.
int ask_choice(const char* choice1, const char* choice2, const char* question_format, ...)
    __attribute__((format(printf, 3, 4)));
