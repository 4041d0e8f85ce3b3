// tavcodepage: writes "codepage.dat" from the C library's iconv tables.
//
// Every map code is the Unicode code point of the byte; a byte the set leaves undefined maps to "*".
// Table 0 holds the set's byte for U+0000-U+00FF, and one keyed table follows for each further
// 256-code page of which the set can write at least one code point ("*" where it cannot).
#include "core/record/image.h"
#include "mail/mime/charset.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <set>
#include <vector>

namespace {

struct SetName {
    const char* iconv_name;
    const char* ftn_name;
    const char* mime_name;
    const char* display_name;
};

const SetName sets[] = {
    {"CP437", "CP437", "ibm437", "IBM PC (437)"},
    {"CP850", "CP850", "ibm850", "DOS Latin 1 (850)"},
    {"CP852", "CP852", "ibm852", "DOS Latin 2 (852)"},
    {"CP866", "CP866", "ibm866", "DOS Cyrillic (866)"},
    {"CP1250", "CP1250", "windows-1250", "Windows Central Eur"},
    {"CP1251", "CP1251", "windows-1251", "Windows Cyrillic"},
    {"CP1252", "CP1252", "windows-1252", "Windows Western"},
    {"KOI8-R", "KOI8-R", "koi8-r", "KOI8 Russian"},
    {"KOI8-U", "KOI8-U", "koi8-u", "KOI8 Ukrainian"},
    {"ISO-8859-1", "LATIN-1", "iso-8859-1", "ISO Latin 1"},
    {"ISO-8859-2", "LATIN-2", "iso-8859-2", "ISO Latin 2"},
    {"ISO-8859-5", "ISO-8859-5", "iso-8859-5", "ISO Cyrillic"},
    {"ISO-8859-15", "LATIN-9", "iso-8859-15", "ISO Latin 9"},
};
const size_t set_count = sizeof sets / sizeof sets[0];

// Code point of one byte of the set, or -1 when the set does not define it.
long decode_byte(iconv_t cd, uint8_t byte) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {char(byte)};
    uint8_t out[16];
    char* ip = in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 1, ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0) return -1;
    if (sizeof out - ol != 4) return -1; // one byte giving several code points: not byte for byte
    return long(cfg_get32(out));
}

// The set's byte for a code point, or -1.
int encode_code(iconv_t cd, uint32_t code) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    uint8_t in[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
    char out[16];
    char* ip = reinterpret_cast<char*>(in);
    char* op = out;
    size_t il = 4, ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0) return -1;
    size_t written = sizeof out - ol;
    op = out + written;
    ol = sizeof out - written;
    iconv(cd, nullptr, nullptr, &op, &ol);
    if (sizeof out - ol != 1) return -1;
    return uint8_t(out[0]);
}

// At most 19 characters, so that the 20-byte field keeps a NUL.
void put_name(std::vector<uint8_t>& v, size_t at, const char* name) {
    size_t n = strnlen(name, 19);
    for (size_t i = 0; i < n; i++) v[at + i] = uint8_t(name[i]);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "-o") != 0) {
        fprintf(stderr, "usage: tavcodepage -o codepage.dat\n");
        return 2;
    }
    // Code points per set, and the pages any set can produce (all need a table in every target).
    std::vector<std::vector<long>> codes(set_count);
    std::set<uint32_t> pages;
    for (size_t s = 0; s < set_count; s++) {
        iconv_t cd = iconv_open("UCS-4LE", sets[s].iconv_name);
        if (cd == iconv_t(-1)) {
            fprintf(stderr, "tavcodepage: iconv has no %s\n", sets[s].iconv_name);
            return 1;
        }
        for (int b = 0; b < 256; b++) {
            long c = decode_byte(cd, uint8_t(b));
            if (c > 0xFFFF) c = -1; // the map holds 16-bit codes
            codes[s].push_back(c);
            if (c >= 256) pages.insert(uint32_t(c) >> 8);
        }
        iconv_close(cd);
    }
    std::vector<uint8_t> file(4 * (set_count + 1), 0);
    for (size_t s = 0; s < set_count; s++) {
        iconv_t cd = iconv_open(sets[s].iconv_name, "UCS-4LE");
        if (cd == iconv_t(-1)) return 1;
        std::vector<std::vector<uint8_t>> tables;
        std::vector<uint8_t> keys;
        tables.emplace_back(256, '*');
        keys.push_back(0);
        for (uint32_t low = 0; low < 256; low++) {
            int b = encode_code(cd, low);
            if (b >= 0) tables[0][low] = uint8_t(b);
        }
        for (uint32_t page : pages) {
            std::vector<uint8_t> t(256, '*');
            bool any = false;
            for (uint32_t low = 0; low < 256; low++) {
                int b = encode_code(cd, page << 8 | low);
                if (b >= 0) {
                    t[low] = uint8_t(b);
                    any = true;
                }
            }
            if (!any) continue;
            tables.push_back(t);
            keys.push_back(uint8_t(page));
        }
        iconv_close(cd);
        if (tables.size() > 255) return 1;
        bool ascii_low = true;
        for (int b = 0; b < 0x80; b++) ascii_low = ascii_low && codes[s][b] == b;

        size_t n = tables.size();
        std::vector<uint8_t> block(CODEPAGE_HEAD_SIZE + 257 * n, 0);
        put_name(block, CODEPAGE_FIRST_NAME, sets[s].ftn_name);
        put_name(block, CODEPAGE_SECOND_NAME, sets[s].mime_name);
        put_name(block, CODEPAGE_DISPLAY_NAME, sets[s].display_name);
        block[CODEPAGE_TABLE_COUNT] = uint8_t(n);
        block[CODEPAGE_FLAGS] = ascii_low ? CHARSET_ASCII_LOW : 0;
        for (int b = 0; b < 256; b++)
            cfg_put16(block.data() + CODEPAGE_MAP + 2 * b, codes[s][b] < 0 ? '*' : uint32_t(codes[s][b]));
        for (size_t i = 0; i < n; i++) {
            block[CODEPAGE_KEYS + i] = keys[i];
            memcpy(&block[CODEPAGE_KEYS + n + 256 * i], tables[i].data(), 256);
        }
        cfg_put32(file.data() + 4 * s, uint32_t(file.size()));
        file.insert(file.end(), block.begin(), block.end());
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) {
        fprintf(stderr, "tavcodepage: cannot write %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
