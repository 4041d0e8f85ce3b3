// Send-side transport records of a node that more than one module builds or edits: the e-mail record
// (kind 2) and the binkp record (kind 4). Each is a view over the record's bytes in the node
// (NodeTransportRecord::bytes), with the offsets stated once in its field list.
#pragma once

#include "core/config/config.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

enum : size_t {
    NODE_MAIL_SETTINGS_SIZE = 161,
    NODE_MAIL_ADDRESS_SIZE = 100,
    NODE_MAIL_SUBJECT_SIZE = 50,
    NODE_BINKP_SETTINGS_SIZE = 115,
    NODE_BINKP_HOST_SIZE = 60,
    NODE_BINKP_ONLINE_SIZE = 12,
    NODE_BINKP_DOMAIN_SIZE = 28,
};

// Mail protocols (bits 3-5 of byte 0) and encodings (bits 1-2).
enum : unsigned {
    MAIL_PROTOCOL_PLAIN = 0,
    MAIL_PROTOCOL_FTN = 1, // "Ftn-" headers, called SEAT by the remote control
    MAIL_PROTOCOL_FIDS = 2,
    MAIL_PROTOCOL_ALLFIX = 3,
    MAIL_PROTOCOL_TRANSX = 4,
};
enum : unsigned {
    MAIL_ENCODING_BASE64 = 0,
    MAIL_ENCODING_UU = 1,
    MAIL_ENCODING_XX = 2,
    MAIL_ENCODING_TRANSX = 3
};

// X(name, offset, kind, a, b) as for GeneralConfig.
#define NODE_MAIL_SETTINGS_FIELDS(X)                                                                         \
    X(format, 0, U8, 0, 0)                                                                                   \
    X(encoding, 0, BITS, 1, 2)                                                                               \
    X(protocol, 0, BITS, 3, 3)                                                                               \
    X(own_encoding, 0, BITS, 7, 1)                                                                           \
    X(transport_flags, 1, U8, 0, 0)                                                                          \
    X(transport_byte2, 2, U8, 0, 0)                                                                          \
    X(address, 3, TEXT, 100, 0)                                                                              \
    X(subject_tag, 103, TEXT, 50, 0)                                                                         \
    X(part_size, 153, U32, 0, 0)                                                                             \
    X(account_mask, 157, U32, 0, 0)

#define NODE_BINKP_SETTINGS_FIELDS(X)                                                                        \
    X(host, 0, TEXT, 60, 0)                                                                                  \
    X(online_map, 60, BYTES, 12, 0)                                                                          \
    X(domain, 72, TEXT, 28, 0)                                                                               \
    X(timeout, 100, U8, 0, 0)                                                                                \
    X(block_size, 101, U16, 0, 0)                                                                            \
    X(flags, 103, U8, 0, 0)                                                                                  \
    X(ask_nr, 103, BITS, 0, 1)

// Of the FTP record (kind 3, both sides) only the host; the rest is the FTP transport's.
#define NODE_FTP_SETTINGS_FIELDS(X) X(host, 0, TEXT, 60, 0)

// The 88-byte packing record.
#define NODE_PACKING_FIELDS(X)                                                                               \
    X(archive_counter, 0, U16, 0, 0)                                                                         \
    X(pack_command, 4, U8, 0, 0)                                                                             \
    X(size_limit_kb, 6, U16, 0, 0)                                                                           \
    X(name_template, 8, TEXT, 80, 0)

// Views: `bytes` points at a record of the stated size (the caller keeps it alive).
// Copies at most size - 1 characters of v into a char[size] field, NUL-filled (a longer text is cut).
void cfg_set_text_cut(char* field, size_t size, const char* v);

struct NodeMailSettings {
    uint8_t* bytes;
    NODE_MAIL_SETTINGS_FIELDS(CF_ACCESSOR)
    void cut_address(const char* v) { cfg_set_text_cut(address_buffer(), NODE_MAIL_ADDRESS_SIZE, v); }
    void cut_subject_tag(const char* v) { cfg_set_text_cut(subject_tag_buffer(), NODE_MAIL_SUBJECT_SIZE, v); }
};
struct NodeBinkpSettings {
    uint8_t* bytes;
    NODE_BINKP_SETTINGS_FIELDS(CF_ACCESSOR)
};

struct NodeFtpHost {
    uint8_t* bytes;
    NODE_FTP_SETTINGS_FIELDS(CF_ACCESSOR)
    void cut_host(const char* v) { cfg_set_text_cut(host_buffer(), NODE_BINKP_HOST_SIZE, v); }
};
struct NodePackingRecord {
    uint8_t* bytes;
    NODE_PACKING_FIELDS(CF_ACCESSOR)
};

extern const ConfigField node_mail_settings_fields[];
extern const size_t node_mail_settings_field_count;
extern const ConfigField node_binkp_settings_fields[];
extern const size_t node_binkp_settings_field_count;
