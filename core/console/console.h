// Console screen of tavw and tavcfg: the 80x25 shadow screen, a stack of framed windows with their own
// cells, and key reading. Cells are code page 437 bytes with PC colour attributes (background << 4 |
// foreground). The screen goes to one of three back ends: a terminal, memory (tests) or none (headless,
// where console_init fails and nothing waits for a key). The widgets are in widgets.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------------------------------
// Shadow screen

struct ShadowScreen {
    uint8_t* chars;     // rows x columns characters
    uint16_t* attrs;    // rows x columns console attribute words
    uint8_t rows;       // 25
    uint8_t columns;    // 80
    int output;         // back end kind in use (CONSOLE_BACKEND_...)
    int position;       // output position, a cell offset into both planes
    int saved_position; // console_cursor mode 2 keeps it, mode 3 restores it
    int dirty_low;      // lowest modified cell since the last write; empty when above dirty_high
    int dirty_high;     // highest modified cell
    uint16_t attribute; // current console attribute for further output
    uint8_t region_top, region_left, region_bottom, region_right; // text region, 0-based inclusive
    char saved_title[257]; // title found at start; empty when it cannot be read (a terminal)
    uint8_t has_saved_title;
    uint8_t cursor_visible;
    uint8_t filler_graphic; // shown in the empty part of an input field with graphic frames
    uint8_t filler_plain;   // the same with plain-character frames
};

enum : int {
    CONSOLE_ROWS = 25,
    CONSOLE_COLUMNS = 80,
};

// Back ends. Auto takes the terminal when the process has a controlling terminal whose TERM is set and
// not "dumb"; otherwise console_init fails.
enum : int {
    CONSOLE_BACKEND_AUTO = 0,
    CONSOLE_BACKEND_TERMINAL = 1,
    CONSOLE_BACKEND_MEMORY = 2,
    CONSOLE_BACKEND_NONE = 3,
};

// Chooses the back end of the next console_init (default auto).
void console_use_backend(int kind);
// The next console_init uses the terminal back end over these descriptors (not closed by the console);
// in_fd may be -1 for no input. Non-terminal descriptors get no termios changes and an 80x25 size.
void console_use_terminal_fds(int in_fd, int out_fd);

// 1 when the console is on, 0 when there is none (the program then runs headless).
int console_init(const char* title);
void console_shutdown();
// The terminal's (window) title from now on.
void console_set_title(const char* title);
// 1 between a successful console_init and console_shutdown.
int console_active();
ShadowScreen* console_shadow();

void console_set_attr(uint16_t attribute);
void console_write_span(int offset, int length);
void console_sync_cursor();
void console_set_cursor(int row, int column);
// 0 show a thin cursor, 1 hide it, 2 save the output position, 3 restore it and move the cursor there,
// 4 show a large cursor (leaves the cursor-visible flag alone).
void console_cursor(int mode);
void console_clear_region();
void console_clear_to_eol();

// Restores the terminal (modes, termios) with async-signal-safe calls only; for crash handlers. Does
// nothing when no terminal is held.
void console_emergency_restore();

// ---------------------------------------------------------------------------------------------------
// Windows

struct ConsoleWindow {
    uint8_t top, left;                 // screen position of the top left corner, 1-based
    uint8_t height, width;             // frame included
    uint8_t inner_top, inner_left;     // text region origin in the cell buffer, 0-based
    uint8_t inner_height, inner_width; // text region size
    uint8_t* cells;                    // height x width pairs of character and attribute
    int cursor;                        // next cell to write (cell index; height x width is past the end)
    int dirty_end;                     // end of the modified range (exclusive)
    int dirty_start;                   // start of the modified range; empty when not below dirty_end
    int saved_cursor;                  // widgets keep the cursor here while they redraw
    uint8_t* visibility;               // one byte per cell, 1 when no window above covers it
    uint16_t hotkey;                   // KeyEvent code form (character, or scan code << 8); 0 none
    ConsoleWindow* above;
    ConsoleWindow* below;
    uint8_t flags; // WINDOW_HIDDEN, WINDOW_NO_INPUT, WINDOW_NO_HOTKEYS, WINDOW_LITERAL
    uint8_t attribute;
    uint8_t group;
    void* spare; // tavcfg's list of mouse hot spots
};

enum : uint8_t {
    WINDOW_HIDDEN = 0x01,
    WINDOW_NO_INPUT = 0x02,
    WINDOW_NO_HOTKEYS = 0x04,
    WINDOW_LITERAL = 0x08,
};

// Creation flags of window_create.
enum : uint32_t {
    WINDOW_CREATE_ON_TOP = 1,
    WINDOW_CREATE_NO_INPUT = 2,
    WINDOW_CREATE_NO_HOTKEYS = 4,
    WINDOW_CREATE_LITERAL = 8,
};

// Process-wide look of windows and widgets; the console start sets them from the configuration.
struct WindowSettings {
    uint8_t graphic_frames = 1; // 0: frames of "+-|"
    uint8_t frame_style = 0;    // 0 double lines, 1 single lines
    uint8_t frame_foreground = 7;
    uint8_t frame_background = 0;
    uint8_t input_attr = 0x71;        // input field
    uint8_t list_attr = 0x07;         // list and message box
    uint8_t list_highlight = 0x0A;    // selected list item
    uint8_t display_highlight = 0x07; // selected item of a display-only list
};
WindowSettings& window_settings();

void window_system_init();
ConsoleWindow* window_background();
ConsoleWindow* window_top();
// Rows and columns 1-based and inclusive; corners outside the screen are clipped, and null comes back
// when nothing of the window is left.
ConsoleWindow* window_create(int top, int left, int bottom, int right, uint16_t hotkey, uint32_t flags,
                             uint8_t group);
void window_close(ConsoleWindow* window);
void windows_close_all();

void window_set_region(ConsoleWindow* window, int top, int left, int bottom, int right);
void window_goto(ConsoleWindow* window, int row, int column);
void window_goto_abs(ConsoleWindow* window, int row, int column);
void window_set_attr(ConsoleWindow* window, uint8_t attribute);
// Text with colour escapes: a backquote and a byte sets that attribute, two backquotes go back to the
// one before, a backquote and "~" does nothing. width 0: no limit; else exactly width units, padded.
void window_puts(ConsoleWindow* window, const char* text, int width);
void window_printf(ConsoleWindow* window, const char* format, ...) __attribute__((format(printf, 2, 3)));
void window_put_repeat(ConsoleWindow* window, uint8_t character, int n);
void window_put_char_tracked(ConsoleWindow* window, uint8_t character);
void window_put_char(ConsoleWindow* window, uint8_t character);
void window_mark_dirty_start(ConsoleWindow* window);
void window_mark_dirty_end(ConsoleWindow* window);
void window_scroll_up(ConsoleWindow* window);
void window_flush(ConsoleWindow* window);

// The caller holds the window-list lock.
void windows_recompute_visibility();
void windows_redraw();
void window_group_to_front(ConsoleWindow* window);
int top_window_in_group(uint8_t group);

// The two locks of the stack, always taken list first. Both are re-entrant.
void window_list_lock();
void window_list_unlock();

// ---------------------------------------------------------------------------------------------------
// Keys

struct KeyEvent {
    uint8_t flags; // KEY_EXTENDED: code is a keyboard scan code
    uint32_t code; // character 0-255, or scan code
};

enum : uint8_t { KEY_EXTENDED = 0x01 };

// Codes in the compared form (extended keys as scan code << 8).
enum : uint32_t {
    KEY_ENTER = 0x0D,
    KEY_ESC = 0x1B,
    KEY_BACKSPACE = 0x08,
    KEY_TAB = 0x09,
    KEY_SHIFT_TAB = 0x0F00,
    KEY_UP = 0x4800,
    KEY_DOWN = 0x5000,
    KEY_LEFT = 0x4B00,
    KEY_RIGHT = 0x4D00,
    KEY_HOME = 0x4700,
    KEY_END = 0x4F00,
    KEY_PGUP = 0x4900,
    KEY_PGDN = 0x5100,
    KEY_INSERT = 0x5200,
    KEY_DELETE = 0x5300,
    KEY_F1 = 0x3B00, // F2-F10 follow at steps of 0x100
    KEY_F10 = 0x4400,
    KEY_ALT_T = 0x1400,
    KEY_ALT_X = 0x2D00,
    KEY_ALT_E = 0x1200,
    KEY_ALT_F = 0x2100,
    KEY_ALT_S = 0x1F00,
    KEY_ALT_Q = 0x1000,
    KEY_ALT_D = 0x2000,
    KEY_ALT_R = 0x1300,
};

// The compared form of a key.
inline uint32_t key_code(const KeyEvent& key) {
    return (key.flags & KEY_EXTENDED) ? key.code << 8 : key.code;
}

struct MouseEvent {
    uint8_t column; // 1-based
    uint8_t row;    // 1-based
    uint8_t button; // 1 while the left, second or third button is down
};

// 0 no key, 1 a key, 2 a mouse event (only with the mouse hook). Waiting returns 0 only when no key can
// come any more (no console, input closed, an empty memory queue).
int console_read_key(int wait, KeyEvent* key, MouseEvent* mouse);
// 1 while keys can still arrive (a waiting read may block).
int console_input_open();
// A wake notified whenever a key arrives or the input closes, so that a thread can wait for keys together
// with other things (null: none).
struct Wake;
void console_set_key_wake(Wake* wake);

// Flags of window_get_key.
enum : uint32_t {
    GETKEY_WAIT = 1,
    GETKEY_CURSOR = 2,
    GETKEY_NO_FLUSH = 4,
};
int window_get_key(ConsoleWindow* window, KeyEvent* key, MouseEvent* mouse, uint32_t flags);
// The topmost window that takes input, or null.
ConsoleWindow* window_top_input();

// Hooks of the configuration program; tavw installs none. Null members do nothing.
struct ConsoleHooks {
    void (*input_open)();                          // first key read
    int (*play)(KeyEvent* key, MouseEvent* mouse); // playback: 1 key, 2 mouse, 0 ended (live input follows)
    void (*record)(int kind, const KeyEvent* key, const MouseEvent* mouse); // every event delivered
    uint8_t report_mouse; // mouse events become result 2 (otherwise skipped)
    int (*hotspot_hit)(ConsoleWindow* window, const MouseEvent* mouse, KeyEvent* key); // 1: it is a key
    void (*hotspots_free)(ConsoleWindow* window);                                      // window_close
    void (*help)(ConsoleWindow* window); // F1 in the list box and the line editor
};
void console_set_hooks(const ConsoleHooks* hooks);
const ConsoleHooks& console_hooks();

// ---------------------------------------------------------------------------------------------------
// Memory back end, for tests: what reached the console, and injected keys.

uint8_t console_memory_char(int row, int column);
uint8_t console_memory_attr(int row, int column);
std::string console_memory_row(int row); // the 80 character bytes of a row
int console_memory_cursor_row();
int console_memory_cursor_column();
int console_memory_cursor_visible();
const char* console_memory_title();
long console_memory_span_writes(); // console_write_span calls so far
void console_memory_push_key(uint8_t flags, uint32_t code);
void console_memory_push_text(const char* text); // plain keys, one per byte
void console_memory_push_mouse(uint8_t column, uint8_t row, uint8_t button);
