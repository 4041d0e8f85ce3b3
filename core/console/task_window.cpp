// The windows the transfer tasks show their state in, one per task line.
#include "core/console/widgets.h"

#include <cstring>

ConsoleWindow* task_window_create(int line, const int* separator_rows, int count) {
    uint32_t flags = top_window_in_group(1) ? uint32_t(WINDOW_CREATE_ON_TOP) : 0u;
    ConsoleWindow* w = window_create(2, 1, 18, CONSOLE_COLUMNS, uint16_t('1' + line), flags, 1);
    if (!w) return nullptr;
    uint8_t ch = window_settings().graphic_frames ? 0xC4 : '-';
    for (int i = 0; i < count; i++) {
        window_goto_abs(w, separator_rows[i], 2);
        window_put_repeat(w, ch, CONSOLE_COLUMNS - 2);
    }
    window_flush(w);
    return w;
}

void window_text_at(ConsoleWindow* w, int row, int column, const char* text, int width, uint8_t attribute) {
    if (!w) return;
    uint8_t saved = w->attribute;
    w->attribute = attribute;
    window_goto_abs(w, row, column);
    int n = int(strlen(text));
    if (width > 0 && n > width) n = width;
    // Peers' and users' texts reach these rows: a backquote in them is shown, never taken as a colour.
    for (int i = 0; i < n; i++)
        window_put_char_tracked(w, uint8_t(text[i]));
    if (width > n) window_put_repeat(w, ' ', width - n);
    w->attribute = saved;
}
