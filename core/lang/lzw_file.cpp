// The LZW decoder over a buffered file's bit reader (the configuration program's language file).
#include "core/file/file.h"
#include "core/lang/lang.h"

static long file_bits(void* file, int bits) {
    int64_t value = file_read_bits((BufferedFile*)file, bits);
    return value < 0 ? -1 : (long)value;
}

int lzw_decode(uint8_t* output, uint32_t length, BufferedFile* file, LzwState* state) {
    return lzw_decode_bits(output, length, file_bits, file, state);
}
