// The SMTP client session. Every reply goes through one mapping of its code to a result; every
// failure is logged once as main message 405 with the host and the message of its kind.
#include "mail/smtp/smtp.h"

#include "core/config/config.h"
#include "core/crypto/md5.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/mime/codecs.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Main messages of the client.
enum {
    // The texts are joined after MSG_ERROR_WITH by log_failure, except MSG_SESSION and
    // MSG_SESSION_ENDED: those two are the log format itself with the host as its one argument, so
    // they may hold no conversion but a single %s.
    MSG_ALT_T = 139,
    MSG_AUTH_REFUSED = 141,
    MSG_ERROR_WITH = 405,
    MSG_NO_REPLY = 406,
    MSG_CLOSING = 407,
    MSG_NOT_UNDERSTOOD = 408,
    MSG_REFUSED = 409,
    MSG_TRY_LATER = 410,
    MSG_NAME_NOT_ALLOWED = 411,
    MSG_UNEXPECTED = 412,
    MSG_SESSION = 413,
    MSG_CANNOT_CONNECT = 414,
    MSG_GREETING = 415,
    MSG_SESSION_ENDED = 416,
};

// The rest of a reply line longer than the line buffer is read and dropped, up to this much.
constexpr size_t MAX_DROPPED = 64 * 1024;

std::atomic<DialCallback> dial_callback{nullptr};

ProtoLogFunction log_of(const SmtpClientSession* s) {
    return s->log ? s->log : log_write;
}

// The host is read here, so a caller that clears s->host must do it after logging.
void log_failure(SmtpClientSession* s, int message) {
    log_of(s)(LOG_ERROR, "%s %s: %s.", main_message(MSG_ERROR_WITH), s->host.c_str(), main_message(message));
}

// The reader is detached too, so that bytes buffered from the old connection cannot be taken for
// replies on a new one. Host and state bits stay as they are.
void close_connection(SmtpClientSession* s) {
    net_close(&s->conn);
    net_line_reader_init(&s->reader, nullptr);
}

// Deadlines count in hundredths of a second: an allowance of 30 with a fixed part of 60 gives
// 9000, which is 90 seconds.
Deadline seconds_from_now(const SmtpClientSession* s, uint32_t fixed) {
    return deadline_make(int32_t((s->options.allowance + fixed) * 100));
}

int send_command(SmtpClientSession* s, uint32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sends without reading the reply, for EHLO: smtpc_open has to mark the capabilities as being read
// between the two steps.
int send_command(SmtpClientSession* s, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = proto_vsend_command(&s->conn, log_of(s), flags, seconds_from_now(s, s->options.command_seconds),
                                 format, args);
    va_end(args);
    if (rc != 0) close_connection(s);
    return rc;
}

// A command and its reply: the result, -4 when it could not be sent.
int command(SmtpClientSession* s, uint32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
int command(SmtpClientSession* s, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = proto_vsend_command(&s->conn, log_of(s), flags, seconds_from_now(s, s->options.command_seconds),
                                 format, args);
    va_end(args);
    if (rc != 0) {
        close_connection(s);
        return SMTPC_LOST;
    }
    return smtpc_read_reply(s, s->options.allowance + s->options.command_seconds);
}

enum { LINE_OK, LINE_NONE, LINE_ABORT, LINE_TOO_LONG };

// One whole reply line into the line buffer; the rest of a longer line is dropped.
int read_line(SmtpClientSession* s, Deadline end) {
    char scratch[512];
    size_t dropped = 0;
    bool cut = false;
    for (;;) {
        Deadline slice = end;
        if (s->window) slice = std::min(end, deadline_make(1)); // Alt+T looked at every 10 ms
        // The first piece goes to s->line, where the code and the start of the text must survive;
        // later pieces go to scratch, and only these count towards MAX_DROPPED.
        long n = cut ? net_read_line(&s->reader, scratch, sizeof scratch, slice)
                     : net_read_line(&s->reader, s->line, sizeof s->line, slice);
        if (n >= 0) {
            if (!s->reader.partial) return LINE_OK;
            if (cut && (dropped += size_t(n)) > MAX_DROPPED) return LINE_TOO_LONG;
            cut = true;
            continue;
        }
        // With a window, a timeout mostly means that one 10 ms slice has passed, so the loop goes
        // on until the real end. Another error from the reader ends the wait at once.
        if (n != NET_LINE_TIMEOUT || deadline_expired(end)) return LINE_NONE;
        if (net_abort_key_pressed(s->window)) return LINE_ABORT;
    }
}

// The tests stop at the first character that is no digit, so a line shorter than three characters
// is not read past its terminator.
bool starts_with_code(const char* line) {
    return isdigit(uint8_t(line[0])) && isdigit(uint8_t(line[1])) && isdigit(uint8_t(line[2]));
}

// Skips the code and its separator: "250-AUTH LOGIN CRAM-MD5" leaves "AUTH LOGIN CRAM-MD5" and
// yields both bits. The mechanisms are searched for with the space before them, in upper case, as
// servers may write them in either case.
uint8_t capability_of(const char* line) {
    if (strlen(line) < 4) return 0;
    const char* text = line + 4;
    if (strncasecmp(text, "8BITMIME", 8) == 0) return SMTPC_CAP_8BITMIME;
    if (strncasecmp(text, "AUTH", 4) != 0) return 0;
    std::string upper = text;
    for (char& c : upper)
        c = char(toupper(uint8_t(c)));
    uint8_t bits = 0;
    if (upper.find(" LOGIN") != std::string::npos) bits |= SMTPC_CAP_LOGIN;
    if (upper.find(" CRAM-MD5") != std::string::npos) bits |= SMTPC_CAP_CRAM_MD5;
    return bits;
}

// The result of a complete reply's code.
int map_code(SmtpClientSession* s, int code) {
    // Tested before the general 4yz case, which would keep the connection: after 421 the server is
    // closing it.
    if (code == 421) {
        log_failure(s, MSG_CLOSING);
        close_connection(s);
        return SMTPC_LOST;
    }
    // Three outcomes: 501 during the envelope refuses the mail but keeps the session; after EHLO
    // the code returns unlogged with the connection open, so that smtpc_open can try HELO;
    // elsewhere the dialogue is out of step and is closed.
    if (code >= 500 && code <= 504) {
        if ((s->state & SMTPC_ENVELOPE) && code == 501) {
            log_failure(s, MSG_REFUSED);
            return SMTPC_REFUSED;
        }
        if (s->state & SMTPC_EHLO_SENT) return SMTPC_PROTOCOL;
        log_failure(s, MSG_NOT_UNDERSTOOD);
        close_connection(s);
        return SMTPC_PROTOCOL;
    }
    if (code == 535) {
        log_failure(s, MSG_AUTH_REFUSED);
        return SMTPC_AUTH_REFUSED;
    }
    // Every other 5yz is final (554 is how a server refuses to relay), every other 4yz is for later.
    if (code == 553) {
        log_failure(s, MSG_NAME_NOT_ALLOWED);
        return SMTPC_REFUSED;
    }
    if (code >= 500 && code <= 599) {
        log_failure(s, MSG_REFUSED);
        return SMTPC_REFUSED;
    }
    if (code >= 400 && code <= 499) {
        log_failure(s, MSG_TRY_LATER);
        return SMTPC_TRANSIENT;
    }
    if (code == 334) return SMTPC_CONTINUE;
    // The caller learns only that the step succeeded, not which code came; s->last_code keeps
    // that. Any other code that gets this far, 252 for example, closes the connection below.
    if (code == 220 || code == 221 || code == 235 || code == 250 || code == 251 || code == 354) return SMTPC_OK;
    log_failure(s, MSG_UNEXPECTED);
    close_connection(s);
    return SMTPC_PROTOCOL;
}

// A server that closed a kept connection while it was idle (or said something unasked, as a 421
// before closing) cannot take the next mail.
bool still_open(SmtpClientSession* s) {
    // Bytes still in the reader belong to no command sent, so the next reply would be matched to
    // the wrong command.
    if (!s->conn || s->reader.end > s->reader.start) return false;
    // A deadline of 0 only polls. An idle server should have nothing to say, so readable means
    // either a closed connection or an unasked line.
    return (net_wait(s->conn, NET_READABLE, deadline_make(0)) & NET_READABLE) == 0;
}

// Ends an open that failed: the dialogue cannot go on, and a half-made session (not greeted, not
// authenticated) must not be taken for a kept one by the next open.
int open_failed(SmtpClientSession* s, int rc) {
    close_connection(s);
    return rc;
}

NetConnection* socket_connect(const char* hosts, uint16_t port, void* window, int* aborted) {
    int fd = -1;
    // A result of 1 is the user's abort, passed on separately so that smtpc_open logs the Alt+T
    // message and not a failed connect.
    int rc = sock_connect_any(&fd, window, hosts, port);
    *aborted = rc == 1;
    if (rc != 0) return nullptr;
    // The end of a text follows the text without a reply between: without this the dot line waits
    // for the server's delayed acknowledgement of the text, some 40 ms a mail.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return net_connection_from_socket(fd);
}

std::string base64(const void* data, size_t length) {
    // Four characters for each whole group of three bytes, and 8 more for a last partial group and
    // the terminator: 10 bytes get 20 places and need 17.
    std::vector<char> out(length / 3 * 4 + 8);
    base64_encode(data, length, out.data());
    return out.data();
}

// The server's challenge is hashed with the password as key, and the answer is "user digest" in
// base64, so the password itself is not sent.
int authenticate_cram_md5(SmtpClientSession* s, const char* user, const char* password) {
    if (command(s, 0, "AUTH CRAM-MD5") != SMTPC_CONTINUE) return open_failed(s, SMTPC_LOST);
    // The challenge follows "334 " in the reply that command() left in s->line; it must be decoded
    // before the next command overwrites that buffer.
    const char* cursor = strlen(s->line) > 4 ? s->line + 4 : "";
    std::vector<uint8_t> challenge(strlen(cursor) + 4);
    uint8_t* write = challenge.data();
    // Both pointers are moved on by the decoder, so the distance write has travelled is the
    // challenge's length.
    base64_decode(&cursor, &write);
    char digest[33];
    hmac_md5_hex(challenge.data(), size_t(write - challenge.data()), password, strlen(password), digest);
    std::string answer = std::string(user) + " " + digest;
    return command(s, PROTO_SECRET, "%s", base64(answer.data(), answer.size()).c_str());
}

// Expects 334 twice, after the command and after the user name; the prompts' wording is not looked
// at. Only the reply to the password gives the result.
int authenticate_login(SmtpClientSession* s, const char* user, const char* password) {
    if (command(s, 0, "AUTH LOGIN") != SMTPC_CONTINUE) return open_failed(s, SMTPC_LOST);
    if (command(s, PROTO_SECRET, "%s", base64(user, strlen(user)).c_str()) != SMTPC_CONTINUE)
        return open_failed(s, SMTPC_LOST);
    return command(s, PROTO_SECRET, "%s", base64(password, strlen(password)).c_str());
}

} // namespace

// Fills these three settings only; the port and the other time limits remain as the caller set
// them.
void smtpc_options_from_config(SmtpClientOptions* options) {
    options->allowance = g_config.idle_timeout_extra();
    options->connect_extra = g_config.connect_timeout_extra();
    options->dial = g_config.dial_up();
}

// Takes effect when smtpc_open next has to start the network; a network already up is not touched.
void smtpc_set_dial_callback(DialCallback callback) {
    dial_callback = callback;
}

// A line end would end the command and an angle bracket the path around the address. Length 0
// passes, which allows the empty sender "MAIL FROM:<>"; smtpc_envelope refuses empty recipients
// itself.
int smtp_address_acceptable(const char* address, size_t length) {
    if (!address || length > SMTPC_MAX_ADDRESS) return 0;
    for (size_t i = 0; i < length; i++)
        if (address[i] == '\r' || address[i] == '\n' || address[i] == 0 || address[i] == '<' || address[i] == '>')
            return 0;
    return 1;
}

int smtpc_read_reply(SmtpClientSession* s, uint32_t timeout_seconds) {
    if (!s->conn) return SMTPC_LOST;
    // SMTPC_CAP_READING is a marker set by smtpc_open, not a capability: it asks for the reply's
    // lines to be scanned, and the collected bits then replace it.
    bool ehlo = s->capabilities == SMTPC_CAP_READING;
    uint8_t collected = 0;
    int code = 0;
    for (int lines = 1;; lines++) {
        // The time limit starts anew for each line, so a long reply may take longer than
        // timeout_seconds in all.
        int r = read_line(s, deadline_make(int32_t(timeout_seconds * 100)));
        if (r == LINE_ABORT) {
            log_failure(s, MSG_ALT_T);
            close_connection(s);
            return SMTPC_LOST;
        }
        if (r == LINE_NONE) {
            log_failure(s, MSG_NO_REPLY);
            close_connection(s);
            return SMTPC_LOST;
        }
        log_of(s)(LOG_DETAIL, "R %s", s->line);
        if (r == LINE_TOO_LONG || !starts_with_code(s->line) || lines > SMTPC_MAX_REPLY_LINES) {
            if (ehlo) s->capabilities = collected;
            // While EHLO is being answered the connection stays open even after a malformed reply,
            // since HELO may still work.
            if (!(s->state & SMTPC_EHLO_SENT)) {
                log_failure(s, MSG_UNEXPECTED);
                close_connection(s);
            }
            return SMTPC_PROTOCOL;
        }
        code = (s->line[0] - '0') * 100 + (s->line[1] - '0') * 10 + (s->line[2] - '0');
        if (ehlo) collected |= capability_of(s->line);
        // Only "-" after the code announces another line; a bare "250" ends the reply as "250 OK"
        // does. The last line's code counts.
        if (s->line[3] != '-') break;
    }
    if (ehlo) s->capabilities = collected;
    s->last_code = code;
    return map_code(s, code);
}

int smtpc_open(SmtpClientSession* s, const char* hosts, const char* client_name, const char* user,
               const char* password) {
    if (!s->host.empty()) {
        // s->host holds the whole list as given, so the same hosts in another order count as a
        // different server.
        if (s->conn && strcasecmp(s->host.c_str(), hosts) == 0) {
            if (still_open(s)) return SMTPC_OK;
            close_connection(s); // closed by the server while idle: connect again
        }
        smtpc_quit(s);
    }
    // A failed connect or greeting clears the host but leaves this bit set: further opens return
    // SMTPC_LOST without trying until smtpc_quit clears it.
    if (s->state & SMTPC_IN_USE) return s->conn ? SMTPC_OK : SMTPC_LOST;
    s->capabilities = 0;
    s->host = hosts ? hosts : "";
    log_of(s)(LOG_DETAIL | LOG_CONSOLE, main_message(MSG_SESSION), s->host.c_str());
    s->state |= SMTPC_IN_USE;
    if (net_state() != 1) {
        net_start(s->options.connect_extra + 60, s->options.allowance + 60, s->options.dial, dial_callback.load());
        if (net_state() != 1) {
            s->host.clear();
            return SMTPC_NO_CONNECTION;
        }
    }
    int aborted = 0;
    s->conn = s->connect ? s->connect(s->host.c_str(), s->options.port, s->window, &aborted)
                         : socket_connect(s->host.c_str(), s->options.port, s->window, &aborted);
    if (!s->conn) {
        log_failure(s, aborted ? MSG_ALT_T : MSG_CANNOT_CONNECT);
        s->host.clear();
        return SMTPC_NO_CONNECTION;
    }
    net_line_reader_init(&s->reader, s->conn);
    int rc = smtpc_read_reply(s, s->options.allowance + s->options.greeting_seconds);
    if (rc != SMTPC_OK) {
        log_failure(s, MSG_GREETING);
        s->host.clear();
        return open_failed(s, rc);
    }
    const char* name = client_name && *client_name ? client_name : "localhost";
    // Must be set before the reply is read, as it makes map_code spare the connection on codes 500
    // to 504.
    s->state |= SMTPC_EHLO_SENT;
    if (send_command(s, 0, "EHLO %s", name) != 0) {
        s->state &= uint8_t(~SMTPC_EHLO_SENT);
        return SMTPC_LOST;
    }
    s->capabilities = SMTPC_CAP_READING;
    rc = smtpc_read_reply(s, s->options.allowance + s->options.command_seconds);
    s->state &= uint8_t(~SMTPC_EHLO_SENT);
    if (rc == SMTPC_PROTOCOL) {
        s->capabilities = 0;
        // SMTPC_PROTOCOL also comes from an unexpected code, after which map_code has closed the
        // connection and HELO cannot be sent.
        if (!s->conn) return SMTPC_LOST;
        rc = command(s, 0, "HELO %s", name);
        return rc == SMTPC_OK ? rc : open_failed(s, rc);
    }
    if (rc != SMTPC_OK) return open_failed(s, rc);
    // Without a user, or when the server offers neither mechanism, the session goes on without a
    // log-in.
    if (!user || !*user || !(s->capabilities & (SMTPC_CAP_LOGIN | SMTPC_CAP_CRAM_MD5))) return SMTPC_OK;
    // AUTH LOGIN sends the password only base64-encoded: CRAM-MD5 whenever the server offers it.
    rc = (s->capabilities & SMTPC_CAP_CRAM_MD5) ? authenticate_cram_md5(s, user, password ? password : "")
                                                : authenticate_login(s, user, password ? password : "");
    memset(s->line, 0, sizeof s->line); // the work area held the challenge
    return rc == SMTPC_OK ? rc : open_failed(s, rc);
}

// One mail goes to all recipients or to none: the first refused one stops the sequence before
// DATA, and the RSET that starts the next envelope discards what the server had accepted.
int smtpc_envelope(SmtpClientSession* s, const char* sender_user, const char* sender_domain,
                   const char* recipient, const char* const* further) {
    s->state |= SMTPC_ENVELOPE;
    int rc = SMTPC_OK;
    std::string sender = sender_user ? sender_user : "";
    if (sender_domain && *sender_domain) sender += std::string("@") + sender_domain;
    std::vector<const char*> recipients = {recipient};
    for (const char* const* r = further; r && *r; r++)
        recipients.push_back(*r);
    if (!s->conn) {
        rc = SMTPC_LOST;
    } else {
        // All addresses are checked before anything is sent, so a bad one costs no dialogue and
        // leaves the connection usable.
        bool safe = smtp_address_acceptable(sender.data(), sender.size());
        for (const char* r : recipients)
            safe = safe && r && *r && smtp_address_acceptable(r, strlen(r));
        if (!safe) {
            log_failure(s, MSG_NAME_NOT_ALLOWED);
            rc = SMTPC_REFUSED;
        }
    }
    // Only a lost connection matters here; for other results the reply to MAIL FROM decides.
    if (rc == SMTPC_OK && command(s, 0, "RSET") == SMTPC_LOST) rc = SMTPC_LOST;
    if (rc == SMTPC_OK) rc = command(s, 0, "MAIL FROM:<%s>", sender.c_str());
    for (size_t i = 0; rc == SMTPC_OK && i < recipients.size(); i++)
        rc = command(s, 0, "RCPT TO:<%s>", recipients[i]);
    s->state &= uint8_t(~SMTPC_ENVELOPE);
    if (rc == SMTPC_OK) rc = command(s, 0, "DATA");
    if (rc == SMTPC_OK) {
        // The text starts at the beginning of a line, so an empty one needs only the dot line in
        // smtpc_end_data.
        s->tail[0] = '\r';
        s->tail[1] = '\n';
    }
    if (rc == SMTPC_LOST) close_connection(s);
    return rc;
}

// Sends the bytes unchanged, without doubling leading dots or converting line ends, so the text
// must arrive ready for transmission. It may come in several pieces.
int smtpc_send_text(SmtpClientSession* s, const void* text, size_t length) {
    if (!s->conn) return SMTPC_LOST;
    if (net_send_all(s->conn, text, length, seconds_from_now(s, s->options.command_seconds)) != 0) {
        close_connection(s);
        return -1;
    }
    const char* p = static_cast<const char*>(text);
    // The last two bytes are tracked across pieces: "a\r" followed by "\n" shifts the tail to CR
    // LF, so the line counts as ended. An empty piece leaves the tail alone.
    if (length >= 2) {
        s->tail[0] = p[length - 2];
        s->tail[1] = p[length - 1];
    } else if (length == 1) {
        s->tail[0] = s->tail[1];
        s->tail[1] = p[0];
    }
    return 0;
}

int smtpc_end_data(SmtpClientSession* s) {
    if (!s->conn) return SMTPC_LOST;
    // After a text that ended its line the dot line alone: the 5-byte form would add an empty line.
    bool line_ended = s->tail[0] == '\r' && s->tail[1] == '\n';
    const char* end = line_ended ? ".\r\n" : "\r\n.\r\n";
    if (net_send_all(s->conn, end, strlen(end), seconds_from_now(s, s->options.command_seconds)) != 0) {
        close_connection(s);
        return SMTPC_LOST;
    }
    // This reply tells whether the server took the mail, and it has a time limit of its own,
    // end_seconds.
    return smtpc_read_reply(s, s->options.allowance + s->options.end_seconds);
}

int smtpc_rset(SmtpClientSession* s) {
    if (!s->conn) return SMTPC_LOST;
    return command(s, 0, "RSET");
}

void smtpc_quit(SmtpClientSession* s) {
    s->state &= uint8_t(~SMTPC_IN_USE);
    if (s->conn) {
        // The connection is tested again because a reply to RSET can close it with a result other
        // than SMTPC_LOST.
        if (command(s, 0, "RSET") != SMTPC_LOST && s->conn) command(s, 0, "QUIT");
        close_connection(s);
        log_of(s)(LOG_DETAIL | LOG_CONSOLE, main_message(MSG_SESSION_ENDED), s->host.c_str());
    }
    s->host.clear();
    s->capabilities = 0;
    memset(s->line, 0, sizeof s->line);
}

// Deletes the session, so it must have been made with new and not be used afterwards; null is
// accepted.
void smtpc_task_cleanup(void* session) {
    if (!session) return;
    SmtpClientSession* s = static_cast<SmtpClientSession*>(session);
    smtpc_quit(s);
    delete s;
}
