// File access of the configuration files: whole images in, whole images out through a temporary
// file and a rename, and the shared nodes-file handle with its byte-range lock.
#include "core/config/config_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int config_load_file(const char* path, std::vector<uint8_t>* out) {
    struct stat st;
    return config_load_file_stat(path, out, &st);
}

int config_load_file_stat(const char* path, std::vector<uint8_t>* out, struct stat* st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    out->clear();
    uint8_t block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->insert(out->end(), block, block + n);
    }
    fstat(fd, st);
    close(fd);
    return 1;
}

namespace {
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
} // namespace

int config_replace_file(const char* path, const char* temp, const uint8_t* data, size_t size, bool secret) {
    unlink(temp); // a left-over of an interrupted earlier write
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) return 0;
    bool ok = write_all(fd, data, size) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp, path) == 0) return 1;
    unlink(temp);
    return 0;
}

int config_open_update(const char* path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    // Others may read the node file while it is open here, but not write it.
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &lock);
    return fd;
}

void config_close_handle(int fd) {
    if (fd >= 0) close(fd);
}

bool config_read_at(int fd, uint32_t offset, size_t n, std::vector<uint8_t>* out) {
    out->assign(n, 0);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, out->data() + got, n - got, off_t(offset) + off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    out->resize(got);
    return got > 0;
}

bool config_write_at(int fd, uint32_t offset, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, data + done, n - done, off_t(offset) + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}
