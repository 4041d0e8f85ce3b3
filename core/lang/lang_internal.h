// Shared between the parts of the language module; not for other modules.
#pragma once

#include "core/lang/lang.h"
#include "core/record/record.h"

#include <string>
#include <vector>

// The language file's header: a bit per byte value that occurs in any text (most significant bit
// first), then the file offset of every section. A section starts with its text length (32 bits, most
// significant first, read through the bit reader) and its LZW code count, then the codes.
#define LANG_FILE_HEADER_FIELDS(X)                                                                           \
    X(symbol_bits, 0, BYTES, 32, 0)                                                                          \
    X(section_offsets, 32, BYTES, 4 * LANG_SECTIONS, 0)
struct LangFileHeader {
    enum : size_t { SIZE = 32 + 4 * LANG_SECTIONS };
    uint8_t* bytes;
    LANG_FILE_HEADER_FIELDS(CF_ACCESSOR)
    uint32_t section_offset(int s) const { return cfg_get32(section_offsets() + 4 * s); }
    void set_section_offset(int s, uint32_t v) { cfg_put32(section_offsets() + 4 * s, v); }
};
#define LANG_SECTION_HEAD_FIELDS(X)                                                                          \
    X(length_msb_first, 0, BYTES, 4, 0)                                                                      \
    X(code_count, 4, U32, 0, 0)
struct LangSectionHead {
    enum : size_t { SIZE = 8 };
    uint8_t* bytes;
    LANG_SECTION_HEAD_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable lang_file_header_table, lang_section_head_table;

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
