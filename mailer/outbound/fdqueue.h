// Record queues of other mailers: FrontDoor's "filqueue.fd" in the outbound directory (kind 14) and
// "filqueue.apx" in the netmail directory (kind 17). Both hold records of variable length.
#pragma once

#include "core/ftn/address.h"
#include "core/record/image.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// filqueue.fd header, FdQueueHeader::SIZE bytes:
//   0 char[22] "FrontDoor File Queue", 0x1A, NUL (any letter case)
//  22 u16 at most 0x100
//  24 12 bytes not read
//  36 u32 0
//  40 984 bytes not read
struct FdQueueHeader {
    enum : size_t { TEXT = 0, TEXT_SIZE = 22, COUNT = 22, ZERO = 36, SIZE = 1024 };
    enum : uint16_t { COUNT_MAX = 0x100 };
    static const char* text() { return "FrontDoor File Queue\x1A"; } // and its NUL: 22 bytes
    // 1 when the first SIZE bytes of data pass the three tests.
    static int valid(const uint8_t* data, size_t size);
};

// FdQueueRecord, length() + 2 bytes, from offset 1024 one after another:
//   0 u16 L: the bytes that follow (at least 17)
//   2 4 bytes not read
//   6 u8 bits 0-1 delete after sending, bits 2-3 cut after sending, bit 6 in use
//   7 u8 not read
//   8 u8 bit 1 a time at 10, bit 3 qualifies it, bit 4 hold, bits 5-6 crash
//   9 u8 bit 0 temporary file, bit 1 file request, bit 2 file, bit 3 a third string follows, bit 6 in
//        use, bit 7 done
//  10 u32 calendar time
//  14 u8 + chars destination address text
//     u8 + chars path
//     u8 + chars third string (send name, request password), only with byte 9 bit 3
// Bytes 6-9 taken together are the flags word (u32 at 6).
struct FdQueueRecord {
    enum : size_t { LENGTH = 0, ACTION = 6, FLAVOUR = 8, KIND = 9, FLAGS_WORD = 6, TIME = 10, STRINGS = 14, FIXED = 14 };
    enum : uint16_t { LENGTH_MIN = 17 };
    enum : uint8_t {
        ACTION_DELETE = 0x03,
        ACTION_CUT = 0x0C,
        FLAVOUR_TIMED = 0x02,
        FLAVOUR_TIME_QUALIFIER = 0x08,
        FLAVOUR_HOLD = 0x10,
        FLAVOUR_CRASH = 0x60,
        KIND_TEMPORARY = 0x01,
        KIND_REQUEST = 0x02,
        KIND_FILE = 0x04,
        KIND_THIRD = 0x08,
        KIND_IN_USE = 0x40,
        KIND_DONE = 0x80,
    };
    // In the flags word: our in-use mark (byte 6 bit 6 and byte 9 bit 6) and the done bit.
    enum : uint32_t { WORD_IN_USE = 0x40000040, WORD_DONE = 0x80000000 };

    std::vector<uint8_t> bytes; // the whole record, L + 2 bytes

    uint16_t length() const { return u16(LENGTH); }
    uint8_t action() const { return bytes[ACTION]; }
    uint8_t flavour() const { return bytes[FLAVOUR]; }
    uint8_t kind() const { return bytes[KIND]; }
    uint32_t flags_word() const { return u32(FLAGS_WORD); }
    uint32_t time() const { return u32(TIME); }
    void set_flags_word(uint32_t v) {
        cfg_put32(bytes.data() + FLAGS_WORD, v);
    }
    // Finds the counted strings: 0 when one runs past the record.
    int parse();
    std::string address() const { return string(0); }
    std::string path() const { return string(1); }
    std::string third() const { return string(2); }
    // Where the last string read ends: the part of the record this system understands.
    size_t strings_end() const { return end_; }

  private:
    size_t at_[3] = {}, len_[3] = {}, end_ = 0;
    std::string string(int i) const { return std::string(reinterpret_cast<const char*>(bytes.data() + at_[i]), len_[i]); }
    uint16_t u16(size_t at) const { return cfg_get16(bytes.data() + at); }
    uint32_t u32(size_t at) const { return cfg_get32(bytes.data() + at); }
};

// One filqueue.fd record of an entry: where its flags word stands, the word as read, the record as read
// (to know it again), and whether our in-use mark is on it now.
struct FdQueueItem {
    uint32_t offset = 0; // record offset + 6
    uint32_t flags_word = 0;
    std::vector<uint8_t> as_read;
    bool marked = false;
    FdQueueItem* next = nullptr;
};

void fdqueue_scan();
// One filqueue.fd image read into the queue as the scan does; list_file is where the marks go.
void fdqueue_scan_image(const uint8_t* data, size_t size, const char* list_file);
int fdqueue_entry_accept(void* first_item);
void fdqueue_list_clean(void** list);
void fdqueue_list_free(void* first_item);
std::string fdqueue_file_path();
// The pause between two tries of the accept hook (milliseconds; 250 by default).
void fdqueue_set_retry_wait(int milliseconds);

// filqueue.apx: an 8-byte header that is not read, then ApxQueueRecords of length() bytes:
//   0 u16 L: the whole record, header included (at least 32)
//   2 u16 flags: bit 0 done, bit 1 to be sent, bits 2 and 9 passed over, bit 4 delete after sending,
//        bit 8 file request, bit 10 file attach
//   4 u16 not read
//   6 4 x u16 origin zone, net, node, point
//  14 4 x u16 destination zone, net, node, point
//  22 u16 origin name      } offsets into the string area of NUL-terminated strings;
//  24 u16 destination name }   0xFFFF: none
//  26 u16 file name        }
//  28 u16 request password }
//  30 u16 message text     }
//  32 L - 32 bytes string area
struct ApxQueueRecord {
    enum : size_t {
        FILE_HEADER = 8,
        LENGTH = 0,
        FLAGS = 2,
        ORIGIN = 6,
        DESTINATION = 14,
        ORIGIN_NAME = 22,
        DESTINATION_NAME = 24,
        FILE_NAME = 26,
        PASSWORD = 28,
        TEXT = 30,
        HEADER = 32,
    };
    enum : uint16_t {
        DONE = 0x0001,
        TO_SEND = 0x0002,
        SKIP = 0x0204,
        DELETE = 0x0010,
        REQUEST = 0x0100,
        ATTACH = 0x0400,
        NONE = 0xFFFF,
    };

    std::vector<uint8_t> bytes; // the whole record

    uint16_t length() const { return u16(LENGTH); }
    uint16_t flags() const { return u16(FLAGS); }
    void set_flags(uint16_t v) {
        cfg_put16(bytes.data() + FLAGS, v);
    }
    FtnAddress origin() const { return address(ORIGIN); }
    FtnAddress destination() const { return address(DESTINATION); }
    // 0 when a string offset lies outside the string area or its string has no NUL there.
    int strings_valid() const;
    // The string of an offset field, or nothing (has false) when it is 0xFFFF.
    bool has(size_t field) const { return u16(field) != NONE; }
    std::string string(size_t field) const {
        size_t at = HEADER + u16(field);
        if (!has(field) || at >= bytes.size()) return {};
        const char* p = reinterpret_cast<const char*>(bytes.data() + at);
        return std::string(p, strnlen(p, bytes.size() - at));
    }

  private:
    FtnAddress address(size_t at) const { return {0, u16(at), u16(at + 2), u16(at + 4), u16(at + 6)}; }
    uint16_t u16(size_t at) const { return cfg_get16(bytes.data() + at); }
};

void apxqueue_scan();
void apxqueue_scan_image(const uint8_t* data, size_t size, const char* list_file);
