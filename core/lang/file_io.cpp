// Reading the language file from disk.
#include "core/file/file.h"
#include "core/lang/lang_internal.h"

#include <cstdlib>

int lang_read_file(const char* path, uint8_t** data, uint32_t* size, LangError* error) {
    BufferedFile* f = file_open(path, "rbCss");
    if (!f) {
        *error = LANG_MISSING;
        return 0;
    }
    int64_t length = file_size(f);
    if (length < 0 || length > (int64_t)(64u << 20)) {
        file_close(f);
        *error = LANG_DAMAGED;
        return 0;
    }
    uint32_t want = (uint32_t)length;
    uint8_t* buf = (uint8_t*)malloc(want ? want : 1);
    uint32_t got = buf && want ? (uint32_t)file_read(buf, 1, want, f) : 0;
    file_close(f);
    if (!buf) {
        *error = LANG_NO_MEMORY;
        return 0;
    }
    *data = buf;
    *size = got;
    return 1;
}
