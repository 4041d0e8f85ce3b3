// The duplicate list "dupe.q" in the queue directory: one record per received file (content CRC-32
// register, MD5, name, sender), kept for the configured days. A file received again with all four the
// same is a duplicate.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : size_t { DUPE_RECORD_SIZE = 45, DUPE_SHORT_NAME = 12 };

// A record on file: the 45 bytes, then the name and a NUL when the name is longer than 12 characters
// (the name field is then empty).
#define DUPE_RECORD_FIELDS(X)                                                                                \
    X(crc, 0, U32, 0, 0) /* register, start 0xFFFFFFFF, not inverted */                                      \
    X(md5, 4, BYTES, 16, 0)                                                                                  \
    X(short_name, 20, TEXT, 13, 0)                                                                           \
    X(unused_33, 33, BYTES, 4, 0)                                                                            \
    X(expiry, 37, U32, 0, 0) /* calendar time */                                                             \
    X(node_id, 41, U32, 0, 0)

struct DupeRecord {
    uint8_t bytes[DUPE_RECORD_SIZE] = {};
    std::string long_name; // when the name does not fit the record
    DUPE_RECORD_FIELDS(CF_ACCESSOR)

    std::string name() const { return long_name.empty() ? std::string(short_name()) : long_name; }
};

// A record for a file; the name goes into the record or after it by its length.
DupeRecord dupe_record_make(uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id,
                            uint32_t expiry);
// The record's bytes as they go on file.
std::vector<uint8_t> dupe_record_image(const DupeRecord& record);
// Parses the whole records of an image; a torn last record (short, or a long name without its NUL)
// is left out. The length of the whole records goes to *whole.
std::vector<DupeRecord> dupe_records_parse(const uint8_t* data, size_t size, size_t* whole);

// 1 when a record with the same CRC register, MD5, name (any case) and node id is on the list; 0
// for a new file, also when the list cannot be read.
int dupe_check(uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id);
// Records a file as received (expiry now + the configured days). Threads and processes append one
// at a time, whole records only; a torn tail left by a crash is cut off first. 1 written.
int dupe_record_append(uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id);
// Rewrites the list without the expired records (temporary file, fsync, rename over it); the old
// list stays as it was when the new one cannot be written.
void dupe_queue_expire();
