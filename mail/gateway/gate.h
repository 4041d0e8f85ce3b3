// FTN netmail and echomail leaving through the gateway: which entry takes a message, the scan of the
// packets queued for the gateway's AKAs, the conversion into RFC 822 mail or a news article, and the
// sent mark that lands on the FTN message once the gated copy has left.
#pragma once

#include "mail/gateway/gateway.h"
#include "mailer/packet/message.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Message-IDs of FTN mail without a domain of their own end in this domain.
extern const char* const GATEWAY_FTN_DOMAIN; // "fidonet.org"

// Where the sent mark of a gated message lands, and what must still stand there: for a packed message
// the attribute word at offset +10 of its packed header in the packet; for a stored one offset 186 of
// its ".msg" (or the file deleted). The bytes and names seen when it was gated are kept, so a file
// rewritten in between is never patched at a stranger's place.
struct GatewayMark {
    std::string path;
    uint32_t offset = 0;         // start of the packed header, or 0 for a ".msg"
    bool stored = false;         // a ".msg" of the netmail folder
    bool delete_stored = false;  // delete the ".msg" in place of the mark
    std::vector<uint8_t> header; // the bytes of the header as gated (34 packed, 190 stored)
    std::string to, from, subject; // the strings after a packed header
};

// A gated message, ready to queue.
struct GatewayMail {
    std::string text; // the whole RFC 822 text with LF line ends (multipart: the text part only)
    std::string envelope_sender;
    std::vector<std::string> recipients; // addr-specs, the To first
    std::string message_id;
    std::string subject;        // encoded
    std::string from;           // encoded From value
    std::string newsgroup;      // news: the area's group
    uint32_t id_check = 0;      // news: the check value of the article list
    bool has_msgid = false;
    bool news = false;
    bool crash = false;         // queued to go at once
    bool multipart = false;     // attaches follow as parts after the text
    bool attach_own_files = false; // attaches queued as files of their own
    std::string boundary;
    std::vector<std::string> attaches; // confined paths of attached files
    int attach_kill = 0;        // 0 leave, 1 kill, 2 truncate after sending
    GatewayMark mark;
    const GatewayEntry* entry = nullptr;
};

// What ftn_message_to_rfc822 hands its finished mail to: the file queue once it is wired in. Returns
// the converter's result (1 queued, the message is marked later; 2 taken; 0 leave it). Null: nothing
// is queued and every message stays.
using GatewayQueueMail = int (*)(GatewayMail* mail, FtnMessage* message);
void gateway_set_queue_mail(GatewayQueueMail queue_mail);

// Converts one message, matched to entry number (from 1), and hands it to the queue. 2 take it out
// of its packet, 1 or 0 leave it.
int ftn_message_to_rfc822(FtnMessage* message, int entry_number);
// The conversion alone against a held configuration; now is the time of the gateway's own stamps.
// 1 when mail holds the result, 0 leave the message, 2 remove it.
int gateway_build_mail(FtnMessage* message, const GatewayConfig& cfg, size_t entry_index, time_t now,
                       GatewayMail* mail);
// Appends the attached files as base64 parts and the closing boundary to a multipart mail.
int gateway_finish_multipart(GatewayMail* mail);

// The Message-ID of a MSGID text (or none: the generated forms) of the message; empty when the MSGID
// has no serial.
std::string msgid_to_message_id(const char* msgid, const FtnMessage* message, time_t now, uint8_t flags2,
                                const std::string& suffix);
// The RFC 822 date of an FTN date field (20 characters) with the zone in force at that date; the 20
// characters as they stand when they do not read as a date.
std::string ftn_date_to_rfc822(const char* ftn_date, bool news, time_t now);
// Quoted-printable of one line (no line end): escapes, a last blank or tab as =20/=09, soft breaks
// keeping every output line within 76 characters.
std::string qp_encode_line(const std::string& line);
// Folds a header line "Name: value" at blanks after 78 characters; no line over 998 bytes.
std::string fold_header_line(const std::string& line);
// The addr-spec of a recipient text, or empty when it has none or holds controls, blanks, "<", ">"
// or begins with "-".
std::string gateway_bare_recipient(const std::string& text);
// The files a subject names that may be sent: bare names in the directory (a message from a packet,
// or a stored one without the local bit), regular files only, no symlinks; others are logged.
std::vector<std::string> gateway_attach_paths(const std::string& subject, const std::string& directory,
                                              bool local);

// The entry for a message: 0 none, i+1 convert now with entry i, -(i+1) it matches but not now.
int match_gateway_entry(FtnMessage* message, const FtnAddress* node, int always);
int match_gateway_entry_in(const GatewayConfig& cfg, FtnMessage* message, const FtnAddress* node, int always);
// The packet reader's callback of the gateway scan: 1 the message is taken out of its packet.
int gateway_packet_message_callback(FtnMessage* message, const FtnAddress* origin, void* cookie);
// Runs over every packet queued for a gateway AKA.
void scan_gateway_packets();

// The sent mark: 1 written (or the ".msg" deleted), 0 when the place no longer holds that message.
int gateway_apply_mark(const GatewayMark& mark);
// Gated copies waiting in the live queue: a message whose copy waits is not gated again. The flush
// forgets them all, so the next scan gates afresh what never left.
bool gateway_pending_has(const GatewayMark& mark);
void gateway_pending_add(const GatewayMark& mark);
void gateway_pending_remove(const GatewayMark& mark);
void gateway_pending_clear();
// The mark of a message as it stands now (the place the scanner says it keeps after a rewrite).
GatewayMark gateway_mark_of(const FtnMessage* message, bool delete_stored);
