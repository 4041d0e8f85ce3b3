// Drawing into a window's cells: cursor, text region, text with colour escapes, scrolling. Nothing
// here reaches the screen before window_flush. No write lands outside the cell buffer.
#include "core/console/console_internal.h"

#include <cstdarg>
#include <cstdio>

namespace {

int cell_count(const ConsoleWindow* w) {
    return w->height * w->width;
}

// The dirty range is half open and counted in cells: storing at cell 5 widens it to include 5 up
// to, but not including, 6. It only grows here.
void widen_dirty(ConsoleWindow* w, int from, int to) {
    if (from < w->dirty_start) w->dirty_start = from;
    if (to > w->dirty_end) w->dirty_end = to;
}

// Stores a cell at the cursor and moves on; past the end of the buffer nothing is stored.
void store(ConsoleWindow* w, uint8_t ch, bool track) {
    int n = cell_count(w);
    // A cursor equal to the cell count is parked: every later store is dropped until the cursor is
    // placed again.
    if (w->cursor < 0 || w->cursor >= n) {
        w->cursor = n;
        return;
    }
    w->cells[2 * w->cursor] = ch;
    w->cells[2 * w->cursor + 1] = w->attribute;
    // Without tracking the cell changes but the dirty range does not; the caller then marks the
    // range itself with window_mark_dirty_start and window_mark_dirty_end.
    if (track) widen_dirty(w, w->cursor, w->cursor + 1);
    w->cursor++;
}

int clamp(int v, int low, int high) {
    return v < low ? low : v > high ? high : v;
}

} // namespace

// Takes 1-based edges, both included, and keeps a 0-based corner and a size: 2, 3, 8, 78 becomes
// top 1, left 2, height 7, width 76. Bottom and right are clamped against the already clamped top
// and left, so the region is at least one cell.
void window_set_region(ConsoleWindow* w, int top, int left, int bottom, int right) {
    if (!w) return;
    top = clamp(top, 1, w->height);
    left = clamp(left, 1, w->width);
    bottom = clamp(bottom, top, w->height);
    right = clamp(right, left, w->width);
    w->inner_top = (uint8_t)(top - 1);
    w->inner_left = (uint8_t)(left - 1);
    w->inner_height = (uint8_t)(bottom - top + 1);
    w->inner_width = (uint8_t)(right - left + 1);
}

void window_goto_abs(ConsoleWindow* w, int row, int column) {
    if (!w) return;
    if (row < 1 || row > w->height || column < 1 || column > w->width)
        w->cursor = cell_count(w);
    else
        w->cursor = (row - 1) * w->width + column - 1;
}

void window_goto(ConsoleWindow* w, int row, int column) {
    if (!w) return;
    // Counts from the region's corner, but only the window's edges limit it: a row below the
    // region is still accepted.
    window_goto_abs(w, w->inner_top + row, w->inner_left + column);
}

void window_set_attr(ConsoleWindow* w, uint8_t attribute) {
    if (w) w->attribute = attribute;
}

// Returns the units used, where a plain character, a line end and a colour escape each count as
// one. A limit of 0 means none. Neither pointer may be null, and the attribute left by the last
// escape stays in the window.
int window_puts_units(ConsoleWindow* w, const char* text, int limit) {
    uint8_t saved = w->attribute;
    int units = 0;
    const uint8_t* p = (const uint8_t*)text;
    while (*p && (limit == 0 || units < limit)) {
        uint8_t ch = *p++;
        units++;
        // A carriage return blanks the rest of the region's row and then acts as a line feed. The
        // region must lie inside the window, since store stops advancing at the end of the buffer.
        if (ch == '\r') {
            int n = cell_count(w);
            if (w->cursor < n) {
                int row = w->cursor / w->width;
                int end = row * w->width + w->inner_left + w->inner_width;
                while (w->cursor < end)
                    store(w, ' ', true);
            }
            ch = '\n';
        }
        if (ch == '\n') {
            int n = cell_count(w);
            int row = w->cursor < n ? w->cursor / w->width : w->height;
            // The next line begins at the region's left column. Below the window's last row the
            // cursor is parked, so the rest of the text is dropped.
            w->cursor = row + 1 < w->height ? (row + 1) * w->width + w->inner_left : n;
            continue;
        }
        if (ch == '`') {
            if (!*p) {
                units--;
                break;
            }
            uint8_t next = *p++;
            if (w->flags & WINDOW_LITERAL) {
                store(w, next, true);
            } else if (next == '`') {
                // A doubled backquote swaps the current and the previous attribute: starting from
                // 0x07, "`\x0Eab``c" draws a and b in 0x0E and c in 0x07. A backquote with "~"
                // changes nothing.
                uint8_t a = w->attribute;
                w->attribute = saved;
                saved = a;
            } else if (next != '~') {
                saved = w->attribute;
                w->attribute = next;
            }
            continue;
        }
        store(w, ch, true);
    }
    return units;
}

void window_puts(ConsoleWindow* w, const char* text, int width) {
    if (!w || !text) return;
    int units = window_puts_units(w, text, width);
    // Padding uses the attribute the text ended with, and width counts units, so an escape takes
    // up one of them without drawing a cell.
    if (width > 0)
        for (; units < width; units++)
            store(w, ' ', true);
}

void window_printf(ConsoleWindow* w, const char* format, ...) {
    // Longer results are cut at 511 characters. Backquotes that come in through the arguments act
    // as colour escapes too.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    window_puts(w, text, 0);
}

void window_put_repeat(ConsoleWindow* w, uint8_t character, int n) {
    if (!w) return;
    for (int i = 0; i < n && w->cursor < cell_count(w); i++)
        store(w, character, true);
}

void window_put_char_tracked(ConsoleWindow* w, uint8_t character) {
    if (w) store(w, character, true);
}

void window_put_char(ConsoleWindow* w, uint8_t character) {
    if (w) store(w, character, false);
}

void window_mark_dirty_start(ConsoleWindow* w) {
    if (w && w->cursor < w->dirty_start) w->dirty_start = w->cursor;
}

void window_mark_dirty_end(ConsoleWindow* w) {
    // Called after the untracked writes, as the start mark is called before them: start at cell
    // 10, five characters, end at 15.
    if (w && w->cursor > w->dirty_end) w->dirty_end = w->cursor > cell_count(w) ? cell_count(w) : w->cursor;
}

void window_scroll_up(ConsoleWindow* w) {
    if (!w) return;
    int first = w->inner_top, last = w->inner_top + w->inner_height - 1;
    if (last >= w->height) last = w->height - 1;
    int left = w->inner_left, count = w->inner_width;
    if (left + count > w->width) count = w->width - left;
    // Rows are copied from the top down, so each source row is read before it is overwritten. The
    // last row keeps its old text for the caller to replace; it has not changed, so the dirty
    // range stops in front of it.
    for (int r = first; r < last; r++)
        for (int c = 0; c < count; c++) {
            int to = r * w->width + left + c, from = to + w->width;
            w->cells[2 * to] = w->cells[2 * from];
            w->cells[2 * to + 1] = w->cells[2 * from + 1];
        }
    if (first < last) widen_dirty(w, first * w->width, last * w->width);
    window_flush(w);
}
