// "gateway.tav": the gateway configuration with its AKAs, header lists, rule lists, news servers and
// the chain of gateway entries (address and domain gateways, mailing lists, list-server addresses,
// echo areas mapped to newsgroups); its writer; and the write-back of the news state of each area.
#pragma once

#include "core/config/image.h"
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

struct HeaderListEntry {
    uint8_t bytes[HEADER_ENTRY_SIZE] = {}; // a pointer slot (kept as read) and one setting byte
    std::string text;
};

struct GatewayOverride {
    uint8_t bytes[GATEWAY_OVERRIDE_SIZE] =
        {}; // counts: rule-list sets at 0 and 1, header lists at 3 and 4, rules at 56
    std::string line1, line2;
    std::vector<HeaderListEntry> headers1, headers2;
    std::vector<RuleList> rules1, rules2;
    std::vector<MatchRule> rules;
};

struct NewsServer {
    uint8_t bytes[NEWS_SERVER_SIZE] = {};
    CriticalSection lock;
    uint8_t scan_state[NEWS_SERVER_SCAN_STATE] = {};
};

struct GatewayEntry;

struct MailingListMember {
    uint8_t bytes[LIST_MEMBER_SIZE] = {}; // u32 at 0: next member on file
    std::string text1, text2;
};

struct MailingList {
    uint8_t bytes[MAILING_LIST_SIZE] = {}; // u32 at 0 first member, u16 at 4 count, u16 at 30 interval
    std::string lines[MAILING_LIST_LINES];
    std::string extra[2]; // present when byte 53 bit 4 is set
    std::vector<MailingListMember> members;
    CriticalSection lock;
    GatewayEntry* entry = nullptr;

    uint16_t member_count() const { return cfg_get16(bytes + 4); }
    uint16_t reconfirm_days() const { return cfg_get16(bytes + 30); }
    bool has_extra() const { return bytes[53] & 0x10; }
};

struct NewsArea {
    uint8_t state[NEWS_STATE_SIZE] = {}; // byte 4: index of its news server
    bool changed = false;
    NewsServer* server = nullptr;
    std::string line1, line2;   // line1: the newsgroup
    NodeRecord* node = nullptr; // temporary news-area node, owned by the area
    uint32_t state_offset = 0;
    CriticalSection lock;
};

struct GatewayEntry {
    uint8_t bytes[GATEWAY_ENTRY_SIZE] = {};
    std::string lines[GATEWAY_ENTRY_LINES];
    std::unique_ptr<GatewayOverride> override_block;
    std::unique_ptr<MailingList> list;
    std::unique_ptr<NewsArea> area;
    CriticalSection lock;

    uint8_t type() const { return bytes[5] & 0x0F; }
    bool has_override() const { return bytes[7] & 0x01; }
    uint32_t account_mask() const { return cfg_get32(bytes + 27); }
};

struct GatewayConfig {
    uint8_t bytes[GATEWAY_HEAD_SIZE] = {};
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

    uint16_t aka_count() const { return cfg_get16(bytes); }
    uint16_t entry_count() const { return cfg_get16(bytes + 2); }
    bool gateway_on() const { return bytes[55] & 0x20; }
    bool own_akas_only() const { return bytes[55] & 0x40; }
};

// 1 when "gateway.tav" of the home directory was read; 0 when it cannot be opened or does not hold
// together (logged; nothing stays allocated).
int load_gateway_config(GatewayConfig* cfg);
int load_gateway_config_from(const char* path, GatewayConfig* cfg);
// Frees everything and writes back each changed news state in place, unless the file was replaced
// or changed since the load (logged). Returns the number of states written.
int free_gateway_config(GatewayConfig* cfg);
// The parse alone, from an image (offsets of the news states refer to it).
int parse_gateway_config(const uint8_t* data, size_t size, GatewayConfig* cfg);

// The writer: the full layout; counts are taken from the arrays. 1 when the file was replaced.
int save_gateway_config(GatewayConfig* cfg);
void gateway_image_build(const GatewayConfig& cfg, std::vector<uint8_t>* image);
