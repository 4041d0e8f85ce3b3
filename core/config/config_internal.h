// Shared pieces of the configuration readers and writers.
#pragma once

#include "core/config/config.h"
#include "core/config/image.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

struct BufferedFile;

// Whole-file reading; 1, or 0 when the file cannot be opened.
int config_load_file(const char* path, std::vector<uint8_t>* out);
// The same, with the file's identity taken from the handle that was read.
int config_load_file_stat(const char* path, std::vector<uint8_t>* out, struct stat* st);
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
