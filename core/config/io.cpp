// File access of the configuration files: whole images in, whole images out through a temporary
// file and a rename, and the shared nodes-file handle.
#include "core/config/config_internal.h"
#include "core/file/file.h"
#include "core/log/log.h"

#include <algorithm>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Opened without blocking (a FIFO in place of a file would hold open() for ever) and never as the
// controlling terminal.
int open_for_reading(const char* path) {
    std::string real = file_sys_path(path);
    return open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int refuse(const char* path, const char* why) {
    log_write(LOG_ERROR, "%s %s.", path, why);
    config_fail("%s %s.\n", path, why);
    return -1;
}

// 1 when the open file may be read whole; -1, with the message, when it is refused.
int judge(int fd, const char* path, size_t most, struct stat* st) {
    if (fstat(fd, st) != 0) return refuse(path, "cannot be examined");
    if (!S_ISREG(st->st_mode)) return refuse(path, "is not a regular file");
    if (uint64_t(st->st_size) > most) {
        char why[96];
        snprintf(why, sizeof why, "is larger than its format allows (%lld bytes; at most %zu)",
                 static_cast<long long>(st->st_size), most);
        return refuse(path, why);
    }
    return 1;
}

} // namespace

int config_load_file(const char* path, std::vector<uint8_t>* out) {
    struct stat st;
    return config_load_file_stat(path, out, &st) > 0 ? 1 : 0;
}

int config_load_file_stat(const char* path, std::vector<uint8_t>* out, struct stat* st) {
    return config_load_file_limited(path, out, CONFIG_FILE_MAX, st) > 0 ? 1 : 0;
}

int config_load_file_limited(const char* path, std::vector<uint8_t>* out, size_t most, struct stat* st) {
    struct stat own;
    if (!st) st = &own;
    out->clear();
    int fd = open_for_reading(path);
    if (fd < 0) return 0;
    int verdict = judge(fd, path, most, st);
    if (verdict < 0) {
        close(fd);
        return verdict;
    }
    // Never more than the cap, even from a file that grows while it is read.
    out->resize(size_t(st->st_size));
    size_t have = 0;
    for (;;) {
        if (have == out->size()) {
            if (have >= most) break;
            out->resize(std::min(most, have + 65536));
        }
        ssize_t n = read(fd, out->data() + have, out->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
    }
    out->resize(have);
    close(fd);
    return 1;
}

int config_check_file(const char* path, size_t most) {
    int fd = open_for_reading(path);
    if (fd < 0) return 1;
    struct stat st;
    int verdict = judge(fd, path, most, &st);
    close(fd);
    return verdict;
}

int config_replace_file(const char* path, const char* temp, const uint8_t* data, size_t size, bool secret) {
    return file_replace_contents(path, temp, data, size, secret ? 0600 : -1);
}

BufferedFile* config_open_update(const char* path) {
    return file_open(path, "+bsw");
}

void config_close_handle(BufferedFile* file) {
    if (file) file_close(file);
}

bool config_read_at(BufferedFile* file, uint32_t offset, size_t n, std::vector<uint8_t>* out) {
    out->assign(n, 0);
    if (file_seek(file, offset, 0) < 0) {
        out->clear();
        return false;
    }
    size_t got = file_read(out->data(), 1, n, file);
    out->resize(got);
    return got > 0;
}

bool config_write_at(BufferedFile* file, uint32_t offset, const uint8_t* data, size_t n) {
    return file_seek(file, offset, 0) >= 0 && file_write(data, 1, n, file) == n && file_flush(file) == 0;
}

