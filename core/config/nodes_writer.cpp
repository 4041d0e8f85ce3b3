// Writing "nodes.tav": the node image, the rewrite through "nodes.tmp", the forwarding slots of the
// configuration program, the write-back of tavw and the packing record pages.
#include "core/config/config_internal.h"
#include "core/config/nodes.h"
#include "core/log/log.h"
#include "core/os/casepath.h"

#include <cstring>

namespace {

// Turns the node table into the bytes of "nodes.tav" and carries later changes back into that
// file. nodes_image_append lays out one node as slot, offset table, addresses, name and
// sub-records, and nodes_image_build puts the header in front of them. save_nodes first checks
// that the file is still the one the table came from, then either rewrites it whole or overwrites
// changed parts at their known offsets. The offset and flags of each NodePage steer that choice,
// and the shared handle g_nodes.file is used under g_nodes.file_lock.
bool nodes_path(char* path, size_t size, const char* name) {
    return config_home_path(path, size, name);
}

// The slot counts the addresses in one byte; no more are written than it states.
size_t slot_address_count(const NodeRecord& node) {
    return std::min<size_t>(node.addresses.size(), 255);
}

// The slot as written: pointer slots and per-cycle marks cleared.
NodeSlot slot_image(const NodeRecord& node) {
    // Works on a copy, so the record in memory keeps its slots and marks while the written image
    // has them cleared.
    NodeSlot slot = node;
    slot.set_busy_count(0);
    slot.set_name_slot(0);
    slot.set_addresses_slot(0);
    slot.set_lock_slot(0);
    slot.set_word_31(0);
    slot.set_poll_slot(0);
    slot.set_send_slot(0);
    slot.set_password_slot(0);
    slot.clear_run_marks();
    slot.set_called_this_cycle(0);
    slot.set_slot_changed(0);
    // The count comes from the same helper that bounds the address loop in nodes_image_append, so
    // 300 addresses give a count of 255 and 255 stored entries.
    slot.set_address_count(uint32_t(slot_address_count(node)));
    return slot;
}

// A copy of a transport record as written: its kind's size, an FTP password scrambled.
std::vector<uint8_t> transport_image(const NodeRecord& node, const NodeTransportRecord& rec, unsigned kind,
                                     size_t size) {
    std::vector<uint8_t> b = rec.bytes;
    // The size follows from the kind, so a shorter record is padded with zeros and a longer one is
    // cut.
    b.resize(size, 0);
    if (kind == NODE_KIND_FTP) {
        NodeFtpSettings ftp = *cfg_view<NodeFtpSettings>(b);
        scramble_node_secret(ftp.password(), &node, 1, ftp.password_size);
    }
    return b;
}

// Writes the record and, directly behind it, the data whose length the record states: match rules
// for a polled mail node, script lines for FTP. The rule count is set in the image before it goes
// out, so it agrees with the rules that follow, 255 at the most.
void put_transport(ConfigWriter& w, const NodeRecord& node, const NodeTransportRecord& rec, unsigned kind,
                   size_t size, bool poll_side) {
    std::vector<uint8_t> b = transport_image(node, rec, kind, size);
    size_t rules = std::min<size_t>(rec.rules.size(), 255);
    if (poll_side && kind == NODE_KIND_MAIL)
        cfg_view<NodeMailPollSettings>(b)->set_rule_count(uint32_t(rules));
    w.put(b.data(), b.size());
    if (poll_side && kind == NODE_KIND_MAIL)
        write_rules(w, std::vector<MatchRule>(rec.rules.begin(), rec.rules.begin() + rules));
    if (kind == NODE_KIND_FTP) {
        NodeFtpSettings ftp = *cfg_view<NodeFtpSettings>(b);
        if (ftp.custom_script() && ftp.script_count()) {
            std::vector<uint8_t> script = rec.script;
            // The block must be exactly as long as the count in the record says; missing lines are
            // filled with zeros.
            script.resize(size_t(ftp.script_count()) * NODE_SCRIPT_LINE, 0);
            w.put(script.data(), script.size());
        }
    }
}

// Joins the passwords, ending each with the byte 0x01: "ab" and "c" become five bytes. A text that
// holds 0x01 itself is refused, since it would read back as two, and so is a total above 255,
// because the length is stored in one byte.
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

// Appends one node to the image and records in the node where its parts now lie. The checks that
// can fail come before the image is touched, so a return of 0 leaves image and offsets as they
// were. Apart from packing, a sub-record that is not loaded is left out without an error, so
// callers must load the node completely first.
int nodes_image_append(std::vector<uint8_t>* image, NodeRecord* node) {
    std::vector<uint8_t> secret;
    if (node->loaded(SUB_PASSWORD) && !password_bytes(*node, &secret)) {
        log_write(LOG_ERROR, "The passwords of node %s do not fit their block.", node->name.c_str());
        return 0;
    }
    if (node->has_packing() && !node->loaded(SUB_PACKING)) return 0; // would lose the record
    ConfigWriter w;
    // The writer takes over the buffer, which makes its positions offsets from the start of the
    // file. The swap at the end hands the buffer back.
    w.data.swap(*image);
    size_t at = w.pos();
    // Must precede slot_image, because the written slot carries its own offset.
    node->set_own_offset(uint32_t(at));
    NodeSlot slot = slot_image(*node);
    w.put(slot.bytes, NODE_RECORD_SIZE);
    size_t table = w.pos();
    // Reserves the table with zeros; the real offsets are patched in once the sub-records are
    // placed. Zero can stand for "absent" because each sub-record lies behind its slot.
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
        // Only the local copy is scrambled; the texts in the node stay readable.
        scramble_node_secret(secret.data(), node, 1, secret.size());
        w.u8(node->passwords.flags);
        w.u8(uint32_t(secret.size()));
        w.put(secret.data(), secret.size());
    }
    if (node->loaded(SUB_STATS)) {
        off[SUB_STATS] = uint32_t(w.pos());
        w.put(node->stats.bytes, TRANSFER_STATS_SIZE);
    }
    // A size of zero means this kind keeps no record, and its offset stays zero.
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
        w.put(node->packing.bytes, NODE_PACKING_SIZE);
    }
    for (int i = 0; i < NODE_SUBRECORDS; i++) {
        w.patch32(table + 4 * i, off[i]);
        node->pages[i].offset = off[i];
        // Assigning the flags, rather than adding to them, also drops PAGE_CHANGED for each part
        // just placed.
        if (off[i]) node->pages[i].flags = PAGE_LOADED;
    }
    w.data.swap(*image);
    return 1;
}

// Changes the offsets and page flags of the nodes it is given, even when a later node fails, so a
// caller that may have to back out passes a copy.
int nodes_image_build(std::vector<NodeRecord>* nodes, uint16_t version, uint8_t beta, uint32_t stamp,
                      std::vector<uint8_t>* image) {
    NodesFileHeader header;
    header.set_version(version);
    header.set_beta(beta);
    header.set_node_count(uint32_t(nodes->size()));
    header.set_save_stamp(stamp);
    image->assign(header.bytes, header.bytes + NODES_HEADER_SIZE);
    for (NodeRecord& node : *nodes)
        if (!nodes_image_append(image, &node)) return 0;
    return 1;
}

// Adjusts the node count by delta and, unless a node was added, turns the old slot into a
// forwarding stub. With a delta other than zero the image must hold at least a full header.
void nodes_image_relink(std::vector<uint8_t>* image, uint32_t old_slot, int delta, uint32_t jump,
                        uint32_t following) {
    uint8_t* b = image->data();
    if (delta) {
        NodesFileHeader header;
        memcpy(header.bytes, b, NODES_HEADER_SIZE);
        header.set_node_count(uint32_t(header.node_count() + delta));
        memcpy(b, header.bytes, NODES_HEADER_SIZE);
    }
    // The stub's three words: the whole slot need not lie inside a file cut short.
    const size_t stub = NodeSlot::forward_next_at + 4;
    if (delta > 0 || size_t(old_slot) + stub > image->size()) return;
    NodeSlot slot;
    memcpy(slot.bytes, b + old_slot, stub);
    // A zero own offset sets the stub apart from a live slot, which holds its position here. Only
    // the bytes up to the forwarding words are copied back, so the rest of the old slot is left
    // unchanged.
    slot.set_own_offset(0);
    slot.set_forward_to(jump);
    slot.set_forward_next(following);
    memcpy(b + old_slot, slot.bytes, stub);
}

int open_nodes_file() {
    // save_nodes and page_node_record88 call this while holding the same lock, so it must allow
    // repeated entry by one thread.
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

// Loads each node completely before building, since whatever is missing from memory would be
// missing from the new file. If loading, building or replacing fails, the table keeps its old
// offsets.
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
    // An open handle would go on referring to the file being replaced.
    close_nodes_file();
    if (!config_replace_file(path, temp, image.data(), image.size(), true)) {
        log_write(LOG_ERROR, "Cannot write %s.", path);
        return 0;
    }
    // The new file has another identity; without taking it, the next save would treat the
    // program's own file as a foreign one.
    nodes_file_identity_take();
    for (size_t i = 0; i < copy.size(); i++) {
        NodeRecord& node = g_nodes.nodes[i];
        node.set_own_offset(copy[i].own_offset());
        for (int s = 0; s < NODE_SUBRECORDS; s++)
            node.pages[s] = copy[i].pages[s];
    }
    return 1;
}

namespace {

// Password, poll and string data can change length, so a change there forces a rewrite.
// Statistics, send and packing records are overwritten in place once they have an offset. A node
// with own offset zero has no place in the file yet.
bool needs_new_space(const NodeRecord& node) {
    auto changed = [&](int sub) { return node.pages[sub].flags & PAGE_CHANGED; };
    return node.own_offset() == 0 || changed(SUB_PASSWORD) || changed(SUB_POLL) || changed(SUB_STRING) ||
           (changed(SUB_STATS) && !node.pages[SUB_STATS].offset) ||
           (changed(SUB_SEND) && !node.pages[SUB_SEND].offset) ||
           (changed(SUB_PACKING) && !node.pages[SUB_PACKING].offset);
}

// Relies on needs_new_space having returned false for this node, so each changed part has an
// offset. A failed write does not stop the remaining parts of the same node from being tried.
bool write_in_place(NodeRecord* node) {
    BufferedFile* fd = g_nodes.file;
    bool ok = true;
    if (node->slot_changed()) {
        NodeSlot slot = slot_image(*node);
        ok &= config_write_at(fd, node->own_offset(), slot.bytes, NODE_RECORD_SIZE);
    }
    if (node->pages[SUB_STATS].flags & PAGE_CHANGED)
        ok &= config_write_at(fd, node->pages[SUB_STATS].offset, node->stats.bytes, TRANSFER_STATS_SIZE);
    if ((node->pages[SUB_SEND].flags & PAGE_CHANGED) && node_send_record_size(node->send_kind())) {
        std::vector<uint8_t> b =
            transport_image(*node, node->send, node->send_kind(), node_send_record_size(node->send_kind()));
        ok &= config_write_at(fd, node->pages[SUB_SEND].offset, b.data(), b.size());
    }
    if (node->pages[SUB_PACKING].flags & PAGE_CHANGED)
        ok &= config_write_at(fd, node->pages[SUB_PACKING].offset, node->packing.bytes, NODE_PACKING_SIZE);
    return ok;
}

void clear_marks(NodeRecord* node) {
    if (node->slot_changed()) {
        node->set_called_this_cycle(0);
        node->set_slot_changed(0);
        node->clear_run_marks();
    }
    for (NodePage& p : node->pages)
        p.flags &= ~PAGE_CHANGED;
}

} // namespace

namespace {

// nodes.tav is still the file the table came from: the same file (a replaced one has another inode) with
// the stamp of the main record in use.
bool nodes_file_is_ours() {
    if (!g_nodes.identity_known) return true;
    char path[600];
    struct stat st;
    if (!nodes_path(path, sizeof path, "nodes.tav") || stat(file_sys_path(path).c_str(), &st) != 0 ||
        uint64_t(st.st_dev) != g_nodes.device || uint64_t(st.st_ino) != g_nodes.inode)
        return false;
    std::vector<uint8_t> head;
    // Opens the path afresh, because the shared handle could still refer to a file that has since
    // been replaced.
    BufferedFile* f = config_open_update(path);
    bool same = f && config_read_at(f, 0, NODES_HEADER_SIZE, &head) && head.size() == NODES_HEADER_SIZE;
    config_close_handle(f);
    NodesFileHeader header;
    if (same) memcpy(header.bytes, head.data(), NODES_HEADER_SIZE);
    return same && header.save_stamp() == g_config.save_stamp();
}

} // namespace

void save_nodes() {
    if (g_nodes.nodes.empty() || !g_nodes.changed) return;
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    // Must come before any write: the offsets in the table mean nothing in another file and would
    // overwrite unrelated data.
    if (!nodes_file_is_ours()) {
        log_write(LOG_ERROR, "nodes.tav is no longer the file read at start (another program replaced it); "
                             "the node counters of this run are dropped.");
        close_nodes_file();
        for (NodeRecord& node : g_nodes.nodes)
            clear_marks(&node);
        g_nodes.changed = 0;
        return;
    }
    bool rewrite = false;
    // One node that needs space is enough to rewrite the file for all of them.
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
    // Marks are cleared only after success, so parts that failed to be written stay marked as
    // changed.
    if (ok)
        for (NodeRecord& node : g_nodes.nodes)
            clear_marks(&node);
    close_nodes_file();
    g_nodes.changed = 0;
}

// Mode 1 brings the packing record into memory; any other mode writes it back if changed and
// releases it. Returns 0 for an index outside the table or a failed read or write.
int page_node_record88(unsigned index, int mode) {
    if (index >= g_nodes.nodes.size()) return 0;
    NodeRecord* node = &g_nodes.nodes[index];
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    NodePage& page = node->pages[SUB_PACKING];
    if (mode == 1) {
        // A loaded record may hold unsaved changes, so it is not read again.
        if (page.flags & PAGE_LOADED) return 1;
        std::vector<uint8_t> b;
        if (!page.offset) {
            node->packing = NodePackingRecord{};
        } else {
            if (!g_nodes.file && !open_nodes_file()) return 0;
            if (!config_read_at(g_nodes.file, page.offset, NODE_PACKING_SIZE, &b) ||
                b.size() < NODE_PACKING_SIZE)
                return 0;
            memcpy(node->packing.bytes, b.data(), NODE_PACKING_SIZE);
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
            !config_write_at(g_nodes.file, page.offset, node->packing.bytes, NODE_PACKING_SIZE)) {
            log_write(LOG_ERROR, "nodes.tav: the packing record of node %s could not be written.",
                      node->name.c_str());
            // Both flags stay set, so the changed record is still held in memory after a failed
            // write.
            return 0;
        }
    }
    // With PAGE_LOADED gone, the next call in mode 1 reads the record from the file again.
    page.flags &= ~(PAGE_CHANGED | PAGE_LOADED);
    return 1;
}
