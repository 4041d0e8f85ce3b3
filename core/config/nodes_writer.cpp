// Writing "nodes.tav": the node image, the rewrite through "nodes.tmp", the forwarding slots of the
// configuration program, the write-back of tavw and the packing record pages.
#include "core/config/config_internal.h"
#include "core/config/nodes.h"
#include "core/log/log.h"

namespace {

bool nodes_path(char* path, size_t size, const char* name) {
    return config_home_path(path, size, name);
}

// The slot counts the addresses in one byte; no more are written than it states.
size_t slot_address_count(const NodeRecord& node) {
    return std::min<size_t>(node.addresses.size(), 255);
}

// The slot as written: pointer slots and per-cycle marks cleared.
void slot_image(const NodeRecord& node, uint8_t* out) {
    memcpy(out, node.bytes, NODE_RECORD_SIZE);
    out[11] = 0;
    memset(out + 14, 0, 8);
    memset(out + 27, 0, 8);
    memset(out + 36, 0, 12);
    out[5] &= ~0x50;
    out[7] &= ~0x88;
    out[22] = uint8_t(slot_address_count(node));
}

void put_transport(ConfigWriter& w, const NodeRecord& node, const NodeTransportRecord& rec, unsigned kind,
                   size_t size, bool poll_side) {
    std::vector<uint8_t> b = rec.bytes;
    b.resize(size, 0);
    if (poll_side && kind == NODE_KIND_MAIL) b[0] = uint8_t(std::min<size_t>(rec.rules.size(), 255));
    if (kind == NODE_KIND_FTP)
        scramble_node_secret(b.data() + NODE_FTP_PASSWORD_AT, &node, 1, NODE_FTP_PASSWORD_LEN);
    w.put(b.data(), b.size());
    if (poll_side && kind == NODE_KIND_MAIL) {
        std::vector<MatchRule> rules(rec.rules.begin(), rec.rules.begin() + b[0]);
        write_rules(w, rules);
    }
    if (kind == NODE_KIND_FTP && (b[142] & 0x08) && b[143]) {
        std::vector<uint8_t> script = rec.script;
        script.resize(size_t(b[143]) * NODE_SCRIPT_LINE, 0);
        w.put(script.data(), script.size());
    }
}

bool password_bytes(const NodeRecord& node, std::vector<uint8_t>* out) {
    out->clear();
    for (const std::string& t : node.passwords.texts) {
        if (t.find('\x01') != std::string::npos) return false;
        out->insert(out->end(), t.begin(), t.end());
        out->push_back(0x01);
    }
    return out->size() <= 255;
}

} // namespace

int nodes_image_append(std::vector<uint8_t>* image, NodeRecord* node) {
    std::vector<uint8_t> secret;
    if (node->loaded(SUB_PASSWORD) && !password_bytes(*node, &secret)) {
        log_write(LOG_ERROR, "The passwords of node %s do not fit their block.", node->name.c_str());
        return 0;
    }
    if (node->has_packing() && !node->loaded(SUB_PACKING)) return 0; // would lose the record
    ConfigWriter w;
    w.data.swap(*image);
    size_t at = w.pos();
    node->set_own_offset(uint32_t(at));
    uint8_t slot[NODE_RECORD_SIZE];
    slot_image(*node, slot);
    w.put(slot, sizeof slot);
    size_t table = w.pos();
    uint32_t off[NODE_SUBRECORDS] = {};
    w.put(off, sizeof off);
    uint8_t a[FTN_ADDRESS_BYTES];
    for (size_t i = 0; i < slot_address_count(*node); i++) {
        address_store(a, &node->addresses[i]);
        w.put(a, sizeof a);
    }
    w.line(node->name);
    if (node->loaded(SUB_STRING) || !node->second.empty()) {
        off[SUB_STRING] = uint32_t(w.pos());
        w.line(node->second);
    }
    if (node->loaded(SUB_PASSWORD)) {
        off[SUB_PASSWORD] = uint32_t(w.pos());
        scramble_node_secret(secret.data(), node, 1, secret.size());
        w.u8(node->passwords.flags);
        w.u8(uint32_t(secret.size()));
        w.put(secret.data(), secret.size());
    }
    if (node->loaded(SUB_STATS)) {
        off[SUB_STATS] = uint32_t(w.pos());
        w.put(node->stats, TRANSFER_STATS_SIZE);
    }
    if (size_t size = node_poll_record_size(node->poll_kind())) {
        off[SUB_POLL] = uint32_t(w.pos());
        put_transport(w, *node, node->poll, node->poll_kind(), size, true);
    }
    if (size_t size = node_send_record_size(node->send_kind())) {
        off[SUB_SEND] = uint32_t(w.pos());
        put_transport(w, *node, node->send, node->send_kind(), size, false);
    }
    if (node->has_packing()) {
        off[SUB_PACKING] = uint32_t(w.pos());
        w.put(node->packing, NODE_PACKING_SIZE);
    }
    for (int i = 0; i < NODE_SUBRECORDS; i++) {
        w.patch32(table + 4 * i, off[i]);
        node->pages[i].offset = off[i];
        if (off[i]) node->pages[i].flags = PAGE_LOADED;
    }
    w.data.swap(*image);
    return 1;
}

int nodes_image_build(std::vector<NodeRecord>* nodes, uint16_t version, uint8_t beta, uint32_t stamp,
                      std::vector<uint8_t>* image) {
    ConfigWriter w;
    w.u16(version);
    w.u8(beta);
    w.u16(uint32_t(nodes->size()));
    w.u32(stamp);
    image->swap(w.data);
    for (NodeRecord& node : *nodes)
        if (!nodes_image_append(image, &node)) return 0;
    return 1;
}

void nodes_image_relink(std::vector<uint8_t>* image, uint32_t old_slot, int delta, uint32_t jump,
                        uint32_t following) {
    uint8_t* b = image->data();
    if (delta) cfg_put16(b + 3, uint32_t(cfg_get16(b + 3) + delta));
    if (delta > 0 || size_t(old_slot) + 12 > image->size()) return;
    cfg_put32(b + old_slot, 0);
    cfg_put32(b + old_slot + 4, jump);
    cfg_put32(b + old_slot + 8, following);
}

int open_nodes_file() {
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    if (g_nodes.file != nullptr) return 1;
    char path[600];
    if (!nodes_path(path, sizeof path, "nodes.tav")) return 0;
    g_nodes.file = config_open_update(path);
    return g_nodes.file != nullptr;
}

void close_nodes_file() {
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    config_close_handle(g_nodes.file);
    g_nodes.file = nullptr;
}

int rewrite_nodes_file(uint32_t stamp) {
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    for (NodeRecord& node : g_nodes.nodes)
        if (!load_node_all(&node)) {
            log_write(LOG_ERROR, "nodes.tav: node %s cannot be read completely; the file is not rewritten.",
                      node.name.c_str());
            return 0;
        }
    // Build on a copy: the table keeps the old offsets until the new file is in place.
    std::vector<NodeRecord> copy = g_nodes.nodes;
    std::vector<uint8_t> image;
    char path[600], temp[600];
    if (!nodes_image_build(&copy, g_config.version(), g_config.beta(), stamp, &image) ||
        !nodes_path(path, sizeof path, "nodes.tav") || !nodes_path(temp, sizeof temp, "nodes.tmp"))
        return 0;
    close_nodes_file();
    if (!config_replace_file(path, temp, image.data(), image.size(), true)) {
        log_write(LOG_ERROR, "Cannot write %s.", path);
        return 0;
    }
    for (size_t i = 0; i < copy.size(); i++) {
        NodeRecord& node = g_nodes.nodes[i];
        memcpy(node.bytes, copy[i].bytes, 4);
        for (int s = 0; s < NODE_SUBRECORDS; s++)
            node.pages[s] = copy[i].pages[s];
    }
    return 1;
}

namespace {

bool needs_new_space(const NodeRecord& node) {
    auto changed = [&](int sub) { return node.pages[sub].flags & PAGE_CHANGED; };
    return node.own_offset() == 0 || changed(SUB_PASSWORD) || changed(SUB_POLL) || changed(SUB_STRING) ||
           (changed(SUB_STATS) && !node.pages[SUB_STATS].offset) ||
           (changed(SUB_SEND) && !node.pages[SUB_SEND].offset) ||
           (changed(SUB_PACKING) && !node.pages[SUB_PACKING].offset);
}

bool write_in_place(NodeRecord* node) {
    BufferedFile* fd = g_nodes.file;
    bool ok = true;
    if (node->slot_changed()) {
        uint8_t slot[NODE_RECORD_SIZE];
        slot_image(*node, slot);
        ok &= config_write_at(fd, node->own_offset(), slot, sizeof slot);
    }
    if (node->pages[SUB_STATS].flags & PAGE_CHANGED)
        ok &= config_write_at(fd, node->pages[SUB_STATS].offset, node->stats, TRANSFER_STATS_SIZE);
    if ((node->pages[SUB_SEND].flags & PAGE_CHANGED) && node_send_record_size(node->send_kind())) {
        std::vector<uint8_t> b = node->send.bytes;
        b.resize(node_send_record_size(node->send_kind()), 0);
        if (node->send_kind() == NODE_KIND_FTP)
            scramble_node_secret(b.data() + NODE_FTP_PASSWORD_AT, node, 1, NODE_FTP_PASSWORD_LEN);
        ok &= config_write_at(fd, node->pages[SUB_SEND].offset, b.data(), b.size());
    }
    if (node->pages[SUB_PACKING].flags & PAGE_CHANGED)
        ok &= config_write_at(fd, node->pages[SUB_PACKING].offset, node->packing, NODE_PACKING_SIZE);
    return ok;
}

void clear_marks(NodeRecord* node) {
    if (node->slot_changed()) {
        node->bytes[7] &= ~0x88;
        node->bytes[5] &= ~0x50;
    }
    for (NodePage& p : node->pages)
        p.flags &= ~PAGE_CHANGED;
}

} // namespace

void save_nodes() {
    if (g_nodes.nodes.empty() || !g_nodes.changed) return;
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    bool rewrite = false;
    for (const NodeRecord& node : g_nodes.nodes)
        rewrite |= needs_new_space(node);
    bool ok;
    if (rewrite) {
        // Anything new or grown is never appended: the whole file is rewritten, so the next start
        // finds every slot where the previous node's data ends.
        ok = rewrite_nodes_file(g_config.save_stamp());
    } else {
        ok = open_nodes_file();
        for (NodeRecord& node : g_nodes.nodes)
            ok = ok && write_in_place(&node);
    }
    if (!ok) log_write(LOG_ERROR, "nodes.tav: the changed node data could not be written.");
    if (ok)
        for (NodeRecord& node : g_nodes.nodes)
            clear_marks(&node);
    close_nodes_file();
    g_nodes.changed = 0;
}

int page_node_record88(unsigned index, int mode) {
    if (index >= g_nodes.nodes.size()) return 0;
    NodeRecord* node = &g_nodes.nodes[index];
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    NodePage& page = node->pages[SUB_PACKING];
    if (mode == 1) {
        if (page.flags & PAGE_LOADED) return 1;
        std::vector<uint8_t> b;
        if (!page.offset) {
            memset(node->packing, 0, NODE_PACKING_SIZE);
        } else {
            if (!g_nodes.file && !open_nodes_file()) return 0;
            if (!config_read_at(g_nodes.file, page.offset, NODE_PACKING_SIZE, &b) ||
                b.size() < NODE_PACKING_SIZE)
                return 0;
            memcpy(node->packing, b.data(), NODE_PACKING_SIZE);
        }
        page.flags |= PAGE_LOADED;
        return 1;
    }
    if (page.flags & PAGE_CHANGED) {
        if (!page.offset) {
            // A new record waits, loaded, for the next write-back, which rewrites the file.
            node->set_has_packing(true);
            node->mark_slot_changed();
            g_nodes.changed = 1;
            return 1;
        }
        if ((!g_nodes.file && !open_nodes_file()) ||
            !config_write_at(g_nodes.file, page.offset, node->packing, NODE_PACKING_SIZE)) {
            log_write(LOG_ERROR, "nodes.tav: the packing record of node %s could not be written.",
                      node->name.c_str());
            return 0;
        }
    }
    page.flags &= ~(PAGE_CHANGED | PAGE_LOADED);
    return 1;
}
