// Wildcard matching. Iterative: on a mismatch the match goes back to the last star and retries one
// character further, so peer-supplied patterns with many stars cost O(n*m), not exponential time.
#include "core/os/wildcard.h"

namespace {

unsigned char lower_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
bool is_capital(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

// Matches one character against the set starting after "[". Returns the pattern after "]", or null
// when the set does not match (an unterminated set never matches).
const char* match_set(const char* p, unsigned char c) {
    bool negate = *p == '^';
    if (negate) ++p;
    bool found = false;
    while (*p && *p != ']') {
        unsigned char lo = static_cast<unsigned char>(*p);
        if (p[1] == '-' && p[2] && p[2] != ']') {
            unsigned char hi = static_cast<unsigned char>(p[2]);
            if (is_capital(lo) && is_capital(hi)) {
                lo = lower_ascii(lo);
                hi = lower_ascii(hi);
            }
            if (lo > hi) {
                unsigned char t = lo;
                lo = hi;
                hi = t;
            }
            if (c >= lo && c <= hi) found = true;
            p += 3;
        } else {
            // Single characters fold like the string, so "[MT]" matches "m" and "t".
            if (lower_ascii(lo) == c) found = true;
            ++p;
        }
    }
    if (*p != ']') return nullptr;
    return found != negate ? p + 1 : nullptr;
}

// Matches one pattern element (not a star) at the string character; returns the pattern after it or
// null.
const char* match_one(const char* p, unsigned char c) {
    if (c == 0) return nullptr;
    c = lower_ascii(c);
    if (*p == '?') return p + 1;
    if (*p == '[') return match_set(p + 1, c);
    return lower_ascii(static_cast<unsigned char>(*p)) == c ? p + 1 : nullptr;
}

} // namespace

int wildcard_match(const char* string, const char* pattern) {
    const char* s = string;
    const char* p = pattern;
    const char* star = nullptr;
    const char* resume = nullptr;
    for (;;) {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == 0) return 1;
            star = p;
            resume = s;
            continue;
        }
        if (*p == 0 && *s == 0) return 1;
        const char* next = *p ? match_one(p, static_cast<unsigned char>(*s)) : nullptr;
        if (next) {
            p = next;
            ++s;
            continue;
        }
        if (!star || *resume == 0) return 0;
        s = ++resume;
        p = star;
    }
}

int match_pattern_lists(const char* string, const char* const* patterns, const char* const* exceptions) {
    if (!patterns) return 0;
    bool matched = false;
    for (const char* const* p = patterns; *p && !matched; ++p)
        matched = wildcard_match(string, *p) != 0;
    if (!matched) return 0;
    if (exceptions)
        for (const char* const* e = exceptions; *e; ++e)
            if (wildcard_match(string, *e)) return 0;
    return 1;
}
