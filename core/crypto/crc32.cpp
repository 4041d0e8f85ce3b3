// CRC-32: zlib for the standard polynomial; for any other, slicing by eight bytes (the byte-wise
// table loop reorganised so that one step eats a 64-bit word, the same bit for bit).
#include "core/crypto/crc32.h"

#include <zlib.h>

#include <bit>
#include <cstring>

namespace {

struct CrcTables {
    uint32_t t[8][256];
};

constexpr CrcTables make_tables(uint32_t polynomial) {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        tables.t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s)
            tables.t[s][i] = (tables.t[s - 1][i] >> 8) ^ tables.t[0][tables.t[s - 1][i] & 0xFF];
    return tables;
}

CrcTables tables = make_tables(CRC32_POLYNOMIAL);
// zlib's crc32 serves the standard polynomial (about 1.4 times the tables here); the tables stay for
// any other polynomial the configuration sets.
bool standard = true;

} // namespace

void crc32_init_table(uint32_t polynomial) {
    tables = make_tables(polynomial);
    standard = polynomial == CRC32_POLYNOMIAL;
}

uint32_t crc32_update(const void* buffer, size_t length, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    if (standard) return ~uint32_t(crc32_z(~crc & 0xFFFFFFFFul, p, length));
    const auto& t = tables.t;
    if constexpr (std::endian::native == std::endian::little) {
        while (length >= 8) {
            uint32_t lo, hi;
            memcpy(&lo, p, 4);
            memcpy(&hi, p + 4, 4);
            lo ^= crc;
            crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                  t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
            p += 8;
            length -= 8;
        }
    }
    while (length--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t crc32_standard(const void* buffer, size_t length, uint32_t previous) {
    return ~crc32_update(buffer, length, ~previous);
}
