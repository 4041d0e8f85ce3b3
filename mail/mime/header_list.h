// RFC 822 headers as lists of fields, and the evaluation of match rules against them. Every filter of
// the mail and news side (gateway rules, rules of a gateway template, account rules, news filters, the
// classification of incoming mail) works on this one form.
#pragma once

#include "core/config/rules.h"
#include "core/file/file.h"

#include <cstddef>
#include <cstdint>

enum : uint8_t { HEADER_FROM = 0, HEADER_TO_CC = 1, HEADER_SUBJECT = 2, HEADER_OTHER = 3 };

enum : size_t {
    HEADER_LINE_MAX = 511,          // one read of the line reader
    HEADER_GROW_STEP = 4096,        // the field accumulator grows in these steps
    HEADER_FIELD_MAX = 64 * 1024,   // bytes kept of one field; the rest is dropped
    HEADER_TOTAL_MAX = 1024 * 1024, // bytes kept of a whole header; later fields are dropped
};

// One field. name and value live in one heap block owned by the node: the name keeps its colon
// ("Subject:"), the value is the body with its continuation lines joined by one white-space
// character and its leading blanks removed.
struct HeaderField {
    uint8_t kind; // HEADER_FROM for "from:", HEADER_TO_CC for "to:" and "cc:", HEADER_SUBJECT, HEADER_OTHER
    char* name;
    char* value; // inside the name's block
    HeaderField* next;
};

// An owning list, newest field first (the first node is the last field of the header). Moving it
// hands the fields on; the destructor frees what it still holds.
struct HeaderList {
    HeaderField* first = nullptr;
    bool cut = false; // a field or the header was longer than its cap and the excess was dropped

    HeaderList() = default;
    HeaderList(HeaderList&& other) noexcept : first(other.first), cut(other.cut) { other.first = nullptr; }
    HeaderList& operator=(HeaderList&& other) noexcept;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList();
};

// Reads from the file's position up to and including the empty line that ends the header. A line
// whose first byte is 0x01 (an FTN kludge mark) is read without it. A header that ends at the end of
// the file keeps its last field. A field is kept up to HEADER_FIELD_MAX bytes and the header up to
// HEADER_TOTAL_MAX; the excess is read and dropped (the list's cut flag), so the file still stands
// after the header.
HeaderList read_header_list(BufferedFile* file);
// Lower-cases the ASCII capitals of every name and value in place.
void lowercase_header_list(HeaderList& list);
// Frees every field; the list is empty afterwards.
void free_header_list(HeaderList& list);
// The kind of a field name, colon included, compared without regard to ASCII case.
uint8_t header_field_kind(const char* name);

// 1 when the rules hold for the header: OR groups joined by AND, left to right; a group whose last
// rule chains with 2 makes the whole list hold as soon as it holds. An empty list holds. With
// subject_flag set, a subject rule hits whenever the header has a subject field.
int match_rules(size_t count, const MatchRule* rules, const HeaderField* list, int subject_flag);
