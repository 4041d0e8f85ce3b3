// One SMTP server session: the client looked up and checked, then the command loop with its states
// (no transaction, sender, recipients, text, AUTH exchange) and a dispatch table by command word.
// The text is stored as it came, line by line, in SMTP form; only CR LF "." CR LF ends it.
#include "mail/smtpd/smtpd.h"

#include "run/runstate.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "core/os/wildcard.h"
#include "mail/mime/codecs.h"
#include "mail/users/users.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Serves one client connection from greeting to close, and leaves each accepted mail in the spool
// as a text file and an envelope file under one id. smtpd_session_run reads lines and hands them
// by s->state: to text_piece while a text is coming, otherwise to command_line, which feeds a
// running AUTH exchange or finds a handler. The handlers share the SmtpdSession: MAIL opens the
// envelope, RCPT adds to it, DATA opens the text, and end_of_text commits the pair. Until that
// commit, drop_transaction can delete both files. The loop ends through s->quit or its own breaks,
// not through what a handler returns.
enum : uint32_t {
    PIECE_SIZE = 65536,  // the most of a text line handed over at once; longer lines come in pieces
    POLL_MS = 50,        // how often a waiting session looks at the stop request and Alt+T
    COMMAND_ROOM = SMTPD_MAX_COMMAND - 2, // characters of a command without its CR LF
};

// ---- the system look-ups

int system_reverse(uint32_t address, std::vector<std::string>* names) {
    // The look-up takes network byte order, while addresses here are held in host order. The names
    // are copied into strings before the two frees, which give back the first name's block and the
    // pointer array; a result without names gives 0, like a failed look-up.
    char** list = net_reverse_lookup(htonl(address));
    if (!list) return 0;
    for (char** p = list; *p; p++)
        names->push_back(*p);
    free(list[0]);
    free(list);
    return int(names->size());
}

int system_forward(const char* name, std::vector<uint32_t>* addresses) {
    NetHost host;
    if (!net_resolve(name, &host)) return 0;
    // Takes at most 8 addresses whatever host.count says, each turned back to host order so that
    // it compares directly with s->address.
    for (int i = 0; i < host.count && i < 8; i++)
        addresses->push_back(ntohl(host.addresses[i]));
    return int(addresses->size());
}

} // namespace

// The order here is the order of the fields: reverse, forward, query. The look-up code tests each
// pointer before it calls, so a table with a null entry just goes without that look-up.
const SmtpdLookups smtpd_system_lookups = {system_reverse, system_forward, dns_query};

namespace {

// ---- replies and small helpers

std::string dotted(uint32_t a) {
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return t;
}

// The pointer belongs to the settings (or is the literal), so it is for immediate use while
// s->settings lives.
const char* first_domain(const SmtpdSession* s) {
    return s->settings->local_domains.empty() ? "localhost" : s->settings->local_domains[0].c_str();
}

bool stopping(const SmtpdSession* s) {
    // Two sources: the stop request of the whole process, and the server's own state byte, which
    // may be null.
    return stop_request != 0 || (s->state_byte && s->state_byte->load() != SERVER_RUNNING);
}

// A reply as formatted (lines of a text of several joined by CR LF), CR LF added, logged; 0 sent.
int reply(SmtpdSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int reply(SmtpdSession* s, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 2, format, args);
    va_end(args);
    if (n < 0) return -1;
    // vsnprintf gets 2046 bytes and so stores at most 2045 characters, but returns the full length
    // wanted. The minimum brings a longer result back to 2045, which leaves room for CR LF inside
    // the 2048.
    size_t length = std::min(size_t(n), sizeof text - 3);
    smtp_log(SMTP_LOG_REPLY, "%.*s", int(length), text);
    memcpy(text + length, "\r\n", 2);
    // Deadlines count in hundredths of a second, hence the 100. The wait is capped at an hour
    // before the multiplication, so a huge idle time cannot overflow.
    Deadline d = deadline_make(int32_t(std::min<uint32_t>(s->idle_seconds, 3600) * 100));
    if (net_send_all(s->conn, text, length + 2, d) != 0) {
        // A reply that could not be sent ends the session: the loop sees quit after the current
        // handler returns, so callers need not check for it themselves.
        s->quit = true;
        return -1;
    }
    return 0;
}

int reply_n(SmtpdSession* s, uint32_t n) {
    // For texts without arguments; passing them through "%s" keeps a percent sign in a text from
    // being read as a format. Texts that take arguments go to reply() directly.
    return reply(s, "%s", smtpd_reply_text(n));
}

// Waits before a failed AUTH is answered; a stop ends the wait early.
void failure_delay(SmtpdSession* s) {
    wake_wait_for(control_wake(), int(s->auth_failure_delay_ms), [s] { return stopping(s); });
}

// Makes a rename in the directory last through a crash, which syncing the file alone does not.
// "/spool/7.dlv" syncs "/spool", "/7.dlv" syncs "/", and "7.dlv" syncs the current directory. A
// directory that cannot be opened is passed over.
void sync_directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

const char* spool_dir(const SmtpdSession* s) {
    return s->settings->record.spool_dir();
}

// ---- the pair being written

void close_files(SmtpdSession* s) {
    // Either file may be missing, for example the text before DATA. The pointers are cleared so
    // that a second call does nothing.
    if (s->envelope) file_close(s->envelope);
    if (s->text) file_close(s->text);
    s->envelope = s->text = nullptr;
}

// Ends the transaction; its unfinished pair goes.
void drop_transaction(SmtpdSession* s) {
    close_files(s);
    // An id of 0 means that no pair belongs to this session. end_of_text relies on this: it clears
    // the id after a commit, so that the cleanup here leaves the delivered files alone.
    if (s->id) {
        file_delete(spool_pair_path(spool_dir(s), s->id, "msg").c_str());
        file_delete(spool_pair_path(spool_dir(s), s->id, "env").c_str());
    }
    s->id = 0;
    s->sender.clear();
    s->first_recipient.clear();
    s->recipients = 0;
    // AUTH is kept so that a cleanup does not break off a log-in exchange; from the other states
    // the session goes back to idle, ready for a new MAIL.
    if (s->state != SMTPD_AUTH) s->state = SMTPD_IDLE;
}

// The text complete: text, envelope and directory on the disk, then the envelope under its final
// name. 1 when the pair is whole.
bool commit_pair(SmtpdSession* s) {
    // A failed write during the text shows up here, as the client gets no answer before the final
    // dot. After the first failure the remaining steps are skipped, but both files are still
    // closed, and a failing close counts as a failure too.
    bool ok = !s->write_error;
    if (ok && file_flush(s->text) != 0) ok = false;
    if (ok && s->sync && file_sync(s->text) != 0) ok = false;
    if (ok && file_flush(s->envelope) != 0) ok = false;
    if (ok && s->sync && file_sync(s->envelope) != 0) ok = false;
    if (file_close(s->text) != 0) ok = false;
    if (file_close(s->envelope) != 0) ok = false;
    s->text = s->envelope = nullptr;
    std::string from = spool_pair_path(spool_dir(s), s->id, "env");
    std::string to = spool_pair_path(spool_dir(s), s->id, "dlv");
    // The rename is the commit point: before it the pair has only its unfinished names, which
    // drop_transaction can delete. It comes after the flushes and syncs so that a "dlv" envelope
    // does not appear ahead of its contents. The directory is synced last, to cover the new name.
    if (ok && !file_rename(from.c_str(), to.c_str())) ok = false;
    if (ok && s->sync) sync_directory(to);
    return ok;
}

// ---- look-ups

// The client's names that resolve back to its address: a name in a PTR record alone proves nothing.
void look_up_names(SmtpdSession* s) {
    if (s->names_looked_up) return;
    // Set before the look-up, so that a failed one is not repeated either. greet() may ask twice,
    // once for the display name and once for the relay patterns.
    s->names_looked_up = true;
    std::vector<std::string> names;
    if (!s->lookups->reverse || !s->lookups->reverse(s->address, &names)) return;
    for (const std::string& name : names) {
        std::vector<uint32_t> addresses;
        if (!s->lookups->forward) continue;
        s->lookups->forward(name.c_str(), &addresses);
        for (uint32_t a : addresses)
            if (a == s->address) {
                // Stored once per name, however many of its addresses match. The first name kept
                // here becomes the client's name in the log and in the Received line.
                s->host_names.push_back(name);
                break;
            }
    }
}

// True for a record of the wanted type or a CNAME, so a name that answers only through an alias
// counts as existing. A reply that does not parse or carries an error code counts as no answer.
bool has_answer_of(const uint8_t* reply, size_t length, uint16_t type) {
    DnsReply r;
    if (!dns_parse_reply(reply, length, &r) || r.rcode != 0) return false;
    for (const DnsRecord& a : r.answers)
        if (a.type == type || a.type == DNS_TYPE_CNAME) return true;
    return false;
}

// The blocking list: the reversed address under the zone, asked of the DNS servers in turn until one
// answers.
bool on_blocking_list(SmtpdSession* s) {
    const SmtpServerSettings& r = s->settings->record;
    if (!r.dnsbl_check() || !r.dnsbl_zone()[0] || !s->lookups->query) return false;
    uint32_t a = s->address;
    char name[300];
    snprintf(name, sizeof name, "%u.%u.%u.%u.%s", a & 255, a >> 8 & 255, a >> 16 & 255, a >> 24, r.dnsbl_zone());
    for (const std::string& server : s->settings->dns_servers) {
        int status;
        size_t length;
        uint8_t* reply = s->lookups->query(name, DNS_TYPE_A, server.c_str(), &status, &length);
        if (!reply) continue;
        DnsReply parsed;
        bool answered = dns_parse_reply(reply, length, &parsed);
        bool listed = answered && has_answer_of(reply, length, DNS_TYPE_A);
        free(reply);
        // A reply that parses settles the question, also when it says that the name does not
        // exist, which means not listed. Only a missing or unreadable reply moves on to the next
        // server; if none answers, the client counts as not listed.
        if (answered) return listed;
    }
    return false;
}

// The sender's domain through the DNS servers: 1 when it has exchangers or an address (or no server
// could tell), 0 refused.
bool sender_domain_resolves(SmtpdSession* s, const char* domain) {
    const std::vector<std::string>& servers = s->settings->dns_servers;
    DnsQueryFunction query = s->lookups->query;
    if (!query || servers.empty()) return true;
    const char* no_mx_at = nullptr;
    for (const std::string& server : servers) {
        int status;
        size_t length;
        uint8_t* reply = query(domain, DNS_TYPE_MX, server.c_str(), &status, &length);
        // Cleared for each server, so the address query below runs only when the last server asked
        // reported a domain without exchangers.
        no_mx_at = nullptr;
        if (!reply) continue;
        char** list = nullptr;
        int n = dns_resolve_reply(reply, length, domain, server.c_str(), &list, 0, nullptr, query);
        free(reply);
        if (n > 0) dns_free_list(list, n);
        // An exchanger list, or this host being the best exchanger itself, settles it at once, and
        // so do the two errors below. Other results let the next server try.
        if (n > 0 || n == DNS_LOCAL_BEST) return true;
        if (n == DNS_OTHER_ERROR || n == DNS_NO_SUCH_NAME) return false;
        if (n == DNS_NO_MX) no_mx_at = server.c_str();
    }
    if (!no_mx_at) return true;
    int status;
    size_t length;
    // A domain without MX records can still take mail at its own address, so the server that
    // reported the lack is asked for an A record. No reply at all accepts the sender: a DNS outage
    // should not refuse mail.
    uint8_t* reply = query(domain, DNS_TYPE_A, no_mx_at, &status, &length);
    if (!reply) return true;
    bool found = has_answer_of(reply, length, DNS_TYPE_A);
    free(reply);
    return found;
}

// ---- AUTH

bool strict_base64(const char* text, size_t length) {
    // Length must be a multiple of 4, which also makes length - 2 below at least 2. Padding may
    // stand only in the last two places with nothing after it: "QUJD" and "QQ==" pass, "QQ=A" and
    // "QQ" do not.
    if (length == 0 || length % 4) return false;
    size_t pad = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '=') {
            if (i < length - 2) return false;
            pad++;
        } else if (pad || !(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
            return false;
        }
    }
    return true;
}

// The decoded text, or false for anything but clean base64 ("=" alone stands for an empty answer).
bool decode_base64(const char* text, size_t length, std::string* out) {
    out->clear();
    if (length == 0 || (length == 1 && text[0] == '=')) return true;
    if (!strict_base64(text, length)) return false;
    std::string copy(text, length);
    // Decoding gives 3 bytes for 4 characters, so a buffer of the input's length is ample. The
    // decoder moves the write pointer, and its distance from the start is the decoded length; the
    // result may hold zero bytes.
    std::vector<uint8_t> bytes(length + 3);
    const char* cursor = copy.c_str();
    uint8_t* write = bytes.data();
    base64_decode(&cursor, &write);
    out->assign(reinterpret_cast<char*>(bytes.data()), size_t(write - bytes.data()));
    return true;
}

std::string encode_base64(const std::string& text) {
    // Room for 4 characters per full group of 3, one more group for a remainder, and the end mark.
    // "Password:" with 9 bytes gets 20 and uses 12; the resize cuts the rest away.
    std::string out(text.size() / 3 * 4 + 8, 0);
    base64_encode(text.data(), text.size(), out.data());
    out.resize(strlen(out.c_str()));
    return out;
}

// Equal in a time that tells nothing about where two texts differ, nor their lengths.
bool same_secret(const std::string& a, const std::string& b) {
    static uint8_t key[16];
    static bool keyed = RAND_bytes(key, sizeof key) == 1;
    (void)keyed;
    uint8_t da[16], db[16];
    // Both texts are reduced to 16-byte digests under a key drawn once per process, so the
    // comparison has the same size whatever came in.
    hmac_md5(a.data(), a.size(), key, sizeof key, da);
    hmac_md5(b.data(), b.size(), key, sizeof key, db);
    return CRYPTO_memcmp(da, db, 16) == 0;
}

// The password of a type-0 user that may log in; false for anyone else.
bool user_password(const std::string& name, std::string* password) {
    // Log-in names are local names without a domain. On false the caller's password stays
    // untouched, and a record that was opened is released on both outcomes.
    if (name.empty() || name.find('@') != std::string::npos) return false;
    MailUserRecord* r = open_mail_user(name.c_str(), MAIL_USER_READ);
    if (!r) return false;
    bool ok = r->user.head.user_type() == MAIL_USER_MAILBOX && !r->user.head.login_off();
    if (ok) *password = r->user.data1;
    release_mail_user(r);
    return ok;
}

// A failed exchange: the reply after the wait, or the end of the session at the last failure allowed.
int auth_failed(SmtpdSession* s, uint32_t message) {
    // Failures count over the whole session, whatever made them: a wrong password, bad base64 or a
    // client that gave up with "*". The state goes back to idle first, so the client's next line
    // is read as a command again.
    s->state = SMTPD_IDLE;
    s->auth_failures++;
    smtp_log(SMTP_LOG_FAILURE, smtpd_message(32), s->display.c_str());
    failure_delay(s);
    if (s->auth_failures >= int(SMTPD_MAX_AUTH_FAILURES)) {
        smtp_log(SMTP_LOG_SESSION, smtpd_message(19), s->auth_failures);
        reply_n(s, 42);
        s->quit = true;
        return -1;
    }
    return reply_n(s, message);
}

int auth_succeeded(SmtpdSession* s, const std::string& user) {
    s->state = SMTPD_IDLE;
    s->authenticated = true;
    smtp_log(SMTP_LOG_SESSION, smtpd_message(21), user.c_str());
    return reply_n(s, 35);
}

// A line of the AUTH exchange (never logged).
int auth_line(SmtpdSession* s, const char* line, size_t length) {
    if (length == 1 && line[0] == '*') return auth_failed(s, 36);
    std::string answer;
    if (!decode_base64(line, length, &answer)) return auth_failed(s, 34);
    std::string password;
    if (!s->login_mechanism) {
        size_t blank = answer.find(' ');
        // The answer is "user digest", split at its first blank. Without a blank the whole is the
        // user name and the digest is empty, which cannot equal the 32 hex digits expected.
        // Clients may write the hex in capitals, hence the lowering.
        std::string user = answer.substr(0, blank);
        std::string digest = blank == std::string::npos ? "" : answer.substr(blank + 1);
        for (char& c : digest)
            c = char(tolower(static_cast<unsigned char>(c)));
        bool known = user_password(user, &password);
        char expected[33];
        hmac_md5_hex(s->challenge.data(), s->challenge.size(), password.data(), password.size(), expected);
        // The comparison stands before "known" and runs for an unknown user too, against an empty
        // password, so both cases take the same path. "known" must still be tested, or an empty
        // password would count for a user that does not exist.
        if (same_secret(expected, digest) && known) return auth_succeeded(s, user);
        return auth_failed(s, 36);
    }
    if (s->challenge.empty()) { // the user name came; the password next
        s->auth_user = answer;
        // In LOGIN the challenge serves only as a marker: empty means the user name is awaited,
        // "-" means the password is. The state stays AUTH, so the next line comes back to
        // auth_line.
        s->challenge = "-";
        return reply(s, "334 %s", encode_base64("Password:").c_str());
    }
    bool known = user_password(s->auth_user, &password);
    if (same_secret(password, answer) && known) return auth_succeeded(s, s->auth_user);
    return auth_failed(s, 36);
}

// ---- commands

std::string argument_copy(const char* arg) {
    return arg ? arg : "";
}

// A greeting is accepted once per session. A non-empty s->helo is what command_line takes as proof
// that the client has greeted, so it is set only after the argument was checked.
int cmd_helo_or_ehlo(SmtpdSession* s, const char* arg, bool ehlo) {
    if (!arg) return reply_n(s, 16);
    if (!s->helo.empty()) return reply_n(s, 18);
    drop_transaction(s);
    s->helo = arg;
    s->ehlo = ehlo;
    smtpd_session_window_client(s->window, (s->display + " " + s->helo).c_str());
    return reply(s, smtpd_reply_text(ehlo ? 4 : 3), first_domain(s), arg);
}

int cmd_helo(SmtpdSession* s, const char* arg) {
    return cmd_helo_or_ehlo(s, arg, false);
}

int cmd_ehlo(SmtpdSession* s, const char* arg) {
    return cmd_helo_or_ehlo(s, arg, true);
}

// Starts a transaction, and may do so while another is open: the old one is dropped, but only
// after every check on the new sender has passed, so a refused MAIL leaves it as it was. The empty
// path "<>" is a valid sender and skips the address checks.
int cmd_mail(SmtpdSession* s, const char* arg) {
    if (!arg) return reply_n(s, 16);
    smtp_log(SMTP_LOG_MAIL, smtpd_message(4), arg);
    std::string copy = arg;
    char* path = strip_angle_brackets(copy.data());
    if (!path || (*path && !strchr(path, '@'))) return reply_n(s, 17);
    if (s->listed) return reply_n(s, 29);
    if (*path && match_refused_address(path, 1)) return reply_n(s, 27);
    // Copied before the split, because the split works inside the same buffer. The envelope gets
    // this whole path with its route; checks and replies use the address part.
    std::string whole = path;
    char *route, *address;
    split_source_route(path, &route, &address);
    int address_class = *address ? resolve_local_address(address) : MAIL_CLASS_NOT_LOCAL;
    if (address_class == MAIL_CLASS_NO_USER) return reply(s, smtpd_reply_text(30), address);
    const SmtpServerSettings& r = s->settings->record;
    // The domain is looked up only for senders that are not local, and not when everything goes to
    // a smart host.
    if (address_class == MAIL_CLASS_NOT_LOCAL && *address && r.check_sender_domain() && !r.smart_host_only()) {
        const char* at = strrchr(address, '@');
        if (at && !sender_domain_resolves(s, at + 1)) {
            smtp_log(SMTP_LOG_REFUSED, smtpd_message(30), address);
            return reply(s, smtpd_reply_text(30), address);
        }
    }
    // The new id is taken while the old pair still holds its own, so the two never share one. The
    // envelope is made new: a session that took the same id a moment earlier (sequence values 0 and 1
    // both give 1) has it, and another id is taken.
    BufferedFile* envelope = nullptr;
    uint32_t id = 0;
    std::string path_name;
    for (int tries = 0; !envelope && tries < 10; tries++) {
        id = spool_unique_id(spool_dir(s));
        path_name = spool_pair_path(spool_dir(s), id, "env");
        envelope = file_open(path_name.c_str(), "nwbCs");
        // Only a name that is already taken is worth another id; any other error, such as a
        // missing directory, would come back each time. After 10 taken names the command fails as
        // well.
        if (!envelope && errno != EEXIST) break;
    }
    drop_transaction(s);
    // Zero without an envelope, so that a later cleanup cannot delete a pair that belongs to
    // another session.
    s->id = envelope ? id : 0;
    s->envelope = envelope;
    if (!s->envelope) {
        s->id = 0;
        smtp_log(SMTP_LOG_FAILURE, smtpd_message(22), path_name.c_str());
        return reply_n(s, 14);
    }
    if (!file_printf(s->envelope, "%s\n", whole.c_str())) {
        smtp_log(SMTP_LOG_FAILURE, smtpd_message(22), path_name.c_str());
        drop_transaction(s);
        return reply_n(s, 14);
    }
    s->write_error = false;
    s->sender = address;
    s->state = SMTPD_SENDER;
    return reply(s, smtpd_reply_text(6), address);
}

// Adds one recipient line to the envelope. The order of the checks decides which reply a client
// sees: syntax, refused address, number of recipients, local look-up, then the right to relay.
int cmd_rcpt(SmtpdSession* s, const char* arg) {
    if (s->state != SMTPD_SENDER && s->state != SMTPD_RECIPIENT) return reply_n(s, 19);
    if (!arg) return reply_n(s, 16);
    smtp_log(SMTP_LOG_RCPT, smtpd_message(5), arg);
    std::string copy = arg;
    char* path = strip_angle_brackets(copy.data());
    if (!path || !*path) return reply_n(s, 17);
    if (match_refused_address(path, 0)) return reply_n(s, 28);
    std::string whole = path;
    char *route, *address;
    split_source_route(path, &route, &address);
    if (s->recipients >= SMTPD_MAX_RECIPIENTS) {
        smtp_log(SMTP_LOG_FAILURE, smtpd_message(17), address, unsigned(SMTPD_MAX_RECIPIENTS));
        return reply_n(s, 40);
    }
    int address_class = resolve_local_address(address);
    if (address_class == MAIL_CLASS_NO_USER) return reply(s, smtpd_reply_text(23), address);
    if (address_class == MAIL_CLASS_NOT_LOCAL || address_class == MAIL_CLASS_RELAY) {
        const SmtpServerSettings& r = s->settings->record;
        // Recipients elsewhere need relaying. A client permitted by its address or name passes at
        // once; one that has logged in passes too, unless the settings ask for relay permission on
        // top.
        if (!s->authenticated && !s->relay_permitted) {
            if (r.relay_needs_auth()) return reply_n(s, 37);
            return reply(s, smtpd_reply_text(24), address);
        }
        if (s->authenticated && !s->relay_permitted && r.auth_needs_relay_permission()) return reply_n(s, 38);
    }
    if (!file_printf(s->envelope, "%s\n", whole.c_str())) {
        smtp_log(SMTP_LOG_FAILURE, smtpd_message(22), spool_pair_path(spool_dir(s), s->id, "env").c_str());
        return reply_n(s, 14);
    }
    // The first address is kept for the Received line, which names a recipient only when there is
    // exactly one.
    if (s->recipients == 0) s->first_recipient = address;
    s->recipients++;
    s->state = SMTPD_RECIPIENT;
    return reply(s, smtpd_reply_text(7), address);
}

int cmd_data(SmtpdSession* s, const char*) {
    // Lines during AUTH and text do not reach the handlers, so after these two checks the state is
    // SMTPD_RECIPIENT and an envelope with at least one recipient is open.
    if (s->state == SMTPD_IDLE) return reply_n(s, 19);
    if (s->state == SMTPD_SENDER) return reply_n(s, 26);
    std::string name = spool_pair_path(spool_dir(s), s->id, "msg");
    s->text = file_open(name.c_str(), "cwbCs");
    if (!s->text) {
        smtp_log(SMTP_LOG_FAILURE, smtpd_message(22), name.c_str());
        drop_transaction(s);
        return reply_n(s, 14);
    }
    struct tm t;
    clock_local_time(&t);
    char date[64];
    strftime(date, sizeof date, "%a, %d %h %Y %T ", &t);
    long offset = t.tm_gmtoff / 60;
    char zone[40];
    // The offset is in minutes east of UTC: 330 gives "+05" and "30", -210 gives "-03" and "30".
    // labs keeps a second minus sign out of the minutes.
    snprintf(zone, sizeof zone, "%+03li%02li", offset / 60, labs(offset % 60));
    std::string when = std::string(date) + zone;
    uint32_t a = s->address;
    const char* client = s->host_names.empty() ? s->helo.c_str() : s->host_names[0].c_str();
    bool ok = file_printf(s->text, "Received: from %s ([%u.%u.%u.%u] \"%s %s\")\r\n  by %s (Corvane 2.26 Win32)\r\n",
                          client, a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, s->ehlo ? "EHLO" : "HELO",
                          s->helo.c_str(), first_domain(s));
    if (s->recipients == 1)
        ok = ok && file_printf(s->text, "  for %s; %s\r\n", s->first_recipient.c_str(), when.c_str());
    else
        ok = ok && file_printf(s->text, "  ; %s\r\n", when.c_str());
    // A failed header write does not stop the text: the client is told to go on, and the failure
    // is answered at the end. text_bytes starts after the header, so the size limit measures only
    // what the client sends.
    s->write_error = !ok;
    s->too_big = false;
    s->text_bytes = 0;
    // The text begins as if after a CR LF, so a "." on the very first line ends an empty text.
    s->at_line_start = true;
    s->in_line = false;
    s->state = SMTPD_TEXT;
    return reply_n(s, 11);
}

int cmd_quit(SmtpdSession* s, const char*) {
    reply(s, smtpd_reply_text(2), first_domain(s));
    s->quit = true;
    return -1;
}

// Drops the mail in progress but keeps the greeting, the log-in and the count of failed log-ins.
int cmd_rset(SmtpdSession* s, const char*) {
    drop_transaction(s);
    return reply_n(s, 5);
}

int cmd_noop(SmtpdSession* s, const char*) {
    return reply_n(s, 5);
}

int cmd_help(SmtpdSession* s, const char*) {
    return reply_n(s, 0);
}

// Serves VRFY and EXPN, each with its own switch in the settings. The two differ for a user with a
// list, whose members only EXPN shows, and for addresses that are not local, which EXPN refuses
// outright.
int verify(SmtpdSession* s, const char* arg, bool expand) {
    const SmtpServerSettings& r = s->settings->record;
    if (!(expand ? r.answer_expn() : r.answer_vrfy())) return reply_n(s, 31);
    if (!arg) return reply_n(s, 16);
    std::string copy = arg;
    // A mailbox or user name as RFC 5321 has it, with or without its angle brackets.
    char* path = copy[0] == '<' ? strip_angle_brackets(copy.data()) : copy.data();
    if (!path || !*path || strpbrk(path, "<> \t")) return reply_n(s, 17);
    char *route, *address;
    split_source_route(path, &route, &address);
    int index = -1;
    int address_class = resolve_local_address(address, &index);
    if (address_class == MAIL_CLASS_USER || address_class == MAIL_CLASS_FORWARD) {
        MailUserRecord* u = open_mail_user_at(index, MAIL_USER_READ);
        if (!u) {
            smtp_log(SMTP_LOG_FAILURE, smtpd_message(3), address);
            return reply_n(s, 14);
        }
        int rc;
        if (expand && u->user.list && !u->user.list->members.empty()) {
            std::string lines;
            const auto& members = u->user.list->members;
            // A reply of several lines has "250-" on each line but the last, which has "250 ".
            // Three members give "250-", "250-", "250 "; reply() adds the final CR LF.
            for (size_t i = 0; i < members.size(); i++)
                lines += (i + 1 < members.size() ? "250-" : "250 ") + members[i].text2 +
                         (i + 1 < members.size() ? "\r\n" : "");
            rc = reply(s, "%s", lines.c_str());
        } else {
            rc = reply(s, "250 %s <%s@%s>", u->user.second.c_str(), u->user.name.c_str(), first_domain(s));
        }
        release_mail_user(u);
        return rc;
    }
    if (address_class == MAIL_CLASS_NO_USER) return reply_n(s, 22);
    if (address_class == MAIL_CLASS_LISTSERV) {
        std::string local = std::string(address).substr(0, strcspn(address, "@"));
        return reply(s, smtpd_reply_text(8), local.c_str(), first_domain(s));
    }
    if (expand) return reply_n(s, 21);
    if (s->relay_permitted) return reply(s, smtpd_reply_text(10), address);
    return reply_n(s, 20);
}

int cmd_vrfy(SmtpdSession* s, const char* arg) {
    return verify(s, arg, false);
}

int cmd_expn(SmtpdSession* s, const char* arg) {
    return verify(s, arg, true);
}

int cmd_auth(SmtpdSession* s, const char* arg) {
    if (s->authenticated) return reply_n(s, 32);
    // AUTH is refused inside a mail transaction, so a log-in cannot change the right to relay
    // between two recipients.
    if (s->state != SMTPD_IDLE) return reply_n(s, 45);
    std::string mechanism = argument_copy(arg);
    std::string initial;
    size_t blank = mechanism.find_first_of(" \t");
    if (blank != std::string::npos) {
        initial = mechanism.substr(mechanism.find_first_not_of(" \t", blank));
        mechanism.resize(blank);
    }
    s->challenge.clear();
    s->auth_user.clear();
    // CRAM-MD5 begins with the server's challenge, so an initial response makes no sense; with
    // one, the command falls through to the reply for unknown mechanisms.
    if (!strcasecmp(mechanism.c_str(), "CRAM-MD5") && initial.empty()) {
        s->login_mechanism = false;
        char challenge[300];
        // Sequence number and time make the challenge differ between exchanges, so a digest seen
        // earlier does not fit a later one.
        snprintf(challenge, sizeof challenge, "<%li.%li@%s>", long(next_sequence()), long(clock_now()),
                 first_domain(s));
        s->challenge = challenge;
        s->state = SMTPD_AUTH;
        return reply(s, "334 %s", encode_base64(s->challenge).c_str());
    }
    if (!strcasecmp(mechanism.c_str(), "LOGIN")) {
        s->login_mechanism = true;
        // Set before auth_line is called with an initial response, because auth_line leaves the
        // state alone after a user name and changes it only when the exchange ends.
        s->state = SMTPD_AUTH;
        // A client may send the user name with the command (RFC 4954's initial response).
        if (!initial.empty()) return auth_line(s, initial.data(), initial.size());
        return reply(s, "334 %s", encode_base64("Username:").c_str());
    }
    return reply_n(s, 33);
}

// One row of the dispatch table. A handler gets a null arg when nothing but blanks follows the
// word, and sends its own reply.
struct CommandEntry {
    const char* word;
    int (*handler)(SmtpdSession* s, const char* arg);
    bool before_greeting; // served before HELO or EHLO
};

// In the order the words are tried.
const CommandEntry commands[] = {
    {"HELO", cmd_helo, true},        {"MAIL FROM:", cmd_mail, false}, {"RCPT TO:", cmd_rcpt, false},
    {"DATA", cmd_data, false},       {"QUIT", cmd_quit, true},        {"RSET", cmd_rset, false},
    {"NOOP", cmd_noop, false},       {"HELP", cmd_help, false},       {"VRFY", cmd_vrfy, false},
    {"EXPN", cmd_expn, false},       {"EHLO", cmd_ehlo, true},        {"AUTH", cmd_auth, false},
};

// Finds the row whose word begins the line, in any case, and points arg into the line itself.
// "MAIL FROM:<a@b>" and "mail from: <a@b>" both give "<a@b>"; "DATA" alone gives null.
const CommandEntry* find_command(const char* line, const char** arg) {
    for (const CommandEntry& c : commands) {
        size_t n = strlen(c.word);
        if (strncasecmp(line, c.word, n) != 0) continue;
        // A word stands alone ("NOOPS" is no NOOP); the paths may follow their colon at once.
        if (c.word[n - 1] != ':' && line[n] && line[n] != ' ' && line[n] != '\t') continue;
        const char* rest = line + n;
        while (*rest == ' ' || *rest == '\t')
            rest++;
        *arg = *rest ? rest : nullptr;
        return &c;
    }
    return nullptr;
}

// Tabs and bytes from 0x80 up pass. A zero byte is refused too, and that lets the code after this
// check treat the line as a C string without losing part of it.
bool clean_command(const char* line, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

int command_line(SmtpdSession* s, char* line, size_t length) {
    // First of all, so that log-in data reaches neither the log nor the session window.
    if (s->state == SMTPD_AUTH) return auth_line(s, line, length);
    if (!clean_command(line, length)) {
        smtp_log(SMTP_LOG_COMMAND, "%s", "(a command line with control characters)");
        return reply_n(s, 43);
    }
    // Of AUTH only the mechanism: what follows it is log-in data.
    if (!strncasecmp(line, "AUTH", 4) && (line[4] == ' ' || line[4] == '\t'))
        smtp_log(SMTP_LOG_COMMAND, "%.*s", int(4 + strcspn(line + 5, " \t") + 1), line);
    else
        smtp_log(SMTP_LOG_COMMAND, "%s", line);
    // The window gets the bare word for AUTH, without even the mechanism.
    smtpd_session_window_line(s->window, !strncasecmp(line, "AUTH", 4) ? "AUTH" : line);
    const char* arg = nullptr;
    const CommandEntry* c = find_command(line, &arg);
    // Before the greeting an unknown word gets the same reply as a known one that needs it: the
    // client is told to greet first.
    if (!c) return reply_n(s, s->helo.empty() ? 15 : 43);
    if (s->helo.empty() && !c->before_greeting) return reply_n(s, 15);
    return c->handler(s, arg);
}

// ---- the text

void end_of_text(SmtpdSession* s) {
    s->state = SMTPD_IDLE;
    if (s->too_big) {
        smtp_log(SMTP_LOG_FAILURE, smtpd_message(16), s->sender.c_str(), (unsigned long)s->max_text);
        drop_transaction(s);
        reply_n(s, 39);
        return;
    }
    // Kept aside because s->id is cleared before the cleanup, while delivery still needs the
    // number. From that clearing on, the files no longer belong to the session.
    uint32_t id = s->id;
    if (!commit_pair(s)) {
        drop_transaction(s);
        reply_n(s, 25);
        return;
    }
    smtp_log(SMTP_LOG_SESSION, smtpd_message(31), (unsigned long)id, s->sender.c_str(), s->recipients,
             (unsigned long long)s->text_bytes);
    s->id = 0;
    drop_transaction(s);
    reply_n(s, 9);
    delivery_state_track(id);
}

// After the limit or a failed write the rest of the text is still read but thrown away, since the
// client listens for a reply only after its final dot. A text of exactly max_text bytes fits; the
// added CR LF count as well.
void text_write(SmtpdSession* s, const char* data, size_t length) {
    if (s->too_big || s->write_error) return;
    if (s->text_bytes + length > s->max_text) {
        s->too_big = true;
        return;
    }
    if (file_write(data, 1, length, s->text) != length) s->write_error = true;
    s->text_bytes += length;
}

// Stores one line or a piece of one. s->in_line says that the last piece was cut, so a "." that is
// merely the tail of a very long line is not taken for the end. s->at_line_start says that the
// line before ended in CR LF.
void text_piece(SmtpdSession* s, const char* data, size_t length, int ending) {
    bool line_start = !s->in_line;
    if (line_start && length == 1 && data[0] == '.' && ending != NET_LINE_CUT) {
        if (s->at_line_start && ending == NET_LINE_CRLF) {
            end_of_text(s);
            return;
        }
        // A "." after or before a bare LF ends nothing; stored stuffed, it cannot end the text later.
        data = "..";
        length = 2;
    }
    text_write(s, data, length);
    // Lines that ended in a bare LF are stored with CR LF, so the file has one kind of line end.
    if (ending != NET_LINE_CUT) text_write(s, "\r\n", 2);
    s->in_line = ending == NET_LINE_CUT;
    if (ending != NET_LINE_CUT) s->at_line_start = ending == NET_LINE_CRLF;
}

// ---- the session

void greet(SmtpdSession* s) {
    const SmtpServerSettings& r = s->settings->record;
    if (r.reverse_lookup()) look_up_names(s);
    s->display = s->host_names.empty() ? dotted(s->address) : s->host_names[0] + " (" + dotted(s->address) + ")";
    smtp_log(SMTP_LOG_SESSION, smtpd_message(0), s->display.c_str());
    uint32_t most = r.max_sessions();
    // A limit of 0 means no limit. With a limit of 10, a count of 11 turns the client away, before
    // any DNS query for the blocking list.
    if (most && s->running_sessions > most) {
        smtp_log(SMTP_LOG_SESSION, smtpd_message(1), int(most));
        reply_n(s, 12);
        s->quit = true;
        return;
    }
    // The relay patterns may match host names, so the names are needed even when the settings
    // switch the look-up off for the log. Names found only here do not change s->display, which is
    // already made.
    uint8_t mode = r.relay_permission();
    if ((mode == RELAY_MATCHING || mode == RELAY_UNMATCHED) && !s->settings->relay_patterns.empty())
        look_up_names(s);
    s->relay_permitted = smtpd_relay_permitted(*s->settings, s->host_names, s->address);
    // A listed client is still greeted; its MAIL commands are what get refused.
    s->listed = on_blocking_list(s);
    if (s->listed) smtp_log(SMTP_LOG_SESSION, smtpd_message(29), s->display.c_str());
    reply(s, smtpd_reply_text(1), first_domain(s));
}

} // namespace

// The patterns are tried on the confirmed names and on the dotted address, and one hit is enough.
// With an empty list RELAY_MATCHING permits nobody and RELAY_UNMATCHED everybody.
bool smtpd_relay_permitted(const SmtpSnapshot& settings, const std::vector<std::string>& names, uint32_t address) {
    uint8_t mode = settings.record.relay_permission();
    if (mode == RELAY_EVERYBODY) return true;
    if (mode == RELAY_NOBODY) return false;
    std::string a = dotted(address);
    bool matched = false;
    for (const std::string& pattern : settings.relay_patterns) {
        for (const std::string& name : names)
            matched = matched || wildcard_match(name.c_str(), pattern.c_str());
        matched = matched || wildcard_match(a.c_str(), pattern.c_str());
    }
    return mode == RELAY_MATCHING ? matched : !matched;
}

void smtpd_session_run(SmtpdSession* s) {
    // Must be settled before greet(), because reply() takes its sending deadline from it. A value
    // already set by the caller wins; otherwise the settings' minutes count, and 600 seconds if
    // those are 0.
    if (!s->idle_seconds) s->idle_seconds = s->settings->record.idle_minutes() ? s->settings->record.idle_minutes() * 60u : 600u;
    NetLineReader* reader = new NetLineReader;
    net_line_reader_init(reader, s->conn);
    std::vector<char> piece(PIECE_SIZE + 1);
    greet(s);
    // Taken after the greeting, so slow DNS look-ups do not use up the client's idle time.
    int64_t last = clock_monotonic_ns();
    bool overlong = false; // a command line over the limit, dropped up to its end
    while (!s->quit) {
        if (stopping(s) || net_abort_key_pressed(s->window)) {
            smtp_log(SMTP_LOG_SESSION, "%s", smtpd_message(2));
            reply_n(s, 13);
            break;
        }
        int ending;
        // POLL_MS / 10 gives 5 hundredths of a second. A timeout is the normal case here: it leads
        // back to the stop check at the top, and the session ends only when the idle time since
        // the last piece is used up.
        long n = net_read_line_ended(reader, piece.data(), piece.size(), deadline_make(POLL_MS / 10), &ending);
        if (n == NET_LINE_TIMEOUT) {
            if (clock_monotonic_ns() - last >= int64_t(s->idle_seconds) * 1000000000) {
                smtp_log(SMTP_LOG_SESSION, smtpd_message(20), s->idle_seconds);
                reply_n(s, 44);
                break;
            }
            continue;
        }
        // The connection has ended or failed, so no reply is tried; an unfinished transaction is
        // dropped below.
        if (n < 0) break;
        last = clock_monotonic_ns();
        if (s->state == SMTPD_TEXT) {
            text_piece(s, piece.data(), size_t(n), ending);
            continue;
        }
        if (overlong || ending == NET_LINE_CUT || size_t(n) > COMMAND_ROOM) {
            // A line that comes in three pieces sets the flag on the first two, and the third
            // clears it and brings the one reply. Without the flag the last piece would be run as
            // a command of its own.
            overlong = ending == NET_LINE_CUT;
            if (overlong) continue;
            smtp_log(SMTP_LOG_FAILURE, smtpd_message(18), unsigned(SMTPD_MAX_COMMAND));
            // An overlong answer ends the AUTH exchange, so the next line is read as a command.
            if (s->state == SMTPD_AUTH) s->state = SMTPD_IDLE;
            reply_n(s, 41);
            continue;
        }
        command_line(s, piece.data(), size_t(n));
    }
    smtp_log(SMTP_LOG_SESSION, smtpd_message(6), s->display.c_str());
    // Runs on each way out of the loop, so a text broken off by a stop, a timeout or a lost
    // connection leaves no unfinished pair behind.
    drop_transaction(s);
    delete reader;
    // The session is still used by the close below, so the callback must not free it.
    if (s->ended) s->ended(s);
    net_close(&s->conn);
}
