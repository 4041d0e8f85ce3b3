// The gateway editor: "gateway.tav" loaded into one GatewayConfig, its options (screen 25), the gateway
// AKAs, the two header lists, character sets and rules (screen 88), the news servers (screen 90) and
// the entries (gwentry.h); written whole when the user leaves and says so.
#pragma once

#include "core/config/gateway.h"

#include <string>
#include <vector>

// The entry count as last saved, for the other editors (-1 before the gateway was saved in this run).
extern int gateway_saved_entry_count;

// Main-menu entry.
int edit_gateway();
// The configuration being edited (null outside edit_gateway).
GatewayConfig* gateway_edited();

// A head without "gateway.tav": zeroed, then user "UUCP", width 80, "_", flags and second flags.
void gateway_set_defaults(GatewayConfig* cfg);
// An empty header list gets its default items (the catch-all last).
void gateway_header_defaults(std::vector<HeaderListEntry>* list, int which); // which 0 list A, 1 list B

// The enable choice: 0 off, 1 on, 3 on for the system's own addresses only (2: bit 6 without bit 5).
int gateway_enable_choice(const uint8_t* settings);
void gateway_enable_store(uint8_t* settings, int choice);
int gateway_enable_next(int choice);

// Case-insensitive by text, the catch-all (empty text) after every other.
bool compare_header_items(const HeaderListEntry& a, const HeaderListEntry& b);
std::string format_header_item(const HeaderListEntry* item, int which);

// The AKA list's callbacks on the edited configuration. A new AKA at position makes the entries at or
// above it move up; deleting one moves its entries to the first AKA and later ones down (refused with
// message 330 for the only AKA in use).
void gateway_aka_inserted(GatewayConfig* cfg, size_t position);
int delete_gateway_aka(GatewayConfig* cfg, size_t index);
// 0 when the address may be a gateway AKA; 119 when it is one of the system's own.
int gateway_aka_refusal(const FtnAddress& address);

// 0 takes the replacement character; otherwise it is asked for again (message shown).
int check_replacement_char(const char* text);

// The names of codepage.dat's sets in index order (display names), empty without the file.
std::vector<std::string> gateway_charset_names();
// The text shown for a set index: its name, or message 175 when out of range.
std::string gateway_charset_text(const std::vector<std::string>& names, int index);

// The next compression after current (0 none, 1 gzip, 2 compress), skipping those without archiver.
int news_compression_next(int current);
// A news server at position: the newsgroup areas on it and later ones move up.
void news_server_inserted(GatewayConfig* cfg, size_t position);
// Removes server index: its areas move to server 0, later ones down. confirm is asked (message 329)
// when an area uses it; 0 keeps the server.
int delete_news_server(GatewayConfig* cfg, size_t index, int (*confirm)());

// Whether any mail account or news server lets the entries be edited (messages 123 and 124 otherwise).
bool gateway_entries_usable(const GatewayConfig& cfg);

// The options screen on the gateway head (template null) or on an entry's template; both use head
// bytes 7-62 as settings.
struct GatewayOptions {
    uint8_t* settings = nullptr; // head bytes 7..62
    std::vector<HeaderListEntry>* headers_a = nullptr;
    std::vector<HeaderListEntry>* headers_b = nullptr;
    std::vector<RuleList>* rules_a = nullptr;
    std::vector<RuleList>* rules_b = nullptr;
    std::string* footer = nullptr;
    std::string* suffix = nullptr;
    GatewayOverride* template_block = nullptr; // its flags and own rules
    int entry_type = 0;
};
// Runs screen 25 until Esc; 0 when it could not be shown. For the gateway itself the extra results
// (AKAs, entries, servers) come back to the caller: the result, or 0 on Esc.
int run_gateway_options(GatewayOptions* o, GatewayConfig* cfg);
// Header list A or B in its window, sorted when it closes.
void edit_header_list(std::vector<HeaderListEntry>* list, int which);
