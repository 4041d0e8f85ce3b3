// Reader of "codepage.dat" and the byte-for-byte translation between two loaded sets.
#include "mail/mime/charset.h"

#include "core/config/config.h"
#include "core/file/file.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// Puts the number together byte by byte, lowest first, so neither the byte order of the machine
// nor the alignment of p matters.
uint32_t u32_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A 20-byte name field equals the wanted name when both spell the same within the field.
bool name_equals(const uint8_t* field, const char* wanted) {
    // A name may fill the whole field without a NUL, so the search stops at the field's end.
    // Comparing the lengths keeps a mere prefix from matching.
    size_t n = strnlen(reinterpret_cast<const char*>(field), CODEPAGE_NAME_SIZE);
    return strlen(wanted) == n && strncasecmp(reinterpret_cast<const char*>(field), wanted, n) == 0;
}

// A short read counts as a failure, so a caller does not go on with a partly filled buffer.
bool read_at(BufferedFile* f, int64_t offset, void* buffer, size_t length) {
    return file_seek(f, offset, 0) >= 0 && file_read(buffer, 1, length, f) == length;
}

void clear(CharsetTranslation* r) {
    memset(r->first_name, 0, sizeof r->first_name);
    memset(r->second_name, 0, sizeof r->second_name);
    memset(r->display_name, 0, sizeof r->display_name);
    r->index = 0;
    r->table_count = 0;
    r->flags = 0;
    r->map.clear();
    r->keys.clear();
    r->tables.clear();
}

// Finds the block; 0 when there is none or the table or block lies outside the file.
int find_block(BufferedFile* f, int64_t size, int mode, int index, const char* name, CharsetTranslation* r,
               uint32_t* offset) {
    // The file starts with a table of 4-byte block offsets. The file size limits how many can be
    // there: 10 bytes hold at most 2.
    uint32_t entries = uint32_t(std::min<int64_t>(size / 4, CODEPAGE_MAX_BLOCKS));
    // The two low bits of mode choose the search: 0 takes the block by index, bit 1 compares the
    // first name, and bit 2 alone the second.
    if ((mode & 3) == 0) {
        if (index < 0 || uint32_t(index) >= entries) return 0;
        uint8_t word[4];
        if (!read_at(f, 4 * int64_t(index), word, 4)) return 0;
        *offset = u32_at(word);
        // A 0 entry before the wanted one ends the table.
        for (int i = 0; i < index && *offset; i++) {
            if (!read_at(f, 4 * int64_t(i), word, 4)) return 0;
            if (u32_at(word) == 0) return 0;
        }
        // Added in 64 bits, so an offset near the top of 32 bits cannot wrap round and pass the
        // test.
        if (*offset == 0 || int64_t(*offset) + CODEPAGE_HEAD_SIZE > size) return 0;
        uint8_t names[3 * CODEPAGE_NAME_SIZE];
        if (!read_at(f, *offset, names, sizeof names)) return 0;
        memcpy(r->first_name, names + CODEPAGE_FIRST_NAME, CODEPAGE_NAME_SIZE);
        memcpy(r->second_name, names + CODEPAGE_SECOND_NAME, CODEPAGE_NAME_SIZE);
        memcpy(r->display_name, names + CODEPAGE_DISPLAY_NAME, CODEPAGE_NAME_SIZE);
        r->index = uint8_t(index);
        return 1;
    }
    if (!name) return 0;
    std::vector<uint8_t> table(size_t(entries) * 4);
    if (!read_at(f, 0, table.data(), table.size())) return 0;
    uint32_t field = (mode & 1) ? CODEPAGE_FIRST_NAME : CODEPAGE_SECOND_NAME;
    for (uint32_t i = 0; i < entries; i++) {
        uint32_t at = u32_at(&table[4 * i]);
        if (at == 0) break;
        if (int64_t(at) + CODEPAGE_HEAD_SIZE > size) return 0; // damaged: refuse rather than guess
        uint8_t text[CODEPAGE_NAME_SIZE];
        if (!read_at(f, int64_t(at) + field, text, sizeof text)) return 0;
        if (!name_equals(text, name)) continue;
        char* into = (mode & 1) ? r->first_name : r->second_name;
        // Stores the caller's spelling, which may differ from the file's in case. The last byte of
        // the field stays 0 from clear().
        strncpy(into, name, CODEPAGE_NAME_SIZE - 1);
        if (!read_at(f, int64_t(at) + CODEPAGE_DISPLAY_NAME, r->display_name, CODEPAGE_NAME_SIZE)) return 0;
        r->index = uint8_t(i);
        *offset = at;
        return 1;
    }
    return 0;
}

} // namespace

// Clears the result, finds the block, then reads the parts mode asks for: 4 for the map, 8 for
// keys and tables. A failure at any step leaves the result cleared.
int load_charset(int mode, int index, const char* name, CharsetTranslation* r) {
    clear(r);
    char path[4096];
    if (!config_home_path(path, sizeof path, "codepage.dat")) return 0;
    BufferedFile* f = file_open(path, "rCs");
    if (!f) return 0;
    int64_t size = file_size(f);
    uint32_t offset = 0;
    int ok = find_block(f, size, mode, index, name, r, &offset);
    uint8_t head[2];
    if (ok) ok = read_at(f, int64_t(offset) + CODEPAGE_TABLE_COUNT, head, 2) && head[0] != 0;
    uint32_t n = ok ? head[0] : 0;
    // Each table takes 257 bytes, one key and 256 entries. The test comes before the allocation
    // and the read below.
    if (ok && (mode & 8) && int64_t(offset) + CODEPAGE_KEYS + 257 * int64_t(n) > size) ok = 0;
    if (ok && (mode & 4)) {
        uint8_t raw[512];
        ok = read_at(f, int64_t(offset) + CODEPAGE_MAP, raw, sizeof raw);
        if (ok) {
            r->map.resize(256);
            // Two bytes per character, low byte first: 0x34 0x12 gives 0x1234.
            for (int i = 0; i < 256; i++) r->map[i] = uint16_t(raw[2 * i] | raw[2 * i + 1] << 8);
        }
    }
    if (ok && (mode & 8)) {
        std::vector<uint8_t> block(257 * size_t(n));
        ok = read_at(f, int64_t(offset) + CODEPAGE_KEYS, block.data(), block.size());
        if (ok) {
            // All keys stand before the first table. With n = 2 the block has 514 bytes: keys at 0
            // and 1, tables from 2 and from 258.
            r->keys.assign(block.begin(), block.begin() + n);
            r->tables.assign(block.begin() + n, block.end());
        }
    }
    file_close(f);
    if (!ok) {
        clear(r);
        return 0;
    }
    r->table_count = uint8_t(n);
    // From the stored byte only the ASCII bit is taken; the other two flags tell what this call
    // has loaded.
    r->flags = uint8_t((head[1] & CHARSET_ASCII_LOW) | ((mode & 4) ? CHARSET_HAS_MAP : 0) |
                       ((mode & 8) ? CHARSET_HAS_TABLES : 0));
    return 1;
}

// Names, index and the ASCII flag stay. With table_count at 0 the set is refused by
// charset_translation_table(), so text passes unchanged.
void free_charset(CharsetTranslation* r) {
    r->map.clear();
    r->map.shrink_to_fit();
    r->keys.clear();
    r->tables.clear();
    r->tables.shrink_to_fit();
    r->table_count = 0;
    r->flags &= uint8_t(~(CHARSET_HAS_MAP | CHARSET_HAS_TABLES));
}

int charset_translation_table(const CharsetTranslation* s, const CharsetTranslation* t, uint8_t table[256]) {
    // Starts with each byte mapped to itself, so the table is usable even when 0 is returned.
    for (int b = 0; b < 256; b++) table[b] = uint8_t(b);
    if (!s || !t || s->table_count == 0 || t->table_count == 0 || s->index == t->index) return 0;
    // The two sides need different parts: the source its map, loaded with mode bit 4, the target
    // its keys and tables, loaded with bit 8.
    if (!(s->flags & CHARSET_HAS_MAP) || s->map.size() != 256) return 0;
    if (!(t->flags & CHARSET_HAS_TABLES) || t->tables.size() != 256 * size_t(t->table_count)) return 0;
    // When the source has plain ASCII in its lower half, bytes below 0x80 keep their value and the
    // target's tables are not asked.
    int from = (s->flags & CHARSET_ASCII_LOW) ? 0x80 : 0;
    for (int b = from; b < 256; b++) {
        uint16_t code = s->map[b];
        // Codes below 256 use table 0 directly, without a look at its key.
        if (code < 256) {
            table[b] = t->tables[code];
            continue;
        }
        // Stands for a character the target lacks, unless a table with the right key is found
        // below.
        table[b] = '*';
        // Runs from the last table down to 1, so of two equal keys the later one wins. For code
        // 0x0411 the key is 4; if table 2 has it, the entry is 2 * 256 + 0x11 = 529.
        for (int i = t->table_count - 1; i >= 1; i--) {
            if (t->keys[i] == (code >> 8)) {
                table[b] = t->tables[256 * size_t(i) + (code & 0xFF)];
                break;
            }
        }
    }
    return 1;
}

void translate_charset(uint8_t* buffer, size_t length, const CharsetTranslation* s, const CharsetTranslation* t) {
    uint8_t table[256];
    // Without a table the buffer is left as it is. Otherwise one byte replaces one byte, so the
    // length does not change.
    if (!charset_translation_table(s, t, table)) return;
    for (size_t i = 0; i < length; i++) buffer[i] = table[buffer[i]];
}

void translate_charset(char* buffer, size_t length, const CharsetTranslation* s, const CharsetTranslation* t) {
    translate_charset(reinterpret_cast<uint8_t*>(buffer), length, s, t);
}
