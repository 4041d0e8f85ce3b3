/*
 * Pins down wildcard_match and match_pattern_lists with tables of inputs and their expected 1 or
 * 0, so a new case is one more row. The many-star test guards the cost of a failed match as well
 * as its result.
 */
#include "core/os/wildcard.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Wildcard, Table) {
    // In "[a-]" the "]" after the dash ends the set, so the dash stands for itself. "[]]" closes
    // at once: an empty set matches nothing, while the negated empty set "[^]" matches one
    // character of any kind.
    struct Row {
        const char* string;
        const char* pattern;
        int expected;
    } rows[] = {
        {"0000ABCD.MO1", "*.[smtwf][uoehra]?", 1},
        {"x.su0", "*.[smtwf][uoehra]?", 1},
        {"x.zz1", "*.[smtwf][uoehra]?", 0},
        {"x.su", "*.[smtwf][uoehra]?", 0},
        {"", "*", 1},
        {"", "*a", 0},
        {"", "", 1},
        {"a", "", 0},
        {"", "?", 0},
        {"a", "[a-c]", 1},
        {"b", "[a-c]", 1},
        {"c", "[a-c]", 1},
        {"d", "[a-c]", 0},
        {"a", "[c-a]", 1},
        {"b", "[c-a]", 1},
        {"d", "[c-a]", 0},
        {"ax", "[^0-9]x", 1},
        {"5x", "[^0-9]x", 0},
        {"2:5020/1", "2:*/*", 1},
        {"21:5020/1", "2:*/*", 0},
        {"a", "[ab", 0},
        {"ab", "*[ab", 0},
        {"abc.PKT", "*.pkt", 1},
        {"ABC.pkt", "*.PKT", 1},
        // Capital letters in sets fold like everything else.
        {"m", "[MT]", 1},
        {"T", "[MT]", 1},
        {"x", "[MT]", 0},
        {"q", "[A-Z]", 1},
        {"Q", "[a-z]", 1},
        {"Q", "[Z-A]", 1},
        {"-", "[a-]", 1},
        {"b", "[a-]", 0},
        {"]", "[]]", 0},
        {"x", "[^]", 1},
        {"abc", "a*c", 1},
        {"abcbc", "a*bc", 1},
        {"abcbd", "a*bc", 0},
        {"mississippi", "*sip*", 1},
        {"mississippi", "m*iss*ppi", 1},
        {"mississippi", "m*isz*ppi", 0},
        {"abc", "a**?", 1},
        {"ab", "a?*?", 0},
        {"\xe4", "\xc4", 0}, // only A-Z are folded
    };
    for (const Row& row : rows)
        EXPECT_EQ(wildcard_match(row.string, row.pattern), row.expected)
            << row.string << " ~ " << row.pattern;
}

// Recursive backtracking would take about 200^9 steps here; the iterative match finishes at once.
TEST(Wildcard, ManyStarsDoNotBacktrackExponentially) {
    std::string as(200, 'a');
    // The nine "*a" pairs take the first nine letters; only the last star then moves, looking for
    // "b" until the string ends.
    EXPECT_EQ(wildcard_match(as.c_str(), "*a*a*a*a*a*a*a*a*a*b"), 0);
    EXPECT_EQ(wildcard_match((as + "b").c_str(), "*a*a*a*a*a*a*a*a*a*b"), 1);
    std::string stars;
    for (int i = 0; i < 100; ++i)
        stars += "*?";
    // After 100 pairs the last star is at index 99. It moves one character at a time to the end,
    // and the earlier stars are never tried again.
    EXPECT_EQ(wildcard_match(std::string(5000, 'x').c_str(), (stars + "y").c_str()), 0);
}

TEST(Wildcard, PatternListsWithExceptions) {
    const char* pkt[] = {"*.pkt", nullptr};
    const char* except_x[] = {"x*", nullptr};
    // "a.arc" fails the first pattern and matches the second, so the search must go on after a
    // miss.
    const char* two[] = {"*.zip", "*.arc", nullptr};
    // Only the terminator: as patterns it matches nothing, as exceptions it excludes nothing.
    const char* none[] = {nullptr};
    struct Row {
        const char* string;
        const char* const* patterns;
        const char* const* exceptions;
        int expected;
    } rows[] = {
        {"abc.PKT", pkt, except_x, 1}, {"xyz.pkt", pkt, except_x, 0}, {"xyz.pkt", pkt, nullptr, 1},
        {"a.arc", two, nullptr, 1},    {"a.arc", two, none, 1},       {"a.lzh", two, nullptr, 0},
        {"a", nullptr, nullptr, 0},    {"a", none, nullptr, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(match_pattern_lists(row.string, row.patterns, row.exceptions), row.expected) << row.string;
}

} // namespace
