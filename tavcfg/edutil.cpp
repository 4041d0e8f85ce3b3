// Editor utilities: pick list, windows, the choice screen, path checks, address texts and parsing.
#include "tavcfg/edutil.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/screen.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/os/casepath.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Gives the configuration editors their pop-up windows, path checks and FTN address handling. Path
// checks expand the typed text, test it on disk and put any question to the user, answering 0 when
// the field may keep it. Address parsing collects digit groups as text, fills gaps from the first
// entry of g_config.akas, lets parse_address judge the numbers and then settles the domain from
// g_config.domains. The pick list and the choice screen close their own windows, while a window
// from open_window is left for the caller to close.
const size_t ADDRESS_LIST_MAX = 255;

// The typed text with "\" read as "/" and <NAME> variables expanded, as the file layer finds it.
std::string expanded(const char* path) {
    // The expansion works in place and needs a writable buffer; a text longer than 1023 characters
    // is cut here.
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", path);
    file_expand_path(copy, sizeof copy);
    return copy;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool is_directory(const std::string& path) {
    struct stat st;
    return stat(file_sys_path(path.c_str()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Points into g_config.akas, so the result holds only until that vector changes. The count is
// tested as well as the vector, because the vector can keep an all-zero placeholder while the
// count is 0.
const FtnAddress* first_own_address() {
    if (g_config.aka_count() == 0 || g_config.akas.empty()) return nullptr;
    const FtnAddress& a = g_config.akas[0];
    if (!a.zone && !a.net && !a.node && !a.point) return nullptr;
    return &a;
}

// Digits at p into out (as typed, so that parse_address sees and refuses a number too large); false
// when there are none.
bool take_number(const char*& p, std::string* out) {
    // On success p is left on the first character after the digits; on failure it has not moved.
    out->clear();
    while (isdigit((unsigned char)*p)) out->push_back(*p++);
    return !out->empty();
}

// Tells a typed 0:0/0 from the all-zero result that parse_address gives for a refused number. A
// part of more than nine digits counts as non-zero whatever its digits are.
bool all_zero(const std::string* numbers, int n) {
    for (int i = 0; i < n; i++)
        if (strtoul(numbers[i].c_str(), nullptr, 10) != 0 || numbers[i].size() > 9) return false;
    return true;
}

// 1-based index of the last domain entry named name (without regard to case), 0 when none.
int domain_by_name(const char* name) {
    int found = 0;
    size_t length = strlen(name);
    for (size_t i = 0; i < g_config.domains.size(); i++) {
        const DomainEntry& d = g_config.domains[i];
        // The lengths are compared first because strncasecmp alone would let "fido" match
        // "fidonet". The loop runs on after a match, so a later entry replaces an earlier one.
        if (d.name_length() == length && strncasecmp(d.name(), name, length) == 0) found = (int)i + 1;
    }
    return found;
}

} // namespace

int pick_list(const char* const* items, int count, int top, int left, int max_rows, int pad, int initial) {
    if (!console_active() || !items || count <= 0) return 0;
    if (pad < 0) pad = 0;
    int rows = max_rows > 0 && max_rows <= count ? max_rows : count;
    // The window never passes the last row: fewer rows shown, the list scrolls.
    if (top < 1) top = 1;
    // Rows left for items once both frame lines and the padding are taken off. On 25 rows, top 20
    // with pad 1 leaves 25 - 20 - 1 - 2 = 2.
    int room = CONSOLE_ROWS - top - 1 - 2 * pad;
    if (room < 1) {
        // Not even one item fits below top, so the window moves up until exactly one does. If the
        // padding alone is too tall, it is cut too: on 25 rows pad becomes 11 and top 1, which
        // again leaves one row.
        top = CONSOLE_ROWS - 2 - 2 * pad;
        if (top < 1) top = 1, pad = (CONSOLE_ROWS - 3) / 2;
        room = CONSOLE_ROWS - top - 1 - 2 * pad;
    }
    if (rows > room) rows = room;
    int width = 0;
    for (int i = 0; i < count; i++)
        if (items[i] && (int)strlen(items[i]) > width) width = (int)strlen(items[i]);
    if (width > CONSOLE_COLUMNS - 4) width = CONSOLE_COLUMNS - 4;
    // Slides the window left until its right edge is on the last column. The width limit above
    // means this never pushes left below 1; the next check is for a caller's own value.
    if (left + width + 3 > CONSOLE_COLUMNS) left = CONSOLE_COLUMNS - width - 3;
    if (left < 1) left = 1;
    ConsoleWindow* w = window_create(top, left, top + 1 + rows + 2 * pad, left + width + 3, 0, WINDOW_CREATE_ON_TOP, 1);
    if (!w) return 0;
    window_set_region(w, pad + 2, 2, pad + 1 + rows, width + 2);
    ListBoxState state{initial >= 0 ? initial + 1 : 1, 0};
    if (state.selected > count) state.selected = count;
    // first counts the items scrolled off above. With item 40 selected and 2 rows it is 38, which
    // puts the selected item on the bottom row.
    state.first = state.selected > rows ? state.selected - rows : 0;
    int result;
    for (;;) {
        KeyEvent key = list_box_select(w, 0x13 | LIST_ARRAY, count, &state, nullptr, items);
        uint32_t code = key_code(key);
        if (code == KEY_ENTER) {
            result = state.selected;
            break;
        }
        if (code == KEY_ESC) {
            result = -state.selected;
            break;
        }
    }
    window_close(w);
    return result;
}

// The bounds come as top, bottom, left, right, while window_create wants top, left, bottom, right.
// Mind the order when changing a call from one to the other. The result is null when no window
// could be made.
ConsoleWindow* open_window(int top, int bottom, int left, int right, const char* title) {
    ConsoleWindow* w = window_create(top, left, bottom, right, 0, WINDOW_CREATE_ON_TOP, 1);
    if (w && title) window_title(w, title);
    return w;
}

int run_choice_screen() {
    ScreenDescriptor d;
    int r = screen_run(2, &d, ScreenVars{});
    if (d.window) window_close(d.window);
    // Cleared so that the descriptor given to screen_free no longer refers to a closed window.
    d.window = nullptr;
    screen_free(&d);
    return r > 0 ? r : 0;
}

ConsoleWindow* background_window() {
    return window_background();
}

int validate_file_path(const char* path, int flags) {
    if (!path || !*path) return 0;
    std::string full = expanded(path);
    // Tested on the expanded text, so ".\x" passes as "./x". A path starting with "../" is
    // refused.
    if ((flags & PATH_ABSOLUTE) && full[0] != '/' && full.compare(0, 2, "./") != 0) {
        message_box_wait_key("%s", cfg_message(140));
        message_box_wait_key("%s", cfg_message(141));
        return 1;
    }
    bool there = file_exists(full.c_str());
    if (there && (flags & PATH_ASK_EXISTING))
        return ask_choice(cfg_message(1), cfg_message(2), cfg_message(139), path) == 1 ? 0 : 2;
    if (!there && (flags & PATH_ASK_MISSING))
        return ask_choice(cfg_message(1), cfg_message(2), cfg_message(138), path) == 1 ? 0 : 3;
    return 0;
}

int validate_directory(char* path, size_t size) {
    if (!path || !*path || size < 2) return 0;
    // A path with a <NAME> variable is accepted exactly as typed, before any separator is changed
    // or the disk is looked at.
    if (strchr(path, '<') && strchr(path, '>')) return 0;
    for (char* c = path; *c; c++)
        if (*c == '\\') *c = '/';
    // The limit of one character keeps the root "/" from being stripped to nothing.
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = 0;
    std::string full = expanded(path);
    int result = 0;
    struct stat st;
    if (stat(file_sys_path(full.c_str()).c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            message_box_wait_key("%s", cfg_message(145));
            result = 1;
        }
    } else if (ask_choice(cfg_message(1), cfg_message(2), cfg_message(144), path) == 1) {
        if (make_directory_tree(full.c_str()) != 0) {
            message_box_wait_key("%s", cfg_message(143));
            // The field is emptied and accepted, so the user is not held in a loop over a
            // directory that cannot be made.
            path[0] = 0;
            return 0;
        }
    } else {
        result = 2;
    }
    n = strlen(path);
    // Also reached for results 1 and 2, so the text offered again has its separator too. The root
    // already ends with one, and a full buffer is left without.
    if (path[n - 1] != '/' && n + 1 < size) {
        path[n] = '/';
        path[n + 1] = 0;
    }
    return result;
}

int make_directory_tree(const char* path) {
    if (!path || !*path) return -1;
    std::string p = path_mapped(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (is_directory(p)) return 0;
    // Create each missing component from the top down; one pass, no recursion.
    size_t at = p[0] == '/' ? 1 : 0;
    for (;;) {
        size_t slash = p.find('/', at);
        // Takes the path from its start up to this slash, so "x/y/z" yields "x", "x/y" and
        // "x/y/z"; at the last component npos gives the whole string.
        std::string part = p.substr(0, slash);
        if (!part.empty() && part != "." && part != "..") {
            std::string real = file_sys_path(part.c_str());
            if (mkdir(real.c_str(), 0755) != 0 && errno != EEXIST) return -1;
            // EEXIST is also what mkdir reports for a plain file of that name, so the component
            // must still prove to be a directory.
            if (!is_directory(real)) return -1;
        }
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return is_directory(p) ? 0 : -1;
}

std::string address_text(const FtnAddress* a) {
    if (!a || (!a->zone && !a->net && !a->node && !a->point)) return "";
    FtnAddress plain = *a;
    // Works on a copy, because without a domain index the formatter leaves out the "@domain" part
    // and the caller's address must stay as it was.
    plain.domain = 0;
    char buffer[FTN_ADDRESS_TEXT];
    return format_address_domain(buffer, &plain);
}

std::string address_text_domain(const FtnAddress* a) {
    if (!a || (!a->zone && !a->net && !a->node && !a->point)) return "";
    char buffer[FTN_ADDRESS_TEXT];
    return format_address_domain(buffer, a);
}

std::string address_list_text(const FtnAddress* addresses, int count) {
    std::string text;
    for (int i = 0; addresses && i < count; i++) {
        char buffer[FTN_ADDRESS_TEXT];
        std::string one = format_address_domain(buffer, &addresses[i]);
        size_t length = text.size() + (text.empty() ? 0 : 2) + one.size();
        // Stops instead of trying shorter addresses further on, so the text is always an unbroken
        // run from the start of the list.
        if (length > ADDRESS_LIST_MAX) break;
        if (!text.empty()) text += ", ";
        text += one;
    }
    return text;
}

std::unique_ptr<FtnAddress> parse_address_defaults(const char* text) {
    if (!text) return nullptr;
    const FtnAddress* own = first_own_address();
    const char* p = text;
    std::string n[4]; // zone, net, node, point as typed
    std::string first;
    if (!take_number(p, &first)) return nullptr;
    // Set when the number before a "." has already been taken as the node; p then stays on the "."
    // for the shared point code below.
    bool node_done = false;
    if (*p == ':') {
        n[0] = first;
        p++;
        std::string second;
        if (!take_number(p, &second)) return nullptr;
        if (*p == '/') {
            n[1] = second;
            p++;
        } else if (*p == '.' && own) {
            // With own address 2:5020/100, "3:5.7" becomes 3:5020/5.7: only the net is borrowed.
            n[1] = std::to_string(own->net);
            n[2] = second;
            node_done = true;
        } else {
            return nullptr;
        }
    } else if (*p == '/' && own) {
        n[0] = std::to_string(own->zone);
        n[1] = first;
        p++;
    } else if (*p == '.' && own) {
        // "5.7" borrows both zone and net and becomes 2:5020/5.7.
        n[0] = std::to_string(own->zone);
        n[1] = std::to_string(own->net);
        n[2] = first;
        node_done = true;
    } else {
        return nullptr;
    }
    if (!node_done && !take_number(p, &n[2])) return nullptr;
    const char* domain = nullptr;
    if (*p == '.') {
        p++;
        if (!take_number(p, &n[3])) return nullptr;
        // A domain is recognised only after a point, so "1:2/3@fidonet" is refused. After the
        // point's digits, text that does not start with "@" is ignored: "1:2/3.4x" gives 1:2/3.4.
        if (*p == '@') {
            domain = p + 1;
            if (!*domain) return nullptr;
        }
    } else if (*p) {
        return nullptr;
    } else {
        n[3] = "0";
    }
    std::string whole = n[0] + ":" + n[1] + "/" + n[2] + "." + n[3];
    FtnAddress a = parse_address(whole.c_str());
    // An all-zero result means a refusal unless zeros were really typed.
    if (!a.zone && !a.net && !a.node && !a.point && !all_zero(n, 4)) return nullptr;
    a.domain = 0;
    if (domain) {
        if (g_config.domains.empty()) {
            message_box_wait_key("%s", cfg_message(148));
        } else {
            // An unknown name only brings a message; the address is still returned, with domain 0.
            int index = domain_by_name(domain);
            if (index)
                a.domain = (uint16_t)index;
            else
                message_box_wait_key(cfg_message(149), domain);
        }
    } else {
        int seen = 0, first_index = 0;
        // Finds the first entry of the address's zone while counting them all. Zones 1, 2, 2 and
        // an address in zone 2 give a count of 2 and index 2; a zone listed once gets no domain,
        // as there is nothing to tell apart.
        for (size_t i = 0; i < g_config.domains.size(); i++)
            if (g_config.domains[i].zone() == a.zone && seen++ == 0) first_index = (int)i + 1;
        if (seen > 1) a.domain = (uint16_t)first_index;
    }
    return std::make_unique<FtnAddress>(a);
}

int default_dir_from_env(char* dest, size_t size, const char* variable, const char* subdirectory) {
    const char* value = variable ? getenv(variable) : nullptr;
    if (!value || !dest || !size) return 0;
    snprintf(dest, size, "%s", value);
    if (subdirectory && *subdirectory) {
        size_t n = strlen(dest);
        if (n && dest[n - 1] != '/' && dest[n - 1] != '\\' && n + 1 < size) {
            dest[n++] = '/';
            dest[n] = 0;
        }
        // n already includes an added separator. The separator and the subdirectory are checked
        // separately, so a nearly full buffer can end with "/" and no subdirectory.
        if (n + strlen(subdirectory) < size) strcat(dest, subdirectory);
    }
    return 1;
}
