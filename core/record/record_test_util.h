// Shared by the record tests of every library: golden images written out by hand, and the check that
// a field table holds together.
#pragma once

#include "core/record/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

// Bytes expected at an offset: numbers, or a text with its NUL.
struct Put {
    size_t at;
    std::vector<uint8_t> bytes;
    Put(size_t a, std::initializer_list<uint8_t> b) : at(a), bytes(b) {}
    Put(size_t a, const char* text) : at(a), bytes(text, text + strlen(text) + 1) {}
};

// The record image against zeros with the puts laid over them.
inline void expect_image(const uint8_t* bytes, size_t size, std::initializer_list<Put> puts) {
    std::vector<uint8_t> expect(size, 0);
    for (const Put& p : puts) {
        ASSERT_LE(p.at + p.bytes.size(), size);
        memcpy(expect.data() + p.at, p.bytes.data(), p.bytes.size());
    }
    for (size_t i = 0; i < size; i++)
        EXPECT_EQ(bytes[i], expect[i]) << "offset " << i;
}

inline size_t field_width(const ConfigField& f) {
    switch (f.kind) {
    case CF_U16:
    case CF_U16BE:
        return 2;
    case CF_U32:
        return 4;
    case CF_U64:
        return 8;
    case CF_TEXT:
    case CF_BYTES:
        return f.a;
    default:
        return 1;
    }
}

// Every field named once, inside the record, in offset order; bits inside their byte.
inline void expect_table_sound(const ConfigFieldTable& table) {
    SCOPED_TRACE(table.record);
    std::set<std::string> names;
    for (size_t i = 0; i < table.count; i++) {
        const ConfigField& f = table.fields[i];
        EXPECT_TRUE(names.insert(f.name).second) << f.name << " named twice";
        EXPECT_LE(f.offset + field_width(f), table.size) << f.name;
        if (f.kind == CF_BITS) {
            EXPECT_GE(f.b, 1) << f.name;
            EXPECT_LE(f.a + f.b, 8) << f.name << " leaves its byte";
        }
        if (f.kind == CF_TEXT || f.kind == CF_BYTES) {
            EXPECT_GE(f.a, 1) << f.name;
        }
        if (i) {
            EXPECT_LE(table.fields[i - 1].offset, f.offset) << f.name;
        }
    }
}
