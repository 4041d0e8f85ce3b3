// General utilities: existence tests, copies, deletion by pattern, temporary names, text helpers.
// External programs are in run.cpp.
#include "core/os/util.h"

#include "control/locks.h"
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wildcard.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const size_t PATH_ROOM = 4096;
const size_t COPY_PIECE = 8192;

uint32_t sequence_counter = 0; // guarded by LOCK_TEMP_NAMES

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The directory part resolved without regard to case, keeping its separator, and the name part.
void split_pattern(const std::string& pattern, std::string& dir, std::string& name) {
    std::string mapped = pattern;
    for (char& c : mapped)
        if (c == '\\') c = '/';
    size_t slash = mapped.find_last_of('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = mapped;
        return;
    }
    name = mapped.substr(slash + 1);
    std::string d = mapped.substr(0, slash + 1);
    if (d.size() > 1) d = file_sys_path(d.substr(0, d.size() - 1).c_str()) + "/";
    dir = d;
}

bool expand(std::string& path) {
    char buf[PATH_ROOM];
    if (path.size() >= sizeof buf) return false;
    memcpy(buf, path.c_str(), path.size() + 1);
    if (!expand_path(buf, sizeof buf)) return false;
    path = buf;
    return true;
}

[[noreturn]] void copy_failed() {
    log_write(LOG_FATAL, "%s", main_message(387));
    exit(255);
}

int copy_pieces(BufferedFile* source, BufferedFile* destination, uint64_t n, bool all) {
    uint8_t piece[COPY_PIECE];
    while (all || n > 0) {
        size_t want = all ? COPY_PIECE : size_t(std::min<uint64_t>(n, COPY_PIECE));
        size_t got = file_read(piece, 1, want, source);
        if (got == 0) break;
        if (file_write(piece, 1, got, destination) != got) copy_failed();
        n -= all ? 0 : got;
    }
    return 1;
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

int file_exists(std::string& path) {
    if (!expand(path)) return 0;
    std::string dir, name;
    split_pattern(path, dir, name);
    if (name.find_first_of("*?") == std::string::npos) return file_name_taken(path.c_str());
    FindRecord r;
    int found = find_first((dir + name).c_str(), 0xA7, &r) == 0;
    find_close(&r);
    return found;
}

int file_exists(const char* path) {
    std::string copy(path ? path : "");
    return file_exists(copy);
}

int file_create_empty(const char* path) {
    BufferedFile* f = file_open(path, "c+");
    if (!f) return 0;
    return file_close(f) == 0 ? 1 : 0;
}

int file_copy_n(BufferedFile* source, BufferedFile* destination, uint64_t n) {
    return copy_pieces(source, destination, n, false);
}

int file_copy_rest(BufferedFile* source, BufferedFile* destination) {
    return copy_pieces(source, destination, 0, true);
}

int delete_files_matching(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[PATH_ROOM];
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= sizeof small) return 0;
    std::string dir, name;
    split_pattern(small, dir, name);
    int deleted = 0;
    FindRecord r;
    for (int more = find_first((dir + name).c_str(), 0xA7, &r); more == 0; more = find_next(&r))
        if (unlink((dir + r.name).c_str()) == 0) deleted++;
    find_close(&r);
    return deleted;
}

const char* path_base_name(const char* path) {
    const char* cut = strrchr(path, '\\');
    if (!cut) cut = strrchr(path, '/');
    return cut ? cut + 1 : path;
}

char* path_base_name(char* path) {
    return const_cast<char*>(path_base_name(static_cast<const char*>(path)));
}

uint32_t next_sequence() {
    ProcessLockGuard g(LOCK_TEMP_NAMES);
    return sequence_counter++;
}

int64_t make_temp_name(std::string& name, const char* directory) {
    for (;;) {
        uint32_t n = next_sequence();
        char buf[PATH_ROOM];
        if (size_t(snprintf(buf, sizeof buf, "%s%x.tvt", directory, n)) >= sizeof buf) return -1;
        if (!expand_path(buf, sizeof buf)) return -1;
        // Claimed by creating it: a second process using the same counter values moves on.
        BufferedFile* f = file_open(buf, "n");
        if (f) {
            file_close(f);
            name = buf;
            return n;
        }
        if (errno != EEXIST) return -1;
    }
}

char* file_read_line_dup(BufferedFile* file) {
    char line[512];
    if (!file_read_line(line, sizeof line - 1, file)) line[0] = 0;
    return strdup(line);
}

char* text_tokenize(char* text, const char* delimiters, char** save) {
    if (text) *save = text;
    char* p = *save;
    if (!p) return nullptr;
    while (*p && strchr(delimiters, *p))
        p++;
    if (!*p) {
        *save = p;
        return nullptr;
    }
    char* token = p;
    while (*p && !strchr(delimiters, *p))
        p++;
    if (*p) *p++ = 0;
    *save = p;
    return token;
}
