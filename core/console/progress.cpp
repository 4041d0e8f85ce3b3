// Progress lines of transfers.
#include "core/console/progress.h"

#include "core/console/widgets.h"
#include "core/os/os.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Paints a transfer's title, bar, byte count and rate into a console window, with the state of
// each transfer kept in the caller's ProgressLine. progress_draw_box comes first, because it sets
// the row that progress_start and the redraws use. After progress_start the caller raises done and
// calls progress_update, and progress_complete sends its last redraw down that same path. The
// lines share only the display switch, an atomic that one thread may flip while others read it.
std::atomic<bool> display{false};

const int BAR_CELLS = 50;
const int BAR_COLUMN = 10; // first cell of the bar; its frame one column before and after
const int RATE_COLUMN = 65;
const int64_t REDRAW_NS = 500 * 1000000LL;

bool graphic() {
    return window_settings().graphic_frames != 0;
}

// "n B" up to 1024, else "n KB" (whole kilobytes).
void amount(char* out, size_t size, uint64_t n, const char* suffix) {
    if (n > 1024)
        snprintf(out, size, "%lu KB%s", (unsigned long)(n / 1024), suffix);
    else
        snprintf(out, size, "%lu B%s", (unsigned long)n, suffix);
}

int read_key(ConsoleWindow* w) {
    KeyEvent key;
    if (window_get_key(w, &key, nullptr, GETKEY_NO_FLUSH) != 1) return PROGRESS_GO_ON;
    uint32_t code = key_code(key);
    return code == KEY_ALT_T ? PROGRESS_ABORT : code == KEY_ALT_S ? PROGRESS_SKIP : PROGRESS_GO_ON;
}

int redraw(ConsoleWindow* w, ProgressLine* p) {
    int bar_row = p->row + 1;
    // Bytes from before a resume move the bar but not the rate, which uses done alone. With base
    // 500, done 250 and total 1000, 750 * 50 / 1000 gives 37 cells.
    uint64_t count = p->done + p->base;
    if (p->total_known && count > p->total) count = p->total;
    int64_t seconds = (clock_monotonic_ns() - p->start) / 1000000000;
    // The first redraw can come within the first second, and a zero here would be a division by
    // zero below.
    if (seconds < 1) seconds = 1;
    uint64_t rate = p->done / uint64_t(seconds);
    char rate_text[40];
    amount(rate_text, sizeof rate_text, rate, "/s");
    if (p->total_known) {
        // A known total of 0 has already cut count to 0, so dividing by 1 leaves the bar empty.
        uint64_t total = p->total ? p->total : 1;
        int target = int(count * BAR_CELLS / total);
        if (target > BAR_CELLS) target = BAR_CELLS;
        // Paints only the newly reached cells: going from 25 to 37 writes 12 cells from column 35.
        // The bar cannot shrink until progress_start sets filled back to 0.
        if (target > p->filled) {
            uint8_t saved = w->attribute;
            w->attribute = p->bar_colour;
            window_goto_abs(w, bar_row, BAR_COLUMN + p->filled);
            window_put_repeat(w, graphic() ? 0xDB : '#', target - p->filled);
            w->attribute = saved;
            p->filled = uint8_t(target);
        }
        if (rate != p->last_rate) window_text_at(w, bar_row, RATE_COLUMN, rate_text, 14, w->attribute);
    } else {
        char count_text[40], text[100];
        amount(count_text, sizeof count_text, count, "");
        snprintf(text, sizeof text, "%s (%s)", count_text, rate_text);
        window_text_at(w, bar_row, 7, text, 60, w->attribute);
    }
    p->last_rate = rate;
    // Keys are looked for only during a redraw, so between redraws or with the display off none is
    // noticed.
    int key = p->check_keys ? read_key(w) : PROGRESS_GO_ON;
    window_flush(w);
    return key;
}

} // namespace

void progress_enable(int on) {
    display = on != 0;
}

int progress_enabled() {
    return display ? 1 : 0;
}

void progress_draw_box(ConsoleWindow* w, ProgressLine* p, int row) {
    if (!w) return;
    p->row = uint8_t(row);
    p->last_rate = 0;
    // An empty text padded to 78 blanks columns 2 to 79 and leaves the window's frame alone.
    for (int r = row; r < row + 3; r++)
        window_text_at(w, r, 2, "", 78, w->attribute);
    if (display && p->total_known) {
        uint8_t edge = graphic() ? 0xB3 : '|';
        window_goto_abs(w, row + 1, BAR_COLUMN - 1);
        window_put_char_tracked(w, edge);
        window_put_repeat(w, graphic() ? 0xB0 : ':', BAR_CELLS);
        window_put_char_tracked(w, edge);
        window_text_at(w, row + 2, BAR_COLUMN, "0", 0, w->attribute);
        // "50" takes columns 34 and 35, either side of the middle of the bar; "100" ends under the
        // last cell, column 59.
        window_text_at(w, row + 2, BAR_COLUMN + BAR_CELLS / 2 - 1, "50", 0, w->attribute);
        window_text_at(w, row + 2, BAR_COLUMN + BAR_CELLS - 3, "100", 0, w->attribute);
    }
    window_flush(w);
}

void progress_start(ConsoleWindow* w, ProgressLine* p, const char* format, ...) {
    p->start = clock_monotonic_ns();
    if (!w) return;
    p->done = 0;
    p->filled = 0;
    p->redraw = p->start;
    char title[256];
    va_list args;
    va_start(args, format);
    vsnprintf(title, sizeof title, format, args);
    va_end(args);
    window_text_at(w, p->row, 5, title, 70, w->attribute);
    if (display && p->total_known) {
        uint8_t saved = w->attribute;
        w->attribute = p->bar_colour;
        window_goto_abs(w, p->row + 1, BAR_COLUMN);
        window_put_repeat(w, graphic() ? 0xB0 : ':', BAR_CELLS);
        w->attribute = saved;
    }
    window_flush(w);
}

int progress_update(ConsoleWindow* w, ProgressLine* p) {
    int key = PROGRESS_GO_ON;
    int64_t now = clock_monotonic_ns();
    if (display && w && now >= p->redraw) {
        key = redraw(w, p);
        p->redraw = now + REDRAW_NS;
    }
    yield_sleep(1, 1);
    return key;
}

int progress_complete(ConsoleWindow* w, ProgressLine* p) {
    if (!display || !w || !p->total_known) return PROGRESS_GO_ON;
    // Makes base plus done equal the total. If base is already past the total, done is 0 and
    // redraw cuts the count to the total.
    p->done = p->total > p->base ? p->total - p->base : 0;
    // Drawn now, however recently the last redraw was: the full bar is the last thing shown.
    p->redraw = 0;
    return progress_update(w, p);
}
