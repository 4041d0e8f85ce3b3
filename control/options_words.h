// The small tests of option words that the parser and the secret masking share.
#pragma once

#include <cctype>
#include <cstdint>

inline bool has_sign(const char* w) {
    return w[0] == '-' || w[0] == '+';
}
// w begins with p, in either case (p is lower case).
inline bool lower_prefix(const char* w, const char* p) {
    for (; *p; p++, w++)
        if (tolower(uint8_t(*w)) != *p) return false;
    return true;
}
