// Node records and "nodes.tav": the node table, the sub-records loaded on demand, the write-back,
// the node secrets, and the temporary nodes that stand for e-mail destinations and news areas.
//
// "nodes.tav": a 9-byte header (u16 version, u8 beta, u16 count, u32 save stamp equal to
// general.tav's), then per node the 56-byte slot, six u32 sub-record offsets, the addresses, the
// name, the second string, then the password block, statistics, poll-side and send-side records and
// the packing record. Every slot's first u32 is its own file offset; the reader checks it, so a file
// whose layout does not hold together is refused instead of read as garbage.
#pragma once

#include "core/config/image.h"
#include "core/config/rules.h"
#include "core/ftn/address.h"
#include "core/os/os.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct BufferedFile;
struct GatewayEntry;
struct NewsServer;

enum : size_t {
    NODE_RECORD_SIZE = 56,
    NODES_HEADER_SIZE = 9,
    TRANSFER_STATS_SIZE = 32,
    NODE_PACKING_SIZE = 88,
    NODE_SCRIPT_LINE = 160,
    NODE_FTP_PASSWORD_AT = 100,
    NODE_FTP_PASSWORD_LEN = 30,
    NODE_SECRET_NAME_MAX = 40,
};

// Sub-records in the order of the offset list and the page table.
enum NodeSub : int { SUB_STATS, SUB_POLL, SUB_SEND, SUB_PASSWORD, SUB_STRING, SUB_PACKING };

// Transport kinds of slot byte 4.
enum : uint8_t {
    NODE_KIND_NONE = 0,
    NODE_KIND_DIRLINK = 1,
    NODE_KIND_MAIL = 2,
    NODE_KIND_FTP = 3,
    NODE_KIND_BINKP = 4,
    NODE_KIND_74 = 5,
    NODE_KIND_NEWS = 6,
    NODE_KIND_7 = 7,
};

// Record sizes by kind (0 = no record on file).
size_t node_poll_record_size(unsigned kind);
size_t node_send_record_size(unsigned kind);

enum : int { NODE_SUBRECORDS = 6, NODE_PASSWORD_TEXTS = 4 };

enum : uint8_t { PAGE_CHANGED = 1, PAGE_LOADED = 2 };

struct NodePage {
    uint8_t flags = 0;
    uint32_t offset = 0; // 0 = none on file
};

// Four texts: packet password, session key, session password, TavFix password. On file each is
// followed by 0x01 and the whole is scrambled with the node's secret key.
struct NodePasswordBlock {
    uint8_t flags = 0; // bit 0 encrypt sessions, bit 1 own scrambler instead of Blowfish
    std::string texts[NODE_PASSWORD_TEXTS];
};
enum { NODE_PASSWORD_PACKET, NODE_PASSWORD_SESSION_KEY, NODE_PASSWORD_SESSION, NODE_PASSWORD_TAVFIX };

// A transport record of either side: the fixed record, and what follows it on file (the e-mail poll
// record's rules, the FTP record's script lines). The FTP password is plain in memory.
struct NodeTransportRecord {
    std::vector<uint8_t> bytes;
    std::vector<MatchRule> rules;
    std::vector<uint8_t> script; // 160-byte lines
};

struct NodeRecord {
    uint8_t bytes[NODE_RECORD_SIZE] = {};

    // What the pointer slots of the slot stand for.
    std::string name;
    std::vector<FtnAddress> addresses;
    std::string second;
    NodeTransportRecord poll;
    NodeTransportRecord send;
    NodePasswordBlock passwords;
    uint8_t stats[TRANSFER_STATS_SIZE] = {};
    uint8_t packing[NODE_PACKING_SIZE] = {};
    NodePage pages[NODE_SUBRECORDS];
    CriticalSection* lock = nullptr; // the node's lock (table nodes)
    // News-area nodes: the gateway entry and its news server stand for the two transport records.
    GatewayEntry* news_entry = nullptr;
    NewsServer* news_server = nullptr;

    uint32_t own_offset() const { return cfg_get32(bytes); }
    void set_own_offset(uint32_t v) { cfg_put32(bytes, v); }
    unsigned send_kind() const { return bytes[4] & 7; }
    unsigned poll_kind() const { return (bytes[4] >> 3) & 7; }
    void set_kinds(unsigned poll_kind, unsigned send_kind) {
        bytes[4] = uint8_t((bytes[4] & 0xC0) | (poll_kind & 7) << 3 | (send_kind & 7));
    }
    bool tracks_receipts() const { return bytes[4] & 0x40; }
    bool is_protected() const { return bytes[5] & 0x04; }
    bool send_mark() const { return bytes[5] & 0x10; }
    bool temporary() const { return bytes[5] & 0x20; }
    bool poll_mark() const { return bytes[5] & 0x40; }
    // Byte 5 bit 7: a news-area node, or for a configured node: paused.
    bool news_or_paused() const { return bytes[5] & 0x80; }
    bool paused() const { return news_or_paused(); }
    void set_paused(bool on) { bytes[5] = uint8_t(on ? bytes[5] | 0x80 : bytes[5] & ~0x80); }
    unsigned receipt_mode() const { return bytes[5] & 0x03; }
    bool resends_on_timeout() const { return bytes[5] & 0x08; }
    bool has_packing() const { return bytes[7] & 0x10; }
    void set_has_packing(bool on) { bytes[7] = uint8_t(on ? bytes[7] | 0x10 : bytes[7] & ~0x10); }
    bool slot_changed() const { return bytes[7] & 0x80; }
    void mark_slot_changed() { bytes[7] |= 0x80; }
    uint8_t partial_retry_hours() const { return bytes[9]; }
    uint8_t receipt_hours() const { return bytes[10]; }
    uint8_t address_count() const { return bytes[22]; }
    uint32_t node_id() const { return cfg_get32(bytes + 23); }
    void set_node_id(uint32_t v) { cfg_put32(bytes + 23, v); }

    void mark_changed(int sub) { pages[sub].flags |= PAGE_CHANGED | PAGE_LOADED; }
    bool loaded(int sub) const { return pages[sub].flags & PAGE_LOADED; }
};

// Sets the four texts; 0 (nothing changed) when a text holds the byte 0x01 or the texts with their
// separators exceed the 255 bytes the block's length byte can state.
int node_set_passwords(NodeRecord* node, uint8_t flags, const char* packet, const char* session_key,
                       const char* session, const char* tavfix);
// Sets the addresses (count byte and array) and the name.
void node_set_identity(NodeRecord* node, const FtnAddress* addresses, unsigned count, const char* name);

// The process-wide node table.
struct NodeTable {
    std::vector<NodeRecord> nodes;
    std::vector<std::unique_ptr<CriticalSection>> locks;
    // The open "nodes.tav" shared by every thread that pages sub-records; used only under file_lock.
    BufferedFile* file = nullptr;
    CriticalSection file_lock;
    // Set whenever a file is counted for a node; save_nodes writes nothing while it is clear.
    std::atomic<uint8_t> changed{0};
};
extern NodeTable g_nodes;

// --- Loading ---
// Step 11 of the configuration load: reads "nodes.tav" from the home directory against g_config.
// 0, or the exit code with the message printed.
int load_node_table_checked();
// The same from a file image; the answer source is used for the count question.
int parse_node_table(const uint8_t* data, size_t size, NodeTable* table, FILE* answers);
void free_node_table();
void free_node_subrecords(NodeRecord* node);

// The count question: with a terminal, asks on the console (main message 542) until "y" or "n";
// without one, or at end of input, answers "y" (the file's count; nothing is lost) and logs it.
int nodes_count_question(FILE* in);

// --- The shared handle ---
int open_nodes_file();
void close_nodes_file();

// --- On demand, under the node's lock (they take the file lock themselves) ---
int load_node_stats(NodeRecord* node);
int load_node_poll_record(NodeRecord* node);
int load_node_send_record(NodeRecord* node);
// mode 1 loads the 88-byte packing record; mode 0 writes it back when changed and releases it.
int page_node_record88(unsigned index, int mode);

// Write back what changed (slots and same-size records in place; anything new or moved through a
// rewrite of the whole file), then close the file and clear the changed flag.
void save_nodes();

// Mode 1 scrambles, mode 0 descrambles with the node's key (name + non-zero bytes of its first
// address; no address counts as ten zero bytes). With an empty key the bytes stay as they are.
void scramble_node_secret(uint8_t* buffer, const NodeRecord* node, int mode, size_t length);

// --- Temporary nodes ---
void init_default_node(NodeRecord* slot);
NodeRecord* node_for_news_area(GatewayEntry* entry);
void free_node_copy(NodeRecord* node);

// --- Writing (the configuration writers and the rewrite) ---
// The whole file image: header and every node in table order, consecutive, no forwarding slots.
// Every sub-record must be loaded (load_node_all). 0 when a node cannot be written (bad passwords).
int nodes_image_build(std::vector<NodeRecord>* nodes, uint16_t version, uint8_t beta, uint32_t stamp,
                      std::vector<uint8_t>* image);
// Appends one node at the end of an image and records its offsets in the node.
int nodes_image_append(std::vector<uint8_t>* image, NodeRecord* node);
// After a node was added (+1), deleted (-1) or moved to the end (0): fix the header count and turn
// the old slot into a forwarding slot (jump = where the node is now, 0 deleted; following = the next
// node's slot, 0 for the last).
void nodes_image_relink(std::vector<uint8_t>* image, uint32_t old_slot, int delta, uint32_t jump,
                        uint32_t following);
// Loads every sub-record of a table node (packing record included) so that it can be rewritten.
int load_node_all(NodeRecord* node);
// "nodes.tmp" + rename over "nodes.tav" with the table's nodes and the given stamp; 1 on success.
int rewrite_nodes_file(uint32_t stamp);
