// Transfer counters and the node statistics blocks.
#include "core/config/stats.h"

#include "core/os/os.h"

#include <cstring>
#include <mutex>

std::atomic<uint32_t> sent_files{0}, sent_bytes{0}, received_files{0}, received_bytes{0};

namespace {

// The sent lock and the received lock guard their own fields of a block; the block lock makes a
// block ready once when both sides reach a node at the same moment.
std::mutex sent_lock, received_lock, block_lock;

NodeRecord* table_node(int index) {
    if (index < 0 || size_t(index) >= g_nodes.nodes.size()) return nullptr;
    return &g_nodes.nodes[size_t(index)];
}

void count(bool sent, uint32_t bytes, int node_index) {
    std::lock_guard<std::mutex> g(sent ? sent_lock : received_lock);
    (sent ? sent_files : received_files) += 1;
    (sent ? sent_bytes : received_bytes) += bytes;
    if (!stats_block(node_index)) return;
    TransferStats& s = table_node(node_index)->stats;
    uint32_t now = uint32_t(clock_now());
    if (sent) {
        s.set_sent_files(s.sent_files() + 1);
        s.set_sent_volume(s.sent_volume() + bytes / 32);
        s.set_last_sent(now);
    } else {
        s.set_received_files(s.received_files() + 1);
        s.set_received_volume(s.received_volume() + bytes / 32);
        s.set_last_received(now);
    }
    g_nodes.changed = 1;
}

} // namespace

int stats_block(int node_index) {
    NodeRecord* node = table_node(node_index);
    if (!node) return 0;
    std::lock_guard<std::mutex> g(block_lock);
    if (!node->loaded(SUB_STATS)) {
        if (node->pages[SUB_STATS].offset) {
            // A block that cannot be read is not replaced by zeros: that would overwrite the counts on file.
            if (node->lock) cs_enter(node->lock);
            int ok = load_node_stats(node);
            if (node->lock) cs_leave(node->lock);
            if (!ok) return 0;
        } else {
            node->stats = TransferStats{};
        }
    }
    node->mark_changed(SUB_STATS);
    return 1;
}

void stats_sent(uint32_t bytes, int node_index) {
    count(true, bytes, node_index);
}

void stats_received(uint32_t bytes, int node_index) {
    count(false, bytes, node_index);
}

void history_record_fill(HistoryRecord* record, uint8_t kind, const NodeRecord* node) {
    history_record_start(record, kind);
    if (!node) return;
    if (!node->addresses.empty()) {
        const FtnAddress& a = node->addresses[0];
        record->set_address(a.zone, a.net, a.node, a.point);
    }
    record->set_name(node->name.c_str());
}
