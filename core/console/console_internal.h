// Inside the console: the back end interface, the key queue and the code page tables.
#pragma once

#include "core/console/console.h"
#include "core/os/os.h"

#include <cstddef>
#include <cstdint>

// A back end shows the shadow screen somewhere. open returns 1 when it is there.
struct ConsoleBackend {
    int (*open)(const char* title);
    void (*close)();
    // length cells from offset of both planes; the console's own position follows the planes' layout.
    void (*write)(const uint8_t* chars, const uint16_t* attrs, int offset, int length);
    // now 0: only remember the place (the next write leaves the cursor there).
    void (*cursor_to)(int row, int column, int now);
    void (*cursor_shape)(int visible, int large);
    void (*mouse_reports)(int on);
    void (*set_title)(const char* title);
};

extern const ConsoleBackend terminal_backend;
extern const ConsoleBackend memory_backend;

// Terminal back end set-up chosen before console_init.
int terminal_prepare_auto();                      // 1 when a controlling terminal fits
void terminal_prepare_fds(int in_fd, int out_fd); // explicit descriptors

// Screen output lock (second of the pair) and a whole-screen rewrite after a resize.
CriticalSection& screen_output_lock();
void console_redraw_all();
// Switches the terminal's mouse reports (the mouse hook wants them).
void console_mouse_reports(int on);

// One input event: kind 1 key, 2 mouse.
struct KeyRecord {
    uint8_t kind;
    KeyEvent key;
    MouseEvent mouse;
};

// blocking: a waiting reader sleeps until a key comes or the queue is closed; otherwise an empty
// queue answers at once.
void key_queue_reset(int open, int blocking);
void key_queue_push(const KeyRecord& record);
void key_queue_close();
int key_queue_pop(KeyRecord* record, int wait);
int key_queue_alive();

// Code page 437 shown as Unicode (0x00 as a blank), and back.
extern const uint16_t cp437_unicode[256];
int cp437_to_utf8(uint8_t ch, char* out);    // 1-3 bytes
int cp437_from_unicode(uint32_t code_point); // -1 when the code page has no such character

// window_puts without the padding: at most limit units (0 no limit); returns the units used.
int window_puts_units(ConsoleWindow* window, const char* text, int limit);
