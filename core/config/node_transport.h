// The binkp transport record of a node (kind 4, both sides; all clear or all set in the online window
// means always), which the nodelist lookup builds and the binkp session and the remote control read;
// and the mail protocols and encodings of the e-mail send
// record's style and encoding fields.
#pragma once

#include "core/record/record.h"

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

// The 115-byte binkp record of either side.
#define NODE_BINKP_FIELDS(X)                                                                                 \
    X(hosts, 0, TEXT, 60, 0) /* names or dotted addresses separated by ", ", each with ":port" or not */     \
    X(online_window, 60, BYTES, 12, 0) /* 96 quarter-hour bits of the day, least significant first */        \
    X(domain, 72, TEXT, 28, 0)         /* appended as "@domain" to own addresses without a domain */         \
    X(timeout_seconds, 100, U8, 0, 0)                                                                        \
    X(block_size, 101, U16, 0, 0)                                                                            \
    X(binkp_flags, 103, U8, 0, 0)                                                                            \
    X(nr_asked, 103, BITS, 0, 1) /* ask for NR mode when calling */                                          \
    X(unused, 104, BYTES, 11, 0)

struct NodeBinkpSettings {
    static constexpr size_t size = 115;
    uint8_t* bytes;
    NODE_BINKP_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable node_binkp_table;

// Copies at most size - 1 characters of v into a char[size] field, NUL-filled (a longer text is cut).
void cfg_set_text_cut(char* field, size_t size, const char* v);
