// The binkp transport record of a node (kind 4, both sides), which the nodelist lookup builds and the
// binkp session and the remote control read; and the mail protocols and encodings of the e-mail send
// record's style and encoding fields.
#pragma once

#include "core/config/record.h"

#include <cstddef>
#include <cstdint>

// Styles (bits 3-5 of the e-mail send record) and encodings (bits 1-2).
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

// The 115-byte binkp record. The online window holds 96 quarter-hour bits of the local day (bit n
// in byte n / 8); all clear or all set means always.
#define NODE_BINKP_FIELDS(X)                                                                                 \
    X(host, 0, TEXT, 60, 0) /* host names or addresses separated by ", ", each with an optional ":port" */   \
    X(online_window, 60, BYTES, 12, 0)                                                                       \
    X(domain, 72, TEXT, 28, 0) /* for own addresses without a domain */                                      \
    X(timeout, 100, U8, 0, 0)  /* seconds */                                                                 \
    X(block_size, 101, U16, 0, 0)                                                                            \
    X(binkp_flags, 103, U8, 0, 0)                                                                            \
    X(ask_nr, 103, BITS, 0, 1)                                                                               \
    X(unread_104, 104, BYTES, 11, 0)

struct NodeBinkpSettings {
    static constexpr size_t size = 115;
    uint8_t* bytes;
    NODE_BINKP_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable node_binkp_table;

// Copies at most size - 1 characters of v into a char[size] field, NUL-filled (a longer text is cut).
void cfg_set_text_cut(char* field, size_t size, const char* v);
