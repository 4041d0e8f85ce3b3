// The classification of one fetched message: who sent it, which file-transport style or request it
// carries, whether it is addressed to the polled account, which account rule decides about it, and the
// texts the later steps need. The dispatch decides from this record alone.
#pragma once

#include "core/config/rules.h"
#include "core/file/file.h"
#include "mail/mime/header_list.h"
#include "mailer/packet/message.h"

#include <cstdint>
#include <string>

struct NodeRecord;
struct PickupContext;

// Kind bits.
enum : uint8_t {
    CLASS_FREQ = 0x01,       // a file request by mail
    CLASS_TRANSX = 0x02,     // TransX style
    CLASS_FIDO2INT = 0x04,   // Fido2Int style
    CLASS_OWN = 0x08,        // this system's own transport
    CLASS_FIDS = 0x10,       // FIDS style
    CLASS_SEAT = 0x20,       // "Ftn-" style
    CLASS_ALLFIX = 0x40,     // ALLFIX style
    CLASS_FTN_HEADER = 0x80, // the file begins with a 190-byte FTN message header
};
// Decision bits.
enum : uint8_t {
    DECIDE_TAVFIX = 0x01,    // a remote-control request
    DECIDE_LEAVE = 0x04,     // an account rule says leave it
    DECIDE_RETURN = 0x08,    // an account rule says return it to its sender
    DECIDE_DELETE = 0x10,    // an account rule says delete it
    DECIDE_GATEWAY = 0x20,   // a gateway entry takes it (set by the dispatch)
    DECIDE_ADDRESSED = 0x40, // addressed to the polled account
};
// Result bits (set by the later steps).
enum : uint8_t { RESULT_MODE = 0x03, RESULT_KEEP = 0x04 };

struct IncomingClassification {
    NodeRecord* sender = nullptr; // the sending node, or none
    uint8_t kind = 0;
    uint8_t decision = 0;
    uint8_t result = 0;
    uint32_t gateway_entry = 0; // from 1; 0 none
    const RuleList* rule = nullptr;
    int32_t rule_index = 0;
    std::string subject;
    std::string reply_address; // a bare address
    std::string from;
    std::string to; // the last "To:"
    std::string recipient;
    std::string date;
    PickupContext* context = nullptr;
    HeaderList headers;
    MessageHeader ftn_header{}; // valid with CLASS_FTN_HEADER
};

// Reads the header (and the first body lines) of the message from its start. The caller zero-fills
// the record, sets its context and may set the recipient. own_address: the account's user and domain
// joined by "@" in lower case, or null. Returns the header list's first field (kept in the record).
const HeaderField* classify_incoming_email(BufferedFile* file, IncomingClassification* c, const char* own_address);

// 1 when some bare address of the text equals the address, without regard to case.
int address_list_holds(const char* text, const char* address);
