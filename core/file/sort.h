// Sorting a file of fixed-size records in place, in bounded memory: one buffer when the file fits,
// else sorted runs in temporary files merged back in a chain.
#pragma once

#include <cstddef>

struct BufferedFile;

// Orders two records: negative, 0 or positive.
using RecordCompare = int (*)(const void* a, const void* b);

enum : size_t { SORT_BUFFER_MAX = 500000 };

// 1 sorted (an empty file too), 0 failed. The file is open for reading and writing; afterwards it holds
// the same records in ascending order from its start (records that compare equal keep their order).
// A trailing piece shorter than one record stays where it is. Run files go into work_dir; the last
// merge writes into one of them and copies the result over the file only when the merge succeeded.
int sort_record_file(BufferedFile* file, size_t record_size, RecordCompare compare, const char* work_dir,
                     size_t buffer_max = SORT_BUFFER_MAX);
