// "input.rec": every key and mouse event tavcfg reads, with the program clock, recorded with "-rc" and
// played back with "-r".
#pragma once

#include "core/console/console.h"

#include <cstddef>
#include <cstdint>

// One event on file: u32 time (hundredths of a second since the start), u8 kind (1 key, 2 mouse),
// then a key as u8 flags and u32 code, or a mouse event as column, row (1-based) and button flag.
enum : size_t {
    INPUT_EVENT_TIME = 0,
    INPUT_EVENT_KIND = 4,
    INPUT_EVENT_DATA = 5,
    INPUT_KEY_EVENT_SIZE = 10,
    INPUT_MOUSE_EVENT_SIZE = 8,
};
enum : uint8_t { INPUT_KIND_KEY = 1, INPUT_KIND_MOUSE = 2 };

struct InputEvent {
    uint32_t time = 0;
    uint8_t kind = 0;
    KeyEvent key{};
    MouseEvent mouse{};
};

// The bytes of one event (10 or 8 written into out, which holds at least 10); 0 for another kind.
size_t input_event_encode(const InputEvent& event, uint8_t* out);
// One event from bytes; the bytes it took, 0 when they hold no whole event.
size_t input_event_decode(const uint8_t* bytes, size_t length, InputEvent* event);

// Hundredths of a second on the monotonic clock since the program started.
uint32_t program_clock();

// Opens the file for mode 1 (record: made 0600) or 2 (play back). A file that cannot be made or opened
// gives a message on standard error and live input. 1 opened, 0 not (or mode 0).
int input_open_file(int mode, const char* path);
void input_close_file();
// The console hooks: the first key read opens "input.rec" by input_mode; every delivered event is
// recorded; playback returns the next event once the clock reaches its time, 0 at the end (live input
// takes over).
void input_open();
void input_record_event(int kind, const KeyEvent* key, const MouseEvent* mouse);
int input_playback_next(KeyEvent* key, MouseEvent* mouse);
