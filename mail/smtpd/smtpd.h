// The SMTP server of the local mail servers: the listener thread, one session per connection over a
// NetConnection, the spool pairs every accepted mail becomes ("%lx.msg" the text in SMTP form,
// "%lx.dlv" the envelope), the spool ids every writer of pairs takes, and the SMTP log that the
// delivery service shares.
#pragma once

#include "core/net/connection.h"
#include "mail/dns/dns.h"
#include "mail/store/queue.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct ConsoleWindow;
struct SmtpSnapshot;

// ---- spool pairs

enum : uint32_t {
    SMTPD_MAX_TEXT = 32u << 20,   // bytes of one message text; more is refused with 552
    SMTPD_MAX_RECIPIENTS = 100,   // of one transaction; more get 452
    SMTPD_MAX_COMMAND = 512,      // octets of a command line with its CR LF; longer lines get 500
    SMTPD_MAX_AUTH_FAILURES = 3,  // the third failed AUTH ends the session with 421
};

// A free id for a new pair: the next value of the process-wide sequence counter (1 for 0), again while
// a file of it ("%lx.msg", ".dlv", ".sts" or ".env") exists in the spool directory (which ends with the
// separator or not).
uint32_t spool_unique_id(const char* spool_dir);
// The text between a leading "<" and the next ">" (the ">" overwritten with NUL), or null when the
// text does not begin with "<" or has no ">".
char* strip_angle_brackets(char* text);
// route: the part before the first ":" of path (the ":" overwritten), null without one; address: the
// part after it, or the whole path.
void split_source_route(char* path, char** route, char** address);
// "%s%lx.%s" in the spool directory, a separator put between when it has none.
std::string spool_pair_path(const char* spool_dir, uint32_t id, const char* extension);
// Removes what a session that ended without its final "." left (its envelope under the name of a pair
// in progress, "%lx.env", and its text): run when the listener starts. The number removed.
int spool_remove_unfinished(const char* spool_dir);

// ---- the SMTP log

// Level bits of smtp_log (0 writes the text as it stands).
enum : uint32_t {
    SMTP_LOG_SESSION = 0x100, // session start, end and limits
    SMTP_LOG_COMMAND = 0x200, // received command lines
    SMTP_LOG_MAIL = 0x400,
    SMTP_LOG_RCPT = 0x800,
    SMTP_LOG_FAILURE = 0x1000,
    SMTP_LOG_REFUSED = 0x4000, // refused domains, local-delivery failures
    SMTP_LOG_REPLY = 0x8000,   // sent replies
};
// printf-style, at most 1024 characters; written only when the level is 0 or meets the log mask of
// the SMTP settings and a log path is set. Each line of the text gets the level character, the time
// and the thread number.
void smtp_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The daily job: the SMTP log trimmed to its configured size.
void smtp_log_trim(void* unused);

// ---- texts

// Message n of section 7 (log and status texts) and of section 8 (replies); a text tav.dat lacks
// is taken from the program's own copy.
const char* smtpd_message(uint32_t n);
const char* smtpd_reply_text(uint32_t n);
void smtpd_texts_reload();

// ---- sessions

// How a session looks names up (the socket layer and the configured DNS servers; tests put in
// their own). reverse: the names of an IPv4 address (host order); forward: the addresses of a name
// (host order); query: one DNS question to one server.
struct SmtpdLookups {
    int (*reverse)(uint32_t address, std::vector<std::string>* names);
    int (*forward)(const char* name, std::vector<uint32_t>* addresses);
    DnsQueryFunction query;
};
extern const SmtpdLookups smtpd_system_lookups;

// Transaction states.
enum : uint8_t {
    SMTPD_IDLE = 0,      // no transaction
    SMTPD_SENDER = 1,    // MAIL FROM given
    SMTPD_RECIPIENT = 2, // at least one RCPT TO accepted
    SMTPD_TEXT = 3,      // after DATA, until the "." line
    SMTPD_AUTH = 4,      // an AUTH exchange
};

struct SmtpdSession {
    NetConnection* conn = nullptr;
    uint32_t address = 0; // the client, host order
    const SmtpSnapshot* settings = nullptr;
    const SmtpdLookups* lookups = &smtpd_system_lookups;
    const std::atomic<uint8_t>* state_byte = nullptr; // the server's state: non-zero ends the session
    uint32_t running_sessions = 1; // this one counted, when the greeting is chosen
    uint32_t max_text = SMTPD_MAX_TEXT;
    uint32_t auth_failure_delay_ms = 1000;
    uint32_t idle_seconds = 0; // 0: the settings' idle minutes
    bool sync = true;          // text, envelope and directory reach the disk before the 250
    ConsoleWindow* window = nullptr;
    // Called as the session ends, before its connection closes: a client that connects again at once
    // then finds the session's place free.
    void (*ended)(SmtpdSession* session) = nullptr;
    void* owner = nullptr; // for ended

    // Filled by the session.
    uint8_t state = SMTPD_IDLE;
    std::string helo;      // the HELO or EHLO argument; empty before the greeting
    bool ehlo = false;
    std::vector<std::string> host_names; // confirmed by their forward look-up
    bool names_looked_up = false;
    bool relay_permitted = false;
    bool listed = false; // on the DNS blocking list
    bool authenticated = false;
    int auth_failures = 0;
    uint32_t id = 0;       // of the pair being written, 0 none
    struct BufferedFile* envelope = nullptr;
    struct BufferedFile* text = nullptr;
    std::string sender, first_recipient;
    uint32_t recipients = 0;
    uint64_t text_bytes = 0;
    bool write_error = false;
    bool too_big = false;
    bool at_line_start = true; // the last piece of the text ended its line with CR LF
    bool in_line = false;      // a long text line goes on in the next piece
    bool login_mechanism = false; // AUTH LOGIN (else CRAM-MD5)
    std::string challenge, auth_user;
    std::string display; // the client as the log names it
    bool quit = false;
};

// The whole session: look-ups, greeting, commands, end. The connection is closed at the end and the
// unfinished pair, if any, removed.
void smtpd_session_run(SmtpdSession* session);
// The relay decision of the settings for a client (names confirmed, the address in host order).
bool smtpd_relay_permitted(const SmtpSnapshot& settings, const std::vector<std::string>& names, uint32_t address);

// ---- the listener

// The window of a session in its display slot while the console screen is on (rows 2-18, hotkey the
// digit "1" plus the slot); Alt+T there ends the session. Null without a screen or a slot.
ConsoleWindow* smtpd_session_window_open(int slot, const char* client);
// A received command line (or a line of the session's own) at the foot of the window, the older ones
// scrolled up.
void smtpd_session_window_line(ConsoleWindow* window, const char* text);
// The client in the window's first row, with its HELO name once it greeted.
void smtpd_session_window_client(ConsoleWindow* window, const char* text);
void smtpd_session_window_close(ConsoleWindow* window);

// Thread routine started by the mail-server controller.
void smtp_server_listener(void* unused);
// Sessions now running.
uint32_t smtpd_session_count();
