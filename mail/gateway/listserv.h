// The gateway's side of the list server: the callbacks through which it spools mail for gateway lists
// (a spool pair in the work directory becomes a queued e-mail of the entry's accounts), finds, locks
// and prints the lists of "gateway.tav", its daily pass over them, and the return of a refused netmail
// to its sender.
#pragma once

#include "mail/listserv/listserv.h"

#include <cstdint>
#include <string>

struct BufferedFile;
struct FtnMessage;
struct GatewayConfig;
struct GatewayEntry;
struct GatewayMail;
struct MailingList;
struct RuleList;

// The sender of a return.
extern const char* const RETURN_SENDER_NAME; // "Corvane"

// Writes the refused message back to its sender: a packet of its own in the inbound (the entry's packet
// kind) or the next stored netmail, from RETURN_SENDER_NAME, with the rule list's text, the summary,
// the original's kludges quoted ("@INTL ...") and its lines (ten of them with the rule list's flag).
// 1 when written; -1 for a message that is a return itself (never returned: two gateways would send it
// back and forth); 0 when nothing could be written.
int return_netmail_to_sender(FtnMessage* message, const GatewayConfig& cfg, const GatewayEntry& entry,
                             const RuleList* rules);

// The gateway callbacks. The queue callback takes the entry from the list, else from extra (the
// list-server entry of a reply).
void queue_spooled_message_for_transport(uint32_t id, MailingList* list, void* extra);
uint32_t next_spool_message_name(const char* work_dir);
MailingList* find_and_lock_gateway_list(const char* name);
void unlock_gateway_list(MailingList* list);
void print_gateway_lists(BufferedFile* file);

// The entry's address suffix ("@" and its domain) for list and list-server addresses.
std::string gateway_list_suffix(const GatewayEntry& entry);
// The converted posting of an echomail for a type-5 entry handed to the list server: 2 (taken).
int gateway_post_to_list(const GatewayConfig& cfg, GatewayEntry& entry, const GatewayMail& mail);
// The daily pass over the gateway's lists at now: re-confirmations and notices, then the digests due
// today. Nothing without a list-server entry (type 6).
void gateway_list_maintenance_at(time_t now);
// The daily callback: the pass at the clock's now.
void gateway_list_maintenance(void* unused);
// Whether some gateway list needs the daily pass (members, a re-confirmation interval or digests).
bool gateway_has_maintained_list(const GatewayConfig& cfg);
