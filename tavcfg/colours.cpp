// The colour schemes of tavcfg (screen 11) and of tavw (screen 59), their ".csf" files (screen 12) and
// the colour grid.
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/console/widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

// Lets the user switch, edit, save and load two colour schemes, the one for this program's console
// and the mailer's. Both editors run a screen in a loop, act on the item number it returns, and
// share the colour grid and the file screen. The first writes to g_config at once and applies the
// scheme to the console after every choice; the second works on a local copy and stores the result
// on leaving. Edits go to the custom scheme, while the built-in ones are shown or copied. A kind
// byte at the head of a file keeps the two schemes apart.
const uint8_t builtin_mailer_scheme[MAILER_SCHEME_SIZE] = {0x03, 0x00, 0x07, 0x07, 0x07, 0x0E, 0x09, 0x03,
                                                           0x0F, 0x01, 0x1F, 0x17, 0x1B, 0x79, 0xB0, 0x5F};

namespace {

// Indexed by the scheme number, so the order must match builtin_schemes, with the custom scheme
// last.
const char* const scheme_names[5] = {"Original", "Monochrome", "Lightning", "Fastecho", "Custom"};
const char* const mailer_scheme_names[2] = {"Original", "Custom"};

// Screen 11's order of the scheme's bytes from item 4 on; the fill characters are edited in place.
const int config_order[SCHEME_SIZE] = {0, 10, 11, 1, 2, 3, 4, 5, 8, 9, 15, 12, 13, 14, 6, 7, 16, 17, 18, 19, 20, 21, 22};

// These two bytes are characters and not colour attributes: the screen edits them as text and the
// grid is not opened for them.
bool is_fill(int index) {
    return index == SCHEME_FILL_GRAPHIC || index == SCHEME_FILL_ASCII;
}

bool ends_csf(const char* name) {
    size_t n = strlen(name);
    // The length is tested first, as name + n - 4 would otherwise point before a short name.
    return n >= 4 && strcasecmp(name + n - 4, ".csf") == 0;
}

// The ".csf" files of the current directory, sorted.
std::vector<std::string> csf_files() {
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (!dir) return names;
    while (struct dirent* e = readdir(dir)) {
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is listed too. Names starting
        // with a dot are left out.
        if (e->d_name[0] != '.' && ends_csf(e->d_name) && stat(e->d_name, &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Ends on Esc, an empty name or a successful save. After a failure the window opens again with the
// typed name still in the buffer, ready to be corrected.
void csf_save_dialog(int kind, const uint8_t* scheme, size_t size) {
    char name[256] = {};
    for (;;) {
        ConsoleWindow* w = open_window(6, 9, 25, 75, cfg_message(65));
        if (!w) return;
        help_context = {101, 0, 0};
        window_text_at(w, 2, 3, cfg_message(66), 0, w->attribute);
        int column = 4 + (int)strlen(cfg_message(66));
        // The prompt comes from the language file and can have any length. One of 20 characters
        // puts the field at column 24, one of 50 would give 54 and is held at 40.
        if (column > 40) column = 40;
        window_goto_abs(w, 2, column);
        // 255 characters leave room for the closing NUL in the 256-byte buffer.
        InputField field{name, 255, 44, cfgdat_class_text(1), 0, w};
        int key = edit_input_line(&field);
        window_close(w);
        if (key == KEY_ESC || !name[0]) return;
        std::string path = csf_file_name(name);
        if (path.empty()) {
            message_box_wait_key(cfg_message(67), name);
            continue;
        }
        if (csf_save(path.c_str(), kind, scheme, size)) return;
        message_box_wait_key(cfg_message(67), path.c_str());
    }
}

void csf_load_dialog(int kind, uint8_t* scheme, size_t size) {
    std::vector<std::string> names = csf_files();
    if (names.empty()) {
        message_box_wait_key("%s", cfg_message(68));
        return;
    }
    // The items point into the strings of names, which must stay unchanged while the list is in
    // use.
    std::vector<const char*> items;
    for (const std::string& n : names) items.push_back(n.c_str());
    int initial = 0;
    for (;;) {
        help_context = {102, 0, 0};
        int chosen = pick_list(items.data(), (int)items.size(), 8, 30, 10, 0, initial);
        if (chosen <= 0) return;
        // pick_list counts from 1, the initial position from 0. A refused file is thus still
        // selected when the list comes back.
        initial = chosen - 1;
        int r = csf_load(items[(size_t)chosen - 1], kind, scheme, size);
        if (r == 1) return;
        // A file of the other kind has its own message; one that cannot be opened and one that is
        // too short share the second.
        message_box_wait_key("%s", cfg_message(r == -1 ? 69 : 70));
    }
}

void apply_config_scheme() {
    GeneralConfig& c = g_config;
    int index = (int)c.colour_scheme();
    ColourScheme s;
    if (index == SCHEME_CUSTOM)
        memcpy(s.bytes, c.custom_scheme(), SCHEME_SIZE);
    else
        s = builtin_schemes[index >= 0 && index < 4 ? index : SCHEME_ORIGINAL];
    scheme_set(&s);
    scheme_apply_to_console(!c.ascii_frames());
}

} // namespace

// Returns "" when the name with its ending passes 255 characters; the save dialog treats that as a
// bad name.
std::string csf_file_name(const char* typed) {
    std::string name = typed;
    if (!ends_csf(typed)) name += ".csf";
    if (name.size() > 255) return "";
    return name;
}

int csf_save(const char* path, int kind, const uint8_t* scheme, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    uint8_t k = (uint8_t)kind;
    bool ok = fwrite(&k, 1, 1, f) == 1 && fwrite(scheme, 1, size, f) == size;
    // fclose stands first so that it runs even after a failed write, and because buffered data may
    // fail only at that point.
    return fclose(f) == 0 && ok;
}

// Returns 1 when loaded, 0 when the file cannot be opened, -1 for the other kind and -2 when it is
// too short. The scheme is touched in the first case alone.
int csf_load(const char* path, int kind, uint8_t* scheme, size_t size) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    // Must hold the kind byte and the largest scheme; with a scheme of 64 bytes or more, every
    // file would count as short.
    uint8_t image[64];
    size_t n = fread(image, 1, sizeof image, f);
    fclose(f);
    // The kind is judged before the length, so a short file of the other kind gives -1. An empty
    // file has no kind and ends as -2. Bytes after the scheme are ignored.
    if (n >= 1 && image[0] != kind) return -1;
    // Only a whole scheme of the right kind changes anything.
    if (n < size + 1) return -2;
    memcpy(scheme, image + 1, size);
    return 1;
}

// A load writes straight into the caller's scheme, so the return value carries no news of a
// change.
int choose_colour_scheme_file(int kind, uint8_t* scheme, size_t size) {
    SystemScreen s;
    for (;;) {
        int r = screen_run(12, &s.d, {});
        if (r <= 0) break;
        if (r == 1)
            csf_save_dialog(kind, scheme, size);
        else
            csf_load_dialog(kind, scheme, size);
    }
    return 0;
}

// The high four bits are the grid's row, the low four its column. Right from 0x1F gives 0x20, the
// start of the next row; Up from the top row comes out at the bottom in the same column.
uint8_t colour_step(uint8_t a, uint32_t key) {
    switch (key) {
    case KEY_LEFT:
        return (uint8_t)(a - 1);
    case KEY_RIGHT:
        return (uint8_t)(a + 1);
    case KEY_UP:
        return (uint8_t)(a - 16);
    case KEY_DOWN:
        return (uint8_t)(a + 16);
    default:
        return a;
    }
}

// Returns the chosen attribute, or the one passed in after Esc or when the window cannot be
// opened.
int pick_colour(int attribute) {
    uint8_t current = (uint8_t)attribute;
    ConsoleWindow* w = open_window(3, 21, 10, 63, cfg_message(71));
    if (!w) return attribute;
    bool ascii = g_config.ascii_frames();
    char left_mark = ascii ? '>' : (char)0x10, right_mark = ascii ? '<' : (char)0x11;
    for (;;) {
        // The whole grid is drawn on every pass, which also wipes the marks of the previous
        // position.
        for (int bg = 0; bg < 16; bg++) {
            for (int fg = 0; fg < 16; fg++) {
                int row = 2 + bg, column = 4 + 3 * fg;
                window_text_at(w, row, column, "[]", 2, (uint8_t)(bg << 4 | fg));
            }
            // The marks sit in the cells between the samples.
            for (int fg = 0; fg <= 16; fg++) window_text_at(w, 2 + bg, 3 + 3 * fg, " ", 1, w->attribute);
        }
        // For 0xF5 the row is 2 + 15 = 17 and the column 4 + 3 * 5 = 19; the marks go to columns
        // 18 and 21, on both sides of the two-character sample.
        int row = 2 + (current >> 4), column = 4 + 3 * (current & 0x0F);
        window_text_at(w, row, column - 1, std::string(1, left_mark).c_str(), 1, w->attribute);
        window_text_at(w, row, column + 2, std::string(1, right_mark).c_str(), 1, w->attribute);
        window_flush(w);
        help_context = {88, 0, 0};
        KeyEvent key{};
        MouseEvent mouse{};
        int r = window_get_key(w, &key, &mouse, GETKEY_WAIT);
        if (r == 0) {
            // Without an event the wait is repeated while input is open. Once it is closed, an Esc
            // is made up, or the loop would not end.
            if (console_input_open()) continue;
            key = KeyEvent{0, KEY_ESC};
        }
        if (r == 2) continue;
        uint32_t code = key_code(key);
        if (code == KEY_ESC) {
            current = (uint8_t)attribute;
            break;
        }
        if (code == KEY_ENTER) break;
        if (code == KEY_F1) {
            cfg_help_request(w);
            continue;
        }
        current = colour_step(current, code);
    }
    window_close(w);
    return current;
}

int edit_config_colours() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    SystemScreen s;
    for (;;) {
        int index = (int)c.colour_scheme();
        if (index > SCHEME_CUSTOM) index = SCHEME_ORIGINAL;
        bool custom = index == SCHEME_CUSTOM;
        uint8_t shown[SCHEME_SIZE];
        // The screen gets a copy, so characters typed in place cannot reach the built-in schemes.
        memcpy(shown, custom ? c.custom_scheme() : builtin_schemes[index].bytes, SCHEME_SIZE);
        std::string name = scheme_names[index];
        // These three values come first, then the scheme's bytes in the order of config_order; the
        // screen's fields depend on this sequence.
        ScreenVars v = {sv_int(c.ascii_frames() ? 1 : 0), sv_string(&name), sv_int(custom ? 1 : 0)};
        for (int k : config_order) {
            if (is_fill(k))
                v.push_back(sv_char_ref(reinterpret_cast<char*>(shown + k)));
            else
                v.push_back(sv_int(shown[k]));
        }
        // The typed fill characters are taken over before the result is examined, so they are kept
        // when the screen is left. A zero byte is not taken.
        int r = screen_run(11, &s.d, v);
        // Fill characters typed in place belong to the custom scheme only.
        if (custom)
            for (int k : config_order)
                if (is_fill(k) && shown[k]) c.custom_scheme()[k] = shown[k];
        if (r <= 0) break;
        if (r == 1) {
            c.set_ascii_frames(!c.ascii_frames());
        } else if (r == 2) {
            // The number after the custom scheme, 4, is 0 again.
            c.set_colour_scheme((uint32_t)((index + 1) % 5));
        } else if (r == 3) {
            if (custom)
                choose_colour_scheme_file(CSF_CONFIG, c.custom_scheme(), SCHEME_SIZE);
            else
                memcpy(c.custom_scheme(), builtin_schemes[index].bytes, SCHEME_SIZE);
        } else if (r >= 4 && r < 4 + SCHEME_SIZE) {
            // Item 4 is config_order[0], and item 5 is config_order[1], which is byte 10 of the
            // scheme.
            int k = config_order[r - 4];
            if (!is_fill(k)) c.custom_scheme()[k] = (uint8_t)pick_colour(c.custom_scheme()[k]);
        }
        apply_config_scheme();
    }
    // Leaving the loop skips the call above, yet fill characters may have been typed on that last
    // pass.
    apply_config_scheme();
    return 0;
}

int edit_mailer_colours() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    uint8_t custom[MAILER_SCHEME_SIZE];
    // The stored colours are the starting point for the custom scheme whichever scheme is
    // selected.
    memcpy(custom, c.colours(), MAILER_SCHEME_SIZE);
    int selected = c.mailer_scheme() == 1 ? 1 : 0;
    SystemScreen s;
    for (;;) {
        uint8_t shown[MAILER_SCHEME_SIZE];
        memcpy(shown, selected ? custom : builtin_mailer_scheme, MAILER_SCHEME_SIZE);
        std::string name = mailer_scheme_names[selected];
        ScreenVars v;
        for (int k = 0; k < 14; k++) v.push_back(sv_int(shown[k]));
        v.push_back(sv_char_ref(reinterpret_cast<char*>(shown + 14)));
        v.push_back(sv_char_ref(reinterpret_cast<char*>(shown + 15)));
        v.push_back(sv_int(c.ascii_frames() ? 1 : 0));
        v.push_back(sv_string(&name));
        v.push_back(sv_int(selected));
        int r = screen_run(59, &s.d, v);
        if (selected)
            for (int k = 14; k < 16; k++)
                if (shown[k]) custom[k] = shown[k];
        if (r <= 0) break;
        if (r == 1) {
            c.set_ascii_frames(!c.ascii_frames());
        } else if (r == 2) {
            // The custom colours stay in the local copy, so switching to the built-in scheme and
            // back loses nothing.
            selected = !selected;
        } else if (r == 3) {
            if (selected)
                choose_colour_scheme_file(CSF_MAILER, custom, MAILER_SCHEME_SIZE);
            else
                memcpy(custom, builtin_mailer_scheme, MAILER_SCHEME_SIZE);
        } else if (r >= 4 && r < 18) {
            // Items 4 to 17 stand for bytes 0 to 13; the two fill characters after them are edited
            // on the screen itself.
            custom[r - 4] = (uint8_t)pick_colour(custom[r - 4]);
        }
    }
    c.set_mailer_scheme((uint32_t)selected);
    // Leaving on the built-in scheme overwrites the stored colours, so custom ones last only if
    // the custom scheme is selected at the end.
    memcpy(c.colours(), selected ? custom : builtin_mailer_scheme, MAILER_SCHEME_SIZE);
    return 0;
}
