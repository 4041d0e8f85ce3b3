// Shared between the parts of the language module; not for other modules.
#pragma once

#include "core/lang/lang.h"

#include <string>

// Bit reader over a file image, most significant bit first; byte reads start at pos.
struct LangReader {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos;
    int bit;
};
long lang_reader_bits(void* source, int bits);

std::string lang_file_path();
// Reads a whole language file into a malloc'd buffer; 0 with error set when it cannot.
int lang_read_file(const char* path, uint8_t** data, uint32_t* size, LangError* error);
