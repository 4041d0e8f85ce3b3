// TavFix remote control: the sysop of a configured node changes some of that node's settings by
// netmail to "TavFix" at an own AKA, with the node's TavFix password as subject and command lines
// beginning with "%". The answers are netmails again. Messages are section 10 of the language file.
//
// This module reads requests and writes netmails through TavFixRequest and a TavFixMailer, so that
// the packet scanner, the netmail folder scan and the e-mail remote control each hand over their own
// message and the reply goes wherever the installed mailer puts it.
#pragma once

#include "core/ftn/address.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct FtnMessage;
struct NodeRecord;

enum : uint16_t {
    TAVFIX_REPLY_ATTRIBUTES = 0x0101,  // private, local
    TAVFIX_NOTICE_ATTRIBUTES = 0x0181, // private, kill/sent, local
};

// A netmail TavFix writes, from "TavFix".
struct TavFixNetmail {
    std::string to_name;
    std::string subject;
    uint16_t attributes = 0;
    FtnAddress origin{};
    FtnAddress destination{};
    std::string text; // lines end with CR
    // For the reply of a request: the status and help netmails it gave already (bits 0 and 1), so
    // that one request gets each at most once.
    uint8_t notices_sent = 0;
};

// What one claimed sender gets a day: commands executed and wrong-password replies. Beyond them a
// request is not executed or not answered, and that is logged once a day.
enum : unsigned { TAVFIX_COMMANDS_PER_DAY = 100, TAVFIX_REFUSALS_PER_DAY = 3 };
// The most of a request's text that is read, from a packet or from the netmail folder.
enum : uint32_t { TAVFIX_TEXT_MAX = 65536 };
// Forgets the day's counts (tests).
void tavfix_reset_counts();

// Where finished netmails go (the netmail folder); 1 when written.
struct TavFixMailer {
    int (*write)(void* user, const TavFixNetmail* mail) = nullptr;
    void* user = nullptr;
};
// Installed by the layer that owns the netmail folder; without one, netmails are dropped.
void tavfix_set_mailer(const TavFixMailer& mailer);

// What TavFix reads of a received netmail.
struct TavFixRequest {
    const char* to_name;
    FtnAddress origin;
    FtnAddress destination;
    const char* subject;
    const char* text; // the message text, lines ending in CR, LF or CR LF
    size_t text_length;
};

// A request from a packet or the netmail folder: 0 when it is no TavFix request (leave it), else
// general.tav's "remove processed TavFix requests" switch.
int tavfix_request(const TavFixRequest* request);

// Executes one line for a node under the node's lock. reply is the TavFixNetmail being written for
// the request, or null (the option processor's "%HELP" and "%STATUS").
void tavfix_command(const char* line, NodeRecord* node, void* reply);

// The packet scanner's callback for received packets: a TavFix request is answered and taken out of
// the packet (when general.tav says so); any other message stays.
int tavfix_packet_message(FtnMessage* message, const FtnAddress* origin, void* cookie);
// The mailer that writes TavFix's netmails into the netmail folder.
TavFixMailer tavfix_netmail_folder();

// The configured node that has the address, first in table order; null for none.
NodeRecord* tavfix_node_for(const FtnAddress* address);
