// The pattern matcher of every user or peer pattern: "*", "?" and "[...]" sets, whole-string, ASCII
// letters without regard to case.
#pragma once

// 1 when the whole string matches the pattern, else 0.
int wildcard_match(const char* string, const char* pattern);
// 1 when the string matches one of the null-terminated patterns and none of the null-terminated
// exceptions (which may be null); an absent or empty pattern list matches nothing.
int match_pattern_lists(const char* string, const char* const* patterns, const char* const* exceptions);
