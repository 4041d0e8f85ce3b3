// The other mailer's outbound taken into the file queue: the mailer kinds and their five operations,
// the flavour rule every scanner shares, the scan pass, the Binkley-style outbound (flow files,
// netmail packets, request lists), and the netmail folder and loose packets packed and queued.
#pragma once

#include "core/ftn/address.h"

#include <cstdint>
#include <string>

struct QueueEntry;
struct FtnMessage;
struct BufferedFile;

// general.tav byte 1532 shifted right by one.
enum MailerKind : unsigned {
    MAILER_FRONTDOOR = 0,
    MAILER_BINKLEY = 1,
    MAILER_DASH_FILES = 2,
    MAILER_INTERMAIL = 3,
    MAILER_MAINDOOR = 4,
    MAILER_PER_NODE = 5,
    MAILER_LIST_FILES = 6,
    MAILER_NONE_7 = 7,
    MAILER_RESCAN_NOW = 8,
    MAILER_BINKLEY_NO_DOMAINS = 9,
    MAILER_BINKLEY_ZONES = 10,
    MAILER_FIDOQUE = 11,
    MAILER_PACKETS = 12,
    MAILER_WINSERVER = 13,
    MAILER_FILQUEUE = 14,
    MAILER_QQUEUE = 15,
    MAILER_BINKLEY_IF_SET = 16,
    MAILER_APX = 17,
    MAILER_KINDS = 18,
};
unsigned mailer_kind();

// The five operations of a kind; a null member does nothing (the accept hook then says yes).
struct MailerKindOps {
    void (*scan)();
    int (*attach)(const char* path, const FtnAddress* address);
    int (*accept)(void* mailer_list);
    void (*clean)(void** mailer_list);
    void (*free_list)(void* mailer_list);
};
extern const MailerKindOps mailer_kind_ops[MAILER_KINDS];

int outbound_attach_file(const char* path, const FtnAddress* address);
int outbound_entry_accept(void* mailer_list);
void outbound_list_clean(void** mailer_list);
void outbound_list_free(void* mailer_list);
// The same three as queue hooks.
int outbound_accept_entry_hook(QueueEntry* entry);
void outbound_entry_clean_hook(QueueEntry* entry);
void outbound_mailer_list_free_hook(QueueEntry* entry);

// general.tav byte 1553.
enum : uint8_t {
    FLAVOUR_SEND_CRASH = 0x02,
    FLAVOUR_ANSWER_REQUESTS = 0x04,
    FLAVOUR_SEND_HOLD = 0x20,
    FLAVOUR_CRASH_AT_ONCE = 0x40,
};
// The file-queue flags for a file of the other mailer marked crash (or immediate), hold, direct.
uint32_t flavour_queue_flags(bool crash, bool hold, bool direct);
bool flavour_answers_requests();
// The flags of a Binkley-style flavour letter (c, i crash; h hold; d direct; others normal).
uint32_t flavour_letter_flags(char letter);

// Loose packets younger than this may still be written by their producer (no busy flag guards
// them) and wait for the next pass; the Binkley-style outbound takes young files at once.
enum : int { OUTBOUND_SETTLE_SECONDS = 5 };
// How long the pass waits for the other mailer's queue packing or renumbering before it goes on.
enum : int { OUTBOUND_WAIT_LIMIT_HUNDREDTHS = 6000 };

// One scan pass (the main program with 1, the scheduler's rescan with 0).
void outbound_scan_pass(int take_semaphore);
// Every configured node with a send-directory text: the files in that directory, deleted after
// sending.
void queue_node_wildcard_sends();

// What the outbound asks of the layers above it: the scan pass's and the netmail folder scan's. Null
// members do nothing.
struct OutboundHooks {
    int (*winserver_connect)(int) = nullptr;
    void (*winserver_disconnect)() = nullptr;
    void (*unload_gateway_config)() = nullptr;
    void (*send_at_once_clear)() = nullptr; // the cycle's request for a send-at-once run: this pass answers it
    // The gateway (null: it takes nothing): whether it serves an address, and the hand-over of one
    // netmail, 1 when it took it (converted to e-mail or news).
    int (*gateway_accepts_address)(const FtnAddress* address) = nullptr;
    int (*gateway_take_netmail)(FtnMessage* message, const char* path, int not_sending_accounts) = nullptr;
};
// The library's one hook table, put in place before any thread uses the outbound.
void outbound_set_hooks(const OutboundHooks* hooks); // null: all none
const OutboundHooks& outbound_hooks();

// --- Binkley-style outbound ---
struct FlowListItem {
    std::string path;
    uint32_t size = 0; // the flow file's size when it was read
    FlowListItem* next = nullptr;
};

void flow_scan_outbound();
void flow_scan_zone_dirs();
// template_address: domain and zone of the directory; a non-zero net makes it the point directory of
// that net and node.
void flow_scan_dir(const char* dir, const FtnAddress* template_address);
int flow_attach(const char* path, const FtnAddress* address);
void flow_list_clean(void** mailer_list);
void flow_list_free(void* mailer_list);
// The zone directory (with its separator) of an address for attaching, and the flow file name in it.
std::string flow_zone_dir(const FtnAddress* address);
std::string flow_file_path(const FtnAddress* address, char flavour);

// --- Netmail folder and loose packets ---
struct NetmailScanSettings {
    bool file_requests_allowed = true;
    bool ignore_hold = false;
    bool skip_empty = false;
};
NetmailScanSettings& netmail_scan_settings();
// Packs one "*.msg" of the folder into its destination's packet. flavour: the message's queue flags;
// QC_HELD packs it into the entry's held packet, QC_AT_ONCE makes the packet it joins go at once.
QueueEntry* msg_pack_into_outbound(FtnMessage* message, const char* folder, uint32_t flavour);
void netmail_scan();
void outbound_pack_packets(const char* pattern);
// A file-request netmail for names, packed for the address; flavour is the request's queue flags
// (QC_HELD: into the entry's held packet; QC_AT_ONCE: the packet goes at once).
QueueEntry* netmail_file_request(const char* names, const FtnAddress* address, uint32_t flavour);
// A stored message of a free number of its own in the work directory, created exclusively, so that
// requests and attach texts of one pass (or a file left over by an earlier run) never meet; null
// when no number below 1000 is free.
BufferedFile* work_message_create(std::string* path, uint32_t* number);
void pkt_close_entry_packets(QueueEntry* entry);
// The packet of an entry in the work directory: held by id, normal by serial.
std::string entry_packet_path(const QueueEntry* entry, bool held, bool p2k);
