// The gateway entry editor: the callbacks of the gateway editor's entry list, one form per kind of
// entry, unique entry ids, the template of an entry, and the mailing list and newsgroup area of an entry.
#pragma once

#include "core/config/config.h"
#include "core/config/gateway.h"

#include <cstdint>
#include <string>
#include <vector>

// The entry list of the edited configuration (its window, sorted at the start).
void edit_gateway_entries(GatewayConfig* cfg);

// One line per entry, by type, cut to 46 characters.
std::string format_gateway_entry(const GatewayEntry* entry);
bool compare_gateway_entries(const GatewayEntry& a, const GatewayEntry& b);
// The lowest id from 0 that no entry of the list but skip uses.
uint16_t gateway_free_entry_id(const std::vector<GatewayEntry*>& entries, const GatewayEntry* skip);
// The areas that name the entry's id as their mail entry lose it (0xFFFF).
void gateway_entry_forget(const std::vector<GatewayEntry*>& entries, const GatewayEntry* gone);
// A deep copy (texts, template, mailing list, area) with id 0xFFFF until the caller gives it one.
GatewayEntry* gateway_entry_copy(const GatewayEntry& source);
// A new entry of a type with its defaults (lists: option two bits 0 and 3 only when a list-server
// address exists among the entries).
GatewayEntry* gateway_entry_new(int type, const std::vector<GatewayEntry*>& entries);

// The accept checks of the address form (types 0-4). The direction bits are those of flag byte 1.
enum : int {
    ENTRY_ACCEPTED = 0,
    ENTRY_NO_ZONE = 292,
    ENTRY_NO_NAME = 293,
    ENTRY_NO_ACCOUNT = -1,
    ENTRY_NEITHER_WAY = -2, // the account can do neither direction: both bits cleared again
};
// messages receives the numbers shown (299-302) in order.
int gateway_entry_accept(GatewayEntry* entry, const MailAccount* account, std::vector<int>* messages);

// A template differs from the gateway options (and is kept) when its settings, texts, header or rule
// lists differ, a rule mode is set, or it leaves a rule list of the gateway in force.
bool gateway_template_differs(const GatewayConfig& cfg, const GatewayOverride& t);
// A new template: the gateway's settings, texts and lists, replacing both rule lists.
void gateway_template_from(const GatewayConfig& cfg, GatewayOverride* t);

// The mail account of the lowest bit of a mask, or null.
const MailAccount* gateway_entry_account(uint32_t mask);
