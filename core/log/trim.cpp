// Trimming of the main log and of the servers' logs. The kept tail is written to a temporary file in
// the log's directory and renamed over the log, so a failure at any step leaves the old log whole.
#include "core/log/log.h"
#include "core/log/log_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int read_byte_at(int fd, off_t pos) {
    unsigned char c;
    return pread(fd, &c, 1, pos) == 1 ? c : -1;
}

// Offset just after the first line feed at or after from, or -1 when there is none.
off_t after_next_line_feed(int fd, off_t from) {
    char buf[8192];
    for (off_t pos = from;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        const char* lf = (const char*)memchr(buf, '\n', (size_t)n);
        if (lf) return pos + (lf - buf) + 1;
        pos += n;
    }
}

// Offset just after the first empty line that starts at or after from (a line holding nothing but
// its line end, "\n" or "\r\n"), or -1 when there is none.
off_t after_empty_line(int fd, off_t from) {
    bool line_start = from == 0 || read_byte_at(fd, from - 1) == '\n';
    bool only_cr = true; // the current line so far holds nothing but CR
    char buf[8192];
    for (off_t pos = from;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\n') {
                if (line_start && only_cr) return pos + i + 1;
                line_start = true;
                only_cr = true;
            } else if (c != '\r') {
                only_cr = false;
            }
        }
        pos += n;
    }
}

bool copy_from(int src, off_t pos, int dst) {
    char buf[65536];
    for (;;) {
        ssize_t n = pread(src, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dst, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        pos += n;
    }
}

// Writes the log's bytes from keep on into temp (an open descriptor named temp_path) and renames it
// over the log. On any failure the temporary file is removed and the log stays as it was.
bool replace_with_tail(int log, const std::string& path, off_t keep, int temp, const std::string& temp_path) {
    struct stat st;
    bool ok = fstat(log, &st) == 0 && fchmod(temp, st.st_mode & 07777) == 0 && copy_from(log, keep, temp) &&
              fsync(temp) == 0;
    ok = close(temp) == 0 && ok;
    if (ok && rename(temp_path.c_str(), path.c_str()) == 0) return true;
    unlink(temp_path.c_str());
    return false;
}

} // namespace

void log_trim_main() {
    uint32_t limit_kb = 0;
    if (!log_trim_enabled(&limit_kb) || limit_kb == 0) return;
    std::lock_guard<std::recursive_mutex> hold(log_lock());
    std::string path = log_file_path();
    if (path.empty()) return;
    log_close();
    int log = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (log < 0) return;
    struct stat st;
    off_t excess = fstat(log, &st) == 0 ? st.st_size - (off_t)limit_kb * 1024 : -1;
    if (excess >= 0) {
        // Each run starts its log with an empty line before the banner: cut there to keep whole runs.
        // A log without such a line (a long server-only run) is cut at a line end instead.
        off_t keep = after_empty_line(log, excess);
        if (keep < 0) keep = after_next_line_feed(log, excess);
        std::string temp_path = directory_of(path) + "/log.tmp";
        int temp = keep < 0
                       ? -1
                       : open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (temp >= 0) replace_with_tail(log, path, keep, temp, temp_path);
    }
    close(log);
}

int log_trim_file(const char* path, uint32_t limit_kb) {
    if (limit_kb == 0 || !path || !*path) return 0;
    int log = open(path, O_RDONLY | O_CLOEXEC);
    if (log < 0) return 0;
    struct stat st;
    off_t excess = fstat(log, &st) == 0 ? st.st_size - (off_t)limit_kb * 1024 : 0;
    int cut = 0;
    if (excess > 0) {
        off_t keep = after_next_line_feed(log, excess);
        if (keep < 0) keep = st.st_size;
        // A name of its own, so that a main-log trim in the same directory cannot clobber it.
        std::string temp_path = directory_of(path) + "/slogXXXXXX";
        int temp = mkostemp(temp_path.data(), O_CLOEXEC);
        if (temp >= 0 && replace_with_tail(log, path, keep, temp, temp_path)) cut = 1;
    }
    close(log);
    return cut;
}
