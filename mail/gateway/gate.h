// FTN netmail and echomail leaving through the gateway: which entry takes a message, the scan of the
// packets queued for the gateway's AKAs, the conversion into RFC 822 mail or a news article, and the
// sent mark that lands on the FTN message once the gated copy has left.
#pragma once

#include "mail/gateway/gateway.h"
#include "mailer/packet/message.h"
#include "mailer/queue/queue.h"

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
    uint32_t offset = 0;           // start of the packed header, or 0 for a ".msg"
    bool stored = false;           // a ".msg" of the netmail folder
    bool delete_stored = false;    // delete the ".msg" in place of the mark
    std::vector<uint8_t> header;   // the bytes of the header as gated (34 packed, 190 stored)
    std::string to, from, subject; // the strings after a packed header
};

// A gated message, ready to queue.
struct GatewayMail {
    std::string text; // the whole RFC 822 text with LF line ends (multipart: the text part only)
    std::string envelope_sender;
    std::vector<std::string> recipients; // bare addresses (local@domain), the To first
    std::string message_id;
    std::string subject;   // encoded
    std::string from;      // encoded From value
    std::string newsgroup; // news: the area's group
    uint32_t id_check = 0; // news: the check value of the article list
    bool has_msgid = false;
    bool news = false;
    bool crash = false;            // queued to go at once
    bool multipart = false;        // attaches follow as parts after the text
    bool attach_own_files = false; // attaches queued as files of their own
    std::string boundary;
    std::vector<std::string> attaches; // confined paths of attached files
    int attach_kill = 0;               // 0 leave, 1 kill, 2 truncate after sending
    // Where the subject's text stands in the message's file (blanking the names of files gone).
    std::string subject_file;
    uint32_t subject_offset = 0;
    std::string raw_subject;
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
// 1 when mail holds the result, 0 leave the message, 2 remove it, GATEWAY_LIST_POSTING when mail holds
// a posting for the entry's mailing list.
enum : int { GATEWAY_LIST_POSTING = 3 };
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
// The bare address (local@domain) of a recipient text, or empty when it has none or holds controls, blanks, "<", ">"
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
// The netmail folder scan's hand-over of one stored message (its path, and whether the run sends to no
// mail account): 1 the gateway took it (gated, already waiting in the queue, or meant for an entry
// that may not convert it now, so it waits in the folder), 0 it is not the gateway's.
int gateway_take_netmail(FtnMessage* message, const char* path, int not_sending_accounts);
// Runs over every packet queued for a gateway AKA.
void scan_gateway_packets();

// The sent mark: 1 written (or the ".msg" deleted), 0 when the place no longer holds that message.
int gateway_apply_mark(const GatewayMark& mark);
// Gated copies waiting in the live queue, each with the queue entry that carries it: a message whose
// copy waits in a live entry is not gated again; once a flush has dropped that entry, the next scan
// gates it afresh. The sender calls gateway_marks_sent when an entry's mail was accepted: the marks of
// that entry are written then (a crash before that leaves the messages unmarked, to be gated again).
bool gateway_pending_has(const GatewayMark& mark);
void gateway_pending_add(const GatewayMark& mark, uint32_t entry_id);
int gateway_marks_sent(uint32_t entry_id);
void gateway_pending_clear();
// The per-run lists of news articles (cross-posting), freed after each scan.
void gateway_articles_free();

// Caller flags of the queue as the gateway uses them: a complete mail text to an entry, deleted
// after sending, a temporary file; an attached file sent on its own; 0x80000 sends at once.
enum : uint32_t {
    GATE_QUEUE_TEXT = 0xB022,
    GATE_QUEUE_SPOOL_TEXT = 0x2902A, // a list-server text: sent as the mail, kept over a flush for its receipt
    GATE_QUEUE_FILE = 0x20,
    GATE_QUEUE_AT_ONCE = 0x80000,
};
// What the gateway needs of the file queue: the queue's own functions unless a test puts others in.
struct GatewayQueueOps {
    QueueEntry* (*entry_for_mail)(const uint8_t* mail_record); // a 201-byte mail destination record
    QueueEntry* (*entry_for_news)(GatewayEntry* area_entry);
    QueueEntry* (*queue_files)(const void* destination, const char* paths, const char* alias, uint32_t flags,
                               const char* list_file, uint32_t list_offset);
};
void gateway_set_queue_ops(const GatewayQueueOps* ops); // null: the queue's own
// The converter's hand-off into the queue (see gateway_set_queue_mail): 1 queued, 0 not.
int gateway_queue_mail(GatewayMail* mail, FtnMessage* message);
// The mail destination record of a mail: its first recipient, subject, and the entry's settings.
void gateway_mail_record(const GatewayMail& mail, uint8_t* record);

// The mark of a message as it stands now (the place the scanner says it keeps after a rewrite).
GatewayMark gateway_mark_of(const FtnMessage* message, bool delete_stored);

