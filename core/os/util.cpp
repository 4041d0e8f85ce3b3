// Small text helpers. External programs are in run.cpp.
#include "core/os/util.h"

#include "core/os/wildcard.h"

#include <cstring>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

int is_arcmail_bundle_name(const char* name) {
    return wildcard_match(name, "*.[smtwf][uoehra]?");
}

const char* skip_to_space(const char* text) {
    while (*text && !is_space(*text))
        text++;
    return text;
}

char* skip_to_space(char* text) {
    return const_cast<char*>(skip_to_space(static_cast<const char*>(text)));
}

const char* skip_space(const char* text) {
    while (*text && is_space(*text))
        text++;
    return text;
}

char* skip_space(char* text) {
    return const_cast<char*>(skip_space(static_cast<const char*>(text)));
}

const char* path_base_name(const char* path) {
    // A backslash anywhere wins over a later slash: "a\b/c" gives "b/c".
    const char* cut = strrchr(path, '\\');
    if (!cut) cut = strrchr(path, '/');
    return cut ? cut + 1 : path;
}

char* path_base_name(char* path) {
    return const_cast<char*>(path_base_name(static_cast<const char*>(path)));
}

char* text_tokenize(char* text, const char* delimiters, char** save) {
    if (text) *save = text;
    char* p = *save;
    if (!p) return nullptr;
    // *p is tested first because strchr also finds the terminating NUL, which would carry the loop
    // past the end. Skipping the whole run means "x;;y" yields no empty token.
    while (*p && strchr(delimiters, *p))
        p++;
    // Save is left on the NUL, so further calls with null text return null again.
    if (!*p) {
        *save = p;
        return nullptr;
    }
    char* token = p;
    while (*p && !strchr(delimiters, *p))
        p++;
    // Steps past the overwritten delimiter; at the end of the text save stays on the NUL.
    if (*p) *p++ = 0;
    *save = p;
    return token;
}
