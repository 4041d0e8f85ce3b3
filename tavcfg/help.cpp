// The help viewer.
#include "tavcfg/help.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/screen.h"
#include "tavcfg/widgets.h"

#include "core/console/widgets.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Shows help topics as a scrolling list in one full-screen window and lets the user move between
// them by links. help_viewer_run enters visit, which reads a topic text, has help_scan split it
// into lines and links, and handles keys until that level is left. Following a link goes through
// go_to, which fills the next history entry and calls visit again, so the call stack mirrors the
// history. A return of 0 goes back one level, while 1 ends the viewer through every level. The
// window, the depth and the fresh flag are shared by the levels, and close_viewer resets them for
// the next opening.
const char* const missing_text_1 = "Tav couldn't find the language file tavcfg.dat in the current directory.";
const char* const missing_text_2 = "Please check to make sure it's there and then try again.";

// Must match the window region set in visit: screen rows 2 to 24 are 23 rows.
const int TEXT_ROWS = 23;
const uint32_t VIEWER_LIST_FLAGS = 0x982;

struct Level {
    uint32_t topic = 0;
    ListBoxState position{1, 0};
    int link = 0;
};

// Entry 0 is the topic the viewer was opened on; go_to writes entry d + 1, so the deepest index is
// HELP_DEPTH_MAX itself.
Level history[HELP_DEPTH_MAX + 1];
int depth = 0;
// True until the window has been created; the first topic is then taken from help_context and
// opened at the item's section.
bool fresh = true;
ConsoleWindow* window = nullptr;

// next is the byte after the escape and matters only for 0x0E, where a following bullet (7)
// selects another scheme entry. Codes not listed pass through unchanged.
uint8_t mapped_colour(uint8_t code, uint8_t next) {
    switch (code) {
    case 0x01:
        return scheme_byte(16);
    case 0x03:
        return scheme_byte(22);
    case 0x07:
        return scheme_byte(18);
    case 0x0B:
        return scheme_byte(6);
    case 0x0E:
        return scheme_byte(next == 7 ? 17 : 20);
    case 0x0F:
        return scheme_byte(19);
    case 'q':
        return scheme_byte(7);
    default:
        return code;
    }
}

// 0x7F ends a line in a topic text.
bool at_line_start(const std::string& t, size_t i) {
    return i == 0 || (uint8_t)t[i - 1] == 0x7F;
}

// Deletes a hidden section from "^^" at i up to the next "^^" or the next line that begins with "$$"
// (or the end of the text).
void delete_section(std::string& t, size_t i) {
    size_t end = t.size();
    size_t next = t.find("^^", i + 2);
    if (next != std::string::npos) end = next;
    size_t stop = t.find("\x7f$$", i + 2);
    // From the start of a line the section's last line end goes too, so that "$$" starts a line.
    if (stop != std::string::npos && stop < end) end = at_line_start(t, i) ? stop + 1 : stop;
    // Never into the last line: it lists the link targets.
    size_t tail = t.size();
    // A closing 0x7F belongs to the last line, so it is skipped before searching for the line end
    // in front of that line. In "x", "^^a", "A", "40", each ended by 0x7F, the last line starts at
    // offset 8, and a hidden section from offset 2 is cut there instead of at 11.
    if (tail && (uint8_t)t[tail - 1] == 0x7F) tail--;
    size_t last = tail ? t.rfind('\x7f', tail - 1) : std::string::npos;
    size_t limit = last == std::string::npos ? 0 : last + 1;
    if (end > limit && limit > i) end = limit;
    // At least the marker itself goes, because help_scan looks at offset i again after the call
    // and would otherwise find the same "^^".
    if (end < i + 2) end = i + 2;
    t.erase(i, end - i);
}

// Reads the targets of the last line in link order; a malformed target ends the list.
std::vector<std::pair<uint32_t, int>> parse_targets(const std::string& line) {
    std::vector<std::pair<uint32_t, int>> out;
    size_t p = 0;
    // "40 6,2;9" gives (40,0), (6,2) and (9,0): the line after the comma is optional and defaults
    // to 0. Two separators in a row end the list, since a digit must follow each single one.
    while (p < line.size() && out.size() < (size_t)HELP_LINKS_MAX) {
        if (!isdigit((unsigned char)line[p])) break;
        unsigned long topic = 0, target = 0;
        // The limit is tested after each digit, so a long number cannot overflow; the targets read
        // before it are kept.
        while (p < line.size() && isdigit((unsigned char)line[p]))
            if ((topic = topic * 10 + (unsigned)(line[p++] - '0')) > 0xFFFF) return out;
        if (p < line.size() && line[p] == ',') {
            p++;
            if (p >= line.size() || !isdigit((unsigned char)line[p])) return out;
            while (p < line.size() && isdigit((unsigned char)line[p]))
                if ((target = target * 10 + (unsigned)(line[p++] - '0')) > 0xFFFF) return out;
        }
        out.emplace_back((uint32_t)topic, (int)target);
        p++; // any single separator
    }
    return out;
}

// Finds the "%%" pairs of a line, marking them as colour escapes; appends to links.
void find_links(std::string& line, int index, std::vector<HelpLink>* links) {
    // i counts bytes and column counts screen cells. They drift apart because each two-byte escape
    // moves i only. The open state is local, so a link cannot run on into the next line.
    size_t i = 0;
    int column = 0;
    bool open = false;
    HelpLink link;
    while (i < line.size()) {
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            if (!open) {
                // Both markers are replaced by two bytes each, so offsets in the line stay valid.
                // The colour byte written here is the one visit overwrites, at link.colour, to
                // highlight the current link.
                line[i] = '`';
                line[i + 1] = (char)scheme_byte(6);
                link = HelpLink{};
                link.line = index;
                link.start = column;
                link.colour = (int)i + 1;
                open = true;
            } else {
                line[i] = line[i + 1] = '`';
                link.end = column - 1;
                // An empty link ("%%%%") ends one cell before its start and is dropped, so it uses
                // up no target from the last line.
                if (link.end >= link.start) links->push_back(link);
                open = false;
            }
            i += 2;
            continue;
        }
        if (line[i] == '`' && i + 1 < line.size()) {
            i += 2; // an escape takes no cell
            continue;
        }
        column++;
        i++;
    }
}

// Two lines of their own, no target line.
void fixed_page(HelpPage* page) {
    *page = HelpPage{};
    page->lines = {missing_text_1, missing_text_2};
}

bool link_visible(const HelpLink& l, const ListBoxState& p) {
    return l.line >= p.first && l.line < p.first + TEXT_ROWS;
}

// The next (step 1) or previous (-1) visible link after `from`, wrapping among the visible ones; -1 none.
int step_link(const HelpPage& page, const ListBoxState& p, int from, int step) {
    int n = (int)page.links.size();
    for (int k = 1; k <= n; k++) {
        // The second modulo brings negative values back into range: from 0 with step -1 and 3
        // links, -1 becomes 2. k runs up to n, so a link that is the only visible one is found
        // again.
        int i = ((from + step * k) % n + n) % n;
        if (link_visible(page.links[(size_t)i], p)) return i;
    }
    return -1;
}

// The current link, or the visible one nearest to it when it has scrolled out of view.
int current_visible(const HelpPage& page, const ListBoxState& p, int current) {
    if (page.links.empty()) return -1;
    if (current >= 0 && current < (int)page.links.size() && link_visible(page.links[(size_t)current], p))
        return current;
    int best = -1, best_distance = 0;
    // Distance is measured from the line of the link that went out of view, or from the top shown
    // line when there was no current link. On a tie the earlier link wins.
    int line = current >= 0 && current < (int)page.links.size() ? page.links[(size_t)current].line : p.first;
    for (int i = 0; i < (int)page.links.size(); i++) {
        if (!link_visible(page.links[(size_t)i], p)) continue;
        int d = abs(page.links[(size_t)i].line - line);
        if (best < 0 || d < best_distance) best = i, best_distance = d;
    }
    return best;
}

void close_viewer() {
    // Only the place in entry 0 needs resetting: help_viewer_run sets its topic when fresh, and
    // go_to overwrites the deeper entries. The topic and item in help_context stay as they are.
    history[0].position = ListBoxState{1, 0};
    history[0].link = 0;
    window_settings().list_attr = scheme_byte(SCHEME_NORMAL);
    if (window) window_close(window);
    window = nullptr;
    depth = 0;
    help_context.hidden_mask = 0;
    fresh = true;
}

// Declared ahead because go_to and visit call each other.
int visit(int d);

// Opens a topic one level deeper; 1 when the user left with Esc from there.
int go_to(int d, uint32_t topic, int target_line, bool* redo) {
    // Refusing leaves redo unset, so the caller stays on its page with its link and position
    // unchanged.
    if (d >= (int)HELP_DEPTH_MAX) {
        message_box_wait_key("%s", cfg_message(146));
        return 0;
    }
    history[d + 1] = Level{topic, ListBoxState{target_line + 1, target_line}, 0};
    depth = d + 1;
    // A 1 is passed straight up, as the window is already closed by then. After a 0 the caller
    // must reread its own topic, because the deeper level has drawn over the shared window.
    if (visit(d + 1) == 1) return 1;
    *redo = true;
    return 0;
}

int visit(int d) {
    for (;;) {
        // Copied before fresh is cleared below, so that only the first topic shown is searched for
        // the item's section.
        bool opening = fresh;
        Level& level = history[d];
        std::string text;
        HelpPage page;
        if (cfglang_read_help_topic(level.topic, &text))
            help_scan(text, help_context.hidden_mask, opening ? help_context.item : 0, scheme_graphic(), &page);
        else
            fixed_page(&page);
        if (opening && page.item_line >= 0) level.position = ListBoxState{page.item_line + 2, page.item_line};
        int count = (int)page.lines.size();
        // Keeps the last page full and also catches a target line beyond the text. With 40 lines
        // and a first line of 30 only 10 would show, so the first line becomes 17; a text of 23
        // lines or fewer starts at 0.
        if (count - level.position.first < TEXT_ROWS && level.position.first != 0)
            level.position.first = count > TEXT_ROWS ? count - TEXT_ROWS : 0;
        if (opening) {
            window = window_create(1, 1, 25, 80, 0, WINDOW_CREATE_ON_TOP, 1);
            if (!window) return 1;
            window_title(window, cfg_message(147));
            window_close_box(window);
            window_set_region(window, 2, 3, 24, 78);
            fresh = false;
        }
        window_settings().list_attr = scheme_byte(18);
        bool redo = false;
        while (!redo) {
            // Rebuilt on each round, because scrolling moves the links to other rows.
            window_hotspots_free(window);
            window_hotspot_add(window, 0, 0, 3, 3, KeyEvent{0, KEY_ESC});
            window_hotspot_add(window, 0, 0, 7, 51, KeyEvent{0, 'B'});
            level.link = current_visible(page, level.position, level.link);
            // A copy, so that the highlight of the current link does not stay in page.lines when
            // another link is chosen. items points into it, so it must outlive the list box call.
            std::vector<std::string> shown = page.lines;
            for (size_t i = 0; i < page.links.size(); i++) {
                const HelpLink& l = page.links[i];
                if (!link_visible(l, level.position)) continue;
                // Window rows and columns count from 0 here, so the text region at screen row 2,
                // column 3 begins at 1 and 2.
                window_hotspot_add(window, 1 + l.line - level.position.first, 1 + l.line - level.position.first,
                                   2 + l.start, 2 + l.end, KeyEvent{KEY_EXTENDED, 0x80 + (uint32_t)i});
                if ((int)i == level.link) shown[(size_t)l.line][(size_t)l.colour] = (char)scheme_byte(7);
            }
            std::vector<const char*> items;
            for (const std::string& s : shown) items.push_back(s.c_str());
            KeyEvent key = list_box_select(window, VIEWER_LIST_FLAGS, (int)items.size(), &level.position, nullptr,
                                           items.data());
            window_hotspots_free(window);
            uint32_t code = key_code(key);
            int n = (int)page.links.size();
            if (code == KEY_TAB || code == KEY_RIGHT) {
                if (n) level.link = step_link(page, level.position, level.link, 1);
            } else if (code == KEY_SHIFT_TAB || code == KEY_LEFT) {
                if (n) level.link = step_link(page, level.position, level.link, -1);
            } else if (code >= 0x8000 && code < (0x80u + HELP_LINKS_MAX) << 8) {
                // The link's key arrives in the high byte: link 0 is 0x8000 and link 5 is 0x8500.
                int clicked = (int)(code >> 8) - 0x80;
                if (clicked >= n) continue;
                // A click on another link only makes it current; a click on the current one
                // follows it.
                if (clicked != level.link) {
                    level.link = clicked;
                    continue;
                }
                const HelpLink& l = page.links[(size_t)clicked];
                if (go_to(d, l.topic, l.target_line, &redo)) return 1;
            } else if (code == KEY_ENTER) {
                if (level.link < 0 || level.link >= n) continue;
                const HelpLink& l = page.links[(size_t)level.link];
                if (go_to(d, l.topic, l.target_line, &redo)) return 1;
            } else if (code == 'I' || code == 'i' || code == KEY_F1) {
                uint32_t topic = code == KEY_F1 ? HELP_ON_HELP_TOPIC : HELP_INDEX_TOPIC;
                // Only the topic on screen is compared, so the index can still be opened again
                // from a deeper level.
                if (topic == level.topic) {
                    message_box_wait_key("%s", cfg_message(146));
                    continue;
                }
                if (go_to(d, topic, 0, &redo)) return 1;
            } else if (code == 'B' || code == 'b') {
                // At the first level there is nothing to go back to, and the key only redraws the
                // page.
                if (d > 0) {
                    depth = d - 1;
                    return 0;
                }
            } else if (code == KEY_ESC) {
                close_viewer();
                return 1;
            }
        }
    }
}

} // namespace

void help_scan(std::string t, uint32_t hidden, int item, int graphic, HelpPage* page) {
    *page = HelpPage{};
    if (t.size() >= 2 && t[0] == '`' && t[1] == '\t') t[1] = (char)scheme_byte(21);
    // section counts hidden sections too, so an item keeps its number whatever the mask is. line
    // counts only the line ends that stay in the text.
    int section = 0, line = 0;
    size_t i = 0;
    while (i < t.size()) {
        uint8_t c = (uint8_t)t[i];
        if (c == '^' && i + 1 < t.size() && t[i + 1] == '^') {
            section++;
            // Section 1 is bit 0, so a mask of 2 hides section 2. The test against 32 keeps the
            // shift within the mask.
            if (section <= 32 && (hidden >> (section - 1) & 1)) {
                delete_section(t, i);
                continue;
            }
            // The marker turns into a two-byte escape, which takes no screen cell.
            t[i] = '`';
            t[i + 1] = '~';
            if (item && section == item && page->item_line < 0) page->item_line = line;
            i += 2;
        } else if (((c == '@' && i + 1 < t.size() && t[i + 1] == '@') ||
                    (c == '$' && i + 1 < t.size() && t[i + 1] == '$' && at_line_start(t, i)))) {
            size_t end = t.find('\x7f', i);
            if (end == std::string::npos) end = t.size();
            // A marker at the start of a line drops the whole line, else the rest of it.
            if (at_line_start(t, i) && end < t.size()) end++;
            // i stays where it is, so the text that moves up is scanned next. A whole line dropped
            // takes its 0x7F along and is not counted.
            t.erase(i, end - i);
        } else if (c == '`') {
            if (i + 1 < t.size() && t[i + 1] != '`' && t[i + 1] != '~' && (uint8_t)t[i + 1] != 0x7F)
                t[i + 1] = (char)mapped_colour((uint8_t)t[i + 1], i + 2 < t.size() ? (uint8_t)t[i + 2] : 0);
            // Both bytes are skipped so the second is not read as markup, but a line end after a
            // lone "`" is left for the next round to count.
            i += (i + 1 < t.size() && (uint8_t)t[i + 1] != 0x7F) ? 2 : 1;
        } else {
            if (c == 7 && !graphic) t[i] = 'o';
            if (c == 0x7F) line++;
            i++;
        }
    }
    // Lines at 0x7F; the last holds the link targets.
    size_t start = 0;
    // A closing 0x7F adds no empty line, so the target line is the last element with or without
    // it.
    while (start < t.size()) {
        size_t end = t.find('\x7f', start);
        if (end == std::string::npos) end = t.size();
        page->lines.push_back(t.substr(start, end - start));
        start = end + 1;
    }
    if (page->lines.empty()) page->lines.push_back(" ");
    std::vector<HelpLink> found;
    for (size_t n = 0; n + 1 < page->lines.size(); n++) find_links(page->lines[n], (int)n, &found);
    std::vector<std::pair<uint32_t, int>> targets = parse_targets(page->lines.back());
    // The targets are blanked rather than removed, so lines is never empty.
    page->lines.back() = " ";
    // Links and targets pair up by order. A link without a target keeps its colour but cannot be
    // selected.
    for (size_t n = 0; n < found.size() && n < targets.size() && n < (size_t)HELP_LINKS_MAX; n++) {
        found[n].topic = targets[n].first;
        found[n].target_line = targets[n].second;
        page->links.push_back(found[n]);
    }
    if (page->item_line >= (int)page->lines.size()) page->item_line = -1;
}

int help_viewer_run() {
    // Without a console or background window the result is the same as after Esc.
    if (!console_active() || !window_background()) return 1;
    if (fresh) history[0].topic = help_context.topic;
    return visit(depth);
}

int help_open(uint16_t topic, uint8_t item, uint32_t hidden_mask) {
    help_context.topic = topic;
    if (item) help_context.item = item;
    help_context.hidden_mask = hidden_mask;
    return help_viewer_run();
}

int help_viewer_open() {
    return window != nullptr;
}
