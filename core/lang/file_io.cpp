// Reading the language file from disk.
#include "core/lang/lang_internal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int lang_read_file(const char* path, uint8_t** data, uint32_t* size, LangError* error) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = LANG_MISSING;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size > (off_t)(64u << 20)) {
        close(fd);
        *error = LANG_DAMAGED;
        return 0;
    }
    uint32_t want = (uint32_t)st.st_size;
    uint8_t* buf = (uint8_t*)malloc(want ? want : 1);
    uint32_t got = 0;
    while (buf && got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint32_t)n;
    }
    close(fd);
    if (!buf) {
        *error = LANG_NO_MEMORY;
        return 0;
    }
    *data = buf;
    *size = got;
    return 1;
}
