// "gateway.tav": the gateway configuration with its AKAs, header lists, rule lists, news servers and
// the chain of gateway entries (address and domain gateways, mailing lists, list-server addresses,
// echo areas mapped to newsgroups); its writer; and the write-back of the news state of each area.
#pragma once

#include "core/record/image.h"
#include "core/record/record.h"
#include "core/config/rules.h"
#include "core/ftn/address.h"
#include "core/os/os.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct NodeRecord;

enum : size_t {
    GATEWAY_HEAD_SIZE = 70,
    GATEWAY_ENTRY_SIZE = 37,
    GATEWAY_ENTRY_LINES = 8,
    GATEWAY_OVERRIDE_SIZE = 59,
    NEWS_SERVER_SIZE = 593,
    NEWS_SERVER_SCAN_STATE = 28,
    MAILING_LIST_SIZE = 54,
    MAILING_LIST_LINES = 7,
    LIST_MEMBER_SIZE = 25,
    NEWS_STATE_SIZE = 8,
    HEADER_ENTRY_SIZE = 5,
};

// Entry types (low nibble of entry byte 5).
enum : uint8_t { GATEWAY_MAILING_LIST = 5, GATEWAY_LIST_SERVER = 6, GATEWAY_NEWS_AREA = 7 };

// The settings that an entry's override block replaces: head bytes 7-62, laid out alike in both; their
// meaning belongs to the gateway.
#define GATEWAY_SETTINGS_FIELDS(X, at)                                                                       \
    X(line_width, at + 0, U8, 0, 0) /* body lines: this + 46 characters */                                   \
    X(header_count_a, at + 1, U8, 0, 0)                                                                      \
    X(header_count_b, at + 2, U8, 0, 0)                                                                      \
    X(replacement_char, at + 3, U8, 0, 0)                                                                    \
    X(max_message_size, at + 4, U32, 0, 0)                                                                   \
    X(gateway_user, at + 8, TEXT, 40, 0)                                                                     \
    X(gateway_flags, at + 48, U8, 0, 0)                                                                      \
    X(transfer_encoding, at + 48, BITS, 0, 2)                                                                \
    X(msgid_from_foreign, at + 48, BITS, 2, 1)                                                               \
    X(delete_gated, at + 48, BITS, 3, 1)                                                                     \
    X(mime_attachments, at + 48, BITS, 4, 1)                                                                 \
    X(gateway_on, at + 48, BITS, 5, 1)                                                                       \
    X(own_akas_only, at + 48, BITS, 6, 1)                                                                    \
    X(translate_charsets, at + 48, BITS, 7, 1)                                                               \
    X(internet_out_charset, at + 49, U8, 0, 0)                                                               \
    X(ftn_out_charset, at + 50, U8, 0, 0)                                                                    \
    X(ftn_in_charset, at + 51, U8, 0, 0)                                                                     \
    X(internet_in_charset, at + 52, U8, 0, 0)                                                                \
    X(gateway_flags2, at + 53, U8, 0, 0)

enum : size_t { GATEWAY_SETTINGS_AT = 7, GATEWAY_SETTINGS_SIZE = 56 };

// The 70-byte head.
#define GATEWAY_HEAD_FIELDS(X)                                                                               \
    X(aka_count, 0, U16, 0, 0)                                                                               \
    X(entry_count, 2, U16, 0, 0)                                                                             \
    X(rule_list_count_a, 4, U8, 0, 0)                                                                        \
    X(rule_list_count_b, 5, U8, 0, 0)                                                                        \
    X(server_count, 6, U8, 0, 0)                                                                             \
    GATEWAY_SETTINGS_FIELDS(X, GATEWAY_SETTINGS_AT)                                                          \
    X(reserved_61, 61, BYTES, 9, 0)

// A view of the settings in a head or an override block.
struct GatewaySettings {
    uint8_t* bytes;
    GATEWAY_SETTINGS_FIELDS(CF_ACCESSOR, 0)
};

struct GatewayHead {
    uint8_t bytes[GATEWAY_HEAD_SIZE] = {};
    GATEWAY_HEAD_FIELDS(CF_ACCESSOR)
};

// A header-list entry: a pointer slot (kept as read) and one setting byte, its text on file later.
#define HEADER_ENTRY_FIELDS(X)                                                                               \
    X(text_slot, 0, U32, 0, 0)                                                                               \
    X(setting, 4, U8, 0, 0)                                                                                  \
    X(action, 4, BITS, 0, 3)

struct HeaderListEntry {
    uint8_t bytes[HEADER_ENTRY_SIZE] = {};
    std::string text;

    HEADER_ENTRY_FIELDS(CF_ACCESSOR)
};

// An entry's override block, on file after the entry's lines. Its other bytes are the gateway's.
#define GATEWAY_OVERRIDE_FIELDS(X)                                                                           \
    X(rule_list_count_a, 0, U8, 0, 0)                                                                        \
    X(rule_list_count_b, 1, U8, 0, 0)                                                                        \
    X(head_settings, 2, BYTES, GATEWAY_SETTINGS_SIZE, 0) /* laid over head bytes 7-62 */                    \
    X(header_count_a, 3, U8, 0, 0)                                                                           \
    X(header_count_b, 4, U8, 0, 0)                                                                           \
    X(rule_count, 56, U8, 0, 0)                                                                              \
    X(template_flags, 58, U8, 0, 0)                                                                          \
    X(replaces_rules_a, 58, BITS, 0, 1)                                                                      \
    X(replaces_rules_b, 58, BITS, 1, 1)                                                                      \
    X(rule_mode, 58, BITS, 2, 2)

struct GatewayOverrideRecord {
    uint8_t bytes[GATEWAY_OVERRIDE_SIZE] = {};
    GATEWAY_OVERRIDE_FIELDS(CF_ACCESSOR)
};

struct GatewayOverride : GatewayOverrideRecord {
    std::string line1, line2;
    std::vector<HeaderListEntry> headers1, headers2;
    std::vector<RuleList> rules1, rules2;
    std::vector<MatchRule> rules;
};

// A news server: 593 bytes on file. The block at 81 is laid out by the source type: NNTP 142 bytes,
// SOUP 256, UUCP 182, .BAG 512; a block's first text names the server list or the directory, and the
// host text at 1 stands in when that is empty.
#define NEWS_SERVER_FIELDS(X)                                                                                \
    X(source_type, 0, BITS, 0, 4) /* 0 NNTP, 1 SOUP, 2 UUCP, 3 .BAG */                                       \
    X(compression, 0, BITS, 4, 2) /* 1 gzip, 2 compress */                                                   \
    X(host, 1, TEXT, 20, 0)       /* host (NNTP), directory or wildcard path */                              \
    X(display_name, 21, TEXT, 60, 0)                                                                         \
    X(type_block, 81, BYTES, 512, 0)                                                                         \
    X(nntp_hosts, 81, TEXT, 60, 0)      /* NNTP: ", "-separated; a host may carry ":port" */                 \
    X(soup_directory, 81, TEXT, 256, 0) /* SOUP */                                                           \
    X(uucp_directory, 81, TEXT, 80, 0)  /* UUCP: the spool */                                                \
    X(bag_input, 81, TEXT, 256, 0)      /* .BAG: wildcard path of the batches to read */                     \
    X(nntp_user, 141, TEXT, 40, 0)                                                                           \
    X(uucp_system, 161, TEXT, 40, 0)                                                                         \
    X(nntp_password, 181, TEXT, 40, 0)                                                                       \
    X(uucp_peer, 201, TEXT, 60, 0)                                                                           \
    X(nntp_timeout, 221, U16, 0, 0) /* reply time-out in seconds: at least 30, 0 for 120 */                  \
    X(uucp_grade, 261, U8, 0, 0)                                                                             \
    X(uucp_naming, 262, BITS, 0, 2)  /* job-name scheme 0-2 */                                               \
    X(bag_output, 337, TEXT, 256, 0) /* directory of the ".bag" files written */

struct NewsServer {
    uint8_t bytes[NEWS_SERVER_SIZE] = {};
    CriticalSection lock;
    uint8_t scan_state[NEWS_SERVER_SCAN_STATE] = {};

    NEWS_SERVER_FIELDS(CF_ACCESSOR)
};

struct GatewayEntry;

// A list member on file: 25 bytes, then its two texts. The chain starts at the list's first member.
#define LIST_MEMBER_FIELDS(X)                                                                                \
    X(next_member, 0, U32, 0, 0)                                                                             \
    X(confirm_code, 4, U32, 0, 0)                                                                            \
    X(confirm_expiry, 8, U32, 0, 0)                                                                          \
    X(subscribed, 12, U32, 0, 0)                                                                             \
    X(last_post, 16, U32, 0, 0)                                                                              \
    X(last_confirmed, 20, U32, 0, 0)                                                                         \
    X(member_flags, 24, U8, 0, 0)

struct ListMemberRecord {
    uint8_t bytes[LIST_MEMBER_SIZE] = {};
    LIST_MEMBER_FIELDS(CF_ACCESSOR)
};

struct MailingListMember : ListMemberRecord {
    std::string text1, text2;
};

// A mailing list of a type-5 entry: 54 bytes on file, then seven texts and, with the administrator
// bit, two more. The other fields belong to the list server.
#define MAILING_LIST_FIELDS(X)                                                                               \
    X(first_member, 0, U32, 0, 0)                                                                            \
    X(member_count, 4, U16, 0, 0)                                                                            \
    X(reconfirm_days, 30, U16, 0, 0)                                                                         \
    X(digest_schedule, 36, U8, 0, 0) /* bits 0-6 weekdays from Sunday; bit 7 the day-of-month mask */        \
    X(digest_volume, 37, U8, 0, 0)                                                                           \
    X(digest_issue, 38, U16, 0, 0)                                                                           \
    X(digest_days, 40, U32, 0, 0) /* bit d-1 for day d of the month */                                       \
    X(list_options, 52, U8, 0, 0)                                                                            \
    X(list_options2, 53, U8, 0, 0)                                                                           \
    X(has_extra, 53, BITS, 4, 1) /* the administrator's address and password follow */

struct MailingListRecord {
    uint8_t bytes[MAILING_LIST_SIZE] = {};
    MAILING_LIST_FIELDS(CF_ACCESSOR)
};

struct MailingList : MailingListRecord {
    std::string lines[MAILING_LIST_LINES];
    std::string extra[2]; // present when has_extra
    std::vector<MailingListMember> members;
    CriticalSection lock;
    GatewayEntry* entry = nullptr;
    uint32_t record_offset = 0; // of the 54 bytes on file: the member updates write there
    // A local list's name and description (its mail user's); a gateway list has its entry's.
    std::string name, description;
};

// A deep copy of a list: the record, every text and every member with both texts; the archive prefix
// only with keep_archive (two lists never share an archive). The copy's own lock and entry stay.
void copy_mailing_list(const MailingList& source, MailingList* copy, bool keep_archive);

// The 8-byte news state of a type-7 entry, the one thing tavw writes back into the file.
#define NEWS_STATE_FIELDS(X)                                                                                 \
    X(high_water, 0, U32, 0, 0) /* i32: -N asks for the last N articles */                                   \
    X(server_index, 4, U8, 0, 0)                                                                             \
    X(mail_entry_id, 5, U16, 0, 0) /* 0xFFFF none */                                                         \
    X(area_options, 7, U8, 0, 0)

struct NewsAreaState {
    uint8_t bytes[NEWS_STATE_SIZE] = {};
    NEWS_STATE_FIELDS(CF_ACCESSOR)
};

struct NewsArea {
    NewsAreaState state;
    bool changed = false;
    NewsServer* server = nullptr;
    std::string line1, line2;   // line1: the newsgroup
    NodeRecord* node = nullptr; // temporary news-area node, owned by the area
    uint32_t state_offset = 0;
    CriticalSection lock;
};

// An entry: 37 bytes on file, then its eight lines, its override block (has_override) and the block
// of its type (5, 7).
#define GATEWAY_ENTRY_FIELDS(X)                                                                              \
    X(next_entry, 0, U32, 0, 0)                                                                              \
    X(aka_index, 4, U8, 0, 0)                                                                                \
    X(type_byte, 5, U8, 0, 0)                                                                                \
    X(type, 5, BITS, 0, 4)                                                                                   \
    X(packet_kind, 5, BITS, 4, 3)                                                                            \
    X(entry_flags, 6, U8, 0, 0)                                                                              \
    X(direction, 6, BITS, 6, 2)         /* bit 6 nothing from the Internet, bit 7 nothing from FTN */       \
    X(area_never_polled, 6, BITS, 6, 1) /* type 7 */                                                         \
    X(area_never_sent, 6, BITS, 7, 1)   /* type 7 */                                                         \
    X(entry_flags2, 7, U8, 0, 0)                                                                             \
    X(has_override, 7, BITS, 0, 1)                                                                           \
    X(attachment_mode, 7, BITS, 1, 2)                                                                        \
    X(packet_password, 8, TEXT, 9, 0)                                                                        \
    X(node_address, 17, BYTES, 10, 0)                                                                        \
    X(account_mask, 27, U32, 0, 0)                                                                           \
    X(destination, 31, U32, 0, 0)                                                                            \
    X(entry_id, 35, U16, 0, 0)

struct GatewayEntryRecord {
    uint8_t bytes[GATEWAY_ENTRY_SIZE] = {};
    GATEWAY_ENTRY_FIELDS(CF_ACCESSOR)
};

struct GatewayEntry : GatewayEntryRecord {
    std::string lines[GATEWAY_ENTRY_LINES];
    std::unique_ptr<GatewayOverride> override_block;
    std::unique_ptr<MailingList> list;
    std::unique_ptr<NewsArea> area;
    CriticalSection lock;
    bool usable = true; // cleared by the gateway when the entry names an AKA or account that does not exist
};

struct GatewayConfig : GatewayHead {
    std::string line1, line2;
    std::vector<FtnAddress> akas;
    std::vector<HeaderListEntry> headers1, headers2;
    std::vector<RuleList> rules1, rules2;
    std::vector<std::unique_ptr<NewsServer>> servers;
    std::vector<std::unique_ptr<GatewayEntry>> entries;
    // Identity of the file as loaded; the news-state write-back lands only on that same file.
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    off_t file_size = 0;
    int64_t file_mtime_ns = 0;
    bool loaded = false;
};

extern const ConfigFieldTable gateway_head_table;
extern const ConfigFieldTable header_entry_table;
extern const ConfigFieldTable gateway_override_table;
extern const ConfigFieldTable news_server_table;
extern const ConfigFieldTable list_member_table;
extern const ConfigFieldTable mailing_list_table;
extern const ConfigFieldTable news_state_table;
extern const ConfigFieldTable gateway_entry_table;

// 1 when "gateway.tav" of the home directory was read; 0 when it cannot be opened or does not hold
// together (logged; nothing stays allocated).
int load_gateway_config(GatewayConfig* cfg);
int load_gateway_config_from(const char* path, GatewayConfig* cfg);
// Frees everything and writes back each changed news state in place, unless the file was replaced
// or changed since the load (logged). Returns the number of states written.
int free_gateway_config(GatewayConfig* cfg);
// The parse alone, from an image (offsets of the news states refer to it).
int parse_gateway_config(const uint8_t* data, size_t size, GatewayConfig* cfg);

// Whether a replacement character cannot stand in the local part of a generated address (a NUL,
// control, blank or delimiter): the loader puts "_" in its place, the editor refuses it.
bool gateway_replacement_unfit(uint8_t c);

// The writer: the full layout; counts are taken from the arrays. 1 when the file was replaced.
int save_gateway_config(GatewayConfig* cfg);
void gateway_image_build(const GatewayConfig& cfg, std::vector<uint8_t>* image);
