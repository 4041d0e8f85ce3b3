// The window stack: framed windows with their own cells, linked from the top down to the full-screen
// background; visibility decides which cells of each window reach the shadow screen.
#include "core/console/console_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps the windows in a doubly linked list from the top down to the background, each window
// owning a buffer of character and attribute pairs and one visibility byte per cell. Creating,
// closing or raising a window takes the list lock, relinks it and recomputes visibility, which
// marks the windows that still show as dirty and flushes them through the shadow screen to the
// console. The list lock is taken before the output lock, and both are entered again by the thread
// that already holds them, so they have to be re-entrant. window_system_init belongs before other
// windows, because it links the background on top of whatever is there.
ConsoleWindow* top = nullptr;
ConsoleWindow* background = nullptr;
WindowSettings settings;

// Built on the first call, so it can be entered whatever the order in which the program's static
// objects are constructed.
CriticalSection& list_lock() {
    static CriticalSection* lock = new CriticalSection; // outlives the exit handlers
    return *lock;
}

int cell_count(const ConsoleWindow* w) {
    return w->height * w->width;
}

// A cell is two bytes, character then attribute, so cell 5 occupies bytes 10 and 11.
void set_cell(ConsoleWindow* w, int index, uint8_t ch, uint8_t attr) {
    w->cells[2 * index] = ch;
    w->cells[2 * index + 1] = attr;
}

struct FrameChars {
    uint8_t top_left, top_right, bottom_left, bottom_right, horizontal, vertical;
};

FrameChars frame_chars() {
    if (!settings.graphic_frames) return {'+', '+', '+', '+', '-', '|'};
    if (settings.frame_style == 1) return {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
    return {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};
}

// Fills the whole buffer, blanks inside the frame included, so earlier text is lost. Where edges
// coincide the first row and the left column win: a window one column wide gets only left corners,
// with verticals between them.
void draw_frame(ConsoleWindow* w) {
    FrameChars f = frame_chars();
    uint8_t a = w->attribute;
    int h = w->height, wd = w->width;
    for (int r = 0; r < h; r++) {
        for (int c = 0; c < wd; c++) {
            bool first = r == 0, last = r == h - 1, left = c == 0, right = c == wd - 1;
            uint8_t ch = ' ';
            if (first || last) {
                if (left)
                    ch = first ? f.top_left : f.bottom_left;
                else if (right)
                    ch = first ? f.top_right : f.bottom_right;
                else
                    ch = f.horizontal;
            } else if (left || right) {
                ch = f.vertical;
            }
            set_cell(w, r * wd + c, ch, a);
        }
    }
}

// Clears the window's own links, so a walk over the list must read below before it unlinks the
// window it stands on.
void unlink(ConsoleWindow* w) {
    if (top == w) top = w->below;
    if (w->above) w->above->below = w->below;
    if (w->below) w->below->above = w->above;
    w->above = w->below = nullptr;
}

void link_on_top(ConsoleWindow* w) {
    w->below = top;
    w->above = nullptr;
    if (top) top->above = w;
    top = w;
}

void link_below(ConsoleWindow* w, ConsoleWindow* anchor) {
    w->above = anchor;
    w->below = anchor->below;
    if (anchor->below) anchor->below->above = w;
    anchor->below = w;
}

// A window other than the top has a neighbour above it, and going below that neighbour is the same
// as going above the anchor. The top has none, hence its own case.
void link_above(ConsoleWindow* w, ConsoleWindow* anchor) {
    if (anchor == top) {
        link_on_top(w);
        return;
    }
    link_below(w, anchor->above);
}

// The corners are 1-based and inclusive, so rows 5 to 10 give a height of 6. Positions and sizes
// are stored in single bytes, so the caller clips the corners to the screen first.
ConsoleWindow* allocate(int top_row, int left, int bottom, int right, uint16_t hotkey) {
    ConsoleWindow* w = (ConsoleWindow*)calloc(1, sizeof(ConsoleWindow));
    w->top = (uint8_t)top_row;
    w->left = (uint8_t)left;
    w->height = (uint8_t)(bottom - top_row + 1);
    w->width = (uint8_t)(right - left + 1);
    w->inner_height = w->height;
    w->inner_width = w->width;
    w->hotkey = hotkey;
    w->cells = (uint8_t*)calloc((size_t)cell_count(w), 2);
    w->visibility = (uint8_t*)calloc((size_t)cell_count(w), 1);
    // Start at the cell count and end at 0 is the empty dirty range: a loop from start to end does
    // nothing.
    w->dirty_start = cell_count(w);
    w->dirty_end = 0;
    return w;
}

// The window must be out of the list by now. The hotspots hook runs first, while the window it is
// given still exists.
void release(ConsoleWindow* w) {
    const ConsoleHooks& hooks = console_hooks();
    if (w->spare && hooks.hotspots_free) hooks.hotspots_free(w);
    free(w->cells);
    free(w->visibility);
    free(w);
}

} // namespace

WindowSettings& window_settings() {
    return settings;
}

void window_list_lock() {
    cs_enter(&list_lock());
}
void window_list_unlock() {
    cs_leave(&list_lock());
}

void window_system_init() {
    cs_enter(&list_lock());
    // A second call changes nothing while a background exists; after windows_close_all a new one
    // is made.
    if (!background) {
        ConsoleWindow* w = allocate(1, 1, CONSOLE_ROWS, CONSOLE_COLUMNS, 0);
        for (int i = 0; i < cell_count(w); i++) {
            set_cell(w, i, ' ', 7);
            w->visibility[i] = 1;
        }
        w->attribute = 7;
        w->inner_top = 1;
        w->inner_height = CONSOLE_ROWS - 1;
        background = w;
        link_on_top(w);
    }
    cs_leave(&list_lock());
}

ConsoleWindow* window_background() {
    return background;
}
ConsoleWindow* window_top() {
    return top;
}

ConsoleWindow* window_create(int top_row, int left, int bottom, int right, uint16_t hotkey, uint32_t flags,
                             uint8_t group) {
    // Every window lies inside the screen: the visibility map and the shadow planes have no more.
    if (top_row < 1) top_row = 1;
    if (left < 1) left = 1;
    if (bottom > CONSOLE_ROWS) bottom = CONSOLE_ROWS;
    if (right > CONSOLE_COLUMNS) right = CONSOLE_COLUMNS;
    if (bottom < top_row || right < left) return nullptr;
    ConsoleWindow* w = allocate(top_row, left, bottom, right, hotkey);
    // The background colour goes in the high four bits: background 1 and foreground 0x0E give
    // 0x1E.
    w->attribute = (uint8_t)(settings.frame_background << 4 | settings.frame_foreground);
    draw_frame(w);
    w->dirty_start = 0;
    w->dirty_end = cell_count(w);
    // The cursor starts one past the last cell, so it stands on no cell until it is moved.
    w->cursor = cell_count(w);

    cs_enter(&list_lock());
    // A window not asked to be on top never covers a foreign group: it goes right below a top
    // window of its own group, otherwise right above the background. The background is excluded
    // from the group test because it has group 0 itself, and a group 0 window would otherwise
    // vanish beneath it.
    if ((flags & WINDOW_CREATE_ON_TOP) || !top)
        link_on_top(w);
    else if (top != background && top->group == group)
        link_below(w, top);
    else if (background)
        link_above(w, background);
    else
        link_on_top(w);
    // The window counts as hidden until the recomputation below finds a cell of it that shows.
    w->flags = (uint8_t)(WINDOW_HIDDEN | (flags & (WINDOW_NO_INPUT | WINDOW_NO_HOTKEYS | WINDOW_LITERAL)));
    w->group = group;
    windows_recompute_visibility();
    cs_leave(&list_lock());
    return w;
}

void window_close(ConsoleWindow* w) {
    if (!w) return;
    cs_enter(&list_lock());
    unlink(w);
    // Without this, window_background would return freed memory and window_system_init would not
    // build a new background.
    if (w == background) background = nullptr;
    release(w);
    windows_recompute_visibility();
    cs_leave(&list_lock());
}

// Leaves the screen as it is, since no window remains to be drawn.
void windows_close_all() {
    cs_enter(&list_lock());
    while (top) {
        ConsoleWindow* w = top;
        unlink(w);
        release(w);
    }
    background = nullptr;
    cs_leave(&list_lock());
}

// Walks from the top down and gives each screen cell to the first window that covers it. A window
// that gets no cell is marked hidden; the others are redrawn whole, which is how a cell uncovered
// by closing or moving a window gets its content back.
void windows_recompute_visibility() {
    static uint8_t taken[CONSOLE_ROWS * CONSOLE_COLUMNS];
    cs_enter(&list_lock());
    // Held across the walk so that no flush of another thread reads a map half rewritten.
    cs_enter(&screen_output_lock());
    memset(taken, 0, sizeof taken);
    for (ConsoleWindow* w = top; w; w = w->below) {
        int shown = 0;
        for (int r = 0; r < w->height; r++) {
            for (int c = 0; c < w->width; c++) {
                // Window positions are 1-based and the map is 0-based: the first cell of a window
                // at row 3, column 5 is 2 * 80 + 4 = 164 on an 80-column screen.
                int at = (w->top - 1 + r) * CONSOLE_COLUMNS + (w->left - 1 + c);
                int i = r * w->width + c;
                w->visibility[i] = !taken[at];
                shown |= !taken[at];
                taken[at] = 1;
            }
        }
        if (!shown) {
            w->flags |= WINDOW_HIDDEN;
            continue;
        }
        w->flags &= (uint8_t)~WINDOW_HIDDEN;
        // The whole window is marked, because cells that were covered until now may not be in its
        // dirty range.
        w->dirty_start = 0;
        w->dirty_end = cell_count(w);
        window_flush(w);
    }
    cs_leave(&screen_output_lock());
    cs_leave(&list_lock());
}

void windows_redraw() {
    cs_enter(&list_lock());
    if (top) windows_recompute_visibility();
    cs_leave(&list_lock());
}

void window_flush(ConsoleWindow* w) {
    if (!w) return;
    ShadowScreen* s = console_shadow();
    // A hidden window keeps its dirty range, and it is redrawn whole when it shows again. With no
    // shadow screen there is nothing to draw to, so the range is dropped.
    if ((w->flags & WINDOW_HIDDEN) || !s) {
        if (!s) {
            w->dirty_start = cell_count(w);
            w->dirty_end = 0;
        }
        return;
    }
    cs_enter(&screen_output_lock());
    int start = w->dirty_start < 0 ? 0 : w->dirty_start;
    int end = w->dirty_end > cell_count(w) ? cell_count(w) : w->dirty_end;
    bool in_run = false;
    for (int i = start; i < end; i++) {
        int r = i / w->width, c = i % w->width;
        // The next row of the window does not follow on the screen, so a run never passes the end
        // of a row.
        if (c == 0) in_run = false;
        if (!w->visibility[i]) {
            in_run = false;
            continue;
        }
        int at = (w->top - 1 + r) * CONSOLE_COLUMNS + (w->left - 1 + c);
        if (!in_run) {
            // The output position, and the console cursor with it, go to the start of each run.
            s->position = at;
            if (at < s->dirty_low) s->dirty_low = at;
            in_run = true;
        }
        s->attribute = w->cells[2 * i + 1];
        s->chars[at] = w->cells[2 * i];
        s->attrs[at] = s->attribute;
        if (at > s->dirty_high) s->dirty_high = at;
    }
    // One span covers everything from the lowest to the highest changed cell. Cells in between
    // that belong to other windows are sent again from the shadow screen, which holds their
    // current content.
    if (s->dirty_low <= s->dirty_high) {
        console_write_span(s->dirty_low, s->dirty_high - s->dirty_low + 1);
        s->dirty_low = CONSOLE_ROWS * CONSOLE_COLUMNS;
        s->dirty_high = 0;
    }
    w->dirty_start = cell_count(w);
    w->dirty_end = 0;
    cs_leave(&screen_output_lock());
}

void window_group_to_front(ConsoleWindow* w) {
    // The background stays at the bottom, whatever group is raised.
    if (!w || w == background) return;
    cs_enter(&list_lock());
    bool moved = false;
    if (top && top->group == w->group) {
        if (w != top) {
            unlink(w);
            link_on_top(w);
            moved = true;
        }
    } else {
        // Each member found goes on top, which reverses the order within the group. Moved windows
        // land above the walk, so none is visited twice, and next is read first because unlink
        // clears the links.
        for (ConsoleWindow* x = top; x;) {
            ConsoleWindow* next = x->below;
            if (x->group == w->group && x != background) {
                unlink(x);
                link_on_top(x);
                moved = true;
            }
            x = next;
        }
        // The requested window ends on top even when another member of its group was moved last.
        if (w != top) {
            unlink(w);
            link_on_top(w);
            moved = true;
        }
    }
    if (moved) windows_recompute_visibility();
    cs_leave(&list_lock());
}

int top_window_in_group(uint8_t group) {
    cs_enter(&list_lock());
    int r = top && top->group == group;
    cs_leave(&list_lock());
    return r;
}

// Goes by the input flag alone, so a hidden window can be returned. The result is null when no
// window in the list takes input.
ConsoleWindow* window_top_input() {
    cs_enter(&list_lock());
    ConsoleWindow* w = top;
    while (w && (w->flags & WINDOW_NO_INPUT))
        w = w->below;
    cs_leave(&list_lock());
    return w;
}
