// The NNTP client of the news tasks: one command line, one reply, a small result code. Listings and
// articles are received into files. A session belongs to a kind slot of the task runner, connects
// once in its life and is reused by later tasks of the slot while they address the same host.
#pragma once

#include "core/net/socket.h"
#include "mail/smtp/proto.h"
#include "mail/smtp/smtp.h"

#include <cstdint>
#include <string>

struct BufferedFile;
struct ConsoleWindow;
struct NewsServer;

enum {
    NNTP_OK = 0,
    NNTP_NO_POSTING = -1,    // POST on a server that allows none, or 440 to the article
    NNTP_NO_PERMISSION = -2, // 502 to XOVER
    NNTP_LOST = -3,          // send or receive failed, time-out, Alt+T, no socket, log-in refused
    NNTP_NO_ARTICLE = -4,    // 423 or 430
    NNTP_POST_FAILED = -5,   // 441 to the article, for another reason than below
    NNTP_NOT_STORED = -6,    // the body could not be written to its file
    NNTP_NO_GROUP = -7,      // 411 to GROUP
    NNTP_REJECTED = -8,      // 441 437: the server refuses the article for good
    NNTP_DUPLICATE = -9,     // 441 435: the server has the article already
    NNTP_UNEXPECTED = -256,
};

enum : uint8_t { NNTP_POSTING_ALLOWED = 0x01, NNTP_ATTEMPTED = 0x02 };
enum { NNTP_LINE_SIZE = 4096, NNTP_PORT = 119 };

struct NntpSession {
    ConsoleWindow* window = nullptr; // its Alt+T aborts a wait
    NetConnection* conn = nullptr;
    std::string host;
    std::string group; // the group the server has selected, "" none
    char line[NNTP_LINE_SIZE] = {};
    int32_t code = 0;             // of the last reply
    uint32_t timeout_seconds = 120;
    uint32_t listing_lines = 0;   // of the last listing
    uint8_t flags = 0;            // NNTP_*
    bool at_line_start = false;   // the last byte of the article sent so far was a line feed
    NetLineReader reader{};
    ProtoLogFunction log = nullptr;        // null: the main log
    SmtpConnectFunction connect = nullptr; // null: the socket layer
    uint32_t connect_extra = 0;            // seconds added to the network's time-outs when it is started here
    uint32_t idle_extra = 0;
    int dial = 0;
};

// The news server's connection fields. The host list is the NNTP block's server list, or the host
// text at byte 1 when that is empty; a host may carry ":port".
std::string nntp_server_hosts(const NewsServer* server);
// The time-out from the server: at least 30 seconds, 120 when none is set.
uint32_t nntp_server_timeout(const NewsServer* server);
// The dial-up connect function handed to net_start when the client starts the network (tavw's).
void nntp_set_dial_callback(DialCallback callback);
void nntp_options_from_config(NntpSession* session);

// "S %s" logged (AUTHINFO PASS with its argument masked), CR LF appended, sent whole. 0 or -3.
int nntp_send_command(NntpSession* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One reply line into session->line within the time-out ("R %s" logged), its code stored. A line
// longer than the buffer is cut and its rest read and dropped. 0 or -3.
int nntp_read_reply(NntpSession* session);
// 1 newly connected with posting allowed, 0 newly connected without, or the open connection to the
// same host reused; -3 on failure (also for a second connection in the life of a session).
int nntp_connect(NntpSession* session, const NewsServer* server);
// QUIT when connected, the socket closed. The session may be deleted afterwards.
void nntp_quit(NntpSession* session);
// "GROUP %s": 0, -7, -256, -3.
int nntp_group(NntpSession* session, const char* group);
// Selects the group and writes the listing of the articles above *mark into the file, open for
// reading and writing (overview
// lines, or "number subject" when the server knows no XOVER). The line count (0 none) or a code.
// *mark is lowered when the group was renumbered below it, and set to the group's end for a
// negative mark with nothing to list.
int nntp_overview(NntpSession* session, BufferedFile* out, const char* group, int32_t* mark);
// part 0 ARTICLE, 1 HEAD, 2 BODY of the article number (text) into the file: 0, -4, -6, -256, -3.
int nntp_fetch(NntpSession* session, BufferedFile* out, int part, const char* number);
// "POST" answered 340: 0; -1 when the server allows no posting (nothing sent), -3, -256.
int nntp_post(NntpSession* session);
int nntp_send_raw(NntpSession* session, const void* data, size_t length);
// The article's end line and the reply: 0 (240), -1 (440), -8, -9, -5 (441), -256, -3.
int nntp_post_end(NntpSession* session);
