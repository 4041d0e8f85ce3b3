// Transfer counters: the process-wide files and bytes sent and received (logged and reset by the main
// program every cycle), and each node's TransferStats block in "nodes.tav". Also the history record
// of a session with a node.
#pragma once

#include "core/config/nodes.h"
#include "core/log/history.h"

#include <atomic>
#include <cstdint>

// Process-wide counters of the run.
extern std::atomic<uint32_t> sent_files, sent_bytes, received_files, received_bytes;

// TransferStats (32 bytes, sub-record 0 of a node):
//    0 u32 kept as read                 4 u32 time of the last file received
//    8 u32 kept as read                12 u32 time of the last file sent
//   16 u32 files received              20 u32 volume received, in units of 32 bytes
//   24 u32 files sent                  28 u32 volume sent, in units of 32 bytes
struct TransferStatsView {
    enum : size_t {
        LAST_RECEIVED = 4,
        LAST_SENT = 12,
        FILES_RECEIVED = 16,
        VOLUME_RECEIVED = 20,
        FILES_SENT = 24,
        VOLUME_SENT = 28,
    };
    uint8_t* bytes;
    uint32_t last_received() const { return cfg_get32(bytes + LAST_RECEIVED); }
    uint32_t last_sent() const { return cfg_get32(bytes + LAST_SENT); }
    uint32_t files_received() const { return cfg_get32(bytes + FILES_RECEIVED); }
    uint32_t volume_received() const { return cfg_get32(bytes + VOLUME_RECEIVED); }
    uint32_t files_sent() const { return cfg_get32(bytes + FILES_SENT); }
    uint32_t volume_sent() const { return cfg_get32(bytes + VOLUME_SENT); }
    void set(size_t at, uint32_t v) { cfg_put32(bytes + at, v); }
};

// Count one file sent or received: the process-wide counters, and the node's block when the index is
// a node of the table (-1 or an index outside the table counts only the process-wide ones).
void stats_sent(uint32_t bytes, int node_index);
void stats_received(uint32_t bytes, int node_index);
// Makes the node's block available (loaded from "nodes.tav", or new and zeroed when the node has none
// on file) and marks it changed, so that save_nodes writes it back. 1 when available; 0 for an index
// outside the table or a block that cannot be read.
int stats_block(int node_index);

// history_record_start, then the node's first address (when it has one) and name (30 characters).
void history_record_fill(HistoryRecord* record, uint8_t kind, const NodeRecord* node);
