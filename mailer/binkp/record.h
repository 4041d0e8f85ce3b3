// The binkp record of a node: its 115-byte poll and send transport record of kind 4 in "nodes.tav"
// (also made from a nodelist line), read through its field list; and the session settings that
// record and the listener's block of "server.tav" give.
#pragma once

#include "core/config/record.h"
#include "core/config/servers.h"
#include "mailer/binkp/binkp.h"

#define NODE_BINKP_FIELDS(X)                                                                                 \
    X(hosts, 0, TEXT, 60, 0) /* names or dotted addresses separated by ", ", each with ":port" or not */    \
    X(online_window, 60, BYTES, 12, 0) /* 96 quarter-hour bits of the day, least significant first */      \
    X(domain, 72, TEXT, 28, 0)         /* appended as "@domain" to own addresses without a domain */        \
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

// A calling session's time-out, block size, domain and NR from the node's record; a time-out or
// domain of 0 keeps the default.
void binkp_settings_from_node(const NodeBinkpSettings& record, BinkpSettings* settings);
// An answering session's time-out, block size, domain and caller policy from the listener's block.
void binkp_settings_from_listener(const BinkpListenerConfig& listener, BinkpSettings* settings);
