// Decoding a language-file image held in memory.
#include "core/lang/lang.h"
#include "core/lang/lang_internal.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Sizes taken from the file are checked against these before anything is allocated.
constexpr uint32_t MAX_SECTION_LENGTH = 16u << 20;

// Returns 0 so that a failing check can set the reason and leave in one statement; error may be
// null.
int fail(LangError* error, LangError why) {
    if (error) *error = why;
    return 0;
}

} // namespace

CF_TABLE_DEFINE(lang_file_header_table, LANG_FILE_HEADER_FIELDS, LangFileHeader::SIZE)
CF_TABLE_DEFINE(lang_section_head_table, LANG_SECTION_HEAD_FIELDS, LangSectionHead::SIZE)

long lang_reader_bits(void* source, int bits) {
    // The position is a byte index plus a bit index, 0 being the top bit. From 0x60 (01100000),
    // two reads of 2 bits give 1 and then 2. When the data ends inside a read, the result is -1
    // and the bits already taken stay consumed.
    LangReader* r = (LangReader*)source;
    unsigned long value = 0;
    for (int i = 0; i < bits; i++) {
        if (r->pos >= r->size) return -1;
        value = value << 1 | ((r->data[r->pos] >> (7 - r->bit)) & 1);
        if (++r->bit == 8) {
            r->bit = 0;
            r->pos++;
        }
    }
    return (long)value;
}

int lang_decode_image(const uint8_t* data, uint32_t size, int section, MessageTable* table,
                      LangError* error) {
    if (section < 0 || section >= LANG_SECTIONS) return fail(error, LANG_DAMAGED);
    LangReader r{data, size, 0, 0};
    uint8_t symbols[256];
    uint32_t symbol_count = 0;
    for (int v = 0; v < 256; v++) {
        long bit = lang_reader_bits(&r, 1);
        if (bit < 0) return fail(error, LANG_DAMAGED);
        // Values are visited in increasing order, so a symbol's place in the array is its LZW
        // code.
        if (bit) symbols[symbol_count++] = (uint8_t)v;
    }
    if (size < LangFileHeader::SIZE) return fail(error, LANG_DAMAGED);
    uint32_t offset = cfg_get32(data + LangFileHeader::section_offsets_at + 4 * (uint32_t)section);
    // The first test keeps the subtraction from wrapping below zero.
    if (offset > size || size - offset < LangSectionHead::SIZE) return fail(error, LANG_DAMAGED);
    r.pos = offset;
    r.bit = 0;
    // Read in halves: where long has 32 bits, a full 32-bit value with its top bit set would be
    // negative and look like the end of the data.
    long high = lang_reader_bits(&r, 16), low = lang_reader_bits(&r, 16);
    if (high < 0 || low < 0) return fail(error, LANG_DAMAGED);
    uint32_t length = (uint32_t)high << 16 | (uint32_t)low;
    uint32_t codes = cfg_get32(data + offset + LangSectionHead::code_count_at);
    // The code count was read straight from the image, so the reader is moved past the whole
    // section head to the first code.
    r.pos = offset + LangSectionHead::SIZE;
    // The count is the last next-free code: at least the symbols, at most one more per output byte.
    if (length > MAX_SECTION_LENGTH || codes < symbol_count || codes - symbol_count > length + 1)
        return fail(error, LANG_DAMAGED);

    // The limits above keep both sizes from wrapping; the extra byte holds the NUL written after
    // decoding.
    char* text = (char*)malloc(length + 1);
    LzwState* state = lzw_alloc(codes + 1);
    if (!text || !state) {
        free(text);
        lzw_free(state);
        return fail(error, LANG_NO_MEMORY);
    }
    lzw_init_dictionary(symbols, symbol_count, state);
    int ok = lzw_decode_bits((uint8_t*)text, length, lang_reader_bits, &r, state);
    // Copied out before the state that holds it is freed.
    LangError why = state->error;
    lzw_free(state);
    if (!ok) {
        free(text);
        return fail(error, why);
    }
    text[length] = 0;

    // Each NUL closes one text. Bytes after the last NUL remain in text but get no entry.
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; i++)
        count += text[i] == 0;
    // malloc(0) may return null, which would be taken for lack of memory.
    const char** entries = (const char**)malloc(sizeof(char*) * (count ? count : 1));
    if (!entries) {
        free(text);
        return fail(error, LANG_NO_MEMORY);
    }
    uint32_t n = 0;
    for (uint32_t i = 0, start = 0; i < length; i++)
        if (text[i] == 0) {
            entries[n++] = text + start;
            start = i + 1;
        }
    // Reached only after every step that can fail, so a failed decode leaves the old table whole.
    // The table must be initialised beforehand, as its pointers are freed here.
    lang_free_section(table);
    table->text = text;
    table->length = length;
    table->entries = entries;
    table->count = count;
    if (error) *error = LANG_OK;
    return 1;
}

void lang_free_section(MessageTable* table) {
    free(table->text);
    // Frees the pointer array only: the texts lie in the block above or, after a merge, in the
    // program's own copy.
    free(table->entries);
    *table = MessageTable{};
}

const char* lang_error_text(LangError error) {
    switch (error) {
    case LANG_OK:
        return "no error";
    case LANG_MISSING:
        return "file missing";
    case LANG_DAMAGED:
        return "damaged data";
    case LANG_OVERFLOW:
        return "dictionary too small";
    case LANG_NO_MEMORY:
        return "out of memory";
    }
    return "unknown error";
}

const char* lang_message(const MessageTable* table, int section, uint32_t n) {
    // A text dropped by the check is a null entry and gets the fallback too; an empty text is
    // returned as it is.
    if (table && n < table->count && table->entries[n]) return table->entries[n];
    // A few rotating buffers so that several fallbacks can appear in one call.
    thread_local char fallback[8][24];
    // Each thread has its own buffers, and its ninth fallback overwrites the first, so keep a copy
    // of a result that must last.
    thread_local unsigned next = 0;
    char* text = fallback[next++ % 8];
    snprintf(text, sizeof fallback[0], "[%d.%u]", section, n);
    return text;
}
