// Home directory, path expansion and the quarter-hour window.
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/os/os.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
// Holds the home directory that configuration file names are joined to, expands paths and tests
// times against a quarter-hour mask. Setting the home also informs the language and file layers,
// so it belongs before their use; until then "." serves as home.
std::string home_dir;
bool home_known = false;
} // namespace

void config_set_home(const char* dir) {
    home_dir = dir && *dir ? dir : ".";
    // Strips trailing slashes but keeps a lone "/", so "/a//" becomes "/a".
    while (home_dir.size() > 1 && home_dir.back() == '/')
        home_dir.pop_back();
    home_known = true;
    // The language file and the file layer's path expansion follow the home from here.
    lang_set_home(home_dir.c_str());
    file_set_path_expander(expand_path);
}

void config_set_home_from_program(const char* program_path) {
    const char* slash = program_path ? strrchr(program_path, '/') : nullptr;
    if (!slash) {
        config_set_home(".");
    } else if (slash == program_path) {
        config_set_home("/");
    } else {
        config_set_home(std::string(program_path, slash).c_str());
    }
}

bool config_home_known() {
    return home_known;
}

const char* config_home_dir() {
    return home_known ? home_dir.c_str() : ".";
}

int config_home_path(char* out, size_t size, const char* name) {
    const char* home = config_home_dir();
    const char* sep = strcmp(home, "/") == 0 ? "" : "/";
    int n = snprintf(out, size, "%s%s%s", home, sep, name);
    // A name that does not fit is reported as 0, and out then holds only its beginning.
    return n >= 0 && size_t(n) < size;
}

int expand_path_with(char* path, size_t size, const DriveMapProfile* profile) {
    if (size == 0) return 0;
    std::string in(path, strnlen(path, size));
    if (profile && in.size() >= 2 && in[1] == ':') {
        // Only the letter is swapped and the first matching pair wins; sources must be upper case
        // to match.
        int letter = toupper(static_cast<unsigned char>(in[0]));
        for (unsigned i = 0; i < profile->pair_count(); i++) {
            if (profile->source(i) == letter) {
                in[0] = char(profile->replacement(i));
                break;
            }
        }
    }
    if (in.size() >= size) return 0;
    std::string out = in;
    // Expansion runs in a copy, so path is unchanged on failure.
    out.resize(size);
    if (!path_expand_variables(out.data(), size)) return 0;
    memcpy(path, out.c_str(), strlen(out.c_str()) + 1);
    return 1;
}

int expand_path(char* path, size_t size) {
    return expand_path_with(path, size, g_config.selected_drive_map());
}

int in_quarter_hour_window_at(const uint8_t* mask, int hour, int minute) {
    bool zero = true, full = true;
    for (int i = 0; i < 12; i++) {
        if (mask[i] != 0) zero = false;
        if (mask[i] != 0xFF) full = false;
    }
    // Both an empty and a full mask mean no restriction, whatever the time.
    if (zero || full) return 1;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return 0;
    // 13:50 gives 13 * 4 + 3 = 55, which is bit 7 of byte 6.
    int bit = hour * 4 + minute / 15;
    return (mask[bit / 8] >> (bit % 8)) & 1;
}

int in_quarter_hour_window(const uint8_t* mask) {
    struct tm now;
    clock_local_time(&now);
    return in_quarter_hour_window_at(mask, now.tm_hour, now.tm_min);
}
