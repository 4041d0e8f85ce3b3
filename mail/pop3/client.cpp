// The POP3 client session. Every command goes through one table that says in which state it may be
// sent, what a refusal means and whether a refusal ends the session; every failure is logged once as
// main message 417 with the host and the message of its kind.
#include "mail/pop3/pop3c.h"

#include "core/config/config.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/mime/dot_body.h"
#include "mail/smtp/account_fields.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

enum {
    MSG_ALT_T = 139,
    MSG_ABORTED = 266,
    MSG_SKIPPED = 267,
    MSG_ERROR_WITH = 417,
    MSG_RECONNECT_FAILED = 418,
    MSG_NO_REPLY = 419,
    MSG_GREETING = 420,
    MSG_NO_STAMP = 421,
    MSG_USER_REFUSED = 422,
    MSG_PASSWORD_REFUSED = 423,
    MSG_LIST_REFUSED = 424,
    MSG_TITLE_SIZE = 425,
    MSG_TITLE = 426,
};

// The rest of a reply line longer than the line buffer is read and dropped, up to this much.
constexpr size_t MAX_DROPPED = 64 * 1024;
// The head that TOP asks for: the header and this many body lines.
constexpr int TOP_LINES = 7;

enum Command : int { USER, PASS, APOP, STAT, LIST, TOP, RETR, DELE, QUIT };

struct CommandRule {
    const char* name;
    uint8_t state;       // the state the command needs
    int refused;         // the result of a negative reply
    int message;         // logged for a negative reply; 0 none
    bool quit_on_refusal; // the session cannot go on: QUIT, close
};

const CommandRule rules[] = {
    [USER] = {"USER", POP3C_AUTHORIZATION, POP3C_USER_REFUSED, MSG_USER_REFUSED, true},
    [PASS] = {"PASS", POP3C_AUTHORIZATION, POP3C_PASSWORD_REFUSED, MSG_PASSWORD_REFUSED, true},
    [APOP] = {"APOP", POP3C_AUTHORIZATION, POP3C_PASSWORD_REFUSED, MSG_PASSWORD_REFUSED, true},
    [STAT] = {"STAT", POP3C_TRANSACTION, POP3C_LIST_REFUSED, MSG_LIST_REFUSED, true},
    [LIST] = {"LIST", POP3C_TRANSACTION, POP3C_LIST_REFUSED, MSG_LIST_REFUSED, true},
    [TOP] = {"TOP", POP3C_TRANSACTION, POP3C_REFUSED, 0, false},
    [RETR] = {"RETR", POP3C_TRANSACTION, POP3C_REFUSED, 0, false},
    [DELE] = {"DELE", POP3C_TRANSACTION, POP3C_REFUSED, 0, false},
    [QUIT] = {"QUIT", POP3C_AUTHORIZATION, POP3C_LOST, 0, false},
};

std::atomic<DialCallback> dial_callback{nullptr};

ProtoLogFunction log_of(const Pop3ClientSession* s) {
    return s->log ? s->log : log_write;
}

void log_failure(Pop3ClientSession* s, int message) {
    log_of(s)(LOG_ERROR, "%s %s: %s.", main_message(MSG_ERROR_WITH), s->host.c_str(), main_message(message));
}

void close_connection(Pop3ClientSession* s) {
    net_close(&s->conn);
    net_line_reader_init(&s->reader, nullptr);
    s->state = POP3C_CLOSED;
}

uint32_t reply_seconds(const Pop3ClientSession* s) {
    return s->options.allowance + s->options.reply_seconds;
}

Deadline reply_deadline(const Pop3ClientSession* s) {
    return deadline_make(int32_t(reply_seconds(s) * 100));
}

enum Reply { POSITIVE, NEGATIVE, LOST, ABORTED };

// One reply line into the line buffer (the rest of a longer one dropped): positive when it begins
// "+OK". A time-out, a lost connection or Alt+T closes the session.
Reply read_reply(Pop3ClientSession* s) {
    if (!s->conn) return LOST;
    Deadline end = reply_deadline(s);
    char scratch[512];
    size_t dropped = 0;
    bool cut = false;
    for (;;) {
        Deadline slice = s->window ? std::min(end, deadline_make(1)) : end; // Alt+T looked at every 10 ms
        long n = cut ? net_read_line(&s->reader, scratch, sizeof scratch, slice)
                     : net_read_line(&s->reader, s->line, sizeof s->line, slice);
        if (n >= 0) {
            if (cut && (dropped += size_t(n)) > MAX_DROPPED) {
                log_failure(s, MSG_NO_REPLY);
                close_connection(s);
                return LOST;
            }
            if (s->reader.partial) {
                cut = true;
                continue;
            }
            break;
        }
        if (n == NET_LINE_TIMEOUT && !deadline_expired(end)) {
            if (net_abort_key_pressed(s->window)) {
                log_failure(s, MSG_ALT_T);
                close_connection(s);
                return ABORTED;
            }
            continue;
        }
        log_failure(s, MSG_NO_REPLY);
        close_connection(s);
        return LOST;
    }
    log_of(s)(LOG_DETAIL, "R %s", s->line);
    return strncmp(s->line, "+OK", 3) == 0 ? POSITIVE : NEGATIVE;
}

// Sends a command without reading its reply: 0, or -2 (closed).
int send_only(Pop3ClientSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int send_only(Pop3ClientSession* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = proto_vsend_command(&s->conn, log_of(s), 0, reply_deadline(s), format, args);
    va_end(args);
    if (rc != 0) {
        close_connection(s);
        return POP3C_LOST;
    }
    return 0;
}

// The command kind's line (format after its name) and its reply, as the table says: 0 positive, the
// kind's refusal code, or -2.
int exchange(Pop3ClientSession* s, Command kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
int exchange(Pop3ClientSession* s, Command kind, const char* format, ...) {
    const CommandRule& rule = rules[kind];
    if (!s->conn || s->state < rule.state) return POP3C_LOST;
    char args[PROTO_MAX_LINE];
    va_list a;
    va_start(a, format);
    vsnprintf(args, sizeof args, format, a);
    va_end(a);
    if (send_only(s, "%s%s%s", rule.name, *args ? " " : "", args) != 0) return POP3C_LOST;
    Reply r = read_reply(s);
    if (r == LOST || r == ABORTED) return POP3C_LOST;
    if (r == POSITIVE) return 0;
    if (rule.quit_on_refusal) {
        int sent = send_only(s, "QUIT");
        if (rule.message) log_failure(s, rule.message);
        close_connection(s);
        if (sent != 0) return POP3C_LOST;
    }
    return rule.refused;
}

NetConnection* socket_connect(const char* hosts, uint16_t port, void* window, int* aborted) {
    int fd = -1;
    int rc = sock_connect_any(&fd, window, hosts, port);
    *aborted = rc == 1;
    if (rc != 0) return nullptr;
    return net_connection_from_socket(fd);
}

// A number the server sent: decimal digits only, within limit. 1 with the value, else 0.
int parse_number(const char** cursor, uint64_t limit, uint64_t* value) {
    const char* p = *cursor;
    if (!isdigit((unsigned char)*p)) return 0;
    uint64_t v = 0;
    for (; isdigit((unsigned char)*p); p++) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > limit) return 0;
    }
    *cursor = p;
    *value = v;
    return 1;
}

// The APOP time stamp of the greeting: from the first "<" up to and including the first ">".
std::string apop_stamp(const char* greeting) {
    const char* open = strchr(greeting, '<');
    if (!open) return "";
    const char* close = strchr(open, '>');
    if (!close) return "";
    return std::string(open, size_t(close - open + 1));
}

// The number the server knows for a caller's number.
int corrected(const Pop3ClientSession* s, int number) {
    return number - int(s->offset);
}

// Before RETR and DELE: the periodic reconnection when it is due. The numbers shift only when the
// server confirmed the QUIT and the count after the new log-in shows every deletion committed; a
// server that may have deleted nothing must not have the next DELE remove an unread mail.
int reconnect_if_due(Pop3ClientSession* s) {
    if (!s->conn) return POP3C_LOST;
    if (!(s->account.flags & POP3C_RECONNECT) || !deadline_expired(s->reconnect_at)) return 0;
    uint32_t deleted = s->deleted, offset = s->offset;
    int32_t before = s->count;
    Pop3Account account = s->account;
    int quit = pop3c_quit(s);
    int rc = pop3c_login(s, &account);
    if (rc == 0 && deleted > 0) {
        int now = quit == 0 && before >= 0 ? pop3c_stat(s, nullptr) : -1;
        if (now < 0 || int64_t(now) + deleted != before) rc = POP3C_LOST;
    }
    if (rc != 0) {
        log_failure(s, MSG_RECONNECT_FAILED);
        if (s->conn) pop3c_quit(s);
        return POP3C_LOST;
    }
    s->offset = offset + deleted;
    return 0;
}

} // namespace

void pop3c_account_of(MailAccount* account, Pop3Account* out) {
    MailAccountTransport t = mail_account_transport(account);
    out->hosts = mail_account_text(t.pop3_hosts(), t.pop3_hosts_size);
    out->user = mail_account_text(t.pop3_user(), t.pop3_user_size);
    out->password = mail_account_text(t.pop3_password(), t.pop3_password_size);
    out->flags = uint8_t((t.pop3_reconnect() ? POP3C_RECONNECT : 0) | (t.pop3_apop() ? POP3C_APOP : 0));
    out->interval_minutes = t.pop3_interval();
    out->record = account;
}

void pop3c_set_dial_callback(DialCallback callback) {
    dial_callback = callback;
}

void pop3c_options_from_config(Pop3ClientOptions* options) {
    options->allowance = g_config.idle_timeout_extra();
    options->connect_extra = g_config.connect_timeout_extra();
    options->dial = g_config.dial_up();
}

int pop3c_login(Pop3ClientSession* s, const Pop3Account* account) {
    if (!s || !account) return POP3C_NO_CONNECTION;
    if (s->conn) close_connection(s);
    s->host = account->hosts;
    if (net_state() != 1) {
        net_start(s->options.connect_extra + 60, s->options.allowance + 60, s->options.dial, dial_callback.load());
        if (net_state() != 1) return POP3C_NO_CONNECTION;
    }
    int aborted = 0;
    s->conn = s->connect ? s->connect(s->host.c_str(), s->options.port, s->window, &aborted)
                         : socket_connect(s->host.c_str(), s->options.port, s->window, &aborted);
    if (!s->conn) {
        log_failure(s, aborted ? MSG_ALT_T : MSG_NO_REPLY);
        return POP3C_NO_CONNECTION;
    }
    net_line_reader_init(&s->reader, s->conn);
    s->state = POP3C_AUTHORIZATION;
    Reply greeting = read_reply(s);
    if (greeting != POSITIVE) {
        if (greeting == NEGATIVE) log_failure(s, MSG_GREETING);
        close_connection(s);
        return greeting == ABORTED ? POP3C_LOST : POP3C_NO_CONNECTION;
    }
    int rc = -1;
    if (account->flags & POP3C_APOP) {
        std::string stamp = apop_stamp(s->line);
        if (stamp.empty()) {
            log_of(s)(LOG_STEP, "%s %s: %s.", main_message(MSG_ERROR_WITH), s->host.c_str(),
                      main_message(MSG_NO_STAMP));
        } else {
            Md5Context md5;
            md5_init(&md5);
            md5_update(&md5, stamp.data(), stamp.size());
            md5_update(&md5, account->password.data(), account->password.size());
            uint8_t digest[16];
            md5_final(digest, &md5);
            char hex[33];
            digest_to_hex(hex, digest);
            rc = exchange(s, APOP, "%s %s", account->user.c_str(), hex);
            memset(hex, 0, sizeof hex);
        }
    }
    if (rc == -1) {
        rc = exchange(s, USER, "%s", account->user.c_str());
        if (rc == 0) rc = exchange(s, PASS, "%s", account->password.c_str());
    }
    if (rc != 0) {
        close_connection(s);
        return rc;
    }
    s->state = POP3C_TRANSACTION;
    s->top_allowed = 1;
    s->reconnect_at = deadline_make(int32_t(account->interval_minutes) * 6000);
    s->deleted = 0;
    s->offset = 0;
    s->count = -1;
    s->message_size = 0;
    if (&s->account != account) s->account = *account;
    if (account->record) account->record->set_pop3_logged_in(1);
    return 0;
}

int pop3c_stat(Pop3ClientSession* s, uint32_t* total_size) {
    int rc = exchange(s, STAT, "%s", "");
    if (rc != 0) return rc;
    const char* p = s->line + 3;
    while (*p == ' ')
        p++;
    uint64_t count = 0, size = 0;
    if (!parse_number(&p, INT32_MAX, &count) || *p++ != ' ' || !parse_number(&p, UINT32_MAX, &size)) {
        send_only(s, "QUIT");
        log_failure(s, MSG_LIST_REFUSED);
        close_connection(s);
        return POP3C_LIST_REFUSED;
    }
    if (total_size) *total_size = uint32_t(size);
    s->count = int32_t(count);
    return int(count);
}

int pop3c_list(Pop3ClientSession* s, int number) {
    int rc = exchange(s, LIST, "%i", corrected(s, number));
    if (rc != 0) return rc;
    const char* p = s->line + 3;
    while (*p == ' ')
        p++;
    uint64_t n = 0, size = 0;
    if (!parse_number(&p, INT32_MAX, &n) || *p++ != ' ' || !parse_number(&p, UINT32_MAX, &size)) {
        send_only(s, "QUIT");
        log_failure(s, MSG_LIST_REFUSED);
        close_connection(s);
        return POP3C_LIST_REFUSED;
    }
    s->message_size = uint32_t(size);
    return 0;
}

int pop3c_top(Pop3ClientSession* s, int number, BufferedFile* out) {
    if (!s->conn) return POP3C_LOST;
    if (s->top_allowed) {
        int rc = exchange(s, TOP, "%i %i", corrected(s, number), TOP_LINES);
        if (rc == POP3C_LOST) return rc;
        if (rc == 0) {
            char buffer[4096];
            int r = receive_dot_body(&s->reader, out, buffer, sizeof buffer, reply_seconds(s), nullptr, nullptr,
                                     nullptr);
            if (r == DOT_OK) return 0;
            if (r == DOT_WRITE_ERROR) return POP3C_NOT_STORED;
            log_failure(s, MSG_NO_REPLY);
            close_connection(s);
            return POP3C_LOST;
        }
        s->top_allowed = 0; // refused once: RETR from now on
    }
    int rc = pop3c_retr(s, number, out);
    return rc == 0 ? 1 : rc;
}

int pop3c_retr(Pop3ClientSession* s, int number, BufferedFile* out) {
    if (!s->conn || reconnect_if_due(s) != 0) return POP3C_LOST;
    s->progress = ProgressLine{};
    s->progress.total = s->message_size;
    s->progress.total_known = s->message_size != 0;
    s->progress.check_keys = 1;
    if (s->window) {
        progress_draw_box(s->window, &s->progress, 4);
        if (s->message_size)
            progress_start(s->window, &s->progress, main_message(MSG_TITLE_SIZE), number,
                           (unsigned long)s->message_size);
        else
            progress_start(s->window, &s->progress, main_message(MSG_TITLE), number);
    }
    int rc = exchange(s, RETR, "%i", corrected(s, number));
    if (rc == 0) {
        DotBodyProgress progress{s->window, &s->progress};
        char buffer[4096];
        int r = receive_dot_body(&s->reader, out, buffer, sizeof buffer, reply_seconds(s),
                                 s->window ? dot_progress_idle : nullptr, dot_progress_bytes, &progress);
        switch (r) {
        case DOT_OK: break;
        case DOT_WRITE_ERROR: rc = POP3C_NOT_STORED; break;
        case DOT_ABORTED:
            log_of(s)(LOG_ERROR, "%s", main_message(MSG_ABORTED));
            close_connection(s);
            rc = POP3C_LOST;
            break;
        case DOT_SKIPPED:
            // The rest of the body is still on its way: the dialogue cannot go on after it.
            log_of(s)(LOG_ERROR, "%s", main_message(MSG_SKIPPED));
            close_connection(s);
            rc = POP3C_NOT_STORED;
            break;
        default:
            log_failure(s, MSG_NO_REPLY);
            close_connection(s);
            rc = POP3C_LOST;
            break;
        }
    }
    if (s->window) progress_complete(s->window, &s->progress);
    return rc;
}

int pop3c_dele(Pop3ClientSession* s, int number) {
    if (!s->conn || reconnect_if_due(s) != 0) return POP3C_LOST;
    int rc = exchange(s, DELE, "%i", corrected(s, number));
    if (rc == 0) s->deleted++;
    return rc;
}

int pop3c_quit(Pop3ClientSession* s) {
    int rc = POP3C_LOST;
    if (s->conn && exchange(s, QUIT, "%s", "") == 0) rc = 0;
    close_connection(s);
    memset(s->line, 0, sizeof s->line);
    return rc;
}
