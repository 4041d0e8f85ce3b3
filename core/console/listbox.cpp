// The list box: a scrolling selection over the caller's window region, with an optional scroll bar and
// marker column.
#include "core/console/console_internal.h"
#include "core/console/widgets.h"

#include <cstdarg>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs a scrolling selection over strings drawn into a window's inner region. list_box_select
// gathers the items, set_up turns window geometry and the caller's saved state into a ListBox, and
// run then redraws, waits for input and moves the selection until a key or flag ends the loop. The
// selection counts from 1 and the first visible item from 0, so the selected item is
// items[selected - 1], on row selected - 1 - first. Drawing works through the window's own cursor
// and attribute; the attribute is restored at the end.
const uint8_t FIELD_SEPARATOR = 0x1B;

// The first byte decides: an empty string (0) or a leading 0x01 cannot be selected. The cast keeps
// characters above 0x7F from turning negative where char is signed.
bool selectable(const char* item) {
    return (uint8_t)item[0] >= 2;
}

// Prints the fields of an item at the cursor, never past column limit (exclusive) of its row.
void draw_fields(ConsoleWindow* w, const char* item, int limit) {
    if ((uint8_t)item[0] == 0x01 || w->cursor >= w->height * w->width) return;
    // The cursor is a cell index into the whole buffer while limit is a column. With width 80,
    // cursor 165 and limit 40, the row starts at 160 and 35 cells are left.
    int row_start = (w->cursor / w->width) * w->width;
    const char* p = item;
    for (bool first = true;; first = false) {
        if (!first) {
            // The byte after a separator is a count of columns to skip, not text: "ab", 0x1B, 3,
            // "cd" prints ab, moves three columns on and prints cd. A string that ends right after
            // the separator stops here, before p can step over the terminator.
            uint8_t skip = (uint8_t)*p;
            if (!skip) break;
            p++;
            w->cursor += skip;
        }
        std::string field;
        while (*p && (uint8_t)*p != FIELD_SEPARATOR)
            field += *p++;
        // Zero or negative once a skip has passed the limit; the field is then not printed.
        int room = row_start + limit - w->cursor;
        if (room > 0) window_puts_units(w, field.c_str(), room);
        if (!*p) break;
        p++;
    }
}

struct ListBox {
    ConsoleWindow* w;
    uint32_t flags;
    // Only pointers are held, so the caller's strings must stay valid until the box returns.
    std::vector<const char*> items;
    int count;
    int rows;       // visible rows
    int text_left;  // first column of the item text (buffer column)
    int line_end;   // end of the item lines (exclusive buffer column)
    int bar_column; // -1 without a scroll bar
    int selected;   // 1-based
    int first;      // 0-based
};

// Clears bit 3, the bright foreground bit of a PC text attribute: 0x1F becomes 0x17.
uint8_t marker_attr() {
    return window_settings().list_highlight & 0xF7;
}

void draw_row(ListBox& b, int index, uint8_t attr, bool is_selected) {
    int r = index - b.first;
    // Items scrolled out of view are ignored, so callers can pass the selection without checking
    // it.
    if (r < 0 || r >= b.rows || index >= b.count) return;
    const char* item = b.items[(size_t)index];
    if ((uint8_t)item[0] == 0x01) return;
    ConsoleWindow* w = b.w;
    w->attribute = attr;
    int row = w->inner_top + r;
    w->cursor = row * w->width + b.text_left;
    int text_left = b.text_left;
    if (b.flags & LIST_MARKERS) {
        if (is_selected) {
            w->attribute = marker_attr();
            window_put_char_tracked(w, window_settings().graphic_frames ? 0x10 : '>');
            w->attribute = attr;
        } else {
            window_put_char_tracked(w, ' ');
        }
        window_put_char_tracked(w, ' ');
        text_left += 2;
    }
    // Taken after the marker columns and restored below, because blanking the line moves the
    // cursor to its end.
    int text_start = w->cursor;
    int end = row * w->width + b.line_end;
    // The columns an item skips between its fields show blanks, not the item the row held before.
    while (w->cursor < end)
        window_put_char_tracked(w, ' ');
    w->cursor = text_start;
    if (text_left < b.line_end) draw_fields(w, item, b.line_end);
}

void draw_bar(ListBox& b) {
    if (b.bar_column < 0) return;
    ConsoleWindow* w = b.w;
    bool graphic = window_settings().graphic_frames;
    // Scales the selection to the bar: item 21 of 40 with 10 rows gives 20 * 10 / 40 = 5. The
    // result stays below rows even for the last item. mouse_key repeats this formula, and the two
    // must agree or presses beside the thumb page the wrong way.
    int thumb = b.count ? (b.selected - 1) * b.rows / b.count : 0;
    w->attribute = window_settings().list_attr;
    for (int r = 0; r < b.rows; r++) {
        w->cursor = (w->inner_top + r) * w->width + b.bar_column;
        window_put_char_tracked(w, r == thumb ? (graphic ? 0xFE : '*') : (graphic ? 0xB0 : ':'));
    }
}

uint8_t highlight_attr(const ListBox& b) {
    return (b.flags & LIST_DISPLAY_ONLY) ? window_settings().display_highlight
                                         : window_settings().list_highlight;
}

// Draws every row in the normal colour, then the selected one again on top. The callback gets the
// 1-based selection on each redraw, even when it has not changed.
void draw_all(ListBox& b, ListHighlightCallback highlight) {
    uint8_t normal = window_settings().list_attr;
    for (int r = 0; r < b.rows; r++) {
        int index = b.first + r;
        if (index < b.count) {
            draw_row(b, index, normal, false);
        } else {
            ConsoleWindow* w = b.w;
            w->attribute = normal;
            w->cursor = (w->inner_top + r) * w->width + b.text_left;
            int end = (w->inner_top + r) * w->width + b.line_end;
            while (w->cursor < end)
                window_put_char_tracked(w, ' ');
        }
    }
    draw_bar(b);
    if (!(b.flags & LIST_VIEW_ONLY) && b.count > 0) {
        draw_row(b, b.selected - 1, highlight_attr(b), true);
        if (highlight) highlight(b.selected);
    }
}

// Scrolls as little as possible: with 10 rows and first 0, selecting item 11 sets first to 1,
// which puts it on the bottom row.
void keep_visible(ListBox& b) {
    if (b.selected - 1 < b.first) b.first = b.selected - 1;
    if (b.selected - 1 >= b.first + b.rows) b.first = b.selected - b.rows;
    if (b.first < 0) b.first = 0;
}

// Returns a 1-based position, or 0 when nothing can be selected.
int last_selectable(const ListBox& b) {
    for (int i = b.count; i >= 1; i--)
        if (selectable(b.items[(size_t)i - 1])) return i;
    return 0;
}

bool fits(const ListBox& b) {
    return b.count <= b.rows;
}

// A view-only list scrolls by one row and leaves the selection alone. Otherwise the selection goes
// to the nearest selectable item above, skipping the rest, and wraps to the last one only if the
// whole list is visible.
void move_up(ListBox& b) {
    if (b.flags & LIST_VIEW_ONLY) {
        if (b.first > 0) b.first--;
        return;
    }
    if (!selectable(b.items[(size_t)b.selected - 1])) return;
    for (int i = b.selected - 1; i >= 1; i--)
        if (selectable(b.items[(size_t)i - 1])) {
            b.selected = i;
            keep_visible(b);
            return;
        }
    if (fits(b) && last_selectable(b)) b.selected = last_selectable(b);
}

void move_down(ListBox& b) {
    if (b.flags & LIST_VIEW_ONLY) {
        if (b.first + b.rows < b.count) b.first++;
        return;
    }
    if (!selectable(b.items[(size_t)b.selected - 1])) return;
    for (int i = b.selected + 1; i <= b.count; i++)
        if (selectable(b.items[(size_t)i - 1])) {
            b.selected = i;
            keep_visible(b);
            return;
        }
    // A list that scrolls stops at its last selectable item; one that fits wraps to its first.
    if (!fits(b)) return;
    for (int i = 1; i <= b.count; i++)
        if (selectable(b.items[(size_t)i - 1])) {
            b.selected = i;
            return;
        }
}

int clamp(int v, int low, int high) {
    return v < low ? low : v > high ? high : v;
}

void page(ListBox& b, int direction) {
    if (fits(b)) return;
    // Selection and view move by the same amount, so the highlight keeps its row until a clamp
    // steps in. With 25 items, 10 rows, first 0 and selection 3, paging down gives 13 and 10, then
    // 23 and 15.
    b.selected = clamp(b.selected + direction * b.rows, 1, b.count);
    b.first = clamp(b.first + direction * b.rows, 0, b.count - b.rows);
    // Paging down may land on an item that cannot be selected; the selection then backs up to the
    // nearest one above that can, or to item 1.
    if (direction > 0)
        while (b.selected > 1 && !selectable(b.items[(size_t)b.selected - 1]))
            b.selected--;
    // Backing up can carry the selection above the first visible row.
    keep_visible(b);
}

// A press turns into the key it stands for; 0 when it means nothing here.
uint32_t mouse_key(ListBox& b, const MouseEvent& m) {
    // Button 0 is a release.
    if (!m.button) return 0;
    ConsoleWindow* w = b.w;
    // Mouse position and window origin use the same screen coordinates, so their difference is a
    // 0-based place in the window; inner_top then makes it a list row.
    int r = m.row - w->top - w->inner_top;
    int c = m.column - w->left;
    if (r < 0 || r >= b.rows) return 0;
    if (c == b.bar_column) {
        int thumb = (b.selected - 1) * b.rows / b.count;
        return r < thumb ? (uint32_t)KEY_PGUP : r > thumb ? (uint32_t)KEY_PGDN : 0u;
    }
    int index = b.first + r;
    if (c < b.text_left || c >= b.line_end || index >= b.count || !selectable(b.items[(size_t)index]))
        return 0;
    // The first press on an item selects it, and a second press on the same item acts as Enter.
    if (index + 1 == b.selected) return KEY_ENTER;
    b.selected = index + 1;
    return 1; // moved
}

// Splits a combined code the way the queue stores keys: above 0xFF the high byte is the scan code,
// so 0x4800 becomes 0x48 with KEY_EXTENDED, while 0x1B stays a plain key.
KeyEvent key_of(uint32_t code) {
    KeyEvent k{};
    if (code > 0xFF) {
        k.flags = KEY_EXTENDED;
        k.code = code >> 8;
    } else {
        k.code = code;
    }
    return k;
}

void set_up(ListBox& b, ConsoleWindow* w, uint32_t flags, ListBoxState* state) {
    b.w = w;
    b.flags = flags;
    b.count = (int)b.items.size();
    int height = w->inner_height;
    // The region may reach below the window; only rows that exist in the buffer are used.
    if (w->inner_top + height > w->height) height = w->height - w->inner_top;
    b.rows = b.count < height ? b.count : height;
    b.text_left = w->inner_left;
    b.line_end = w->inner_left + w->inner_width;
    if (b.line_end > w->width) b.line_end = w->width;
    b.bar_column = -1;
    if (b.count > height && height > 0) {
        // Two more columns on the right: a gap and the bar. A region that already reaches the
        // window's edge gives them up from its own width.
        int end = b.line_end + 2;
        if (end > w->width) end = w->width;
        // Below three columns the list goes without a bar but still scrolls. Example: in a window
        // 40 wide, a region of columns 1 to 20 has line_end 21, so end is 23 and the bar sits in
        // column 22. A region ending at column 39 puts the bar there and loses one text column.
        if (end - b.text_left >= 3) {
            b.bar_column = end - 1;
            b.line_end = end - 1;
        }
    }
    b.selected = state->selected;
    b.first = state->first;
    if (b.count == 0) {
        b.selected = 1;
        b.first = 0;
        return;
    }
    b.selected = clamp(b.selected, 1, b.count);
    if (b.first < 0) b.first = 0;
    // A saved selection below a view that starts at the top opens on its own page: item 25 with 10
    // rows gives first 20, or 17 if there are only 27 items.
    if (b.rows > 0 && b.selected > b.first + b.rows && b.first == 0) {
        b.first = (b.selected - 1) / b.rows * b.rows;
        if (b.first > b.count - b.rows) b.first = b.count - b.rows;
    }
    // The saved view would run past the end of the list. Both values move up together, so the
    // highlight keeps its row: 12 items, 10 rows, first 5 and selection 8 become first 2 and
    // selection 5.
    if (b.first + b.rows > b.count) {
        int over = b.first + b.rows - b.count;
        b.first -= over;
        b.selected = clamp(b.selected - over, 1, b.count);
    }
}

KeyEvent run(ListBox& b, ListBoxState* state, ListHighlightCallback highlight) {
    ConsoleWindow* w = b.w;
    KeyEvent key{};
    MouseEvent mouse{};
    for (;;) {
        draw_all(b, highlight);
        // Drawn once without reading input; the key returned is all zero.
        if (b.flags & LIST_DISPLAY_ONLY) break;
        int r = window_get_key(w, &key, &mouse, GETKEY_WAIT);
        if (r == 0) {
            // A result of 0 can also mean a covered window or a used hotkey. Only when no more
            // input can come does the box end, as if Esc was pressed; otherwise this loop would
            // never finish.
            if (!console_input_open()) {
                key = key_of(KEY_ESC);
                break;
            }
            if (window_top_input() != w) sleep_ms(20); // covered: wait for the group to come back
            continue;
        }
        uint32_t code;
        if (r == 2) {
            if (b.count == 0) continue;
            code = mouse_key(b, mouse);
            if (code == 0) continue;
            if (code == 1) { // a press on another item selects it
                // Cleared so that LIST_END_ON_MOVE returns an empty key, not one left from an
                // earlier round.
                key = KeyEvent{};
                if (b.flags & LIST_END_ON_MOVE) break;
                continue;
            }
            key = key_of(code);
        } else {
            code = key_code(key);
        }
        // Removes the highlight at the old position before anything moves. If the loop goes on,
        // draw_all puts it back at the new one.
        if (b.count > 0) draw_row(b, b.selected - 1, window_settings().list_attr, false);
        if (code == KEY_F1 && console_hooks().help && !(b.flags & LIST_F1_ENDS)) {
            console_hooks().help(w);
            continue;
        }
        // The moves below index the selected item, so an empty list has to leave on any key before
        // them.
        if (b.count == 0) break;
        int was_selected = b.selected, was_first = b.first;
        if (code == KEY_UP)
            move_up(b);
        else if (code == KEY_DOWN)
            move_down(b);
        else if (code == KEY_PGUP)
            page(b, -1);
        else if (code == KEY_PGDN)
            page(b, 1);
        else if (code == KEY_HOME) {
            b.selected = 1;
            b.first = 0;
        } else if (code == KEY_END) {
            int last = last_selectable(b);
            if (last) b.selected = last;
            // Places the selection on the bottom row where possible: item 25 of 25 with 10 rows
            // gives first 15.
            b.first = clamp(b.selected - b.rows, 0, b.count - b.rows);
        } else {
            // After Enter the chosen row stays marked in the dimmer colour; other ending keys
            // leave it normal.
            if (code == KEY_ENTER) draw_row(b, b.selected - 1, marker_attr(), true);
            break;
        }
        // Both values are compared because a view-only list scrolls without changing the
        // selection.
        if ((b.flags & LIST_END_ON_MOVE) && (b.selected != was_selected || b.first != was_first)) break;
    }
    // A selection of 0 tells the caller that the list was empty.
    state->selected = b.count ? b.selected : 0;
    state->first = b.first;
    return key;
}

} // namespace

// Draws from wherever the window's cursor stands; the caller positions it first. The index counts
// from 0.
void list_box_draw_item(ConsoleWindow* w, uint32_t, int index, const char* const* items) {
    if (!w || !items || !items[index]) return;
    draw_fields(w, items[index], w->inner_left + w->inner_width);
}

KeyEvent list_box_select(ConsoleWindow* w, uint32_t flags, int count, ListBoxState* state,
                         ListHighlightCallback highlight, ...) {
    ListBox b{};
    va_list args;
    va_start(args, highlight);
    // With LIST_ARRAY the one extra argument is an array of count strings; otherwise the strings
    // themselves follow. Null entries are left out and the rest close up, so the returned
    // selection counts only non-null items: for "a", null, "b", choosing "b" gives 2.
    if (flags & LIST_ARRAY) {
        const char* const* array = va_arg(args, const char* const*);
        for (int i = 0; array && i < count; i++)
            if (array[i]) b.items.push_back(array[i]);
    } else {
        for (int i = 0; i < count; i++) {
            const char* item = va_arg(args, const char*);
            if (item) b.items.push_back(item);
        }
    }
    va_end(args);
    // Checked only after va_end, which must run on every path once va_start has.
    if (!w || !state) return key_of(KEY_ESC);
    uint8_t inner_top = w->inner_top, inner_left = w->inner_left;
    uint8_t inner_height = w->inner_height, inner_width = w->inner_width;
    uint8_t attr = w->attribute;
    set_up(b, w, flags, state);
    KeyEvent key = run(b, state, highlight);
    window_flush(w);
    w->inner_top = inner_top;
    w->inner_left = inner_left;
    w->inner_height = inner_height;
    w->inner_width = inner_width;
    w->attribute = attr;
    return key;
}
