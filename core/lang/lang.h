// Language file "tav.dat": twelve sections of numbered NUL-terminated texts, each compressed with LZW.
//
// Layout: 32 bytes of presence bits (bit n, most significant first, set when byte value n occurs in
// the texts; the set bytes in increasing order are the initial LZW symbols), then 12 little-endian
// u32 section offsets. At a section's offset: its decoded length as 32 bits through the bit reader
// (most significant first), a little-endian u32 code count (the dictionary bound), then the codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BufferedFile;

enum : int {
    LANG_SECTIONS = 12,
    LANG_MAIN = 11, // section of the main messages
};

// One section in memory: the decoded texts and a pointer to each; message n is entry n, from 0.
struct MessageTable {
    char* text = nullptr;
    uint32_t length = 0;
    const char** entries = nullptr;
    uint32_t count = 0;
};

// Why a load failed.
enum LangError : int {
    LANG_OK = 0,
    LANG_MISSING,  // no "tav.dat"
    LANG_DAMAGED,  // malformed data: truncated, bad codes, absurd sizes
    LANG_OVERFLOW, // the section needs more dictionary entries than it states
    LANG_NO_MEMORY,
};

// Directory that holds "tav.dat" (with or without a trailing "/"); unset or empty: the bare name.
void lang_set_home(const char* dir);

// Loads and decodes one section into table (whose old contents are freed only on success). Never ends
// the program and logs nothing: on failure leaves table as it was and returns 0 (error tells why).
// Texts that do not take the arguments their callers pass are not used; their numbers go to dropped.
// The caller logs both (log_language_load).
int lang_load_section(int section, MessageTable* table, LangError* error = nullptr,
                      std::vector<uint32_t>* dropped = nullptr);
// The same for start-up: a missing or broken language file prints the reason on standard error and
// ends the program (exit code 255; 1 for a dictionary overflow).
void lang_require_section(int section, MessageTable* table, std::vector<uint32_t>* dropped = nullptr);
void lang_free_section(MessageTable* table);

// A program's own copy of some sections, compiled from lang/ at build time (lang_builtin_texts in
// CMake): the decoded bytes of each, every text followed by NUL. A table of them ends with section -1.
struct LangBuiltin {
    int section;
    const char* bytes;
    uint32_t length;
};
// Loads the section as lang_load_section does, then takes from the program's own copy every text
// the file lacks: all of them when the file or its section is missing or broken, else those empty or
// dropped in it. 1 with texts in the table (the old contents freed), 0 as lang_load_section when the
// copy has no such section either.
int lang_load_section_or_builtin(const LangBuiltin* builtin, int section, MessageTable* table,
                                 LangError* error = nullptr, std::vector<uint32_t>* dropped = nullptr);

// What the callers pass to a text: its section and number, and the argument classes (as
// lang_format_signature gives them); a null signature marks a text never used as a format. A table of
// them is sorted by section and number; numbers not listed take nothing.
struct LangSignature {
    uint8_t section;
    uint32_t number;
    const char* signature;
};
// Drops (sets to null) every text of the table whose conversions differ from what the list says its
// callers pass; returns how many were dropped.
int lang_check_texts_with(const LangSignature* signatures, size_t count, int section, MessageTable* table,
                          std::vector<uint32_t>* dropped_texts = nullptr);

// Text n of a table; a number beyond the table gives the text "[section.n]".
const char* lang_message(const MessageTable* table, int section, uint32_t n);

// Loads section 11 once for the run (start-up only; ends the program when the file is missing).
void lang_load_main(std::vector<uint32_t>* dropped = nullptr);
// Main message n; "[11.n]" when the table holds no such message or is not loaded.
const char* main_message(uint32_t n);

// Decoding a loaded file image (the file's bytes in memory); used by the loader and by the
// compiler's self-check. Returns 1, or 0 with error set.
int lang_decode_image(const uint8_t* data, uint32_t size, int section, MessageTable* table, LangError* error);
// The argument classes a printf format takes ("int", "long", "llong", "size", "str", "ptr", "dbl",
// joined by blanks), or 0 with *error for a conversion the program does not allow (%n, positional
// arguments, unknown letters).
int lang_format_signature(const std::string& format, std::string* signature, std::string* error);
// Printable reason of a load failure, for messages.
const char* lang_error_text(LangError error);

// The LZW dictionary. Prefix -1 marks an initial symbol; every other prefix is a lower code.
struct LzwState {
    int32_t* prefix = nullptr;
    uint8_t* suffix = nullptr;
    uint32_t next_free = 0;
    uint32_t capacity = 0;
    uint32_t width = 0;
    uint32_t last_initial = 0;
    LangError error = LANG_OK;
};

LzwState* lzw_alloc(uint32_t capacity);
void lzw_free(LzwState* state);
// Codes 0..count-1 are the symbols in the order given; width = bit length of count.
void lzw_init_dictionary(const uint8_t* symbols, uint32_t count, LzwState* state);
// Adds (prefix, suffix) at the next free code; 0 when the dictionary is full.
int lzw_add_code(LzwState* state, uint32_t prefix, uint8_t suffix);

// Next n bits (most significant first) of a bit stream, or -1 when it ends.
typedef long (*LzwBitReader)(void* source, int bits);
// Decodes codes until exactly length bytes are written to output. Returns 1, or 0 with state->error
// set on malformed input (a code above the next free code, the stream ending early, a string longer
// than what remains) or a full dictionary.
int lzw_decode_bits(uint8_t* output, uint32_t length, LzwBitReader read, void* source, LzwState* state);
// The same over a buffered file's bit reader (file_read_bits); built with the file layer.
int lzw_decode(uint8_t* output, uint32_t length, BufferedFile* file, LzwState* state);
