// Character-set translation through "codepage.dat" in the home directory.
//
// The file (little-endian throughout):
//   offset table: u32 file offset of block i at 4*i; a 0 entry ends it; at most 256 entries count.
//   block, at its offset (field list below, CODEPAGE_*): three 20-byte NUL-padded names (FTN name,
//   MIME name, display name), u8 table count n, u8 flags, 256 u16 map codes, n key bytes, n tables
//   of 256 bytes.
// A map code below 256 is byte "code" of table 0; a higher code is byte (code & 0xFF) of the table
// whose key is (code >> 8). So the codes are Unicode code points and table 0 covers U+0000-U+00FF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Block fields (offsets within a block).
enum : uint32_t {
    CODEPAGE_FIRST_NAME = 0,  // char[20] FTN name as in a CHRS kludge
    CODEPAGE_SECOND_NAME = 20, // char[20] MIME charset name
    CODEPAGE_DISPLAY_NAME = 40, // char[20] shown by the configuration program
    CODEPAGE_TABLE_COUNT = 60, // u8 n
    CODEPAGE_FLAGS = 61,       // u8, bit 0: bytes below 0x80 pass untranslated
    CODEPAGE_MAP = 62,         // u16[256]
    CODEPAGE_KEYS = 574,       // u8[n], then the tables at 574 + n
    CODEPAGE_NAME_SIZE = 20,
    CODEPAGE_HEAD_SIZE = 574,
    CODEPAGE_MAX_BLOCKS = 256,
};

enum : uint8_t {
    CHARSET_ASCII_LOW = 0x01,  // from the file
    CHARSET_HAS_MAP = 0x02,
    CHARSET_HAS_TABLES = 0x04,
};

// load_charset modes: bits 0-1 how the block is found (0 by index, else by name; bit 0 set the first
// name, clear the second), bit 2 load the map, bit 3 load the tables.
enum : int {
    CHARSET_BY_INDEX_MAP = 4,
    CHARSET_BY_FTN_NAME_MAP = 5,
    CHARSET_BY_MIME_NAME_MAP = 6,
    CHARSET_BY_INDEX_TABLES = 8,
};

// One loaded set. A default-constructed record is empty (table count 0).
struct CharsetTranslation {
    char first_name[20] = {};
    char second_name[20] = {};
    char display_name[20] = {}; // as the configuration program lists the set
    uint8_t index = 0;
    uint8_t table_count = 0; // 0: not loaded
    uint8_t flags = 0;
    std::vector<uint16_t> map;    // 256 codes when CHARSET_HAS_MAP
    std::vector<uint8_t> keys;    // n keys when CHARSET_HAS_TABLES (key 0 unused)
    std::vector<uint8_t> tables;  // n x 256 bytes, table i at 256 * i
};

// 1 on success, 0 on failure (no file, no such block, a damaged file); a failed load leaves the record
// empty. index is used by the index modes, name by the name modes (compared without regard to case).
int load_charset(int mode, int index, const char* name, CharsetTranslation* record);
// Translate in place from source's set to target's; nothing happens when either is not loaded, both
// are the same set, the source holds no map or the target no tables.
void translate_charset(uint8_t* buffer, size_t length, const CharsetTranslation* source,
                       const CharsetTranslation* target);
void translate_charset(char* buffer, size_t length, const CharsetTranslation* source,
                       const CharsetTranslation* target);
void free_charset(CharsetTranslation* record);
// The 256-byte table that translate_charset applies (identity where it changes nothing). Returns 0
// when the translation would change nothing.
int charset_translation_table(const CharsetTranslation* source, const CharsetTranslation* target,
                              uint8_t table[256]);
