// The 115-byte binkp record of a node (its poll and send transport record of kind 4 in "nodes.tav",
// also made from a nodelist line). Offsets:
//   0   char[60] host list: names or dotted addresses separated by ", ", each with an optional ":port"
//   60  u8[12]   online window: 96 quarter-hour bits of the local day, least significant bit first
//   72  char[28] domain appended as "@domain" to own addresses without a domain index
//   100 u8       time-out in seconds
//   101 u16      data block size in bytes
//   103 u8       flags: bit 0 ask for NR mode when calling
//   104 11 bytes not read
#pragma once

#include "mailer/binkp/binkp.h"

#include <cstdint>
#include <cstring>
#include <string>

enum : size_t { NODE_BINKP_SETTINGS_SIZE = 115 };

struct NodeBinkpSettings {
    uint8_t bytes[NODE_BINKP_SETTINGS_SIZE] = {};

    std::string hosts() const { return text(0, 60); }
    // Bit hour * 4 + minute / 15; all clear or all set means always.
    bool online_bit(unsigned quarter) const { return bytes[60 + quarter / 8] >> (quarter % 8) & 1; }
    std::string domain() const { return text(72, 28); }
    uint8_t timeout_seconds() const { return bytes[100]; }
    uint16_t block_size() const { return uint16_t(bytes[101] | bytes[102] << 8); }
    bool nr_asked() const { return bytes[103] & 1; }

    void set_hosts(const char* v) { set_text(0, 60, v); }
    void set_domain(const char* v) { set_text(72, 28, v); }
    void set_timeout_seconds(uint8_t v) { bytes[100] = v; }
    void set_block_size(uint16_t v) {
        bytes[101] = uint8_t(v);
        bytes[102] = uint8_t(v >> 8);
    }
    void set_nr_asked(bool on) { bytes[103] = uint8_t(on ? bytes[103] | 1 : bytes[103] & ~1); }

  private:
    std::string text(size_t at, size_t width) const {
        const char* p = reinterpret_cast<const char*>(bytes + at);
        return std::string(p, strnlen(p, width));
    }
    void set_text(size_t at, size_t width, const char* v) {
        memset(bytes + at, 0, width);
        memcpy(bytes + at, v, strnlen(v, width - 1));
    }
};
static_assert(sizeof(NodeBinkpSettings) == NODE_BINKP_SETTINGS_SIZE);

// The session settings a node's record gives (time-out, block size, domain, NR); 0 fields keep the
// defaults ("fidonet", 60 seconds).
inline void binkp_settings_from_record(const NodeBinkpSettings& record, BinkpSettings* settings) {
    if (record.timeout_seconds()) settings->timeout_seconds = record.timeout_seconds();
    settings->block_size = record.block_size();
    std::string domain = record.domain();
    if (!domain.empty()) settings->domain = domain;
    settings->nr_asked = record.nr_asked();
}
