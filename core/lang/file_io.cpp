// Reading the language file from disk.
#include "core/file/file.h"
#include "core/lang/lang_internal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint32_t LANG_FILE_MAX = 64u << 20;

} // namespace

int lang_read_file(const char* path, uint8_t** data, uint32_t* size, LangError* error) {
    // Opened without blocking, so a FIFO in its place cannot hold the start for ever; only a regular
    // file is read.
    std::string real = file_sys_path(path);
    int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = LANG_MISSING;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)LANG_FILE_MAX) {
        close(fd);
        *error = LANG_DAMAGED;
        return 0;
    }
    uint32_t want = (uint32_t)st.st_size;
    uint8_t* buf = (uint8_t*)malloc(want ? want : 1);
    if (!buf) {
        close(fd);
        *error = LANG_NO_MEMORY;
        return 0;
    }
    uint32_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint32_t)n;
    }
    close(fd);
    *data = buf;
    *size = got;
    return 1;
}
