// The POP3 client: log-in with USER and PASS or with APOP, the message count and sizes, the head of a
// message with TOP (RETR when the server refuses TOP), whole messages with RETR into a file under a
// progress line, deletion and QUIT. For servers that commit deletions only at QUIT the session logs
// in again every interval; message numbers given by the caller stay those of the first log-in, and
// the client subtracts the messages that a confirmed reconnection removed.
#pragma once

#include "core/console/progress.h"
#include "core/net/socket.h"
#include "mail/smtp/proto.h"
#include "mail/smtp/smtp.h"

#include <cstdint>
#include <string>

struct BufferedFile;
struct ConsoleWindow;
struct MailAccount;

enum {
    POP3C_OK = 0,
    POP3C_NO_CONNECTION = -1,    // no network, no host reached, no greeting
    POP3C_LOST = -2,             // connection lost, send failure, time-out, Alt+T, a reconnection that failed
    POP3C_USER_REFUSED = -3,
    POP3C_PASSWORD_REFUSED = -4, // PASS or APOP
    POP3C_LIST_REFUSED = -5,     // STAT or LIST refused or unreadable
    POP3C_REFUSED = -6,          // RETR or DELE refused
    POP3C_NOT_STORED = -7,       // the body could not be written, or was skipped with Alt+S
};

enum : uint8_t {
    POP3C_RECONNECT = 0x01, // log in again every interval
    POP3C_APOP = 0x02,
};

enum { POP3C_LINE_SIZE = 4096 };

// The account's POP3 fields (pop3c_account_of).
struct Pop3Account {
    std::string hosts; // ", "-separated; a host may carry ":port"
    std::string user;
    std::string password;
    uint8_t flags = 0;              // POP3C_*
    uint8_t interval_minutes = 0;   // of the periodic reconnection
    MailAccount* record = nullptr;  // marked "logged in during this cycle"; may be null
};
void pop3c_account_of(MailAccount* account, Pop3Account* out);

struct Pop3ClientOptions {
    uint32_t allowance = 0;     // extra seconds of every time-out
    uint32_t connect_extra = 0; // extra seconds of the connect time-out, for starting the network
    int dial = 0;
    uint16_t port = 110;
    uint32_t reply_seconds = 60;
};
void pop3c_options_from_config(Pop3ClientOptions* options);
// The dial-up connect function handed to net_start when the client starts the network (tavw's).
void pop3c_set_dial_callback(DialCallback callback);

// Sessions states: what the server is in.
enum : uint8_t { POP3C_CLOSED, POP3C_AUTHORIZATION, POP3C_TRANSACTION };

struct Pop3ClientSession {
    NetConnection* conn = nullptr;
    ConsoleWindow* window = nullptr; // watched for Alt+T and Alt+S; the progress line is drawn in it
    std::string host;
    char line[POP3C_LINE_SIZE] = {}; // the last reply line
    Deadline reconnect_at = 0;
    Pop3Account account;
    uint32_t deleted = 0;       // since the last (re)log-in
    uint32_t offset = 0;        // removed by earlier reconnections, subtracted from every number
    uint32_t message_size = 0;  // from the last LIST, 0 unknown
    int32_t count = -1;         // from the last STAT, -1 unknown
    ProgressLine progress;
    uint8_t top_allowed = 0;
    uint8_t state = POP3C_CLOSED;
    NetLineReader reader{};
    ProtoLogFunction log = nullptr; // null: the main log
    Pop3ClientOptions options;
    SmtpConnectFunction connect = nullptr; // null: the socket layer
};

int pop3c_login(Pop3ClientSession* session, const Pop3Account* account);
// The message count, or a negative code; the total size is stored when asked for.
int pop3c_stat(Pop3ClientSession* session, uint32_t* total_size);
// 0 with the message's size in session->message_size.
int pop3c_list(Pop3ClientSession* session, int number);
// 0 the head (header and 7 lines) was written, 1 the whole message was (TOP refused), or negative.
int pop3c_top(Pop3ClientSession* session, int number, BufferedFile* out);
int pop3c_retr(Pop3ClientSession* session, int number, BufferedFile* out);
int pop3c_dele(Pop3ClientSession* session, int number);
// 0 when the server confirmed; the connection is closed in every case.
int pop3c_quit(Pop3ClientSession* session);
