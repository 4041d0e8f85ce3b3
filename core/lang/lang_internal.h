// Shared between the parts of the language module; not for other modules.
#pragma once

#include <vector>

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

// What the callers pass to each text, compiled from the sources of lang/ (sorted by section and
// number). A null signature marks a text never used as a format; numbers not listed take nothing.
extern const LangSignature lang_signatures[];
extern const size_t lang_signature_count;
// Drops (sets to null) every text whose conversions differ from what its callers pass, so that a
// foreign or damaged language file cannot misuse the arguments; returns how many were dropped.
int lang_check_texts(int section, MessageTable* table, std::vector<uint32_t>* dropped_texts = nullptr);
