// The record-list editor behind every list screen: a list box over one line per record and a trailing
// new-entry line, with insert, copy, edit and delete through the caller's callbacks.
#pragma once

#include "core/console/console.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Flag word of edit_record_list; bits 0-15 go to the list box.
enum : uint32_t {
    RECLIST_START_INSERT = 1u << 16, // insert a new record at once (first loop only)
    RECLIST_KEEP_INSERT = 1u << 17,  // insert again while the edit returns 2
    RECLIST_MARKERS = 1u << 18,      // the list box's marker column
    RECLIST_BLANK_NEW = 1u << 19,    // the new-entry line is a blank, a new record's line empty until edited
    RECLIST_NO_INSERT = 1u << 20,
    RECLIST_FORMAT = 1u << 21,
    RECLIST_EDIT = 1u << 22,
    RECLIST_CONFIRM = 1u << 23,
    RECLIST_SORT = 1u << 24, // sorted with the compare callback at the start
    RECLIST_COPY = 1u << 25, // "C" copies the selected record
    RECLIST_START_NEW = 1u << 26, // start on the new-entry line
};

// A display line is at most 255 characters.
const size_t RECLIST_LINE_MAX = 255;

// Only the callbacks whose flag bit is set are used.
template <class T> struct RecordListCallbacks {
    std::function<std::string(const T* record)> format; // null: the new-entry line
    // row: the record's 1-based line in the window. 0 drops the record, 1 keeps it, 2 keeps it and
    // formats every line again.
    std::function<int(ConsoleWindow* window, int row, T* record)> edit;
    std::function<int(int index, const T* record)> confirm_delete; // non-zero allows it
    std::function<bool(const T& a, const T& b)> less;                // the initial order
    std::function<void(T* fresh, const T* source)> copy; // completes the copy (owned texts, sub-records)
};

// The engine over record indices, for the template below.
struct RecordListOps {
    int count = 0;
    std::function<std::string(int index)> format; // -1: the new-entry line; null: no format callback
    std::function<int(ConsoleWindow*, int row, int index)> edit;
    std::function<int(int index)> confirm_delete;
    std::function<void(int index)> insert;     // a zeroed record at index
    std::function<void(int index)> remove;
    std::function<void(int index)> copy_after; // index copied into index + 1
};
int record_list_run(ConsoleWindow* window, uint32_t flags, int max_count, RecordListOps& ops);

// The format callback's line, cut to 255 characters ("" without a callback).
template <class T>
std::string record_list_line(const std::function<std::string(const T*)>& format, const T* record) {
    if (!format) return "";
    std::string line = format(record);
    if (line.size() > RECLIST_LINE_MAX) line.resize(RECLIST_LINE_MAX);
    return line;
}

// Edits records[0..count); returns the new count. On return the vector holds the records and one spare
// zeroed record after them. A negative max_count returns 0 and touches nothing.
template <class T>
int edit_record_list(ConsoleWindow* window, std::vector<T>* records, int count, int max_count, uint32_t flags,
                     const RecordListCallbacks<T>& cb) {
    if (max_count < 0 || !records) return 0;
    if (count < 0) count = 0;
    if (count > (int)records->size()) count = (int)records->size();
    if (count > max_count) count = max_count;
    records->resize((size_t)count);
    if ((flags & RECLIST_SORT) && cb.less) std::stable_sort(records->begin(), records->end(), cb.less);
    records->emplace_back(); // the spare
    RecordListOps ops;
    ops.count = count;
    if ((flags & RECLIST_FORMAT) && cb.format)
        ops.format = [&](int i) { return record_list_line(cb.format, i < 0 ? nullptr : &(*records)[(size_t)i]); };
    if ((flags & RECLIST_EDIT) && cb.edit)
        ops.edit = [&](ConsoleWindow* w, int row, int i) { return cb.edit(w, row, &(*records)[(size_t)i]); };
    if ((flags & RECLIST_CONFIRM) && cb.confirm_delete)
        ops.confirm_delete = [&](int i) { return cb.confirm_delete(i, &(*records)[(size_t)i]); };
    ops.insert = [&](int i) { records->insert(records->begin() + i, T{}); };
    ops.remove = [&](int i) { records->erase(records->begin() + i); };
    if ((flags & RECLIST_COPY) && cb.copy)
        ops.copy_after = [&](int i) {
            records->insert(records->begin() + i + 1, (*records)[(size_t)i]);
            cb.copy(&(*records)[(size_t)i + 1], &(*records)[(size_t)i]);
        };
    int n = record_list_run(window, flags, max_count, ops);
    records->resize((size_t)n);
    records->emplace_back();
    return n;
}
