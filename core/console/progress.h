// The progress line of a transfer in a task or session window: a title, a 50-cell bar when the total
// is known, the byte count and the rate, redrawn at most twice a second; Alt+S (skip the file) and
// Alt+T (end the transfer) are read from the window while it is drawn. The bar is drawn only while
// the process-wide progress display is on.
#pragma once

#include <cstdint>

struct ConsoleWindow;

struct ProgressLine {
    uint8_t row = 0;        // window row of the title; the bar on the next row, its scale below
    uint8_t bar_colour = 0; // attribute of the filled cells
    uint8_t filled = 0;     // cells of the bar filled so far (0-50)
    uint64_t done = 0;      // bytes moved in this transfer (the caller adds each block)
    uint64_t base = 0;      // bytes present before it (a resumed file)
    uint64_t total = 0;     // 0: unknown
    uint64_t last_rate = 0; // the rate last shown
    uint8_t check_keys = 0; // read Alt+S and Alt+T on each redraw
    int64_t start = 0;      // monotonic ns
    uint8_t total_known = 0;
    int64_t redraw = 0; // monotonic ns of the next redraw
};

enum : int { PROGRESS_GO_ON = 0, PROGRESS_SKIP = 1, PROGRESS_ABORT = 2 };

// Switches the display of every progress line on (non-zero) or off.
void progress_enable(int on);
int progress_enabled();
// Keeps the row and clears three rows from it; with the display on and the total known, draws the
// bar's frame and its scale "0", "50" and "100".
void progress_draw_box(ConsoleWindow* window, ProgressLine* line, int row);
// A new transfer: the title (at most 70 characters, from column 5 of the row) and, with the display on
// and the total known, the empty bar. The first redraw is due at once.
void progress_start(ConsoleWindow* window, ProgressLine* line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Redraws when due (count, rate, bar) and reads a key when asked to: PROGRESS_*. Yields 1 ms.
int progress_update(ConsoleWindow* window, ProgressLine* line);
// The transfer is complete: with the display on and the total known, the full bar is drawn at once.
int progress_complete(ConsoleWindow* window, ProgressLine* line);
