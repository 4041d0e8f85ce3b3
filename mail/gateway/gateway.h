// The gateway's shared configuration and the questions asked of it; the effective configuration of one
// entry; the two address forms that join the worlds (the Internet address of an FTN user behind an
// entry, and the domain-style FTN address "p2.f1.n5020.z2.fidonet.org" read back).
#pragma once

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/ftn/address.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A hold on the loaded configuration. Every user keeps one for as long as it reads the configuration
// or anything inside it; an unload only lets go of the shared copy, and the last holder frees it
// (writing the changed news state back once).
using GatewayRef = std::shared_ptr<GatewayConfig>;

// Loads "gateway.tav" into the shared copy when none is loaded. A file that is missing or does not
// hold together gives an empty gateway (no AKAs, no entries, switched off). At load the entries are
// checked: one whose AKA index or account bit names nothing is marked unusable, one without an account
// is logged; a replacement character that cannot stand in an address becomes "_".
void ensure_gateway_config();
// Lets go of the shared copy: after a scan pass unless the cycle sends news, at the end of a cycle, at
// a reload and in the option processor. Users that still hold it keep it until they let go.
void unload_gateway_config();
// The shared copy, loading it first.
GatewayRef gateway_config();
int gateway_news_server_count();

// 1 when the gateway is on and, with own-addresses-only set, the address is one of the system's AKAs.
int gateway_accepts_address(const FtnAddress* address);
// 1 when the address is one of the gateway's AKAs.
int gateway_is_own_aka(const FtnAddress* address);
// First entry of that id, or null; valid while cfg is held.
GatewayEntry* find_gateway_entry_by_id(const GatewayConfig& cfg, uint16_t id);
// The attachment mode (0-3) of entry number (from 1); 0 for a number past the entries.
int gateway_entry_attachment_mode(int number);

// Entry flag byte 1 bits 6-7: whether FTN mail goes out through the entry, and Internet mail comes in
// (bit 6 keeps out all but a type-5 list's hand-off).
bool gateway_entry_takes_ftn(const GatewayEntry& entry);
bool gateway_entry_takes_internet(const GatewayEntry& entry);
// The mail account of an entry (the lowest bit of its mask), or null when it has none or the bit names
// no account.
const MailAccount* gateway_entry_account(const GatewayEntry& entry);

// The configuration an entry works with: the head with the entry's template laid over it. The texts
// and lists point into the configuration and the template, valid while the configuration is held.
struct GatewayEffective : GatewayHead {
    const std::string* footer_file = nullptr;
    const std::string* news_suffix = nullptr;
    const std::vector<HeaderListEntry>* headers_a = nullptr;
    const std::vector<HeaderListEntry>* headers_b = nullptr;
    const std::vector<RuleList>* rules_a = nullptr;
    const std::vector<RuleList>* rules_b = nullptr;
    const GatewayOverride* entry_template = nullptr; // its own rules and rule mode (bits 2-3)
};
// The head alone, with its texts and lists.
void gateway_effective_head(GatewayEffective* out, const GatewayConfig& cfg);
// Lays the template over the copy: its 56 setting bytes over head bytes 7-62, its two texts, its header
// lists, and its rule lists A and/or B (with their counts) when its flag bits 0 and/or 1 say so.
void apply_entry_template(GatewayEffective* copy, const GatewayOverride& entry_template);
// Both steps for an entry.
void gateway_effective_config(GatewayEffective* out, const GatewayConfig& cfg, const GatewayEntry& entry);

// The address suffix of an FTN user behind the entry, to be appended to a local part: for a type-4
// entry "p%u." (with a point), "f%u.n%u.z%u" and "." and the subdomain (when not empty), else the
// subdomain; then by the account's address style: separator, FTN part, ".", domain (0, 1); "%" FTN
// part, separator, domain (2); "!" FTN part, separator, domain (3); the separator and the domain alone
// when the FTN part is empty. 0 (out empty) when the entry is unusable.
int build_gateway_internet_address(std::string& out, const GatewayEntry& entry, const FtnAddress* address,
                                   const char* separator);
// Reads "p<point>.", "f<node>.", "n<net>." and "z<zone>" ("." or "@" after it), each optional but in
// this order, into the address (absent parts keep its values); a part without its terminator is
// passed over. The rest, up to a ">", names the domain: a table name followed by ".", ">" or the end.
// Returns the domain index (also stored, 0 none), or -1 with the address unchanged when a number is
// above 65535.
int parse_ftn_domain_address(const char* text, FtnAddress* address);
// The percent (style 2) and bang (style 3) forms become the plain one: the first "%" (or "!") becomes
// "@" and the first "@" after it ".". Styles 0 and 1, and no account, leave the address alone.
void normalise_routed_address(std::string& address, const MailAccount* account);

// Counts since the start, for the tests of the shared copy.
struct GatewayLoadCounts {
    uint64_t loads;
    uint64_t frees;
    uint64_t news_states_written;
};
GatewayLoadCounts gateway_load_counts();
