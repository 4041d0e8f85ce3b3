// The records of the nodelist indexes as the readers take them, each a view over a read buffer with
// its field list; offsets are within the record.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>

// Version 7: "nodex.ndx" starts with the control record (block size, root block); a block starts
// with its head (the first child, or 0xFFFFFFFF in a leaf, and the entry count) and holds index or
// leaf entries, which point at their key inside the block and at the node's "nodex.dat" record.
#define V7_CONTROL_FIELDS(X)                                                                                  \
    X(block_size, 0, U16, 0, 0)                                                                               \
    X(root, 2, U32, 0, 0)
#define V7_BLOCK_HEAD_FIELDS(X)                                                                               \
    X(first_child, 0, U32, 0, 0)                                                                              \
    X(count, 12, U16, 0, 0)
#define V7_INDEX_ENTRY_FIELDS(X)                                                                              \
    X(key_offset, 0, U16, 0, 0)                                                                               \
    X(key_length, 2, U16, 0, 0)                                                                               \
    X(data_offset, 4, U32, 0, 0)                                                                              \
    X(child, 8, U32, 0, 0)
#define V7_LEAF_ENTRY_FIELDS(X)                                                                               \
    X(key_offset, 0, U16, 0, 0)                                                                               \
    X(key_length, 2, U16, 0, 0)                                                                               \
    X(data_offset, 4, U32, 0, 0)
// An address key: six bytes without the point, eight with it.
#define V7_KEY_FIELDS(X)                                                                                      \
    X(zone, 0, U16, 0, 0)                                                                                     \
    X(net, 2, U16, 0, 0)                                                                                      \
    X(node, 4, U16, 0, 0)                                                                                     \
    X(point, 6, U16, 0, 0)
// The fixed part of a "nodex.dat" record; the phone, the password and the packed names follow it.
#define V7_DAT_FIELDS(X)                                                                                      \
    X(node_flags, 12, U16, 0, 0)                                                                              \
    X(phone_length, 15, U8, 0, 0)                                                                             \
    X(password_length, 16, U8, 0, 0)                                                                          \
    X(system_length, 17, U8, 0, 0)                                                                            \
    X(sysop_length, 18, U8, 0, 0)                                                                             \
    X(location_length, 19, U8, 0, 0)                                                                          \
    X(packed_length, 20, U8, 0, 0)
// The head of "nodex.dtp": a raw line stands at line_base + its offset, plus node_base for a node
// record without the 0x1000 flag.
#define V7_DTP_FIELDS(X)                                                                                      \
    X(line_base, 3, U8, 0, 0)                                                                                 \
    X(node_base, 4, U8, 0, 0)

// FrontDoor "nodelist.fdx": a header naming the root block and the list's extension, 741-byte
// blocks of an entry count, the first child and 23-byte entries whose keys are big-endian.
#define FDX_HEADER_FIELDS(X)                                                                                  \
    X(root, 8, U16, 0, 0)                                                                                     \
    X(extension, 257, BYTES, 3, 0)
#define FDX_BLOCK_HEAD_FIELDS(X)                                                                              \
    X(count, 0, U8, 0, 0)                                                                                     \
    X(first_child, 1, U16, 0, 0)
#define FDX_ENTRY_FIELDS(X)                                                                                   \
    X(locator, 0, U32, 0, 0)                                                                                  \
    X(child, 4, U16, 0, 0)                                                                                    \
    X(zone, 9, U16BE, 0, 0)                                                                                   \
    X(net, 11, U16BE, 0, 0)                                                                                   \
    X(node, 13, U16BE, 0, 0)                                                                                  \
    X(point, 15, U16BE, 0, 0)

// "nodelist.idx": a run entry of a net, the node and point as one word and the line's offset.
#define IDX_RUN_FIELDS(X)                                                                                     \
    X(node_point, 0, U32, 0, 0)                                                                               \
    X(line_offset, 4, U32, 0, 0)

// "nodeindx.sg": an address and the offset of its record in "nodelist.sg".
#define SG_INDEX_FIELDS(X)                                                                                    \
    X(zone, 0, U16, 0, 0)                                                                                     \
    X(net, 2, U16, 0, 0)                                                                                      \
    X(node, 4, U16, 0, 0)                                                                                     \
    X(point, 6, U16, 0, 0)                                                                                    \
    X(offset, 8, U32, 0, 0)

// "goldnode.gxn": the line's offset in its list (24 bits) under the list's number, then the address.
#define GXN_FIELDS(X)                                                                                         \
    X(locator, 0, U32, 0, 0)                                                                                  \
    X(file_index, 3, U8, 0, 0)                                                                                \
    X(zone, 4, U16, 0, 0)                                                                                     \
    X(net, 6, U16, 0, 0)                                                                                      \
    X(node, 8, U16, 0, 0)                                                                                     \
    X(point, 10, U16, 0, 0)

#define NODELIST_RECORD_VIEW(Name, LIST, record_size, table)                                                  \
    struct Name {                                                                                             \
        enum : size_t { SIZE = record_size };                                                                 \
        uint8_t* bytes;                                                                                       \
        LIST(CF_ACCESSOR)                                                                                     \
    };                                                                                                        \
    extern const ConfigFieldTable table;
NODELIST_RECORD_VIEW(V7Control, V7_CONTROL_FIELDS, 6, v7_control_table)
NODELIST_RECORD_VIEW(V7BlockHead, V7_BLOCK_HEAD_FIELDS, 16, v7_block_head_table)
NODELIST_RECORD_VIEW(V7IndexEntry, V7_INDEX_ENTRY_FIELDS, 12, v7_index_entry_table)
NODELIST_RECORD_VIEW(V7LeafEntry, V7_LEAF_ENTRY_FIELDS, 8, v7_leaf_entry_table)
NODELIST_RECORD_VIEW(V7Key, V7_KEY_FIELDS, 8, v7_key_table)
NODELIST_RECORD_VIEW(V7DatRecord, V7_DAT_FIELDS, 22, v7_dat_record_table)
NODELIST_RECORD_VIEW(V7DtpHeader, V7_DTP_FIELDS, 5, v7_dtp_header_table)
NODELIST_RECORD_VIEW(FdxHeader, FDX_HEADER_FIELDS, 260, fdx_header_table)
NODELIST_RECORD_VIEW(FdxBlockHead, FDX_BLOCK_HEAD_FIELDS, 5, fdx_block_head_table)
NODELIST_RECORD_VIEW(FdxEntry, FDX_ENTRY_FIELDS, 23, fdx_entry_table)
NODELIST_RECORD_VIEW(IdxRun, IDX_RUN_FIELDS, 8, idx_run_table)
NODELIST_RECORD_VIEW(SgIndexRecord, SG_INDEX_FIELDS, 12, sg_index_table)
NODELIST_RECORD_VIEW(GxnRecord, GXN_FIELDS, 48, gxn_record_table)
#undef NODELIST_RECORD_VIEW
