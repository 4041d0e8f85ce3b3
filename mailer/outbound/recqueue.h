// Outbounds kept as files of fixed-size records by other mailers: "fidoque.dat" (kind 11) and
// "qqueue.dat" (kind 15), both in the outbound directory.
#pragma once

#include "core/ftn/address.h"
#include "core/record/image.h"

#include <cstdint>
#include <cstring>
#include <string>

// fidoque.dat: u16 version (3), then records of FidoqueRecord::SIZE bytes.
//   0 char[80] path(s), blank-separated; a request list for a request record
//  80 char[25] destination address text
// 105 u8 flags (below)
// 106 u8 bit 2: a request record with it is passed over
// 107 21 bytes not read
struct FidoqueRecord {
    enum : size_t { PATH = 0, PATH_SIZE = 80, ADDRESS = 80, ADDRESS_SIZE = 25, FLAGS = 105, FLAGS2 = 106, SIZE = 128 };
    enum : size_t { HEADER = 2 };
    enum : uint16_t { VERSION = 3 };
    enum : uint8_t {
        DONE = 0x01,
        REQUEST = 0x02,
        DELETE = 0x04,
        HOLD = 0x08,
        CRASH = 0x10,
        DONE2 = 0x40,
        SKIP_REQUEST = 0x04, // in FLAGS2
    };
    // Written by the attach at FLAGS (u16 0x00A4), and by the done mark (u16 0x0041).
    enum : uint16_t { ATTACH_FLAGS = 0x00A4, DONE_FLAGS = 0x0041 };
    uint8_t bytes[SIZE] = {};

    // The text of a char[] field, bounded by its width (a full field has no NUL).
    std::string path() const { return text(PATH, PATH_SIZE); }
    std::string address() const { return text(ADDRESS, ADDRESS_SIZE); }
    uint8_t flags() const { return bytes[FLAGS]; }
    uint8_t flags2() const { return bytes[FLAGS2]; }
    void set_path(const char* s) { set_text(PATH, PATH_SIZE, s); }
    void set_address(const char* s) { set_text(ADDRESS, ADDRESS_SIZE, s); }
    void set_flags_word(uint16_t v) {
        cfg_put16(bytes + FLAGS, v);
    }

  private:
    std::string text(size_t at, size_t width) const {
        const char* p = reinterpret_cast<const char*>(bytes + at);
        return std::string(p, strnlen(p, width));
    }
    void set_text(size_t at, size_t width, const char* s) {
        size_t n = strnlen(s, width - 1);
        memset(bytes + at, 0, width);
        memcpy(bytes + at, s, n);
    }
};

// qqueue.dat: records of QqueueRecord::SIZE bytes, no header.
//   0 4 x u16 zone, net, node, point
//   8 u8 type: 1 file request, 3 files
//   9 u8 flags: bits 0-1 crash, bits 2-3 hold, bit 4 delete after sending
//  10 u8 0
//  11 u8 + char[150] counted string: names (type 3) or the requested name (type 1); length 0: empty
// 162 u8 + chars counted string: the password of a request
struct QqueueRecord {
    enum : size_t { ZONE = 0, NET = 2, NODE = 4, POINT = 6, TYPE = 8, FLAGS = 9, NAMES = 11, NAMES_MAX = 150, PASSWORD = 162, SIZE = 230 };
    enum : uint8_t { TYPE_REQUEST = 1, TYPE_FILES = 3 };
    enum : uint8_t { CRASH = 0x03, HOLD = 0x0C, DELETE = 0x10 };
    uint8_t bytes[SIZE] = {};

    FtnAddress address() const { return {0, u16(ZONE), u16(NET), u16(NODE), u16(POINT)}; }
    uint8_t type() const { return bytes[TYPE]; }
    uint8_t flags() const { return bytes[FLAGS]; }
    // The counted strings bounded by their fields: a length byte may claim more than the record holds.
    size_t names_length() const { return bytes[NAMES] < NAMES_MAX ? size_t(bytes[NAMES]) : size_t(NAMES_MAX); }
    std::string names() const { return std::string(reinterpret_cast<const char*>(bytes + NAMES + 1), names_length()); }
    std::string password() const {
        size_t n = bytes[PASSWORD];
        if (n > SIZE - PASSWORD - 1) n = SIZE - PASSWORD - 1;
        return std::string(reinterpret_cast<const char*>(bytes + PASSWORD + 1), n);
    }
    void set_address(const FtnAddress& a) {
        put16(ZONE, a.zone);
        put16(NET, a.net);
        put16(NODE, a.node);
        put16(POINT, a.point);
    }
    void set_type(uint8_t v) { bytes[TYPE] = v; }
    void set_flags(uint8_t v) { bytes[FLAGS] = v; }
    void set_names(const char* s) {
        size_t n = strnlen(s, NAMES_MAX);
        bytes[NAMES] = uint8_t(n);
        memcpy(bytes + NAMES + 1, s, n);
    }

  private:
    uint16_t u16(size_t at) const { return cfg_get16(bytes + at); }
    void put16(size_t at, uint16_t v) {
        cfg_put16(bytes + at, v);
    }
};

void fidoque_scan();
int fidoque_attach(const char* path, const FtnAddress* address);
// One fidoque.dat image (version word and records) read into the queue as the scan does; list_file is
// the path the after-send patches go to.
void fidoque_scan_image(const uint8_t* data, size_t size, const char* list_file);

void qqueue_scan();
int qqueue_attach(const char* path, const FtnAddress* address);
void qqueue_scan_image(const uint8_t* data, size_t size, const char* list_file);
