// File images of records: little-endian numbers, bounds-checked reading from memory and collecting
// for writing. A reader parses a whole image, so an offset or count that points past the end fails
// the load instead of reading garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum : size_t { CONFIG_TEXT_MAX = 511 };

inline uint16_t cfg_get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t cfg_get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void cfg_put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void cfg_put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Most significant byte first, for the few foreign indexes that store their keys so.
inline uint16_t cfg_get16be(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline void cfg_put16be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint64_t cfg_get64(const uint8_t* p) {
    return uint64_t(cfg_get32(p)) | uint64_t(cfg_get32(p + 4)) << 32;
}
inline void cfg_put64(uint8_t* p, uint64_t v) {
    cfg_put32(p, uint32_t(v));
    cfg_put32(p + 4, uint32_t(v >> 32));
}

// Reads a file image from memory with every step bounds-checked; a step past the end marks the reader
// failed and gives zeros.
struct ConfigReader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool failed = false;

    ConfigReader(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool take(void* out, size_t n) {
        if (n == 0) return !failed;
        if (failed || n > size - pos) {
            failed = true;
            memset(out, 0, n);
            return false;
        }
        memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    uint8_t u8() {
        uint8_t v;
        take(&v, 1);
        return v;
    }
    uint16_t u16() {
        uint8_t v[2];
        take(v, 2);
        return cfg_get16(v);
    }
    uint32_t u32() {
        uint8_t v[4];
        take(v, 4);
        return cfg_get32(v);
    }
    bool seek(size_t to) {
        if (failed || to > size) return !(failed = true);
        pos = to;
        return true;
    }
    // A NUL-terminated text; at most CONFIG_TEXT_MAX characters are kept. A text that runs to the end
    // of the data without its NUL fails the reader.
    std::string line() {
        if (failed) return {};
        const void* nul = memchr(data + pos, 0, size - pos);
        if (!nul) {
            failed = true;
            return {};
        }
        size_t n = static_cast<const uint8_t*>(nul) - (data + pos);
        std::string s(reinterpret_cast<const char*>(data + pos), n < CONFIG_TEXT_MAX ? n : CONFIG_TEXT_MAX);
        pos += n + 1;
        return s;
    }
    // A text ended by a NUL, LF, CR or CR LF (files that tavw and the configuration program read as text
    // lines); the end of the data ends the last one. At most CONFIG_TEXT_MAX characters are kept. Fails
    // the reader only when nothing is left to read.
    std::string text() {
        if (failed || pos >= size) {
            failed = true;
            return {};
        }
        size_t n = 0;
        while (pos + n < size && data[pos + n] != 0 && data[pos + n] != '\n' && data[pos + n] != '\r')
            n++;
        std::string s(reinterpret_cast<const char*>(data + pos), n < CONFIG_TEXT_MAX ? n : CONFIG_TEXT_MAX);
        pos += n;
        if (pos < size) {
            if (data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n') pos++;
            pos++;
        }
        return s;
    }
};

// Collects a file image for writing.
struct ConfigWriter {
    std::vector<uint8_t> data;
    // Out of line: inlined into the builders, g++ 12 sees false overflows in the vector's growth.
    void put(const void* p, size_t n);
    void u8(uint32_t v) { data.push_back(uint8_t(v)); }
    void u16(uint32_t v) {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v) {
        u16(v);
        u16(v >> 16);
    }
    void line(const std::string& s) { put(s.c_str(), s.size() + 1); }
    size_t pos() const { return data.size(); }
    void patch32(size_t at, uint32_t v) { cfg_put32(data.data() + at, v); }
};
