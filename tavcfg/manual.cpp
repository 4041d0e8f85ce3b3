// The manual writer: help text 155 and the texts it includes, rendered into pages.
#include "tavcfg/manual.h"
#include "tavcfg/cfglang.h"

#include "core/file/file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns a master help text into a paged plain-text document with a numbered table of contents.
// manual_build takes two page layouts from the first sixteen lines and passes the rest to render,
// which obeys the "@@" command lines and calls itself for included texts. A heading goes into the
// body and, in the same step, into the contents, which needs the body's current page number. Text
// lines pass through manual_line and emit, which open and end pages as they fill. The last
// paragraph must be flushed and both pages ended before the two outputs are joined, contents
// first.
enum : uint32_t { MSG_CHAPTER = 323, MSG_MANUAL_PROGRESS = 324 };
const uint32_t MASTER_TEXT = 155;
const int LEVELS = 10, INCLUDE_DEPTH = 10;

// 0x7F ends a line. Text after the last 0x7F still counts as a line, but a text that ends in 0x7F
// gets no extra empty one.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++)
        if ((uint8_t)text[i] == 0x7F) {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string trim_right(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void put(ManualPage* p, const std::string& s) {
    p->out += s;
}

std::string blanks(int n) {
    return n > 0 ? std::string((size_t)n, ' ') : std::string();
}

// Called ahead of each line; the flag lets the header through once per page, and a raw page gets
// none.
void header(ManualPage* p) {
    if ((p->flags & (MANUAL_HEADER_DONE | MANUAL_RAW))) return;
    put(p, "\r\n" + blanks(p->margin) + p->header);
    if (!p->header_right.empty())
        put(p, blanks(p->width - (int)p->header.size() - (int)p->header_right.size()) + p->header_right);
    put(p, "\r\n" + blanks(p->margin) + std::string((size_t)std::max(p->width, 0), p->rule) + "\r\n\r\n");
    // Four line ends were written above: a blank line, the header, the rule and another blank
    // line.
    p->line += 4;
    p->flags |= MANUAL_HEADER_DONE;
}

int last_text_line(const ManualPage* p) {
    return p->length - ((p->flags & MANUAL_RAW) ? 1 : 3);
}

// One written line; the page ends when its last text line is reached.
void emit(ManualPage* p, const std::string& s) {
    // Checked for each written line, since one wrapped paragraph can run over a page end. The
    // header comes after this test because ending a page clears its flag.
    if (p->line >= last_text_line(p)) manual_page_end(p);
    header(p);
    put(p, blanks(p->margin) + s + "\r\n");
    p->line++;
}

// The state shared by the nested render calls. A heading number is made of the counters from 0 to
// its level.
struct Render {
    ManualPage body, contents;
    bool (*read_topic)(uint32_t, std::string*);
    std::vector<uint32_t> open; // the texts being rendered, for include cycles
    int level = 0;
    int counters[LEVELS] = {};
};

void contents_entry(Render& r, int level, const std::string& number, const std::string& heading) {
    ManualPage& c = r.contents;
    std::string entry;
    size_t indent;
    if (level == 0) {
        entry = std::string(cfg_message(MSG_CHAPTER)) + " " + number + ": ";
        // The length before the heading text; a second line is indented by it, so that it starts
        // under that text.
        indent = entry.size();
        entry += heading;
    } else {
        entry = blanks(2 * level) + number + " ";
        indent = entry.size();
        entry += heading;
    }
    std::string pn = " " + std::to_string(r.body.page + 1);
    int w = c.width;
    // With width 70, an entry of 20 characters and " 7" as page number there are 70 - 20 - 1 - 2 =
    // 47 dots.
    if ((int)(entry.size() + 1 + pn.size()) <= w) {
        manual_line(&c, entry + " " + std::string((size_t)(w - (int)entry.size() - 1 - (int)pn.size()), '.') + pn);
        return;
    }
    // Broken at the last blank that leaves room for the page number; the rest under the heading text.
    int room = w - (int)pn.size() - 1;
    size_t cut = room > 0 ? entry.rfind(' ', (size_t)room) : std::string::npos;
    // No blank, or just one within the number in front of the heading: the entry is cut hard at
    // the available room instead.
    if (cut == std::string::npos || cut <= indent - 1) cut = (size_t)std::max(room, 1);
    std::string first = entry.substr(0, cut), rest = entry.substr(cut);
    while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    int dots = w - (int)first.size() - 1 - (int)pn.size();
    manual_line(&c, first + " " + std::string((size_t)std::max(dots, 0), '.') + pn);
    std::string second = blanks((int)indent) + rest;
    int more = w - (int)second.size() - 1;
    manual_line(&c, more > 0 ? second + " " + std::string((size_t)more, '.') : second);
}

void heading(Render& r, const std::string& text) {
    ManualPage& b = r.body;
    // A heading that would start within the last six lines moves to the next page, so that it does
    // not stand apart from its text.
    if (b.line >= b.length - 6) manual_page_end(&b);
    int level = std::clamp(r.level, 0, LEVELS - 1);
    r.counters[level]++;
    // Deeper numbers start over: after 2.3 the next chapter is 3 and its first section 3.1.
    for (int i = level + 1; i < LEVELS; i++) r.counters[i] = 0;
    std::string number;
    for (int i = 0; i <= level; i++) number += (i ? "." : "") + std::to_string(r.counters[i]);
    if (level == 0) {
        // A chapter begins on a new page. This has to happen before contents_entry, which records
        // the body's page number.
        if (b.line > 0) manual_page_end(&b);
        manual_line(&r.contents, "");
    }
    contents_entry(r, level, number, text);
    manual_line(&b, "");
    std::string line;
    if (level <= 1) {
        std::string lead = level == 0 ? std::string(cfg_message(MSG_CHAPTER)) + " " : "";
        line = lead + number + ": " + text;
        int n = (int)line.size() - (level == 0 ? 1 : 0);
        line = (n > b.width ? "" : blanks((b.width - n) / 2)) + line;
    } else {
        line = number + ": " + text;
    }
    manual_line(&b, line);
    manual_line(&b, "");
}

// Bullet headings, skipping and deeper belong to this one text, while the level in r carries on
// into included texts and is put back by the include case.
void render(Render& r, const std::string& source, uint32_t mask) {
    std::vector<std::string> lines = split_lines(manual_strip_sections(source, mask));
    // The last line of a help text lists its link targets: no text of the manual.
    if (!lines.empty()) lines.pop_back();
    bool bullets = true, skipping = false, deeper = false;
    for (const std::string& raw : lines) {
        std::string l = trim_right(manual_strip_markup(raw, bullets));
        // Lines starting with '@' get through even while skipping, or the closing "@@x" would not
        // be seen; other commands in the stretch are carried out too.
        if (skipping && (l.empty() || l[0] != '@')) continue;
        if (l.size() >= 2 && l[0] == l[1] && l[0] == '@') {
            char c = l.size() > 2 ? l[2] : 0;
            switch (c) {
            case '!':
            case '$':
                heading(r, l.size() > 4 ? l.substr(4) : "");
                if (c == '$') {
                    if (r.level < LEVELS - 1) r.level++;
                    deeper = true;
                }
                break;
            case '+':
                if (r.level < LEVELS - 1) r.level++;
                break;
            case '-':
                if (r.level > 0) r.level--;
                break;
            case '@':
                bullets = !bullets;
                break;
            case 'I':
            case 'i': {
                int n = 0;
                long hide = 0;
                // "@@I 12 5" skips the word, includes text 12 and uses 5 as the mask of hidden
                // sections. Without a mask it stays 0; without a positive number the line is
                // ignored.
                if (sscanf(l.c_str() + 2, "%*s %d %li", &n, &hide) < 1 || n <= 0) break;
                // Each text once on the way down, and no deeper than ten includes.
                if ((int)r.open.size() > INCLUDE_DEPTH ||
                    std::find(r.open.begin(), r.open.end(), (uint32_t)n) != r.open.end())
                    break;
                std::string text;
                if (!r.read_topic || !r.read_topic((uint32_t)n, &text)) break;
                // The number is on the stack just while its text is rendered: a text cannot
                // include itself, directly or through others, but may appear twice in a row.
                r.open.push_back((uint32_t)n);
                int saved = r.level;
                if (r.level < LEVELS - 1) r.level++;
                render(r, text, (uint32_t)hide);
                // Level changes inside the included text end with it.
                r.level = saved;
                r.open.pop_back();
                break;
            }
            case 'e':
                manual_page_end(&r.body);
                break;
            case 'h':
                // Applies to the current page; manual_page_end clears the flag.
                r.body.flags |= MANUAL_RAW;
                break;
            case 'x':
                skipping = !skipping;
                break;
            default:
                break;
            }
            continue;
        }
        if (l.size() >= 2 && l[0] == '$' && l[1] == '$') continue;
        // Two leading blanks are the text's own margin; a line with four keeps two, which
        // manual_line treats as its indent.
        if (l.compare(0, 2, "  ") == 0) l.erase(0, 2);
        manual_line(&r.body, l);
    }
    if (deeper && r.level > 0) {
        r.level--;
        if (r.level == 0) {
            manual_page_end(&r.body);
            manual_page_end(&r.contents);
        }
    }
}

// Reads eight lines from at on, which the caller must have. A number that does not parse is 0 and
// gets clamped, so the width becomes 10 and the length 12.
void layout(ManualPage* p, const std::vector<std::string>& l, size_t at) {
    p->header = l[at];
    p->header_right = l[at + 1];
    p->footer = l[at + 2];
    p->flags = (l[at + 3].empty() || (l[at + 3][0] != 'r' && l[at + 3][0] != 'R')) ? MANUAL_DECIMAL : 0;
    p->rule = l[at + 4].empty() ? '-' : l[at + 4][0];
    p->margin = std::clamp(atoi(l[at + 5].c_str()), 0, 200);
    p->width = std::clamp(atoi(l[at + 6].c_str()), 10, 400);
    p->length = std::clamp(atoi(l[at + 7].c_str()), 12, 1000);
}

bool read_help(uint32_t n, std::string* text) {
    return cfglang_read_help_topic(n, text) == 1;
}

} // namespace

std::string manual_page_number(int number, bool decimal) {
    if (decimal || number < 1 || number > 99) return std::to_string(number);
    static const char* const tens[10] = {"", "x", "xx", "xxx", "xl", "l", "lx", "lxx", "lxxx", "xc"};
    static const char* const units[10] = {"", "i", "ii", "iii", "iv", "v", "vi", "vii", "viii", "ix"};
    // 42 gives "xl" and "ii", so "xlii". The check above keeps both indexes within the tables.
    return std::string(tens[number / 10]) + units[number % 10];
}

std::string manual_strip_sections(const std::string& text, uint32_t mask) {
    std::string out;
    int section = -1; // before the first mark
    bool hidden = false;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "^^") == 0) {
            section++;
            // Mask 5 hides what follows the first and the third mark. Sections from number 32 on
            // have no bit and stay visible; the test also bounds the shift.
            hidden = section < 32 && (mask >> section & 1);
            i++;
            continue;
        }
        if (text[i] == '`' && i + 1 < text.size() && text[i + 1] == '\t') {
            size_t end = text.find('\x7f', i);
            // The line end is skipped as well, so a line that begins this way leaves no empty line
            // behind.
            i = end == std::string::npos ? text.size() : end;
            continue;
        }
        if (!hidden) out += text[i];
    }
    return out;
}

std::string manual_strip_markup(const std::string& line, bool bullet_headings) {
    std::string out;
    size_t i = 0;
    if (bullet_headings && line.size() >= 3 && line[0] == '`' && (line[1] == 1 || line[1] == 0x0E) && line[2] == 7) {
        out = "@@!";
        i = 3;
    }
    for (; i < line.size(); i++) {
        char c = line[i];
        if (c == '`') {
            i++; // the colour code goes with it
            continue;
        }
        if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            i++;
            continue;
        }
        out += c == 7 ? 'o' : c;
    }
    return out;
}

// Wraps a paragraph across calls. What is left of a long line waits in carry and goes in front of
// the next text: at width 10 "aaaa bbbb cccc" writes "aaaa bbbb" and keeps "cccc", and a following
// "dd" gives "cccc dd". An empty line flushes the carry and adds a blank line.
void manual_line(ManualPage* p, const std::string& text) {
    if (p->line >= last_text_line(p)) manual_page_end(p);
    header(p);
    size_t lead = 0;
    while (lead < text.size() && text[lead] == ' ') lead++;
    std::string rest = text.substr(lead);
    bool carried = !p->carry.empty();
    std::string s = !carried ? rest : rest.empty() ? p->carry : p->carry + " " + rest;
    p->carry.clear();
    size_t avail = (size_t)std::max(p->width - (int)lead, 1);
    if (s.size() <= avail) {
        emit(p, blanks((int)lead) + s);
        if (carried && rest.empty()) emit(p, ""); // the paragraph ends
        return;
    }
    while (s.size() > avail) {
        size_t cut = s.rfind(' ', avail);
        std::string piece;
        if (cut == std::string::npos || cut == 0) {
            // A word longer than the line: broken at the width.
            piece = s.substr(0, avail);
            s.erase(0, avail);
        } else {
            piece = s.substr(0, cut);
            s.erase(0, cut + 1);
        }
        emit(p, blanks((int)lead) + piece);
        while (!s.empty() && s[0] == ' ') s.erase(0, 1);
    }
    p->carry = s;
}

void manual_page_end(ManualPage* p) {
    // Nothing is on the page yet: there is no page to end.
    if (p->line == 0 && !(p->flags & MANUAL_HEADER_DONE)) return;
    bool raw = p->flags & MANUAL_RAW;
    int target = p->length - (raw ? 1 : 2);
    // Padding puts the footer at the same height on short and full pages.
    while (p->line < target) {
        put(p, "\r\n");
        p->line++;
    }
    if (!raw) {
        std::string number = manual_page_number(p->page + 1, p->flags & MANUAL_DECIMAL);
        put(p, "\r\n" + blanks(p->margin) + std::string((size_t)std::max(p->width, 0), p->rule) + "\r\n" +
                   blanks(p->margin) + p->footer +
                   blanks(p->width - (int)p->footer.size() - (int)number.size()) + number);
    }
    put(p, "\f");
    p->page++;
    p->line = 0;
    p->flags &= (uint8_t)~(MANUAL_RAW | MANUAL_HEADER_DONE);
}

std::string manual_build(const std::string& master, bool (*read_topic)(uint32_t, std::string*)) {
    std::vector<std::string> lines = split_lines(manual_strip_sections(master, 0));
    // Two layouts of eight lines are required; a shorter master gives an empty document, which
    // write_manual reports as 0.
    if (lines.size() < 16) return "";
    for (std::string& l : lines) l = trim_right(l);
    Render r;
    r.read_topic = read_topic;
    layout(&r.contents, lines, 0);
    layout(&r.body, lines, 8);
    // The rest of the master, as a text of its own.
    std::string rest;
    for (size_t i = 16; i < lines.size(); i++) rest += lines[i] + "\x7f";
    // The master counts as open, so an included text cannot pull it in again.
    r.open.push_back(MASTER_TEXT);
    render(r, rest, 0);
    // Without this the tail of a last wrapped paragraph would stay in carry and be lost.
    if (!r.body.carry.empty()) manual_line(&r.body, "");
    manual_page_end(&r.body);
    manual_page_end(&r.contents);
    return r.contents.out + r.body.out;
}

int write_manual() {
    std::string master;
    if (!read_help(MASTER_TEXT, &master)) return 0;
    printf("%s\n", cfg_message(MSG_MANUAL_PROGRESS));
    fflush(stdout);
    std::string doc = manual_build(master, read_help);
    if (doc.empty()) return 0;
    return file_replace_contents("tav.doc", "doc.tmp", doc.data(), doc.size(), 0644);
}
