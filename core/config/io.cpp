// File access of the configuration files: whole images in, whole images out through a temporary
// file and a rename, and the shared nodes-file handle.
#include "core/config/config_internal.h"
#include "core/file/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int config_load_file(const char* path, std::vector<uint8_t>* out) {
    struct stat st;
    return config_load_file_stat(path, out, &st);
}

int config_load_file_stat(const char* path, std::vector<uint8_t>* out, struct stat* st) {
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    out->clear();
    uint8_t block[65536];
    for (size_t n; (n = file_read(block, 1, sizeof block, f)) > 0;)
        out->insert(out->end(), block, block + n);
    if (fstat(f->handle, st) != 0) memset(st, 0, sizeof *st);
    file_close(f);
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
    // The temporary file is made here rather than through the file layer so that a file holding
    // passwords never exists with wider permissions, not even for a moment.
    std::string temp_path = file_sys_path(temp);
    unlink(temp_path.c_str()); // a left-over of an interrupted earlier write
    int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) return 0;
    bool ok = write_all(fd, data, size) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && file_replace(temp_path.c_str(), path)) return 1;
    unlink(temp_path.c_str());
    return 0;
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

void ConfigWriter::put(const void* p, size_t n) {
    size_t at = data.size();
    data.resize(at + n);
    if (n) memcpy(data.data() + at, p, n);
}
