// Trimming of the main log and of the servers' logs. The kept tail is written to a temporary file in
// the log's directory, synced and renamed over the log, so a failure at any step leaves the old log
// whole. The main log and the server logs use different temporary names: both may trim at once in
// one directory.
#include "core/file/file.h"
#include "core/log/log.h"
#include "core/log/log_internal.h"
#include "core/os/util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// The directory part of a path with its separator ("" for a bare name: the current directory).
std::string directory_of(const char* path) {
    return std::string(path, (size_t)(path_base_name(path) - path));
}

// Offset just after the first line feed at or after from, or -1 when there is none.
int64_t after_next_line_feed(BufferedFile* f, int64_t from) {
    if (file_seek(f, from, 0) < 0) return -1;
    for (int64_t pos = from;; pos++) {
        int c = file_getc(f);
        if (c < 0) return -1;
        if (c == '\n') return pos + 1;
    }
}

// Offset just after the first empty line that ends after from (a line holding nothing but its line
// end, "\n" or "\r\n"; with CR LF ends the cut may fall inside one), or -1 when there is none.
int64_t after_empty_line(BufferedFile* f, int64_t from) {
    bool only_cr = true; // the current line so far holds nothing but CR
    for (int64_t back = from; back > 0; back--) {
        if (file_seek(f, back - 1, 0) < 0) return -1;
        int c = file_getc(f);
        if (c == '\n') break;
        if (c != '\r') {
            only_cr = false;
            break;
        }
    }
    if (file_seek(f, from, 0) < 0) return -1;
    for (int64_t pos = from;; pos++) {
        int c = file_getc(f);
        if (c < 0) return -1;
        if (c == '\n') {
            if (only_cr) return pos + 1;
            only_cr = true;
        } else if (c != '\r') {
            only_cr = false;
        }
    }
}

// The log's bytes from keep on, in memory (at most the size limit and the rest of a line).
bool read_tail(BufferedFile* log, int64_t keep, std::string* tail) {
    if (file_seek(log, keep, 0) < 0) return false;
    char piece[8192];
    for (;;) {
        size_t got = file_read(piece, 1, sizeof piece, log);
        if (got == 0) return file_at_end(log) != 0;
        tail->append(piece, got);
    }
}

// Replaces the log by its bytes from keep on through the durable replace, keeping the log's
// permissions. On any failure (a full disk is no reason to end the program) the temporary file is
// removed and the log stays as it was.
bool replace_with_tail(BufferedFile* log, const char* path, int64_t keep, const std::string& temp_path) {
    struct stat st;
    std::string tail;
    bool ok =
        fstat(log->handle, &st) == 0 && read_tail(log, keep, &tail) &&
        file_replace_contents(path, temp_path.c_str(), tail.data(), tail.size(), int(st.st_mode & 07777));
    if (!ok) file_delete(temp_path.c_str());
    return ok;
}

} // namespace

void log_trim_main() {
    uint32_t limit_kb = 0;
    if (!log_trim_enabled(&limit_kb) || limit_kb == 0) return;
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    std::string path = log_file_path();
    if (path.empty()) return;
    log_close();
    BufferedFile* log = file_open(path.c_str(), "rbCs");
    if (!log) return;
    int64_t size = file_size(log);
    int64_t excess = size >= 0 ? size - (int64_t)limit_kb * 1024 : -1;
    if (excess >= 0) {
        // Each run starts its log with an empty line before the banner: cut there to keep whole runs.
        // A log without such a line (a long server-only run) is cut at a line end instead.
        int64_t keep = after_empty_line(log, excess);
        if (keep < 0) keep = after_next_line_feed(log, excess);
        std::string temp_path = directory_of(path.c_str()) + "log.tmp";
        if (keep >= 0) replace_with_tail(log, path.c_str(), keep, temp_path);
    }
    file_close(log);
}

int log_trim_file(const char* server_path, uint32_t limit_kb) {
    if (limit_kb == 0 || !server_path || !*server_path) return 0;
    char path[1024];
    snprintf(path, sizeof path, "%s", server_path);
    if (strlen(server_path) >= sizeof path || !file_expand_path(path, sizeof path)) return 0;
    BufferedFile* log = file_open(path, "rbCssb");
    if (!log) return 0;
    int64_t size = file_size(log);
    int64_t excess = size >= 0 ? size - (int64_t)limit_kb * 1024 : 0;
    int cut = 0;
    if (excess > 0) {
        int64_t keep = after_next_line_feed(log, excess);
        if (keep < 0) keep = size;
        // A free name of its own, never the main log's "log.tmp".
        std::string temp_path;
        if (make_temp_name(temp_path, directory_of(path).c_str()) >= 0 &&
            replace_with_tail(log, path, keep, temp_path))
            cut = 1;
    }
    file_close(log);
    return cut;
}
