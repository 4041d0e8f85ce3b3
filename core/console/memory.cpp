// Memory back end: an 80x25 picture of what reached the console, and a key queue that tests fill.
#include "core/console/console_internal.h"

#include <cstring>

namespace {

// Keeps the console as plain arrays that can be read back, and turns pushed keys and mouse events
// into queue records. Output arrives through the function table memory_backend, and the
// console_memory functions read the result or push input. All state is file-wide, so there is one
// picture, and memory_open resets it.
uint8_t chars[CONSOLE_ROWS * CONSOLE_COLUMNS];
uint8_t attrs[CONSOLE_ROWS * CONSOLE_COLUMNS];
int cursor_row, cursor_column, cursor_visible;
char title[257];
// Counts write calls, not cells, so it shows into how many spans an update was split.
long span_writes;

int memory_open(const char* t) {
    memset(chars, ' ', sizeof chars);
    memset(attrs, 7, sizeof attrs);
    cursor_row = cursor_column = 0;
    cursor_visible = 1;
    span_writes = 0;
    // strncpy adds no terminator when the text fills all 256 bytes; the next line does.
    strncpy(title, t, sizeof title - 1);
    title[sizeof title - 1] = 0;
    // Open but not blocking, so a reader finding no keys returns instead of hanging.
    key_queue_reset(1, 0);
    return 1;
}

void memory_close() {
    key_queue_reset(0, 0);
}

// The offset indexes source and picture alike, so c and a are whole-screen arrays, not just the
// span. Nothing is range-checked: offset + length must stay within the screen. Attributes keep
// only their low byte.
void memory_write(const uint8_t* c, const uint16_t* a, int offset, int length) {
    span_writes++;
    for (int i = offset; i < offset + length; i++) {
        chars[i] = c[i];
        attrs[i] = (uint8_t)a[i];
    }
}

void memory_cursor_to(int row, int column, int) {
    cursor_row = row;
    cursor_column = column;
}

void memory_cursor_shape(int visible, int) {
    cursor_visible = visible;
}

void memory_mouse_reports(int) {}

bool inside(int row, int column) {
    return row >= 0 && row < CONSOLE_ROWS && column >= 0 && column < CONSOLE_COLUMNS;
}

void push(uint8_t flags, uint32_t code) {
    KeyRecord r{};
    r.kind = 1;
    r.key.flags = flags;
    r.key.code = code;
    key_queue_push(r);
}

void memory_set_title(const char* t) {
    strncpy(title, t, sizeof title - 1);
    title[sizeof title - 1] = 0;
}

} // namespace

// The entries are matched by position and must follow the member order of ConsoleBackend.
const ConsoleBackend memory_backend = {memory_open,      memory_close,        memory_write,
                                       memory_cursor_to, memory_cursor_shape, memory_mouse_reports,
                                       memory_set_title};

// Returns 0 outside the screen, which differs from a blank cell, a space.
uint8_t console_memory_char(int row, int column) {
    return inside(row, column) ? chars[row * CONSOLE_COLUMNS + column] : 0;
}

uint8_t console_memory_attr(int row, int column) {
    return inside(row, column) ? attrs[row * CONSOLE_COLUMNS + column] : 0;
}

// Always the full width with trailing blanks; a row off the screen gives an empty string.
std::string console_memory_row(int row) {
    if (row < 0 || row >= CONSOLE_ROWS) return std::string();
    return std::string((const char*)chars + row * CONSOLE_COLUMNS, CONSOLE_COLUMNS);
}

int console_memory_cursor_row() {
    return cursor_row;
}
int console_memory_cursor_column() {
    return cursor_column;
}
int console_memory_cursor_visible() {
    return cursor_visible;
}
const char* console_memory_title() {
    return title;
}
long console_memory_span_writes() {
    return span_writes;
}

void console_memory_push_key(uint8_t flags, uint32_t code) {
    push(flags, code);
}

// Each byte becomes one plain key and no escape sequence is decoded: "\x1b[A" arrives as three
// keys.
void console_memory_push_text(const char* text) {
    for (const uint8_t* p = (const uint8_t*)text; *p; p++)
        push(0, *p);
}

// The event is queued regardless of report_mouse; console_read_key discards it while that hook
// setting is off.
void console_memory_push_mouse(uint8_t column, uint8_t row, uint8_t button) {
    KeyRecord r{};
    r.kind = 2;
    r.mouse.column = column;
    r.mouse.row = row;
    r.mouse.button = button;
    key_queue_push(r);
}
