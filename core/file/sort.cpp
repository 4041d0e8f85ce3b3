/*
 * Sorts an open record file by loading as many whole records as one buffer holds. If a single load
 * is enough, sort_buffer orders it and it is written straight back; otherwise each load becomes a
 * sorted run file, and merge_two folds the runs, in file order, into a growing result that is
 * copied back last. Equal records keep their order because both helpers let the earlier one go
 * first and the older data is always the first input of a merge.
 */
#include "core/file/sort.h"

#include "core/file/file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

void sort_buffer(uint8_t* buffer, size_t count, size_t record_size, RecordCompare compare) {
    // Pointers are sorted instead of records, since the record size is known only at run time.
    std::vector<const uint8_t*> order(count);
    for (size_t i = 0; i < count; i++)
        order[i] = buffer + i * record_size;
    std::stable_sort(order.begin(), order.end(),
                     [compare](const uint8_t* a, const uint8_t* b) { return compare(a, b) < 0; });
    // Gathered in a second block because order points into buffer: copying in place would
    // overwrite records still to be moved.
    std::vector<uint8_t> sorted(count * record_size);
    for (size_t i = 0; i < count; i++)
        memcpy(sorted.data() + i * record_size, order[i], record_size);
    memcpy(buffer, sorted.data(), sorted.size());
}

// Merges a (earlier records) and b into out; on equal keys a's record goes first.
bool merge_two(BufferedFile* a, BufferedFile* b, BufferedFile* out, size_t record_size, RecordCompare compare) {
    std::vector<uint8_t> ra(record_size), rb(record_size);
    bool has_a = file_read(ra.data(), record_size, 1, a) == 1;
    bool has_b = file_read(rb.data(), record_size, 1, b) == 1;
    while (has_a && has_b) {
        if (compare(ra.data(), rb.data()) <= 0) {
            if (file_write(ra.data(), record_size, 1, out) != 1) return false;
            has_a = file_read(ra.data(), record_size, 1, a) == 1;
        } else {
            if (file_write(rb.data(), record_size, 1, out) != 1) return false;
            has_b = file_read(rb.data(), record_size, 1, b) == 1;
        }
    }
    // At most one side still holds a record here. It was already read, so it is written before the
    // next read.
    for (BufferedFile* rest : {a, b}) {
        std::vector<uint8_t>& r = rest == a ? ra : rb;
        bool& has = rest == a ? has_a : has_b;
        while (has) {
            if (file_write(r.data(), record_size, 1, out) != 1) return false;
            has = file_read(r.data(), record_size, 1, rest) == 1;
        }
    }
    return file_flush(out) == 0;
}

} // namespace

int sort_record_file(BufferedFile* file, size_t record_size, RecordCompare compare, const char* work_dir,
                     size_t buffer_max) {
    if (!file || record_size == 0) return 0;
    int64_t length = file_seek(file, 0, 2);
    if (length < 0) return 0;
    if (length == 0) return 1;
    size_t buffer_size = buffer_max;
    uint8_t* buffer = nullptr;
    // Under memory pressure the request is halved, 500000 to 250000 and so on, until it no longer
    // holds one record; smaller buffers only mean more runs.
    while (buffer_size >= record_size && !(buffer = static_cast<uint8_t*>(malloc(buffer_size))))
        buffer_size /= 2;
    if (!buffer) return 0;
    // Rounds down, so a partial record at the end is never read or written.
    size_t records = size_t(length) / record_size;
    size_t per_run = buffer_size / record_size;
    // Rounds up: 3000 records at 1886 per run give (3000 + 1885) / 1886 = 2 runs, the second with
    // 1114 records.
    size_t runs = records == 0 ? 0 : (records + per_run - 1) / per_run;
    int ok = 1;
    if (runs <= 1) {
        file_seek(file, 0, 0);
        if (file_read(buffer, record_size, records, file) != records) {
            free(buffer);
            return 0;
        }
        sort_buffer(buffer, records, record_size, compare);
        file_seek(file, 0, 0);
        ok = file_write(buffer, record_size, records, file) == records && file_flush(file) == 0;
        free(buffer);
        return ok;
    }
    std::vector<std::string> names;
    file_seek(file, 0, 0);
    for (size_t run = 0; ok && run < runs; run++) {
        size_t n = file_read(buffer, record_size, std::min(per_run, records - run * per_run), file);
        sort_buffer(buffer, n, record_size, compare);
        std::string name;
        BufferedFile* out = nullptr;
        if (make_temp_name(name, work_dir) < 0 || !(out = file_open(name, "c+bCs"))) {
            ok = 0;
            break;
        }
        names.push_back(name);
        if (file_write(buffer, record_size, n, out) != n || file_close(out) != 0) ok = 0;
    }
    free(buffer);
    // The chain: the result so far takes in the next run; each step writes a new temporary file so a
    // failure never leaves the sorted file half rewritten.
    std::string current = ok ? names[0] : std::string();
    // names stays the list of runs to merge, while made also collects the merge outputs, for
    // deletion.
    std::vector<std::string> made = names;
    for (size_t run = 1; ok && run < runs; run++) {
        std::string out_name;
        BufferedFile* a = file_open(current.c_str(), "rbCs");
        BufferedFile* b = file_open(names[run].c_str(), "rbCs");
        BufferedFile* out = nullptr;
        if (a && b && make_temp_name(out_name, work_dir) >= 0) {
            made.push_back(out_name);
            out = file_open(out_name, "c+bCs");
        }
        if (!a || !b || !out || !merge_two(a, b, out, record_size, compare)) ok = 0;
        if (a) file_close(a);
        if (b) file_close(b);
        if (out && file_close(out) != 0) ok = 0;
        current = out_name;
    }
    // Up to here the caller's file has only been read, so an earlier failure leaves its content as
    // it was.
    if (ok) {
        BufferedFile* in = file_open(current.c_str(), "rbCs");
        file_seek(file, 0, 0);
        std::vector<uint8_t> record(record_size);
        ok = in != nullptr;
        for (size_t i = 0; ok && i < records; i++)
            ok = file_read(record.data(), record_size, 1, in) == 1 &&
                 file_write(record.data(), record_size, 1, file) == 1;
        if (ok) ok = file_flush(file) == 0;
        if (in) file_close(in);
    }
    // Reached after success and failure alike, so the temporary files go either way.
    for (auto& n : made)
        file_delete(n.c_str());
    return ok;
}
