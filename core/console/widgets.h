// Widgets on the console windows: a message box that waits for a key, a scrolling list box and a
// one-line text editor.
#pragma once

#include "core/console/console.h"

#include <cstdint>

struct ListBoxState {
    int32_t selected; // 1-based
    int32_t first;    // first visible item, 0-based
};

// Flag bits of list_box_select.
enum : uint32_t {
    LIST_ARRAY = 1u << 1,        // the items come as one array of count texts
    LIST_DISPLAY_ONLY = 1u << 2, // draw and return at once
    LIST_F1_ENDS = 1u << 7,      // F1 ends the list instead of opening help
    LIST_VIEW_ONLY = 1u << 8,    // no selection: Up and Down move the view
    LIST_MARKERS = 1u << 9,      // a two-cell marker column in front of every item
    LIST_END_ON_MOVE = 1u << 11, // every key that moves the selection or view ends the list
};

// Items: fields separated by 0x1B, each field after the first begins with the number of columns to skip.
// An item beginning with 0x01 is not drawn; items beginning below 0x02 are not selectable.
using ListHighlightCallback = void (*)(int selected);
KeyEvent list_box_select(ConsoleWindow* window, uint32_t flags, int count, ListBoxState* state,
                         ListHighlightCallback highlight, ...);
void list_box_draw_item(ConsoleWindow* window, uint32_t flags, int index, const char* const* items);

// Flag bits of InputField.
enum : uint8_t {
    INPUT_REPLACE = 0x01, // the first printable key replaces the whole text
    INPUT_HIDDEN = 0x04,  // shown as "*"
};

struct InputField {
    char* text;         // the caller's buffer (max_length + 1 bytes); the result on Enter
    int32_t max_length; // at most 1023
    int32_t width;      // visible cells
    const char* filter; // characters allowed, or after "^" refused; null: all
    uint8_t flags;
    ConsoleWindow* window; // its cursor at the field's first cell
};

// Returns 0x0D (Enter) or 0x1B (Esc).
int edit_input_line(InputField* field);
void input_field_draw(ConsoleWindow* window, const char* text, int width, int left_marker, int right_marker,
                      int hidden);

// A centred message with "Whack a key."; waits for a key. Without a console the text goes to standard
// error and nothing waits.
void message_box_wait_key(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The window of a task line (the tasks of one phase run on up to nine lines): rows 2 to 18 across the
// screen, hotkey the digit "1" plus the line number, in group 1 and on top when the top window already
// belongs to that group. A separator line runs from column 2 to 79 in each of the given rows, in the
// frame's colour. Null when the window cannot be made.
ConsoleWindow* task_window_create(int line, const int* separator_rows, int count);
// Writes text at a row and column of the window's cells (1-based, frame included), at most width
// characters (0: all), in the attribute given; characters go as they are (no colour escapes).
void window_text_at(ConsoleWindow* window, int row, int column, const char* text, int width,
                    uint8_t attribute);
