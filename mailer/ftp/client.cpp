/*
 * Speaks the client side of FTP: log-in, directory commands, listings and transfers, and it also
 * parses listing lines into mirror records. Commands are sent as single checked lines, and
 * ftp_read_reply leaves the reply's text and code in the connection, from which each command
 * derives its result. Transfers go through ftp_data_command, which sets up the data connection in
 * passive or active mode; the caller then moves the bytes and must read the closing reply before
 * sending anything else. Connecting, listening and accepting go through the connection's table of
 * network operations, whose socket form is defined here.
 */
#include "mailer/ftp/ftp.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/file/safe_name.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

CF_TABLE_DEFINE(mirror_record_table, MIRROR_RECORD_FIELDS, MirrorRecord::size)

namespace {

constexpr size_t FTP_FETCH_BLOCK = 256 * 1024;

// Both hooks are loaded into a local before they are tested and called, so a change by another
// thread cannot turn the pointer null between the two steps.
std::atomic<int (*)(void*)> key_hook{nullptr};
std::atomic<DialCallback> dial_hook{nullptr};

// ---- the socket form of the network operations

NetConnection* socket_connect(const char* hosts, void* window) {
    int fd = -1;
    // 21 is the standard port of the FTP control connection.
    if (sock_connect_any(&fd, window, hosts, 21) != 0) return nullptr;
    return net_connection_from_socket(fd);
}

// Address and port are in network byte order, as socket_peer_address and parse_pasv deliver them.
NetConnection* socket_connect_data(uint32_t address, uint16_t port, void* window) {
    struct sockaddr_in target {};
    int fd = sock_connect_from_port(address, port, &target, 0, nullptr);
    if (fd < 0) return nullptr;
    if (sock_connect_wait(&fd, window) != 0) {
        sock_close(&fd);
        return nullptr;
    }
    return net_connection_from_socket(fd);
}

// Address and port come back in network byte order; ftp_data_command converts them before it
// writes them into PORT.
int socket_listen(NetConnection* control, uint32_t* address, uint16_t* port) {
    int fd = net_connection_fd(control);
    if (fd < 0) return -1;
    return sock_listen_any_port(fd, address, port);
}

NetConnection* socket_accept(int* listener, void* window) {
    struct sockaddr_in peer {};
    int fd = -1;
    int rc = sock_accept_wait(listener, &peer, &fd, window);
    // The listener serves one data connection, so it is closed whether or not the server came.
    sock_close(listener);
    if (rc != 0) return nullptr;
    return net_connection_from_socket(fd);
}

void socket_close_listener(int* listener) {
    sock_close(listener);
}

// Returns the IPv4 address in network byte order, or 0 when it cannot be had. In passive mode
// ftp_data_command takes 0 as having nowhere to connect to.
uint32_t socket_peer_address(NetConnection* control) {
    int fd = net_connection_fd(control);
    struct sockaddr_in peer {};
    socklen_t length = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    return peer.sin_addr.s_addr;
}

// ---- helpers

void close_data(FtpConnection* c) {
    net_close(&c->data);
    if (c->listener >= 0) c->net->close_listener(&c->listener);
}

void close_both(FtpConnection* c) {
    close_data(c);
    net_close(&c->control);
}

void log_message(FtpConnection* c, int message) {
    ftp_log_error(c, main_message(message));
}

// Timeout, error and abort are kept apart because ftp_read_reply logs them differently, although
// its callers get FTP_CONNECTION for each.
enum { LINE_OK = 0, LINE_TIMEOUT = -1, LINE_ERROR = -2, LINE_ABORT = -3 };

// One whole control line into out (longer lines keep their first part; the rest is read and dropped).
// The abort key is looked at every 10 ms when there is a window.
int read_control_line(FtpConnection* c, char* out, size_t size, Deadline end) {
    int (*hook)(void*) = key_hook.load();
    bool keys = c->window && hook;
    char* target = out;
    char scratch[512];
    size_t room = size;
    for (;;) {
        Deadline slice = end;
        if (keys) {
            // With a key to watch, each read waits for 10 ms at most, and never past the caller's
            // deadline, so the key is looked at between reads.
            Deadline soon = deadline_make(10);
            if (soon < slice) slice = soon;
        }
        long n = net_read_line(&c->reader, target, room, slice);
        if (n >= 0) {
            // The most that fits beside the terminator is room - 1: with 512, a piece of 510
            // characters ends the line, while one of 511 is taken to go on.
            if (size_t(n) < room - 1) return LINE_OK;
            // A piece as long as the buffer: the line goes on; what follows is not kept.
            target = scratch;
            room = sizeof scratch;
            continue;
        }
        if (n != NET_LINE_TIMEOUT) return LINE_ERROR;
        // A timed-out read may only mean that the short slice is over. It counts as a timeout once
        // the whole deadline has passed; until then the key is checked and the reading goes on.
        if (deadline_expired(end)) return LINE_TIMEOUT;
        if (keys && hook(c->window) == FTP_ABORT_KEY) return LINE_ABORT;
    }
}

// The result for a reply code from a table of {code, result} pairs, else the default.
struct CodeResult {
    int code;
    int result;
};
template <size_t N> int map_code(int code, const CodeResult (&table)[N], int otherwise = FTP_OTHER_REPLY) {
    for (const CodeResult& entry : table)
        if (entry.code == code) return entry.result;
    return otherwise;
}

bool code_in(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// Formats one command, logs it and sends it with CR LF, without reading the reply. A line break
// inside an argument, such as a file name, would reach the server as the start of a second
// command, so such a line is refused before anything is sent.
int vsend(FtpConnection* c, const char* format, va_list args) {
    if (!c->control) return FTP_NO_CONTROL;
    // Room for 1023 characters and the CR LF, with one byte to spare.
    char line[1026];
    int n = vsnprintf(line, 1024, format, args);
    if (n < 0) return FTP_CONNECTION;
    // vsnprintf returns the length the full text would have had: for 2000 characters n must come
    // down to 1023, or the writes below would land outside the buffer.
    if (n > 1023) n = 1023;
    line[n] = 0;
    if (strpbrk(line, "\r\n")) {
        ftp_log_error(c, main_message(660));
        return FTP_CONNECTION;
    }
    // The log needs a terminated string, so this comes before CR LF overwrite the terminator. With
    // hide_login set, the log gets a mask flag along with the line.
    log_protocol(LOG_DETAIL, 'S', line, c->options.hide_login ? uint32_t(LOG_MASK_USER) : 0u);
    line[n] = '\r';
    line[n + 1] = '\n';
    if (net_send_all(c->control, line, size_t(n) + 2, deadline_make(int32_t(c->options.reply_timeout))) != 0)
        return FTP_CONNECTION;
    return FTP_OK;
}

// Sends a command and reads its reply: 0 with the code in the connection, else the failure.
int command(FtpConnection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
int command(FtpConnection* c, const char* format, ...) {
    if (!c->control) return FTP_NO_CONTROL;
    va_list args;
    va_start(args, format);
    int rc = vsend(c, format, args);
    va_end(args);
    if (rc != 0) return FTP_CONNECTION;
    return ftp_read_reply(c);
}

// Shared by the commands that take one argument and have plain success codes; a command with a
// single success code passes it twice. For DELE, 450 (file busy) also counts as refused; for the
// others it falls through to FTP_OTHER_REPLY.
int simple(FtpConnection* c, const char* verb, const char* argument, int ok_a, int ok_b, bool dele) {
    int rc = command(c, "%s %s", verb, argument);
    if (rc != 0) return rc;
    int code = c->last_code;
    if (code == ok_a || code == ok_b) return FTP_OK;
    if (code == 530 || code == 550 || (dele && code == 450)) return FTP_REFUSED;
    if (code >= 500 && code <= 502) return FTP_NOT_RECOGNISED;
    return FTP_OTHER_REPLY;
}

// 504 means that the server knows the command but not this value. It gives 1 and not a failure,
// and the log-in carries on after it.
int type_or_mode(FtpConnection* c, const char* verb, char value) {
    int rc = command(c, "%s %c", verb, value);
    if (rc != 0) return rc;
    static const CodeResult table[] = {{200, 0}, {504, 1}, {500, -257}, {501, -257}, {530, -2}};
    return map_code(c->last_code, table);
}

// Assigns the flags instead of adding to them, so FTP_UPLOAD_SWITCHED is cleared as well. ALLO and
// STOU count as supported until this server's replies say otherwise.
void begin_session_flags(FtpConnection* c) {
    c->upload_flags = FTP_UPLOAD_ALLO | FTP_UPLOAD_STOU;
}

// The upload flags describe the old server, so they are reset along with the host name before the
// next connection.
void end_kept_session(FtpConnection* c) {
    ftp_quit(c);
    c->host.clear();
    c->has_host = false;
    begin_session_flags(c);
}

// Six numbers of a 227 reply, each 0-255; only the port is used.
bool parse_pasv(const char* reply, uint16_t* port) {
    // Skips the code and the character after it, as the 227 would otherwise be read as the first
    // number. A reply of three characters or fewer is pointed at its terminator and fails below.
    // Example: "227 Entering Passive Mode (10,0,0,5,195,80)" gives port 195 * 256 + 80 = 50000.
    const char* p = reply + (strlen(reply) > 3 ? 4 : strlen(reply));
    while (*p && !isdigit(uint8_t(*p)))
        p++;
    int values[6];
    for (int i = 0; i < 6; i++) {
        if (!isdigit(uint8_t(*p))) return false;
        long v = 0;
        while (isdigit(uint8_t(*p))) {
            v = v * 10 + (*p++ - '0');
            // Checked at every digit, so a long run of digits is turned down before v can
            // overflow.
            if (v > 255) return false;
        }
        values[i] = int(v);
        // Whatever single character follows one of the first five numbers is taken as the
        // separator. The sixth needs none, so a reply without the closing bracket is accepted.
        if (i < 5) {
            if (!*p) return false;
            p++;
        }
    }
    *port = htons(uint16_t(values[4] << 8 | values[5]));
    return true;
}

} // namespace

// The order must match the members of FtpNetOps. ftp_connect_login also compares the connection's
// table with this address: only the socket form makes it start the network.
const FtpNetOps ftp_socket_ops = {socket_connect, socket_connect_data,   socket_listen,
                                  socket_accept,  socket_close_listener, socket_peer_address};

void ftp_options_from_config(FtpOptions* options) {
    uint32_t idle = (uint32_t(g_config.idle_timeout_extra()) + 60) * 100;
    options->reply_timeout = idle;
    options->data_timeout = idle;
    options->passive = g_config.ftp_passive();
}

// Null takes both hooks away: no key is looked at any more and no dialling is offered to
// net_start.
void ftp_set_hooks(const FtpHooks* hooks) {
    key_hook = hooks ? hooks->key : nullptr;
    dial_hook = hooks ? hooks->dial : nullptr;
}

// 0 stands for no key, and is also the answer without a window or a hook.
int ftp_read_key(void* window) {
    int (*hook)(void*) = key_hook.load();
    return window && hook ? hook(window) : 0;
}

void ftp_log_error(FtpConnection* conn, const char* text) {
    log_write(LOG_ERROR, "%s %s: %s.", main_message(138), conn->host.c_str(), text);
}

// Leaves the reply unread. The caller has to fetch it with ftp_read_reply before the next command,
// or each later command would be given the reply of the one before it.
int ftp_send_command(FtpConnection* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = vsend(conn, format, args);
    va_end(args);
    return rc;
}

// Returns FTP_OK for any complete reply but 421, error codes such as 550 included, so the caller
// still has to look at last_code. Of a reply with several lines, the code comes from the first
// line and the text left in the connection is the last one read.
int ftp_read_reply(FtpConnection* c) {
    if (!c->control) return FTP_CONNECTION;
    int rc =
        read_control_line(c, c->reply, sizeof c->reply, deadline_make(int32_t(c->options.reply_timeout)));
    if (rc == LINE_ERROR) {
        log_message(c, 140);
        close_both(c);
        return FTP_CONNECTION;
    }
    if (rc == LINE_TIMEOUT) {
        close_both(c);
        return FTP_CONNECTION;
    }
    if (rc == LINE_ABORT) {
        log_message(c, 139);
        return FTP_CONNECTION;
    }
    // A line that does not start with a digit leaves both the code and the first digit at 0, which
    // matches none of the codes the commands look for.
    int code = 0;
    for (const char* p = c->reply; isdigit(uint8_t(*p)); p++)
        code = code * 10 + (*p - '0');
    c->last_code = code;
    c->first_digit = isdigit(uint8_t(c->reply[0])) ? uint8_t(c->reply[0] - '0') : 0;
    log_protocol(LOG_DETAIL, 'R', c->reply, 0);
    // A dash after the code opens a reply of several lines: "230-Welcome" goes on until a line
    // starting with "230 " or one that is just "230". Lines in between, "230-more" among them, are
    // read over; leaving them unread would make them the answer to the next command.
    if (strlen(c->reply) >= 4 && c->reply[3] == '-') {
        char lead[4];
        memcpy(lead, c->reply, 3);
        lead[3] = ' ';
        for (;;) {
            rc = read_control_line(c, c->reply, sizeof c->reply,
                                   deadline_make(int32_t(c->options.reply_timeout)));
            if (rc != LINE_OK) {
                if (rc == LINE_ABORT) log_message(c, 139);
                close_both(c);
                return FTP_CONNECTION;
            }
            if (strncmp(c->reply, lead, 4) == 0 || (strncmp(c->reply, lead, 3) == 0 && !c->reply[3])) break;
            // A server closing in the middle of a reply says so with a 421 line of its own.
            if (strncmp(c->reply, "421 ", 4) == 0) {
                c->last_code = 421;
                c->first_digit = 4;
                break;
            }
        }
    }
    // With 421 the server announces that it is closing the control connection, so callers get it
    // as a lost connection. last_code keeps the 421.
    if (c->last_code == 421) {
        log_message(c, 140);
        return FTP_CONNECTION;
    }
    return FTP_OK;
}

// The reply to QUIT is read but not judged, and both connections are closed whatever it was.
// Without a control connection only the closing is left to do.
int ftp_quit(FtpConnection* c) {
    if (c->control) {
        if (ftp_send_command(c, "QUIT") == 0) ftp_read_reply(c);
    }
    close_both(c);
    return FTP_OK;
}

// Forgetting the host makes the next ftp_connect_login open a new connection; a kept host would
// make it try to reuse the old one.
int ftp_conn_release(FtpConnection* c) {
    ftp_quit(c);
    c->host.clear();
    c->has_host = false;
    return FTP_OK;
}

// 0 means logged in without a password (230), 1 that a password is wanted (331), 2 that an account
// is wanted (332). ftp_connect_login chooses its next step from these.
int ftp_user(FtpConnection* c, const char* user) {
    int rc = command(c, "USER %s", user);
    if (rc != 0) return rc;
    static const CodeResult table[] = {{230, 0}, {331, 1}, {332, 2}, {500, -255}, {501, -255}, {530, -255}};
    return map_code(c->last_code, table);
}

int ftp_pass(FtpConnection* c, const char* password) {
    int rc = command(c, "PASS %s", password);
    if (rc != 0) return rc;
    // A wrong log-in is taken out before the table, as it has its own message and result.
    if (c->last_code == 530) {
        log_message(c, 141);
        return FTP_PARTIAL;
    }
    static const CodeResult table[] = {{202, 0}, {230, 0}, {332, 2}, {500, -255}, {501, -255}, {503, -255}};
    return map_code(c->last_code, table);
}

int ftp_type(FtpConnection* c, char value) {
    return type_or_mode(c, "TYPE", value);
}
int ftp_mode(FtpConnection* c, char value) {
    return type_or_mode(c, "MODE", value);
}
int ftp_cwd(FtpConnection* c, const char* dir) {
    return simple(c, "CWD", dir, 202, 250, false);
}
int ftp_mkd(FtpConnection* c, const char* dir) {
    return simple(c, "MKD", dir, 257, 257, false);
}
int ftp_rmd(FtpConnection* c, const char* dir) {
    return simple(c, "RMD", dir, 250, 250, false);
}
int ftp_dele(FtpConnection* c, const char* name) {
    return simple(c, "DELE", name, 250, 250, true);
}

bool ftp_pwd(FtpConnection* c, std::string* dir) {
    if (command(c, "PWD") != 0 || c->last_code != 257) return false;
    dir->clear();
    // Skips the code, the space and the opening quote. Inside the quotes a doubled quote stands
    // for one, so 257 "/a""b" gives /a"b, and a single quote ends the path. At most 999 characters
    // are kept.
    const char* p = c->reply + (strlen(c->reply) >= 5 ? 5 : strlen(c->reply));
    while (*p && dir->size() < 999) {
        if (*p == '"') {
            if (p[1] != '"') break;
            p++;
        }
        dir->push_back(*p++);
    }
    return true;
}

int64_t ftp_size(FtpConnection* c, const char* name) {
    int rc = command(c, "SIZE %s", name);
    if (rc != 0) return rc;
    // "213 " and at least one digit make five characters; anything shorter has no size in it.
    if (c->last_code != 213 || strlen(c->reply) < 5) return FTP_UNEXPECTED;
    return strtoll(c->reply + 4, nullptr, 10);
}

int64_t ftp_mdtm(FtpConnection* c, const char* name) {
    int rc = command(c, "MDTM %s", name);
    if (rc != 0) return rc;
    // "213 " and the 14 digits of YYYYMMDDHHMMSS make 18 characters. All 14 are checked before any
    // is used, and what follows them, such as a fraction of a second, is ignored.
    if (c->last_code != 213 || strlen(c->reply) < 18) return FTP_UNEXPECTED;
    const char* p = c->reply + 4;
    for (int i = 0; i < 14; i++)
        if (!isdigit(uint8_t(p[i]))) return FTP_UNEXPECTED;
    auto number = [&](int at, int width) {
        int v = 0;
        for (int i = 0; i < width; i++)
            v = v * 10 + (p[at + i] - '0');
        return v;
    };
    struct tm t {};
    t.tm_year = number(0, 4) - 1900;
    t.tm_mon = number(4, 2) - 1;
    t.tm_mday = number(6, 2);
    t.tm_hour = number(8, 2);
    t.tm_min = number(10, 2);
    t.tm_sec = number(12, 2);
    // Servers give MDTM in UTC.
    return int64_t(timegm(&t));
}

int ftp_quote(FtpConnection* c, const char* text) {
    if (!c->control) return FTP_CONNECTION;
    if (ftp_send_command(c, "%s", text) != 0) return FTP_CONNECTION;
    return ftp_read_reply(c);
}

// Sets up the data connection, sends REST when there is an offset, then the transfer command. On
// success c->data is open and the result is 1 if the server took the offset, else 0; the caller
// moves the data and reads the closing reply. The loop goes round again when the attempt is to be
// repeated, usually in the other mode.
int ftp_data_command(FtpConnection* c, const char* format, const char* argument, int64_t offset) {
    if (!c->control) return FTP_NO_CONTROL;
    // Grants one repeat: the flag stays set until the next log-in clears it. A server that fails
    // in both modes therefore ends in an error, not an endless loop, and a later transfer of the
    // same session gets no second try.
    auto spend = [c]() {
        if (c->upload_flags & FTP_UPLOAD_SWITCHED) return false;
        c->upload_flags |= FTP_UPLOAD_SWITCHED;
        return true;
    };
    for (;;) {
        int result = 0;
        int rc;
        if (c->data_mode & FTP_MODE_ACTIVE) {
            uint32_t address = 0;
            uint16_t port = 0;
            // The port must be listening before PORT names it, since the server may connect as
            // soon as it has the transfer command.
            c->listener = c->net->listen(c->control, &address, &port);
            if (c->listener < 0) return FTP_DATA;
            uint32_t a = ntohl(address);
            uint16_t p = ntohs(port);
            rc = ftp_send_command(c, "PORT %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                                  a & 255, p >> 8, p & 255);
            if (rc != 0) {
                close_data(c);
                return FTP_CONNECTION;
            }
            rc = ftp_read_reply(c);
            if (rc != 0) {
                close_data(c);
                return rc;
            }
            // The server will not take PORT, so the one repeat is made in passive mode.
            if (c->first_digit != 2) {
                close_data(c);
                if (!spend()) return FTP_DATA;
                c->data_mode &= uint8_t(~FTP_MODE_ACTIVE);
                continue;
            }
        } else {
            rc = command(c, "PASV");
            if (rc != 0) {
                close_data(c);
                return rc;
            }
            int code = c->last_code;
            if (code == 500 || code == 501 || code == 530) return FTP_TRANSFER;
            if (code == 502) return FTP_UNEXPECTED;
            if (code == 227) {
                uint16_t port = 0;
                // The data connection goes to the server we are talking to, whatever address the
                // reply names: a server must not point us at a third host.
                uint32_t address = c->net->peer_address(c->control);
                if (parse_pasv(c->reply, &port) && address)
                    c->data = c->net->connect_data(address, port, c->window);
                if (!c->data) {
                    if (!spend()) return FTP_DATA;
                    c->data_mode |= FTP_MODE_ACTIVE;
                    continue;
                }
            }
        }
        // REST must come directly before the transfer command, so it is sent after PORT or PASV.
        // Only 350 means that the offset holds; after any other reply the result stays 0 and the
        // transfer is taken to start at the beginning.
        if (offset != 0) {
            rc = command(c, "REST %lld", static_cast<long long>(offset));
            if (rc != 0) {
                close_data(c);
                return FTP_CONNECTION;
            }
            if (c->last_code == 350) result = 1;
        }
        // Without an argument the text is sent through "%s", so it is not read as a format.
        rc = argument ? ftp_send_command(c, format, argument) : ftp_send_command(c, "%s", format);
        if (rc != 0) {
            close_data(c);
            return FTP_CONNECTION;
        }
        rc = ftp_read_reply(c);
        if (rc != 0) {
            close_data(c);
            return rc;
        }
        int code = c->last_code;
        if (code == 125 || code == 150) {
            // In passive mode the data connection is already open. In active mode the server
            // connects only after it has accepted the transfer command, so the accept waits until
            // now.
            if (!(c->data_mode & FTP_MODE_ACTIVE)) return result;
            c->data = c->net->accept(&c->listener, c->window);
            // Only the server may open the data connection: a third party must not feed us data.
            if (c->data && c->net->peer_address(c->data) != c->net->peer_address(c->control))
                net_close(&c->data);
            if (c->data) return result;
            close_data(c);
            // The server still owes the final reply to this transfer. It is read first, so that
            // the commands of the next attempt meet their own replies.
            rc = ftp_read_reply(c);
            if (rc == 0) {
                if (!spend()) return FTP_DATA;
                continue;
            }
            if (!spend()) return rc;
            c->data_mode &= uint8_t(~FTP_MODE_ACTIVE);
            continue;
        }
        close_data(c);
        // The data connection could not be opened or was cut, so the repeat flips the mode: active
        // becomes passive and the other way round.
        if (code == 425 || code == 426) {
            if (!spend()) return FTP_DATA;
            c->data_mode ^= FTP_MODE_ACTIVE;
            continue;
        }
        if (code == 421) return FTP_CONNECTION;
        if (code_in(code, {450, 530, 532, 550})) return FTP_REFUSED;
        if (code == 452) return FTP_TRANSFER;
        if (code >= 500 && code <= 502) return FTP_NOT_RECOGNISED;
        if (code == 553) return FTP_NAME_REFUSED;
        return FTP_OTHER_REPLY;
    }
}

// Returns 0 when the listing is complete and 1 when the server refuses it or ends it with 550,
// which a caller can tell from a failed connection.
int ftp_list(FtpConnection* c, BufferedFile* file, bool names_only) {
    int rc = ftp_data_command(c, names_only ? "NLST" : "LIST", nullptr, 0);
    if (rc == FTP_REFUSED) return 1;
    if (rc < 0) return rc;
    if (c->data) {
        NetLineReader reader;
        net_line_reader_init(&reader, c->data);
        char line[512];
        for (;;) {
            long n =
                net_read_line(&reader, line, sizeof line, deadline_make(int32_t(c->options.data_timeout)));
            // The normal end of the data and a timeout both stop the reading here; the server's
            // final reply decides whether the listing counts as complete.
            if (n < 0) break;
            file_printf(file, "%s\n", line);
            // Example: of a line of 1200 characters the first 511 are written, the next 511 are
            // read and dropped, and the remaining 178 end the inner loop.
            if (size_t(n) == sizeof line - 1) {
                // Longer than a name can be: the rest of the line is dropped.
                while ((n = net_read_line(&reader, line, sizeof line,
                                          deadline_make(int32_t(c->options.data_timeout)))) ==
                       long(sizeof line - 1)) {
                }
                if (n < 0) break;
            }
        }
    }
    close_data(c);
    rc = ftp_read_reply(c);
    if (rc != 0) return rc;
    int code = c->last_code;
    if (code == 226 || code == 250) return 0;
    if (code == 550) return 1;
    if (code == 451) return FTP_TRANSFER;
    if (code == 425 || code == 426) {
        close_both(c);
        return FTP_CONNECTION;
    }
    return FTP_OTHER_REPLY;
}

int ftp_retr(FtpConnection* c, const char* name, int64_t offset) {
    return ftp_data_command(c, "RETR %s", name, offset);
}

namespace {
// Announces the size before an upload. A refusal (5xx) or "not needed" (202) is no failure: it
// only stops further ALLO commands in this session. A result other than 0 means that no usable
// reply came, and the upload is not started.
int allo(FtpConnection* c, int64_t size) {
    if (!(c->upload_flags & FTP_UPLOAD_ALLO)) return 0;
    int rc = command(c, "ALLO %lld", static_cast<long long>(size));
    if (rc != 0) return rc;
    if (c->first_digit == 5 || c->last_code == 202) c->upload_flags &= uint8_t(~FTP_UPLOAD_ALLO);
    return 0;
}
} // namespace

int ftp_stor(FtpConnection* c, const char* name, int64_t size) {
    if (!c->control) return FTP_NO_CONTROL;
    int rc = allo(c, size);
    if (rc != 0) return rc;
    return ftp_data_command(c, "STOR %s", name, 0);
}

// STOU has the server store under a unique name. If it answers 500 or 501, the command is unknown
// there: the flag is dropped for the session and the file goes out with STOR under the given name.
// Other failures are returned without a second try.
int ftp_stou(FtpConnection* c, const char* name, int64_t size) {
    if (!c->control) return FTP_NO_CONTROL;
    int rc = allo(c, size);
    if (rc != 0) return rc;
    if (c->upload_flags & FTP_UPLOAD_STOU) {
        rc = ftp_data_command(c, "STOU %s", name, 0);
        if (rc >= 0) return rc;
        if (c->last_code != 500 && c->last_code != 501) return rc;
        log_write(LOG_ERROR, "%s", main_message(144));
        log_write(LOG_ERROR, "%s", main_message(145));
        c->upload_flags &= uint8_t(~FTP_UPLOAD_STOU);
    }
    return ftp_data_command(c, "STOR %s", name, 0);
}

// Keeps reading until the buffer is full, so a short count means the end of the data.
// ftp_get_to_file_from relies on this to stop.
long ftp_data_recv(FtpConnection* c, void* buffer, size_t n) {
    if (!c->data) return FTP_DATA;
    size_t got = 0;
    while (got < n) {
        long r = net_recv(c->data, static_cast<char*>(buffer) + got, n - got,
                          deadline_make(int32_t(c->options.data_timeout)));
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r == NET_CLOSED) break;
        return FTP_DATA; // a reset or a data connection gone quiet: not the end of the data
    }
    return long(got);
}

long ftp_data_send(FtpConnection* c, const void* buffer, size_t n) {
    if (!c->data) return FTP_DATA;
    if (net_send_all(c->data, buffer, n, deadline_make(int32_t(c->options.data_timeout))) != 0)
        return FTP_DATA;
    return long(n);
}

// The data connection is closed first because in stream mode that close is what marks the end of
// an upload; the server sends its final reply only after it.
int ftp_data_finish(FtpConnection* c) {
    close_data(c);
    int rc = ftp_read_reply(c);
    if (rc != 0) return rc;
    int code = c->last_code;
    if (code == 226 || code == 250) return 0;
    if (code_in(code, {425, 426, 451, 551})) return FTP_TRANSFER;
    if (code == 552) return FTP_LOCAL_WRITE;
    return FTP_OTHER_REPLY;
}

int ftp_get_to_file_from(FtpConnection* c, const char* name, BufferedFile* file, int64_t offset) {
    int rc = ftp_retr(c, name, offset);
    if (rc < 0) return rc;
    if (offset != 0) file_seek(file, rc == 1 ? offset : 0, 0); // a refused restart sends it all again
    int result = 0;
    long failure = 0;
    // Blocks larger than the reply buffer: a loopback or LAN transfer is bound by system calls.
    std::vector<char> block(FTP_FETCH_BLOCK);
    for (;;) {
        long n = ftp_data_recv(c, block.data(), block.size());
        if (n < 0) {
            failure = n;
            break;
        }
        // A failed write is remembered but the receiving goes on, so the server can finish its
        // transfer and send the usual final reply.
        if (n > 0 && file_write(block.data(), 1, size_t(n), file) != size_t(n)) result = FTP_LOCAL_WRITE;
        if (size_t(n) < block.size()) break;
    }
    // Cuts off what an older, longer file would leave behind: 3000 bytes written over a file of
    // 5000 must not keep the last 2000.
    if (file_truncate(file, file_tell(file)) != 0 && !failure) result = FTP_LOCAL_WRITE;
    rc = ftp_data_finish(c);
    // A failure in the final reply comes before one on the data connection, and that before a
    // failed local write. The reply is read in all three cases, which keeps the control connection
    // in step.
    if (rc < 0) return rc;
    if (failure) return int(failure);
    return result;
}

int ftp_get_to_file(FtpConnection* c, const char* name, BufferedFile* file) {
    return ftp_get_to_file_from(c, name, file, 0);
}

int ftp_put_from_file(FtpConnection* c, const char* name, BufferedFile* file, int64_t size) {
    int rc = ftp_stor(c, name, size);
    if (rc < 0) return rc;
    int64_t sent = 0;
    bool failed = false;
    while (sent < size) {
        // The reply buffer serves as the transfer block, as no reply is read until the data is
        // finished. The text of the last reply is overwritten by this.
        size_t want = size_t(std::min<int64_t>(int64_t(sizeof c->reply), size - sent));
        size_t n = file_read(c->reply, 1, want, file);
        // Nothing read means that the file is shorter than the announced size; the check after the
        // final reply turns that into a failure.
        if (n == 0) break;
        if (ftp_data_send(c, c->reply, n) != long(n)) {
            failed = true;
            break;
        }
        sent += int64_t(n);
    }
    rc = ftp_data_finish(c);
    if (rc < 0) return rc;
    // Fewer bytes than announced left a cut file on the server: not a success.
    if (failed || sent < size) return FTP_DATA;
    return 0;
}

int ftp_connect_login(FtpConnection* c, const char* host, const char* user, const char* password) {
    DialCallback dial = dial_hook.load();
    bool dials = g_config.dial_up() && dial;
    if (c->net == &ftp_socket_ops && net_state() == 0 &&
        !net_start(uint32_t(g_config.connect_timeout_extra()) + 60,
                   uint32_t(g_config.idle_timeout_extra()) + 60, dials ? 1 : 0, dials ? dial : nullptr))
        return FTP_CONNECTION;
    // Without a host the call only makes sure that the network is started.
    if (!host || !*host) return FTP_OK;
    bool reused = false;
    if (c->has_host) {
        // Host names do not depend on case, so "FTP.Example" and "ftp.example" share the kept
        // connection.
        if (c->control && strcasecmp(c->host.c_str(), host) == 0) {
            // REIN drops the old log-in but keeps the connection. With any answer but 220 the
            // session is ended and a new connection made below.
            if (command(c, "REIN") == 0 && c->last_code == 220)
                reused = true;
            else
                end_kept_session(c);
        } else {
            end_kept_session(c);
        }
    } else {
        begin_session_flags(c);
    }
    if (!reused) {
        c->host = host;
        c->has_host = true;
        c->control = c->net->connect(host, c->window);
        if (!c->control) {
            log_message(c, 142);
            c->host.clear();
            c->has_host = false;
            return FTP_NO_CONTROL;
        }
        net_line_reader_init(&c->reader, c->control);
        int rc = ftp_read_reply(c);
        if (rc != 0 || c->first_digit != 2) {
            if (rc == 0) rc = FTP_OTHER_REPLY;
            close_both(c);
            c->host.clear();
            c->has_host = false;
            return rc;
        }
    }
    // Forgets the host along with the connections, so the next log-in does not take a closed
    // connection for a kept one.
    auto fail = [c](int rc) {
        close_both(c);
        c->host.clear();
        c->has_host = false;
        return rc;
    };
    int rc = ftp_user(c, user);
    if (rc < 0) return fail(rc);
    if (rc == 1) {
        rc = ftp_pass(c, password);
        if (rc != 0) return fail(rc);
    } else if (rc != 0) {
        return fail(rc); // an account is wanted: there is no ACCT, so the log-in fails
    }
    // Stream mode is FTP's default, so a server that does not know MODE or gives an unexpected
    // reply is only logged.
    rc = ftp_mode(c, 'S');
    if (rc == FTP_OTHER_REPLY || rc == FTP_NOT_RECOGNISED)
        log_write(LOG_ERROR, main_message(143), c->host.c_str());
    else if (rc != 0 && rc != 1)
        return rc;
    close_data(c);
    // Image type transfers the bytes unchanged. Line-end conversion would damage archives and make
    // sizes and restart offsets wrong.
    rc = ftp_type(c, 'I');
    if (rc < 0) return rc;
    if (c->options.passive)
        c->data_mode &= uint8_t(~FTP_MODE_ACTIVE);
    else
        c->data_mode |= FTP_MODE_ACTIVE;
    // Each log-in gets its one change of data mode back, also when the connection was kept.
    c->upload_flags &= uint8_t(~FTP_UPLOAD_SWITCHED);
    return FTP_OK;
}

bool ftp_safe_local_name(const char* name) {
    return file_name_is_safe(name);
}

// Reads size, date and name from a line in the style of "ls -l" and returns 1. On 0 the record is
// unchanged, as it is filled only after the last check. A column above 0 points into the field
// before the size; otherwise the ten characters of permissions and three more fields (links,
// owner, group) are skipped.
int ftp_parse_list_line(const char* line, int column, MirrorRecord* record, time_t now) {
    size_t length = strlen(line);
    const char* p;
    if (column > 0) {
        if (length < size_t(column)) return 0;
        p = line + column;
        while (*p && *p != ' ')
            p++;
    } else {
        if (length < 10) return 0;
        p = line + 10;
        for (int i = 0; i < 3; i++) {
            while (*p == ' ')
                p++;
            while (*p && *p != ' ')
                p++;
        }
    }
    while (*p == ' ')
        p++;
    if (!*p || !isdigit(uint8_t(*p))) return 0;
    uint64_t size = strtoull(p, const_cast<char**>(&p), 10);
    while (*p == ' ')
        p++;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; i++)
        if (strncasecmp(p, months[i], 3) == 0) month = i + 1;
    if (!month) return 0;
    p += 3;
    while (*p == ' ')
        p++;
    int day = int(strtol(p, const_cast<char**>(&p), 10));
    while (*p == ' ')
        p++;
    struct tm present {};
    localtime_r(&now, &present);
    int year, hour = 0, minute = 0;
    // A colon in second or third place means a time, as in 9:05 or 14:30. Such a line has no year,
    // so the present one is assumed; otherwise the field is the year and the time stays 0:00.
    bool clock = (p[0] && p[1] == ':') || (p[0] && p[1] && p[2] == ':');
    if (clock) {
        if (sscanf(p, "%d:%d", &hour, &minute) != 2) return 0;
        year = present.tm_year + 1900;
    } else {
        year = atoi(p);
    }
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_isdst = -1;
    // A date more than a day ahead belongs to last year: on 3 January 2024, "Dec 30 14:30" first
    // becomes December 2024 and then 2023. The day of grace allows for a server whose clock or
    // time zone is ahead. mktime may adjust its own structure, but the values stored below come
    // from the separate variables.
    if (mktime(&when) > now + 86400) year--;
    // Skips the time or year. All that follows the blanks is the name, so spaces inside it are
    // kept.
    while (*p && *p != ' ')
        p++;
    while (*p == ' ')
        p++;
    if (!*p) return 0;
    record->set_file_size(uint32_t(size));
    // DOS date: years since 1980 from bit 9, the month from bit 5, then the day. 5 March 2024
    // gives 44 * 512 + 3 * 32 + 5 = 22629. In the time, 14:30 gives 14 * 2048 + 30 * 32 = 29632,
    // with the seconds left at 0.
    record->set_dos_date(uint32_t((year - 1980) << 9 | month << 5 | day));
    record->set_dos_time(uint32_t(hour << 11 | minute << 5));
    char name[256];
    // A name longer than 255 characters is cut to fit.
    snprintf(name, sizeof name, "%s", p);
    record->set_name(name);
    return 1;
}
