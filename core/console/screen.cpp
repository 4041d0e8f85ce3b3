// The shadow screen: one 80x25 copy of what the console shows, written to the back end in spans.
#include "core/console/console_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Holds the characters and attributes of the whole screen in memory and hands spans of them to the
// chosen back end. The back end is picked first, console_init opens it and sets up the shadow, and
// console_shutdown blanks the screen and closes it. Calls that reach the back end take
// screen_output_lock and do nothing while there is no shadow. They also call each other with the
// lock held, as console_shutdown does with console_cursor, so the lock has to allow the same
// thread in again.
ShadowScreen shadow_record;
ShadowScreen* shadow = nullptr;
const ConsoleBackend* backend = nullptr;
int chosen_kind = CONSOLE_BACKEND_AUTO;
int chosen_in_fd = -1, chosen_out_fd = -1;

const int CELLS = CONSOLE_ROWS * CONSOLE_COLUMNS;

// Low at 2000 and high at 0 stand for an empty range, as no cell lies between them.
void span_empty() {
    shadow->dirty_low = CELLS;
    shadow->dirty_high = 0;
}

// Blanks cells [from, to) with the current attribute and writes them.
void blank_cells(int from, int to) {
    if (from < 0) from = 0;
    if (to > CELLS) to = CELLS;
    if (from >= to) return;
    for (int i = from; i < to; i++) {
        shadow->chars[i] = ' ';
        shadow->attrs[i] = shadow->attribute;
    }
    // Goes to the back end at once and leaves the dirty range as it was.
    console_write_span(from, to - from);
}

} // namespace

CriticalSection& screen_output_lock() {
    static CriticalSection* lock = new CriticalSection; // outlives the exit handlers
    return *lock;
}

void console_use_backend(int kind) {
    chosen_kind = kind;
}

void console_use_terminal_fds(int in_fd, int out_fd) {
    chosen_kind = CONSOLE_BACKEND_TERMINAL;
    chosen_in_fd = in_fd;
    chosen_out_fd = out_fd;
}

namespace {

// An external program may have written over the screen.
void take_back_screen() {
    if (console_active()) {
        // Mode 1 hides the cursor, which the other program may have left visible.
        console_cursor(1);
        windows_redraw();
    }
}

} // namespace

int console_init(const char* title) {
    // Registered before it is known whether a screen opens, which is why take_back_screen asks
    // console_active first.
    spawn_hook_add(nullptr, take_back_screen);
    cs_enter(&screen_output_lock());
    // A second call while the screen is open succeeds but keeps the present back end and title.
    if (shadow) {
        cs_leave(&screen_output_lock());
        return 1;
    }
    const ConsoleBackend* chosen = nullptr;
    int kind = chosen_kind;
    if (kind == CONSOLE_BACKEND_MEMORY) {
        chosen = &memory_backend;
    } else if (kind == CONSOLE_BACKEND_TERMINAL && chosen_out_fd >= 0) {
        terminal_prepare_fds(chosen_in_fd, chosen_out_fd);
        chosen = &terminal_backend;
    } else if (kind == CONSOLE_BACKEND_AUTO || kind == CONSOLE_BACKEND_TERMINAL) {
        // A terminal asked for without an output descriptor also ends up here. The kind is then
        // stored as terminal, so output does not hold the automatic choice.
        if (terminal_prepare_auto()) chosen = &terminal_backend;
        kind = CONSOLE_BACKEND_TERMINAL;
    }
    if (!chosen || !chosen->open(title ? title : "")) {
        // Headless: no screen, and no key will ever come.
        key_queue_reset(0, 0);
        cs_leave(&screen_output_lock());
        return 0;
    }
    backend = chosen;
    ShadowScreen* s = &shadow_record;
    memset(s, 0, sizeof *s);
    s->chars = (uint8_t*)malloc(CELLS);
    s->attrs = (uint16_t*)malloc(CELLS * sizeof(uint16_t));
    s->rows = CONSOLE_ROWS;
    s->columns = CONSOLE_COLUMNS;
    s->output = kind;
    s->region_bottom = CONSOLE_ROWS - 1;
    s->region_right = CONSOLE_COLUMNS - 1;
    s->cursor_visible = 1;
    s->filler_graphic = 0xFA;
    s->filler_plain = '.';
    s->attribute = 7;
    for (int i = 0; i < CELLS; i++) {
        s->chars[i] = ' ';
        s->attrs[i] = 7;
    }
    // Set only after the record and its arrays are filled, because console_active and
    // console_shadow look at this pointer without the lock. span_empty needs it too, so it
    // follows.
    shadow = s;
    span_empty();
    if (console_hooks().report_mouse) backend->mouse_reports(1);
    cs_leave(&screen_output_lock());
    return 1;
}

void console_shutdown() {
    cs_enter(&screen_output_lock());
    if (!shadow) {
        cs_leave(&screen_output_lock());
        return;
    }
    // The cursor, the blanking and the move to the corner go through the back end, so they must
    // come before the pointers are cleared.
    console_cursor(0);
    shadow->attribute = 7;
    blank_cells(0, CELLS);
    console_set_cursor(0, 0);
    const ConsoleBackend* b = backend;
    free(shadow->chars);
    free(shadow->attrs);
    // With the pointers null, an input thread that gets the lock next finds nothing to redraw and
    // can go on to be joined by close.
    shadow = nullptr;
    backend = nullptr;
    cs_leave(&screen_output_lock());
    // Outside the lock: the terminal's input thread may be waiting for it to redraw.
    b->close();
}

int console_active() {
    return shadow != nullptr;
}

ShadowScreen* console_shadow() {
    return shadow;
}

void console_set_attr(uint16_t attribute) {
    if (shadow) shadow->attribute = attribute;
}

void console_write_span(int offset, int length) {
    cs_enter(&screen_output_lock());
    if (shadow && backend) {
        // The part before the screen is cut off: offset -5 with length 20 writes 15 cells from
        // cell 0.
        if (offset < 0) {
            length += offset;
            offset = 0;
        }
        if (length > CELLS - offset) length = CELLS - offset;
        if (length > 0) backend->write(shadow->chars, shadow->attrs, offset, length);
    }
    cs_leave(&screen_output_lock());
}

void console_redraw_all() {
    cs_enter(&screen_output_lock());
    if (shadow && backend) backend->write(shadow->chars, shadow->attrs, 0, CELLS);
    cs_leave(&screen_output_lock());
}

void console_sync_cursor() {
    cs_enter(&screen_output_lock());
    // A position is row * 80 + column, so 165 is row 2, column 5, both counted from 0.
    if (shadow && backend)
        backend->cursor_to(shadow->position / CONSOLE_COLUMNS, shadow->position % CONSOLE_COLUMNS, 1);
    cs_leave(&screen_output_lock());
}

void console_set_cursor(int row, int column) {
    if (row < 0) row = 0;
    if (row >= CONSOLE_ROWS) row = CONSOLE_ROWS - 1;
    if (column < 0) column = 0;
    if (column >= CONSOLE_COLUMNS) column = CONSOLE_COLUMNS - 1;
    cs_enter(&screen_output_lock());
    if (shadow) {
        shadow->position = row * CONSOLE_COLUMNS + column;
        backend->cursor_to(row, column, 1);
    }
    cs_leave(&screen_output_lock());
}

// Modes 0 and 1 show and hide the cursor, and 4 shows the large one without changing
// cursor_visible. Modes 2 and 3 save and restore its position in a single slot, so a second save
// replaces the first.
void console_cursor(int mode) {
    cs_enter(&screen_output_lock());
    if (shadow) {
        switch (mode) {
        case 0:
            shadow->cursor_visible = 1;
            backend->cursor_shape(1, 0);
            break;
        case 1:
            shadow->cursor_visible = 0;
            backend->cursor_shape(0, 0);
            break;
        case 2:
            shadow->saved_position = shadow->position;
            break;
        case 3:
            shadow->position = shadow->saved_position;
            console_sync_cursor();
            break;
        case 4:
            backend->cursor_shape(1, 1);
            break;
        }
    }
    cs_leave(&screen_output_lock());
}

void console_clear_region() {
    cs_enter(&screen_output_lock());
    if (shadow) {
        // Bottom and right are inclusive, hence the + 1: row 2 with columns 10 to 69 blanks cells
        // 170 up to, but not including, 230.
        for (int r = shadow->region_top; r <= shadow->region_bottom; r++)
            blank_cells(r * CONSOLE_COLUMNS + shadow->region_left,
                        r * CONSOLE_COLUMNS + shadow->region_right + 1);
    }
    cs_leave(&screen_output_lock());
}

void console_clear_to_eol() {
    cs_enter(&screen_output_lock());
    if (shadow) {
        int row = shadow->position / CONSOLE_COLUMNS;
        // From position 165 this blanks cells 165 to 239, the rest of row 2; the cursor stays
        // where it is.
        blank_cells(shadow->position, (row + 1) * CONSOLE_COLUMNS);
    }
    cs_leave(&screen_output_lock());
}

void console_set_title(const char* title) {
    cs_enter(&screen_output_lock());
    if (shadow && backend) backend->set_title(title ? title : "");
    cs_leave(&screen_output_lock());
}

void console_mouse_reports(int on) {
    // A request made while no screen is open is dropped; console_init asks its hook and turns the
    // reports on itself.
    cs_enter(&screen_output_lock());
    if (shadow && backend) backend->mouse_reports(on);
    cs_leave(&screen_output_lock());
}
