// Shared pieces of the configuration readers and writers.
#pragma once

#include "core/config/config.h"
#include "core/record/image.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

struct BufferedFile;

// The most each configuration file is read to. Texts on file have no length of their own, so the formats
// set no exact bound; these lie far above what the largest real configuration holds (a main record with
// every account and list, 65,535 nodes, a gateway of thousands of lists), and a file past them is damage
// (or /dev/zero, or a sparse file) and is never read into memory.
enum : size_t {
    CONFIG_FILE_MAX = size_t(64) << 20,   // what has no cap of its own (tav.dat copied, queue.no)
    GENERAL_FILE_MAX = size_t(16) << 20,  // the main record, 255 accounts with their rule lists, the tables
    NODES_FILE_MAX = size_t(256) << 20,   // 65,535 nodes with their sub-records
    GATEWAY_FILE_MAX = size_t(256) << 20, // every entry, list and member that tavw holds in memory
    SERVER_FILE_MAX = size_t(1) << 20,    // the heads and the listeners
};

// Whole-file reading, opened without blocking: 1 read, 0 when the file cannot be opened (missing), -1
// when it is refused (not a regular file, or larger than most), with a message on standard error and in
// the log. st, when given, takes the identity of the file that was read.
int config_load_file_limited(const char* path, std::vector<uint8_t>* out, size_t most,
                             struct stat* st = nullptr);
// The same with CONFIG_FILE_MAX; 1 read, 0 missing or refused.
int config_load_file(const char* path, std::vector<uint8_t>* out);
int config_load_file_stat(const char* path, std::vector<uint8_t>* out, struct stat* st);
// 1 when path is missing or a regular file of at most most bytes; -1, with the message, when refused.
int config_check_file(const char* path, size_t most);
// The durable replace of the file layer (file_replace_contents), 0600 when secret or named as a file
// that holds secrets. 1 on success; on failure the old file stays and the temporary file is removed.
int config_replace_file(const char* path, const char* temp, const uint8_t* data, size_t size, bool secret);

// The shared nodes-file handle: opened for update, read and written at offsets. The callers hold the
// nodes-file lock around every use.
BufferedFile* config_open_update(const char* path);
void config_close_handle(BufferedFile* file);
// Reads up to n bytes at offset into out (fewer at the end of the file); false when nothing could be read.
bool config_read_at(BufferedFile* file, uint32_t offset, size_t n, std::vector<uint8_t>* out);
bool config_write_at(BufferedFile* file, uint32_t offset, const uint8_t* data, size_t n);

// The scrambler key of the configuration files (the setting, else the built-in default).
const char* config_scrambler_key();

// Prints a fatal start-up message on standard error and returns CONFIG_EXIT_FATAL.
int config_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
