// The WinServer mailer's queue files in the semaphore directory (kind 13): "pxobmail.dat" of mail
// bundles and the attach file ("pxobfat.dat" with the WinServer access option, else "pxattach.dat").
#pragma once

#include "core/ftn/address.h"
#include "core/record/image.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// PxMailRecord, PxMailRecord::SIZE bytes:
//   0 u32 0xFFFFFFFF: deleted
//   4 u8 not read
//   5 char[12] file name in the second mailer directory
//  17 4 x u16 zone, net, node, point
//  25 4 bytes not read
//  29 u32 flags
//  33 98 bytes not read
// 131 u16 marker 0x1234 (or 0)
// PxAttachRecord, PxAttachRecord::SIZE bytes:
//   0 u32 0xFFFFFFFF: deleted
//   4 4 x u16 zone, net, node, point
//  12 u32 flags
//  16 8 bytes not read
//  24 u8 + char[255] path(s), blank-separated
// 280 u16 task number of the writer
// 282 u8 + char[3] creator tag ("TIC" for a TIC processor, "TAV" ours)
// 286 92 bytes zero
// 378 u16 marker 0x1234 (or 0)
struct PxRecord {
    enum : size_t {
        MAIL_SIZE = 133,
        ATTACH_SIZE = 380,
        DELETED = 0,
        MAIL_NAME = 5,
        MAIL_NAME_SIZE = 12,
        MAIL_ADDRESS = 17,
        MAIL_FLAGS = 29,
        MAIL_MARKER = 131,
        ATTACH_ADDRESS = 4,
        ATTACH_FLAGS = 12,
        ATTACH_PATH = 24,
        ATTACH_TASK = 280,
        ATTACH_TAG = 282,
        ATTACH_MARKER = 378,
    };
    enum : uint32_t {
        HOLD = 0x01,
        CRASH = 0x02,
        DIRECT = 0x04,
        DELETE = 0x20,
        IN_USE = 0x40,
        REQUEST = 0x80,
        CRASH2 = 0x400,
        DONE = 0x800,
        TRUNCATE = 0x4000,
        ATTACH_WRITTEN = 0x120,
    };
    enum : uint16_t { MARKER = 0x1234 };
    enum : uint32_t { DELETED_MARK = 0xFFFFFFFF };

    std::vector<uint8_t> bytes;
    bool attach = false;

    explicit PxRecord(bool is_attach) : bytes(is_attach ? ATTACH_SIZE : MAIL_SIZE, 0), attach(is_attach) {}
    size_t size() const { return bytes.size(); }
    size_t flags_at() const { return attach ? ATTACH_FLAGS : MAIL_FLAGS; }
    uint32_t deleted() const { return u32(DELETED); }
    uint32_t flags() const { return u32(flags_at()); }
    uint16_t marker() const { return u16(attach ? ATTACH_MARKER : MAIL_MARKER); }
    FtnAddress address() const {
        size_t a = attach ? ATTACH_ADDRESS : MAIL_ADDRESS;
        return {0, u16(a), u16(a + 2), u16(a + 4), u16(a + 6)};
    }
    std::string mail_name() const {
        const char* p = reinterpret_cast<const char*>(bytes.data() + MAIL_NAME);
        return std::string(p, strnlen(p, MAIL_NAME_SIZE));
    }
    // The counted strings, bounded by their fields.
    std::string attach_paths() const { return counted(ATTACH_PATH, 255); }
    std::string attach_tag() const { return counted(ATTACH_TAG, 3); }

    void set_u16(size_t at, uint16_t v) {
        cfg_put16(bytes.data() + at, v);
    }
    void set_u32(size_t at, uint32_t v) { cfg_put32(bytes.data() + at, v); }
    void set_address(const FtnAddress& a) {
        size_t at = attach ? ATTACH_ADDRESS : MAIL_ADDRESS;
        set_u16(at, a.zone);
        set_u16(at + 2, a.net);
        set_u16(at + 4, a.node);
        set_u16(at + 6, a.point);
    }
    void set_counted(size_t at, size_t max, const char* s) {
        size_t n = strnlen(s, max);
        bytes[at] = uint8_t(n);
        memcpy(bytes.data() + at + 1, s, n);
    }

    uint16_t u16(size_t at) const { return cfg_get16(bytes.data() + at); }
    uint32_t u32(size_t at) const { return cfg_get32(bytes.data() + at); }

  private:
    std::string counted(size_t at, size_t max) const {
        size_t n = bytes[at] < max ? bytes[at] : max;
        return std::string(reinterpret_cast<const char*>(bytes.data() + at + 1), n);
    }
};

// One record of an entry: where it stands, in which file, and the record as read, to know it again.
struct PxQueueItem {
    uint32_t offset = 0;
    uint8_t file = 0; // 0 the mail file, 1 the attach file
    std::vector<uint8_t> as_read;
    PxQueueItem* next = nullptr;
};

void pxqueue_scan();
int pxqueue_attach(const char* path, const FtnAddress* address);
int pxqueue_entry_accept(void* first_item);
void pxqueue_list_clean(void** list);
void pxqueue_list_free(void* first_item);
// The path of file 0 or 1 in the semaphore directory.
std::string pxqueue_file_path(int file);
// How long the scan waits for the WinServer system's lock of byte 0 (hundredths; 6000 by default).
void pxqueue_set_lock_wait(int hundredths);
