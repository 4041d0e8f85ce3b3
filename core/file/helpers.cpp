// File helpers on top of the buffered layer: existence tests by pattern, copies between open files,
// deletion by pattern, temporary names and the sequence counter, the path expansion they share.
#include "core/file/file.h"
#include "core/os/os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds whole path and file operations from the find functions, the buffered layer and plain
// system calls. Paths that is_winserver_path accepts keep their backslashes and take branches of
// their own; in other paths backslashes become slashes. Existence tests and pattern deletion share
// split_pattern, then search with the resolved directory and the name part. Both temporary-name
// functions draw from one locked counter and claim a name by creating its file. Expansion runs
// through a replaceable function, with path_expand_variables used while none is set.
const size_t PATH_ROOM = 4096;
const size_t COPY_PIECE = 8192;

std::mutex sequence_lock;
uint32_t sequence_counter = 0; // guarded by sequence_lock

std::atomic<PathExpander> path_expander{nullptr};

// The directory part resolved without regard to case, keeping its separator, and the name part.
void split_pattern(const std::string& pattern, std::string& dir, std::string& name) {
    if (is_winserver_path(pattern.c_str())) {
        // The store's own path, left as it stands: its separators are backslashes.
        size_t sep = pattern.find_last_of("\\/");
        // Without a separator find_last_of gives npos, and npos + 1 wraps to 0: dir is empty, name
        // is the whole path, and dir + name still rebuilds it.
        dir = pattern.substr(0, sep + 1);
        name = pattern.substr(sep + 1);
        return;
    }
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
    // The trailing slash comes off for the lookup and goes back on after it: "/a/b/" is resolved
    // as "/a/b". A bare "/" is left alone, since cutting it would leave an empty path.
    if (d.size() > 1) d = file_sys_path(d.substr(0, d.size() - 1).c_str()) + "/";
    dir = d;
}

bool expand(std::string& path) {
    char buf[PATH_ROOM];
    // The longest path accepted is 4095 bytes, leaving room for the terminator. On any failure the
    // caller's string is unchanged.
    if (path.size() >= sizeof buf) return false;
    memcpy(buf, path.c_str(), path.size() + 1);
    if (!file_expand_path(buf, sizeof buf)) return false;
    path = buf;
    return true;
}

// A full disk while copying ends the program (main message 387), as the callers expect.
[[noreturn]] void copy_failed() {
    os_report(REPORT_FATAL, 387);
    exit(255);
}

// With all set, n is ignored and the copy runs until a read gives nothing. Otherwise n is an upper
// limit: 10000 goes as 8192 and then 1808 bytes, and a shorter source still returns 1. A short
// write does not return at all.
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

// Expands in place. The result is built apart and copied back only if it fits with its terminator;
// otherwise 0 is returned and path stays as it was.
int path_expand_variables(char* path, size_t size) {
    if (size == 0) return 0;
    std::string in(path, strnlen(path, size));
    // A WinServer path keeps its backslashes: "wc:/" would name a local file.
    if (!is_winserver_path(in.c_str()))
        for (char& c : in)
            if (c == '\\') c = '/';
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '<') {
            out += in[i];
            continue;
        }
        size_t close = in.find('>', i + 1);
        if (close == std::string::npos) continue; // a lone "<" is dropped
        std::string name = in.substr(i + 1, close - i - 1);
        // An unset variable and "<>" both give nothing, so "a<X>b" without X becomes "ab". A value
        // is added as it stands: backslashes or "<" inside it are not processed again.
        if (const char* value = name.empty() ? nullptr : getenv(name.c_str())) out += value;
        i = close;
    }
    if (out.size() >= size) return 0;
    memcpy(path, out.c_str(), out.size() + 1);
    return 1;
}

void file_set_path_expander(PathExpander expander) {
    path_expander.store(expander);
}

int file_expand_path(char* path, size_t size) {
    PathExpander expander = path_expander.load();
    return expander ? expander(path, size) : path_expand_variables(path, size);
}

int file_exists(std::string& path) {
    // The caller's string now holds the expanded path, even if nothing is found below.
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
    // Null is treated as an empty path, and the expanded form is dropped with the copy.
    std::string copy(path ? path : "");
    return file_exists(copy);
}

// size and mtime are written only when 1 is returned; a directory counts as not found.
int file_info(const char* path, uint64_t* size, int64_t* mtime) {
    if (is_winserver_path(path)) {
        if (strpbrk(path, "*?")) return 0; // a name, not a pattern
        FindRecord r;
        int found = find_first(path, FIND_ALL, &r) == 0 && !(r.attributes & DOS_ATTR_DIRECTORY);
        find_close(&r);
        if (found) {
            *size = r.size;
            *mtime = r.mtime;
        }
        return found;
    }
    struct stat st;
    if (stat(file_sys_path(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    *size = uint64_t(st.st_size);
    *mtime = st.st_mtime;
    return 1;
}

int file_create_empty(const char* path) {
    // In the WinServer store a cut truncates an existing file only: a missing one is not made there.
    if (is_winserver_path(path) && !file_name_taken(path)) return 0;
    BufferedFile* f = file_open(path, "c+");
    if (!f) return 0;
    // A failing close makes the result 0, although the file may exist by then.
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
    // vsnprintf returns the length it needed, so n >= 4096 means a cut pattern. It is not used, as
    // a shortened pattern could match other files.
    if (n < 0 || size_t(n) >= sizeof small) return 0;
    std::string dir, name;
    split_pattern(small, dir, name);
    int deleted = 0;
    FindRecord r;
    bool store = is_winserver_path(small);
    // Deletes by the name the search returned, which may differ in case from the pattern. A match
    // that cannot be removed, such as a directory, is not counted and the walk goes on.
    for (int more = find_first((dir + name).c_str(), 0xA7, &r); more == 0; more = find_next(&r))
        if (store ? file_delete((dir + r.name).c_str()) : unlink((dir + r.name).c_str()) == 0) deleted++;
    find_close(&r);
    return deleted;
}

uint32_t next_sequence() {
    std::lock_guard<std::mutex> hold(sequence_lock);
    return sequence_counter++;
}

// directory is put straight before the number, so it must bring its own separator: "/t/" and 26
// give "/t/1a.tvt". The 64-bit result keeps every uint32_t number distinct from -1.
int64_t make_temp_name(std::string& name, const char* directory) {
    for (;;) {
        uint32_t n = next_sequence();
        char buf[PATH_ROOM];
        // A negative result from snprintf becomes a huge size_t, so this one test covers errors
        // and cut names.
        if (size_t(snprintf(buf, sizeof buf, "%s%x.tvt", directory, n)) >= sizeof buf) return -1;
        if (!file_expand_path(buf, sizeof buf)) return -1;
        // Claimed by creating it: a second process using the same counter values moves on.
        BufferedFile* f = file_open(buf, "n");
        if (f) {
            file_close(f);
            name = buf;
            return n;
        }
        // Only a taken name is worth another number. Any other error, such as a missing directory,
        // would come back each time and the loop would never end.
        if (errno != EEXIST) return -1;
    }
}

int64_t make_private_temp_name(std::string& name, const char* directory) {
    for (;;) {
        uint32_t n = next_sequence();
        char buf[PATH_ROOM];
        if (size_t(snprintf(buf, sizeof buf, "%s%x.tvt", directory, n)) >= sizeof buf) return -1;
        if (!file_expand_path(buf, sizeof buf)) return -1;
        // Unlike make_temp_name this opens the file directly, so that mode 0600 shuts out other
        // users from the moment it exists.
        int fd = open(file_sys_path(buf).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            close(fd);
            name = buf;
            return n;
        }
        if (errno != EEXIST) return -1;
    }
}

// The end of the file gives an empty string, not null. The caller frees the result.
char* file_read_line_dup(BufferedFile* file) {
    char line[512];
    if (!file_read_line(line, file)) line[0] = 0;
    return strdup(line);
}

namespace {

// 1 means the file could be opened. The buffer is sized by file_size, then cut to the bytes really
// read, so a short read leaves no padding; on 0 it is empty.
template <class Bytes> int read_all(const char* path, Bytes* out) {
    out->clear();
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    int64_t size = file_size(f);
    out->resize(size > 0 ? size_t(size) : 0);
    size_t got = size > 0 ? file_read(out->data(), 1, out->size(), f) : 0;
    file_close(f);
    out->resize(got);
    return 1;
}

} // namespace

int file_read_all(const char* path, std::vector<uint8_t>* out) {
    return read_all(path, out);
}

int file_read_all(const char* path, std::string* out) {
    return read_all(path, out);
}

int file_open_descriptor(const char* path, const char* mode, struct stat* st) {
    BufferedFile* f = file_open(path, mode);
    if (!f) return -1;
    // The duplicate stays open after file_close below and belongs to the caller. Setting
    // close-on-exec in the same call leaves no moment in which a started program could inherit it.
    int fd = fcntl(f->handle, F_DUPFD_CLOEXEC, 0);
    file_close(f);
    if (fd >= 0 && st && fstat(fd, st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string path_with_separator(std::string dir) {
    // An empty directory stays empty, so path_join("", "x") gives the relative "x" and not "/x".
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += is_winserver_path(dir.c_str()) ? '\\' : '/';
    return dir;
}

std::string path_join(const std::string& dir, const std::string& name) {
    return path_with_separator(dir) + name;
}
