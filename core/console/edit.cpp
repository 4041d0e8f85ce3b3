// The one-line editor and the message box.
#include "core/console/console_internal.h"
#include "core/console/widgets.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Edits one line of text inside a window and shows a message box that waits for a key.
// edit_input_line works on a private copy in Editor: each round draws it, reads a key, filters it
// and hands it to apply, and the caller's buffer changes only on Enter. draw scrolls the view so
// that the cursor stays visible and paints through input_field_draw, which starts at the window's
// cursor. The window's attribute is borrowed for the edit and put back at the end.
const int WORK_SIZE = 1024;

uint8_t filler() {
    ShadowScreen* s = console_shadow();
    if (!s) return ' ';
    return window_settings().graphic_frames ? s->filler_graphic : s->filler_plain;
}

// A marker sits in the cell beside the field and keeps that cell's colour.
void put_marker(ConsoleWindow* w, int cell, int row, int marker) {
    // The row test stops a field that touches the window's edge from putting its marker on the
    // neighbouring row, because cells are numbered straight through.
    if (!marker || cell < 0 || cell >= w->height * w->width || cell / w->width != row) return;
    w->cells[2 * cell] = (uint8_t)marker;
    if (cell < w->dirty_start) w->dirty_start = cell;
    if (cell + 1 > w->dirty_end) w->dirty_end = cell + 1;
}

// A filter lists the accepted characters, or after a leading "^" the refused ones. The key is
// lowered before the search, so letters in a filter must be lower case. strchr also finds the
// terminator, hence the separate tests for 0.
bool filter_passes(const char* filter, uint8_t ch) {
    if (!filter) return true;
    int lower = tolower(ch);
    if (filter[0] == '^') return strchr(filter + 1, lower) == nullptr || lower == 0;
    return lower != 0 && strchr(filter, lower) != nullptr;
}

// text stays terminated and length never exceeds max. The cursor cell is field_cell + (position -
// view), and the two shown flags remember which markers the last draw left on screen.
struct Editor {
    InputField* field;
    ConsoleWindow* w;
    char text[WORK_SIZE];
    int length, max, width;
    int position; // cursor within the text
    int view;     // first character shown
    int field_cell;
    bool insert;
    bool left_shown, right_shown;
};

void draw(Editor& e, bool markers) {
    // The cursor stays on the field; only a full text may leave it just past the end.
    int reach = e.position == e.max ? e.width : e.width - 1;
    if (e.position < e.view) e.view = e.position;
    // With width 10, max 20 and the cursor at 15, reach is 9 and view becomes 6, so the cursor is
    // on the last cell. At 20 reach is 10 and view 10, which puts it one past the field.
    if (e.position > e.view + reach) e.view = e.position - reach;
    if (e.view < 0) e.view = 0;
    bool graphic = window_settings().graphic_frames;
    bool left = markers && e.view > 0;
    // Compares with max, not with the text length: the right marker means that the field can take
    // more than is shown, even when the text ends in view.
    bool right = markers && e.view + e.width < e.max;
    // A marker that no longer applies is overwritten with a blank once; 0 leaves the neighbouring
    // cell alone.
    int left_marker = left ? (graphic ? 0x11 : '<') : e.left_shown ? ' ' : 0;
    int right_marker = right ? (graphic ? 0x10 : '>') : e.right_shown ? ' ' : 0;
    e.left_shown = left;
    e.right_shown = right;
    e.w->cursor = e.field_cell;
    input_field_draw(e.w, markers ? e.text + e.view : e.field->text, e.width, left_marker, right_marker,
                     e.field->flags & INPUT_HIDDEN);
    e.w->cursor = e.field_cell + (e.position - e.view);
}

void remove_at(Editor& e, int at) {
    // The count includes the terminator: with length 5 and at 2, the bytes at 3, 4 and 5 move
    // down.
    memmove(e.text + at, e.text + at + 1, (size_t)(e.length - at));
    e.length--;
}

// Applies one key; returns 1 when the edit ends.
int apply(Editor& e, const KeyEvent& key) {
    uint32_t code = key_code(key);
    switch (code) {
    case KEY_ENTER:
    case KEY_ESC:
        return 1;
    case KEY_LEFT:
        if (e.position > 0) e.position--;
        return 0;
    case KEY_RIGHT:
        if (e.position < e.length) e.position++;
        return 0;
    case KEY_HOME:
        e.position = 0;
        return 0;
    case KEY_END:
        e.position = e.length;
        return 0;
    case KEY_INSERT:
        e.insert = !e.insert;
        console_cursor(e.insert ? 4 : 0);
        return 0;
    case KEY_DELETE:
        if (e.position < e.length) remove_at(e, e.position);
        return 0;
    case KEY_BACKSPACE:
        if (e.position > 0) remove_at(e, --e.position);
        return 0;
    // Clears the whole line. The terminal key decoder gives this code for Ctrl+Backspace.
    case 0x7F:
        e.length = e.position = 0;
        e.text[0] = 0;
        return 0;
    }
    if (key.flags & KEY_EXTENDED) return 0;
    uint8_t ch = (uint8_t)key.code;
    if (ch < 0x20) return 0;
    if (e.length >= e.max) return 0;
    if (e.insert || e.position == e.length) {
        // Opens a gap and moves the terminator along. At the end of the text overwrite mode takes
        // this path too, as there is nothing to overwrite.
        memmove(e.text + e.position + 1, e.text + e.position, (size_t)(e.length - e.position + 1));
        e.length++;
    }
    e.text[e.position++] = (char)ch;
    e.text[e.length] = 0;
    return 0;
}

} // namespace

void input_field_draw(ConsoleWindow* w, const char* text, int width, int left_marker, int right_marker,
                      int hidden) {
    if (!w) return;
    // Taken before any cell is written, because both marker places are counted from the start of
    // the field.
    int start = w->cursor;
    int row = start / w->width;
    put_marker(w, start - 1, row, left_marker);
    put_marker(w, start + width, row, right_marker);
    size_t length = text ? strlen(text) : 0;
    uint8_t fill = filler();
    for (int i = 0; i < width; i++) {
        uint8_t ch = (size_t)i < length ? (hidden ? '*' : (uint8_t)text[i]) : fill;
        window_put_char_tracked(w, ch);
    }
}

int edit_input_line(InputField* field) {
    if (!field || !field->window || !field->text) return KEY_ESC;
    Editor e{};
    e.field = field;
    e.w = field->window;
    // Capped at 1023 so that the text and its terminator fit the work buffer. The caller's buffer
    // needs room for max_length characters and a terminator.
    e.max = field->max_length < 0 ? 0 : field->max_length > WORK_SIZE - 1 ? WORK_SIZE - 1 : field->max_length;
    e.width = field->width < 1 ? 1 : field->width;
    snprintf(e.text, sizeof e.text, "%.*s", e.max, field->text);
    e.length = (int)strlen(e.text);
    e.position = e.length;
    e.field_cell = e.w->cursor;
    e.insert = true;
    uint8_t saved_attr = e.w->attribute;
    e.w->attribute = window_settings().input_attr;
    console_cursor(4);
    bool replace = field->flags & INPUT_REPLACE;
    int result = KEY_ESC;
    for (;;) {
        draw(e, true);
        KeyEvent key{};
        MouseEvent mouse{};
        int r = window_get_key(e.w, &key, &mouse, GETKEY_WAIT | GETKEY_CURSOR);
        if (r == 0) {
            if (!console_input_open()) break; // no keys will come: as Esc
            // While another window takes the input, the pause keeps this loop from spinning.
            if (window_top_input() != e.w) sleep_ms(20);
            continue;
        }
        if (r != 1) continue;
        uint32_t code = key_code(key);
        if (code == KEY_F1 && console_hooks().help) {
            int cursor = e.w->cursor;
            console_cursor(1);
            console_hooks().help(e.w);
            console_cursor(e.insert ? 4 : 0);
            e.w->cursor = cursor;
            continue;
        }
        bool plain = !(key.flags & KEY_EXTENDED);
        // The editing keys skip the filter, so a digits-only field can still be corrected,
        // accepted or left.
        if (plain && code != KEY_ESC && code != KEY_BACKSPACE && code != KEY_ENTER && code != 0x7F &&
            !filter_passes(field->filter, (uint8_t)code))
            continue; // ignored: a refused key is not the first key either
        // Only the first accepted key can replace the old text. An arrow key, for example, clears
        // the flag and keeps the text for editing; the help key leaves the flag set.
        if (replace && plain && code >= 0x20 && code <= 0x7E) {
            e.length = e.position = e.view = 0;
            e.text[0] = 0;
        }
        replace = false;
        if (apply(e, key)) {
            result = (int)code;
            break;
        }
    }
    if (result == KEY_ENTER) memcpy(field->text, e.text, (size_t)e.length + 1);
    // The last draw shows the caller's buffer from its start, so Enter leaves the new text and Esc
    // the old one, with the markers wiped. It must come before the attribute is put back.
    e.position = e.view = 0;
    draw(e, false);
    window_flush(e.w);
    e.w->attribute = saved_attr;
    console_cursor(1);
    return result;
}

void message_box_wait_key(const char* format, ...) {
    char text[80];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Without a console or window stack the message goes to stderr and nothing waits.
    if (!console_active() || !window_background()) {
        fprintf(stderr, "%s\n", text);
        return;
    }
    int length = (int)strlen(text);
    // The box is 2h + 5 columns wide. A text of 30 gives h = 15 and columns 23 to 57, which is 35
    // wide with 32 cells for text. The minimum of 12 leaves room for the prompt.
    int h = (length + 1) / 2;
    if (h < 12) h = 12;
    // Columns 38 - h to 42 + h must stay on the screen; a longer text is cut at the frame.
    if (h > 37) h = 37;
    ConsoleWindow* w =
        window_create(7, 38 - h, 10, 42 + h, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 50);
    if (!w) return;
    window_set_attr(w, window_settings().list_attr);
    window_goto_abs(w, 2, 3);
    window_puts_units(w, text, w->width - 3);
    window_goto_abs(w, 3, h - 4);
    window_puts(w, "Whack a key.", 0);
    KeyEvent key{};
    window_get_key(w, &key, nullptr, GETKEY_WAIT);
    window_close(w);
}
