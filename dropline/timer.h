// dropline's countdown and its window: ON (green) drops the dial-up line when the time is up, OFF (red)
// only counts. The window is drawn on the console when there is one; without it the program runs headless.
#pragma once

#include "dropline/settings.h"

#include <cstdint>
#include <string>

struct ConsoleWindow;

struct DroplineState {
    DroplineSettings settings;
    int64_t start_ns = 0; // monotonic
    bool on = false;
    int64_t next_tick_ns = 0; // while ON
    bool help_shown = false;
    bool quit = false;
    std::string title;
    ConsoleWindow* window = nullptr; // null when headless
    ConsoleWindow* help = nullptr;
};

// ON or OFF: the title of the remaining time ("Drop-Line is ON  hh:mm:ss"), the tick restarted (ON) or
// stopped (OFF), the window and the terminal title redrawn.
void dropline_switch(DroplineState* state, bool on, int64_t now_ns);
// A tick of the timer: the title while time is left, else the drop (and the end with exit-when-done).
void dropline_tick(DroplineState* state, int64_t now_ns);
// The window's two lines in the colour of the state.
void dropline_draw(DroplineState* state);
// A key (compared form) or a click at a screen cell (1-based): toggles, help, end.
void dropline_key(DroplineState* state, uint32_t code, int64_t now_ns);
void dropline_click(DroplineState* state, int row, int column, int64_t now_ns);

// The drop: the phonebook's entries tried in turn until a line ends; 1 when one did. Without entries the
// warning is shown (a box on the console, else standard error).
int dropline_drop_connection();

// The whole program over the arguments; its exit code.
int dropline_main(int argc, const char* const* argv, const char* program_path);
