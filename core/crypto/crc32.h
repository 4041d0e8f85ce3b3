// CRC-32 (reflected, polynomial 0xEDB88320).
//
// Two conventions are in use. The program's own identifiers and check values keep the raw register:
// start with 0xFFFFFFFF and store what crc32_update returns, never inverted ("abc" gives 0xCADBBE3D).
// Peers that expect the standard CRC-32 (zlib's value, "abc" gives 0x352441C2) get crc32_standard.
#pragma once

#include <cstddef>
#include <cstdint>

const uint32_t CRC32_POLYNOMIAL = 0xEDB88320;
const uint32_t CRC32_START = 0xFFFFFFFF;

// Build the tables for the polynomial; done at start before any thread runs. The standard
// polynomial's tables are also there without it.
void crc32_init_table(uint32_t polynomial);
// Feed bytes into the register; neither starts nor finishes the value.
uint32_t crc32_update(const void* buffer, size_t length, uint32_t crc);
// The standard CRC-32, chained like zlib's: crc32_standard(b, n2, crc32_standard(a, n1)) is the value
// of a followed by b. Start with 0.
uint32_t crc32_standard(const void* buffer, size_t length, uint32_t previous = 0);
