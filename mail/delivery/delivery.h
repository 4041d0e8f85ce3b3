// The mail delivery service: the queue runner that takes every spool pair of the SMTP spool directory
// and delivers it to local mailboxes, programs and lists, or to remote hosts by SMTP (the smart host or
// the domain's MX hosts), retries failed recipients on the configured schedule and returns what cannot
// be delivered to its sender; local delivery into the stores; the intake threads that bring UUCP rmail
// jobs, KA9Q "*.wrk" jobs and parked "r*.dlv" pairs into the spool directory.
#pragma once

#include "mail/dns/dns.h"
#include "mail/smtp/smtp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BufferedFile;
struct MailingList;

// ---- settings a test replaces

struct DeliveryOptions {
    // The exchangers of domain asked of one DNS server, as dns_resolve answers (n > 0: the hosts);
    // null: dns_resolve with the local domains as this host's names.
    int (*mx)(const char* domain, const char* server, std::vector<std::string>* hosts) = nullptr;
    SmtpConnectFunction connect = nullptr; // SMTP connections; null: the socket layer
    SmtpClientOptions client;              // time-outs and the port (25 unless a host gives ":port")
    int program_seconds = 300;             // a program user's run before it is stopped
    // 1 when a connection to host (a name or dotted address) at port would reach our own SMTP server;
    // null: the addresses the server listens on, or this host's interface addresses when it listens on all.
    int (*host_is_ours)(const char* host, uint16_t port) = nullptr;
};
// The options in force from the next delivery on; null puts the defaults back.
void delivery_set_options(const DeliveryOptions* options);

// ---- limits
enum : int {
    DELIVERY_FORWARD_HOPS = 8,   // forward users followed before the address counts as unknown
    DELIVERY_MAX_RECEIVED = 30,  // "Received:" lines that make a message a mail loop
};

// ---- the service

// The queue runner, started by the mail-server controller with delivery_state marked running.
void mail_delivery_thread(void* unused);
// One delivery; slot is the runner's slot record, cleared at the end.
void deliver_message_thread(void* slot);
// Delivers one queued message now: 1 when it is finished (every recipient delivered or returned, its
// files removed), 0 when recipients stay for a later attempt (*failures and *next_attempt updated and
// written to its "%lx.sts").
int deliver_spool_message(uint32_t id, uint16_t* failures, uint32_t* next_attempt);

// 1 when the path (a trailing separator aside) is an existing directory; else logs why (label names it).
int check_spool_directory(const char* path, const char* label);

// The hosts that could not be reached: skipped by every delivery until their time runs out.
int host_is_unreachable(const char* host);
void expire_unreachable_hosts();
void mark_host_unreachable(const char* host);
void clear_unreachable_hosts();

// The list-server callbacks for local lists: the list record of a local mailing-list user, held under
// the user's lock until close_local_list.
MailingList* open_local_list(const char* name);
void close_local_list(MailingList* list);

// ---- local delivery

// Delivers the spool text of id to the local user name (for a domain mailbox the domain user's name);
// recipient is the address the envelope named. 1 delivered, handed on or returned to the sender; 0 to
// try again later.
int deliver_local(const char* sender, const char* name, uint32_t id, const char* recipient);

// ---- returned mail

// Makes a returned message for sender in the spool directory and queues it: from "mailer-daemon" with
// the subject "Returned message", the text part (a format whose last "%s" is the part boundary, the
// other "%s" taken from args in order) and the original spool text attached. The new id, 0 when it
// could not be made.
uint32_t delivery_return_mail(const char* spool_dir, const char* sender, const char* text_format,
                              const std::vector<std::string>& args, const uint8_t* original, size_t size);

// ---- intake

void uucp_intake_thread(void* unused);
void wrk_intake_thread(void* unused);
void redelivery_thread(void* unused);
// One pass of each, for the runner's threads and the tests: the number of pairs queued.
int uucp_intake_pass();
int wrk_intake_pass();
int redelivery_pass();
// A UUCP data file ("From " line, then an RFC 822 text with LF lines) as a new spool pair for the
// recipients: 0 made and queued, -1 not.
int rmail_to_queue(const char* data_file, const char* const* recipients, int count);
// The sender qualification of UUCP and KA9Q addresses with the first local domain: bang paths become
// "user@domain" or "user@host.domain"; a UUCP sender without "!" or "@" gets "@domain".
std::string qualify_sender(const char* address, bool uucp, const char* domain);
// Text in LF lines (CR LF read as one line end) as a spool text: CR LF lines, dots doubled, a last
// line ended. Nothing cuts long lines.
std::string spool_text_from_lines(const uint8_t* text, size_t size);

// ---- texts

// Message n of section 1 (the service's log texts); a text tav.dat lacks comes from the program's own.
const char* delivery_message(uint32_t n);
void delivery_texts_reload();
