// Node records and "nodes.tav": the node table, the sub-records loaded on demand, the write-back,
// the node secrets, and the temporary nodes that stand for e-mail destinations and news areas.
//
// "nodes.tav": a 9-byte header (u16 version, u8 beta, u16 count, u32 save stamp equal to
// general.tav's), then per node the 56-byte slot, six u32 sub-record offsets, the addresses, the
// name, the second string, then the password block, statistics, poll-side and send-side records and
// the packing record. Every slot's first u32 is its own file offset; the reader checks it, so a file
// whose layout does not hold together is refused instead of read as garbage.
#pragma once

#include "core/record/image.h"
#include "core/record/record.h"
#include "core/config/rules.h"
#include "core/ftn/address.h"
#include "core/os/os.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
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

// The 9-byte head of "nodes.tav".
#define NODES_HEADER_FIELDS(X)                                                                               \
    X(version, 0, U16, 0, 0)                                                                                 \
    X(beta, 2, U8, 0, 0)                                                                                     \
    X(node_count, 3, U16, 0, 0)                                                                              \
    X(save_stamp, 5, U32, 0, 0) /* equals general.tav's */

struct NodesFileHeader {
    uint8_t bytes[NODES_HEADER_SIZE] = {};
    NODES_HEADER_FIELDS(CF_ACCESSOR)
};

// The 56-byte slot. A slot whose own offset is 0 is a forwarding stub: the u32 at 4 says where the
// node is now, the u32 at 8 where the list goes on. The pointer slots mean nothing on file; the
// reader clears them, the writer writes them as 0.
#define NODE_SLOT_FIELDS(X)                                                                                  \
    X(own_offset, 0, U32, 0, 0)                                                                              \
    X(forward_to, 4, U32, 0, 0)                                                                              \
    X(kinds, 4, U8, 0, 0)                                                                                    \
    X(send_kind, 4, BITS, 0, 3)                                                                              \
    X(poll_kind, 4, BITS, 3, 3)                                                                              \
    X(tracks_receipts, 4, BITS, 6, 1)                                                                        \
    X(node_flags, 5, U8, 0, 0)                                                                               \
    X(receipt_mode, 5, BITS, 0, 2)                                                                           \
    X(is_protected, 5, BITS, 2, 1)                                                                           \
    X(resend_on_timeout, 5, BITS, 3, 1)                                                                      \
    X(send_mark, 5, BITS, 4, 1)      /* this run */                                                          \
    X(temporary, 5, BITS, 5, 1)      /* not from nodes.tav */                                                \
    X(poll_mark, 5, BITS, 6, 1)      /* this run */                                                          \
    X(news_or_paused, 5, BITS, 7, 1) /* a news-area node; for a configured node: paused */                   \
    X(packet_kind, 6, BITS, 0, 2)                                                                            \
    X(bundle_counter, 6, BITS, 2, 6)                                                                         \
    X(bundle_weekday, 7, BITS, 0, 3)                                                                         \
    X(called_this_cycle, 7, BITS, 3, 1) /* called or served in this cycle */                                 \
    X(has_packing, 7, BITS, 4, 1)                                                                            \
    X(unpack_received, 7, BITS, 5, 1)                                                                        \
    X(never_polled, 7, BITS, 6, 1)                                                                           \
    X(slot_changed, 7, BITS, 7, 1)                                                                           \
    X(forward_next, 8, U32, 0, 0)                                                                            \
    X(remote_flags, 8, U8, 0, 0)                                                                             \
    X(accepts_status, 8, BITS, 0, 1)                                                                         \
    X(accepts_help, 8, BITS, 1, 1)                                                                           \
    X(send_at_once, 8, BITS, 2, 1)                                                                           \
    X(partial_retry_hours, 9, U8, 0, 0)                                                                      \
    X(receipt_hours, 10, U8, 0, 0)                                                                           \
    X(busy_count, 11, U8, 0, 0) /* takes of the node's busy flags by this process */                         \
    X(reserved_12, 12, BYTES, 2, 0)                                                                          \
    X(name_slot, 14, U32, 0, 0)                                                                              \
    X(addresses_slot, 18, U32, 0, 0)                                                                         \
    X(address_count, 22, U8, 0, 0)                                                                           \
    X(node_id, 23, U32, 0, 0)                                                                                \
    X(lock_slot, 27, U32, 0, 0)                                                                              \
    X(word_31, 31, U32, 0, 0)                                                                                \
    X(reserved_35, 35, U8, 0, 0)                                                                             \
    X(poll_slot, 36, U32, 0, 0)                                                                              \
    X(send_slot, 40, U32, 0, 0)                                                                              \
    X(password_slot, 44, U32, 0, 0)                                                                          \
    X(reserved_48, 48, BYTES, 8, 0)

// Tells save_nodes that node data changed (sets g_nodes.changed).
void nodes_note_change();

struct NodeSlot {
    uint8_t bytes[NODE_RECORD_SIZE] = {};

    NODE_SLOT_FIELDS(CF_ACCESSOR)

    void set_kinds(unsigned poll, unsigned send) {
        set_poll_kind(poll);
        set_send_kind(send);
    }
    void mark_slot_changed() {
        set_slot_changed(1);
        nodes_note_change();
    }
    // The per-run marks, cleared at load and at every write-back.
    void clear_run_marks() {
        set_send_mark(0);
        set_poll_mark(0);
    }
};

// The 32-byte statistics block (volumes in units of 32 bytes).
#define TRANSFER_STATS_FIELDS(X)                                                                             \
    X(created, 0, U32, 0, 0)                                                                                 \
    X(last_received, 4, U32, 0, 0)                                                                           \
    X(kept_8, 8, U32, 0, 0)                                                                                  \
    X(last_sent, 12, U32, 0, 0)                                                                              \
    X(received_files, 16, U32, 0, 0)                                                                         \
    X(received_volume, 20, U32, 0, 0)                                                                        \
    X(sent_files, 24, U32, 0, 0)                                                                             \
    X(sent_volume, 28, U32, 0, 0)

struct TransferStats {
    uint8_t bytes[TRANSFER_STATS_SIZE] = {};
    TRANSFER_STATS_FIELDS(CF_ACCESSOR)
};

// The 88-byte packing record; it exists while slot byte 7 bit 4 says so.
#define NODE_PACKING_FIELDS(X)                                                                               \
    X(archive_counter, 0, U16, 0, 0) /* for "#" in the template */                                           \
    X(archiver_b, 2, U8, 0, 0)       /* 1-based into archiver list 1, 0 none */                              \
    X(archiver_c, 3, U8, 0, 0)       /* list 2 */                                                            \
    X(pack_command, 4, U8, 0, 0)     /* 1-based into the pack command table, 0 none */                       \
    X(archiver_d, 5, U8, 0, 0)       /* list 4 */                                                            \
    X(archive_limit_kb, 6, U16, 0, 0)                                                                        \
    X(name_template, 8, TEXT, 80, 0)

struct NodePackingRecord {
    uint8_t bytes[NODE_PACKING_SIZE] = {};
    NODE_PACKING_FIELDS(CF_ACCESSOR)
};

// Transport records are kept as byte vectors, their size by kind; these views read and write them
// through the field list of their kind (cfg_view). Fields of the other kinds belong to their
// transports.

// The 10-byte e-mail poll record, followed on file by rule_count rules.
#define NODE_MAIL_POLL_FIELDS(X)                                                                             \
    X(rule_count, 0, U8, 0, 0)                                                                               \
    X(rules_slot, 1, U32, 0, 0)                                                                              \
    X(options, 5, U8, 0, 0)                                                                                  \
    X(account_mask, 6, U32, 0, 0) /* the accounts to fetch from */

struct NodeMailPollSettings {
    static constexpr size_t size = 10;
    uint8_t* bytes;
    NODE_MAIL_POLL_FIELDS(CF_ACCESSOR)
};

// The directory-link records: the 241-byte poll record (where the node leaves files for us) and the
// 242-byte send record (where we leave files for it), whose one reserved byte moves the two flag
// files one byte on.
#define NODE_DIRLINK_POLL_FIELDS(X)                                                                          \
    X(directory, 0, TEXT, 80, 0)                                                                             \
    X(link_flags, 80, U8, 0, 0)                                                                              \
    X(honour_busy, 80, BITS, 0, 1) /* look for the other side's busy-flag file */                            \
    X(wait_busy, 80, BITS, 1, 1)   /* and wait for it to go away */                                          \
    X(own_flag_on, 80, BITS, 2, 1) /* keep an own flag file while working */                                 \
    X(busy_flag, 81, TEXT, 80, 0)  /* the other side's, wildcards allowed */                                 \
    X(own_flag, 161, TEXT, 80, 0)

struct NodeDirLinkPoll {
    static constexpr size_t size = 241;
    uint8_t* bytes;
    NODE_DIRLINK_POLL_FIELDS(CF_ACCESSOR)
};

#define NODE_DIRLINK_SEND_FIELDS(X)                                                                          \
    X(directory, 0, TEXT, 80, 0)                                                                             \
    X(link_flags, 80, U8, 0, 0)                                                                              \
    X(honour_busy, 80, BITS, 0, 1)                                                                           \
    X(wait_busy, 80, BITS, 1, 1)                                                                             \
    X(own_flag_on, 80, BITS, 2, 1)                                                                           \
    X(reserved, 81, U8, 0, 0)                                                                                \
    X(busy_flag, 82, TEXT, 80, 0)                                                                            \
    X(own_flag, 162, TEXT, 80, 0)

struct NodeDirLinkSend {
    static constexpr size_t size = 242;
    uint8_t* bytes;
    NODE_DIRLINK_SEND_FIELDS(CF_ACCESSOR)
};

// The 161-byte e-mail send record.
#define NODE_MAIL_SEND_FIELDS(X)                                                                             \
    X(format, 0, U8, 0, 0)                                                                                   \
    X(encoding, 0, BITS, 1, 2) /* 0 base64, 1 UU, 2 XX, 3 86 symbols */                                      \
    X(style, 0, BITS, 3, 3)                                                                                  \
    X(record_changed, 0, BITS, 6, 1)                                                                         \
    X(wide_alphabet, 0, BITS, 7, 1) /* with encoding 3: 85 symbols */                                        \
    X(features, 1, U8, 0, 0)                                                                                 \
    X(address, 3, TEXT, 100, 0)                                                                              \
    X(subject_tag, 103, TEXT, 50, 0)                                                                         \
    X(part_limit, 153, U32, 0, 0)                                                                            \
    X(account_mask, 157, U32, 0, 0)

struct NodeMailSettings {
    static constexpr size_t size = 161;
    uint8_t* bytes;
    NODE_MAIL_SEND_FIELDS(CF_ACCESSOR)
};

// The 463-byte FTP record of either side. With custom_script the byte at 143 counts the 160-byte
// script lines that follow the record on file (in memory: the script vector).
#define NODE_FTP_FIELDS(X)                                                                                   \
    X(host, 0, TEXT, 60, 0)                                                                                  \
    X(user, 60, TEXT, 40, 0)                                                                                 \
    X(password, 100, BYTES, 30, 0) /* scrambled on file with the node's secret */                            \
    X(online_window, 130, BYTES, 12, 0)                                                                      \
    X(ftp_flags, 142, U8, 0, 0)                                                                              \
    X(custom_script, 142, BITS, 3, 1)                                                                        \
    X(remote_dir, 143, TEXT, 80, 0)                                                                          \
    X(script_count, 143, U8, 0, 0)                                                                           \
    X(script_slot, 144, U32, 0, 0)                                                                           \
    X(script_every_phase, 148, BITS, 0, 1)                                                                   \
    X(remote_flag, 223, TEXT, 80, 0)                                                                         \
    X(own_flag, 303, TEXT, 80, 0)                                                                            \
    X(flag_dir, 383, TEXT, 80, 0)

struct NodeFtpSettings {
    static constexpr size_t size = 463;
    uint8_t* bytes;
    NODE_FTP_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable nodes_header_table;
extern const ConfigFieldTable node_slot_table;
extern const ConfigFieldTable transfer_stats_table;
extern const ConfigFieldTable node_packing_table;
extern const ConfigFieldTable node_mail_poll_table;
extern const ConfigFieldTable node_mail_send_table;
extern const ConfigFieldTable node_ftp_table;
extern const ConfigFieldTable node_dirlink_poll_table;
extern const ConfigFieldTable node_dirlink_send_table;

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

    std::optional<NodeMailPollSettings> mail_poll() { return cfg_view<NodeMailPollSettings>(bytes); }
    std::optional<NodeMailSettings> mail_send() { return cfg_view<NodeMailSettings>(bytes); }
    std::optional<NodeFtpSettings> ftp() { return cfg_view<NodeFtpSettings>(bytes); }
    std::optional<NodeDirLinkPoll> dirlink_poll() { return cfg_view<NodeDirLinkPoll>(bytes); }
    std::optional<NodeDirLinkSend> dirlink_send() { return cfg_view<NodeDirLinkSend>(bytes); }
};

struct NodeRecord : NodeSlot {
    // What the pointer slots of the slot stand for.
    std::string name;
    std::vector<FtnAddress> addresses;
    std::string second;
    NodeTransportRecord poll;
    NodeTransportRecord send;
    NodePasswordBlock passwords;
    TransferStats stats;
    NodePackingRecord packing;
    NodePage pages[NODE_SUBRECORDS];
    CriticalSection* lock = nullptr; // the node's lock (table nodes)
    // News-area nodes: the gateway entry and its news server stand for the two transport records.
    GatewayEntry* news_entry = nullptr;
    NewsServer* news_server = nullptr;

    void mark_changed(int sub) {
        pages[sub].flags |= PAGE_CHANGED | PAGE_LOADED;
        nodes_note_change();
    }
    bool loaded(int sub) const { return pages[sub].flags & PAGE_LOADED; }
};

// Sets the four texts; 0 (nothing changed) when a text holds the byte 0x01 or the texts with their
// separators exceed the 255 bytes the block's length byte can state.
int node_set_passwords(NodeRecord* node, uint8_t flags, const char* packet, const char* session_key,
                       const char* session, const char* tavfix);
// The cipher of the node's files: the session key in the block's mode (bit 1 the own scrambler, else
// Blowfish). 1 when set up (free it with cipher_free); 0 when the node's files are not enciphered.
struct StreamCipher;
int node_file_cipher(const NodeRecord* node, StreamCipher* cipher);

// Sets the addresses (count byte and array) and the name.
void node_set_identity(NodeRecord* node, const FtnAddress* addresses, unsigned count, const char* name);

// The process-wide node table.
struct NodeTable {
    std::vector<NodeRecord> nodes;
    std::vector<std::unique_ptr<CriticalSection>> locks;
    // The open "nodes.tav" shared by every thread that pages sub-records; used only under file_lock.
    BufferedFile* file = nullptr;
    CriticalSection file_lock;
    // Set whenever a file is counted for a node or a node is marked changed; save_nodes writes
    // nothing while it is clear.
    std::atomic<uint8_t> changed{0};
    // The file the table was read from (or last written as): save_nodes writes only into that file.
    bool identity_known = false;
    uint64_t device = 0, inode = 0;
};
// Remembers the file now at "nodes.tav" as the table's own.
void nodes_file_identity_take();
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

// The configuration program asks its own questions (null members: tavw's way above). Each answers 'y'
// or 'n'. count_differs: the file's count differs from the main record's ('y' takes the file's).
// missing: nodes.tav is missing or holds fewer nodes than counted ('y' goes on with what it holds, a
// missing file made empty; 'n' ends the load with CONFIG_EXIT_FATAL).
struct ConfigHooks {
    int (*count_differs)();
    int (*missing)();
};
void config_set_hooks(const ConfigHooks* hooks);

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
