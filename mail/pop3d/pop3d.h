// The POP3 server of the local mail users (the listener thread, one session per connection over a
// NetConnection, the POP3 log), and the two small responders beside it: finger, which tells about a
// local mail user, and ident, which answers every query with the one configured user id.
#pragma once

#include "core/config/mailserver.h"
#include "core/config/mailusers.h"
#include "core/net/connection.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct ConsoleWindow;
struct MailUserRecord;
struct Pop3Snapshot;

// ---- texts

// Message n of section 5 (log and status texts), 6 (replies) and 9 (finger replies); a text tav.dat
// lacks is taken from the program's own copy.
const char* pop3d_message(uint32_t n);
const char* pop3d_reply_text(uint32_t n);
const char* finger_text(uint32_t n);
void pop3d_texts_reload();

// "+OK " or "-ERR " and the text, into the buffer.
void reply_ok(std::string* buffer, const char* text);
void reply_err(std::string* buffer, const char* text);

// ---- the POP3 log

// Level bits of pop3_log (0 writes the text as it stands); the line character is "*>=<#!]" by the
// lowest bit set.
enum : uint32_t {
    POP3_LOG_SESSION = 0x100, // "*" session start and end
    POP3_LOG_LOGIN = 0x200,   // ">" log-in results, USER and PASS lines
    POP3_LOG_COMMAND = 0x400, // "=" every received line
    POP3_LOG_RETR = 0x800,    // "<"
    POP3_LOG_DELE = 0x1000,   // "#"
    POP3_LOG_ERROR = 0x2000,  // "!"
    POP3_LOG_REPLY = 0x4000,  // "]" every reply sent
};
// printf-style, at most 1024 characters, written as one piece when the level is 0 or meets the log
// mask of the POP3 settings and a log path is set.
void pop3_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The daily job: the POP3 log trimmed to its configured size.
void pop3_log_trim(void* unused);

// ---- sessions

enum : uint8_t {
    POP3D_AUTHORIZATION = 0,
    POP3D_TRANSACTION = 1,
    POP3D_QUIT_TRANSACTION = 2, // QUIT given after log-in: commit, reply, end
    POP3D_QUIT_AUTHORIZATION = 3,
};

enum : int { POP3D_MAX_FAILURES = 3 }; // the third failed log-in ends the session

struct Pop3dSession {
    NetConnection* conn = nullptr;
    uint32_t address = 0; // the client, host order
    const Pop3Snapshot* settings = nullptr;
    const std::atomic<uint8_t>* state_byte = nullptr; // the server's state: non-zero ends the session
    uint32_t running_sessions = 1;                     // this one counted
    uint32_t failure_delay_ms = 1000;
    uint32_t idle_seconds = 0; // 0: the settings' idle minutes
    std::string host;          // the server's host name: the greeting, QUIT, the APOP time stamp
    uint32_t sequence = 0;     // 0: the next of the server's counter
    int64_t start_time = 0;    // 0: now
    ConsoleWindow* window = nullptr;
    // Called as the session ends, before its connection closes.
    void (*ended)(Pop3dSession* session) = nullptr;
    void* owner = nullptr;

    // Filled by the session.
    uint8_t state = POP3D_AUTHORIZATION;
    std::string stamp;   // "<seq.time@host>"
    std::string display; // the client as the log names it
    std::string user_name;
    MailUserRecord* user = nullptr;
    std::vector<MailboxIndexEntry> entries;
    std::vector<uint64_t> range_start, range_end; // kind 3: each message's bytes in the mailbox file
    bool deletions = false; // a commit is pending
    bool changed = false;   // an unread bit was cleared
    int failures = 0;
    std::string reply; // the reply being built, sent with CR LF
    bool quit = false;
};

// The whole session: greeting, commands, commit after QUIT, end. The connection is closed at the end
// and the user released.
void pop3d_session_run(Pop3dSession* session);

// Thread routine started by the mail-server controller.
void pop3_server_listener(void* unused);
uint32_t pop3d_session_count();

// ---- finger and ident

// Thread routine started by the mail-server controller: one query per connection.
void finger_server_thread(void* unused);
// The answer to one finger query (without its line end) under the reply options.
std::string finger_answer(const char* query, uint16_t options);

// Thread routine started by the program and the server screen with a heap copy of the user id, which
// it frees. Only one runs: a second start ends the first. Setting ident_stop_flag ends it; at its end
// it sets the flag.
void ident_server_thread(void* user_id_copy);
// The answer to one ident query (without its line end), CR LF included.
std::string ident_answer(const char* query, const char* user_id);
// The port the ident responder listens on (113; tests take a free one).
void ident_set_port(uint16_t port);

// How long finger and ident wait for the one query line (10 s; tests shorten it).
void responders_set_read_timeout_ms(int ms);
