// Decompressing a compressed news batch with the configured command, bounded.
#pragma once

#include <cstdint>
#include <string>

enum : int { UNPACK_OK = 0, UNPACK_FAILED = 1, UNPACK_TOO_BIG = 2, UNPACK_CANNOT_RUN = -1 };
// Runs the command (its words, no shell) with input as standard input; what it writes goes into
// output, a new file. UNPACK_TOO_BIG once more than limit bytes came (the program is killed);
// UNPACK_FAILED for an exit code other than 0 or a failed write. The caller deletes output on failure.
int news_unpack(const char* command, const char* input, const char* output, uint64_t limit);
