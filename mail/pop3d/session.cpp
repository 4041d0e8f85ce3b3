// One POP3 server session: the greeting with its APOP time stamp, then the command loop in the
// authorization and transaction states with a dispatch table by command word, and the commit of the
// maildrop after QUIT. Messages go out as the byte range the store holds them in, without their
// mbox "From " line, with LF made CR LF and dots stuffed.
#include "mail/pop3d/pop3d.h"

#include "run/runstate.h"
#include "core/console/widgets.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/store/maildrop.h"
#include "mail/store/store.h"
#include "mail/users/users.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    POLL_MS = 50,       // how often a waiting session looks at the stop request and Alt+T
    LINE_ROOM = 511,    // characters of a command line without its line end
    OUT_BLOCK = 65536,  // bytes of a message sent at once
    IN_BLOCK = 65536,   // bytes of a message read at once
};

const char* const VERSION = "2.26";

std::mutex sequence_lock;
uint32_t sequence_counter = 0;

uint32_t next_session_sequence() {
    std::lock_guard<std::mutex> hold(sequence_lock);
    return ++sequence_counter;
}

std::string dotted(uint32_t a) {
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return t;
}

bool stopping(const Pop3dSession* s) {
    return stop_request != 0 || (s->state_byte && s->state_byte->load() != SERVER_RUNNING);
}

Deadline send_deadline(const Pop3dSession* s) {
    return deadline_make(int32_t(std::min<uint32_t>(s->idle_seconds, 3600) * 100));
}

int send_bytes(Pop3dSession* s, const char* data, size_t length) {
    if (net_send_all(s->conn, data, length, send_deadline(s)) != 0) {
        s->quit = true;
        return -1;
    }
    return 0;
}

// The reply as it stands (lines of a text of several joined by CR LF), CR LF added, logged.
int send_reply(Pop3dSession* s, const std::string& text) {
    pop3_log(POP3_LOG_REPLY, "%s", text.c_str());
    std::string line = text + "\r\n";
    return send_bytes(s, line.data(), line.size());
}

int ok(Pop3dSession* s, uint32_t n) {
    reply_ok(&s->reply, pop3d_reply_text(n));
    return send_reply(s, s->reply);
}

int err(Pop3dSession* s, uint32_t n) {
    reply_err(&s->reply, pop3d_reply_text(n));
    return send_reply(s, s->reply);
}

int formatted(Pop3dSession* s, uint32_t n, ...) {
    char text[1024];
    va_list args;
    va_start(args, n);
    vsnprintf(text, sizeof text, pop3d_reply_text(n), args);
    va_end(args);
    s->reply = text;
    return send_reply(s, s->reply);
}

// A received line (a password never in clear) at the foot of the session's window, the older ones
// scrolled up.
void window_line(Pop3dSession* s, const std::string& text) {
    ConsoleWindow* w = s->window;
    if (!w) return;
    window_scroll_up(w);
    window_text_at(w, w->inner_top + w->inner_height, w->inner_left + 1, text.c_str(), 75, w->attribute);
    window_flush(w);
}

// Equal in a time that tells nothing about where two texts differ, nor their lengths.
bool same_secret(const std::string& a, const std::string& b) {
    static uint8_t key[16];
    static bool keyed = RAND_bytes(key, sizeof key) == 1;
    (void)keyed;
    uint8_t da[16], db[16];
    hmac_md5(a.data(), a.size(), key, sizeof key, da);
    hmac_md5(b.data(), b.size(), key, sizeof key, db);
    return CRYPTO_memcmp(da, db, 16) == 0;
}

// A message number argument: 1 and up, all digits; 0 for anything else.
long message_number(const char* arg) {
    if (!arg || !*arg || strlen(arg) > 9) return 0;
    for (const char* p = arg; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    return strtol(arg, nullptr, 10);
}

size_t kept_count(const Pop3dSession* s, uint64_t* octets) {
    size_t n = 0;
    uint64_t sum = 0;
    for (const MailboxIndexEntry& e : s->entries)
        if (!e.deleted()) {
            n++;
            sum += e.size();
        }
    if (octets) *octets = sum;
    return n;
}

// ---- the stored message

// The descriptor of entry i's message with its byte range; -1 when it cannot be opened (a file that
// is gone marks the entry deleted, and the next commit drops it).
int open_message(Pop3dSession* s, size_t i, uint64_t* start, uint64_t* length) {
    MailboxIndexEntry& e = s->entries[i];
    BufferedFile* f = maildrop_open_message(s->user, &e);
    if (!f) {
        if (e.deleted()) s->deletions = true;
        return -1;
    }
    int64_t size = file_size(f);
    // The bytes are read straight from the descriptor, by their range.
    int fd = dup(f->handle);
    file_close(f);
    if (fd < 0 || size < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (e.storage_kind() == 3) {
        *start = s->range_start[i];
        *length = s->range_end[i] - s->range_start[i];
        // The mailbox file's empty line after each message separates it from the next.
        char tail[2];
        if (*length >= 2 && pread(fd, tail, 2, off_t(*start + *length - 2)) == 2 && tail[0] == '\n' &&
            tail[1] == '\n')
            --*length;
    } else {
        *start = 0;
        *length = uint64_t(size);
    }
    return fd;
}

// Streams a stored message: the leading "From " line skipped, LF made CR LF, a line that begins with
// "." sent with one more, a last line without its end ended; with body_lines >= 0 only the header, the
// empty line and that many lines after it. The "." line is not sent here.
struct MessageStream {
    Pop3dSession* s = nullptr;
    std::string out;
    bool line_start = true;
    bool first_line = true;
    bool skipping = false; // inside the "From " line
    bool header = true;
    bool line_empty = true; // the current line holds nothing but a CR so far
    bool last_cr = false;
    long body_lines = -1;
    bool done = false;

    int flush() {
        int rc = out.empty() ? 0 : send_bytes(s, out.data(), out.size());
        out.clear();
        return rc;
    }
    // One line end: the line counted, the header's end noticed.
    void end_line() {
        if (!last_cr) out += '\r';
        out += '\n';
        if (header) {
            if (line_empty) header = false;
        } else if (body_lines >= 0 && body_lines-- == 0) {
            done = true;
        }
        line_start = true;
        line_empty = true;
        last_cr = false;
    }
    int feed(const char* data, size_t length) {
        size_t i = 0;
        while (i < length && !done) {
            if (first_line) {
                first_line = false;
                // Only the first line can be the store's "From " line; the check wants its five bytes.
                skipping = length - i >= 5 && memcmp(data + i, "From ", 5) == 0;
            }
            if (skipping) {
                const char* lf = static_cast<const char*>(memchr(data + i, '\n', length - i));
                if (!lf) return 0;
                i = size_t(lf - data) + 1;
                skipping = false;
                continue;
            }
            if (line_start) {
                if (!header && body_lines == 0) {
                    done = true;
                    break;
                }
                if (data[i] == '.') out += '.';
                line_start = false;
            }
            const char* lf = static_cast<const char*>(memchr(data + i, '\n', length - i));
            size_t end = lf ? size_t(lf - data) : length;
            if (end > i) {
                out.append(data + i, end - i);
                last_cr = data[end - 1] == '\r';
                if (end - i > 1 || !last_cr) line_empty = false;
            }
            i = end;
            if (lf) {
                end_line();
                i++;
            }
            if (out.size() >= OUT_BLOCK && flush() != 0) return -1;
        }
        return 0;
    }
    int finish() {
        if (!line_start && !done) end_line();
        out += ".\r\n";
        return flush();
    }
};

// 1 sent, 0 the message cannot be read (nothing was sent), -1 the connection failed.
int send_message(Pop3dSession* s, size_t i, long body_lines, uint32_t first_reply, bool sized) {
    uint64_t start = 0, length = 0;
    int fd = open_message(s, i, &start, &length);
    if (fd < 0) return 0;
    if (sized) formatted(s, first_reply, (unsigned long)s->entries[i].size());
    else send_reply(s, "+OK");
    if (s->quit) {
        close(fd);
        return -1;
    }
    MessageStream m;
    m.s = s;
    m.body_lines = body_lines;
    std::vector<char> block(IN_BLOCK);
    uint64_t at = start, left = length;
    int rc = 0;
    // The "From " check wants its five bytes in the first piece: the first read is never shorter.
    while (left && !m.done) {
        ssize_t n = pread(fd, block.data(), size_t(std::min<uint64_t>(left, block.size())), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the file ends early: what was there went out
        if (m.feed(block.data(), size_t(n)) != 0) {
            rc = -1;
            break;
        }
        at += uint64_t(n);
        left -= uint64_t(n);
    }
    close(fd);
    if (rc == 0) rc = m.finish();
    return rc == 0 ? 1 : -1;
}

// ---- log-in

void failure_delay(Pop3dSession* s) {
    wake_wait_for(control_wake(), int(s->failure_delay_ms), [s] { return stopping(s); });
}

// A refused log-in: the wait, then the reply; the last failure allowed ends the session.
int login_failed(Pop3dSession* s, uint32_t reply_number) {
    s->failures++;
    failure_delay(s);
    err(s, reply_number);
    if (s->failures >= POP3D_MAX_FAILURES) {
        pop3_log(POP3_LOG_SESSION, pop3d_message(19), s->failures);
        s->quit = true;
        return -1;
    }
    return 0;
}

// The user by name with its lock; without the lock (the mailbox in use) when another holds it.
MailUserRecord* open_user(const std::string& name, bool* in_use) {
    *in_use = false;
    if (name.empty()) return nullptr;
    MailUserRecord* r = open_mail_user(name.c_str(), MAIL_USER_POP3);
    if (!r) {
        r = open_mail_user(name.c_str(), MAIL_USER_READ);
        *in_use = r != nullptr;
    }
    if (r && r->user.head.user_type() != MAIL_USER_MAILBOX && r->user.head.user_type() != MAIL_USER_DOMAIN) {
        release_mail_user(r);
        r = nullptr;
    }
    return r;
}

int login(Pop3dSession* s, MailUserRecord* r) {
    std::vector<MailboxIndexEntry> entries;
    int n = read_mailbox_index(r, &entries);
    if (n < 0) {
        pop3_log(POP3_LOG_LOGIN | POP3_LOG_ERROR, pop3d_message(4), r->user.name.c_str());
        release_mail_user(r);
        return err(s, 8);
    }
    s->entries = std::move(entries);
    bool mailbox = false;
    for (const MailboxIndexEntry& e : s->entries)
        mailbox = mailbox || e.storage_kind() == 3;
    uint64_t size = 0;
    MaildropPaths paths;
    int64_t mtime;
    if (mailbox && (!maildrop_paths(r, &paths) || !file_info(paths.mailbox.c_str(), &size, &mtime))) size = 0;
    maildrop_mailbox_ranges(s->entries.data(), int(s->entries.size()), size, &s->range_start, &s->range_end);
    s->user = r;
    s->user_name = r->user.name;
    r->user.head.set_last_login(uint32_t(clock_now()));
    pop3_log(POP3_LOG_LOGIN, pop3d_message(5), r->user.name.c_str(), int(s->entries.size()));
    if (s->window) {
        window_text_at(s->window, 2, 3, (s->display + "  " + r->user.name).c_str(), 76, s->window->attribute);
        window_flush(s->window);
    }
    s->state = POP3D_TRANSACTION;
    s->failures = 0;
    return ok(s, 9);
}

// ---- authorization state

int cmd_user(Pop3dSession* s, const char* arg) {
    if (!arg) return err(s, 4);
    s->user_name = arg;
    return ok(s, 5);
}

int cmd_pass(Pop3dSession* s, const char* arg) {
    if (s->user_name.empty()) return err(s, 6);
    if (!arg) return err(s, 7);
    std::string name = s->user_name;
    bool in_use;
    MailUserRecord* r = open_user(name, &in_use);
    // The password is compared first and alike for unknown users, so that the reply tells nothing more.
    bool right = same_secret(r ? r->user.data1 : std::string("\x01no user"), arg) && r;
    if (!right) {
        pop3_log(POP3_LOG_LOGIN, pop3d_message(7), name.c_str());
        release_mail_user(r);
        return login_failed(s, 11);
    }
    if (r->user.head.login_off()) {
        pop3_log(POP3_LOG_LOGIN, pop3d_message(6), name.c_str());
        release_mail_user(r);
        return login_failed(s, 10);
    }
    if (in_use) {
        pop3_log(POP3_LOG_LOGIN, pop3d_message(8), name.c_str());
        release_mail_user(r);
        return err(s, 12);
    }
    return login(s, r);
}

int cmd_apop(Pop3dSession* s, const char* arg) {
    s->user_name.clear();
    std::string text = arg ? arg : "";
    size_t blank = text.find_first_of(" \t");
    size_t digest_at = blank == std::string::npos ? blank : text.find_first_not_of(" \t", blank);
    if (digest_at == std::string::npos) return err(s, 13);
    std::string name = text.substr(0, blank);
    std::string given = text.substr(digest_at, 32);
    for (char& c : given)
        c = char(tolower(static_cast<unsigned char>(c)));
    bool in_use;
    MailUserRecord* r = open_user(name, &in_use);
    std::string password = r ? r->user.data1 : std::string("\x01no user");
    Md5Context md5;
    md5_init(&md5);
    md5_update(&md5, s->stamp.data(), s->stamp.size());
    md5_update(&md5, password.data(), password.size());
    uint8_t digest[16];
    md5_final(digest, &md5);
    char expected[33];
    digest_to_hex(expected, digest);
    bool right = same_secret(expected, given) && r;
    if (!right) {
        pop3_log(POP3_LOG_LOGIN, pop3d_message(9), name.c_str());
        release_mail_user(r);
        return login_failed(s, 11);
    }
    if (r->user.head.login_off()) {
        pop3_log(POP3_LOG_LOGIN, pop3d_message(6), name.c_str());
        release_mail_user(r);
        return login_failed(s, 10);
    }
    if (in_use) {
        pop3_log(POP3_LOG_LOGIN, pop3d_message(8), name.c_str());
        release_mail_user(r);
        return err(s, 12);
    }
    return login(s, r);
}

int cmd_quit(Pop3dSession* s, const char*) {
    if (s->state == POP3D_TRANSACTION) {
        s->state = POP3D_QUIT_TRANSACTION;
        return 0; // the commit comes first
    }
    s->state = POP3D_QUIT_AUTHORIZATION;
    pop3_log(POP3_LOG_SESSION, "%s", pop3d_message(10));
    formatted(s, 14, s->host.c_str());
    s->quit = true;
    return -1;
}

int cmd_capa(Pop3dSession* s, const char*) {
    std::string expiry = "1 USER";
    if (s->state == POP3D_TRANSACTION && s->user) {
        uint16_t days = s->user->user.keep_days;
        expiry = days ? std::to_string(days) : "NEVER";
    }
    return formatted(s, 32, expiry.c_str(), VERSION);
}

// ---- transaction state

int cmd_stat(Pop3dSession* s, const char* arg) {
    if (arg) return err(s, 17);
    uint64_t octets;
    size_t n = kept_count(s, &octets);
    char text[80];
    snprintf(text, sizeof text, "+OK %zu %llu", n, (unsigned long long)octets);
    s->reply = text;
    return send_reply(s, s->reply);
}

// The entry of a number argument, or a reply: no number, beyond the count, deleted.
enum Lookup { FOUND, NO_NUMBER, BEYOND, DELETED };
Lookup look_up(const Pop3dSession* s, const char* arg, size_t* index) {
    long n = message_number(arg);
    if (n <= 0) return NO_NUMBER;
    if (size_t(n) > s->entries.size()) return BEYOND;
    *index = size_t(n - 1);
    return s->entries[*index].deleted() ? DELETED : FOUND;
}

int cmd_list(Pop3dSession* s, const char* arg) {
    char line[80];
    if (!arg) {
        std::string text = "+OK";
        for (size_t i = 0; i < s->entries.size(); i++)
            if (!s->entries[i].deleted()) {
                snprintf(line, sizeof line, "\r\n%zu %lu", i + 1, (unsigned long)s->entries[i].size());
                text += line;
            }
        s->reply = text + "\r\n.";
        return send_reply(s, s->reply);
    }
    size_t i = 0;
    switch (look_up(s, arg, &i)) {
    case NO_NUMBER: return err(s, 19);
    case BEYOND: return err(s, 25);
    case DELETED: return err(s, 18);
    case FOUND: break;
    }
    snprintf(line, sizeof line, "+OK %zu %lu", i + 1, (unsigned long)s->entries[i].size());
    s->reply = line;
    return send_reply(s, s->reply);
}

int cmd_uidl(Pop3dSession* s, const char* arg) {
    char line[80];
    if (!arg) {
        std::string text = "+OK";
        for (size_t i = 0; i < s->entries.size(); i++)
            if (!s->entries[i].deleted()) {
                snprintf(line, sizeof line, "\r\n%zu %lu.%lu", i + 1, (unsigned long)s->entries[i].stored(),
                         (unsigned long)s->entries[i].message_number());
                text += line;
            }
        s->reply = text + "\r\n.";
        return send_reply(s, s->reply);
    }
    size_t i = 0;
    if (look_up(s, arg, &i) != FOUND) return err(s, 25);
    snprintf(line, sizeof line, "+OK %zu %lu.%lu", i + 1, (unsigned long)s->entries[i].stored(),
             (unsigned long)s->entries[i].message_number());
    s->reply = line;
    return send_reply(s, s->reply);
}

int cmd_retr(Pop3dSession* s, const char* arg) {
    size_t i = 0;
    switch (look_up(s, arg, &i)) {
    case NO_NUMBER: return err(s, 21);
    case BEYOND: return err(s, 25);
    case DELETED: return err(s, 18);
    case FOUND: break;
    }
    pop3_log(POP3_LOG_RETR, pop3d_message(11), int(i + 1));
    int sent = send_message(s, i, -1, 23, true);
    if (sent < 0) return -1;
    if (sent == 0) {
        pop3_log(POP3_LOG_ERROR, pop3d_message(12), s->user_name.c_str(), int(i + 1));
        return err(s, 22);
    }
    if (s->entries[i].unread()) {
        s->entries[i].set_unread(0);
        s->changed = true;
    }
    return 0;
}

int cmd_top(Pop3dSession* s, const char* arg) {
    std::string text = arg ? arg : "";
    size_t blank = text.find_first_of(" \t");
    std::string number = text.substr(0, blank);
    size_t lines_at = blank == std::string::npos ? blank : text.find_first_not_of(" \t", blank);
    std::string lines = lines_at == std::string::npos ? "" : text.substr(lines_at);
    size_t i = 0;
    switch (look_up(s, number.empty() ? nullptr : number.c_str(), &i)) {
    case NO_NUMBER: return err(s, 29);
    case BEYOND: return err(s, 25);
    case DELETED: return err(s, 18);
    case FOUND: break;
    }
    if (lines.empty() || lines.size() > 9 || lines.find_first_not_of("0123456789") != std::string::npos)
        return err(s, 30);
    int sent = send_message(s, i, strtol(lines.c_str(), nullptr, 10), 0, false);
    if (sent < 0) return -1;
    if (sent == 0) {
        pop3_log(POP3_LOG_ERROR, pop3d_message(12), s->user_name.c_str(), int(i + 1));
        return err(s, 31);
    }
    return 0;
}

int cmd_dele(Pop3dSession* s, const char* arg) {
    size_t i = 0;
    Lookup found = look_up(s, arg, &i);
    if (found == NO_NUMBER) return err(s, 24);
    if (found == BEYOND) return err(s, 25);
    pop3_log(POP3_LOG_DELE, pop3d_message(13), int(i + 1));
    if (found == DELETED) return ok(s, 26);
    s->entries[i].set_deleted(1);
    s->deletions = true;
    return formatted(s, 27, int(i + 1));
}

int cmd_rset(Pop3dSession* s, const char*) {
    for (MailboxIndexEntry& e : s->entries)
        e.set_deleted(0);
    s->deletions = false;
    return ok(s, 20);
}

int cmd_noop(Pop3dSession* s, const char*) {
    return ok(s, 28);
}

int cmd_logged_in(Pop3dSession* s, const char*) {
    return err(s, 16);
}

int cmd_not_yet(Pop3dSession* s, const char*) {
    return err(s, 15);
}

struct CommandEntry {
    const char* word;
    int (*authorization)(Pop3dSession* s, const char* arg);
    int (*transaction)(Pop3dSession* s, const char* arg);
};

// In the order the words are tried.
const CommandEntry commands[] = {
    {"USER", cmd_user, cmd_logged_in}, {"PASS", cmd_pass, cmd_logged_in}, {"APOP", cmd_apop, cmd_logged_in},
    {"QUIT", cmd_quit, cmd_quit},      {"STAT", cmd_not_yet, cmd_stat},   {"LIST", cmd_not_yet, cmd_list},
    {"RSET", cmd_not_yet, cmd_rset},   {"RETR", cmd_not_yet, cmd_retr},   {"DELE", cmd_not_yet, cmd_dele},
    {"NOOP", cmd_not_yet, cmd_noop},   {"TOP", cmd_not_yet, cmd_top},     {"CAPA", cmd_capa, cmd_capa},
    {"UIDL", cmd_not_yet, cmd_uidl},
};

const CommandEntry* find_command(const char* line, const char** arg) {
    for (const CommandEntry& c : commands) {
        size_t n = strlen(c.word);
        if (strncasecmp(line, c.word, n) != 0) continue;
        if (line[n] && line[n] != ' ' && line[n] != '\t') continue; // "TOPS" is no TOP
        const char* rest = line + n;
        while (*rest == ' ' || *rest == '\t')
            rest++;
        *arg = *rest ? rest : nullptr;
        return &c;
    }
    return nullptr;
}

// The line as the log and the window may show it: a password or digest never in clear.
std::string loggable(const Pop3dSession* s, const char* line) {
    bool pass = !strncasecmp(line, "PASS", 4) && (line[4] == ' ' || line[4] == '\t');
    bool apop = !strncasecmp(line, "APOP", 4) && (line[4] == ' ' || line[4] == '\t');
    if (!pass && !apop) return line;
    std::string out(line, 5);
    const char* rest = line + 5;
    if (apop) {
        size_t name = strcspn(rest, " \t");
        out.append(rest, name);
        out += " ";
        rest += name;
        rest += strspn(rest, " \t");
    }
    if (pass && s->settings->record.log_password_as_x()) out.append(strlen(rest), 'x');
    else out += "****";
    return out;
}

void command_line(Pop3dSession* s, const char* line) {
    std::string shown = loggable(s, line);
    pop3_log(POP3_LOG_COMMAND, "%s", shown.c_str());
    window_line(s, shown);
    bool login_line = !strncasecmp(line, "USER", 4) || !strncasecmp(line, "PASS", 4) || !strncasecmp(line, "APOP", 4);
    if (login_line && !(s->settings->record.log_mask() & POP3_LOG_COMMAND))
        pop3_log(POP3_LOG_LOGIN, "%s", shown.c_str());
    const char* arg = nullptr;
    const CommandEntry* c = find_command(line, &arg);
    if (!c) {
        err(s, 33);
        return;
    }
    if (s->state == POP3D_AUTHORIZATION) c->authorization(s, arg);
    else c->transaction(s, arg);
}

bool clean_line(const char* line, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// After QUIT in the transaction state: the commit, then the reply (the commit's own when it failed).
void quit_transaction(Pop3dSession* s) {
    pop3_log(POP3_LOG_SESSION, "%s", pop3d_message(10));
    char text[1024];
    snprintf(text, sizeof text, pop3d_reply_text(14), s->host.c_str());
    std::string reply = text;
    if (s->deletions || s->changed) {
        size_t deleted = s->entries.size() - kept_count(s, nullptr);
        char failure[MAILDROP_REPLY_SIZE] = "";
        if (!maildrop_commit(int(s->entries.size()), s->entries.data(), s->user, failure)) {
            pop3_log(POP3_LOG_ERROR, pop3d_message(21), s->user_name.c_str());
            reply = failure;
        } else if (deleted) {
            pop3_log(POP3_LOG_DELE, pop3d_message(22), s->user_name.c_str(), int(deleted));
        }
    }
    s->reply = reply;
    send_reply(s, s->reply);
    s->quit = true;
}

bool greet(Pop3dSession* s) {
    if (!s->sequence) s->sequence = next_session_sequence();
    if (!s->start_time) s->start_time = clock_now();
    char stamp[400];
    snprintf(stamp, sizeof stamp, "<%lu.%lu@%s>", (unsigned long)s->sequence, (unsigned long)s->start_time,
             s->host.c_str());
    s->stamp = stamp;
    uint32_t most = s->settings->record.max_sessions();
    if (most && s->running_sessions > most) {
        pop3_log(POP3_LOG_SESSION, pop3d_message(1), int(most));
        err(s, 2);
        return false;
    }
    formatted(s, 1, (unsigned long)s->sequence, (unsigned long)s->start_time, s->host.c_str());
    return !s->quit;
}

} // namespace

void pop3d_session_run(Pop3dSession* s) {
    const Pop3ServerSettings& r = s->settings->record;
    if (!s->idle_seconds) s->idle_seconds = r.idle_minutes() ? r.idle_minutes() * 60u : 600u;
    if (s->display.empty()) s->display = dotted(s->address);
    pop3_log(POP3_LOG_SESSION, pop3d_message(0), s->display.c_str());
    NetLineReader* reader = new NetLineReader;
    net_line_reader_init(reader, s->conn);
    char line[LINE_ROOM + 1];
    bool refused = !greet(s);
    int64_t last = clock_monotonic_ns();
    bool overlong = false;
    enum { RUNNING, QUIT, STOPPED, IDLE, CLOSED, FAILED } end = refused ? QUIT : RUNNING;
    while (end == RUNNING) {
        if (s->state == POP3D_QUIT_TRANSACTION) {
            quit_transaction(s);
            end = QUIT;
            break;
        }
        if (s->quit) {
            end = s->state == POP3D_QUIT_AUTHORIZATION ? QUIT : STOPPED;
            break;
        }
        if (stopping(s) || net_abort_key_pressed(s->window)) {
            pop3_log(POP3_LOG_SESSION, "%s", pop3d_message(2));
            s->reply = pop3d_reply_text(3);
            send_reply(s, s->reply);
            end = STOPPED;
            break;
        }
        int ending;
        long n = net_read_line_ended(reader, line, sizeof line, deadline_make(POLL_MS / 10), &ending);
        if (n == NET_LINE_TIMEOUT) {
            if (clock_monotonic_ns() - last >= int64_t(s->idle_seconds) * 1000000000) {
                pop3_log(POP3_LOG_ERROR, pop3d_message(3), s->idle_seconds);
                end = IDLE;
            }
            continue;
        }
        if (n == NET_CLOSED) {
            pop3_log(POP3_LOG_ERROR, "%s", pop3d_message(27));
            end = CLOSED;
            break;
        }
        if (n < 0) {
            pop3_log(POP3_LOG_ERROR, "%s", pop3d_message(26));
            end = FAILED;
            break;
        }
        last = clock_monotonic_ns();
        // A line over the limit is refused whole, once its end came.
        if (overlong || ending == NET_LINE_CUT) {
            overlong = ending == NET_LINE_CUT;
            if (!overlong) err(s, 33);
            continue;
        }
        if (!clean_line(line, size_t(n))) {
            err(s, 33);
            continue;
        }
        command_line(s, line);
    }
    if (end != QUIT) pop3_log(POP3_LOG_SESSION, "%s", pop3d_message(28));
    // A session that ends without QUIT deletes nothing.
    release_mail_user(s->user);
    s->user = nullptr;
    delete reader;
    if (s->ended) s->ended(s);
    net_close(&s->conn);
}
