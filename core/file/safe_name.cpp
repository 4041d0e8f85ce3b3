// The one safe-name rule shared by every reader of outside file names.
#include "core/file/safe_name.h"

#include <cstdint>
#include <cstring>

namespace {

// Length of the UTF-8 sequence that begins at p, or 0 when it is not a valid, shortest one.
size_t utf8_sequence(const uint8_t* p) {
    uint8_t c = p[0];
    size_t n;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, code = c & 0x07;
    else
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return n;
}

} // namespace

bool file_name_is_safe(const char* name, int flags) {
    if (!name || !*name || name[0] == '.' || name[0] == '-') return false;
    size_t length = strlen(name);
    if (length > SAFE_NAME_MAX || strstr(name, "..")) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
    while (*p) {
        uint8_t c = *p;
        if (c >= 0x80) {
            size_t n = utf8_sequence(p);
            if (!n) return false;
            p += n;
            continue;
        }
        if (c < 0x20 || c == 0x7F) return false;
        if (strchr("/\\:\"<>|", c)) return false;
        if ((c == '*' || c == '?') && !(flags & SAFE_NAME_WILDCARDS)) return false;
        p++;
    }
    return true;
}

std::string file_safe_name_from(const std::string& given, const char* fallback) {
    // A NUL inside the text (a decoded "%00") would hide what follows it: such a name is refused whole.
    if (given.find('\0') != std::string::npos) return fallback;
    std::string name = given;
    for (char& c : name)
        if (c == '\\') c = '-';
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t first = name.find_first_not_of(" \t");
    name.erase(0, first == std::string::npos ? name.size() : first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return file_name_is_safe(name.c_str()) ? name : fallback;
}

std::string file_safe_name_from(const char* given, const char* fallback) {
    return file_safe_name_from(std::string(given ? given : ""), fallback);
}
