// Fixed-layout records on file (the configuration files, the queue's records, packet and message
// headers, the history, the language file, the nodelist indexes). Every field of a record is named
// once, in a list X(name, offset, kind, a, b) beside the record; its accessors, its offset constant
// and the field table that the readers, the writers and the tests share are all made from that list,
// so no other code touches a byte of a record by number. The names keep the cfg_/Config prefix of the
// configuration files, where the machinery began.
//
// Kinds: U8/U16/U32/U64 little-endian numbers, U16BE a big-endian one, TEXT a NUL-terminated char[a], BITS the bits a..a+b-1 of
// one byte, BYTES a raw area of a bytes. Fields may overlap on purpose (a flag byte and its bits, a
// u32 and the byte that holds its top bit); such aliases stay in the list's offset order.
#pragma once

#include "core/record/image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

enum ConfigFieldKind : uint8_t { CF_U8, CF_U16, CF_U32, CF_U64, CF_U16BE, CF_TEXT, CF_BITS, CF_BYTES };

struct ConfigField {
    const char* name;
    uint16_t offset;
    ConfigFieldKind kind;
    uint16_t a; // TEXT/BYTES: length; BITS: first bit
    uint16_t b; // BITS: number of bits
};

// One record's field list as a table, with the record's size on file.
struct ConfigFieldTable {
    const char* record;
    const ConfigField* fields;
    size_t count;
    size_t size;
};

// Copies v into a char[size] field; 0 (and nothing changed) when v does not fit with its NUL.
int cfg_set_text(uint8_t* field, size_t size, const char* v);

// Accessor forms, one per kind, over a member `bytes` (an array, or a pointer in a view). Texts:
// name() is the field, name_buffer() the same for writing in place, set_name() refuses a text that
// does not fit (returns 0, field unchanged). Every field also gets name_at, its offset, and texts
// and areas name_size, their length.
#define CF_ACCESSOR_U8(n, o, a, b)                                                                           \
    uint8_t n() const {                                                                                      \
        return bytes[o];                                                                                     \
    }                                                                                                        \
    void set_##n(uint32_t v) {                                                                               \
        bytes[o] = uint8_t(v);                                                                               \
    }
#define CF_ACCESSOR_U16(n, o, a, b)                                                                          \
    uint16_t n() const {                                                                                     \
        return cfg_get16(bytes + o);                                                                         \
    }                                                                                                        \
    void set_##n(uint32_t v) {                                                                               \
        cfg_put16(bytes + o, v);                                                                             \
    }
#define CF_ACCESSOR_U32(n, o, a, b)                                                                          \
    uint32_t n() const {                                                                                     \
        return cfg_get32(bytes + o);                                                                         \
    }                                                                                                        \
    void set_##n(uint32_t v) {                                                                               \
        cfg_put32(bytes + o, v);                                                                             \
    }
#define CF_ACCESSOR_U64(n, o, a, b)                                                                          \
    uint64_t n() const {                                                                                     \
        return cfg_get64(bytes + o);                                                                         \
    }                                                                                                        \
    void set_##n(uint64_t v) {                                                                               \
        cfg_put64(bytes + o, v);                                                                             \
    }
#define CF_ACCESSOR_U16BE(n, o, a, b)                                                                        \
    uint16_t n() const {                                                                                     \
        return cfg_get16be(bytes + o);                                                                       \
    }                                                                                                        \
    void set_##n(uint32_t v) {                                                                               \
        cfg_put16be(bytes + o, v);                                                                           \
    }
#define CF_ACCESSOR_TEXT(n, o, a, b)                                                                         \
    static constexpr size_t n##_size = a;                                                                    \
    const char* n() const {                                                                                  \
        return reinterpret_cast<const char*>(bytes + o);                                                     \
    }                                                                                                        \
    char* n##_buffer() {                                                                                     \
        return reinterpret_cast<char*>(bytes + o);                                                           \
    }                                                                                                        \
    int set_##n(const char* v) {                                                                             \
        return cfg_set_text(bytes + o, a, v);                                                                \
    }
#define CF_ACCESSOR_BITS(n, o, a, b)                                                                         \
    uint32_t n() const {                                                                                     \
        return (bytes[o] >> a) & ((1u << b) - 1);                                                            \
    }                                                                                                        \
    void set_##n(uint32_t v) {                                                                               \
        bytes[o] = uint8_t((bytes[o] & ~(((1u << b) - 1) << a)) | ((v & ((1u << b) - 1)) << a));             \
    }
#define CF_ACCESSOR_BYTES(n, o, a, b)                                                                        \
    static constexpr size_t n##_size = a;                                                                    \
    uint8_t* n() {                                                                                           \
        return bytes + o;                                                                                    \
    }                                                                                                        \
    const uint8_t* n() const {                                                                               \
        return bytes + o;                                                                                    \
    }
#define CF_ACCESSOR(n, o, kind, a, b)                                                                        \
    static constexpr size_t n##_at = o;                                                                      \
    CF_ACCESSOR_##kind(n, o, a, b)

#define CF_TABLE_ENTRY(n, o, kind, a, b) {#n, o, CF_##kind, a, b},
// Defines `table` from a field list, for a record of `size` bytes (in fields.cpp).
#define CF_TABLE_DEFINE(table, LIST, size)                                                                   \
    namespace {                                                                                              \
    const ConfigField table##_list[] = {LIST(CF_TABLE_ENTRY)};                                               \
    }                                                                                                        \
    const ConfigFieldTable table = {#LIST, table##_list, sizeof table##_list / sizeof table##_list[0], size};

// Field by name, or null.
const ConfigField* config_field(const ConfigFieldTable& table, const char* name);
// Puts a NUL into the last byte of every text field of a record image, whatever the file held.
void cfg_terminate_texts(const ConfigFieldTable& table, uint8_t* bytes);

// A view of a record held in a byte vector (records whose size depends on a kind): the View's field
// list over the vector's bytes, or nothing when the vector is too short for the layout. The view is
// valid while the vector keeps its storage.
template <class View> std::optional<View> cfg_view(std::vector<uint8_t>& bytes) {
    if (bytes.size() < View::size) return std::nullopt;
    return View{bytes.data()};
}
