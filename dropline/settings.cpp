/*
 * Builds the countdown's settings in two passes over one DroplineSettings: dropline_read_ini sets
 * every field from the file or a default, then dropline_apply_command_line replaces only what the
 * words name. The order matters, since reading the file second would undo the command line.
 * Numbers saturate while they are parsed and are clamped before they are stored, so long digit
 * strings cannot overflow. The remaining functions turn clock readings into seconds left and into
 * text.
 */
#include "dropline/settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

std::string trimmed(const std::string& text) {
    // Also drops the line end that fgets keeps; a text of nothing but blanks comes out empty.
    size_t a = 0, b = text.size();
    while (a < b && isspace(static_cast<unsigned char>(text[a])))
        a++;
    while (b > a && isspace(static_cast<unsigned char>(text[b - 1])))
        b--;
    return text.substr(a, b - a);
}

// The value of section/key, or false when the file has none.
bool ini_value(const char* path, const char* section, const char* key, std::string* out) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    bool inside = false, found = false;
    char buffer[1024];
    // The first matching key wins; later duplicates are not read.
    while (!found && fgets(buffer, sizeof buffer, f)) {
        std::string line = trimmed(buffer);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without "]" leaves no section open, so the keys under it are skipped, as
            // are keys before the first header.
            inside = close != std::string::npos &&
                     strcasecmp(trimmed(line.substr(1, close - 1)).c_str(), section) == 0;
            continue;
        }
        // Splits at the first "=", so the value may hold more of them.
        size_t equals = line.find('=');
        if (!inside || equals == std::string::npos) continue;
        if (strcasecmp(trimmed(line.substr(0, equals)).c_str(), key) != 0) continue;
        std::string value = trimmed(line.substr(equals + 1));
        // The length check keeps a lone quote from counting as both ends. Blanks inside the quotes
        // stay.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        *out = value;
        found = true;
    }
    fclose(f);
    return found;
}

// Leading digits, saturating.
int64_t leading_digits(const std::string& text) {
    int64_t n = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) break;
        // Stops growing once past the maximum, so n stays below about 2^31 * 10 and fits easily.
        n = n > DROPLINE_TOTAL_MAX ? n : n * 10 + (c - '0');
    }
    return n;
}

int64_t ini_int(const char* path, const char* section, const char* key, int64_t fallback) {
    std::string value;
    // The fallback is for a missing key only: a key without leading digits gives 0.
    return ini_value(path, section, key, &value) ? leading_digits(value) : fallback;
}

std::string ini_text(const char* path, const char* section, const char* key, const std::string& fallback) {
    std::string value;
    if (!ini_value(path, section, key, &value)) value = fallback;
    if (value.size() > size_t(DROPLINE_TEXT_MAX)) value.resize(DROPLINE_TEXT_MAX);
    return value;
}

// A number the way atol reads it (blanks, a sign, digits), saturating far beyond any sum we keep.
int64_t number_at(const char* p) {
    while (*p == ' ' || *p == '\t')
        p++;
    // Remembered before the sign is skipped; the digits are gathered as a positive number.
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++)
        n = n > DROPLINE_TOTAL_MAX ? n : n * 10 + (*p - '0');
    return negative ? -n : n;
}

int64_t clamp_total(int64_t n) {
    return n < 0 ? 0 : n > DROPLINE_TOTAL_MAX ? DROPLINE_TOTAL_MAX : n;
}

} // namespace

std::string dropline_ini_name(const char* program_path) {
    return std::string(program_path) + ".ini";
}

void dropline_read_ini(const char* path, DroplineSettings* s) {
    s->time_total = clamp_total(ini_int(path, "Settings", "TimeTotal", 0));
    s->exit_when_done = ini_int(path, "Settings", "ExitWhenDone", 1) != 0 ? 1 : 0;
    // A period of 0 would tick without pause.
    int64_t update = ini_int(path, "Settings", "Update", 1);
    // The upper bound keeps the period within an int once it is turned into milliseconds.
    s->update = int(update < 1 ? 1 : update > DROPLINE_UPDATE_MAX ? DROPLINE_UPDATE_MAX : update);
    s->connected_to = ini_text(path, "Strings", "Connected to", "Connected to");
    s->disconnect = ini_text(path, "Strings", "Disconnect", "Dis&connect");
}

std::string dropline_command_line(int argc, const char* const* argv) {
    // The leading blank lets " /E" match the first word as well.
    std::string line = " ";
    for (int i = 1; i < argc; i++) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line;
}

void dropline_apply_command_line(const std::string& line, DroplineSettings* s) {
    const char* text = line.c_str();
    if (strstr(text, " /E") || strstr(text, " /e")) s->exit_when_done = 1;
    struct {
        const char *upper, *lower;
        int64_t unit;
    } parts[] = {{"/H:", "/h:", 3600}, {"/M:", "/m:", 60}, {"/S:", "/s:", 1}};
    // Tells "/S:0", which sets the total to 0, from no time switch at all, which keeps the file's
    // total.
    bool any = false;
    int64_t total = 0;
    for (const auto& part : parts) {
        const char* at = strstr(text, part.upper);
        if (!at) at = strstr(text, part.lower);
        if (!at) continue;
        any = true;
        // at + 3 steps over the switch, such as "/H:", to its number.
        total += clamp_total(number_at(at + 3)) * part.unit; // each at most 2^31 * 3600: no overflow
    }
    if (any) s->time_total = clamp_total(total);
}

int64_t dropline_remaining(int64_t start_ns, int64_t total, int64_t now_ns) {
    // The division drops the started second: 1.9 s gone counts as 1. The result goes below 0 once
    // the total has passed.
    return total - (now_ns - start_ns) / 1000000000;
}

std::string dropline_format_time(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    // The 2 is a least width, so 100 hours print with three digits.
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (long long)(seconds / 3600),
             (long long)(seconds % 3600 / 60), (long long)(seconds % 60));
    return text;
}
