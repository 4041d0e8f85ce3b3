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

// Count one file sent or received: the process-wide counters, and the node's block when the index is
// a node of the table (-1 or an index outside the table counts only the process-wide ones). Volumes
// go in units of 32 bytes, the remainder dropped.
void stats_sent(uint32_t bytes, int node_index);
void stats_received(uint32_t bytes, int node_index);
// Makes the node's block available (loaded from "nodes.tav", or new and zeroed when the node has none
// on file) and marks it changed, so that save_nodes writes it back. 1 when available; 0 for an index
// outside the table or a block that cannot be read.
int stats_block(int node_index);

// history_record_start, then the node's first address (when it has one) and name (30 characters).
void history_record_fill(HistoryRecord* record, uint8_t kind, const NodeRecord* node);
