// The FTP server's session: log-in and the command table, transfers on the session's own thread.
#include "mailer/ftp/ftpd_session.h"

#include "mailer/ftp/ftpd_greeting.h"
#include "mailer/ftp/ftpd_nodes.h"
#include "mailer/ftp/ftpd_window.h"

#include "core/console/progress.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/version.h"
#include "core/os/wildcard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Serves one FTP control connection from greeting to close. The session loop reads a line, passes
// it to the log-in steps or the command table, and ends on a negative result, a stop or a time
// limit. Data moves on a second thread, so ABOR and STAT are answered meanwhile: the handler opens
// the data connection, sends the opening reply and starts the thread, which sends the closing
// reply itself. Both threads share the transfer flag, the abort request and the byte count. Where
// both are held, the reply lock is taken before the transfer lock.
Deadline after_ms(uint32_t ms) {
    // Deadlines count in hundredths of a second. Rounding up keeps a short wait from becoming
    // none: 1 ms gives 1 and 50 ms gives 5.
    return deadline_make(int32_t((ms + 9) / 10));
}

std::mutex hooks_lock;
FtpdHooks hooks_in_place{};

// A session may have no stop flag of its own; the program's quitting counts as a stop as well.
bool stopping(const FtpSession* s) {
    return (s->stop && s->stop->load() != 0) || ftpd_program_quits();
}

bool full_access(const FtpSession* s) {
    return s->base.user && s->base.user->record.full_access();
}

bool has_right(const FtpSession* s, const char* virt, uint8_t wanted) {
    // One of the wanted bits is enough. RMD asks for delete and remove-directory together and is
    // content with either; a caller that needs two rights must ask twice. Full access skips the
    // lookup.
    return full_access(s) || (ftpd_user_rights(s->base.user, virt, wanted) & wanted) != 0;
}

// The caller owns the result and must delete it. Null means that the user has no mounts or that
// the path did not resolve.
FtpPathBuffer* resolve(FtpSession* s, const char* path) {
    if (!s->base.mounts) return nullptr;
    return ftpd_resolve_path(path, s->base.current, *s->base.mounts);
}

// "\" becomes "/"; the directory part resolved and the name after the last "/".
FtpPathBuffer* split(FtpSession* s, char* arg, const char** name) {
    // The argument is changed in place and the name points into it, so the name stays valid after
    // the returned directory is deleted, and it is set even when null is returned. For "pub\a.txt"
    // the directory is that of "pub/" and the name "a.txt"; for "pub/" the name is empty.
    for (char* p = arg; *p; p++)
        if (*p == '\\') *p = '/';
    char* slash = strrchr(arg, '/');
    if (!slash) {
        *name = arg;
        return s->base.current ? new FtpPathBuffer(*s->base.current) : nullptr;
    }
    *name = slash + 1;
    std::string dir(arg, size_t(slash - arg) + 1);
    return resolve(s, dir.c_str());
}

// A name that names a file of the directory and nothing else.
bool plain_name(const char* name) {
    // An argument ending in "/" leaves an empty name, and "." or ".." would name a directory, so
    // callers that join the name to a real path check it here first.
    return *name && strcmp(name, ".") && strcmp(name, "..") && !strpbrk(name, "/\\");
}

// The root "/" keeps its slash, since an empty path would name nothing.
std::string without_slash(const char* path) {
    std::string p(path);
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Quotes inside a name in a 257 reply are doubled.
std::string quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out;
}

const char* type_word(const FtpSession* s) {
    return (s->state & FTPS_BINARY) ? "BINARY" : "ASCII";
}

// The oldest name is overwritten once the ring is full. A ring of size 0 records nothing, which
// also keeps the modulo from dividing by zero.
void remember(std::vector<std::string>& ring, size_t& position, const std::string& name) {
    if (ring.empty()) return;
    ring[position] = name;
    position = (position + 1) % ring.size();
}

// A field of the transfer log: its separators and line ends would split the line wrongly.
std::string log_field(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == ',' || c == ';' || c == '\r' || c == '\n') c = '_';
    return out;
}

std::string time_text(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    // This gives "HH:MM:SS MM/DD/YY", the form that ftpd_parse_log_time reads back from the
    // transfer log, so the two must change together.
    strftime(text, sizeof text, "%T %D", &tm);
    return text;
}

void append_ring(std::string* line, const std::vector<std::string>& ring) {
    bool first = true;
    // Names go out in slot order, which is no longer the order of transfer after a wrap: a ring of
    // three that took a, b, c, d is written as d,b,c. Slots not yet used are skipped, so an empty
    // ring gives just ";".
    for (const std::string& name : ring) {
        if (name.empty()) continue;
        if (!first) *line += ",";
        *line += log_field(name);
        first = false;
    }
    *line += ";";
}

void write_transfer_log(FtpSession* s) {
    const FtpServerConfig& head = ftpd_server.head;
    if (!(head.log_flags() & 0x01) || !head.transfer_log()[0] || !s->base.user) return;
    // The viewer splits this line again: user, e-mail or "-", address, log-in time and log-out
    // time between commas, then the uploads and the downloads, each list closed by ";". A change
    // of the order must be made in row_of too.
    std::string line = log_field(s->base.user->record.name()) + "," +
                       (s->base.user->record.user_class() == FTP_CLASS_EMAIL ? log_field(s->base.email) : "-");
    // Four numbers of three digits, three dots, two commas and the final zero need 18 bytes.
    char address[20];
    snprintf(address, sizeof address, ",%u.%u.%u.%u,", s->client_address >> 24, s->client_address >> 16 & 255,
             s->client_address >> 8 & 255, s->client_address & 255);
    line += address + time_text(s->login_time) + "," + time_text(clock_now()) + ";";
    append_ring(&line, s->upload_ring);
    append_ring(&line, s->download_ring);
    line += "\n";
    // The same lock as the viewer and the daily trim take for this file.
    std::lock_guard<CriticalSection> hold(ftpd_server.lock);
    BufferedFile* f = file_open(head.transfer_log(), "eawbCs");
    if (!f) return;
    file_write(line.data(), 1, line.size(), f);
    file_close(f);
}


// A mount in the WinServer store: the session's thread logs in there for as long as the user is in.
bool has_store_mount(const FtpDirSet* set) {
    if (!set) return false;
    for (const FtpMount& m : set->mounts)
        if (is_winserver_path(m.real.c_str())) return true;
    return false;
}

void logged_in(FtpSession* s) {
    // Both log-in paths come through here after the user was admitted: the USER command for an
    // open account and PASS for the others. The failure count starts again, and so do the clock of
    // the session's minutes and the name rings.
    s->state |= FTPS_LOGGED_IN;
    // A copy is taken, so the hook is called without the hook lock held. The result is remembered
    // in the session, and log-out calls the matching hook just when this one succeeded.
    FtpdHooks hooks = ftpd_hooks();
    if (has_store_mount(s->base.mounts) && hooks.store_login) s->store_logged_in = hooks.store_login() != 0;
    s->failed_logins = 0;
    s->login_time = clock_now();
    size_t ring = ftpd_server.head.name_ring_size();
    s->upload_ring.assign(ring, std::string());
    s->download_ring.assign(ring, std::string());
    s->upload_position = s->download_position = 0;
    if (ftpd_server.head.log_flags() & FTPD_LOG_LOGINS)
        ftpd_log(&s->base, ftpd_message(11), s->base.user->record.name(), time_text(s->login_time).c_str());
}

// The session's row of the server window after a log-in by password.
void show_login(FtpSession* s) {
    // A negative slot means that the session has no row in the server window. Users of the e-mail
    // class share an account, so they are shown by the address they gave as password.
    if (s->display_slot >= 0) {
        const FtpUserRecord& u = s->base.user->record;
        std::string who = u.user_class() == FTP_CLASS_EMAIL ? s->base.email : std::string(u.name());
        char address[16];
        snprintf(address, sizeof address, "%u.%u.%u.%u", s->client_address >> 24, s->client_address >> 16 & 255,
                 s->client_address >> 8 & 255, s->client_address & 255);
        ftpd_window_slot_show(s->display_slot, (who + " (" + address + ")").c_str());
        ftpd_session_window_login(s->window, (who + " (" + address + ")").c_str(), s->login_time);
        ftpd_session_window_directory(s->window, s->base.current->virt, s->base.current->real);
    }
}

// Command lines go to the FTP log with the argument of PASS always as "x" characters.
void log_command(FtpSession* s, const char* line) {
    std::string text = line;
    if (!strncasecmp(line, "PASS ", 5))
        for (size_t i = 5; i < text.size(); i++)
            text[i] = 'x';
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    ftpd_log(&s->base, "%s", text.c_str());
}

void close_data(FtpSession* s) {
    // Closes the open data connection and the passive listener, but leaves the client's PORT
    // address alone; callers that want that forgotten clear it themselves.
    net_close(&s->data);
    if (s->data_ops && s->data_ops->close_listener) s->data_ops->close_listener(s);
}

// The data connection for one transfer: 0 open, else the result of the 425 reply (or 1).
int open_data(FtpSession* s) {
    NetConnection* c = nullptr;
    // An address from PORT or EPRT is tried first, then a connection already held or the passive
    // listener. With neither, c stays null and the client gets reply 34.
    if (s->port_address) {
        c = s->data_ops->connect(s, s->port_address, s->port_number);
    } else if (s->listener >= 0 || s->data) {
        c = s->data ? s->data : s->data_ops->accept(s);
        s->data = nullptr;
    }
    // One PORT or PASV serves one transfer: the listener and the address are dropped whether or
    // not the connection came about.
    if (s->data_ops->close_listener) s->data_ops->close_listener(s);
    s->port_address = 0;
    s->port_number = 0;
    if (!c) {
        int r = ftpd_reply(s, "%s", ftpd_reply_text(34));
        // The handler must stop here in both cases, so the result is not 0. The positive 1 keeps
        // the session going, while a negative value from a reply that could not be sent ends it.
        return r < 0 ? r : 1;
    }
    // An abort left from earlier must not hit the new transfer. From the flag below on the session
    // counts as busy, so a handler that then gives up has to clear the flag again, through
    // abandon_transfer or start_transfer.
    s->abort_request = 0;
    s->data = c;
    s->state |= FTPS_TRANSFER;
    return 0;
}

bool transfer_running(const FtpSession* s) {
    return (s->state & FTPS_TRANSFER) != 0;
}

// Seen under the reply lock: a transfer that has sent its closing reply has also ended.
bool transfer_busy(FtpSession* s) {
    std::lock_guard<std::recursive_mutex> hold(s->reply_lock);
    return transfer_running(s);
}

// Asks the running transfer to stop and wakes it wherever it waits.
void request_abort(FtpSession* s, uint8_t why) {
    // The transfer thread closes the data connection under this lock, so the connection cannot go
    // away between the test and the wake.
    std::lock_guard<std::mutex> hold(s->transfer_lock);
    if (!transfer_running(s)) return;
    uint8_t none = 0;
    // The exchange succeeds just from 0, so the first reason stays: an abort asked for after a
    // time-out does not change the reply to be sent.
    if (s->abort_request.compare_exchange_strong(none, why) && s->data) net_wake(s->data);
    s->transfer_changed.notify_all();
}

// Until the running transfer has answered and ended. One left to finish is still aborted when the
// server stops meanwhile.
void wait_transfer(FtpSession* s, bool let_finish) {
    {
        std::unique_lock<std::mutex> hold(s->transfer_lock);
        while (transfer_running(s)) {
            uint8_t none = 0;
            // The stop is looked at again after each wait of at most 50 ms, so a transfer that was
            // to finish after QUIT still gives way when the server goes down. The exchange makes
            // sure that the wake is sent once.
            if ((!let_finish || stopping(s)) && s->abort_request.compare_exchange_strong(none, 1) && s->data)
                net_wake(s->data);
            s->transfer_changed.wait_for(hold, std::chrono::milliseconds(50));
        }
    }
    // The flag is cleared just before the thread returns, so this join is short. It runs without
    // the transfer lock, which the thread may still hold at its end.
    if (s->transfer.joinable()) s->transfer.join();
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the full length even when it had to cut, so the length is limited to the
    // 1023 characters that are in the buffer.
    return n < 0 ? std::string() : std::string(text, std::min(size_t(n), sizeof text - 1));
}

// What a ratio still allows: download part times uploaded divided by the upload part, less what
// was downloaded (below zero once the ratio was tightened).
long long ratio_left(uint16_t down_part, uint16_t up_part, uint32_t up, uint32_t down) {
    // With 3 down for 1 up, 10 files up and 25 down, 3 * 10 / 1 - 25 = 5 files are left. Changed
    // to 1 for 1 it would be 10 - 25 = -15. The upload part must not be 0; callers test it before
    // they call.
    return (long long)(uint64_t(down_part) * up / up_part) - (long long)down;
}

// Whether the ratio allows downloading until down_after in all.
bool ratio_allows(uint16_t up_part, uint16_t down_part, uint32_t up, uint64_t down_after) {
    // An upload part of 0 means no ratio. The products avoid a division and its rounding: at 1 up
    // to 3 down with 10 files up, the 30th download passes as 30 >= 30 and the 31st does not.
    return !up_part || uint64_t(down_part) * up >= uint64_t(up_part) * down_after;
}

long minutes_left(const FtpSession* s, uint16_t limit) {
    // Whole minutes used are subtracted: with a limit of 60 and 754 seconds gone, 12 are used and
    // 48 left. The result goes below zero when a running transfer outlasts the limit.
    return long(limit) - long((clock_now() - s->login_time) / 60);
}

// The continuation lines before the closing reply of a transfer: the minutes left and the ratios.
std::string quota_lines(FtpSession* s) {
    FtpUser* u = s->base.user;
    if (!u) return std::string();
    // Other sessions of the same user change these counts too, so they are read under the user's
    // lock to keep the figures of one reply together.
    std::lock_guard<CriticalSection> hold(u->lock);
    const FtpUserRecord& r = u->record;
    std::string out;
    if (r.session_minutes()) out += formatted(ftpd_reply_text(80), minutes_left(s, r.session_minutes())) + "\r\n";
    if (r.file_ratio_up() || r.byte_ratio_up()) out += std::string(ftpd_reply_text(81)) + "\r\n";
    if (r.file_ratio_up())
        out += formatted(ftpd_reply_text(82), (unsigned long)r.files_up(), (unsigned long)r.files_down(),
                         ratio_left(r.file_ratio_down(), r.file_ratio_up(), r.files_up(), r.files_down())) +
               "\r\n";
    if (r.byte_ratio_up())
        out += formatted(ftpd_reply_text(83), (unsigned long)r.kb_up(), (unsigned long)r.kb_down(),
                         ratio_left(r.byte_ratio_down(), r.byte_ratio_up(), r.kb_up(), r.kb_down())) +
               "\r\n";
    return out;
}

enum TransferKind { TRANSFER_LISTING, TRANSFER_UPLOAD, TRANSFER_DOWNLOAD };

// What the handler hands to the transfer thread, which frees it.
struct Transfer {
    // The kind decides which of the fields below matter: a listing uses just the text, while an
    // upload or download uses the open file, its name and the ASCII flag.
    explicit Transfer(TransferKind k) : kind(k) {}
    TransferKind kind;
    BufferedFile* file = nullptr;
    std::string name; // recorded in the ring of its kind
    std::string text; // the lines of a listing
    bool ascii = false;
    uint32_t limit = 0; // rate limit in units of 128 bytes per second, 0 none
    int64_t start_ns = 0;
    uint64_t offset = 0; // where a download starts in its file
    ProgressLine progress; // in the session window, when it has one
};

Deadline data_deadline(const FtpSession* s) {
    // Made anew after data moved, so it limits the time without progress and not the length of the
    // transfer.
    return after_ms(s->idle_seconds * 1000);
}

// With a rate limit, bytes move in pieces of a tenth of a second's worth.
size_t piece(const Transfer* t, size_t most) {
    if (!t->limit) return most;
    // The piece is limit * 128 / 10 bytes but at least 128. A limit of 100 gives 1280; a limit of
    // 8 would give 102 and is raised to 128, so that a slow rate does not break into tiny sends.
    return std::min(most, std::max<size_t>(128, size_t(t->limit) * 128 / 10));
}

// Waits until the bytes moved are within the rate limit again, or the transfer is aborted.
void keep_rate(FtpSession* s, const Transfer* t) {
    if (!t->limit) return;
    // The abort request is set and announced under this lock, so it cannot slip in between the
    // test and the wait.
    std::unique_lock<std::mutex> hold(s->transfer_lock);
    while (!s->abort_request) {
        uint64_t elapsed = uint64_t(std::max<int64_t>(0, (clock_monotonic_ns() - t->start_ns) / 1000000));
        uint64_t wait = ftpd_rate_wait_ms(s->bytes_moved, elapsed, t->limit);
        if (!wait) return;
        // The wait is computed afresh after each wake and capped at a second, so an early wake
        // does not let bytes through too soon.
        s->transfer_changed.wait_for(hold, std::chrono::milliseconds(std::min<uint64_t>(wait, 1000)));
    }
}

// A time-out or a failed connection ends the transfer unless an abort was asked first.
void transfer_failed(FtpSession* s) {
    uint8_t none = 0;
    // The value 2 marks a failure found by the transfer itself, 1 an abort asked for from outside.
    // The download's closing reply depends on which of the two was set first.
    s->abort_request.compare_exchange_strong(none, 2);
}

// Sends all of it unless the transfer is aborted or fails: 1 sent.
bool send_block(FtpSession* s, Transfer* t, const char* data, size_t n, Deadline* idle_end) {
    size_t done = 0;
    while (done < n) {
        if (s->abort_request) return false;
        // A deadline of now makes this a try without waiting. The waiting is done by net_wait
        // below, which a wake from request_abort can end.
        long k = net_send(s->data, data + done, piece(t, n - done), deadline_make(0));
        if (k > 0) {
            done += size_t(k);
            // The count is shared with the session thread, which reports it for STAT while the
            // transfer runs. It counts bytes sent, so an ASCII download includes the added
            // carriage returns.
            s->bytes_moved += uint64_t(k);
            if (t->kind != TRANSFER_LISTING) ftpd_session_window_progress(s->window, &t->progress, s->bytes_moved);
            // The pause for the rate limit comes before the new idle deadline, so time spent
            // holding back does not count against the client.
            keep_rate(s, t);
            *idle_end = data_deadline(s);
        } else if (k == NET_TIMEOUT && !deadline_expired(*idle_end)) {
            net_wait(s->data, NET_WRITABLE, *idle_end);
        } else {
            transfer_failed(s);
            return false;
        }
    }
    return true;
}

// A binary download without a rate limit over a socket: the kernel moves the file. false when it
// cannot (the file system or the file does not allow it) and nothing was sent yet.
bool send_by_kernel(FtpSession* s, Transfer* t) {
    int out = net_connection_fd(s->data);
    // ASCII needs the line ends changed and a rate limit needs small pieces, and the kernel call
    // does neither. A negative descriptor means that the connection is not a plain socket.
    if (t->ascii || t->limit || out < 0) return false;
    off_t offset = off_t(t->offset);
    Deadline idle_end = data_deadline(s);
    while (!s->abort_request) {
        // With an offset passed in, sendfile advances that variable and leaves the file's own
        // position alone. The ordinary reading can therefore take over from the start position
        // when this way is refused.
        ssize_t k = sendfile(out, t->file->handle, &offset, 1 << 20);
        if (k > 0) {
            s->bytes_moved += uint64_t(k);
            ftpd_session_window_progress(s->window, &t->progress, s->bytes_moved);
            idle_end = data_deadline(s);
        } else if (k == 0) {
            // The end of the file: the download is complete.
            break;
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN && !deadline_expired(idle_end)) {
            net_wait(s->data, NET_WRITABLE, idle_end);
        } else if ((errno == EINVAL || errno == ENOSYS) && offset == off_t(t->offset)) {
            // Falling back is possible just while the offset has not moved. Once bytes have gone
            // out, the ordinary way would send them a second time, so the same error then counts
            // as a failed transfer.
            return false;
        } else {
            transfer_failed(s);
            break;
        }
    }
    // True means that the download is over, be it complete, aborted or failed; the abort request
    // tells which.
    return true;
}

void run_download(FtpSession* s, Transfer* t) {
    if (send_by_kernel(s, t)) return;
    // The second buffer holds twice a block, enough even if the data were nothing but line feeds
    // that each gain a carriage return.
    std::vector<char> block(65536), wide(2 * block.size());
    Deadline idle_end = data_deadline(s);
    while (!s->abort_request) {
        // The file was already placed at the REST offset when it was opened for the command, so
        // reading starts there.
        size_t n = file_read(block.data(), 1, piece(t, t->ascii ? block.size() / 2 : block.size()), t->file);
        if (n == 0) break;
        const char* out = block.data();
        size_t m = n;
        if (t->ascii) {
            m = 0;
            // Each LF gets a CR before it without a look at the byte in front, so a file that
            // holds CR LF goes out as CR CR LF.
            for (size_t i = 0; i < n; i++) {
                if (block[i] == '\n') wide[m++] = '\r';
                wide[m++] = block[i];
            }
            out = wide.data();
        }
        if (!send_block(s, t, out, m, &idle_end)) break;
    }
}

// 0 when the client closed the data connection, else the reply: 43 a time-out or a failed receive,
// 62 the file could not take the data.
uint32_t run_upload(FtpSession* s, Transfer* t) {
    std::vector<char> block(262144);
    std::string clean;
    bool pending_cr = false;
    Deadline idle_end = data_deadline(s);
    uint32_t outcome = 0;
    while (!s->abort_request) {
        // Tries without waiting, as send_block does, so that the wait below is the one place where
        // an abort has to reach the thread.
        long n = net_recv(s->data, block.data(), piece(t, block.size()), deadline_make(0));
        if (n == NET_TIMEOUT) {
            if (deadline_expired(idle_end)) {
                outcome = 43;
                break;
            }
            net_wait(s->data, NET_READABLE, idle_end);
            continue;
        }
        // In stream mode the closing of the data connection marks the end of the file, so this is
        // the normal end of an upload.
        if (n == NET_CLOSED) break;
        if (n < 0) {
            outcome = 43;
            break;
        }
        size_t m = size_t(n);
        const char* out = block.data();
        if (t->ascii) {
            // CR LF becomes LF, also when the pair is split between two blocks.
            clean.clear();
            // A CR at the end of the last block was held back. "a CR" followed by "LF b" is stored
            // as a LF b, while "a CR" followed by "b" gets its CR back here.
            if (pending_cr && block[0] != '\n') clean.push_back('\r');
            pending_cr = false;
            for (size_t i = 0; i < m; i++) {
                if (block[i] == '\r') {
                    if (i + 1 == m) {
                        pending_cr = true;
                        continue;
                    }
                    // The CR of a pair is left out; its LF is copied on the next turn. A CR before
                    // another character is kept.
                    if (block[i + 1] == '\n') continue;
                }
                clean.push_back(block[i]);
            }
            out = clean.data();
            m = clean.size();
        }
        // Counted as received, so an ASCII upload may report more bytes than the file gained.
        s->bytes_moved += uint64_t(n);
        ftpd_session_window_progress(s->window, &t->progress, s->bytes_moved);
        if (file_write(out, 1, m, t->file) != m) {
            outcome = 62;
            break;
        }
        keep_rate(s, t);
        idle_end = data_deadline(s);
    }
    // A file whose last byte is a CR still owes it here. After an abort or an error the upload has
    // failed anyway and nothing more is written.
    if (pending_cr && !outcome && !s->abort_request && file_write("\r", 1, 1, t->file) != 1) outcome = 62;
    return outcome;
}

void run_listing(FtpSession* s, Transfer* t) {
    Deadline idle_end = data_deadline(s);
    send_block(s, t, t->text.data(), t->text.size(), &idle_end);
}

// The transfer thread: moves the data, closes the file and the data connection, counts what went
// through, answers, and only then lets the session see that no transfer runs.
void transfer_thread(FtpSession* s, Transfer* t) {
    uint32_t outcome = 0;
    char title[600];
    if (t->kind == TRANSFER_UPLOAD) {
        ftpd_log(&s->base, ftpd_message(6), t->name.c_str());
        snprintf(title, sizeof title, ftpd_message(7), t->name.c_str());
        ftpd_session_window_progress_start(s->window, &t->progress, 0, 0, title);
    } else if (t->kind == TRANSFER_DOWNLOAD) {
        int64_t size = s->file_size;
        snprintf(title, sizeof title, ftpd_message(3), t->name.c_str(), (long long)size);
        ftpd_session_window_progress_start(s->window, &t->progress, uint64_t(std::max<int64_t>(size, 0)), t->offset,
                                           title);
    }
    if (t->kind == TRANSFER_DOWNLOAD)
        run_download(s, t);
    else if (t->kind == TRANSFER_UPLOAD)
        outcome = run_upload(s, t);
    else
        run_listing(s, t);
    if (t->kind == TRANSFER_UPLOAD) ftpd_log(&s->base, ftpd_message(9), t->name.c_str());
    // Data still buffered may fail to reach the disk at the close, so a failed close turns a good
    // upload into reply 62. It comes before the closing reply, so the client is not told of
    // success too early.
    if (t->file && file_close(t->file) && t->kind == TRANSFER_UPLOAD && !outcome) outcome = 62;
    {
        // request_abort and wait_transfer wake this connection under the same lock, and must not
        // find it half closed.
        std::lock_guard<std::mutex> hold(s->transfer_lock);
        net_close(&s->data);
    }
    uint8_t aborted = s->abort_request;
    uint64_t bytes = s->bytes_moved;
    // 18 is the reply for success and also the mark tested below for counting the transfer. An
    // abort outranks an upload's own outcome, and for a download a failure (2) and a request (1)
    // have replies of their own.
    uint32_t message = 18;
    if (t->kind == TRANSFER_DOWNLOAD)
        message = aborted == 2 ? 35 : aborted ? 84 : 18;
    else if (t->kind == TRANSFER_UPLOAD)
        message = aborted ? 35 : outcome ? outcome : 18;
    else if (aborted)
        message = 35;
    // A partial upload earns no download credit.
    if (message == 18 && t->kind != TRANSFER_LISTING) {
        bool upload = t->kind == TRANSFER_UPLOAD;
        // Whole KB are counted, rounded down: 1500 bytes count as 1 and 1023 as 0. The user's
        // counts are raised before the quota lines are made, so those already include this
        // transfer.
        if (s->base.user) ftpd_count_transfer(s->base.user, upload, uint32_t(bytes / 1024));
        (upload ? s->files_up : s->files_down)++;
        (upload ? s->kb_up : s->kb_down) += bytes / 1024;
        ftpd_session_window_totals(s->window, upload, upload ? s->files_up : s->files_down,
                                   upload ? s->kb_up : s->kb_down);
        if (upload)
            remember(s->upload_ring, s->upload_position, t->name);
        else
            remember(s->download_ring, s->download_position, t->name);
        if (ftpd_server.head.log_flags() & 0x04)
            ftpd_log(&s->base, ftpd_message(upload ? 10 : 4), t->name.c_str(), (unsigned long long)bytes);
    }
    {
        // Held from the reply until the flag is cleared. A command that comes right after the
        // closing reply waits in transfer_busy and then finds the session free, and is not refused
        // as busy. The lock is recursive since ftpd_reply takes it again.
        std::lock_guard<std::recursive_mutex> reply(s->reply_lock);
        std::string lines = message == 18 ? quota_lines(s) : std::string();
        // The window is done with the transfer before the client hears of its end.
        if (t->kind != TRANSFER_LISTING) ftpd_session_window_transfer_end(s->window);
        ftpd_reply(s, "%s%s", lines.c_str(), ftpd_reply_text(message));
        // Clears what the next transfer must not inherit, then wakes a session thread waiting in
        // wait_transfer. The flag goes last.
        std::lock_guard<std::mutex> hold(s->transfer_lock);
        s->abort_request = 0;
        s->bytes_moved = 0;
        s->file_size = -1;
        // The idle time starts again now, so a long transfer does not end the session at once for
        // want of commands.
        s->last_activity = deadline_make(0);
        s->state &= ~FTPS_TRANSFER;
        s->transfer_changed.notify_all();
    }
    delete t;
}

// Hands the open data connection (and file) to a transfer thread: 0 started, else the result of
// the failure reply (the file and the data connection closed).
int start_transfer(FtpSession* s, Transfer* t) {
    // Assigning to a thread object that is still joinable would end the program.
    if (s->transfer.joinable()) s->transfer.join(); // the last one has answered already
    t->start_ns = clock_monotonic_ns();
    // A listing has no limit. The rates are read once, so a change made to the user during the
    // transfer takes effect with the next one.
    if (s->base.user && t->kind != TRANSFER_LISTING)
        t->limit = t->kind == TRANSFER_UPLOAD ? s->base.user->record.upload_rate()
                                              : s->base.user->record.download_rate();
    try {
        s->transfer = std::thread(transfer_thread, s, t);
        return 0;
    } catch (const std::system_error&) {
    }
    // The thread did not start, so what it would have freed and closed is released here and the
    // session is made free again before the reply.
    if (t->file) file_close(t->file);
    delete t;
    net_close(&s->data);
    s->state &= ~FTPS_TRANSFER;
    return ftpd_reply(s, "%s", ftpd_reply_text(34));
}

// The reply before the data: when it cannot be sent no transfer starts.
int abandon_transfer(FtpSession* s, BufferedFile* f) {
    // For handlers that have the data connection open but could not send the opening reply. The -1
    // ends the session, since the control connection no longer takes replies.
    if (f) file_close(f);
    net_close(&s->data);
    s->file_size = -1;
    s->state &= ~FTPS_TRANSFER;
    return -1;
}

// Returns from the handler that uses it, with reply 46 for an empty argument, so it has to stand
// before anything is allocated.
#define NEED_ARG(s, a)                                                                                   \
    do {                                                                                                  \
        if (!*(a)) return ftpd_reply(s, "%s", ftpd_reply_text(46));                                       \
    } while (0)

using Handler = int (*)(char* arg, FtpSession* s);

int cmd_user_pass(char*, FtpSession* s) {
    return ftpd_reply(s, "%s", ftpd_reply_text(52));
}
int cmd_quit(char*, FtpSession* s) {
    int r = ftpd_reply(s, "%s", ftpd_reply_text(15));
    // Negative like other ends, but with a value of its own, by which the session loop lets a
    // running transfer finish instead of aborting it.
    return r < 0 ? r : -2048;
}
int cmd_rein(char*, FtpSession* s) {
    // The session goes back to its state before the log-in and keeps the control connection; a
    // running transfer is aborted. The client has to send USER again, and the log-in deadline
    // starts anew.
    ftpd_logout(s);
    // Neither window names the user who has gone.
    if (s->display_slot >= 0) {
        char row[80];
        snprintf(row, sizeof row, ftpd_message(19), s->client_text.c_str());
        ftpd_window_slot_show(s->display_slot, row);
        ftpd_session_window_logout(s->window, s->client_text.c_str());
    }
    return ftpd_reply(s, "%s", ftpd_reply_text(13));
}
int cmd_noop(char*, FtpSession* s) {
    return ftpd_reply(s, "%s", ftpd_reply_text(3));
}
int cmd_allo(char*, FtpSession* s) {
    return ftpd_reply(s, "%s", ftpd_reply_text(7));
}
int cmd_help(char*, FtpSession* s) {
    return ftpd_reply(s, "%s", ftpd_reply_text(12));
}
int cmd_feat(char*, FtpSession* s) {
    return ftpd_reply(s, "%s", ftpd_reply_text(69));
}
int cmd_opts(char*, FtpSession* s) {
    return ftpd_reply(s, "%s", ftpd_reply_text(70));
}
int cmd_syst(char*, FtpSession* s) {
    return ftpd_reply(s, "215 UNIX type: Windows 32-bit Corvane FTP server");
}

int cmd_type(char* arg, FtpSession* s) {
    char c = char(tolower((unsigned char)arg[0]));
    // The letters e and l are known types that are not served and get reply 50 below; other
    // letters get the syntax reply 46.
    if (!c || !strchr("aeil", c)) return ftpd_reply(s, "%s", ftpd_reply_text(46));
    if (c == 'i') {
        s->state |= FTPS_BINARY;
        return ftpd_reply(s, "%s", ftpd_reply_text(5));
    }
    // "A" and "A N" are the same type, and a second parameter other than N falls through to reply
    // 50.
    if (c == 'a' && (arg[1] == 0 || ((arg[1] == 'n' || arg[1] == 'N') && arg[2] == 0))) {
        s->state &= ~FTPS_BINARY;
        return ftpd_reply(s, "%s", ftpd_reply_text(6));
    }
    return ftpd_reply(s, "%s", ftpd_reply_text(50));
}

int cmd_stru(char* arg, FtpSession* s) {
    if (!arg[0] || arg[1]) return ftpd_reply(s, "%s", ftpd_reply_text(46));
    char c = char(tolower((unsigned char)arg[0]));
    if (c == 'f') return ftpd_reply(s, "%s", ftpd_reply_text(3));
    if (c == 'r' || c == 'p') return ftpd_reply(s, ftpd_reply_text(48), arg[0]);
    return ftpd_reply(s, "%s", ftpd_reply_text(46));
}

int cmd_mode(char* arg, FtpSession* s) {
    if (!arg[0] || arg[1]) return ftpd_reply(s, "%s", ftpd_reply_text(46));
    char c = char(tolower((unsigned char)arg[0]));
    if (c == 's') return ftpd_reply(s, "%s", ftpd_reply_text(3));
    if (c == 'b' || c == 'c') return ftpd_reply(s, ftpd_reply_text(49), arg[0]);
    return ftpd_reply(s, "%s", ftpd_reply_text(46));
}

int cmd_rest(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    // Eighteen digits stay below the largest signed 64-bit value, so the offset can be passed to
    // the file seek without overflow.
    if (strspn(arg, "0123456789") != strlen(arg) || strlen(arg) > 18) return ftpd_reply(s, "%s", ftpd_reply_text(46));
    s->rest = strtoull(arg, nullptr, 10);
    return ftpd_reply(s, ftpd_reply_text(29), (unsigned long)s->rest);
}

int cmd_abor(char*, FtpSession* s) {
    if (transfer_busy(s)) {
        // The transfer answers first (426), then the abort itself.
        request_abort(s, 1);
        // Waiting here puts the replies in the order that FTP clients expect, and leaves the
        // session free for a new transfer.
        wait_transfer(s, false);
        return ftpd_reply(s, "%s", ftpd_reply_text(17));
    }
    // No transfer runs, but a data connection was prepared by PORT or PASV; ABOR gives it up.
    if (s->data || s->listener >= 0 || s->port_address) {
        close_data(s);
        s->port_address = 0;
        return ftpd_reply(s, "%s", ftpd_reply_text(16));
    }
    return ftpd_reply(s, "%s", ftpd_reply_text(17));
}

int cmd_pwd(char*, FtpSession* s) {
    // The path ends in a slash inside the session and is shown without it, except for the root.
    return ftpd_reply(s, ftpd_reply_text(26), quoted(without_slash(s->base.current->virt)).c_str());
}

int cmd_cwd(char* arg, FtpSession* s) {
    if (!*arg) return ftpd_reply(s, ftpd_reply_text(22), s->base.current->virt);
    FtpPathBuffer* p = resolve(s, arg);
    if (!p) return ftpd_reply(s, "%s", ftpd_reply_text(56));
    int r;
    struct stat st;
    // A directory without a real path exists just in the virtual tree, so full access may enter it
    // without a look at the disk. A real one must be there as a directory. Other users need the
    // right to enter.
    if (!ftpd_path_is_directory(*p)) {
        r = ftpd_reply(s, ftpd_reply_text(54), arg);
    } else if (full_access(s) ? (p->real[0] && (stat(p->real, &st) || !S_ISDIR(st.st_mode)))
                              : !has_right(s, p->virt, FTP_RIGHT_ENTER)) {
        r = ftpd_reply(s, "%s", ftpd_reply_text(55));
    } else {
        *s->base.current = *p;
        ftpd_session_window_directory(s->window, p->virt, p->real);
        r = ftpd_reply(s, ftpd_reply_text(22), p->virt);
    }
    delete p;
    return r;
}

int cmd_cdup(char*, FtpSession* s) {
    char up[] = "..";
    return cmd_cwd(up, s);
}

int cmd_mkd(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    const char* name;
    FtpPathBuffer* dir = split(s, arg, &name);
    int r;
    if (!dir || !ftpd_path_is_directory(*dir))
        r = ftpd_reply(s, "%s", ftpd_reply_text(56));
    else if (!plain_name(name) || !dir->real[0] || !has_right(s, dir->virt, FTP_RIGHT_WRITE))
        r = ftpd_reply(s, "%s", ftpd_reply_text(55));
    else {
        // An empty real path means that the directory has no place on the disk, where the name
        // alone would have landed in the program's working directory; it was refused above.
        std::string real = std::string(dir->real) + name;
        if (mkdir(real.c_str(), 0755) == 0) {
            if (ftpd_server.head.log_flags() & FTPD_LOG_DIRS) ftpd_log(&s->base, ftpd_message(2), dir->virt, name);
            r = ftpd_reply(s, ftpd_reply_text(27), quoted(dir->virt).c_str(), quoted(name).c_str());
        } else
            r = ftpd_reply(s, "%s", ftpd_reply_text(errno == EACCES || errno == EPERM ? 55 : 60));
    }
    delete dir;
    return r;
}

int cmd_rmd(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    FtpPathBuffer* p = resolve(s, arg);
    int r;
    if (!p)
        r = ftpd_reply(s, "%s", ftpd_reply_text(56));
    else if (!ftpd_path_is_directory(*p))
        r = ftpd_reply(s, "%s", ftpd_reply_text(57));
    else if (strstr(s->base.current->virt, p->virt))
        r = ftpd_reply(s, "%s", ftpd_reply_text(58));
    else {
        // The roots of the mounts and directories without a real path belong to the configured
        // tree and are not removed, whatever the user's rights are.
        bool mount_root = !p->real[0];
        for (const FtpMount& m : s->base.mounts->mounts)
            if (!strcasecmp(m.real.c_str(), p->real)) mount_root = true;
        if (mount_root || !has_right(s, p->virt, FTP_RIGHT_DELETE | FTP_RIGHT_RMDIR))
            r = ftpd_reply(s, "%s", ftpd_reply_text(55));
        else if (rmdir(without_slash(p->real).c_str()) == 0) {
            if (ftpd_server.head.log_flags() & FTPD_LOG_DIRS)
                ftpd_log(&s->base, ftpd_message(1), without_slash(p->real).c_str());
            r = ftpd_reply(s, "%s", ftpd_reply_text(25));
        } else
            r = ftpd_reply(s, "%s", ftpd_reply_text(errno == EACCES || errno == EPERM ? 55 : 59));
    }
    delete p;
    return r;
}

int cmd_dele(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    // For the e-mail class and those above it the record must also allow deletion; the directory
    // rights alone do not do.
    const FtpUserRecord& u = s->base.user->record;
    if (u.user_class() >= FTP_CLASS_EMAIL && !u.may_delete() && !u.full_access())
        return ftpd_reply(s, "%s", ftpd_reply_text(55));
    FtpPathBuffer* p = resolve(s, arg);
    int r;
    if (!p)
        r = ftpd_reply(s, "%s", ftpd_reply_text(56));
    else if (ftpd_path_is_directory(*p))
        r = ftpd_reply(s, "%s", ftpd_reply_text(37));
    else if (!has_right(s, p->virt, FTP_RIGHT_DELETE))
        r = ftpd_reply(s, "%s", ftpd_reply_text(55));
    else if (unlink(p->real) == 0)
        r = ftpd_reply(s, "%s", ftpd_reply_text(23));
    else
        r = ftpd_reply(s, "%s", ftpd_reply_text(errno == EACCES || errno == EPERM ? 55 : 36));
    delete p;
    return r;
}

int cmd_rnfr(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    // A second RNFR replaces the first. When the new path does not resolve the pointer becomes
    // null, so RNTO cannot use the older name.
    delete s->rnfr;
    s->rnfr = resolve(s, arg);
    if (!s->rnfr) return ftpd_reply(s, "%s", ftpd_reply_text(38));
    bool mount_root = false;
    for (const FtpMount& m : s->base.mounts->mounts)
        if (without_slash(m.real.c_str()) == without_slash(s->rnfr->real)) mount_root = true;
    // A mount's own directory is part of the tree, not a file of it: it stays where it is.
    if (!s->rnfr->real[0] || mount_root || !has_right(s, s->base.current->virt, FTP_RIGHT_WRITE)) {
        delete s->rnfr;
        s->rnfr = nullptr;
        return ftpd_reply(s, "%s", ftpd_reply_text(55));
    }
    return ftpd_reply(s, "%s", ftpd_reply_text(30));
}

int cmd_rnto(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    if (!s->rnfr) return ftpd_reply(s, "%s", ftpd_reply_text(47));
    // Taken out of the session at once: whatever the outcome, the next rename needs an RNFR of its
    // own, and the buffer is freed once, at the end.
    FtpPathBuffer* from = s->rnfr;
    s->rnfr = nullptr;
    const char* name;
    FtpPathBuffer* dir = split(s, arg, &name);
    int r;
    if (strpbrk(name, "*?"))
        r = ftpd_reply(s, "%s", ftpd_reply_text(63));
    else if (!dir || !ftpd_path_is_directory(*dir))
        r = ftpd_reply(s, "%s", ftpd_reply_text(66));
    else if (!dir->real[0] || !plain_name(name) || !has_right(s, from->virt, FTP_RIGHT_WRITE) ||
             !has_right(s, dir->virt, FTP_RIGHT_WRITE))
        r = ftpd_reply(s, "%s", ftpd_reply_text(65));
    else {
        std::string old_path = without_slash(from->real), new_path = std::string(dir->real) + name;
        // Never onto an existing name: a rename replaces nothing.
        if (file_rename(old_path.c_str(), new_path.c_str())) {
            if (ftpd_server.head.log_flags() & FTPD_LOG_RENAMES)
                ftpd_log(&s->base, ftpd_message(5), old_path.c_str(), new_path.c_str());
            r = ftpd_reply(s, "%s", ftpd_reply_text(24));
        } else
            r = ftpd_reply(s, "%s", ftpd_reply_text(errno == EACCES || errno == EPERM ? 65 : 64));
    }
    delete dir;
    delete from;
    return r;
}

int cmd_size_mdtm(char* arg, FtpSession* s, bool size) {
    NEED_ARG(s, arg);
    FtpPathBuffer* p = resolve(s, arg);
    int r;
    struct stat st;
    // A path that does not resolve, a directory and a special file get the same reply. The rights
    // come after that; listing or reading will do, one of the two.
    if (!p || ftpd_path_is_directory(*p) || stat(p->real, &st) || !S_ISREG(st.st_mode))
        r = ftpd_reply(s, "%s", ftpd_reply_text(56));
    else if (!has_right(s, p->virt, FTP_RIGHT_LIST) && !has_right(s, p->virt, FTP_RIGHT_READ))
        r = ftpd_reply(s, "%s", ftpd_reply_text(55));
    else if (size)
        r = ftpd_reply(s, "213 %llu", (unsigned long long)st.st_size);
    else {
        struct tm t;
        // The time of MDTM is given in UTC, unlike the local times in a listing.
        gmtime_r(&st.st_mtime, &t);
        r = ftpd_reply(s, "213 %.4i%.2i%.2i%.2i%.2i%.2i", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec);
    }
    delete p;
    return r;
}
int cmd_size(char* arg, FtpSession* s) {
    return cmd_size_mdtm(arg, s, true);
}
int cmd_mdtm(char* arg, FtpSession* s) {
    return cmd_size_mdtm(arg, s, false);
}

// A data port is only ever the client's own address and a port from 1024 up, so the server cannot be
// sent to open connections to third hosts or to privileged services (FTP bounce).
int set_port(FtpSession* s, uint32_t address, uint32_t port) {
    // The address must be that of the control connection and the port at least 1024, unless the
    // server's flags lift the one or the other. Port 0 and ports above 65535 are refused in either
    // case.
    if (port == 0 || port > 65535 ||
        (!(s->server_flags & FTP_SERVER_ANY_DATA_HOST) && address != s->client_address) ||
        (!(s->server_flags & FTP_SERVER_LOW_DATA_PORTS) && port < 1024))
        return ftpd_reply(s, "%s", ftpd_reply_text(90));
    // A passive listener or an open data connection gives way, so that the newest of PORT and PASV
    // decides how the next transfer connects.
    close_data(s);
    s->port_address = address;
    s->port_number = uint16_t(port);
    return ftpd_reply(s, "%s", ftpd_reply_text(3));
}

int cmd_port(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    if (s->epsv_all) return ftpd_reply(s, "%s", ftpd_reply_text(88));
    unsigned v[6];
    char end;
    // The last conversion catches trailing text, which would make the count seven.
    if (sscanf(arg, "%u,%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) != 6)
        return ftpd_reply(s, "%s", ftpd_reply_text(46));
    for (unsigned x : v)
        if (x > 255) return ftpd_reply(s, "%s", ftpd_reply_text(46));
    // The high byte comes first: 19,136 is the port 19 * 256 + 136 = 5000.
    return set_port(s, v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3], v[4] << 8 | v[5]);
}

int cmd_eprt(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    if (s->epsv_all) return ftpd_reply(s, "%s", ftpd_reply_text(88));
    char d = arg[0];
    char proto[8] = {}, host[64] = {}, port[16] = {};
    std::string a(arg);
    // The first character is the separator, whatever it is, and three more must follow, around
    // protocol, host and port. Each search starts behind the one before it, and a search that
    // fails makes the later ones fail too.
    size_t p1 = a.find(d, 1), p2 = p1 == std::string::npos ? p1 : a.find(d, p1 + 1),
           p3 = p2 == std::string::npos ? p2 : a.find(d, p2 + 1);
    // The distances include a separator, so at most 6, 62 and 14 characters are copied into
    // buffers of 8, 64 and 16, which were zeroed and so stay terminated.
    if (!d || p3 == std::string::npos || p1 > 7 || p2 - p1 > 63 || p3 - p2 > 15)
        return ftpd_reply(s, "%s", ftpd_reply_text(46));
    memcpy(proto, arg + 1, p1 - 1);
    memcpy(host, arg + p1 + 1, p2 - p1 - 1);
    memcpy(port, arg + p2 + 1, p3 - p2 - 1);
    if (strcmp(proto, "1")) return ftpd_reply(s, "%s", ftpd_reply_text(85));
    struct in_addr in;
    if (inet_pton(AF_INET, host, &in) != 1 || !port[0] || strspn(port, "0123456789") != strlen(port))
        return ftpd_reply(s, "%s", ftpd_reply_text(46));
    return set_port(s, ntohl(in.s_addr), uint32_t(strtoul(port, nullptr, 10)));
}

int open_passive(FtpSession* s, uint32_t* address, uint16_t* port) {
    // An earlier listener and the client's PORT address are dropped first; open_data would
    // otherwise prefer the address to the new listener.
    close_data(s);
    s->port_address = 0;
    return s->data_ops->listen(s, address, port);
}

int cmd_pasv(char*, FtpSession* s) {
    if (s->epsv_all) return ftpd_reply(s, "%s", ftpd_reply_text(88));
    uint32_t a;
    uint16_t p;
    if (!open_passive(s, &a, &p)) return ftpd_reply(s, "%s", ftpd_reply_text(43));
    // The port goes out as two bytes, high byte first: 5000 is sent as 19 and 136.
    return ftpd_reply(s, ftpd_reply_text(19), int(a >> 24), int(a >> 16 & 255), int(a >> 8 & 255), int(a & 255),
                      int(p >> 8), int(p & 255));
}

int cmd_epsv(char* arg, FtpSession* s) {
    // Once the client has sent ALL, the session refuses PORT, EPRT and PASV with reply 88.
    if (!strcasecmp(arg, "ALL"))
        s->epsv_all = true;
    else if (*arg && strcmp(arg, "1"))
        return ftpd_reply(s, "%s", ftpd_reply_text(85));
    uint32_t a;
    uint16_t p;
    if (!open_passive(s, &a, &p)) return ftpd_reply(s, "%s", ftpd_reply_text(43));
    return ftpd_reply(s, ftpd_reply_text(87), int(p));
}

void list_line(FtpSession* s, const FtpPathBuffer& dir, const FtpDirSearch& found, bool names_only,
               std::string* out) {
    // A name holding a line end would make lines of its own.
    if (strpbrk(found.name, "\r\n")) return;
    if (names_only) {
        if (!strcmp(found.name, ".") || !strcmp(found.name, "..")) return;
        *out += found.name;
        *out += "\r\n";
        return;
    }
    std::string virt = std::string(dir.virt) + found.name + (found.is_directory ? "/" : "");
    std::string real = found.dir ? std::string(found.dir->real) + found.name : std::string();
    struct stat st {};
    // An entry without a file behind it, such as a directory of the virtual tree, is listed with
    // size 0 and the present time.
    bool on_disk = found.dir && found.dir->real[0] && stat(real.c_str(), &st) == 0;
    uint8_t rights = full_access(s) ? 0xff : ftpd_user_rights(s->base.user, virt.c_str(), 0x1f);
    char perm[10] = "---------";
    bool everyone = full_access(s) || s->base.user->record.user_class() >= FTP_CLASS_EMAIL;
    // Below the e-mail class the rights fill just the owner's three letters. From that class on,
    // or with full access, the three groups show the same, since the account does not stand for
    // one person.
    for (int g = 0; g < (everyone ? 3 : 1); g++) {
        // The letters condense the server's rights: r for read or list, w for write or delete, x
        // for a directory that may be entered.
        if (rights & (FTP_RIGHT_READ | FTP_RIGHT_LIST)) perm[g * 3] = 'r';
        if (rights & (FTP_RIGHT_WRITE | FTP_RIGHT_DELETE)) perm[g * 3 + 1] = 'w';
        if (found.is_directory && (rights & FTP_RIGHT_ENTER)) perm[g * 3 + 2] = 'x';
    }
    time_t when = on_disk ? st.st_mtime : time(nullptr);
    struct tm t;
    localtime_r(&when, &t);
    char date[32];
    // Entries more than 365 * 86400 = 31536000 seconds old show the year instead of the time of
    // day, as Unix listings do.
    strftime(date, sizeof date, time(nullptr) - when > 31536000 ? "%b %d  %Y" : "%b %d %H:%M", &t);
    char line[2048];
    snprintf(line, sizeof line, "%c%s  1  ftp  ftp  %10llu %s %s\r\n", found.is_directory ? 'd' : '-', perm,
             (unsigned long long)(on_disk && !found.is_directory ? st.st_size : 0), date, found.name);
    *out += line;
}

int listing(char* arg, FtpSession* s, bool names_only) {
    // Without an argument the whole current directory is listed.
    std::string request = *arg ? arg : "*";
    for (char& c : request)
        if (c == '\\') c = '/';
    size_t slash = request.rfind('/');
    std::string last = slash == std::string::npos ? request : request.substr(slash + 1);
    std::string dir_part = slash == std::string::npos ? "" : request.substr(0, slash + 1);
    std::string pattern = "*";
    if (strpbrk(last.c_str(), "*?")) {
        pattern = last;
    } else {
        dir_part = request;
    }
    FtpPathBuffer* dir = dir_part.empty() ? new FtpPathBuffer(*s->base.current) : resolve(s, dir_part.c_str());
    if (dir && !ftpd_path_is_directory(*dir)) {
        // A file is listed as itself.
        std::string v(dir->virt);
        size_t cut = v.rfind('/');
        pattern = v.substr(cut + 1);
        delete dir;
        dir = resolve(s, v.substr(0, cut + 1).c_str());
    }
    if (!dir || !ftpd_path_is_directory(*dir)) {
        delete dir;
        return ftpd_reply(s, "%s", ftpd_reply_text(38));
    }
    if (!has_right(s, dir->virt, FTP_RIGHT_LIST)) {
        delete dir;
        return ftpd_reply(s, "%s", ftpd_reply_text(41));
    }
    // The rights are checked before this, so a refused listing leaves a prepared data connection
    // in place.
    int r = open_data(s);
    if (r) {
        delete dir;
        return r;
    }
    // The listing is built whole in memory on the session's thread, so the transfer thread touches
    // neither the mounts nor the current directory.
    std::string text;
    FtpDirSearch search;
    std::string full = std::string(dir->virt) + pattern;
    if (ftpd_vdir_first(full.c_str(), s->base.current, *s->base.mounts, &search) == 0) {
        do
            list_line(s, *dir, search, names_only, &text);
        while (ftpd_vdir_next(&search) == 0);
    }
    ftpd_vdir_close(&search);
    // Sent after the search and before the thread starts, so that the opening reply comes before
    // the closing one.
    r = ftpd_reply(s, ftpd_reply_text(0), dir->virt, pattern.c_str());
    delete dir;
    if (r < 0) return abandon_transfer(s, nullptr);
    Transfer* t = new Transfer(TRANSFER_LISTING);
    t->text = std::move(text);
    return start_transfer(s, t);
}
int cmd_list(char* arg, FtpSession* s) {
    return listing(arg, s, false);
}
int cmd_nlst(char* arg, FtpSession* s) {
    return listing(arg, s, true);
}

int cmd_retr(char* arg, FtpSession* s) {
    NEED_ARG(s, arg);
    FtpPathBuffer* p = resolve(s, arg);
    if (!p) return ftpd_reply(s, "%s", ftpd_reply_text(61));
    if (ftpd_path_is_directory(*p)) {
        delete p;
        return ftpd_reply(s, ftpd_reply_text(39), arg);
    }
    FtpUser* u = s->base.user;
    bool files_allowed;
    {
        // The record is shared by the user's sessions. The lock is held for the check alone and
        // not while the file is opened.
        std::lock_guard<CriticalSection> hold(u->lock);
        const FtpUserRecord& r = u->record;
        files_allowed = ratio_allows(r.file_ratio_up(), r.file_ratio_down(), r.files_up(), uint64_t(r.files_down()) + 1);
    }
    if (!files_allowed) {
        delete p;
        return ftpd_reply(s, "%s", ftpd_reply_text(40));
    }
    BufferedFile* f = has_right(s, p->virt, FTP_RIGHT_READ) ? file_open(p->real, "rCs") : nullptr;
    std::string virt = p->virt;
    delete p;
    struct stat st;
    if (!f || fstat(f->handle, &st) != 0) {
        if (f) file_close(f);
        return ftpd_reply(s, "%s", ftpd_reply_text(41));
    }
    bool bytes_allowed;
    {
        std::lock_guard<CriticalSection> hold(u->lock);
        const FtpUserRecord& r = u->record;
        // This check waits until the file is open, since it needs the size. It counts whole KB of
        // the whole file, also when REST asks for just a part.
        bytes_allowed = ratio_allows(r.byte_ratio_up(), r.byte_ratio_down(), r.kb_up(),
                                     uint64_t(r.kb_down()) + uint64_t(st.st_size) / 1024);
    }
    if (!bytes_allowed) {
        file_close(f);
        return ftpd_reply(s, "%s", ftpd_reply_text(42));
    }
    uint64_t offset = s->rest;
    // The position serves the ordinary reading; the kernel's way gets the same offset through the
    // Transfer.
    file_seek(f, int64_t(offset), SEEK_SET);
    s->rest = 0;
    int r = open_data(s);
    if (r) {
        file_close(f);
        return r;
    }
    // Lets STAT report the bytes moved out of the size. It goes back to -1, for no known size,
    // when the transfer ends.
    s->file_size = int64_t(st.st_size);
    if (ftpd_reply(s, ftpd_reply_text(1), type_word(s), virt.c_str()) < 0) return abandon_transfer(s, f);
    Transfer* t = new Transfer(TRANSFER_DOWNLOAD);
    t->file = f;
    t->offset = offset;
    t->name = virt;
    t->ascii = !(s->state & FTPS_BINARY);
    return start_transfer(s, t);
}

int store(char* arg, FtpSession* s, bool append) {
    NEED_ARG(s, arg);
    const char* name;
    FtpPathBuffer* dir = split(s, arg, &name);
    if (!dir || !ftpd_path_is_directory(*dir)) {
        delete dir;
        return ftpd_reply(s, "%s", ftpd_reply_text(38));
    }
    // The strings are copied since the directory is deleted before they are used. The name points
    // into the argument and stays valid.
    std::string real = std::string(dir->real) + name, virt_dir = strchr(arg, '/') ? dir->virt : "";
    struct stat st;
    bool exists = stat(real.c_str(), &st) == 0;
    const FtpUserRecord& u = s->base.user->record;
    // A link at the name leading out of the mount would be followed by the open.
    bool refused = !dir->real[0] || !plain_name(name) || !has_right(s, dir->virt, FTP_RIGHT_WRITE) ||
                   !ftpd_write_target_inside(*dir, name, *s->base.mounts) ||
                   (exists && !append && !has_right(s, (std::string(dir->virt) + name).c_str(), FTP_RIGHT_DELETE)) ||
                   (append && u.user_class() >= FTP_CLASS_EMAIL && !u.may_delete() && !u.full_access());
    // Writing over an existing file destroys it, so that needs the delete right on the file
    // besides the write right on the directory.
    delete dir;
    if (refused) return ftpd_reply(s, "%s", ftpd_reply_text(65));
    // Unbuffered: each received block is one write.
    const char* mode = append ? "awCs" : s->rest ? "ewCs" : "cwCs";
    BufferedFile* f = file_open(real.c_str(), mode);
    if (!f) return ftpd_reply(s, "%s", ftpd_reply_text(67));
    // A restarted upload writes from the REST offset. The offset is cleared below so that it
    // serves this one upload.
    if (!append && s->rest) file_seek(f, int64_t(s->rest), SEEK_SET);
    if (!append) s->rest = 0;
    int r = open_data(s);
    if (r) {
        file_close(f);
        return r;
    }
    if (ftpd_reply(s, ftpd_reply_text(2), type_word(s), virt_dir.c_str(), name) < 0) return abandon_transfer(s, f);
    Transfer* t = new Transfer(TRANSFER_UPLOAD);
    t->file = f;
    t->name = virt_dir + name;
    t->ascii = !(s->state & FTPS_BINARY);
    return start_transfer(s, t);
}
int cmd_stor(char* arg, FtpSession* s) {
    return store(arg, s, false);
}
int cmd_appe(char* arg, FtpSession* s) {
    return store(arg, s, true);
}

// STOU: a name of its own in the current directory, created exclusively, so that two sessions
// never pick the same name and overwrite each other's upload.
int cmd_stou(char* arg, FtpSession* s) {
    if (strchr(arg, '/') || strchr(arg, '\\')) return ftpd_reply(s, "%s", ftpd_reply_text(46));
    std::string dir = s->base.current->real;
    if (dir.empty() || !has_right(s, s->base.current->virt, FTP_RIGHT_WRITE))
        return ftpd_reply(s, "%s", ftpd_reply_text(65));
    std::string real;
    BufferedFile* f = nullptr;
    // A name from the client is tried first. The generated names follow when none was given or the
    // name is taken.
    if (plain_name(arg)) {
        real = dir + arg;
        f = file_open(real.c_str(), "nwCs");
        if (f && s->rest) file_seek(f, int64_t(s->rest), SEEK_SET);
        if (f) s->rest = 0;
    }
    // The loop goes on just while names are taken: 00000000.FTP, 00000001.FTP and so on. An error
    // other than EEXIST, such as a full disk, would be the same for the next name and ends it. The
    // test of real lets the first turn run when no name was tried and errno tells nothing.
    for (unsigned long n = 0; !f && n < 0x100000 && (real.empty() || errno == EEXIST); n++) {
        char made[16];
        snprintf(made, sizeof made, "%08lX.FTP", n);
        real = dir + made;
        f = file_open(real.c_str(), "nwCs");
    }
    if (!f) return ftpd_reply(s, "%s", ftpd_reply_text(67));
    int r = open_data(s);
    if (r) {
        file_close(f);
        return r;
    }
    // The client does not know the chosen name, so the reply carries it, with the directory cut
    // off the front.
    if (ftpd_reply(s, "150 FILE : %s", real.c_str() + dir.size()) < 0) return abandon_transfer(s, f);
    Transfer* t = new Transfer(TRANSFER_UPLOAD);
    t->file = f;
    t->name = real;
    t->ascii = !(s->state & FTPS_BINARY);
    return start_transfer(s, t);
}

// STAT with a name: the LIST line of the first entry it names, on the control connection.
int stat_entry(char* arg, FtpSession* s) {
    if (strpbrk(arg, "*?")) return ftpd_reply(s, "%s", ftpd_reply_text(38));
    const char* name;
    FtpPathBuffer* dir = split(s, arg, &name);
    if (!dir || !ftpd_path_is_directory(*dir)) {
        delete dir;
        return ftpd_reply(s, "%s", ftpd_reply_text(38));
    }
    if (!has_right(s, dir->virt, FTP_RIGHT_LIST)) {
        delete dir;
        return ftpd_reply(s, "%s", ftpd_reply_text(41));
    }
    std::string line, full = std::string(dir->virt) + name, found_name;
    FtpDirSearch search;
    // An empty name comes from an argument ending in a slash; no search is made then and the
    // client gets reply 38.
    if (*name && ftpd_vdir_first(full.c_str(), s->base.current, *s->base.mounts, &search) == 0) {
        list_line(s, *dir, search, false, &line);
        found_name = search.name;
    }
    ftpd_vdir_close(&search);
    int r;
    // The reply text supplies the line end, so the one made by list_line is cut off. The line is
    // empty when nothing was found or when the name itself holds a line end.
    if (line.size() > 2) {
        line.resize(line.size() - 2);
        r = ftpd_reply(s, ftpd_reply_text(9), dir->virt, found_name.c_str(), line.c_str());
    } else {
        r = ftpd_reply(s, "%s", ftpd_reply_text(38));
    }
    delete dir;
    return r;
}

int cmd_stat(char* arg, FtpSession* s) {
    if (*arg) return stat_entry(arg, s);
    // Held across the test and the reply, so the transfer cannot send its closing reply and end
    // between the two.
    std::lock_guard<std::recursive_mutex> hold(s->reply_lock);
    if (transfer_running(s)) {
        unsigned long long moved = s->bytes_moved;
        long long size = s->file_size;
        // The size is known for a download; for an upload or a listing it is -1 and just the bytes
        // moved are told.
        if (size >= 0) return ftpd_reply(s, ftpd_reply_text(11), moved, size);
        return ftpd_reply(s, ftpd_reply_text(10), moved);
    }
    char address[16];
    struct in_addr in {htonl(s->client_address)};
    inet_ntop(AF_INET, &in, address, sizeof address);
    FtpUser* u = s->base.user;
    std::string text = formatted(ftpd_reply_text(8), CORVANE_VERSION, u->record.name(), address, type_word(s)) + "\r\n";
    {
        // Limits that are 0 are not set and get no line. The rates are kept in units of 128 bytes
        // per second and shown in bytes: 100 appears as 12800.
        std::lock_guard<CriticalSection> record(u->lock);
        const FtpUserRecord& r = u->record;
        if (r.max_sessions()) text += formatted(ftpd_reply_text(73), unsigned(r.max_sessions()), unsigned(u->sessions)) + "\r\n";
        if (r.session_minutes()) text += formatted(ftpd_reply_text(78), minutes_left(s, r.session_minutes())) + "\r\n";
        if (r.days_left()) text += formatted(ftpd_reply_text(79), unsigned(r.days_left())) + "\r\n";
        if (r.byte_ratio_up())
            text += formatted(ftpd_reply_text(74), unsigned(r.byte_ratio_down()), unsigned(r.byte_ratio_up()),
                              (unsigned long)r.kb_up(),
                              ratio_left(r.byte_ratio_down(), r.byte_ratio_up(), r.kb_up(), r.kb_down())) +
                    "\r\n";
        if (r.file_ratio_up())
            text += formatted(ftpd_reply_text(75), unsigned(r.file_ratio_down()), unsigned(r.file_ratio_up()),
                              (unsigned long)r.files_up(),
                              ratio_left(r.file_ratio_down(), r.file_ratio_up(), r.files_up(), r.files_down())) +
                    "\r\n";
        if (r.upload_rate()) text += formatted(ftpd_reply_text(76), (unsigned long)r.upload_rate() * 128) + "\r\n";
        if (r.download_rate()) text += formatted(ftpd_reply_text(77), (unsigned long)r.download_rate() * 128) + "\r\n";
    }
    return ftpd_reply(s, "%s%s", text.c_str(), ftpd_reply_text(72));
}

struct Command {
    const char* word;
    Handler handler;
    bool data = false; // needs the session's one data connection: refused while a transfer runs
};

// Words are compared without regard to case, and the first match runs. The marked commands open,
// use or replace the data connection; the others stay available during a transfer, ABOR, STAT and
// QUIT among them.
const Command command_table[] = {
    {"USER", cmd_user_pass}, {"PASS", cmd_user_pass}, {"QUIT", cmd_quit},        {"CWD", cmd_cwd},
    {"XCWD", cmd_cwd},       {"CDUP", cmd_cdup},      {"XCUP", cmd_cdup},        {"REIN", cmd_rein},
    {"PORT", cmd_port, true}, {"PASV", cmd_pasv, true}, {"TYPE", cmd_type},     {"MODE", cmd_mode},
    {"RETR", cmd_retr, true}, {"STOR", cmd_stor, true}, {"STOU", cmd_stou, true}, {"ALLO", cmd_allo},
    {"REST", cmd_rest},      {"RNFR", cmd_rnfr},      {"RNTO", cmd_rnto},        {"ABOR", cmd_abor},
    {"DELE", cmd_dele},      {"RMD", cmd_rmd},        {"XRMD", cmd_rmd},         {"MKD", cmd_mkd},
    {"XMKD", cmd_mkd},       {"PWD", cmd_pwd},        {"XPWD", cmd_pwd},         {"LIST", cmd_list, true},
    {"NLST", cmd_nlst, true}, {"STAT", cmd_stat},     {"NOOP", cmd_noop},        {"HELP", cmd_help},
    {"SIZE", cmd_size},      {"APPE", cmd_appe, true}, {"SYST", cmd_syst},      {"STRU", cmd_stru},
    {"MDTM", cmd_mdtm},      {"FEAT", cmd_feat},      {"OPTS", cmd_opts},        {"EPRT", cmd_eprt, true},
    {"EPSV", cmd_epsv, true},
};
static_assert(sizeof command_table / sizeof command_table[0] == 41, "the command table has 41 words");

// Wrong passwords per client address across connections: past the limit within the window, the
// address has no password checked until the window has passed since its last failure.
constexpr uint32_t address_failure_limit = 10;
constexpr time_t address_failure_window = 300;
// Guards the map below, which the threads of the sessions share.
std::mutex failures_lock;
std::map<uint32_t, std::pair<uint32_t, time_t>> failures;

bool address_blocked(uint32_t address) {
    std::lock_guard<std::mutex> hold(failures_lock);
    auto it = failures.find(address);
    if (it == failures.end()) return false;
    // An entry runs out when 300 seconds have passed since the last failure. Failures noted
    // meanwhile move that time forward, so an address that keeps trying stays blocked.
    if (time(nullptr) - it->second.second >= address_failure_window) {
        failures.erase(it);
        return false;
    }
    // The tenth failure reaches the limit, so the eleventh attempt has no password checked.
    return it->second.first >= address_failure_limit;
}

void note_failure(uint32_t address) {
    std::lock_guard<std::mutex> hold(failures_lock);
    auto& entry = failures[address];
    entry.first++;
    entry.second = time(nullptr);
}

// Waits before a wrong password is answered, ended early only by the server's stop.
void failed_pass_delay(FtpSession* s) {
    Deadline end = after_ms(s->failed_pass_delay_ms);
    while (!deadline_expired(end) && !stopping(s)) {
        // A poll on no descriptors is a sleep of 50 ms, after which the stop is looked at again.
        struct pollfd none {};
        poll(&none, 0, 50);
    }
}

int before_login(FtpSession* s, const char* word, char* arg) {
    if (!strcasecmp(word, "USER")) {
        if (!*arg) return ftpd_reply(s, "%s", ftpd_reply_text(46));
        // A new USER drops the user named before, so a password given next is checked against the
        // latest name.
        ftpd_release_user(&s->base);
        ftpd_lookup_user(arg, &s->base);
        FtpUser* u = s->base.user;
        // An open account needs no password and is logged in by USER alone. A client refused by
        // its address, or not admitted, is told so and disconnected.
        if (u && u->record.user_class() == FTP_CLASS_OPEN) {
            if (s->refused || !ftpd_admit_login(s)) {
                ftpd_reply(s, "%s", ftpd_reply_text(53));
                return -1;
            }
            logged_in(s);
            return ftpd_reply(s, "%s", ftpd_reply_text(20));
        }
        return ftpd_reply(s, "%s", ftpd_reply_text(28));
    }
    if (!strcasecmp(word, "PASS")) {
        if (!*arg) return ftpd_reply(s, "%s", ftpd_reply_text(46));
        // A refused client never has its password checked: it learns nothing about it. A name that
        // is no user is refused like a wrong password, with the same wait and count, so neither
        // the reply nor its time tells which names exist.
        if (!s->base.user || s->refused || address_blocked(s->client_address) ||
            !ftpd_check_password(s->base.user, arg)) {
            // The user is dropped, so the client must send USER again before another password can
            // succeed. The failure is noted before the wait, so that parallel connections from the
            // same address already count it.
            ftpd_release_user(&s->base);
            note_failure(s->client_address);
            failed_pass_delay(s);
            uint16_t limit = ftpd_server.head.failed_logins();
            // A limit of 3 ends the session at the third wrong password; a limit of 0 sets none.
            // The count belongs to this connection and is apart from the one kept for the address.
            if (limit && ++s->failed_logins >= limit) {
                ftpd_reply(s, "%s", ftpd_reply_text(33));
                return -1;
            }
            return ftpd_reply(s, "%s", ftpd_reply_text(51));
        }
        if (!ftpd_admit_login(s)) {
            ftpd_reply(s, "%s", ftpd_reply_text(53));
            return -1;
        }
        // Has to be set before logged_in and show_login, since the window names the user by it.
        if (s->base.user->record.user_class() == FTP_CLASS_EMAIL) s->base.email = arg;
        logged_in(s);
        show_login(s);
        // The welcome text and the node's files come before the final reply, so the client sends
        // no listing command until the files are in its home.
        int r = ftpd_send_text_file(s, ftpd_server.head.welcome_file(), "230- ");
        if (r == 0) r = ftpd_node_login(s);
        if (r < 0) return r;
        return ftpd_reply(s, "%s", ftpd_reply_text(20));
    }
    if (!strcasecmp(word, "QUIT")) {
        ftpd_reply(s, "%s", ftpd_reply_text(15));
        return -1;
    }
    return ftpd_reply(s, "%s", ftpd_reply_text(68));
}

// The user's minutes are used up: the session ends, but a running transfer first finishes unless
// the user's time limit also ends transfers.
bool time_is_up(const FtpSession* s) {
    if (!(s->state & FTPS_LOGGED_IN) || !s->base.user) return false;
    const FtpUserRecord& r = s->base.user->record;
    // The limit has passed when the present time is beyond it, not at the very second. A limit of
    // 0 minutes sets none.
    if (!r.session_minutes() || clock_now() <= s->login_time + time_t(r.session_minutes()) * 60) return false;
    return !transfer_running(s) || r.limit_ends_transfers();
}

enum LineResult { LINE_READ, LINE_CLOSED, LINE_IDLE, LINE_STOP, LINE_TIME_UP, LINE_TOO_LONG, LINE_LOGIN_LATE };

// A complete line of the control connection (CR LF cut), or why none came. While it waits, the
// stop flag and the time limit are looked at every 50 ms. The idle time runs from the last whole
// line (bytes that make no line keep nothing alive); it does not run during a transfer and starts
// again when one ends. Before a log-in the session has a deadline of its own, so that commands that
// never log in cannot hold a connection either. A line holding a NUL byte comes back empty with *nul
// set: what follows the NUL would be lost. A line over the limit is dropped up to its LF and
// reported once: a tail of it must never run as a command of its own.
LineResult read_line(FtpSession* s, char* out, size_t size, bool* nul) {
    *nul = false;
    for (;;) {
        // Looked for before more is received, as one receive may bring several lines and the rest
        // of them waits in the buffer.
        char* lf = static_cast<char*>(memchr(s->line, '\n', s->line_length));
        if (s->overlong) {
            if (lf) {
                // The rest of the long line ends here. What follows its LF is moved to the front
                // and is read as the next command.
                size_t used = size_t(lf - s->line) + 1;
                memmove(s->line, s->line + used, s->line_length - used);
                s->line_length -= used;
                s->overlong = false;
                s->last_activity = deadline_make(0);
                return LINE_TOO_LONG;
            }
            // Still no LF, so this part of the long line is dropped too.
            s->line_length = 0;
        } else if (lf) {
            size_t n = size_t(lf - s->line);
            size_t text = n && s->line[n - 1] == '\r' ? n - 1 : n;
            // The caller's buffer needs a byte for the final zero: with 512 bytes, a text of 511
            // fits and one of 512 is too long.
            if (text > size - 1) {
                memmove(s->line, s->line + n + 1, s->line_length - n - 1);
                s->line_length -= n + 1;
                s->last_activity = deadline_make(0);
                return LINE_TOO_LONG;
            }
            memcpy(out, s->line, text);
            out[text] = 0;
            if (memchr(out, 0, text)) {
                *nul = true;
                out[0] = 0;
            }
            memmove(s->line, s->line + n + 1, s->line_length - n - 1);
            s->line_length -= n + 1;
            s->last_activity = deadline_make(0);
            return LINE_READ;
        } else if (s->line_length == sizeof s->line - 1) {
            // The buffer is full and holds no LF. Emptying it makes room to receive again, and the
            // mark keeps the remainder from being read as a line.
            s->overlong = true;
            s->line_length = 0;
        }
        // Reached just when no whole line is waiting, so commands already received are carried out
        // before a stop is seen.
        if (stopping(s) || ftpd_session_window_alt_t(s->window)) return LINE_STOP;
        if (time_is_up(s)) return LINE_TIME_UP;
        if (s->state & FTPS_LOGGED_IN) {
            // Zero means that the log-in deadline is not running, so REIN starts a full new one.
            s->login_wait_start = 0;
        } else {
            if (!s->login_wait_start) s->login_wait_start = deadline_make(0);
            // A deadline set on the session comes first; otherwise it is the shorter of the
            // general one and the idle time.
            uint32_t limit = s->login_seconds ? s->login_seconds : std::min<uint32_t>(FTPD_LOGIN_SECONDS, s->idle_seconds);
            if (deadline_expired(s->login_wait_start + Deadline(limit) * 100)) return LINE_LOGIN_LATE;
        }
        // Not looked at during a transfer, when a client rightly stays silent on the control
        // connection. The seconds are multiplied by 100 to match the deadline's hundredths.
        if (!transfer_running(s) && deadline_expired(s->last_activity + Deadline(s->idle_seconds) * 100))
            return LINE_IDLE;
        // The wait is kept to 50 ms so that the tests above are made again. A result of 0 goes
        // round once more, while a negative one means that the connection is gone.
        long got = net_recv(s->control, s->line + s->line_length, sizeof s->line - 1 - s->line_length, after_ms(50));
        if (got > 0)
            s->line_length += size_t(got);
        else if (got < 0)
            return LINE_CLOSED;
    }
}

} // namespace

int ftpd_reply(FtpSession* session, const char* format, ...) {
    char text[4100];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 2, format, args);
    va_end(args);
    if (n < 0) return -1;
    // A long reply is cut, not refused: at most 4097 characters stay, and with CR, LF and the
    // final zero they fill the 4100 bytes exactly.
    size_t length = std::min(size_t(n), sizeof text - 3);
    memcpy(text + length, "\r\n", 3);
    // The session and the transfer thread both reply on this connection, and the lock keeps their
    // lines whole. It is recursive since some callers hold it already.
    std::lock_guard<std::recursive_mutex> hold(session->reply_lock);
    // A client that takes no data for a minute counts as gone. The -1 travels up through the
    // handler and ends the session.
    if (net_send_all(session->control, text, length + 2, after_ms(60000)) != 0) {
        text[length] = 0;
        ftpd_log(&session->base, ftpd_message(44), text);
        return -1;
    }
    if (ftpd_server.head.log_flags() & FTPD_LOG_REPLIES) {
        text[length] = 0;
        char* rest = nullptr;
        // A reply of several lines is split, so that each gets an entry of its own in the log.
        for (char* line = strtok_r(text, "\r\n", &rest); line; line = strtok_r(nullptr, "\r\n", &rest))
            ftpd_log(&session->base, "%s", line);
    }
    return 0;
}

int ftpd_address_refused(const std::vector<std::string>& lines, uint8_t server_flags, uint32_t address) {
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, address >> 16 & 255, address >> 8 & 255,
             address & 255);
    bool listed = false;
    for (const std::string& l : lines)
        if (wildcard_match(dotted, l.c_str())) listed = true;
    // The flag turns the list from one of refused addresses into one of admitted ones. An empty
    // list then refuses everybody, while without the flag it refuses nobody.
    return (server_flags & FTP_SERVER_ALLOW_LISTED) ? !listed : listed;
}

int ftpd_handle_line(FtpSession* s, char* line) {
    char* p = line;
    // Clients may send Telnet control bytes ahead of ABOR; skipping to the first letter or digit
    // finds the command behind them. A line with neither gets reply 44.
    while (*p && !isalnum((unsigned char)*p))
        p++;
    if (!*p) return ftpd_reply(s, "%s", ftpd_reply_text(44));
    char* arg = p;
    while (*arg && !isspace((unsigned char)*arg))
        arg++;
    // The line is cut in place: the word ends here and the argument points further into the same
    // buffer. Blanks at the end of the argument are kept, as they may belong to a file name.
    if (*arg) *arg++ = 0;
    while (*arg && isspace((unsigned char)*arg))
        arg++;
    if (!(s->state & FTPS_LOGGED_IN)) return before_login(s, p, arg);
    for (const Command& c : command_table) {
        if (strcasecmp(c.word, p)) continue;
        // The handlers of these commands change the data connection without asking whether it is
        // in use, so a running transfer must be ruled out here.
        if (c.data && transfer_busy(s)) return ftpd_reply(s, "%s", ftpd_reply_text(91));
        return c.handler(arg, s);
    }
    return ftpd_reply(s, "%s", ftpd_reply_text(45));
}

void ftpd_logout(FtpSession* s) {
    // The transfer thread uses the user, the rings and the data connection, so it has to be over
    // before they are written out or released.
    wait_transfer(s, false);
    close_data(s);
    if (s->state & FTPS_LOGGED_IN) {
        // The transfer log and the log-out entry need the user, so the user itself is released at
        // the very end. REIN and the end of a session both come here; without a log-in just the
        // clearing is done.
        write_transfer_log(s);
        ftpd_release_login(s);
        if (ftpd_server.head.log_flags() & FTPD_LOG_LOGINS)
            ftpd_log(&s->base, ftpd_message(0), s->base.user->record.name(), time_text(time(nullptr)).c_str());
    }
    delete s->rnfr;
    s->rnfr = nullptr;
    s->state &= ~FTPS_LOGGED_IN;
    // Hooks may have been taken away since the log-in, so the pointer is tested again. The call is
    // made from the session's own thread, as the log-in was.
    if (s->store_logged_in) {
        FtpdHooks hooks = ftpd_hooks();
        if (hooks.store_logout) hooks.store_logout();
    }
    s->store_logged_in = false;
    ftpd_release_user(&s->base);
}

void ftpd_set_hooks(const FtpdHooks* hooks) {
    std::lock_guard<std::mutex> hold(hooks_lock);
    hooks_in_place = hooks ? *hooks : FtpdHooks{};
}

FtpdHooks ftpd_hooks() {
    std::lock_guard<std::mutex> hold(hooks_lock);
    return hooks_in_place;
}

bool ftpd_program_quits() {
    // The pointer is copied out first and the hook called without the lock, so the hook may itself
    // use the hook functions.
    bool (*q)() = ftpd_hooks().quitting;
    return q && q();
}

uint64_t ftpd_rate_wait_ms(uint64_t bytes, uint64_t elapsed_ms, uint32_t limit) {
    if (!limit) return 0;
    uint64_t per_second = uint64_t(limit) * 128;
    // The first second's worth may go out at once: with a limit of 8, or 1024 bytes a second, 1000
    // bytes at time 0 need no wait. Later the bytes are measured against the time that really
    // passed.
    if (bytes * 1000 <= per_second * std::max<uint64_t>(elapsed_ms, 1000)) return 0;
    uint64_t due = bytes * 1000 / per_second;
    // At 1024 bytes a second, 2048 bytes are due at 2000 ms, so after 500 ms the wait is 1500.
    // Rounding down can make due equal to the elapsed time, as for 1025 bytes after 1000 ms; 1 ms
    // is then waited, since 0 would mean no wait.
    return due > elapsed_ms ? due - elapsed_ms : 1;
}

void ftpd_session_run(FtpSession* s) {
    // An idle time of 0 minutes ends a session after its first second without a command.
    if (!s->idle_seconds) s->idle_seconds = std::max<uint32_t>(1, uint32_t(ftpd_server.head.idle_minutes()) * 60);
    // Found out once, but the client is not told yet: the greeting is still sent, and the refusal
    // comes in answer to USER or PASS.
    s->refused = ftpd_address_refused(s->ip_lines, s->server_flags, s->client_address);
    s->last_activity = deadline_make(0);
    if (s->client_text.empty()) s->client_text = ftpd_client_text(s);
    ftpd_log(&s->base, ftpd_message(12), s->client_text.c_str());
    if (s->display_slot >= 0) {
        char row[80];
        snprintf(row, sizeof row, ftpd_message(19), s->client_text.c_str());
        ftpd_window_slot_show(s->display_slot, row);
        s->window = ftpd_session_window_open(s->display_slot, s->client_text.c_str());
    }
    if (ftpd_send_text_file(s, ftpd_server.head.greeting_file(), "220- ") == 0 &&
        ftpd_reply(s, "220 " CORVANE_PRODUCT_VERSION " (Win32) %s", ftpd_reply_text(14)) == 0) {
        char line[512];
        int result = 0;
        bool nul;
        for (;;) {
            LineResult got = read_line(s, line, sizeof line, &nul);
            if (got == LINE_STOP || got == LINE_TIME_UP) {
                // The transfer is ended first, so its closing reply goes out before the one that
                // announces the end of the session.
                wait_transfer(s, false);
                ftpd_reply(s, "%s", ftpd_reply_text(got == LINE_STOP ? 31 : 32));
                break;
            }
            if (got == LINE_TOO_LONG) {
                if (ftpd_reply(s, "%s", ftpd_reply_text(92)) < 0) break;
                continue;
            }
            if (got != LINE_READ) {
                ftpd_log(&s->base, "%s", ftpd_message(got == LINE_IDLE ? 20 : got == LINE_LOGIN_LATE ? 50 : 43));
                break;
            }
            if (ftpd_server.head.log_flags() & 0x40) log_command(s, line);
            ftpd_session_window_echo(s->window, line);
            // A line with a NUL is answered with the syntax reply and not run, since just the part
            // before the NUL would have been seen.
            result = nul ? ftpd_reply(s, "%s", ftpd_reply_text(46)) : ftpd_handle_line(s, line);
            if (result < 0) break;
        }
        // After QUIT a running transfer finishes (and answers) before the connection closes.
        if (result == -2048 && transfer_busy(s) && !stopping(s)) ftpd_session_window_note(s->window, ftpd_message(46));
        // After QUIT the transfer may finish. For the other ends, a lost control connection or a
        // time limit among them, it is aborted. The result of the last command stays 0 or positive
        // in those cases.
        wait_transfer(s, result == -2048);
    }
    // The node's files are taken in after the transfers have ended and before the log-out, since
    // that step needs the user still attached and counts its sessions. It is left out when the
    // server stops.
    if (!s->base.user)
        ftpd_log(&s->base, "%s", ftpd_message(40));
    else if ((s->state & FTPS_LOGGED_IN) && !stopping(s))
        ftpd_node_session_end(s);
    // Releases the user and closes the data connection; the control connection and the session
    // window follow, so the log-out can still use them.
    ftpd_logout(s);
    net_close(&s->control);
    ftpd_session_window_close(s->window);
    s->window = nullptr;
}
