// The route table: read once per scan pass, consulted by the file queue whenever it finds or makes a
// destination's entry, and by the send side for the two hold switches.
#include "mailer/outbound/route.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/util.h"
#include "core/os/wildcard.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const uint32_t MSG_TOO_MANY_PATTERNS = 484;
const uint32_t MSG_ROUTE_NO_PATTERNS = 486;
const uint32_t MSG_HOLD_NO_PATTERNS = 487;
const uint32_t MSG_UNHOLD_NO_PATTERNS = 488;
const uint32_t MSG_EVENT_NO_LETTER = 489;
const uint32_t MSG_WORD_CUT = 490;

std::vector<RouteRule> table; // under LOCK_ROUTE
// These three are atomic because route_holds_mail, route_holds_files and route_current_event read
// them without taking LOCK_ROUTE.
std::atomic<uint8_t> hold_mail{0}, hold_files{0};
std::atomic<int> current_event{0};

bool is_wild(char c) {
    return c == '*' || c == '?' || c == '[';
}

bool has_wild(const std::string& w) {
    for (char c : w)
        if (is_wild(c)) return true;
    return false;
}

// Both ":" and "/" before any wildcard character.
bool is_full_address(const std::string& w) {
    bool colon = false, slash = false;
    for (char c : w) {
        if (is_wild(c)) break;
        if (c == ':') colon = true;
        if (c == '/') slash = true;
    }
    return colon && slash;
}

// The words of the rest of a line, each cut after 49 characters (the rest starts the next word).
std::vector<std::string> split_words(const char* text, unsigned line) {
    std::vector<std::string> words;
    bool cut = false;
    const char* p = text;
    while (*p) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            p++;
        if (!*p) break;
        std::string w;
        while (*p && !isspace(static_cast<unsigned char>(*p)) && w.size() < ROUTE_WORD_MAX)
            w += *p++;
        // The word stopped at 49 characters with text still to come. A word of 51 characters gives
        // one of 49 and one of 2.
        if (*p && !isspace(static_cast<unsigned char>(*p))) cut = true;
        words.push_back(w);
    }
    // A cut word goes on as a second pattern that nobody wrote: say so.
    if (cut) log_write(LOG_ERROR, main_message(MSG_WORD_CUT), line);
    return words;
}

// Normalises the words into a pattern list: completion from the context, ".0", "@*".
std::vector<std::string> make_patterns(const std::vector<std::string>& words, size_t from, std::string context,
                                       unsigned line) {
    std::vector<std::string> out;
    for (size_t i = from; i < words.size(); i++) {
        // The check comes before the word is added, so 512 patterns are kept. The next word logs
        // the error once and the rest of the line is dropped.
        if (out.size() >= ROUTE_PATTERNS_MAX) {
            log_write(LOG_ERROR, main_message(MSG_TOO_MANY_PATTERNS), line);
            break;
        }
        std::string w = words[i];
        // A word that is neither a full address nor completed below leaves an empty context, so a
        // short word after it stays short: "2:* 7" gives "2:*" and "7.0".
        std::string next_context = is_full_address(w) ? w : std::string();
        // A word without ".", ":" or wildcard borrows its missing front from the context. One with
        // "/" takes the part up to ":", any other the part up to "/". After the context
        // "2:5020/1", "5030/7" becomes "2:5030/7", which is the new context, so a following "9"
        // becomes "2:5030/9".
        if (w.find('.') == std::string::npos && !has_wild(w) && w.find(':') == std::string::npos) {
            size_t cut = std::string::npos;
            if (w.find('/') != std::string::npos)
                cut = context.find(':');
            else
                cut = context.find('/');
            if (cut != std::string::npos) {
                w = context.substr(0, cut + 1) + w;
                next_context = w;
            }
        }
        // Point 0 goes before a domain the word names, where the address text has it.
        if (w.find('.') == std::string::npos && !has_wild(w)) {
            // "2:5020/1@fidonet" becomes "2:5020/1.0@fidonet"; without "@" the ".0" goes at the
            // end. The address text carries its point even when it is 0, so a literal pattern
            // without one would not match.
            size_t at = w.find('@');
            w.insert(at == std::string::npos ? w.size() : at, ".0");
        }
        // With a domain table the address text has an "@" part, so a pattern that names no domain
        // gets one that takes them all. route_address_text depends on the same condition; change
        // the two together.
        if (!g_config.domains.empty() && w.find('@') == std::string::npos) w += "@*";
        out.push_back(w);
        context = next_context;
    }
    return out;
}

bool starts_with_ci(const char* text, const char* keyword) {
    return strncasecmp(text, keyword, strlen(keyword)) == 0;
}

// The result borrows the characters of v, so v must outlive it unchanged. The closing null marks
// the end of the list, and an empty list is just that null.
std::vector<const char*> c_list(const std::vector<std::string>& v) {
    std::vector<const char*> out;
    for (const std::string& s : v)
        out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
}

// Callers hold LOCK_ROUTE, since the pointer lists refer to strings inside the rule.
bool rule_matches(const RouteRule& r, const std::string& text) {
    std::vector<const char*> p = c_list(r.patterns), e = c_list(r.exceptions);
    return match_pattern_lists(text.c_str(), p.data(), e.data()) != 0;
}

size_t common_prefix(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() &&
           tolower(static_cast<unsigned char>(a[n])) == tolower(static_cast<unsigned char>(b[n])))
        n++;
    return n;
}

// Reads one line into the table; returns false when the rest of the file is to be ignored, and sets
// skipping when lines are to be passed over up to the next "event" line.
bool read_line(const char* raw, unsigned number, bool* skipping) {
    if (*skipping) {
        if (!starts_with_ci(raw, "event")) return true;
        *skipping = false;
    }
    const char* line = skip_space(raw);
    struct Keyword {
        const char* word;
        int id;
    };
    // Keywords are compared as prefixes and the first hit is taken, so the longer words must stand
    // before "hold" and "unhold". Otherwise "hold-mail" would be read as a hold rule with the word
    // "-mail".
    static const Keyword keywords[] = {{"route-to", 0},    {"except", 1},       {"hold-mail", 2},
                                       {"hold-files", 3},  {"hold", 4},         {"unhold-mail", 5},
                                       {"unhold-files", 6}, {"unhold", 7},       {"event", 8}};
    for (const Keyword& k : keywords) {
        if (!starts_with_ci(line, k.word)) continue;
        const char* rest = line + strlen(k.word);
        switch (k.id) {
        case 0: {
            std::vector<std::string> words = split_words(rest, number);
            RouteRule r;
            r.kind = ROUTE_TO;
            if (!words.empty()) {
                r.target = parse_address(words[0].c_str());
                fill_address_domain(&r.target);
                // The target is the first context, so "route-to 2:5020/1 7" sends 2:5020/7.0 to
                // 2:5020/1. Patterns start at the second word; a line with just a target yields
                // none and is logged.
                r.patterns = make_patterns(words, 1, words[0], number);
            }
            if (r.patterns.empty())
                log_write(LOG_ERROR, main_message(MSG_ROUTE_NO_PATTERNS), number);
            else
                table.push_back(r);
            return true;
        }
        case 1:
            // Exceptions go to the rule added last, of whatever kind, and several except lines add
            // up. With no rule yet the line is ignored. The context starts empty, so the first
            // word has to be written in full.
            if (!table.empty()) {
                std::vector<std::string> more = make_patterns(split_words(rest, number), 0, "", number);
                table.back().exceptions.insert(table.back().exceptions.end(), more.begin(), more.end());
            }
            return true;
        case 2:
            hold_mail = 1;
            return true;
        case 3:
            hold_files = 1;
            return true;
        case 5:
            hold_mail = 0;
            return true;
        case 6:
            hold_files = 0;
            return true;
        case 4:
        case 7: {
            RouteRule r;
            r.kind = k.id == 4 ? ROUTE_HOLD : ROUTE_UNHOLD;
            r.patterns = make_patterns(split_words(rest, number), 0, "", number);
            if (r.patterns.empty())
                log_write(LOG_ERROR, main_message(k.id == 4 ? MSG_HOLD_NO_PATTERNS : MSG_UNHOLD_NO_PATTERNS),
                          number);
            else
                table.push_back(r);
            return true;
        }
        case 8: {
            const char* letter = skip_space(rest);
            if (!*letter || *letter == '\r' || *letter == '\n') {
                log_write(LOG_ERROR, main_message(MSG_EVENT_NO_LETTER), number);
                return true;
            }
            int current = current_event;
            // Outside an event nothing from the first valid event line onward applies, so the
            // reading stops here.
            if (current == 0) return false;
            // The letter is compared without regard to case. Another event's section is passed
            // over until the next event line, which clears the flag and is then judged by its own
            // letter.
            if (toupper(static_cast<unsigned char>(*letter)) != toupper(current & 0xFF)) *skipping = true;
            return true;
        }
        }
    }
    // Lines that begin with no known keyword, comments among them, are ignored without a message.
    return true;
}

} // namespace

// Must be called before route_load, because the event sections are chosen while the file is read,
// not when the rules are looked up.
void route_set_current_event(int letter) {
    current_event = letter & 0xFF;
}

int route_current_event() {
    return current_event;
}

int route_holds_mail() {
    return hold_mail;
}

int route_holds_files() {
    return hold_files;
}

void route_load() {
    // The switches are reset before the file is looked for, so a missing file leaves both off.
    hold_mail = 0;
    hold_files = 0;
    char path[1024];
    if (!config_home_path(path, sizeof path, "route.tav")) return;
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return;
    {
        // The lock is held for the whole reading, so a lookup in another thread waits rather than
        // seeing half a table.
        ProcessLockGuard g(LOCK_ROUTE);
        table.clear();
        bool skipping = false;
        for (unsigned number = 1;; number++) {
            char* line = file_read_line_dup(f);
            if (!line) break;
            if (!*line) {
                free(line);
                break;
            }
            // The line belongs to this loop and is freed right after use; read_line keeps copies
            // of the words, not pointers into it.
            bool go_on = read_line(line, number, &skipping);
            free(line);
            if (!go_on) break;
        }
    }
    file_close(f);
}

void route_free() {
    ProcessLockGuard g(LOCK_ROUTE);
    table.clear();
    table.shrink_to_fit();
}

std::vector<RouteRule> route_rules() {
    ProcessLockGuard g(LOCK_ROUTE);
    return table;
}

std::string route_address_text(const FtnAddress* a) {
    char text[FTN_ADDRESS_TEXT];
    format_address_domain(text, a);
    std::string s = text;
    if (!a->domain && !g_config.domains.empty()) s += "@";
    return s;
}

const FtnAddress* route_target(const FtnAddress* address) {
    if (is_own_aka(address)) return nullptr;
    std::string text = route_address_text(address);
    ProcessLockGuard g(LOCK_ROUTE);
    const RouteRule* winner = nullptr;
    // Starting at 0 with a strict comparison has two effects: a pattern that begins with a
    // wildcard shares no characters and cannot win, and of two equally long matches the earlier
    // rule stays.
    size_t best = 0;
    for (const RouteRule& r : table) {
        if (r.kind != ROUTE_TO || !rule_matches(r, text)) continue;
        for (const std::string& p : r.patterns) {
            size_t n = common_prefix(text, p);
            if (n > best) {
                best = n;
                winner = &r;
            }
        }
    }
    return winner ? &winner->target : nullptr;
}

int route_target_hook(const FtnAddress* address, FtnAddress* target) {
    // The lock is taken here as well as inside route_target, so the table cannot be freed between
    // the lookup and the copy. This needs a lock that the same thread may take twice.
    ProcessLockGuard g(LOCK_ROUTE);
    const FtnAddress* t = route_target(address);
    if (!t) return 0;
    *target = *t;
    return 1;
}

int route_is_held(const FtnAddress* address) {
    if (current_event == ROUTE_EVENT_IMMEDIATE || is_own_aka(address)) return 0;
    std::string text = route_address_text(address);
    ProcessLockGuard g(LOCK_ROUTE);
    int held = 0;
    for (const RouteRule& r : table) {
        if (r.kind == ROUTE_TO || !rule_matches(r, text)) continue;
        held = r.kind == ROUTE_HOLD ? 1 : 0;
    }
    return held;
}
