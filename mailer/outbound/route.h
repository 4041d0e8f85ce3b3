// "route.tav": route-to rules that send what is queued for matching addresses to another node, hold
// and unhold rules, the hold-mail and hold-files switches, and sections for one scheduled event. The
// table is read at the start of each outbound scan pass and freed at its end.
#pragma once

#include "core/ftn/address.h"

#include <string>
#include <vector>

enum : int { ROUTE_WORD_MAX = 49, ROUTE_PATTERNS_MAX = 512, ROUTE_EVENT_IMMEDIATE = 0xFF };

enum RouteKind : uint8_t { ROUTE_TO = 0, ROUTE_HOLD = 1, ROUTE_UNHOLD = 2 };

struct RouteRule {
    uint8_t kind = ROUTE_TO;
    FtnAddress target{}; // route-to only
    std::vector<std::string> patterns;
    std::vector<std::string> exceptions;
};

// Reads "route.tav" of the home directory; a missing file leaves no rules and both switches off.
void route_load();
void route_free();
// The target of the route-to rule whose pattern shares the longest start with the address text, or
// null. The pointer stays valid until route_free.
const FtnAddress* route_target(const FtnAddress* address);
int route_is_held(const FtnAddress* address);
// The letter of the running event, ROUTE_EVENT_IMMEDIATE during the immediate send pass, 0 outside.
void route_set_current_event(int letter);
int route_current_event();
int route_holds_mail();
int route_holds_files();
// The address text the patterns are matched against: the point always, then "@domain", or "@" alone
// when the address has no domain and the domain table is not empty.
std::string route_address_text(const FtnAddress* address);
// For the file queue's hooks: 1 with the target when routed.
int route_target_hook(const FtnAddress* address, FtnAddress* target);

// A copy of the loaded rules (tests, the queue screen).
std::vector<RouteRule> route_rules();
