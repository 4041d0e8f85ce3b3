// The language-file compiler: readable sources in lang/ to "tav.dat".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LangEntry {
    bool present = false;
    std::string text;
    bool raw = false;      // not used as a printf format
    std::string signature; // argument classes the callers pass, e.g. "int int str"
    int line = 0;
};

struct LangCatalogue {
    std::vector<LangEntry> sections[12]; // entry n = message n; absent entries become empty texts
    std::string files[12];               // source file of each section, for messages
};

// Parses one source file into the catalogue. 0 with *error ("file:line: why") on a syntax error, a
// duplicate number or a section given twice.
int lang_parse_source(const std::string& path, const std::string& content, LangCatalogue* catalogue,
                      std::string* error);
// Checks every entry's conversions against its stated signature; 0 with *error at the first mismatch.
int lang_check_catalogue(const LangCatalogue& catalogue, std::string* error);

// The decoded bytes of a section: every text followed by NUL.
std::string lang_section_bytes(const std::vector<LangEntry>& entries);
// The whole file image of twelve sections of decoded bytes.
std::vector<uint8_t> lang_encode(const std::string sections[12]);
// C++ source of a program's own copy of some sections, for a language file that lacks them: the
// array name[] of LangBuiltin (core/lang/lang.h), one entry per section, ended by section -1.
std::string lang_builtin_source(const LangCatalogue& catalogue, const std::vector<int>& sections,
                                const std::string& name);

// Bits into a byte vector, most significant first; the first put starts a new byte.
struct LangBitWriter {
    std::vector<uint8_t>& out;
    int used = 8; // bits used in the last byte
    void put(uint32_t value, uint32_t bits);
};
// The LZW codes of text over the initial symbols (index_of: byte value to symbol, -1 for none), at the
// decoder's widths (the width grows when next free + 1 reaches 2^width). Returns the next free code
// after the last one, the dictionary size the decoder needs.
uint32_t lang_lzw_put_codes(const std::string& text, const int index_of[256], uint32_t symbols,
                            LangBitWriter& bits);
