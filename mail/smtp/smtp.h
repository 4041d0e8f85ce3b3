// The SMTP client that every mail the system sends leaves through: a session connects to the first
// reachable host of a list, greets with EHLO (HELO when EHLO is not understood), authenticates with
// CRAM-MD5 or else LOGIN when the server offers it, and sends envelopes and texts. A session may stay
// open between tasks for the same host. Replies are read whole under a deadline, watching the session
// window for Alt+T; every result is one of the SMTPC_* codes.
#pragma once

#include "core/net/socket.h"
#include "mail/smtp/proto.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum {
    SMTPC_OK = 0,             // 220, 221, 235, 250, 251, 354
    SMTPC_NO_CONNECTION = -1, // no network, no host reached
    SMTPC_PROTOCOL = -2,      // a line without a code, a code out of place, 500-504 (EHLO: not understood)
    SMTPC_LOST = -4,          // connection lost, time-out, 421, Alt+T
    SMTPC_TRANSIENT = -5,     // every 4yz but 421: try again later
    SMTPC_REFUSED = -6,       // every 5yz but 500-504 and 535, 501 to an address, an unsafe address
    SMTPC_CONTINUE = -7,      // 334
    SMTPC_AUTH_REFUSED = -8,  // 535
};

enum : uint8_t {
    SMTPC_CAP_LOGIN = 0x01,
    SMTPC_CAP_CRAM_MD5 = 0x02,
    SMTPC_CAP_8BITMIME = 0x04,
    SMTPC_CAP_READING = 0xFF, // while the EHLO reply is read
};

enum : uint8_t {
    SMTPC_IN_USE = 0x01,
    SMTPC_EHLO_SENT = 0x02, // a refused EHLO is no error: HELO follows
    SMTPC_ENVELOPE = 0x04,  // a 501 refuses an address
};

enum { SMTPC_LINE_SIZE = 4096, SMTPC_MAX_REPLY_LINES = 100, SMTPC_MAX_ADDRESS = 254 };

// Settings from the general configuration (smtpc_options_from_config); tests shorten the fixed parts.
struct SmtpClientOptions {
    uint32_t allowance = 0;       // extra seconds of every time-out (the idle time-out's extra seconds)
    uint32_t connect_extra = 0;   // extra seconds of the connect time-out, for starting the network
    int dial = 0;                 // the network is started with dial-up
    uint16_t port = 25;           // unless a host text gives ":port"
    uint32_t greeting_seconds = 90;
    uint32_t command_seconds = 60;
    uint32_t end_seconds = 120; // the reply to the end of the text
};
void smtpc_options_from_config(SmtpClientOptions* options);
// The dial-up connect function handed to net_start when the client starts the network (tavw's).
void smtpc_set_dial_callback(DialCallback callback);

// Makes the connection to the first host of the list that answers; *aborted is set for Alt+T.
using SmtpConnectFunction = NetConnection* (*)(const char* hosts, uint16_t port, void* window, int* aborted);

struct SmtpClientSession {
    NetConnection* conn = nullptr;    // null when not connected
    void* window = nullptr;           // watched for Alt+T; given to the connect step
    std::string host;                 // the host list connected to; empty: none remembered
    char line[SMTPC_LINE_SIZE] = {};  // the last reply line; also the work area of AUTH
    ProtoLogFunction log = nullptr;   // null: the main log
    int32_t last_code = 0;
    uint8_t capabilities = 0;
    uint8_t state = 0;
    NetLineReader reader{};
    char tail[2] = {'\r', '\n'}; // the last two bytes of the text sent so far
    SmtpClientOptions options;
    SmtpConnectFunction connect = nullptr; // null: the socket layer
};

// 1 when the address may go between "<" and ">": at most 254 characters, no CR, LF, NUL, "<" or ">".
int smtp_address_acceptable(const char* address, size_t length);

// Connects (or keeps the open connection to the same host list, after making sure the server has not
// closed it while idle), greets and authenticates when user is not empty.
int smtpc_open(SmtpClientSession* session, const char* hosts, const char* client_name, const char* user,
               const char* password);
// RSET, MAIL FROM:<user@domain> (an empty domain: the user text is the whole address, "" the null
// sender), RCPT TO for the recipient and each of further (null-ended, may be null), DATA: 0 when the
// server waits for the text.
int smtpc_envelope(SmtpClientSession* session, const char* sender_user, const char* sender_domain,
                   const char* recipient, const char* const* further);
// Text as it stands (CR LF lines, dots already doubled): 0, -4 not connected, -1 the send failed.
int smtpc_send_text(SmtpClientSession* session, const void* text, size_t length);
// The end of the text: "." CR LF when the text ended its line, else CR LF "." CR LF.
int smtpc_end_data(SmtpClientSession* session);
int smtpc_rset(SmtpClientSession* session);
// RSET and QUIT when connected, then closed; the host is forgotten and the in-use mark cleared.
void smtpc_quit(SmtpClientSession* session);
int smtpc_read_reply(SmtpClientSession* session, uint32_t timeout_seconds);

// The cleanup of the session that a send task of kind 2 keeps in its kind slot: quit and free.
void smtpc_task_cleanup(void* session);
