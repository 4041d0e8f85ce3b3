// Reading "nodes.tav" into the node table; node secrets; sub-records on demand; temporary nodes.
#include "core/config/nodes.h"
#include "core/config/config_internal.h"
#include "core/config/gateway.h"
#include "core/crypto/cipher.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/casepath.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <unistd.h>

NodeTable g_nodes;

void nodes_note_change() {
    g_nodes.changed = 1;
}

namespace {
const size_t poll_sizes[8] = {0, 241, 10, 463, 115, 74, 0, 0};
const size_t send_sizes[8] = {0, 242, 161, 463, 115, 74, 0, 241};
} // namespace

size_t node_poll_record_size(unsigned kind) {
    return poll_sizes[kind & 7];
}
size_t node_send_record_size(unsigned kind) {
    return send_sizes[kind & 7];
}

void scramble_node_secret(uint8_t* buffer, const NodeRecord* node, int mode, size_t length) {
    std::string key(node->name, 0, NODE_SECRET_NAME_MAX);
    uint8_t address[FTN_ADDRESS_BYTES] = {};
    if (!node->addresses.empty()) address_store(address, &node->addresses[0]);
    for (uint8_t b : address)
        if (b) key += char(b);
    StreamCipher cipher;
    if (!cipher_init(&cipher, CIPHER_SCRAMBLER, key.c_str())) return; // empty key: kept as it is
    if (mode)
        cipher_encrypt(&cipher, buffer, length);
    else
        cipher_decrypt(&cipher, buffer, length);
    cipher_free(&cipher);
}

int node_set_passwords(NodeRecord* node, uint8_t flags, const char* packet, const char* session_key,
                       const char* session, const char* tavfix) {
    const char* texts[NODE_PASSWORD_TEXTS] = {packet, session_key, session, tavfix};
    size_t total = 0;
    for (const char* t : texts) {
        if (strchr(t, 0x01)) return 0;
        total += strlen(t) + 1;
    }
    if (total > 255) return 0;
    node->passwords.flags = flags;
    for (int i = 0; i < NODE_PASSWORD_TEXTS; i++)
        node->passwords.texts[i] = texts[i];
    node->mark_changed(SUB_PASSWORD);
    return 1;
}

int node_file_cipher(const NodeRecord* node, StreamCipher* cipher) {
    memset(cipher, 0, sizeof *cipher);
    if (!node || !(node->passwords.flags & 1)) return 0;
    int type = node->passwords.flags & 2 ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH_CFB64;
    return cipher_init(cipher, type, node->passwords.texts[NODE_PASSWORD_SESSION_KEY].c_str());
}

void node_set_identity(NodeRecord* node, const FtnAddress* addresses, unsigned count, const char* name) {
    if (count > 255) count = 255;
    node->addresses.assign(addresses, addresses + count);
    node->set_address_count(count);
    node->name = name;
}

// --- Sub-records from an image ---

namespace {

void split_passwords(NodePasswordBlock* block, const uint8_t* bytes, size_t n) {
    int t = 0;
    size_t start = 0;
    for (size_t i = 0; i < n && t < NODE_PASSWORD_TEXTS; i++) {
        if (bytes[i] != 0x01) continue;
        block->texts[t++].assign(reinterpret_cast<const char*>(bytes + start), i - start);
        start = i + 1;
    }
}

bool read_password_block(ConfigReader& in, NodeRecord* node) {
    node->passwords.flags = in.u8();
    uint8_t n = in.u8();
    uint8_t bytes[255];
    if (!in.take(bytes, n)) return false;
    scramble_node_secret(bytes, node, 0, n);
    split_passwords(&node->passwords, bytes, n);
    node->pages[SUB_PASSWORD].flags = PAGE_LOADED;
    return true;
}

// A transport record with what follows it; ftp: kind 3 (password scrambled, script lines).
bool read_transport(ConfigReader& in, NodeRecord* node, NodeTransportRecord* rec, unsigned kind, size_t size,
                    bool poll_side) {
    rec->bytes.assign(size, 0);
    rec->rules.clear();
    rec->script.clear();
    if (!in.take(rec->bytes.data(), size)) return false;
    if (poll_side && kind == NODE_KIND_MAIL && !read_rules(in, &rec->rules, rec->mail_poll()->rule_count()))
        return false;
    if (kind == NODE_KIND_FTP) {
        NodeFtpSettings ftp = *rec->ftp();
        scramble_node_secret(ftp.password(), node, 0, ftp.password_size);
        if (ftp.custom_script()) {
            rec->script.assign(size_t(ftp.script_count()) * NODE_SCRIPT_LINE, 0);
            if (!in.take(rec->script.data(), rec->script.size())) return false;
        }
    }
    return true;
}

// Reads the sub-record at position `at` of the image (its file offset, or 0 for a piece read from
// the file at that offset); `end` becomes the position after it. False when it lies outside the image.
bool read_sub_at(ConfigReader& in, size_t at, NodeRecord* node, int sub, size_t* end) {
    NodePage& page = node->pages[sub];
    if (sub == SUB_POLL || sub == SUB_SEND) {
        unsigned kind = sub == SUB_POLL ? node->poll_kind() : node->send_kind();
        size_t size = sub == SUB_POLL ? node_poll_record_size(kind) : node_send_record_size(kind);
        NodeTransportRecord* rec = sub == SUB_POLL ? &node->poll : &node->send;
        if (kind == 0 || size == 0) return true;
        if (page.offset == 0) { // a kind without a record on file: an empty one
            rec->bytes.assign(size, 0);
            page.flags = PAGE_LOADED;
            return true;
        }
        if (!in.seek(at) || !read_transport(in, node, rec, kind, size, sub == SUB_POLL)) return false;
    } else {
        if (page.offset == 0) return true;
        if (!in.seek(at)) return false;
        if (sub == SUB_PASSWORD && !read_password_block(in, node)) return false;
        if (sub == SUB_STATS && !in.take(node->stats.bytes, TRANSFER_STATS_SIZE)) return false;
        if (sub == SUB_PACKING && !in.take(node->packing.bytes, NODE_PACKING_SIZE)) return false;
    }
    page.flags = PAGE_LOADED;
    *end = in.pos;
    return true;
}

void clear_memory_fields(NodeRecord* node) {
    node->set_busy_count(0);
    node->set_name_slot(0);
    node->set_addresses_slot(0);
    node->set_lock_slot(0);
    node->set_word_31(0);
    node->set_poll_slot(0);
    node->set_send_slot(0);
    node->set_password_slot(0);
    node->set_temporary(0);
}

// Reads one node whose slot is at `at`; returns the position of the next slot, 0 at the end of the
// list, or SIZE_MAX for a corrupt file.
// The byte ranges a node table occupies on file; the in-place write-back relies on none overlapping.
struct Ranges : std::vector<std::pair<size_t, size_t>> {
    std::unordered_set<size_t> seen; // slot positions visited
};

size_t read_node(ConfigReader& in, size_t at, NodeRecord* node, bool* list_ended, Ranges* ranges) {
    const size_t corrupt = SIZE_MAX;
    size_t resume = 0;
    bool followed = false;
    for (int hops = 0;; hops++) {
        // A slot met before means the chain loops: refused at once, before it repeats a node.
        if (!ranges->seen.insert(at).second) return corrupt;
        if (hops > 65536 || !in.seek(at) || !in.take(node->bytes, NODE_RECORD_SIZE)) return corrupt;
        if (node->own_offset() != 0) break;
        ranges->emplace_back(at, at + NODE_RECORD_SIZE); // a forwarding slot: met twice, it loops
        uint32_t jump = node->forward_to(), cont = node->forward_next();
        if (jump) {
            resume = cont;
            followed = true;
            at = jump;
        } else if (cont) {
            at = cont;
        } else {
            *list_ended = true;
            return 0;
        }
    }
    // A slot must sit where it says it does; anything else is a file whose layout does not hold.
    if (node->own_offset() != at) return corrupt;
    clear_memory_fields(node);
    for (NodePage& p : node->pages)
        p = NodePage{0, in.u32()};
    node->addresses.resize(node->address_count());
    uint8_t a[FTN_ADDRESS_BYTES];
    for (FtnAddress& address : node->addresses) {
        in.take(a, sizeof a);
        address = address_load(a);
    }
    node->name = in.line();
    if (node->pages[SUB_STRING].offset) {
        node->second = in.line();
        node->pages[SUB_STRING].flags = PAGE_LOADED;
    }
    if (in.failed) return corrupt;
    size_t end = in.pos;
    ranges->emplace_back(at, end); // the slot, its page table, addresses and texts
    for (int sub : {SUB_PASSWORD, SUB_STATS, SUB_POLL, SUB_SEND}) {
        size_t after = SIZE_MAX;
        if (!read_sub_at(in, node->pages[sub].offset, node, sub, &after)) return corrupt;
        if (after != SIZE_MAX) ranges->emplace_back(node->pages[sub].offset, end = after);
    }
    if (node->has_packing()) {
        uint32_t off = node->pages[SUB_PACKING].offset;
        if (off == 0 || off > in.size || in.size - off < NODE_PACKING_SIZE) return corrupt;
        end = off + NODE_PACKING_SIZE;
        ranges->emplace_back(off, end);
    }
    if (!g_config.domains.empty())
        for (FtnAddress& address : node->addresses)
            fill_address_domain(&address);
    node->clear_run_marks();
    node->set_called_this_cycle(0);
    if (followed) {
        if (resume == 0) *list_ended = true;
        return resume;
    }
    return end;
}

} // namespace

int nodes_count_question(FILE* in) {
    if (isatty(fileno(in))) {
        fprintf(stderr, "%s", main_message(542));
        for (int c; (c = fgetc(in)) != EOF;) {
            c = tolower(c);
            if (c == 'y' || c == 'n') return c;
        }
    }
    log_write(LOG_MAJOR, "%sy (no answer from a terminal: the count of nodes.tav is taken)",
              main_message(542));
    return 'y';
}

namespace {
ConfigHooks config_hooks;
} // namespace

void config_set_hooks(const ConfigHooks* hooks) {
    config_hooks = hooks ? *hooks : ConfigHooks{};
}

int parse_node_table(const uint8_t* data, size_t size, NodeTable* table, FILE* answers) {
    free_node_table();
    ConfigReader in(data, size);
    NodesFileHeader header;
    if (!in.take(header.bytes, NODES_HEADER_SIZE)) return config_fail("%s", main_message(537));
    uint16_t count = header.node_count();
    if (header.save_stamp() != g_config.save_stamp()) return config_fail("%s", main_message(536));
    if (count != g_config.node_count() &&
        (config_hooks.count_differs ? config_hooks.count_differs() : nodes_count_question(answers)) == 'y')
        g_config.set_node_count(count);
    unsigned n = g_config.node_count();
    // Each node has a slot of its own: a count the file cannot hold is not taken on trust.
    table->nodes.reserve(std::min<size_t>(n, size / (NODE_RECORD_SIZE + 4 * NODE_SUBRECORDS) + 1));
    Ranges ranges;
    ranges.emplace_back(0, NODES_HEADER_SIZE);
    size_t at = NODES_HEADER_SIZE;
    for (unsigned i = 0; i < n; i++) {
        bool ended = false;
        // The configuration program asks when the file ends before the count it states.
        if (at >= size && config_hooks.missing) {
            if (config_hooks.missing() != 'y') {
                table->nodes.clear();
                return CONFIG_EXIT_FATAL;
            }
            break;
        }
        table->nodes.emplace_back();
        size_t next = read_node(in, at, &table->nodes[i], &ended, &ranges);
        if (next == SIZE_MAX) {
            table->nodes.clear();
            return config_fail("%s", main_message(537));
        }
        if (ended && next == 0 && table->nodes[i].own_offset() == 0) { // the list ended before node i
            table->nodes.resize(i);
            if (config_hooks.missing && config_hooks.missing() != 'y') {
                table->nodes.clear();
                return CONFIG_EXIT_FATAL;
            }
            break;
        }
        if (ended) {
            table->nodes.resize(i + 1);
            break;
        }
        at = next;
    }
    // A record that shares bytes with the header, a slot, a page table or another record (or a slot
    // reached twice) would be corrupted by the first write-back in place: the file is refused as it is.
    std::sort(ranges.begin(), ranges.end());
    for (size_t k = 1; k < ranges.size(); k++)
        if (ranges[k].first < ranges[k - 1].second) {
            log_write(LOG_ERROR, "nodes.tav: the record at %zu overlaps the one at %zu.", ranges[k].first,
                      ranges[k - 1].first);
            table->nodes.clear();
            return config_fail("%s", main_message(537));
        }
    g_config.set_node_count(unsigned(table->nodes.size()));
    table->locks.clear();
    for (NodeRecord& node : table->nodes) {
        table->locks.push_back(std::make_unique<CriticalSection>());
        node.lock = table->locks.back().get();
    }
    return 0;
}

int load_node_table_checked() {
    char path[600];
    std::vector<uint8_t> data;
    if (!config_home_path(path, sizeof path, "nodes.tav")) return config_fail("%s", main_message(537));
    struct stat st = {};
    int loaded = config_load_file_limited(path, &data, NODES_FILE_MAX, &st);
    if (loaded == 0 && config_hooks.missing) {
        if (config_hooks.missing() != 'y') return CONFIG_EXIT_FATAL;
        // An empty node file with the main record's stamp, which tavw accepts as it stands.
        free_node_table();
        NodesFileHeader header;
        header.set_version(g_config.version());
        header.set_beta(g_config.beta());
        header.set_node_count(0);
        header.set_save_stamp(g_config.save_stamp());
        char temp[600];
        if (!config_home_path(temp, sizeof temp, "nodes.tmp") ||
            !config_replace_file(path, temp, header.bytes, NODES_HEADER_SIZE, true))
            return config_fail("%s", main_message(537));
        g_config.set_node_count(0);
        nodes_file_identity_take();
        open_nodes_file();
        return 0;
    }
    if (loaded <= 0) return config_fail("%s", main_message(537));
    int code = parse_node_table(data.data(), data.size(), &g_nodes, stdin);
    if (code == 0) {
        g_nodes.identity_known = true;
        g_nodes.device = uint64_t(st.st_dev);
        g_nodes.inode = uint64_t(st.st_ino);
        open_nodes_file();
    }
    return code;
}

void free_node_subrecords(NodeRecord* node) {
    node->name.clear();
    node->addresses.clear();
    node->second.clear();
    node->poll = NodeTransportRecord{};
    node->send = NodeTransportRecord{};
    node->passwords = NodePasswordBlock{};
    for (NodePage& p : node->pages)
        p.flags = 0;
}

void nodes_file_identity_take() {
    char path[600];
    struct stat st;
    g_nodes.identity_known = config_home_path(path, sizeof path, "nodes.tav") &&
                             stat(file_sys_path(path).c_str(), &st) == 0;
    if (!g_nodes.identity_known) return;
    g_nodes.device = uint64_t(st.st_dev);
    g_nodes.inode = uint64_t(st.st_ino);
}

void free_node_table() {
    g_nodes.identity_known = false;
    close_nodes_file();
    g_nodes.nodes.clear();
    g_nodes.locks.clear();
}

// --- On demand through the shared handle ---

namespace {

// Reads n bytes at offset from the shared nodes file (opened on demand) under the file lock.
bool nodes_read_at(uint32_t offset, size_t n, std::vector<uint8_t>* out) {
    std::lock_guard<CriticalSection> hold(g_nodes.file_lock);
    if (!g_nodes.file && !open_nodes_file()) return false;
    return config_read_at(g_nodes.file, offset, n, out);
}

// Loads a sub-record from the shared file. Records with what follows them (rules, script lines) are
// parsed from a piece large enough for the most they can hold.
bool load_sub_from_file(NodeRecord* node, int sub) {
    NodePage& page = node->pages[sub];
    if (page.flags & PAGE_LOADED) return true;
    std::vector<uint8_t> piece;
    if (page.offset) {
        size_t most = sub == SUB_PASSWORD  ? 257
                      : sub == SUB_STATS   ? TRANSFER_STATS_SIZE
                      : sub == SUB_PACKING ? NODE_PACKING_SIZE
                                           : NodeFtpSettings::size + 255 * NODE_SCRIPT_LINE;
        if (!nodes_read_at(page.offset, most, &piece)) return false;
    }
    ConfigReader in(piece.data(), piece.size());
    size_t end = 0;
    if (!read_sub_at(in, 0, node, sub, &end)) {
        log_write(LOG_ERROR, "nodes.tav: cannot read a record of node %s at %u.", node->name.c_str(),
                  page.offset);
        return false;
    }
    return node->loaded(sub);
}

} // namespace

int load_node_stats(NodeRecord* node) {
    return load_sub_from_file(node, SUB_STATS);
}
int load_node_poll_record(NodeRecord* node) {
    return node->poll_kind() ? load_sub_from_file(node, SUB_POLL) : 0;
}
int load_node_send_record(NodeRecord* node) {
    return node->send_kind() ? load_sub_from_file(node, SUB_SEND) : 0;
}

int load_node_all(NodeRecord* node) {
    bool ok = true;
    if (node->pages[SUB_STATS].offset) ok &= load_sub_from_file(node, SUB_STATS);
    if (node->pages[SUB_PASSWORD].offset) ok &= load_sub_from_file(node, SUB_PASSWORD);
    if (node->poll_kind()) ok &= load_sub_from_file(node, SUB_POLL);
    if (node->send_kind()) ok &= load_sub_from_file(node, SUB_SEND);
    if (node->has_packing()) ok &= load_sub_from_file(node, SUB_PACKING);
    return ok;
}

// --- Temporary nodes ---

void init_default_node(NodeRecord* slot) {
    *slot = NodeRecord{};
    const GeneralConfig& cfg = g_config;
    slot->set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
    slot->poll.bytes.assign(node_poll_record_size(NODE_KIND_MAIL), 0);
    uint32_t mask = 0;
    uint32_t groups = cfg.group_mask() | cfg.group_mask2();
    for (size_t i = 0; i < cfg.accounts.size() && i < MAIL_ACCOUNTS_MAX; i++)
        if ((groups >> i & 1) || cfg.accounts[i].use_bits()) mask |= 1u << i;
    slot->poll.mail_poll()->set_account_mask(mask);
    slot->send.bytes.assign(node_send_record_size(NODE_KIND_MAIL), 0);
    NodeMailSettings send = *slot->send.mail_send();
    if (cfg.default_encoding()) send.set_encoding(1);
    send.set_part_limit(cfg.mail_part_size());
    slot->pages[SUB_POLL].flags = slot->pages[SUB_SEND].flags = PAGE_LOADED;
    slot->set_receipt_mode(cfg.default_node_receipts());
    slot->set_partial_retry_hours(cfg.partial_retry_hours());
    slot->set_send_mark(cfg.accounts_sent()); // this run's account marks
    slot->set_poll_mark(cfg.accounts_polled());
    slot->set_bundle_weekday(cfg.saved_run_bits());
    slot->set_bundle_counter(cfg.private_bundle_counter());
    slot->set_temporary(1);
}

NodeRecord* node_for_news_area(GatewayEntry* entry) {
    NodeRecord* node = new NodeRecord;
    if (entry->area) {
        node->name = entry->area->line1;
        node->news_server = entry->area->server;
    }
    node->news_entry = entry;
    node->set_kinds(NODE_KIND_NEWS, NODE_KIND_NEWS);
    node->set_temporary(1);
    node->set_news_or_paused(1);
    return node;
}

void free_node_copy(NodeRecord* node) {
    node->poll = NodeTransportRecord{};
    node->send = NodeTransportRecord{};
    node->addresses.clear();
    node->name.clear();
}
