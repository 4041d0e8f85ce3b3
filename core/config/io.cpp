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

void ConfigWriter::put(const void* p, size_t n) {
    size_t at = data.size();
    data.resize(at + n);
    if (n) memcpy(data.data() + at, p, n);
}
