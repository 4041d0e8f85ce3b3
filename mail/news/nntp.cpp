// The NNTP client. Every transport failure closes the socket, so later operations give -3 at once;
// protocol refusals leave it open.
#include "mail/news/nntp.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/mime/dot_body.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// Talks to a news server over one connection held in the session: connect and log in, select a
// group, list it, fetch articles, post one. A command goes out through exchange, which leaves the
// reply text in s->line and its number in s->code, and the calling function turns that number into
// a result code. Bodies that follow a reply are stored by receive_body in the caller's file.
// Posting has a fixed order: nntp_post, the text through nntp_send_raw, then nntp_post_end, with
// s->at_line_start carrying the line state between them.
enum {
    MSG_ALT_T = 139,
    MSG_CANNOT_CONNECT = 414,
    MSG_NO_GREETING = 415,
    MSG_NO_REPLY = 419,
    MSG_NOTHING_NEW = 656,
    MSG_LISTING = 606,
    MSG_ERROR_WITH = 654,
    MSG_LOGIN_REFUSED = 655,
};

// The rest of a reply line longer than the buffer is read and dropped, up to this much.
constexpr size_t MAX_DROPPED = 64 * 1024;
// The trailing space belongs to the prefix, so what follows its 14 characters is the password
// alone.
constexpr char PASS_PREFIX[] = "AUTHINFO PASS ";

// Atomic, so one thread may set it while another is in nntp_connect, which loads it when it starts
// the network.
std::atomic<DialCallback> dial_callback{nullptr};

ProtoLogFunction log_of(const NntpSession* s) {
    return s->log ? s->log : log_write;
}

void log_failure(NntpSession* s, int message) {
    log_of(s)(LOG_ERROR, "%s %s: %s.", main_message(MSG_ERROR_WITH), s->host.c_str(), main_message(message));
}

// The reader is reset with the socket so that no buffered bytes outlive the connection, and the
// group is cleared because the server's selection ends with it. s->flags stays, which keeps the
// session from connecting again.
void close_connection(NntpSession* s) {
    net_close(&s->conn);
    net_line_reader_init(&s->reader, nullptr);
    s->group.clear();
}

// Deadlines count in hundredths of a second: 30 seconds become 3000. The cap of 40000 seconds
// keeps the product at 4,000,000, well inside int32_t.
Deadline reply_deadline(const NntpSession* s) {
    return deadline_make(int32_t(std::min<uint32_t>(s->timeout_seconds, 40000) * 100));
}

int reply_class(const NntpSession* s) {
    return s->code / 100;
}

// Has the same parameters as s->connect, so nntp_connect can call either. A result of 1 from
// sock_connect_any means the user aborted, which is reported apart so that the log names the right
// cause.
NetConnection* socket_connect(const char* hosts, uint16_t port, void* window, int* aborted) {
    int fd = -1;
    int rc = sock_connect_any(&fd, window, hosts, port);
    *aborted = rc == 1;
    if (rc != 0) return nullptr;
    return net_connection_from_socket(fd);
}

// A field filled to its full width has no terminator, so the search for one stops at the width.
std::string text_of(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

int abort_idle(void* session) {
    NntpSession* s = static_cast<NntpSession*>(session);
    return net_abort_key_pressed(s->window) ? DOT_ABORTED : 0;
}

// A dot-terminated body into the file: 0, -6 (written short) or -3 (closed, logged).
int receive_body(NntpSession* s, BufferedFile* out) {
    char buffer[4096];
    int r = receive_dot_body(&s->reader, out, buffer, sizeof buffer, s->timeout_seconds,
                             s->window ? abort_idle : nullptr, nullptr, s);
    if (r == DOT_OK) return NNTP_OK;
    // This result leaves the connection open and logs nothing here; the other failures below close
    // it.
    if (r == DOT_WRITE_ERROR) return NNTP_NOT_STORED;
    log_failure(s, r == DOT_ABORTED ? MSG_ALT_T : MSG_NO_REPLY);
    close_connection(s);
    return NNTP_LOST;
}

// Sends the command and reads its reply: 0 or -3.
int exchange(NntpSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted here and passed on as an argument of "%s", so a percent sign in a group
// name or password is not read as a format a second time.
int exchange(NntpSession* s, const char* format, ...) {
    char line[NNTP_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (nntp_send_command(s, "%s", line) != 0) return NNTP_LOST;
    return nntp_read_reply(s);
}

// An article number of a reply: digits only, within 32 bits. 1 with the value.
int parse_number(const char** cursor, uint32_t* value) {
    const char* p = *cursor;
    while (*p == ' ')
        p++;
    if (!isdigit((unsigned char)*p)) return 0;
    // The value is checked after each digit, so v is at most UINT32_MAX before the next step and v
    // * 10 + 9 cannot overflow 64 bits. On failure neither the cursor nor the value is changed.
    uint64_t v = 0;
    for (; isdigit((unsigned char)*p); p++)
        if ((v = v * 10 + uint64_t(*p - '0')) > UINT32_MAX) return 0;
    *cursor = p;
    *value = uint32_t(v);
    return 1;
}

// Counts line feeds from the given offset to the current position, then returns there so that
// later writes append. A failed seek counts as 0 lines.
int count_lines(BufferedFile* out, int64_t from) {
    int64_t end = file_tell(out);
    if (end < from || file_seek(out, from, SEEK_SET) < 0) return 0;
    int lines = 0;
    for (int c; (c = file_getc(out)) != EOF;)
        if (c == '\n') lines++;
    file_seek(out, end, SEEK_SET);
    return lines;
}

} // namespace

std::string nntp_server_hosts(const NewsServer* server) {
    std::string hosts = text_of(server->nntp_hosts(), server->nntp_hosts_size);
    if (hosts.empty()) hosts = text_of(server->host(), server->host_size);
    return hosts;
}

// Examples: 0 gives 120, 10 gives 30, 300 stays 300.
uint32_t nntp_server_timeout(const NewsServer* server) {
    uint32_t t = server->nntp_timeout();
    if (t == 0) return 120;
    return std::max<uint32_t>(t, 30);
}

void nntp_set_dial_callback(DialCallback callback) {
    dial_callback = callback;
}

// These values matter only when nntp_connect has to start the network, so call this before it.
void nntp_options_from_config(NntpSession* s) {
    s->idle_extra = g_config.idle_timeout_extra();
    s->connect_extra = g_config.connect_timeout_extra();
    s->dial = g_config.dial_up();
}

int nntp_send_command(NntpSession* s, const char* format, ...) {
    if (!s->conn) return NNTP_LOST;
    char line[NNTP_LINE_SIZE + 2];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, NNTP_LINE_SIZE, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it stored. Clipping n to 4095 keeps the CR
    // and LF below at indexes 4095 and 4096 of a 4098-byte buffer.
    if (n >= int(NNTP_LINE_SIZE)) n = NNTP_LINE_SIZE - 1;
    // A text from outside (a group, a number from a listing) must never end one command and start another.
    if (n < 0 || memchr(line, '\r', size_t(n)) || memchr(line, '\n', size_t(n))) {
        close_connection(s);
        return NNTP_LOST;
    }
    line[n] = 0;
    // Logging has to come before the CR is written over the terminator at line[n], because both
    // formats rely on a terminated string.
    if (strncasecmp(line, PASS_PREFIX, sizeof PASS_PREFIX - 1) == 0)
        log_of(s)(LOG_DETAIL, "S %.*s********", int(sizeof PASS_PREFIX - 1), line);
    else
        log_of(s)(LOG_DETAIL, "S %s", line);
    line[n] = '\r';
    line[n + 1] = '\n';
    if (net_send_all(s->conn, line, size_t(n) + 2, reply_deadline(s)) != 0) {
        log_failure(s, MSG_NO_REPLY);
        close_connection(s);
        return NNTP_LOST;
    }
    return NNTP_OK;
}

// The first piece of a line stays in s->line; if the reader marks it partial, the following pieces
// go to scratch until the line ends. Stopping early would leave the rest to be taken for the next
// reply.
int nntp_read_reply(NntpSession* s) {
    if (!s->conn) return NNTP_LOST;
    Deadline end = reply_deadline(s);
    char scratch[512];
    size_t dropped = 0;
    bool cut = false;
    for (;;) {
        Deadline slice = s->window ? std::min(end, deadline_make(1)) : end; // Alt+T looked at every 10 ms
        long n = cut ? net_read_line(&s->reader, scratch, sizeof scratch, slice)
                     : net_read_line(&s->reader, s->line, sizeof s->line, slice);
        if (n >= 0) {
            // A line that goes on past the limit counts as a lost connection, so a server that
            // sends no line end cannot hold the loop.
            if (cut && (dropped += size_t(n)) > MAX_DROPPED) break;
            if (s->reader.partial) {
                cut = true;
                continue;
            }
            // "211 3 1 3" builds 2, 21, 211. A line without three leading digits gets code 0 but
            // still returns NNTP_OK, so callers handle it as an unexpected reply.
            s->code = 0;
            for (int i = 0; i < 3 && isdigit((unsigned char)s->line[i]); i++)
                s->code = s->code * 10 + (s->line[i] - '0');
            if (!isdigit((unsigned char)s->line[0]) || !isdigit((unsigned char)s->line[1]) ||
                !isdigit((unsigned char)s->line[2]))
                s->code = 0;
            log_of(s)(LOG_DETAIL, "R %s", s->line);
            return NNTP_OK;
        }
        // With a window, most time-outs here are just the end of a 10 ms slice; the wait goes on
        // until the whole deadline has passed.
        if (n == NET_LINE_TIMEOUT && !deadline_expired(end)) {
            if (net_abort_key_pressed(s->window)) {
                log_failure(s, MSG_ALT_T);
                close_connection(s);
                return NNTP_LOST;
            }
            continue;
        }
        break;
    }
    log_failure(s, MSG_NO_REPLY);
    close_connection(s);
    return NNTP_LOST;
}

// Runs in order: reuse, network start, connect, greeting, MODE READER, log-in. The attempt is
// marked before the network is started, so a failed start also uses up the session's one
// connection.
int nntp_connect(NntpSession* s, const NewsServer* server) {
    std::string hosts = nntp_server_hosts(server);
    if (s->conn && strcasecmp(s->host.c_str(), hosts.c_str()) == 0) return 0;
    // An open connection to another host is closed first, and the check below then returns
    // NNTP_LOST, as that connection had set NNTP_ATTEMPTED.
    if (s->conn) nntp_quit(s);
    if (s->flags & NNTP_ATTEMPTED) return NNTP_LOST; // a session connects once in its life
    s->flags = NNTP_ATTEMPTED;
    s->host = hosts;
    s->timeout_seconds = nntp_server_timeout(server);
    if (net_state() != 1) {
        net_start(s->connect_extra + 60, s->idle_extra + 60, s->dial, dial_callback.load());
        if (net_state() != 1) return NNTP_LOST;
    }
    int aborted = 0;
    s->conn = s->connect ? s->connect(hosts.c_str(), NNTP_PORT, s->window, &aborted)
                         : socket_connect(hosts.c_str(), NNTP_PORT, s->window, &aborted);
    if (!s->conn) {
        log_failure(s, aborted ? MSG_ALT_T : MSG_CANNOT_CONNECT);
        return NNTP_LOST;
    }
    net_line_reader_init(&s->reader, s->conn);
    if (nntp_read_reply(s) != 0) return NNTP_LOST;
    if (reply_class(s) != 2) {
        log_failure(s, MSG_NO_GREETING);
        close_connection(s);
        return NNTP_LOST;
    }
    if (s->code == 200) s->flags |= NNTP_POSTING_ALLOWED;
    // A server that greets in transit mode (INN) serves GROUP and POST only after MODE READER; one
    // that knows no such command answers 5xx and is read as it greeted.
    if (exchange(s, "MODE READER") != 0) return NNTP_LOST;
    // The reader's answer overrides the greeting: 200 grants posting, 201 takes it away, other
    // codes leave the flag as the greeting set it.
    if (s->code == 200) s->flags |= NNTP_POSTING_ALLOWED;
    if (s->code == 201) s->flags &= uint8_t(~NNTP_POSTING_ALLOWED);
    std::string user = text_of(server->nntp_user(), server->nntp_user_size);
    if (!user.empty()) {
        if (exchange(s, "AUTHINFO USER %s", user.c_str()) != 0) return NNTP_LOST;
        // 381 asks for the password. A server content with the user name answers 281 at once, and
        // no password is sent.
        if (s->code == 381) {
            std::string password = text_of(server->nntp_password(), server->nntp_password_size);
            int rc = exchange(s, "AUTHINFO PASS %s", password.c_str());
            std::fill(password.begin(), password.end(), '\0');
            if (rc != 0) return NNTP_LOST;
        }
        if (s->code != 281) {
            log_failure(s, MSG_LOGIN_REFUSED);
            nntp_send_command(s, "QUIT");
            close_connection(s);
            return NNTP_LOST;
        }
    }
    return (s->flags & NNTP_POSTING_ALLOWED) ? 1 : 0;
}

// The results of QUIT and of its reply are ignored, because the connection is closed either way.
void nntp_quit(NntpSession* s) {
    if (!s) return;
    if (s->conn && nntp_send_command(s, "QUIT") == 0) nntp_read_reply(s);
    close_connection(s);
}

// The 211 reply stays in s->line, where nntp_overview reads the article numbers from it.
int nntp_group(NntpSession* s, const char* group) {
    if (exchange(s, "GROUP %s", group) != 0) return NNTP_LOST;
    if (s->code == 211) {
        s->group = group;
        return NNTP_OK;
    }
    s->group.clear();
    return s->code == 411 ? NNTP_NO_GROUP : NNTP_UNEXPECTED;
}

int nntp_overview(NntpSession* s, BufferedFile* out, const char* group, int32_t* mark) {
    s->listing_lines = 0;
    int rc = nntp_group(s, group);
    if (rc != 0) return rc;
    const char* p = s->line + 3;
    uint32_t count = 0, first = 0, last = 0;
    if (!parse_number(&p, &count) || !parse_number(&p, &first) || !parse_number(&p, &last))
        return NNTP_UNEXPECTED;
    // 64 bits keep m + 1 and last + m from overflowing at the ends of the 32-bit ranges.
    int64_t m = *mark;
    int64_t start = std::max<int64_t>(first, m + 1);
    // A negative mark asks for the tail of the group: last 100 and mark -20 start at 80. In a
    // group of 1 to 10 the sum is -10, so the start stays at 1.
    if (m < 0 && int64_t(last) + m > start) start = int64_t(last) + m;
    int64_t end = last;
    // The count is tested as well, because "211 0 0 0" with a negative mark gives start 0 and end
    // 0, which would pass as a range of one article.
    if (end < start || count == 0) {
        log_of(s)(LOG_STEP, main_message(MSG_NOTHING_NEW), group);
        // A renumbered group starts again from its end; so does a negative mark with nothing to list.
        if (end < m || m < 0) *mark = int32_t(std::min<int64_t>(end, INT32_MAX));
        return 0;
    }
    if (exchange(s, "XOVER %lu-%lu", (unsigned long)start, (unsigned long)end) != 0) return NNTP_LOST;
    switch (s->code) {
    case 224: break;
    case 420: log_of(s)(LOG_STEP, main_message(MSG_NOTHING_NEW), group); return 0;
    case 500:
        // INN refuses the field name with a colon.
        if (exchange(s, "XHDR Subject %lu-%lu", (unsigned long)start, (unsigned long)end) != 0) return NNTP_LOST;
        if (reply_class(s) != 2) return NNTP_UNEXPECTED;
        break;
    case 502: return NNTP_NO_PERMISSION;
    default: return NNTP_UNEXPECTED;
    }
    log_of(s)(LOG_STEP, main_message(MSG_LISTING), (unsigned long)(end - start + 1));
    // The file may already hold text, so the count starts where this listing begins. *mark is not
    // moved after a listing.
    int64_t from = file_tell(out);
    rc = receive_body(s, out);
    if (rc != 0) return rc;
    file_flush(out);
    s->listing_lines = uint32_t(count_lines(out, from));
    return int(s->listing_lines);
}

namespace {

// Servers write the status line and the article apart; with Nagle on their side the article waits
// for our acknowledgement of the line, which a delayed ACK holds back 40 ms. Acknowledge at once.
void acknowledge_now(NntpSession* s) {
    int fd = s->conn ? net_connection_fd(s->conn) : -1;
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

} // namespace

// The bounds check protects the table index. Codes 220 to 223 announce a body; after the others
// nothing is read, since waiting for a body would run into the time-out.
int nntp_fetch(NntpSession* s, BufferedFile* out, int part, const char* number) {
    static const char* const commands[] = {"ARTICLE", "HEAD", "BODY"};
    if (part < 0 || part > 2) return NNTP_UNEXPECTED;
    if (exchange(s, "%s %s", commands[part], number) != 0) return NNTP_LOST;
    // Done between the status line and the body, and again for each fetch, since Linux does not
    // keep this option set permanently.
    acknowledge_now(s);
    if (s->code >= 220 && s->code <= 223) return receive_body(s, out);
    if (s->code == 423 || s->code == 430) return NNTP_NO_ARTICLE;
    return NNTP_UNEXPECTED;
}

// The flag is tested before the socket and outlives it, so a closed session that allowed posting
// gives NNTP_LOST, while one that did not gives NNTP_NO_POSTING.
int nntp_post(NntpSession* s) {
    if (!(s->flags & NNTP_POSTING_ALLOWED)) return NNTP_NO_POSTING;
    if (!s->conn) return NNTP_LOST;
    if (exchange(s, "POST") != 0) return NNTP_LOST;
    if (s->code == 440) return NNTP_NO_POSTING;
    // An article of no bytes then ends with the longer form, CR LF before the dot.
    s->at_line_start = false;
    return s->code == 340 ? NNTP_OK : NNTP_UNEXPECTED;
}

// Bytes go out unchanged and unlogged, so the caller must already have doubled leading dots. Each
// call gets a full time-out of its own.
int nntp_send_raw(NntpSession* s, const void* data, size_t length) {
    if (!s->conn) return NNTP_LOST;
    if (net_send_all(s->conn, data, length, reply_deadline(s)) != 0) {
        log_failure(s, MSG_NO_REPLY);
        close_connection(s);
        return NNTP_LOST;
    }
    // An empty piece keeps the earlier state, and length - 1 is not computed for it.
    if (length) s->at_line_start = static_cast<const char*>(data)[length - 1] == '\n';
    return NNTP_OK;
}

int nntp_post_end(NntpSession* s) {
    // An article that ends its last line gets the end line alone, not an empty line more.
    if (s->at_line_start ? nntp_send_raw(s, ".\r\n", 3) != 0 : nntp_send_raw(s, "\r\n.\r\n", 5) != 0)
        return NNTP_LOST;
    if (nntp_read_reply(s) != 0) return NNTP_LOST;
    switch (s->code) {
    case 240: return NNTP_OK;
    case 440: return NNTP_NO_POSTING;
    case 441: {
        const char* p = s->line + 3;
        while (*p == ' ')
            p++;
        // The digit test keeps "4370" from matching 437. p[3] is read only after three characters
        // matched, so it is at worst the terminator.
        if (strncmp(p, "437", 3) == 0 && !isdigit((unsigned char)p[3])) return NNTP_REJECTED;
        if (strncmp(p, "435", 3) == 0 && !isdigit((unsigned char)p[3])) return NNTP_DUPLICATE;
        return NNTP_POST_FAILED;
    }
    default: return NNTP_UNEXPECTED;
    }
}
