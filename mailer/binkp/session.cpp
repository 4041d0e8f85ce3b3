// The binkp session: one thread, both directions. Each pass fills the output with as many frames as
// the socket is likely to take (replies of the receiving side first), sends what it can, receives
// what is there and handles every whole frame, then waits in poll() for the socket when nothing
// moved. Send states are functions in a table indexed by the state number; received frames go
// through a table indexed by the frame type.
#include "mailer/binkp/binkp.h"

#include "core/console/progress.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/version.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>

namespace {

enum SendState : uint8_t {
    S_IDLE,
    S_HANDSHAKE,
    S_WAIT_GET,
    S_ADR,
    S_PWD,
    S_VERDICT,
    S_NEXT_FILE,
    S_DATA,
    S_EOB,
    S_ERR_OWN,
    S_ERR_BUSY,
    S_STATES
};
const char* const send_state_names[] = {"idle", "handshake", "wait-get", "adr",     "pwd",     "verdict",
                                        "next-file", "data", "eob",      "err-own", "err-busy"};
static_assert(sizeof send_state_names / sizeof send_state_names[0] == S_STATES);

enum RecvState : uint8_t { R_DONE, R_HANDSHAKE, R_BETWEEN, R_FILE, R_STATES };
const char* const recv_state_names[] = {"done", "handshake", "between", "file"};
static_assert(sizeof recv_state_names / sizeof recv_state_names[0] == R_STATES);

// A set of frame types: 0 data, 1 + the command number.
struct FrameSet {
    uint32_t bits = 0;
    constexpr FrameSet(std::initializer_list<int> types) {
        for (int t : types)
            bits |= 1u << t;
    }
    constexpr bool has(int type) const { return bits >> type & 1; }
};
constexpr int FRAME_DATA = 0;
constexpr int frame_of(int command) {
    return 1 + command;
}

// Output gathered before a send: a few blocks, so one system call carries many frames.
const size_t OUT_FILL = 256 * 1024;
const size_t IN_CHUNK = 256 * 1024;
const int WAIT_SLICE = 10; // hundredths: the abort poll between waits
const int MAX_BAD_FILES = 3;
const int MAX_GETS = 5;
const int MAX_REPEATS = 5;
// Before M_OK a peer is unproven: its handshake has a size limit, and only so much of it is logged.
const size_t HANDSHAKE_MAX_FRAMES = 64;
const size_t HANDSHAKE_MAX_BYTES = 64 * 1024;
const size_t HANDSHAKE_LOG_BUDGET = 4096;

struct Sent {
    BinkpOutFile file;
    bool all_sent = false;
    bool open = false;
};

// The file being received. A new one starts from a fresh record (file_announced), so nothing of
// the one before carries over.
struct Incoming {
    void* handle = nullptr;
    std::string name;
    int64_t size = 0, mtime = 0, pos = 0;
    uint32_t crc = CRC32_START;
    Md5Context md5{};
    bool want_crc = false, want_md5 = false;
    uint32_t exp_crc = 0;
    uint8_t exp_md5[16] = {};
    bool skipping = false;       // data of a refused file is dropped until the next M_FILE
    std::vector<uint8_t> buffer; // data received in this pass, not yet written
};

struct Session {
    const BinkpSettings* cfg = nullptr;
    NetConnection* conn = nullptr;
    BinkpSendSource* src = nullptr;
    BinkpReceiveSink* sink = nullptr;
    BinkpResult* res = nullptr;
    bool calling = false;
    uint16_t block = BINKP_DEFAULT_BLOCK;

    uint8_t send_state = S_HANDSHAKE;
    uint8_t recv_state = R_HANDSHAKE;
    int substep = 0;
    bool error_mode = false; // an error frame is the last thing sent
    bool ended = false;
    bool ok = false;
    bool over = false; // the last batch is done

    std::vector<uint8_t> out;
    size_t out_pos = 0;
    std::deque<std::vector<uint8_t>> pending; // plain frames from the receiving side
    std::vector<uint8_t> in;
    size_t in_len = 0;
    Deadline deadline = 0;
    // Renewed by whole frames only (a frame of ours that left, a non-empty one that came); the
    // handshake's own deadline is never renewed.
    std::deque<size_t> frame_ends; // where each frame in out ends
    Deadline handshake_deadline = 0;
    size_t handshake_frames = 0, handshake_bytes = 0, handshake_logged = 0;
    bool refuse_waiting = false; // a refusal waits for its delay
    Deadline refuse_at = 0;

    // Options.
    bool remote_cram = false;
    std::string remote_challenge;
    bool remote_crypt = false;
    std::string crypt_name; // answering: the name the caller offered
    bool remote_adr_seen = false;
    bool mb_on = false, nr_asked = false, nr_on = false;
    bool files_moved = false, get_pending = false;
    bool crc_on = false, md5_on = false;
    bool caller_known = false;
    bool crypt_on = false;
    bool ciphers = false;
    StreamCipher tx{}, rx{};
    uint8_t challenge[16] = {};

    // Password.
    int decision = -1; // -1 open, 0 bad, 1 good
    bool authenticated = false;
    std::vector<FtnAddress> remote;
    std::vector<FtnAddress> busy;
    FtnAddress presented{}; // answering: the caller's first address, for the log of a refusal

    // Sending.
    std::list<Sent> sent;
    Sent* cur = nullptr;
    int64_t pos = 0;
    int gets = 0;
    bool source_done = false;
    bool eob_sent = false;          // M_EOB of this batch is out: it is sent once per batch
    std::deque<BinkpOutFile> again; // stopped for an M_GET of an earlier file: announced again

    // Receiving.
    Incoming in_file;
    int repeats = 0;
    int bad_files = 0;
    // Files we asked M_GET for and whose M_FILE has not come back yet; the remote's M_EOB waits for
    // them (a sender that already sent its M_EOB answers an M_GET with the file again).
    std::vector<std::string> wanted;
    bool eob_seen = false;

    // The progress lines of the session window (none without one).
    ProgressLine rx_progress, tx_progress;
};

// --- Logging ---

// Remote texts never reach the log with control bytes in them.
std::string clean(const char* text, size_t length) {
    std::string s(text, length);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

void note(uint32_t level, uint32_t n, ...) {
    va_list ap;
    va_start(ap, n);
    log_vwrite(level, main_message(n), ap);
    va_end(ap);
}

void show(const Session* s, const char* text) {
    if (s->cfg->status) s->cfg->status(s->cfg->status_context, text);
}

// A remote's text in pieces of at most 200 characters, each cut at its last blank when it has one.
void show_pieces(const Session* s, const std::string& text) {
    if (!s->cfg->status) return;
    size_t at = 0;
    while (at < text.size()) {
        size_t n = std::min<size_t>(200, text.size() - at);
        if (at + n < text.size()) {
            size_t blank = text.rfind(' ', at + n);
            if (blank != std::string::npos && blank > at) n = blank - at;
        }
        show(s, text.substr(at, n).c_str());
        at += n;
        while (at < text.size() && text[at] == ' ')
            at++;
    }
}

std::string address_text(const FtnAddress* a) {
    char buf[FTN_ADDRESS_TEXT];
    format_address(buf, a);
    return buf;
}

// --- Output ---

void renew(Session* s) {
    s->deadline = deadline_make(s->cfg->timeout_seconds * 100);
}

// Appends a whole frame to the output, enciphering its payload when the session is enciphered, in
// the order the frames go onto the wire.
void emit(Session* s, int command, const void* payload, size_t length) {
    size_t at = s->out.size();
    s->out.resize(at + length + 3);
    size_t n = binkp_frame_build(s->out.data() + at, command, payload, length, s->crypt_on ? &s->tx : nullptr);
    s->out.resize(at + n);
    s->frame_ends.push_back(at + n);
}

// What went out of the output: every frame that left whole renews the time-out.
void sent_out(Session* s, size_t n) {
    s->out_pos += n;
    bool whole = false;
    while (!s->frame_ends.empty() && s->frame_ends.front() <= s->out_pos) {
        s->frame_ends.pop_front();
        whole = true;
    }
    if (whole) renew(s);
}

// The remote's handshake lines reach the log and the window only up to a budget: how much of a text
// of this length may be shown, 0 once the budget is spent (said once).
size_t log_budget(Session* s, size_t length) {
    if (s->handshake_logged >= HANDSHAKE_LOG_BUDGET) {
        if (s->handshake_logged != SIZE_MAX) {
            log_write(LOG_DETAIL, "BinkP: the remote's further handshake lines are not logged");
            s->handshake_logged = SIZE_MAX;
        }
        return 0;
    }
    size_t n = std::min(length, HANDSHAKE_LOG_BUDGET - s->handshake_logged);
    s->handshake_logged += n;
    return n;
}

void emit_text(Session* s, int command, const std::string& text) {
    emit(s, command, text.data(), text.size());
}

// A reply of the receiving side: goes out before any further frame of the send states.
void queue_reply(Session* s, int command, const std::string& text) {
    std::vector<uint8_t> f(text.size() + 1);
    f[0] = uint8_t(command);
    memcpy(f.data() + 1, text.data(), text.size());
    s->pending.push_back(std::move(f));
}

void send_error(Session* s, const char* text) {
    s->pending.clear();
    emit_text(s, M_ERR, text);
    s->error_mode = true;
    if (s->res->error.empty()) s->res->error = text;
}

void protocol_error(Session* s) {
    note(LOG_ERROR, 638);
    send_error(s, main_message(638));
    s->recv_state = R_BETWEEN;
}

std::string escaped(const std::string& name) {
    std::string out(name.size() * 3 + 1, '\0');
    char* end = binkp_name_escape(name.c_str(), out.data());
    out.resize(size_t(end - out.data()));
    return out;
}

std::string file_text(const std::string& name, int64_t size, int64_t mtime) {
    char num[64];
    snprintf(num, sizeof num, " %lld %lld", static_cast<long long>(size), static_cast<long long>(mtime));
    return escaped(name) + num;
}

// --- Tokens ---

// The next blank-separated token from *p.
std::string token(const char** p) {
    const char* s = *p;
    while (*s && isspace(static_cast<unsigned char>(*s)))
        s++;
    const char* start = s;
    while (*s && !isspace(static_cast<unsigned char>(*s)))
        s++;
    *p = s;
    return std::string(start, size_t(s - start));
}

// A complete decimal number (an optional minus sign).
bool number(const std::string& t, int64_t* value) {
    if (t.empty() || t.size() > 20) return false;
    char* end = nullptr;
    long long v = strtoll(t.c_str(), &end, 10);
    if (*end || !(isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) return false;
    *value = v;
    return true;
}

bool prefix(const char* text, const char* p) {
    return strncasecmp(text, p, strlen(p)) == 0;
}

// --- Ciphers ---

const char* cipher_name(uint8_t type) {
    return type == CIPHER_SCRAMBLER ? "XSCODER" : "BLOWFISH-CFB64";
}

bool make_ciphers(Session* s, uint8_t type, const std::string& key) {
    if (s->ciphers) return true;
    if (!cipher_init(&s->tx, type, key.c_str())) return false;
    if (!cipher_init(&s->rx, type, key.c_str())) {
        cipher_free(&s->tx);
        return false;
    }
    s->ciphers = true;
    return true;
}

// --- Send states ---

bool own_address(const Session* s, const FtnAddress* a) {
    for (const FtnAddress& o : s->cfg->own)
        if (compare_address(&o, a) == 0) return true;
    return false;
}

std::string opt_line(Session* s) {
    std::string t = "OPT MB CRC MD5";
    if (!s->calling) {
        char hex[33];
        digest_to_hex(hex, s->challenge);
        t += " CRAM-MD5-";
        t += hex;
    } else if (s->cfg->node_info.encrypt) {
        t += " CRYPT-";
        t += cipher_name(s->cfg->node_info.cipher_type);
    }
    if (s->nr_asked) t += " NR";
    return t;
}

std::string time_line() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "TIME %Y/%m/%d %H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    char zone[24];
    snprintf(zone, sizeof zone, " %+li:%02li", off / 3600, (off < 0 ? -off : off) % 3600 / 60);
    return std::string(buf) + zone;
}

bool state_idle(Session*) {
    return false;
}

bool state_handshake(Session* s) {
    std::string t;
    switch (s->substep) {
    case 0: t = opt_line(s); break;
    case 1: t = "SYS " + s->cfg->system; break;
    case 2: t = "ZYZ " + s->cfg->sysop; break;
    case 3: t = "LOC " + s->cfg->location; break;
    case 4: t = "NDL " + s->cfg->flags; break;
    case 5: t = time_line(); break;
    default: t = "VER " CORVANE_PRODUCT_VERSION " Win32 (binkp/1.1)"; break;
    }
    emit_text(s, M_NUL, t);
    if (++s->substep > 6) s->send_state = S_ADR;
    return true;
}

// One M_ADR with every own address; its text begins with a blank.
bool state_adr(Session* s) {
    std::string t;
    for (const FtnAddress& a : s->cfg->own) {
        char buf[FTN_ADDRESS_TEXT];
        format_address_domain(buf, &a);
        std::string piece = std::string(" ") + buf;
        if (piece.find('@') == std::string::npos) piece += "@" + s->cfg->domain;
        if (t.size() + piece.size() + 1 > BINKP_MAX_PAYLOAD) break;
        t += piece;
    }
    emit_text(s, M_ADR, t);
    s->send_state = S_PWD;
    return true;
}

bool presents_node(const Session* s) {
    for (const FtnAddress& a : s->remote)
        for (const FtnAddress& n : s->cfg->node)
            if (compare_address(&a, &n) == 0) return true;
    return false;
}

// A refusal of the answering side waits its delay first, so guesses come slowly and every refusal
// takes as long.
bool refusal_due(Session* s) {
    if (!s->cfg->refuse_delay_ms) return true;
    if (!s->refuse_waiting) {
        s->refuse_waiting = true;
        s->refuse_at = deadline_make(int((s->cfg->refuse_delay_ms + 9) / 10));
    }
    return deadline_expired(s->refuse_at);
}

bool state_pwd(Session* s) {
    if (!s->calling) {
        // The answer waits for the caller's M_PWD.
        if (s->decision < 0) return false;
        s->send_state = S_VERDICT;
        return true;
    }
    if (!s->remote_adr_seen) return false;
    if (!s->cfg->node.empty() && !presents_node(s)) {
        // Whoever answered is not the node we called: it gets neither the password nor the mail.
        log_write(LOG_ERROR, "BinkP: the answering system presents no address of the called node");
        send_error(s, "Not the called node");
        return true;
    }
    const char* password = s->cfg->password.empty() ? "-" : s->cfg->password.c_str();
    if (s->remote_cram) {
        uint8_t ch[64];
        size_t n = binkp_cram_challenge(s->remote_challenge.c_str(), ch);
        if (!n) {
            // Never fall back to the password in clear on a challenge we cannot read.
            send_error(s, main_message(638));
            return true;
        }
        emit_text(s, M_PWD, binkp_cram_response(ch, n, password));
    } else {
        emit_text(s, M_PWD, password);
    }
    s->send_state = S_VERDICT;
    return true;
}

bool state_verdict(Session* s) {
    if (s->calling || s->decision < 0) return false;
    if ((s->decision == 0 || ((s->cfg->policy & 1) && !s->caller_known)) && !refusal_due(s)) return false;
    if (s->decision == 0) {
        std::string who = address_text(&s->presented);
        note(LOG_ERROR, 3, who.c_str());
        send_error(s, main_message(2));
        return true;
    }
    if ((s->cfg->policy & 1) && !s->caller_known) {
        std::string who = s->remote.empty() ? "?" : address_text(&s->remote[0]);
        note(LOG_STEP, 593, who.c_str());
        send_error(s, main_message(592));
        return true;
    }
    emit_text(s, M_OK, "");
    if (s->remote_crypt && s->ciphers) s->crypt_on = true;
    s->send_state = S_NEXT_FILE;
    s->recv_state = R_BETWEEN;
    return true;
}

// A file begins: its progress line in the session window.
void progress_begin(Session* s, ProgressLine* p, int row, uint32_t title, const std::string& name,
                    int64_t size, int64_t held) {
    ConsoleWindow* w = s->cfg->window;
    if (!w) return;
    p->total = uint64_t(size);
    p->base = uint64_t(held);
    p->total_known = 1;
    p->bar_colour = s->cfg->bar_colour;
    progress_draw_box(w, p, row);
    progress_start(w, p, main_message(title), name.c_str(), (unsigned long)size);
}

void progress_moved(Session* s, ProgressLine* p, long n) {
    if (!s->cfg->window) return;
    p->done += uint64_t(n);
    progress_update(s->cfg->window, p);
}

void close_current(Session* s) {
    if (s->cur && s->cur->open) {
        s->src->close(s->src->context, &s->cur->file);
        s->cur->open = false;
    }
}

bool compute_sums(Session* s, BinkpOutFile* f) {
    std::vector<uint8_t> buf(64 * 1024);
    uint32_t crc = CRC32_START;
    Md5Context md5;
    md5_init(&md5);
    int64_t at = 0;
    while (at < f->size) {
        long n = s->src->read(s->src->context, f, at, buf.data(),
                              size_t(std::min<int64_t>(int64_t(buf.size()), f->size - at)));
        if (n <= 0) return false;
        crc = crc32_update(buf.data(), size_t(n), crc);
        md5_update(&md5, buf.data(), size_t(n));
        at += n;
    }
    f->crc = crc;
    md5_final(f->md5, &md5);
    f->sums_valid = true;
    return true;
}

std::string sums_text(Session* s, const BinkpOutFile* f, bool with_md5) {
    std::string t;
    char buf[40];
    if (s->crc_on) {
        snprintf(buf, sizeof buf, " %x", ~f->crc);
        t += buf;
    }
    if (with_md5 && s->md5_on) {
        digest_to_hex(buf, f->md5);
        t += " ";
        t += buf;
    }
    return t;
}

bool awaits_ack(const Session* s, const std::string& name) {
    for (const Sent& f : s->sent)
        if (f.file.name == name) return true;
    return false;
}

// Files go one after another without waiting for their M_GOT; only a name still awaiting its
// acknowledgement holds the next file of that name back, since the remote's M_GOT names no more
// than the name.
bool state_next_file(Session* s) {
    Sent item;
    if (!s->again.empty()) {
        if (awaits_ack(s, s->again.front().name)) return false;
        item.file = std::move(s->again.front());
        s->again.pop_front();
    } else if (!s->src || s->source_done) {
        s->send_state = S_EOB;
        return true;
    } else if (!s->src->next(s->src->context, s->remote.data(), s->remote.size(), &item.file)) {
        s->source_done = true;
        s->send_state = S_EOB;
        return true;
    } else if (awaits_ack(s, item.file.name)) {
        s->again.push_front(std::move(item.file));
        return false;
    }
    if (!s->src->open(s->src->context, &item.file)) {
        note(LOG_ERROR, 5, item.file.name.c_str());
        s->src->done(s->src->context, &item.file, 0);
        s->res->files_failed++;
        return true;
    }
    item.open = true;
    if ((s->crc_on || s->md5_on) && !item.file.sums_valid && !compute_sums(s, &item.file)) {
        note(LOG_ERROR, 5, item.file.name.c_str());
        s->src->close(s->src->context, &item.file);
        s->src->done(s->src->context, &item.file, 0);
        s->res->files_failed++;
        return true;
    }
    s->sent.push_front(std::move(item));
    s->cur = &s->sent.front();
    s->pos = 0;
    s->gets = 0;
    std::string t = file_text(s->cur->file.name, s->cur->file.size, s->cur->file.mtime);
    t += s->nr_on ? " -1" : " 0";
    t += sums_text(s, &s->cur->file, true);
    emit_text(s, M_FILE, t);
    progress_begin(s, &s->tx_progress, s->cfg->send_row, 4, s->cur->file.name, s->cur->file.size, 0);
    s->send_state = s->nr_on ? S_WAIT_GET : S_DATA;
    return true;
}

bool state_data(Session* s) {
    Sent* c = s->cur;
    if (c && c->open && s->pos < c->file.size) {
        size_t want = size_t(std::min<int64_t>(s->block, c->file.size - s->pos));
        size_t at = s->out.size();
        s->out.resize(at + 2 + want);
        long n = s->src->read(s->src->context, &c->file, s->pos, s->out.data() + at + 2, want);
        if (n <= 0) {
            // Cut short since it was opened: it stays queued and the batch goes on. The receiver keeps
            // what came when the next file is announced, or drops it at our M_EOB; no M_GOT or M_SKIP
            // will come for it, so it is settled now.
            s->out.resize(at);
            note(LOG_ERROR, 5, c->file.name.c_str());
            close_current(s);
            for (auto it = s->sent.begin(); it != s->sent.end(); ++it)
                if (&*it == c) {
                    s->src->done(s->src->context, &it->file, 0);
                    s->res->files_failed++;
                    s->sent.erase(it);
                    break;
                }
            s->cur = nullptr;
            s->send_state = S_NEXT_FILE;
            return true;
        }
        s->out.resize(at + 2 + size_t(n));
        binkp_frame_build(s->out.data() + at, BINKP_DATA, s->out.data() + at + 2, size_t(n),
                          s->crypt_on ? &s->tx : nullptr);
        s->frame_ends.push_back(s->out.size());
        s->pos += n;
        s->res->bytes_sent += n;
        progress_moved(s, &s->tx_progress, n);
        return true;
    }
    if (c && s->cfg->window) progress_complete(s->cfg->window, &s->tx_progress);
    close_current(s);
    if (c) c->all_sent = true;
    s->send_state = S_NEXT_FILE;
    emit(s, BINKP_DATA, nullptr, 0);
    return true;
}

bool state_wait_get(Session*) {
    return false;
}

bool state_eob(Session* s) {
    if (!s->eob_sent) emit_text(s, M_EOB, "");
    s->eob_sent = true;
    s->send_state = S_IDLE;
    return true;
}

bool state_err_own(Session* s) {
    send_error(s, main_message(6));
    show(s, main_message(7));
    return true;
}

bool state_err_busy(Session* s) {
    send_error(s, main_message(572));
    show(s, main_message(7));
    return true;
}

// Indexed by the send state, in the enum's order.
bool (*const send_states[])(Session*) = {
    state_idle, state_handshake, state_wait_get, state_adr,     state_pwd,      state_verdict,
    state_next_file, state_data, state_eob,      state_err_own, state_err_busy,
};
static_assert(sizeof send_states / sizeof send_states[0] == S_STATES);

// --- Received frames ---

void handle_options(Session* s, const char* text) {
    const char* p = text + 3;
    for (;;) {
        std::string t = token(&p);
        if (t.empty()) break;
        const char* w = t.c_str();
        if (prefix(w, "CRYPT-")) {
            std::string name = t.substr(6);
            if (s->calling) {
                const BinkpNodeInfo& n = s->cfg->node_info;
                if (n.encrypt && strcasecmp(name.c_str(), cipher_name(n.cipher_type)) == 0 &&
                    make_ciphers(s, n.cipher_type, n.key))
                    s->remote_crypt = true;
            } else {
                // Decided at M_PWD, once the caller's node is known.
                s->remote_crypt = true;
                s->crypt_name = name;
            }
        } else if (prefix(w, "CRAM-")) {
            size_t dash = t.find('-', 5);
            if (dash == std::string::npos) continue;
            std::string list = t.substr(5, dash - 5);
            for (size_t at = 0; at <= list.size();) {
                size_t slash = list.find('/', at);
                if (slash == std::string::npos) slash = list.size();
                if (strcasecmp(list.substr(at, slash - at).c_str(), "MD5") == 0) {
                    s->remote_cram = true;
                    s->remote_challenge = t.substr(dash + 1);
                }
                at = slash + 1;
            }
        } else if (strcasecmp(w, "MB") == 0) {
            s->mb_on = true;
        } else if (strcasecmp(w, "NR") == 0) {
            if (!s->nr_on) note(LOG_DETAIL, 9);
            s->nr_on = true;
            s->nr_asked = false;
            if (!s->calling) queue_reply(s, M_NUL, "OPT NR");
        } else if (strcasecmp(w, "CRC") == 0) {
            s->crc_on = true;
        } else if (strcasecmp(w, "MD5") == 0) {
            s->md5_on = true;
        }
    }
}

void handle_version(Session* s, const char* text) {
    const char* b = strstr(text, "binkp/");
    if (!b) return;
    const char* dot = strchr(b, '.');
    if (!dot) return;
    int major = atoi(b + 6), minor = atoi(dot + 1);
    if (major * 100 + minor >= 101) {
        s->mb_on = true;
        if (s->nr_asked) {
            s->nr_on = true;
            s->nr_asked = false;
        }
    }
}

void handle_nul(Session* s, char* text, size_t length) {
    if (s->recv_state == R_HANDSHAKE) {
        std::string shown = clean(text, length);
        for (char& c : shown)
            if (c == '_') c = ' ';
        if (size_t n = log_budget(s, shown.size())) {
            log_write(0x140, "BinkP: %.200s", shown.c_str());
            show_pieces(s, shown.substr(0, n));
        }
        if (prefix(text, "SYS ")) s->res->system = shown.substr(4, 30);
        if (prefix(text, "LOC ")) s->res->location = shown.substr(4, 36);
    }
    if (prefix(text, "OPT ")) handle_options(s, text);
    else if (prefix(text, "VER ")) handle_version(s, text);
}

void handle_adr(Session* s, char* text, size_t length) {
    if (s->recv_state != R_HANDSHAKE) return;
    s->remote_adr_seen = true;
    std::string shown = clean(text, length);
    for (char& c : shown)
        if (c == '_') c = ' ';
    if (size_t n = log_budget(s, shown.size())) show_pieces(s, shown.substr(0, n));
    const char* p = text;
    for (;;) {
        std::string t = token(&p);
        if (t.empty()) break;
        FtnAddress a = parse_address(t.c_str());
        if (a.zone == 0 || own_address(s, &a)) {
            s->send_state = S_ERR_OWN;
            return;
        }
        bool seen = false;
        for (const FtnAddress& r : s->remote)
            if (compare_address(&r, &a) == 0) seen = true;
        if (seen) continue;
        if (s->remote.size() >= BINKP_MAX_REMOTE_AKAS) {
            send_error(s, main_message(638));
            return;
        }
        if (s->cfg->busy_take && !s->cfg->busy_take(s->cfg->busy_context, &a)) {
            s->send_state = S_ERR_BUSY;
            return;
        }
        s->busy.push_back(a);
        s->remote.push_back(a);
    }
}

// Answering: the password decision, the addresses it covers and CRYPT, all at once.
void handle_pwd(Session* s, char* text, size_t) {
    if (s->calling || s->recv_state != R_HANDSHAKE || s->decision >= 0) return;
    // Refused at its addresses already: that refusal goes out.
    if (s->send_state == S_ERR_OWN || s->send_state == S_ERR_BUSY) return;
    if (!s->remote_adr_seen || s->remote.empty()) {
        // A password for no address: nothing to check it against.
        protocol_error(s);
        return;
    }
    s->presented = s->remote[0];
    auto check = [&](const std::string& password) {
        if (prefix(text, "CRAM-MD5-"))
            return strcasecmp(text, binkp_cram_response(s->challenge, 16, password.c_str()).c_str()) == 0;
        return strcasecmp(text, password.c_str()) == 0;
    };
    int decision = -1;
    std::string matched;
    BinkpNodeInfo node;
    for (const FtnAddress& a : s->remote) {
        BinkpNodeInfo info;
        if (!s->cfg->lookup || !s->cfg->lookup(s->cfg->lookup_context, &a, &info) || !info.known) continue;
        s->caller_known = true;
        if (decision < 0 && !info.password.empty()) {
            // An address past its limit of wrong passwords is refused unchecked: guessing learns nothing.
            decision = !s->cfg->refuse_passwords && check(info.password) ? 1 : 0;
            matched = info.password;
            node = info;
        }
    }
    bool checked = decision >= 0; // a password was asked for, not a policy refusal
    if (decision < 0) {
        if (s->cfg->policy & 2) {
            decision = 0;
        } else {
            if (!check("-")) note(LOG_MAJOR, 601);
            decision = 1;
        }
    } else if (decision == 1) {
        s->authenticated = true;
    }
    // Mail goes only to addresses this password covers: a protected address with another password
    // (or any protected address, when none was proved) is dropped. The proved addresses come first,
    // so the session's identity (its partials, its node) is one that only this password reaches.
    std::vector<FtnAddress> proved, open;
    for (const FtnAddress& a : s->remote) {
        BinkpNodeInfo info;
        bool has = s->cfg->lookup && s->cfg->lookup(s->cfg->lookup_context, &a, &info) && info.known &&
                   !info.password.empty();
        if (has && s->authenticated && info.password == matched) proved.push_back(a);
        else if (!has) open.push_back(a);
        else log_write(LOG_STEP, "BinkP: %s not covered by the session password, no mail for it",
                       address_text(&a).c_str());
    }
    s->remote = proved;
    s->remote.insert(s->remote.end(), open.begin(), open.end());
    s->decision = decision;
    if (decision == 0 && checked) s->res->password_refused = true;
    if (decision == 1 && s->sink && s->sink->remote)
        s->sink->remote(s->sink->context, s->remote.data(), s->remote.size(), s->authenticated ? 1 : 0);
    // CRYPT only for the name that is the node's own cipher, echoed before M_OK.
    if (decision == 1 && s->remote_crypt && s->authenticated && node.encrypt &&
        strcasecmp(s->crypt_name.c_str(), cipher_name(node.cipher_type)) == 0 &&
        make_ciphers(s, node.cipher_type, node.key)) {
        queue_reply(s, M_NUL, std::string("OPT CRYPT-") + cipher_name(node.cipher_type));
        note(LOG_DETAIL, 10);
    } else {
        s->remote_crypt = false;
    }
}

void handle_ok(Session* s, char*, size_t) {
    if (!s->calling || s->recv_state != R_HANDSHAKE || s->send_state != S_VERDICT) return;
    s->authenticated = !s->cfg->password.empty() && s->cfg->password != "-";
    s->send_state = S_NEXT_FILE;
    s->recv_state = R_BETWEEN;
    // Mail only for the called node's own addresses.
    if (!s->cfg->node.empty()) {
        std::vector<FtnAddress> kept;
        for (const FtnAddress& a : s->remote)
            for (const FtnAddress& n : s->cfg->node)
                if (compare_address(&a, &n) == 0) {
                    kept.push_back(a);
                    break;
                }
        s->remote = kept;
    }
    if (s->sink && s->sink->remote)
        s->sink->remote(s->sink->context, s->remote.data(), s->remote.size(), s->authenticated ? 1 : 0);
    if (s->remote_crypt && s->ciphers) {
        note(LOG_DETAIL, 10);
        s->crypt_on = true;
    }
}

void handle_err(Session* s, char* text, size_t length) {
    if (s->recv_state == R_HANDSHAKE) {
        if (length) {
            std::string t = clean(text, length);
            note(LOG_ERROR, 631, t.c_str());
            s->res->error = t;
        }
        s->ended = true;
        return;
    }
    std::string t = clean(text, length);
    note(LOG_ERROR, 631, t.c_str());
}

// --- Receiving files ---

void want(Session* s, const std::string& name) {
    if (std::find(s->wanted.begin(), s->wanted.end(), name) == s->wanted.end()) s->wanted.push_back(name);
}

// The file came back (or was settled): a batch end that waited for it takes effect.
void unwant(Session* s, const std::string& name) {
    auto it = std::find(s->wanted.begin(), s->wanted.end(), name);
    if (it != s->wanted.end()) s->wanted.erase(it);
}

void end_of_batch_if_due(Session* s) {
    if (s->recv_state == R_BETWEEN && s->eob_seen && s->wanted.empty()) s->recv_state = R_DONE;
}

void rx_close(Session* s, bool keep) {
    // What was received of a file kept for later is kept; the rest goes with the file.
    if (keep && s->in_file.handle && !s->in_file.buffer.empty())
        s->sink->write(s->sink->context, s->in_file.handle, s->in_file.buffer.data(), s->in_file.buffer.size());
    s->in_file.buffer.clear();
    if (!s->in_file.handle) return;
    if (keep) s->sink->keep(s->sink->context, s->in_file.handle);
    else s->sink->remove(s->sink->context, s->in_file.handle);
    s->in_file.handle = nullptr;
}

void give_up(Session* s) {
    queue_reply(s, M_SKIP, file_text(s->in_file.name, s->in_file.size, s->in_file.mtime));
    rx_close(s, false);
    s->recv_state = R_BETWEEN;
    s->in_file.skipping = true;
    unwant(s, s->in_file.name);
    end_of_batch_if_due(s);
}

// Runs the bytes already held through the checksums; the file stays positioned at its end.
bool rehash(Session* s, int64_t upto) {
    s->in_file.crc = CRC32_START;
    md5_init(&s->in_file.md5);
    if (upto <= 0 || (!s->in_file.want_crc && !s->in_file.want_md5 && !s->sink->wants_sums)) return true;
    std::vector<uint8_t> buf(64 * 1024);
    for (int64_t at = 0; at < upto;) {
        long n = s->sink->read(s->sink->context, s->in_file.handle, at, buf.data(),
                               size_t(std::min<int64_t>(int64_t(buf.size()), upto - at)));
        if (n <= 0) return false;
        s->in_file.crc = crc32_update(buf.data(), size_t(n), s->in_file.crc);
        md5_update(&s->in_file.md5, buf.data(), size_t(n));
        at += n;
    }
    return true;
}

// Data frames of one receive go to the sink in one write.
bool rx_flush(Session* s) {
    if (s->in_file.buffer.empty()) return true;
    long n = s->in_file.handle ? s->sink->write(s->sink->context, s->in_file.handle, s->in_file.buffer.data(), s->in_file.buffer.size())
                          : 0;
    bool ok = n == long(s->in_file.buffer.size());
    s->in_file.buffer.clear();
    if (!ok) {
        note(LOG_ERROR, 119);
        show(s, main_message(119));
        give_up(s);
    }
    return ok;
}

// A complete file: verified when sums came, then moved to the inbound. The sums were taken as the
// data came, so nothing is read back.
void finish_file(Session* s) {
    if (!rx_flush(s)) return;
    Md5Context copy = s->in_file.md5;
    uint8_t digest[16];
    md5_final(digest, &copy);
    bool crc_bad = s->in_file.want_crc && ~s->in_file.crc != s->in_file.exp_crc;
    bool md5_bad = s->in_file.want_md5 && memcmp(digest, s->in_file.exp_md5, 16) != 0;
    if (crc_bad || md5_bad) {
        note(LOG_ERROR, crc_bad ? 221 : 224, s->in_file.name.c_str());
        s->res->files_failed++;
        if (s->bad_files >= MAX_BAD_FILES - 1) {
            rx_close(s, false);
            note(LOG_ERROR, 589);
            send_error(s, main_message(589));
            s->recv_state = R_BETWEEN;
            return;
        }
        s->bad_files++;
        give_up(s);
        s->in_file.skipping = false;
        return;
    }
    if (s->cfg->window) progress_complete(s->cfg->window, &s->rx_progress);
    void* h = s->in_file.handle;
    s->in_file.handle = nullptr;
    if (s->sink->sums && s->sink->wants_sums) s->sink->sums(s->sink->context, h, s->in_file.crc, digest);
    // The file is whole on disk and in the inbound before the remote hears it arrived.
    if (!s->sink->finish(s->sink->context, h, s->authenticated ? 1 : 0)) {
        // Not safely in the inbound: the sender keeps it and sends it again later.
        note(LOG_ERROR, 119);
        queue_reply(s, M_SKIP, file_text(s->in_file.name, s->in_file.size, s->in_file.mtime));
        s->res->files_failed++;
        s->recv_state = R_BETWEEN;
        unwant(s, s->in_file.name);
        end_of_batch_if_due(s);
        return;
    }
    queue_reply(s, M_GOT, file_text(s->in_file.name, s->in_file.size, s->in_file.mtime));
    std::string who = s->remote.empty() ? "?" : address_text(&s->remote[0]);
    char size[32];
    snprintf(size, sizeof size, "%lld", static_cast<long long>(s->in_file.size));
    note(LOG_FILES, 32, who.c_str(), s->in_file.name.c_str(), size);
    s->res->files_received++;
    s->files_moved = true;
    s->recv_state = R_BETWEEN;
    unwant(s, s->in_file.name);
    end_of_batch_if_due(s);
}

void file_announced(Session* s, char* text) {
    const char* p = text;
    std::string raw = token(&p);
    std::vector<char> name(raw.begin(), raw.end());
    name.push_back(0);
    binkp_name_unescape(name.data());
    std::string wire(name.data());
    int64_t size = 0, mtime = 0, offset = 0;
    if (wire.empty() || !number(token(&p), &size) || !number(token(&p), &mtime) || !number(token(&p), &offset) ||
        size < 0) {
        protocol_error(s);
        return;
    }
    s->repeats = 0;
    unwant(s, wire);
    s->in_file = Incoming{};
    s->in_file.name = wire;
    s->in_file.size = size;
    s->in_file.mtime = mtime;
    if (s->crc_on) {
        std::string t = token(&p);
        char* end = nullptr;
        if (!t.empty()) {
            unsigned long v = strtoul(t.c_str(), &end, 16);
            if (!*end) s->in_file.exp_crc = uint32_t(v), s->in_file.want_crc = true;
        }
    }
    if (s->md5_on) {
        std::string t = token(&p);
        if (!t.empty() && hex_to_digest(s->in_file.exp_md5, t.c_str())) s->in_file.want_md5 = true;
    }
    std::string safe = binkp_safe_name(wire.c_str());
    if (safe.empty() || !s->sink) {
        queue_reply(s, M_SKIP, file_text(wire, size, mtime));
        s->in_file.skipping = true;
        return;
    }
    if (s->in_file.want_crc && s->in_file.want_md5 && s->sink->is_duplicate &&
        s->sink->is_duplicate(s->sink->context, safe.c_str(), ~s->in_file.exp_crc, s->in_file.exp_md5)) {
        note(LOG_STEP, 647, safe.c_str());
        queue_reply(s, M_GOT, file_text(wire, size, mtime));
        s->files_moved = true;
        s->in_file.skipping = true;
        return;
    }
    int64_t held = s->sink->open(s->sink->context, safe.c_str(), size, mtime, &s->in_file.handle);
    if (held < 0) {
        note(LOG_ERROR, 15, safe.c_str());
        s->in_file.handle = nullptr;
        queue_reply(s, M_SKIP, file_text(wire, size, mtime));
        s->in_file.skipping = true;
        return;
    }
    if (held > size) {
        s->sink->truncate(s->sink->context, s->in_file.handle, 0);
        held = 0;
    }
    if (!rehash(s, held)) {
        s->sink->truncate(s->sink->context, s->in_file.handle, 0);
        held = 0;
        rehash(s, 0);
    }
    s->in_file.pos = held;
    s->recv_state = R_FILE;
    s->get_pending = false;
    progress_begin(s, &s->rx_progress, s->cfg->receive_row, 16, safe, size, held);
    if (offset != held || (s->nr_on && offset == -1)) {
        char num[32];
        snprintf(num, sizeof num, " %lld", static_cast<long long>(held));
        queue_reply(s, M_GET, file_text(wire, size, mtime) + num);
        s->get_pending = true;
        want(s, wire);
    } else if (size == held) {
        finish_file(s);
    }
}

void handle_file(Session* s, char* text, size_t) {
    if (s->recv_state == R_FILE) {
        const char* p = text;
        std::string raw = token(&p);
        std::vector<char> name(raw.begin(), raw.end());
        name.push_back(0);
        binkp_name_unescape(name.data());
        if (s->in_file.name == name.data()) {
            if (++s->repeats > MAX_REPEATS) {
                give_up(s);
                return;
            }
            int64_t size = 0, mtime = 0, offset = 0;
            if (!number(token(&p), &size) || !number(token(&p), &mtime) || !number(token(&p), &offset)) {
                protocol_error(s);
                return;
            }
            if (offset < 0 || offset > s->in_file.pos || size != s->in_file.size) {
                give_up(s);
                return;
            }
            if (offset < s->in_file.pos) s->sink->truncate(s->sink->context, s->in_file.handle, offset);
            if (!rehash(s, offset)) {
                give_up(s);
                return;
            }
            s->in_file.pos = offset;
            s->get_pending = false;
            unwant(s, s->in_file.name);
            if (s->in_file.pos == s->in_file.size) finish_file(s);
            return;
        }
        note(LOG_ERROR, 21, s->in_file.name.c_str());
        bool asked = s->get_pending;
        std::string broken = file_text(s->in_file.name, s->in_file.size, s->in_file.mtime);
        int64_t held = s->in_file.pos;
        rx_close(s, true);
        s->recv_state = R_BETWEEN;
        // The sender broke this file off for another (as a sender does that answers an M_GET of an
        // earlier file) and may never come back to it by itself: ask for it again from what is held.
        if (!asked) {
            char num[32];
            snprintf(num, sizeof num, " %lld", static_cast<long long>(held));
            queue_reply(s, M_GET, broken + num);
        }
    }
    if (s->recv_state == R_BETWEEN) file_announced(s, text);
}

void handle_data(Session* s, char* data, size_t length) {
    if (s->recv_state == R_HANDSHAKE) {
        note(LOG_STEP, 13);
        show(s, main_message(14));
        return;
    }
    if (s->recv_state != R_FILE) {
        if (!s->in_file.skipping) {
            note(LOG_ERROR, 19);
            show(s, main_message(20));
        }
        return;
    }
    if (s->get_pending) return;
    if (s->in_file.pos + int64_t(length) > s->in_file.size) {
        give_up(s);
        return;
    }
    s->in_file.buffer.insert(s->in_file.buffer.end(), data, data + length);
    long n = long(length);
    s->in_file.pos += n;
    s->res->bytes_received += n;
    progress_moved(s, &s->rx_progress, n);
    if (s->in_file.want_crc || s->sink->wants_sums) s->in_file.crc = crc32_update(data, length, s->in_file.crc);
    if (s->in_file.want_md5 || s->sink->wants_sums) md5_update(&s->in_file.md5, data, length);
    if (s->in_file.pos == s->in_file.size) finish_file(s);
}

void handle_eob(Session* s, char*, size_t) {
    if (s->recv_state == R_BETWEEN) {
        s->eob_seen = true;
        if (s->wanted.empty()) s->recv_state = R_DONE;
    } else if (s->recv_state == R_FILE && !s->get_pending) {
        // The sender ended its batch inside this file: it was cut short there, and an M_GET would wait
        // for data that cannot come. Dropped; the batch ends.
        log_write(LOG_ERROR, "BinkP: %s ended incomplete by the remote's M_EOB",
                  clean(s->in_file.name.data(), s->in_file.name.size()).c_str());
        rx_close(s, false);
        s->recv_state = R_BETWEEN;
        unwant(s, s->in_file.name);
        s->eob_seen = true;
        end_of_batch_if_due(s);
    }
}

// --- Acknowledgements of sent files ---

std::string first_name(char* text, const char** rest) {
    const char* p = text;
    std::string raw = token(&p);
    std::vector<char> name(raw.begin(), raw.end());
    name.push_back(0);
    binkp_name_unescape(name.data());
    *rest = p;
    return name.data();
}

void settle(Session* s, std::list<Sent>::iterator it, bool good) {
    if (&*it == s->cur) {
        if (!it->all_sent) {
            if (good) note(LOG_STEP, 645, it->file.name.c_str());
            close_current(s);
            if (s->send_state == S_DATA || s->send_state == S_WAIT_GET) s->send_state = S_NEXT_FILE;
        }
        s->cur = nullptr;
    }
    if (it->open) s->src->close(s->src->context, &it->file);
    s->src->done(s->src->context, &it->file, good ? 1 : 0);
    if (good) s->res->files_sent++;
    else s->res->files_failed++;
    s->sent.erase(it);
}

void handle_ack(Session* s, char* text, bool good) {
    const char* rest;
    std::string name = first_name(text, &rest);
    if (name.empty()) {
        protocol_error(s);
        return;
    }
    for (auto it = s->sent.begin(); it != s->sent.end(); ++it)
        if (it->file.name == name) {
            if (!good) note(LOG_STEP, 23, name.c_str());
            else s->files_moved = true;
            settle(s, it, good);
            return;
        }
    note(LOG_ERROR, 26, name.c_str());
}

void handle_got(Session* s, char* text, size_t) {
    handle_ack(s, text, true);
}

void handle_skip(Session* s, char* text, size_t) {
    handle_ack(s, text, false);
}

void handle_get(Session* s, char* text, size_t) {
    const char* p;
    std::string name = first_name(text, &p);
    Sent* c = s->cur;
    if (!c || c->file.name != name) {
        // An earlier file still awaiting its acknowledgement (the receiver held a partial of it):
        // the file being sent stops and is announced again later, the asked one goes on.
        auto it = std::find_if(s->sent.begin(), s->sent.end(), [&](const Sent& f) { return f.file.name == name; });
        if (it == s->sent.end()) {
            note(LOG_ERROR, 30, name.c_str());
            return;
        }
        if (c && !c->all_sent) {
            close_current(s);
            auto cur_it = std::find_if(s->sent.begin(), s->sent.end(), [&](const Sent& f) { return &f == c; });
            s->again.push_back(std::move(cur_it->file));
            s->sent.erase(cur_it);
        }
        s->cur = c = &*it;
        s->gets = 0;
    }
    if (++s->gets > MAX_GETS) {
        note(LOG_ERROR, 627);
        send_error(s, main_message(627));
        s->recv_state = R_BETWEEN;
        return;
    }
    token(&p);
    token(&p);
    int64_t offset = 0;
    if (!number(token(&p), &offset) || offset < 0) {
        protocol_error(s);
        return;
    }
    if (offset > c->file.size) offset = c->file.size;
    if (!c->open) {
        if (!s->src->open(s->src->context, &c->file)) {
            note(LOG_ERROR, 630);
            send_error(s, main_message(630));
            s->recv_state = R_BETWEEN;
            return;
        }
        c->open = true;
        if (offset > c->file.size) offset = c->file.size;
    }
    s->pos = offset;
    c->all_sent = false;
    if (!s->nr_on) note(LOG_STEP, 28, static_cast<long long>(offset));
    char num[32];
    snprintf(num, sizeof num, " %lld", static_cast<long long>(offset));
    std::string t = file_text(c->file.name, c->file.size, c->file.mtime) + num + sums_text(s, &c->file, false);
    queue_reply(s, M_FILE, t);
    s->send_state = S_DATA;
}

void handle_unexpected(Session* s, int command) {
    if (s->recv_state != R_BETWEEN) return;
    note(LOG_ERROR, 17, command);
    if (s->cfg->status) {
        char text[100];
        snprintf(text, sizeof text, main_message(18), command);
        show(s, text);
    }
}

// Indexed by frame type: 0 data, 1 + the command number. The state decides inside.
void (*const frame_handlers[BINKP_COMMANDS + 1])(Session*, char*, size_t) = {
    handle_data, handle_nul, handle_adr, handle_pwd, handle_file, handle_ok, handle_eob, handle_got, handle_err,
    handle_err,  handle_get, handle_skip,
};

// The frames each receive state takes, indexed by the receive state.
constexpr FrameSet accepted[] = {
    {frame_of(M_GOT), frame_of(M_SKIP), frame_of(M_GET)},
    {FRAME_DATA, frame_of(M_NUL), frame_of(M_ADR), frame_of(M_PWD), frame_of(M_OK), frame_of(M_ERR), frame_of(M_BSY)},
    {FRAME_DATA, frame_of(M_NUL), frame_of(M_FILE), frame_of(M_EOB), frame_of(M_GOT), frame_of(M_GET), frame_of(M_SKIP)},
    {FRAME_DATA, frame_of(M_NUL), frame_of(M_FILE), frame_of(M_EOB), frame_of(M_GOT), frame_of(M_GET), frame_of(M_SKIP)},
};
static_assert(sizeof accepted / sizeof accepted[0] == R_STATES);

void dispatch(Session* s, uint8_t* payload, size_t length, bool command) {
    if (s->crypt_on) cipher_decrypt(&s->rx, payload, length);
    if (s->recv_state == R_HANDSHAKE && (++s->handshake_frames > HANDSHAKE_MAX_FRAMES ||
                                         (s->handshake_bytes += length) > HANDSHAKE_MAX_BYTES)) {
        log_write(LOG_ERROR, "BinkP: the remote's handshake is too long");
        protocol_error(s);
        return;
    }
    int type = command ? frame_of(payload[0]) : FRAME_DATA;
    if (command && payload[0] >= BINKP_COMMANDS) {
        handle_unexpected(s, payload[0]);
        return;
    }
    if (!accepted[s->recv_state].has(type)) {
        if (command) handle_unexpected(s, payload[0]);
        return;
    }
    // Data gathered so far reach the file before a command acts on it.
    if (command && !rx_flush(s)) return;
    char* text = reinterpret_cast<char*>(payload + (command ? 1 : 0));
    size_t n = length - (command ? 1 : 0);
    if (command) {
        // A command text is a string: it ends at the frame's end, or at a NUL sent inside it.
        text[n] = 0;
        n = strlen(text);
    }
    frame_handlers[type](s, text, n);
}

void check_batch(Session* s);

// Every whole frame in the input buffer.
void parse_input(Session* s) {
    size_t at = 0;
    while (!s->ended && !s->error_mode && s->in_len - at >= 2) {
        uint8_t* h = s->in.data() + at;
        size_t length = size_t(h[0] & 0x7F) << 8 | h[1];
        if (s->in_len - at < 2 + length) break;
        bool command = h[0] & 0x80;
        if (length) {
            renew(s);
            // Room for the NUL after the text: the byte after the payload is saved and put back.
            uint8_t saved = (at + 2 + length < s->in.size()) ? h[2 + length] : 0;
            dispatch(s, h + 2, length, command);
            if (at + 2 + length < s->in.size()) h[2 + length] = saved;
        }
        at += 2 + length;
        check_batch(s);
    }
    rx_flush(s);
    if (at) {
        memmove(s->in.data(), s->in.data() + at, s->in_len - at);
        s->in_len -= at;
    }
}

// --- The loop ---

// Both sides ended their batch and every sent file is settled: another batch when files moved in
// this one (what it brought may have queued more), else the session is over once the output left.
void check_batch(Session* s) {
    if (s->over || s->send_state != S_IDLE || s->recv_state != R_DONE || !s->sent.empty()) return;
    if (s->mb_on && s->files_moved) {
        s->files_moved = false;
        s->source_done = false;
        s->eob_sent = false;
        s->eob_seen = false;
        s->send_state = S_NEXT_FILE;
        s->recv_state = R_BETWEEN;
    } else {
        s->over = true;
    }
}

bool flushed(const Session* s) {
    return s->out_pos == s->out.size() && s->pending.empty();
}

void fill_output(Session* s) {
    if (s->out_pos == s->out.size()) {
        s->out.clear();
        s->out_pos = 0;
        s->frame_ends.clear();
    }
    while (!s->ended && !s->error_mode && s->out.size() - s->out_pos < OUT_FILL) {
        if (!s->pending.empty()) {
            std::vector<uint8_t> f = std::move(s->pending.front());
            s->pending.pop_front();
            emit(s, f[0], f.data() + 1, f.size() - 1);
            continue;
        }
        if (!send_states[s->send_state](s)) break;
    }
}

void finish_session(Session* s) {
    log_write(LOG_DETAIL, "BinkP: session ends in send state %s, receive state %s%s%s", send_state_names[s->send_state],
              recv_state_names[s->recv_state], s->res->error.empty() ? "" : ": ",
              clean(s->res->error.data(), s->res->error.size()).c_str());
    // Frames that already went out, and the last error frame, get a short moment to leave.
    if (s->out_pos < s->out.size())
        net_send_all(s->conn, s->out.data() + s->out_pos, s->out.size() - s->out_pos,
                     deadline_make(s->error_mode ? 200 : 100));
    for (auto it = s->sent.begin(); it != s->sent.end();) {
        auto next = std::next(it);
        settle(s, it, false);
        it = next;
    }
    for (BinkpOutFile& f : s->again) {
        s->src->done(s->src->context, &f, 0);
        s->res->files_failed++;
    }
    if (s->in_file.handle) rx_close(s, true);
    for (const FtnAddress& a : s->busy)
        if (s->cfg->busy_release) s->cfg->busy_release(s->cfg->busy_context, &a);
    if (s->ciphers) {
        cipher_free(&s->tx);
        cipher_free(&s->rx);
    }
    s->res->ok = s->ok;
    s->res->authenticated = s->authenticated;
    s->res->crypt = s->crypt_on;
    s->res->remote = s->remote;
    net_close(&s->conn);
}

} // namespace

void binkp_session(NetConnection* conn, const BinkpSettings* settings, BinkpSendSource* source,
                   BinkpReceiveSink* sink, BinkpResult* result) {
    Session session;
    Session* s = &session;
    BinkpResult dummy;
    s->cfg = settings;
    s->conn = conn;
    s->src = source;
    s->sink = sink;
    s->res = result ? result : &dummy;
    *s->res = BinkpResult();
    s->calling = settings->calling;
    s->nr_asked = settings->calling && settings->nr_asked;
    s->block = binkp_block_size(settings->block_size);
    if (s->block != settings->block_size)
        log_write(LOG_DETAIL, "BinkP: block size %u held to %u", unsigned(settings->block_size), unsigned(s->block));
    if (!s->calling && getrandom(s->challenge, sizeof s->challenge, 0) != long(sizeof s->challenge))
        for (uint8_t& b : s->challenge)
            b = uint8_t(rand());
    s->in.resize(IN_CHUNK + 1);
    s->out.reserve(OUT_FILL + BINKP_MAX_PAYLOAD + 3);
    renew(s);
    s->handshake_deadline = s->deadline;

    while (!s->ended) {
        check_batch(s);
        if (s->over && flushed(s)) {
            s->ok = true;
            break;
        }
        // Without M_OK the handshake ends within the time-out, however many frames come.
        if (deadline_expired(s->deadline) ||
            (s->recv_state == R_HANDSHAKE && deadline_expired(s->handshake_deadline))) {
            if (s->calling) note(LOG_ERROR, 1);
            show(s, main_message(1));
            s->res->error = "timeout";
            break;
        }
        if (settings->abort && settings->abort(settings->abort_context)) {
            s->res->error = "aborted";
            break;
        }
        fill_output(s);
        bool moved = false;
        if (s->out_pos < s->out.size()) {
            long n = net_send(s->conn, s->out.data() + s->out_pos, s->out.size() - s->out_pos, 0);
            if (n < 0) {
                if (s->calling) note(LOG_ERROR, n == NET_CLOSED ? 8 : 626);
                s->res->error = "send failed";
                break;
            }
            if (n > 0) {
                sent_out(s, size_t(n));
                moved = true;
            }
        }
        if (s->error_mode) {
            // After this one attempt the session ends; finish_session gives the rest a moment.
            break;
        }
        if (s->in.size() - s->in_len < BINKP_MAX_PAYLOAD + 3) s->in.resize(s->in_len + IN_CHUNK + 1);
        long n = net_recv(s->conn, s->in.data() + s->in_len, s->in.size() - 1 - s->in_len, 0);
        if (n > 0) {
            s->in_len += size_t(n);
            moved = true;
            parse_input(s);
            if (s->error_mode) continue;
        } else if (n < 0) {
            check_batch(s);
            if (s->over && flushed(s)) {
                s->ok = true;
                break;
            }
            if (s->calling) note(LOG_ERROR, n == NET_CLOSED ? 8 : 626);
            s->res->error = n == NET_CLOSED ? "closed" : "connection failed";
            break;
        }
        if (!moved) {
            int events = NET_READABLE | (s->out_pos < s->out.size() ? NET_WRITABLE : 0);
            Deadline slice = std::min(s->deadline, deadline_make(WAIT_SLICE));
            net_wait(s->conn, events, slice);
        }
    }
    finish_session(s);
}
