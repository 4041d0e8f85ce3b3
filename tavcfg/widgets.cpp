// Colour schemes, frames, titles, the close box, hot spots and the two-choice prompt.
#include "tavcfg/widgets.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/help.h"
#include "tavcfg/inputrec.h"
#include "core/console/widgets.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// desktop, header, normal, current, value, editor, help 6-7, editor shown 8-9, fills 10-11, frame,
// background, close mark, disabled, help 16-22
const ColourScheme builtin_schemes[4] = {
    {{0x17, 0x3F, 0x1F, 0x71, 0x1E, 0x70, 0x1F, 0x1E, 0x70, 0x7F, 0xB1, ' ', 0x0F, 0x01, 0x0A, 0x17, 0x1E, 0x1F,
      0x1F, 0x1E, 0x1B, 0x1F, 0x1A}},
    {{0x07, 0x70, 0x07, 0x70, 0x0F, 0x70, 0x07, 0x0F, 0x70, 0x70, 0xB0, ' ', 0x07, 0x00, 0x0F, 0x08, 0x0F, 0x07,
      0x07, 0x0F, 0x0F, 0x07, 0x0F}},
    {{0x30, 0x4F, 0x3F, 0x4E, 0x3E, 0x1F, 0x3F, 0x3E, 0x70, 0x7F, 0xB2, '.', 0x0E, 0x03, 0x0C, 0x38, 0x3E, 0x3F,
      0x3F, 0x3E, 0x3B, 0x3F, 0x3A}},
    {{0x08, 0x1F, 0x07, 0x1F, 0x0E, 0x1F, 0x07, 0x0E, 0x70, 0x7F, 0xB0, ' ', 0x0B, 0x00, 0x0C, 0x08, 0x0E, 0x0F,
      0x07, 0x0E, 0x0B, 0x07, 0x0A}},
};

namespace {

// A copy, so the scheme handed to scheme_set may change or go away afterwards without any effect
// here.
ColourScheme current = builtin_schemes[SCHEME_ORIGINAL];
int graphic = 1;

// Bounds are cells counted from the window's top-left corner, both ends included, and must fit in
// 0 to 255 because they are stored in bytes.
struct HotSpot {
    uint8_t first_column, last_column, first_row, last_row;
    KeyEvent key;
};
using HotSpots = std::vector<HotSpot>;

// Deleting a null list does nothing, so a window that has no spots may come here. Clearing spare
// makes a second call harmless and lets window_hotspot_add start a new list.
void free_spots(ConsoleWindow* w) {
    delete static_cast<HotSpots*>(w->spare);
    w->spare = nullptr;
}

int hit(ConsoleWindow* w, const MouseEvent* m, KeyEvent* key) {
    return window_hotspot_hit(w, m, key);
}

void help_hook(ConsoleWindow* w) {
    cfg_help_request(w);
}

// The table has static storage because console_set_hooks is given its address, not a copy.
const ConsoleHooks hooks = {
    .input_open = input_open,
    .play = input_playback_next,
    .record = input_record_event,
    .report_mouse = 1,
    .hotspot_hit = hit,
    .hotspots_free = free_spots,
    .help = help_hook,
};

} // namespace

void scheme_set(const ColourScheme* s) {
    current = *s;
}
const ColourScheme& scheme() {
    return current;
}
// An index outside the table, such as -1 or 23, gives 0x07, foreground 7 on background 0, instead
// of reading past the bytes.
uint8_t scheme_byte(int index) {
    return index >= 0 && index < SCHEME_SIZE ? current.bytes[index] : 0x07;
}
int scheme_graphic() {
    return graphic;
}

// The console settings receive copies of the scheme's bytes, so this has to run again after
// scheme_set; until then the lists and the line editor keep the former colours.
void scheme_apply_to_console(int graphic_frames) {
    graphic = graphic_frames ? 1 : 0;
    WindowSettings& s = window_settings();
    s.graphic_frames = (uint8_t)graphic;
    s.list_attr = scheme_byte(SCHEME_NORMAL);
    s.list_highlight = scheme_byte(SCHEME_CURRENT);
    s.display_highlight = scheme_byte(SCHEME_CURRENT);
    s.input_attr = scheme_byte(SCHEME_EDITOR);
    // Frame colours are handed over as two separate half-bytes. The first built-in scheme gives
    // foreground 0x0F and background 0x01.
    s.frame_foreground = scheme_byte(SCHEME_FRAME) & 0x0F;
    s.frame_background = scheme_byte(SCHEME_BACKGROUND) & 0x0F;
}

void cfg_console_hooks_install() {
    console_set_hooks(&hooks);
}

void cfg_help_request(ConsoleWindow*) {
    help_viewer_run();
}

// Mind the argument order: left, top, bottom, right, while window_goto_abs takes the row first.
// With left 1 and right 10, 8 line characters go between the corners.
void window_draw_box(ConsoleWindow* w, int left, int top, int bottom, int right) {
    if (!w || right < left || bottom < top) return;
    uint8_t tl, tr, bl, br, h, v;
    if (!graphic) {
        tl = tr = bl = br = '+';
        h = '-';
        v = '|';
    } else if (window_settings().frame_style == 1) {
        tl = 0xDA, tr = 0xBF, bl = 0xC0, br = 0xD9, h = 0xC4, v = 0xB3;
    } else {
        tl = 0xC9, tr = 0xBB, bl = 0xC8, br = 0xBC, h = 0xCD, v = 0xBA;
    }
    window_goto_abs(w, top, left);
    window_put_char_tracked(w, tl);
    window_put_repeat(w, h, right - left - 1);
    window_put_char_tracked(w, tr);
    for (int row = top + 1; row < bottom; row++) {
        window_goto_abs(w, row, left);
        window_put_char_tracked(w, v);
        window_goto_abs(w, row, right);
        window_put_char_tracked(w, v);
    }
    // A box of one row has only its top line; without this test the bottom corners would overwrite
    // the top ones.
    if (bottom > top) {
        window_goto_abs(w, bottom, left);
        window_put_char_tracked(w, bl);
        window_put_repeat(w, h, right - left - 1);
        window_put_char_tracked(w, br);
    }
}

void window_title(ConsoleWindow* w, const char* text) {
    if (!w || !text) return;
    bool single = window_settings().frame_style == 1;
    char left = (char)(graphic ? (single ? 0xB4 : 0xB5) : '{');
    char right = (char)(graphic ? (single ? 0xC3 : 0xC6) : '}');
    std::string title = std::string(1, left) + " " + text + " " + std::string(1, right);
    // The title starts at column 6 and keeps clear of the right corner: a width of 30 leaves 23
    // cells, columns 6 to 28. A window of 7 columns or fewer still gets 1.
    int room = w->width > 7 ? w->width - 7 : 1;
    window_text_at(w, 1, 6, title.c_str(), (int)title.size() < room ? 0 : room, w->attribute);
}

void window_close_box(ConsoleWindow* w) {
    if (!w || w->width < 7) return;
    // The mask drops the bright bit of the frame colour: background 0x01 and frame 0x0F give 0x17.
    uint8_t brackets = (uint8_t)((scheme_byte(SCHEME_BACKGROUND) << 4) | (scheme_byte(SCHEME_FRAME) & 0x07));
    window_text_at(w, 1, 3, "[", 1, brackets);
    window_text_at(w, 1, 4, "\xFE", 1, scheme_byte(SCHEME_CLOSE_MARK));
    window_text_at(w, 1, 5, "]", 1, brackets);
    // Hot spots count from 0 and text positions from 1, so the mark drawn at row 1, column 4 is
    // spot row 0, column 3.
    window_hotspot_add(w, 0, 0, 3, 3, KeyEvent{0, KEY_ESC});
}

// Blanks go over the inner area only, and the window's hot spots stay in force.
void window_clear(ConsoleWindow* w) {
    if (!w) return;
    for (int row = 1; row <= w->inner_height; row++) {
        window_goto(w, row, 1);
        window_put_repeat(w, ' ', w->inner_width);
    }
}

void window_hotspot_add(ConsoleWindow* w, int first_row, int last_row, int first_column, int last_column,
                        KeyEvent key) {
    if (!w) return;
    HotSpots* spots = static_cast<HotSpots*>(w->spare);
    // The list is made with the first spot and belongs to the window through spare, which
    // therefore must hold nothing else. It lives until free_spots runs, by window_hotspots_free or
    // by the console's hook.
    if (!spots) w->spare = spots = new HotSpots;
    spots->push_back(HotSpot{(uint8_t)first_column, (uint8_t)last_column, (uint8_t)first_row, (uint8_t)last_row, key});
}

// Only an event with a button down counts. Where spots overlap, the one added first wins; on a
// miss the key is left untouched.
int window_hotspot_hit(ConsoleWindow* w, const MouseEvent* m, KeyEvent* key) {
    if (!w || !w->spare || !m || !m->button) return 0;
    // Screen cell to window cell: with the window at top 5, left 10, a click at row 5, column 13
    // becomes 0 and 3, the close mark. A click above or left of the window turns negative and
    // matches no spot.
    int row = m->row - w->top, column = m->column - w->left;
    for (const HotSpot& s : *static_cast<HotSpots*>(w->spare))
        if (row >= s.first_row && row <= s.last_row && column >= s.first_column && column <= s.last_column) {
            *key = s.key;
            return 1;
        }
    return 0;
}

void window_hotspots_free(ConsoleWindow* w) {
    if (w) free_spots(w);
}

// Returns -1 as well when the window cannot be made or the input closes, so callers cannot tell
// these from Esc.
int ask_choice(const char* choice1, const char* choice2, const char* question_format, ...) {
    char question[81];
    va_list args;
    va_start(args, question_format);
    vsnprintf(question, sizeof question, question_format, args);
    va_end(args);
    if (!console_active()) return -1;
    // Columns 39 - h to 41 + h stay on the screen: h is at most 38, so a longer question is cut.
    const int h_max = 38;
    if (strlen(question) > 2 * h_max) question[2 * h_max] = 0;
    int q = (int)strlen(question) + 1;
    int l1 = (int)strlen(choice1), l2 = (int)strlen(choice2);
    // Both choices, the two blanks between them and two cells of margin.
    int c = l1 + l2 + 4;
    // Half the wider of the two lines. A question of 20 characters gives q = 21, and "Yes" and
    // "No" give c = 9, so h is 10 and the window spans columns 29 to 51.
    int h = (q > c ? q : c) / 2;
    if (h > h_max) h = h_max;
    ConsoleWindow* w = window_create(7, 39 - h, 10, 41 + h, 0, WINDOW_CREATE_ON_TOP, 1);
    if (!w) return -1;
    window_text_at(w, 2, 3, question, 0, scheme_byte(SCHEME_NORMAL));
    // Centres the choices: with h = 10 and c = 9 the start is 9, so "Yes" takes columns 9 to 11
    // and "No" 14 and 15 of a window 23 wide.
    int start = h + 3 - c / 2;
    int selected = 1;
    uint8_t blank = (uint8_t)(scheme_byte(SCHEME_BACKGROUND) << 4);
    auto draw = [&] {
        window_text_at(w, 3, start, choice1, 0, scheme_byte(selected == 1 ? SCHEME_CURRENT : SCHEME_NORMAL));
        window_text_at(w, 3, start + l1, "  ", 0, blank);
        window_text_at(w, 3, start + l1 + 2, choice2, 0, scheme_byte(selected == 0 ? SCHEME_CURRENT : SCHEME_NORMAL));
    };
    int result = -1;
    for (;;) {
        draw();
        KeyEvent key{};
        MouseEvent mouse{};
        int r = window_get_key(w, &key, &mouse, GETKEY_WAIT);
        if (r == 0) {
            // A return without an event is only the end when the input has closed; result is then
            // still -1.
            if (!console_input_open()) break;
            continue;
        }
        if (r == 2) {
            if (!mouse.button || mouse.row - w->top + 1 != 3) continue;
            int column = mouse.column - w->left + 1;
            int pick = column >= start && column < start + l1 ? 1
                       : column >= start + l1 + 2 && column < start + l1 + 2 + l2 ? 0
                                                                                   : -1;
            if (pick < 0) continue;
            // A click on the other choice just moves the highlight; it takes a click on the
            // highlighted one to answer.
            if (pick == selected) {
                result = pick;
                break;
            }
            selected = pick;
            continue;
        }
        uint32_t code = key_code(key);
        if (code == KEY_ENTER) {
            result = selected;
            break;
        }
        if (code == KEY_ESC) break;
        if (code == KEY_F1) {
            cfg_help_request(w);
            continue;
        }
        // Codes from 256 up become -1, which no first letter can equal, and tolower never sees a
        // value outside its range.
        int lower = code < 256 ? tolower((int)code) : -1;
        // A letter selects but does not answer. When both choices begin with the same letter the
        // first is taken; any other key swaps the two.
        if (l1 && lower == tolower((unsigned char)choice1[0]))
            selected = 1;
        else if (l2 && lower == tolower((unsigned char)choice2[0]))
            selected = 0;
        else
            selected = !selected;
    }
    window_close(w);
    return result;
}
