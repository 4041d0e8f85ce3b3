// The MIME body parser: walks the parts of a mail, stores file parts, hands segments on, writes the
// text of text parts and finds in them the blocks and lines of the file-transport styles.
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_internal.h"
#include "mail/pickup/partial.h"

#include "core/config/config.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/safe_name.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/gateway/to_ftn.h"
#include "mail/mime/header_list.h"
#include "mail/mime/rfc822.h"
#include "mailer/queue/received.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <utility>

namespace {

bool starts_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The line without its line end.
std::string line_text(const char* line) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    return std::string(line, n);
}

// A lone CR counts as a line end too. The reader and the text writers use this to tell a complete
// line from a piece of one that was longer than the buffer.
bool line_ended(const char* line) {
    size_t n = strlen(line);
    return n && (line[n - 1] == '\n' || line[n - 1] == '\r');
}

// ---- MIME parameters, with the RFC 2231 forms (name*=, name*0*=, ...)

struct Param {
    std::string attribute; // lower case
    std::string value;     // quotes removed
};

// Splits a header value into its parameters without decoding any of them. For `text/plain;
// name="a;b"` the scan stops at the first semicolon outside quotes and yields attribute "name"
// with value "a;b". The RFC 2231 marks stay in the attribute, so "name*0*" comes out as it stands
// and mime_param_decoded sorts it out.
std::vector<Param> header_params(const char* value) {
    std::vector<Param> params;
    const char* p = value;
    // Skip the value proper ("type/subtype", "attachment"), minding quotes.
    bool quoted = false;
    for (; *p; p++) {
        if (*p == '"') quoted = !quoted;
        if (*p == ';' && !quoted) break;
    }
    while (*p == ';') {
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        Param param;
        while (*p && *p != '=' && *p != ';' && *p != ' ' && *p != '\t')
            param.attribute.push_back(char(tolower(uint8_t(*p++))));
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '=') {
            p++;
            while (*p == ' ' || *p == '\t')
                p++;
            if (*p == '"') {
                for (p++; *p && *p != '"'; p++) {
                    // A backslash in a quoted value makes the next character literal, so `"a\"b"`
                    // gives a"b and the inner quote does not end the value. A backslash that is
                    // the last character of the header is kept.
                    if (*p == '\\' && p[1]) p++;
                    param.value.push_back(*p);
                }
                if (*p == '"') p++;
            } else {
                while (*p && *p != ';' && *p != ' ' && *p != '\t')
                    param.value.push_back(*p++);
            }
        }
        // Passes over whatever follows the value, so the outer loop continues on a semicolon or
        // stops at the end of the string. Without it, stray text after a closing quote would end
        // the parsing early.
        while (*p && *p != ';')
            p++;
        // Empty attributes, as from a doubled or trailing semicolon, are dropped. The limit of 256
        // bounds what a long header can make the list hold; further parameters are parsed but not
        // kept.
        if (!param.attribute.empty() && params.size() < 256) params.push_back(std::move(param));
    }
    return params;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percent_decode uses
// to leave a malformed escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(tolower(uint8_t(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        int h, l;
        // An escape needs two hex digits after the percent sign: "%E9" gives 14 << 4 | 9 = 0xE9. A
        // "%" too near the end, or followed by other characters, is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() + 0 && (h = hex_value(text[i + 1])) >= 0 &&
            (l = hex_value(text[i + 2])) >= 0) {
            out.push_back(char(h << 4 | l));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Latin-1 as UTF-8, so that the safe-name rule sees valid UTF-8.
std::string latin1_to_utf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Code points 0x80 to 0xFF take two bytes: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 |
            // 0x29 = 0xA9.
            out.push_back(char(0xC0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Converts only for the charset labels listed below, compared without regard to case. With any
// other label, or none, the bytes are returned unchanged, so the caller can't take the result for
// valid UTF-8.
std::string charset_to_name(const std::string& charset, const std::string& bytes) {
    std::string c;
    for (char ch : charset)
        c.push_back(char(tolower(uint8_t(ch))));
    if (c == "iso-8859-1" || c == "latin1" || c == "iso_8859-1" || c == "windows-1252") return latin1_to_utf8(bytes);
    return bytes;
}

} // namespace

// Finds one parameter in whichever form it was sent. Numbered continuations win over the single
// "name*" form, and that wins over the plain one, wherever they stand in the header. The name must
// be given in lower case, because the parsed attributes are. An absent parameter and an empty one
// both give an empty string.
std::string mime_param_decoded(const char* value, const char* name) {
    std::vector<Param> params = header_params(value);
    std::string plain;
    bool have_plain = false;
    std::string star = std::string(name) + "*";
    // Continuations: name*0, name*0*, name*1*, ... joined in order; the first may carry the charset.
    std::string joined, charset;
    bool have_joined = false;
    // Sections are looked up by number, so their order in the header does not matter:
    // `name*1*=%20name; name*0=long` gives "long name". The first missing number ends the value,
    // and later sections are ignored.
    for (int section = 0; section < 64; section++) {
        std::string base = star + std::to_string(section);
        const Param* found = nullptr;
        bool encoded = false;
        for (const Param& p : params) {
            // Among duplicates of the same section the last one wins, and whether it is
            // percent-encoded is taken from that same entry.
            if (p.attribute == base) found = &p, encoded = false;
            if (p.attribute == base + "*") found = &p, encoded = true;
        }
        if (!found) break;
        std::string v = found->value;
        if (encoded) {
            // Only the first section can carry the charset'language' prefix. From
            // "iso-8859-1'en'%E9" the charset is "iso-8859-1" and the text "%E9"; the language is
            // dropped. The split comes before the percent decoding, so an encoded quote (%27) is
            // not taken for a separator.
            if (section == 0) {
                size_t q1 = v.find('\'');
                size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
                if (q2 != std::string::npos) {
                    charset = v.substr(0, q1);
                    v = v.substr(q2 + 1);
                }
            }
            v = percent_decode(v);
        }
        joined += v;
        have_joined = true;
    }
    // The charset of the first section applies to the whole joined value, so the conversion waits
    // until all sections are there.
    if (have_joined) return charset_to_name(charset, joined);
    for (const Param& p : params) {
        if (p.attribute == star) {
            std::string v = p.value;
            size_t q1 = v.find('\'');
            size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
            if (q2 == std::string::npos) return percent_decode(v);
            return charset_to_name(v.substr(0, q1), percent_decode(v.substr(q2 + 1)));
        }
        // The first plain value is only remembered, since a "name*" form further on still takes
        // precedence.
        if (p.attribute == name && !have_plain) plain = p.value, have_plain = true;
    }
    return plain;
}

namespace {

// The partial-transfer store takes the segments; a cancel removes only a transfer whose control
// file names the node that asks. A segment the store did not take stays nowhere: one it refused for
// good (a number outside its transfer) takes the mail with it, any other failure keeps the mail.
int store_in_partial_store(MailDecodeState*, TransferContext* transfer) {
    // The store's answer 1 means taken and 0 means refused for good; both return 1, which lets the
    // mail go. Any other answer returns 0, which makes partial_part keep the mail. The segment
    // file is deleted here unless the store took it.
    int r = partial_store_segment(transfer, nullptr);
    if (r == 1) return 1;
    if (!transfer->path.empty()) file_delete(transfer->path.c_str());
    return r == 0 ? 1 : 0;
}

// Returns 1 only after partial_cancel was called. An asking node without a node id, an unknown
// transfer id, or a control file that can't be opened or read all end in 0 with nothing removed.
int cancel_own_transfer(const char* id, const NodeRecord* node) {
    std::string name;
    if (!node || !node->node_id() || !partial_find_control(id, &name)) return 0;
    std::string path = std::string(g_config.queue_dir()) + name + ".ptl";
    BufferedFile* f = file_open(path.c_str(), "rb");
    if (!f) return 0;
    PartialTransfer t;
    int read = partial_read_control(&t, f);
    file_close(f);
    // A transfer whose sender was unknown has no owner to compare with, so no node may cancel it
    // this way, even if the recorded id happens to match.
    if (!read || t.unknown_sender || t.head.node_id() != node->node_id()) {
        log_write(LOG_ERROR, main_message(885), id, node->name.c_str());
        return 0;
    }
    partial_cancel(id);
    return 1;
}

const DecodeHooks DEFAULT_HOOKS = {.store_segment = store_in_partial_store, .cancel = cancel_own_transfer};
DecodeHooks g_hooks = DEFAULT_HOOKS;

} // namespace

// The hooks are copied, so the caller's structure need not outlive the call. Null brings the
// defaults back.
void decode_set_hooks(const DecodeHooks* hooks) {
    g_hooks = hooks ? *hooks : DEFAULT_HOOKS;
}

const DecodeHooks& decode_hooks() {
    return g_hooks;
}

// The cipher flag and the node pointer are reset along with what they stand for, so a second call
// on the same state frees nothing twice.
void decode_state_release(MailDecodeState* s) {
    if (s->sender_flags & SENDER_CIPHER) {
        cipher_free(&s->cipher);
        s->sender_flags &= uint8_t(~SENDER_CIPHER);
    }
    if (s->answer_node) {
        delete s->answer_node;
        s->answer_node = nullptr;
    }
}

// Reads one line, or one piece of a line longer than PART_LINE_MAX, and keeps two flags for the
// callers: line_cut says that this piece goes on in the next read, line_continued that it began in
// an earlier one. A window_length of 0 means no window; otherwise nothing outside the window is
// returned. At the end the result is 0.
int read_part_line(BufferedFile* file, char* buffer, MailDecodeState* s) {
    size_t room = PART_LINE_MAX + 1;
    buffer[0] = 0;
    if (s->window_length > 0) {
        int64_t end = s->window_start + s->window_length;
        int64_t at = file_tell(file);
        if (at < s->window_start || at >= end) {
            s->line_cut = s->line_continued = false;
            return 0;
        }
        // Keeps the read inside the window. With a window from 100 to 150 and the file at 140,
        // room is 11: ten characters and the terminating zero.
        if (end - at < int64_t(PART_LINE_MAX)) room = size_t(end - at) + 1;
    }
    // Has to be taken over before line_cut is worked out anew for the piece being read.
    s->line_continued = s->line_cut;
    if (!file_read_line(buffer, room, file)) {
        s->line_cut = false;
        return 0;
    }
    size_t n = strlen(buffer);
    // A full buffer without a line end means the line goes on. A read shortened by the window does
    // not count as cut, because nothing of that line can follow.
    s->line_cut = n == room - 1 && !line_ended(buffer) && room == PART_LINE_MAX + 1;
    return 1;
}

// Appends one line, or a piece of one, to the message text. The line end that came with it is
// dropped and replaced by the text's own, LF or CR. With end_line false the text stays in
// mid-line, and the next call continues there. A null text makes the call do nothing.
void decode_text_line(MailDecodeState* s, BufferedFile* text, const char* line, bool end_line) {
    if (!text) return;
    std::string out;
    bool line_start = !s->text_mid_line, after_cr = false;
    std::string body = line_text(line);
    // One line with content is enough to clear the flag; empty lines leave it set.
    if (!body.empty()) s->run_flags &= uint8_t(~RUN_ONLY_EMPTY);
    ftn_text_append(out, body.data(), body.size(), line_start, after_cr);
    if (end_line) out.push_back(s->text_lf ? '\n' : '\r');
    s->text_mid_line = !end_line;
    file_write(out.data(), 1, out.size(), text);
}

// Returns the index of the open boundary that the line is, or -1. The entries already include the
// leading "--". The innermost is tried first, and outer ones are matched as well, so an outer
// boundary ends an inner multipart that was not closed. *closing is written only on a match.
int mime_boundary_level(const MailDecodeState* s, const char* line, bool* closing) {
    // The later piece of an overlong line may begin with "--" by chance and must not end a part.
    if (s->line_continued || line[0] != '-' || line[1] != '-') return -1;
    for (int i = int(s->boundaries.size()) - 1; i >= 0; i--) {
        const std::string& b = s->boundaries[size_t(i)];
        if (strncmp(line, b.c_str(), b.size()) != 0) continue;
        const char* rest = line + b.size();
        bool close = rest[0] == '-' && rest[1] == '-';
        if (close) rest += 2;
        while (*rest == ' ' || *rest == '\t')
            rest++;
        // Only blanks may follow the boundary. With "--abc" open, "--abc--" closes it, while
        // "--abcdef" is no match and the search goes on outward.
        if (*rest && *rest != '\n' && *rest != '\r') continue;
        *closing = close;
        return i;
    }
    return -1;
}

// Returns 1 for a line of the part, 2 for a boundary and 0 at the end of the input. After a 2,
// at_boundary and closing tell the callers further up which multipart the line belongs to. They
// are not reset here; whoever goes on to the next part must first put at_boundary back to -1.
int mime_next_line(BufferedFile* file, char* line, MailDecodeState* s) {
    if (!read_part_line(file, line, s)) return 0;
    bool closing = false;
    int level = mime_boundary_level(s, line, &closing);
    if (level >= 0) {
        s->at_boundary = level;
        s->closing = closing;
        return 2;
    }
    return 1;
}

// Reads over the lines of the part up to its end.
void mime_skip_part(BufferedFile* file, char* line, MailDecodeState* s) {
    while (mime_next_line(file, line, s) == 1) {
    }
}

namespace {

struct PartHeader {
    uint8_t kind = PART_TEXT;
    std::string subtype;
    std::string boundary;
    std::string name;
    std::string encoding; // lower case
    std::string type;     // the Content-Type value as given
    std::string partial_id;
    int number = 0, total = 0;
    bool digest = false;
    // The part claimed to be a multipart but its boundary was unusable, so it is read as text;
    // parse_mime_body then does not report its type.
    bool bad_boundary = false;
};

std::string lower(std::string s) {
    for (char& c : s)
        c = char(tolower(uint8_t(c)));
    return s;
}

// Reads the header block of a part and sorts out what its body is. The fields are also copied to
// the text unless RUN_NO_HEADERS is set. Field names carry their colon. When no Content-Type is
// present the kind stays at default_kind, which a digest sets to PART_MESSAGE.
PartHeader read_part_header(BufferedFile* file, BufferedFile* text, MailDecodeState* s) {
    PartHeader h;
    h.kind = s->default_kind;
    HeaderList list = read_header_list(file);
    // The pointers lead into the list, which must live as long as they are used. The list is
    // walked from its tail to its head, and a field met later overrides what an earlier one of the
    // same name set.
    std::vector<const HeaderField*> fields;
    for (const HeaderField* f = list.first; f; f = f->next)
        fields.push_back(f);
    bool partial = false;
    std::string disposition_name, type_name;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        const HeaderField* f = *it;
        if (!(s->run_flags & RUN_NO_HEADERS)) {
            std::string l = std::string(f->name) + " " + f->value;
            decode_text_line(s, text, l.c_str());
        }
        if (partial) continue; // the rest belongs to the enclosed header of the segment
        if (strcasecmp(f->name, "Content-Type:") == 0) {
            std::string v = f->value;
            h.type = v;
            size_t slash = v.find('/');
            // Without a slash the type runs up to the semicolon: "Text ; charset=x" gives "text"
            // once the trailing blanks are gone, and the subtype stays empty.
            std::string type = lower(v.substr(0, slash == std::string::npos ? v.find(';') : slash));
            while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
                type.pop_back();
            std::string sub;
            if (slash != std::string::npos) {
                size_t end = v.find_first_of("; \t", slash + 1);
                sub = lower(v.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1));
            }
            h.subtype = sub;
            if (type == "message" && sub == "partial") {
                // With this flag a segment is not collected but copied into the text like any
                // other enclosed message.
                if (s->gateway_flags & GATE_PARTIAL_EMBEDDED) {
                    h.kind = PART_MESSAGE;
                } else {
                    h.kind = PART_PARTIAL;
                    h.partial_id = mime_param_decoded(f->value, "id");
                    // A missing or non-numeric value becomes 0. partial_part rejects a number of
                    // 0; a total of 0 is passed on to the store.
                    h.number = atoi(mime_param_decoded(f->value, "number").c_str());
                    h.total = atoi(mime_param_decoded(f->value, "total").c_str());
                    partial = true;
                }
            } else if (type == "message") {
                h.kind = PART_MESSAGE;
            } else if (type == "multipart") {
                h.boundary = mime_param_decoded(f->value, "boundary");
                // Without a usable boundary the parts can't be told apart, so the whole body is
                // read as a single text.
                if (h.boundary.empty() || h.boundary.size() > MIME_BOUNDARY_MAX) {
                    h.kind = PART_TEXT;
                    h.bad_boundary = true;
                } else {
                    h.kind = PART_MULTIPART;
                    h.digest = sub == "digest";
                }
            } else if (type == "text") {
                h.kind = PART_TEXT;
            } else {
                h.kind = PART_FILE;
            }
            std::string n = mime_param_decoded(f->value, "name");
            if (!n.empty()) type_name = n;
        } else if (strcasecmp(f->name, "Content-Transfer-Encoding:") == 0) {
            std::string v = lower(f->value);
            static const char* const known[] = {"8bit", "binary", "quoted-printable", "7bit", "base64", "x-uue", "x-xxe"};
            h.encoding.clear();
            // The encoding is searched for within the value, so "Base64 (note)" is still "base64".
            // The first entry of the table that occurs wins. An unknown encoding leaves the string
            // empty, and the body is then taken undecoded.
            for (const char* k : known)
                if (v.find(k) != std::string::npos) {
                    h.encoding = k;
                    break;
                }
        } else if (strcasecmp(f->name, "Content-Disposition:") == 0) {
            std::string n = mime_param_decoded(f->value, "filename");
            if (n.empty()) n = mime_param_decoded(f->value, "name");
            if (!n.empty()) disposition_name = n;
        } else if (strcasecmp(f->name, "MIME-Version:") == 0) {
            s->run_flags |= RUN_MIME_VERSION;
        }
    }
    // A name from Content-Disposition wins over the one from Content-Type, whichever field came
    // first.
    h.name = !disposition_name.empty() ? disposition_name : type_name;
    if (list.cut) log_write(LOG_DETAIL, "%s", main_message(880));
    return h;
}

// The 64 characters, looked up rather than asked of the locale: the test runs for every byte.
struct Base64Chars {
    bool in[256] = {};
    Base64Chars() {
        for (const char* p = base64_alphabet; p < base64_alphabet + 64; p++)
            in[uint8_t(*p)] = true;
    }
};
const Base64Chars BASE64_CHARS;

// Base64 across lines: characters outside the alphabet are passed over, a group cut by a line end
// is kept for the next line, "=" ends the data.
struct Base64Stream {
    char pending[4];
    // Between calls this is 0 to 3, the characters of a group not yet complete. Once "=" has been
    // seen, feed ignores all further lines.
    int pending_count = 0;
    bool ended = false;

    static bool in_alphabet(char c) { return BASE64_CHARS.in[uint8_t(c)]; }

    // Decodes the line's characters, appending the bytes to out (room for 3 per 4 characters + 4).
    void feed(const char* line, std::vector<uint8_t>& out) {
        if (ended) return;
        size_t n = 0;
        while (in_alphabet(line[n]))
            n++;
        size_t old = out.size();
        // The common line: whole groups of the alphabet and its line end, nothing left over.
        if (pending_count == 0 && n % 4 == 0 && (line[n] == '\n' || line[n] == '\r' || line[n] == 0 || line[n] == '=')) {
            if (line[n] == '=') ended = true;
            out.resize(old + n / 4 * 3 + 4);
            const char* cursor = line;
            uint8_t* o = out.data() + old;
            base64_decode(&cursor, &o);
            out.resize(size_t(o - out.data()));
            return;
        }
        // Holds up to 3 pending characters, a line of at most PART_LINE_MAX and the terminating
        // zero. A caller with longer lines would overrun it.
        char chars[PART_LINE_MAX + 8];
        size_t count = size_t(pending_count);
        memcpy(chars, pending, count);
        for (const char* p = line; *p; p++) {
            if (in_alphabet(*p)) {
                chars[count++] = *p;
            } else if (*p == '=') {
                chars[count++] = '=';
                ended = true;
                break;
            }
        }
        // After "=" the short last group goes to the decoder too, since nothing can complete it
        // any more. Before that only multiples of four are decoded.
        size_t whole = ended ? count : count / 4 * 4;
        pending_count = int(count - whole);
        memcpy(pending, chars + whole, size_t(pending_count));
        if (!whole) return;
        chars[whole] = '\0';
        out.resize(old + whole / 4 * 3 + 4);
        const char* cursor = chars;
        uint8_t* o = out.data() + old;
        base64_decode(&cursor, &o);
        // The buffer was enlarged by an upper bound; this cuts it back to the bytes the decoder
        // really wrote.
        out.resize(size_t(o - out.data()));
    }
};

} // namespace

// The one way for decoded bytes into a file. The data is deciphered in place first, so the
// checksums and the file both see the plain bytes, and the caller's buffer is changed. With a null
// file the cipher and the checksums still move on, but the result is 0. Calls must come in the
// order of the data.
int decode_emit(MailDecodeState* s, BufferedFile* out, PartChecks* checks, uint8_t* data, size_t n) {
    if (!n) return 1;
    if (s->sender_flags & SENDER_CIPHER) cipher_decrypt(&s->cipher, data, n);
    md5_update(&checks->md5, data, n);
    checks->crc = crc32_update(data, n, checks->crc);
    return out && file_write(data, 1, n, out) == n;
}

// To be called before the first decode_emit of a file. With a password set, the MD5 runs over the
// password and then the data. The password is borrowed from s->transfer, so that string must not
// change while the checks are in use.
void decode_checks_start(MailDecodeState* s, PartChecks* checks) {
    checks->crc = 0xFFFFFFFF;
    md5_init(&checks->md5);
    checks->session_password = s->transfer.md5_password.empty() ? nullptr : s->transfer.md5_password.c_str();
    if (checks->session_password) md5_update(&checks->md5, checks->session_password, strlen(checks->session_password));
}

namespace {

// Decodes the base64 lines of the part up to its end into out (null: read over).
void decode_base64_part(BufferedFile* file, char* line, MailDecodeState* s, BufferedFile* out, PartChecks* checks) {
    Base64Stream stream;
    // Deciphered in the same batches as the block decoder's, which the scrambler's stream depends on.
    std::vector<uint8_t> batch;
    batch.reserve(8192);
    while (mime_next_line(file, line, s) == 1) {
        // The batch is sent on as soon as another full line might not fit into the 8192 bytes.
        // Another limit would change the pieces that cipher_decrypt is given.
        if (batch.size() + PART_LINE_MAX > 8192) {
            decode_emit(s, out, checks, batch.data(), batch.size());
            batch.clear();
        }
        stream.feed(line, batch);
    }
    decode_emit(s, out, checks, batch.data(), batch.size());
}

// Copies the lines of the part up to its end into out, quoted-printable decoded when asked. The line
// end before the boundary belongs to the boundary and is not written.
void copy_part_lines(BufferedFile* file, char* line, MailDecodeState* s, BufferedFile* out, PartChecks* checks,
                     bool qp) {
    // Writing each line end only together with the next line lets the last one be dropped: for
    // "a", "b" and the boundary, the calls write "a" and then CRLF plus "b", and the CRLF after
    // "b" is left out.
    std::string held; // the line end of the previous line
    while (mime_next_line(file, line, s) == 1) {
        std::string l = line;
        std::string end;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            end.insert(end.begin(), l.back());
            l.pop_back();
        }
        if (qp) {
            // Blanks at the end of a quoted-printable line are padding added on the way. They go
            // first, or they would hide the "=" of a soft line break.
            while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
                l.pop_back();
            bool soft = !l.empty() && l.back() == '=';
            l.resize(qp_decode(l));
            // A soft break joins the next line directly. Any other line end is written as CRLF,
            // whatever the mail used.
            if (soft) end.clear();
            else if (!end.empty()) end = "\r\n";
        }
        std::string chunk = held + l;
        held = end;
        decode_emit(s, out, checks, reinterpret_cast<uint8_t*>(chunk.data()), chunk.size());
    }
    // The part ended with the input and not at a boundary, so its last line end belongs to the
    // data and is written after all.
    if (s->at_boundary < 0)
        decode_emit(s, out, checks, reinterpret_cast<uint8_t*>(held.data()), held.size());
}

// The line must begin with "section ", since the scan starts at its ninth character. "section 2/5
// of file a.zip" gives 2, 5 and "a.zip"; without "/M" the total is 0. Numbers run from 1 to 65535,
// totals from 0. The results are set only when the whole line fits the form.
bool parse_section_line(const char* line, int* number, int* total, std::string* name) {
    // "section N[/M] of file NAME"
    const char* p = line + 8;
    char* end;
    long n = strtol(p, &end, 10);
    if (end == p || n <= 0 || n > 0xFFFF) return false;
    long t = 0;
    p = end;
    if (*p == '/') {
        t = strtol(p + 1, &end, 10);
        if (t < 0 || t > 0xFFFF) return false;
        p = end;
    }
    const char* of = strcasestr(p, "of file ");
    if (!of) return false;
    p = of + 8;
    while (*p == ' ')
        p++;
    std::string word;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
        word.push_back(*p++);
    if (word.empty()) return false;
    *number = int(n);
    *total = int(t);
    *name = word;
    return true;
}

// Asks for three octal digits and a blank, as in "begin 644 a.zip", so that prose starting with
// "begin" stays text. The tests run from left to right and stop at the end of a short line, so
// nothing behind it is read.
bool is_begin_line(const char* line) {
    return strncasecmp(line, "begin ", 6) == 0 && line[6] >= '0' && line[6] <= '7' && line[7] >= '0' &&
           line[7] <= '7' && line[8] >= '0' && line[8] <= '7' && line[9] == ' ';
}

// Declared ahead because base64_text_part calls it before its definition.
void text_part(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s, bool qp);

// Stores the body of a part as a file. The name comes from the part's header, else from
// ftn_file_name, else it is a fixed one, and it passes through file_safe_name_from before it is
// used.
void file_part(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s, const PartHeader& h) {
    std::string given = h.name;
    uint8_t mode = s->gateway_flags & GATE_MODE;
    if (given.empty()) given = s->ftn_file_name;
    if (given.empty() && mode != 1) {
        log_write(LOG_ERROR, "%s", main_message(253));
        given = "attached.a";
    }
    std::string name = file_safe_name_from(given, "attached.a");
    if (h.encoding == "x-uue" || h.encoding == "x-xxe") {
        // The block inside the part: its "begin" line, then the section decoder.
        int r;
        while ((r = mime_next_line(file, line, s)) == 1)
            if (!s->line_continued && is_begin_line(line)) break;
        if (r == 1) decode_section_encoding(s, file, h.encoding == "x-uue" ? SECTION_UU : SECTION_XX, line, text);
        mime_skip_part(file, line, s);
        return;
    }
    s->file_count++;
    BufferedFile* out = nullptr;
    if (mode == 0) {
        char note[600];
        snprintf(note, sizeof note, main_message(254), name.c_str());
        decode_text_line(s, text, note);
        out = decode_create_file(s, name);
    }
    // Either the mode asks for no files or the file could not be created. The body must still be
    // read over, so that the reader stands at the next boundary when control returns to multipart.
    if (!out) {
        mime_skip_part(file, line, s);
        char note[600];
        snprintf(note, sizeof note, main_message(608), name.c_str());
        decode_text_line(s, text, note);
        return;
    }
    PartChecks checks;
    decode_checks_start(s, &checks);
    if (h.encoding == "base64")
        decode_base64_part(file, line, s, out, &checks);
    else
        copy_part_lines(file, line, s, out, &checks, h.encoding == "quoted-printable");
    // The open file is handed on here with its checksums; this function does not close it itself.
    decode_finish_file(s, out, &checks, text);
}

// A message/partial part: the rest of the part is a segment for the partial store.
void partial_part(BufferedFile* file, char* line, MailDecodeState* s, const PartHeader& h) {
    s->run_flags |= RUN_NO_NETMAIL;
    const DecodeHooks& hooks = decode_hooks();
    if (!hooks.store_segment || h.partial_id.empty() || h.number <= 0) {
        // Nowhere to keep it: the mail stays in its store for a later pickup.
        s->gateway_flags |= GATE_NOT_CREATED;
        mime_skip_part(file, line, s);
        return;
    }
    std::string path = s->inbound + "partial.tmp";
    BufferedFile* out = file_open(path, "u+bCssb");
    if (!out) {
        log_write(LOG_ERROR, main_message(580), path.c_str());
        s->gateway_flags |= GATE_NOT_CREATED;
        mime_skip_part(file, line, s);
        return;
    }
    // Set up by hand rather than with decode_checks_start, which would mix the session password
    // into the MD5. Only the CRC is passed on.
    PartChecks checks;
    checks.crc = 0xFFFFFFFF;
    md5_init(&checks.md5);
    uint8_t cipher_flag = s->sender_flags & SENDER_CIPHER;
    s->sender_flags &= uint8_t(~SENDER_CIPHER); // a segment is stored as it came
    copy_part_lines(file, line, s, out, &checks, false);
    s->sender_flags |= cipher_flag;
    // The size has to be taken while the file is still open.
    uint32_t size = uint32_t(file_size(out));
    file_close(out);
    TransferContext t;
    t.node = s->sender;
    t.path = path; // no name: the joined segments are a mail
    t.transport_id = h.partial_id;
    t.part = uint32_t(h.number);
    t.parts = uint32_t(h.total);
    t.size = size;
    t.crc = checks.crc;
    // The hook may have moved or deleted the segment file, so it is looked for before it is
    // deleted below. GATE_NOT_CREATED marks the mail as not fully dealt with.
    if (hooks.store_segment(s, &t)) {
        if (s->history) s->history->set_received(s->history->received() + size);
    } else {
        // Not taken, and not refused for good: nothing of it stays, the mail waits.
        if (file_exists(path.c_str())) file_delete(path.c_str());
        s->gateway_flags |= GATE_NOT_CREATED;
    }
}

void copy_to_text(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s) {
    // A last line without a line end is still closed in the text; only a piece cut at the buffer
    // limit leaves it open for the next one.
    while (mime_next_line(file, line, s) == 1)
        decode_text_line(s, text, line, line_ended(line) || !s->line_cut);
}

// Reads the preamble, then each part through parse_mime_body. With "--A" and "--B" open, own is 1
// for the inner one. A line "--A" sets at_boundary to 0, which ends the inner loop; the entry is
// popped, and the outer multipart finds its own index and reads its next part.
void multipart(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s, const PartHeader& h) {
    s->boundaries.push_back("--" + h.boundary);
    int own = int(s->boundaries.size()) - 1;
    s->at_boundary = -1;
    // The preamble, with the "Ftn-" lines of the own transport.
    int counted = 0;
    bool in_ftn = false;
    int r;
    while ((r = mime_next_line(file, line, s)) == 1) {
        if (!s->line_continued && !(s->gateway_flags & GATE_GATEWAY) && strncasecmp(line, "Ftn-", 4) == 0) {
            std::string l = line_text(line);
            if (!in_ftn) counted = 0;
            in_ftn = true;
            counted += parse_ftn_transport_header(s, l.c_str() + 4);
            decode_text_line(s, text, line);
            continue;
        }
        // The transport lines count as a manifest only as an unbroken run whose results add up to
        // at least 2. The run ends with the first other line, or below with the preamble.
        if (in_ftn && counted >= 2) decode_add_manifest(s);
        in_ftn = false;
        decode_text_line(s, text, line, line_ended(line) || !s->line_cut);
    }
    if (in_ftn && counted >= 2) decode_add_manifest(s);
    while (s->at_boundary == own && !s->closing) {
        // Cleared before each part, so that afterwards it tells whether this part ended at a
        // boundary or with the input.
        s->at_boundary = -1;
        uint8_t kind = s->default_kind;
        // Parts of a digest are messages unless their header says otherwise. The old value is put
        // back afterwards, so the setting does not leak into the parts of an enclosing multipart.
        s->default_kind = h.digest ? PART_MESSAGE : PART_TEXT;
        parse_mime_body(file, text, line, s);
        s->default_kind = kind;
    }
    if (s->at_boundary == own) {
        // The epilogue after the closing boundary is read over.
        s->at_boundary = -1;
        mime_skip_part(file, line, s);
    }
    s->boundaries.pop_back();
}

// A text part encoded in base64: decoded into a temporary file and read again as a text part.
void base64_text_part(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s) {
    std::string temp;
    if (make_temp_name(temp, g_config.work_dir()) < 0) {
        mime_skip_part(file, line, s);
        return;
    }
    // The file will hold the text of a mail, so access is limited to the owner before anything is
    // written.
    chmod(temp.c_str(), 0600);
    BufferedFile* t = file_open(temp.c_str(), "+bCs");
    if (!t) {
        file_delete(temp.c_str());
        mime_skip_part(file, line, s);
        return;
    }
    PartChecks checks;
    uint8_t cipher_flag = s->sender_flags & SENDER_CIPHER;
    // Text is not enciphered. With the flag left on, decode_emit would scramble it and move the
    // cipher on for the files that follow.
    s->sender_flags &= uint8_t(~SENDER_CIPHER);
    decode_base64_part(file, line, s, t, &checks);
    s->sender_flags |= cipher_flag;
    file_seek(t, 0, 0);
    // The decoded text stands alone: the enclosing boundaries do not reach into it, and its own
    // nesting counts on from here.
    std::vector<std::string> boundaries;
    boundaries.swap(s->boundaries);
    // Says which boundary ended the encoded part. The enclosing multipart needs it after the inner
    // text has been read, so it is saved here and restored below.
    int at = s->at_boundary;
    bool closing = s->closing;
    int64_t ws = s->window_start, wl = s->window_length;
    // The window holds offsets in the mail file, which mean nothing in the temporary one.
    s->window_length = 0;
    s->at_boundary = -1;
    s->line_cut = false;
    s->depth++;
    if (s->depth > MIME_DEPTH_MAX) log_write(LOG_ERROR, main_message(881), s->depth);
    else text_part(t, text, line, s, false);
    s->depth--;
    s->boundaries.swap(boundaries);
    s->at_boundary = at;
    s->closing = closing;
    s->window_start = ws, s->window_length = wl;
    s->line_cut = false;
    file_close(t);
    file_delete(temp.c_str());
}

// An XX table: one line of 64 characters, or two of 32.
bool read_table(BufferedFile* file, char* line, MailDecodeState* s, std::string* table) {
    if (mime_next_line(file, line, s) != 1) return false;
    std::string t = line_text(line);
    if (t.size() == 32) {
        if (mime_next_line(file, line, s) != 1) return false;
        t += line_text(line);
    }
    *table = t;
    return t.size() == 64;
}

// Writes a text part to the message text and picks out the blocks and command lines in it. The
// transport forms are looked for only outside the gateway and when the mode is not 1. Each is
// tested at the start of a real line, so neither a piece of an overlong line nor the rest after a
// soft break can trigger one.
void text_part(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s, bool qp) {
    bool transport = !(s->gateway_flags & GATE_GATEWAY) && (s->gateway_flags & GATE_MODE) != 1;
    bool soft_before = false; // the line before ended with a soft line break
    int counted = 0;
    bool in_ftn = false;
    int r;
    while ((r = mime_next_line(file, line, s)) == 1) {
        bool whole_line = !s->line_continued && !soft_before;
        // The first line that is not an "Ftn-" line closes the run. It is done before the line is
        // looked at, so the manifest is added before the branches below act on it, including the
        // one that returns.
        if (in_ftn && !(whole_line && strncasecmp(line, "Ftn-", 4) == 0)) {
            if (counted >= 2) decode_add_manifest(s);
            in_ftn = false;
        }
        if (transport && whole_line) {
            if (is_begin_line(line)) {
                decode_section_encoding(s, file, SECTION_UU, line, text);
                continue;
            }
            if (starts_nocase(line, "Tav encoding: ")) {
                decode_section_encoding(s, file, SECTION_OWN, line, text);
                continue;
            }
            int number, total;
            std::string name;
            if (starts_nocase(line, "section ") && parse_section_line(line, &number, &total, &name)) {
                // Set before the section decoder is called, which takes the state along and has no
                // parameter for the section's place.
                s->transfer.part = uint32_t(number);
                s->transfer.parts = uint32_t(total);
                s->section_name = name;
                // Looks at the words after the file name: "section 1/3 of file a.zip uuencoded"
                // leaves "uuencoded". A line with neither that word nor a total goes on to the
                // tests below.
                const char* of = strcasestr(line, "of file ");
                const char* after = of ? of + 8 : "";
                while (*after == ' ')
                    after++;
                while (*after && *after != ' ')
                    after++;
                while (*after == ' ')
                    after++;
                if (starts_nocase(after, "ascii")) {
                    // Plain text in sections: up to "--- cut here ---".
                    while ((r = mime_next_line(file, line, s)) == 1 && !strstr(line, "--- cut here ---")) {
                    }
                    if (r != 1) break;
                    continue;
                }
                if (starts_nocase(after, "uuencod") || total > 0) {
                    decode_section_encoding(s, file, SECTION_SPLIT, line, text);
                    continue;
                }
            }
            if (starts_nocase(line, "ALLFIX_MSG_ID:")) {
                decode_allfix_message(file, text, s, line);
                return;
            }
            if (starts_nocase(line, "ALLFIX_ACK:") || starts_nocase(line, "ALLFIX_ERR:")) {
                std::string l = line_text(line);
                // Without a known sender the receipt can't be applied to anyone. The line is left
                // out of the text either way.
                if (s->sender) receipt_apply_line(l.c_str(), s->sender);
                continue;
            }
            std::string l = line_text(line);
            if (strcasecmp(l.c_str(), "table") == 0) {
                std::string table;
                if (read_table(file, line, s, &table)) {
                    int r2 = mime_next_line(file, line, s);
                    if (r2 == 1 && is_begin_line(line)) {
                        // The table holds for this one block only and is cleared afterwards, so
                        // that a later XX block does not pick it up.
                        s->table = table;
                        decode_section_encoding(s, file, SECTION_XX, line, text);
                        s->table.clear();
                        continue;
                    }
                    // No block follows, so the lines read ahead were ordinary text and are written
                    // back. A table that came as two lines of 32 is written as one.
                    decode_text_line(s, text, "table");
                    decode_text_line(s, text, table.c_str());
                    if (r2 != 1) break;
                    decode_text_line(s, text, line);
                    continue;
                }
                decode_text_line(s, text, "table");
                // read_table does not say why it failed. A boundary shows in at_boundary, and the
                // end of the input leaves the buffer empty; otherwise the line read last is still
                // to be written.
                if (s->at_boundary >= 0 || !*line) break;
                decode_text_line(s, text, line);
                continue;
            }
            if (starts_nocase(line, "charset ")) {
                std::string charset = l.substr(8);
                int r2 = mime_next_line(file, line, s);
                // The charset line is dropped only when a block really follows. Otherwise both
                // lines are written as text.
                if (r2 == 1 && is_begin_line(line)) {
                    decode_section_encoding(s, file, SECTION_XX, line, text);
                    continue;
                }
                decode_text_line(s, text, ("charset " + charset).c_str());
                if (r2 != 1) break;
                decode_text_line(s, text, line);
                continue;
            }
            // Unlike in a multipart preamble, these lines are taken in without being copied to the
            // text.
            if (strncasecmp(line, "Ftn-", 4) == 0) {
                if (!in_ftn) counted = 0;
                in_ftn = true;
                counted += parse_ftn_transport_header(s, l.c_str() + 4);
                continue;
            }
        }
        // Text.
        bool ended = line_ended(line) || !s->line_cut;
        std::string l = line_text(line);
        bool soft = false;
        if (qp) {
            while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
                l.pop_back();
            // An "=" at the end of a cut piece is not at the end of its line, so it is no soft
            // break.
            soft = ended && !l.empty() && l.back() == '=';
            l.resize(qp_decode(l));
        }
        decode_text_line(s, text, l.c_str(), ended && !soft);
        // Commands are tried only on a line that fits in one read. The result of one file request
        // is given to the next, so the requests of a mail build on each other.
        if (whole_line && ended) {
            if (s->run_flags & RUN_FREQ_COMMANDS) s->freq_result = handle_email_file_request(l.c_str(), s, s->freq_result);
            if (s->run_flags & RUN_TAVFIX) decode_tavfix_line(s, l.c_str());
        }
        soft_before = soft || !ended;
    }
    // A run that reaches the end of the part has no following line to close it.
    if (in_ftn && counted >= 2) decode_add_manifest(s);
}

} // namespace

// Reads one part: its header, then its body according to the kind. It returns once the body has
// ended, with at_boundary telling where, and with the depth as it was before. multipart calls it
// again for each of its parts, which is why the depth is limited.
void parse_mime_body(BufferedFile* file, BufferedFile* text, char* line, MailDecodeState* s) {
    s->depth++;
    if (s->depth > MIME_DEPTH_MAX) {
        if (s->depth == MIME_DEPTH_MAX + 1) log_write(LOG_ERROR, main_message(881), s->depth);
        // Deeper parts are read over whole: their headers, then their lines up to the end.
        HeaderList ignored = read_header_list(file);
        mime_skip_part(file, line, s);
        s->depth--;
        return;
    }
    if (s->gateway_flags & GATE_SKIP_FROM) {
        // Cleared at once, so only the first line of the mail is passed over and the nested parts
        // keep theirs.
        s->gateway_flags &= uint8_t(~GATE_SKIP_FROM);
        read_part_line(file, line, s);
    }
    PartHeader h = read_part_header(file, text, s);
    // The empty line that separates the copied headers from the body.
    if (!(s->run_flags & RUN_NO_HEADERS)) decode_text_line(s, text, "");
    switch (h.kind) {
    case PART_MULTIPART:
        multipart(file, text, line, s, h);
        break;
    case PART_PARTIAL:
        partial_part(file, line, s, h);
        break;
    case PART_MESSAGE:
        // An enclosed message is copied line by line; its own headers and any multipart in it are
        // not taken apart.
        copy_to_text(file, text, line, s);
        break;
    case PART_FILE:
        file_part(file, text, line, s, h);
        break;
    default:
        // The type is recorded once, from the first part that is read as text. One with an
        // unusable boundary leaves it empty, since its header names a multipart that was not read
        // as such.
        if ((s->gateway_flags & GATE_GATEWAY) && !s->gateway_type_seen) {
            s->gateway_type_seen = true;
            s->gateway_type = h.bad_boundary ? std::string() : h.type;
        }
        if (h.encoding == "base64")
            base64_text_part(file, text, line, s);
        else
            text_part(file, text, line, s, h.encoding == "quoted-printable");
        break;
    }
    s->depth--;
}
