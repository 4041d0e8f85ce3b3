// FTN message to RFC 822 mail and news: header slots, addresses, Message-IDs, the date, kludge and
// header lines, rules and the body. Everything from the FTN side is outside input: controls are
// blanked before they reach a header, recipients are cut to bare addresses, and the text never
// decides the gateway's MIME structure.
#include "mail/gateway/gate.h"
#include "mail/gateway/listserv.h"

#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/version.h"
#include "mail/mime/charset.h"
#include "mail/mime/codecs.h"
#include "mail/mime/header_list.h"
#include "mail/mime/rfc822.h"
#include "mail/smtp/smtp.h"
#include "mailer/packet/packet.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <strings.h>
#include <sys/stat.h>

// Turns one FTN message into an Internet mail or news article held in a GatewayMail, and writes
// the netmail that sends a refused message back. gateway_build_mail runs a Converter: the
// recipient and address suffix come first, then the sender and default header slots, then the
// lines at the top of the text that may replace them, then the rules, and last the header and
// body. Result 0 leaves the message where it is, 2 finishes it without a mail, and 1 or
// GATEWAY_LIST_POSTING hands the text on to the queue or the list. A multipart text stays open
// until gateway_finish_multipart appends the files and the closing boundary.
const char* const GATEWAY_FTN_DOMAIN = "fidonet.org";

namespace {

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The order carries meaning. Slots up to SLOT_CTE are refused to lines of the message text, and
// the header loop starts at SLOT_NEWSGROUPS because the three before it are written last, once the
// multipart decision is known. A new slot must respect both limits.
enum Slot {
    SLOT_MIME,
    SLOT_TYPE,
    SLOT_CTE,
    SLOT_NEWSGROUPS,
    SLOT_FROM,
    SLOT_TO,
    SLOT_SUBJECT,
    SLOT_MESSAGE_ID,
    SLOT_DATE,
    SLOT_MAILER,
    SLOT_REPLY,
    SLOT_ORGANIZATION,
    SLOTS
};
// Runs parallel to Slot. The colon is part of the name, so a prefix match on "To:" does not take a
// line such as "Topic: x", and the length of the name is also what is cut off to reach the value.
const char* const slot_names[SLOTS] = {"MIME-Version:", "Content-Type:", "Content-Transfer-Encoding:",
                                       "Newsgroups:",   "From:",         "To:",
                                       "Subject:",      "Message-ID:",   "Date:",
                                       "X-Mailer:",     "In-Reply-To:",  "Organization:"};

// Null until a queue function is set; ftn_message_to_rfc822 then uses gateway_queue_mail.
std::atomic<GatewayQueueMail> g_queue_mail{nullptr};

// For fixed-width fields, which may be filled to the last byte with no NUL: strnlen stops at the
// width instead of reading past it.
std::string text_of(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

// Bytes below 0x20 and 0x7F become blanks: nothing from an FTN field may start a header line.
std::string blank_controls(std::string s) {
    // Bytes from 0x80 up are kept, because they are text that a charset translation still has to
    // see. The length does not change either, so offsets into the original stay valid.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

// A quoted display name: '"' and '\' escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool has_prefix_nocase(const char* s, const char* prefix) {
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

std::string address_text(const FtnAddress& a) {
    char b[FTN_ADDRESS_TEXT];
    return format_address(b, &a);
}

// The name of the address's domain, or the default FTN domain.
std::string domain_of(const FtnAddress& a) {
    // Domain numbers count from one: 0 means no domain, and number 1 is domains[0]. A number
    // beyond the table or an empty name falls back to the default.
    if (a.domain > 0 && a.domain <= g_config.domains.size()) {
        const DomainEntry& d = g_config.domains[a.domain - 1];
        std::string name(d.name(), d.name_length());
        if (!name.empty()) return name;
    }
    return GATEWAY_FTN_DOMAIN;
}

std::string q_encoded(const std::string& s) {
    std::string out;
    rfc2047_q_encode_text(s.c_str(), s.size(), out);
    return out;
}

// The header value as it goes out: controls blanked, 8-bit text as an encoded word.
std::string encoded(const std::string& value, const CharsetTranslation* from, const CharsetTranslation* to,
                    bool angle) {
    // Controls go before the encoding, so a line break in the value can neither split the header
    // nor end up inside an encoded word.
    std::string source = blank_controls(value), out;
    rfc2047_encode_header(source, out, from, to, angle);
    return out;
}

uint32_t next_gate_sequence() {
    static std::atomic<uint32_t> n{0};
    return ++n;
}

// The offset in force at t as "+hhmm".
std::string zone_text(time_t t) {
    char z[6];
    msg_utc_offset_text(t, z);
    return z;
}

// Takes day and month names from the tables above rather than from strftime, whose names follow
// the locale. The clock time and the offset both belong to t, so they agree.
std::string rfc822_time(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[64];
    snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d %s", day_names[tm.tm_wday], tm.tm_mday,
             month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             zone_text(t).c_str());
    return b;
}

// Header list B: the action of a line (the first item it begins with; the last item for the rest).
int header_action(const std::vector<HeaderListEntry>* list, const char* line) {
    // No list gives 0, which keeps the line out of the header. Items with an empty text are
    // skipped in the search, so an empty last item serves purely as the default action.
    if (!list || list->empty()) return 0;
    for (const HeaderListEntry& e : *list)
        if (!e.text.empty() && has_prefix_nocase(line, e.text.c_str())) return int(e.action());
    return int(list->back().action());
}

int slot_of(const char* line) {
    for (int i = 0; i < SLOTS; i++)
        if (has_prefix_nocase(line, slot_names[i])) return i;
    return -1;
}

std::string trimmed(const char* s) {
    while (*s == ' ' || *s == '\t')
        s++;
    std::string v = s;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    return v;
}

// Accepts a kludge (first byte 0x01) or a word with a colon directly behind it. "Subject: x" stops
// at the colon and passes; "Hello all: x" stops at the blank and fails, which ends the header
// lines and starts the body.
bool is_header_line(const std::string& line) {
    if (line.empty()) return false;
    if (line[0] == 1) return true;
    size_t i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] != ':')
        i++;
    return i > 0 && i < line.size() && line[i] == ':';
}

// The field name of an extra line, "bcc:" and the like.
bool line_is_field(const std::string& line, const char* name) {
    return has_prefix_nocase(line.c_str(), name);
}

// The sequence number keeps two boundaries of one process apart, and the two random words make the
// string hard to meet in other text.
std::string random_boundary(uint32_t id) {
    std::random_device rd;
    char b[80];
    snprintf(b, sizeof b, "=_%lu.%08x%08x.gate.tav_=", static_cast<unsigned long>(id), rd(), rd());
    return b;
}

// Only the last path component leaves the system. Quotes and backslashes are escaped because the
// result is placed inside a quoted MIME parameter.
std::string attach_name(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string out;
    for (char c : blank_controls(name)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The text of the message, from its first kludge to its end (or its first NUL).
bool read_message_text(FtnMessage* m, std::string* text) {
    // A packet message is read through the handle it already carries. A message file without one
    // is opened by its number and closed here. A packet message with no handle gives false.
    BufferedFile* f = m->file;
    bool opened = false;
    if (!f && !(m->flags & MSGF_PACKET)) {
        std::string path = ftn_settings().netmail_dir + std::to_string(m->number) + ".msg";
        f = file_open(path.c_str(), "rb");
        opened = true;
    }
    if (!f) return false;
    // The text's end is counted from text_start, but reading begins at body_start, so the kludges
    // between them are included. With body_start 190, text_start 250 and length 1000, the end is
    // 1250 and 1060 bytes are read.
    int64_t end = int64_t(m->text_start) + m->text_length;
    text->clear();
    if (end > m->body_start && file_seek(f, m->body_start, 0) >= 0) {
        text->resize(size_t(end - m->body_start));
        // Shrinks the buffer to what was really read, so a file shorter than its stated length
        // leaves no padding behind the text.
        text->resize(file_read(text->data(), 1, text->size(), f));
    }
    if (opened)
        file_close(f);
    else
        file_seek(f, m->text_start, 0);
    // The handle given with the message was put back to text_start above, since its owner goes on
    // using it. Cutting at the first NUL then drops whatever follows the stored text.
    size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    return true;
}

// Holds a reference, so the text must outlive the reader and stay unchanged while it is in use.
struct LineReader {
    const std::string& text;
    // Offset of the next unread line. kludges_and_headers reads it to learn where the body begins.
    size_t at = 0;
    // The next line without its end; false at the end.
    bool next(std::string* line) {
        if (at >= text.size()) return false;
        size_t e = text.find_first_of("\r\n", at);
        if (e == std::string::npos) e = text.size();
        *line = text.substr(at, e - at);
        // CR, LF and CR LF each count as one line end, so CR CR gives an empty line between them.
        // An end at the very end of the text does not produce a further empty line.
        at = e;
        if (at < text.size() && text[at] == '\r') at++;
        if (at < text.size() && text[at] == '\n') at++;
        return true;
    }
};

// The working state for one message and one run(). It borrows the message, the configuration and
// the entry, which must outlive it, and owns the two character sets, which the destructor frees.
struct Converter {
    FtnMessage* m;
    const GatewayConfig& cfg;
    const GatewayEntry& entry;
    GatewayEffective eff;
    time_t now;
    GatewayMail* mail;
    // One value per Slot, without the field name. From SLOT_NEWSGROUPS on, an empty value means
    // the header is not written.
    std::string value[SLOTS];
    // Whole header lines that have no slot, with controls blanked. CC and BCC lines land here and
    // are searched for recipients later.
    std::vector<std::string> extra;
    // What follows the local part of a gateway address, including the '@'. recipient() sets it, so
    // it must run before from() and before a Message-ID is built.
    std::string suffix;
    std::string from_name, to_name, subject;
    // The display name and the From value as from() made them. write_header compares the slot with
    // from_generated to see whether a From line in the text has replaced it.
    std::string from_display, from_generated;
    CharsetTranslation ftn_set, net_set;
    // translate says that text is converted between the two sets; qp that body lines are
    // quoted-printable. write_header can still switch qp on, so the body must be written after it.
    bool translate = false, qp = false;
    // The offset from a valid TZUTC kludge, such as "+0200". It stays empty when there is none,
    // and the date then keeps the offset it was built with.
    std::string zone;
    std::string text;
    // Offset in text of the first body byte, after the kludge and header lines.
    size_t body_at = 0;

    Converter(FtnMessage* message, const GatewayConfig& c, const GatewayEntry& e, time_t t, GatewayMail* out)
        : m(message), cfg(c), entry(e), now(t), mail(out) {
        gateway_effective_config(&eff, cfg, entry);
    }
    ~Converter() {
        free_charset(&ftn_set);
        free_charset(&net_set);
    }
    int type() const { return int(entry.type()); }
    bool news() const { return type() == GATEWAY_NEWS_AREA; }

    // Names the message for the log: "12.msg" for a message file, "12 / x.pkt" for one in a
    // packet, with the directory left out.
    std::string where() const {
        const char* p = m->packet_path ? strrchr(m->packet_path, '/') : nullptr;
        p = p ? p + 1 : m->packet_path;
        if (m->flags & MSGF_PACKET) return std::to_string(m->number) + " / " + (p ? p : "");
        return std::to_string(m->number) + ".msg";
    }

    // Step 2: the To and the address suffix. 0 stops.
    int recipient() {
        if (news()) {
            const NewsArea* area = entry.area.get();
            if (!area) return 0;
            const std::string& moderator = area->line2;
            // 0xFFFF marks an area with no mail entry; other numbers are looked up and may still
            // find nothing.
            const GatewayEntry* mail_entry = area->state.mail_entry_id() == 0xFFFF
                                                 ? nullptr
                                                 : find_gateway_entry_by_id(cfg, area->state.mail_entry_id());
            // An article for a moderated group also goes to its moderator by mail, so it needs a
            // mail entry to give the sender an address. Mailing list and list server entries do
            // not serve for that, and the message is then held.
            if (!moderator.empty()) {
                if (!mail_entry || mail_entry->type() == GATEWAY_MAILING_LIST ||
                    mail_entry->type() == GATEWAY_LIST_SERVER) {
                    log_write(LOG_STEP, main_message(613), area->line1.c_str());
                    return 0;
                }
                value[SLOT_TO] = moderator;
            }
            if (mail_entry) {
                build_gateway_internet_address(suffix, *mail_entry, &m->origin, "@");
            } else {
                // Without a mail entry the configured suffix is used whole if it contains an '@';
                // otherwise the news server's host is appended. Suffix "-x" with host "h" gives
                // "-x@h", and an empty suffix gives "@h".
                std::string s = eff.news_suffix ? *eff.news_suffix : "";
                if (s.find('@') != std::string::npos)
                    suffix = s;
                else
                    suffix = s + "@" + (area->server ? area->server->host() : "");
            }
            return 1;
        }
        build_gateway_internet_address(suffix, entry, &m->origin, "@");
        if (type() == 2) {
            value[SLOT_TO] = entry.lines[3];
        } else if (type() == GATEWAY_MAILING_LIST) {
            value[SLOT_TO] = quoted(entry.lines[0]) + " <" + entry.lines[1] + suffix + ">";
        } else if (to_name.find('@') != std::string::npos) {
            value[SLOT_TO] = to_name;
        } else {
            // A To name without '@' must be one of the gateway's own names. SLOT_TO is then left
            // empty on purpose: the recipient has to come from a To, CC or BCC line in the text,
            // and recipients() stops the message if none does.
            std::string user = text_of(eff.gateway_user(), GatewayHead::gateway_user_size);
            bool gateway_name = strcasecmp(to_name.c_str(), CORVANE_PRODUCT) == 0 ||
                                strcasecmp(to_name.c_str(), "Qorv") == 0 ||
                                (!user.empty() && strcasecmp(to_name.c_str(), user.c_str()) == 0);
            if (!gateway_name) return 0;
        }
        return 1;
    }

    // Step 3: From and the envelope sender, built apart so that no quoting decides the envelope.
    void from() {
        std::string local;
        std::string display;
        // A type 0 entry gives a fixed name and address. For type 2 and mailing lists the writer's
        // name stands before the entry's address. In the remaining types the local part is made
        // from the writer's name itself.
        if (type() == 0) {
            display = entry.lines[0];
            local = entry.lines[1];
        } else if (type() == 2 || type() == GATEWAY_MAILING_LIST) {
            display = from_name;
            local = entry.lines[1];
        } else {
            display = from_name;
            // A configured value of 0 means no character was chosen, and '_' is used.
            char replacement = char(eff.replacement_char() ? eff.replacement_char() : '_');
            for (char c : from_name) {
                unsigned char u = static_cast<unsigned char>(c);
                // Blanks, address punctuation and bytes above 0x7D cannot stand bare in a local
                // part. Each is replaced one for one, so "A. B" becomes "A__B".
                bool unfit = u < 0x21 || u > 0x7D || strchr("()<>@,;:\\\".[]", c);
                local += unfit ? replacement : c;
            }
        }
        // A From line in the text may later replace the header value, but envelope_sender is not
        // touched again.
        mail->envelope_sender = local + suffix;
        value[SLOT_FROM] = quoted(display) + " <" + mail->envelope_sender + ">";
        from_display = display;
        from_generated = value[SLOT_FROM];
    }

    // Step 6.
    void transfer_encoding() {
        // Looks at the whole text as it was read, header lines included and before translation.
        // Mode 2 always takes quoted-printable, mode 1 takes it when a byte above 0x7F occurs, and
        // the other modes label the text 8bit or 7bit.
        bool eight = false;
        for (unsigned char c : text)
            if (c > 0x7F) eight = true;
        int mode = int(eff.transfer_encoding());
        if (mode == 2 || (eight && mode == 1)) {
            value[SLOT_CTE] = "quoted-printable";
            qp = true;
        } else {
            value[SLOT_CTE] = eight ? "8bit" : "7bit";
        }
    }

    void load_ftn_set(const char* name) {
        // A message may name its set more than once, so the earlier one is freed first and the
        // last one named wins. If nothing usable is loaded, run() sees table_count at zero and
        // loads the configured set.
        free_charset(&ftn_set);
        load_charset(CHARSET_BY_FTN_NAME_MAP, 0, name, &ftn_set);
    }

    // Step 8: kludge and header lines at the top of the text.
    void kludges_and_headers() {
        LineReader r{text};
        std::string line;
        // Always the beginning of the line being looked at, so a line that is no header line is
        // handed whole to the body. At the end of the text it equals the text's size and the body
        // is empty.
        size_t start = 0;
        bool any = false;
        while (true) {
            start = r.at;
            if (!r.next(&line)) break;
            // Limits header lines only. The body is later taken from text by offset and is not
            // shortened by this.
            if (line.size() > 4095) line.resize(4095);
            if (!is_header_line(line)) {
                // The empty line after header lines only separates them from the text.
                if (line.empty() && any) start = r.at;
                break;
            }
            any = true;
            // Steps over the 0x01 byte. The names below therefore match with or without it, as
            // long as the line stands in this top block.
            const char* l = line.c_str() + (line[0] == 1 ? 1 : 0);
            if (has_prefix_nocase(l, "MSGID:")) {
                std::string v = trimmed(l + 6);
                // The check value covers the trimmed MSGID text as received, even when no
                // Message-ID can be made from it. In that case the id that run() put into the slot
                // beforehand stays.
                mail->id_check = crc32_update(v.data(), v.size(), 0xFFFFFFFF);
                mail->has_msgid = true;
                std::string id = msgid_to_message_id(v.c_str(), m, now, eff.gateway_flags2(), suffix);
                if (!id.empty()) value[SLOT_MESSAGE_ID] = id;
            } else if (has_prefix_nocase(l, "REPLY:")) {
                // The reply names the other message: its id is built from that message's origin.
                std::string v = trimmed(l + 6);
                // msgid_to_message_id takes the node address from the message's origin, not from
                // the kludge. A copy with the origin exchanged therefore yields the id the other
                // message was gated with. An address that parses to all zeros leaves this
                // message's origin in place.
                FtnMessage other = *m;
                FtnAddress a = parse_address(v.substr(0, v.find(' ')).c_str());
                if (a.zone || a.net || a.node) {
                    if (!a.domain) fill_address_domain(&a);
                    other.origin = a;
                }
                other.area = nullptr;
                value[SLOT_REPLY] = msgid_to_message_id(v.c_str(), &other, now, eff.gateway_flags2(), suffix);
            } else if (has_prefix_nocase(l, "CHRS:")) {
                std::string v = trimmed(l + 5);
                std::string word = v.substr(0, v.find(' '));
                if (translate) {
                    // Keeps the set already loaded by another kludge, or leaves the choice to the
                    // configured one. For other names only the first word counts: "CP866 2" loads
                    // CP866.
                    if (strcasecmp(word.c_str(), "IBMPC") == 0) continue;
                    load_ftn_set(strcasecmp(word.c_str(), "+7_FIDO") == 0 ? "CP866" : word.c_str());
                } else {
                    // Without translation the kludge merely labels the body. The position in this
                    // table gives the part number: Cyrillic is 0 and becomes iso-8859-5, Latin-5
                    // is 4 and becomes iso-8859-9.
                    static const char* const names[] = {"Cyrillic", "Arabic", "Greek", "Hebrew", "Latin-5"};
                    int part = 0;
                    for (int i = 0; i < 5; i++)
                        if (strcasecmp(v.c_str(), names[i]) == 0) part = 5 + i;
                    // Latin-1 to Latin-4 carry their part number in the digit, so "Latin-1 2"
                    // reads the '1' at position 6 and gives iso-8859-1.
                    if (!part && has_prefix_nocase(v.c_str(), "Latin-") && v.size() > 6 && v[6] >= '1' &&
                        v[6] <= '4')
                        part = v[6] - '0';
                    if (part) value[SLOT_TYPE] = "text/plain; charset=iso-8859-" + std::to_string(part);
                }
            } else if (has_prefix_nocase(l, "CODEPAGE:")) {
                if (translate) load_ftn_set(("CP" + trimmed(l + 9)).c_str());
            } else if (has_prefix_nocase(l, "TZUTC")) {
                std::string v = trimmed(l + 5 + (l[5] == ':' ? 1 : 0));
                // The kludge writes eastern offsets without a sign: "0200" becomes "+0200", while
                // "-0500" is left as it is. Anything but a sign and four digits is ignored.
                if (!v.empty() && v[0] >= '0' && v[0] <= '9') v = "+" + v;
                bool fit = v.size() == 5 && (v[0] == '+' || v[0] == '-');
                for (size_t i = 1; fit && i < 5; i++)
                    fit = v[i] >= '0' && v[i] <= '9';
                // Offsets of the world's clocks only (UTC-12 to UTC+14): "+9999" keeps the local one.
                if (fit) fit = (v[1] - '0') * 10 + (v[2] - '0') <= 14 && v[3] <= '5';
                if (fit) zone = v;
            } else if (has_prefix_nocase(l, "AREA:")) {
            } else {
                // AREA lines were dropped above and never reach the header. For the rest the
                // configured list decides: 1 keeps lines that have no slot, 2 also lets a line set
                // its slot, and other values drop it.
                int action = header_action(eff.headers_b, l);
                int slot = slot_of(l);
                std::string clean = blank_controls(l);
                if (action == 1) {
                    if (slot < 0) extra.push_back(clean);
                } else if (action == 2) {
                    // The body's encoding and structure are the gateway's own: text lines never set them.
                    if (slot >= 0) {
                        // Newsgroups stays with the configured area, and for a type 2 entry the To
                        // address comes from the configuration and is not open to the text either.
                        bool fixed =
                            slot <= SLOT_CTE || slot == SLOT_NEWSGROUPS || (slot == SLOT_TO && type() == 2);
                        if (!fixed) value[slot] = trimmed(clean.c_str() + strlen(slot_names[slot]));
                    } else {
                        extra.push_back(clean);
                    }
                }
            }
        }
        body_at = start;
    }

    // Every recipient, each a bare address; false when none.
    bool recipients() {
        // Recipients are compared without regard to case, so an address named in both To and CC is
        // delivered once. Tokens from which no acceptable address can be taken are passed over
        // silently.
        auto add = [&](const std::string& token) {
            std::string bare = gateway_bare_recipient(token);
            if (bare.empty()) return;
            for (const std::string& r : mail->recipients)
                if (strcasecmp(r.c_str(), bare.c_str()) == 0) return;
            mail->recipients.push_back(bare);
        };
        auto split = [&](const std::string& list) {
            size_t i = 0;
            // Going on while i equals the size lets the last piece through, and a missing comma
            // then moves i past the end. A display name with a comma is split too, but the piece
            // without an '@' is ignored below.
            while (i <= list.size()) {
                size_t c = list.find(',', i);
                if (c == std::string::npos) c = list.size();
                std::string token = list.substr(i, c - i);
                if (token.find('@') != std::string::npos) add(token);
                i = c + 1;
            }
        };
        if (!value[SLOT_TO].empty()) split(value[SLOT_TO]);
        // The Gw- forms are counted just like the plain ones. The two blind fields are read here
        // and left out again by write_header.
        static const char* const fields[] = {"CC:", "BCC:", "Gw-CC:", "Gw-BCC:"};
        for (const std::string& line : extra)
            for (const char* f : fields)
                if (line_is_field(line, f)) split(line.substr(strlen(f)));
        return !mail->recipients.empty();
    }

    // Step 10: 1 go on, else the result.
    int rules(int* result) {
        std::vector<const RuleList*> lists;
        // The template's rules come before the entry's own unless the template says it replaces
        // them. The order matters, because the first list that matches with a deciding kind ends
        // the search.
        if (eff.entry_template && !eff.entry_template->replaces_rules_b())
            for (const RuleList& l : eff.entry_template->rules2)
                lists.push_back(&l);
        if (eff.rules_b)
            for (const RuleList& l : *eff.rules_b)
                lists.push_back(&l);
        if (lists.empty()) return 1;
        // The rules match against a header list, and that is read from a file. So the slots and
        // extra lines are written as a plain, unencoded header to a temporary file, parsed, and
        // the file is deleted at once.
        std::string head;
        for (int i = 0; i < SLOTS; i++)
            if (!value[i].empty()) head += std::string(slot_names[i]) + " " + value[i] + "\n";
        head += "X-Fido-From: " + blank_controls(from_name) + ", " + address_text(m->origin) + "\n";
        for (const std::string& l : extra)
            head += l + "\n";
        head += "\n";
        std::string path;
        BufferedFile* f = nullptr;
        int64_t id = make_temp_name(path, g_config.work_dir());
        if (id >= 0) f = file_open(path.c_str(), "w+b");
        if (!f) return 1;
        file_write(head.data(), 1, head.size(), f);
        file_seek(f, 0, 0);
        HeaderList list = read_header_list(f);
        file_close(f);
        file_delete(path.c_str());
        lowercase_header_list(list);
        // Kind 0 finishes the message without a mail, kind 1 leaves it where it is and kind 2
        // returns it to its sender. Other kinds decide nothing and the next list is tried.
        for (const RuleList* l : lists) {
            if (!match_rules(l->rules.size(), l->rules.data(), list.first, 0)) continue;
            switch (l->kind()) {
            case 0:
                *result = 2;
                return 0;
            case 1:
                *result = 0;
                return 0;
            case 2:
                // Back to its sender; a message whose return cannot be written stays where it is.
                if (int returned = return_netmail_to_sender(m, cfg, entry, l); returned != 0) {
                    *result = 2; // returned, or a return itself: never sent back again
                    (void)returned;
                } else {
                    log_write(LOG_ERROR, main_message(651), where().c_str());
                    *result = 0;
                }
                return 0;
            default:
                break;
            }
        }
        return 1;
    }

    // One body line: translated, encoded and ended.
    void write_line(std::string line, std::string* out) {
        // Translation comes first, since quoted-printable must describe the bytes of the target
        // set. It works in place, which is why the line is taken by value.
        if (translate) translate_charset(line.data(), line.size(), &ftn_set, &net_set);
        if (qp)
            *out += qp_encode_line(line);
        else
            *out += line;
        *out += "\n";
    }

    // A text through the width limit: a cut line breaks after its last white space.
    void write_text(const std::string& body, bool ftn_rules, std::string* out) {
        // The configured number is an offset from 46: a setting of 34 gives a width of 80, of
        // which 79 are text. The floor of 2 leaves room for at least one byte, so the loop below
        // always advances.
        size_t width = size_t(eff.line_width()) + 46;
        if (width < 2) width = 2;
        size_t at = 0;
        std::vector<std::string> lines;
        while (at < body.size()) {
            size_t e = body.find_first_of("\r\n", at);
            size_t limit = width - 1; // the line end counts
            std::string line;
            if (e == std::string::npos && body.size() - at <= limit) {
                line = body.substr(at);
                at = body.size();
            } else if (e != std::string::npos && e - at <= limit) {
                line = body.substr(at, e - at);
                at = e;
                if (at < body.size() && body[at] == '\r') at++;
                if (at < body.size() && body[at] == '\n') at++;
            } else {
                // No line end lies within the limit. The cut falls behind the last blank or tab
                // and keeps it, so no byte is lost; a word longer than the limit is cut hard. A
                // blank at position 0 is not used, as it would give a line of nothing else.
                line = body.substr(at, limit);
                size_t ws = line.find_last_of(" \t");
                if (ws != std::string::npos && ws > 0) line.resize(ws + 1);
                at += line.size();
            }
            lines.push_back(line);
        }
        // The lines are collected first because a tear line is judged by the line after it.
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string& line = lines[i];
            if (ftn_rules) {
                // A tear line directly followed by an origin line ends the text before it, and so
                // does an origin line followed by SEEN-BY. A tear line with other text behind it
                // is ordinary content and is written.
                bool tear = line.compare(0, 3, "---") == 0;
                bool origin = line.compare(0, 9, " * Origin") == 0 || line.compare(0, 9, " # Origin") == 0;
                if (i + 1 < lines.size()) {
                    const std::string& n = lines[i + 1];
                    if (tear && (n.compare(0, 9, " * Origin") == 0 || n.compare(0, 9, " # Origin") == 0))
                        break;
                    if (origin && n.compare(0, 7, "SEEN-BY") == 0) break;
                }
                // Kludges further down in the body do not belong in a mail. Greetings and footers
                // are written with ftn_rules off and skip this whole block.
                if (!line.empty() && line[0] == 1) continue;
            }
            write_line(line, out);
        }
    }

    // The order is fixed: recipient() sets the suffix that from() and the ids use, the default
    // slots must stand before kludges_and_headers replaces them, and recipients and rules judge
    // the result of that.
    int run() {
        mail->entry = &entry;
        mail->news = news();
        from_name = blank_controls(m->header.from());
        to_name = blank_controls(m->header.to());
        subject = blank_controls(m->header.subject());
        if (!read_message_text(m, &text)) return 0;
        if (!recipient()) return 0;
        from();
        translate = eff.translate_charsets();
        value[SLOT_MIME] = "1.0";
        // Loading the Internet set also supplies the name for the Content-Type. A set with no
        // tables keeps that label, but translation is switched off below since there is nothing to
        // translate with.
        if (translate && load_charset(CHARSET_BY_INDEX_TABLES, eff.internet_out_charset(), nullptr, &net_set))
            value[SLOT_TYPE] = std::string("text/plain; charset=\"") +
                               text_of(net_set.second_name, sizeof net_set.second_name) + "\"";
        else
            value[SLOT_TYPE] = "text/plain; charset=us-ascii";
        if (translate && !net_set.table_count) translate = false;
        if (news()) {
            value[SLOT_NEWSGROUPS] = entry.area->line1;
            if (subject.empty()) subject = "-----";
            // The system's name stands for the organisation of gated news.
            value[SLOT_ORGANIZATION] = trimmed(blank_controls(text_of(g_config.system_name(), 50)).c_str());
        }
        value[SLOT_SUBJECT] = subject;
        value[SLOT_MAILER] = CORVANE_PRODUCT " gateway (" CORVANE_VERSION ")";
        transfer_encoding();
        // The field is copied at its full 20 bytes into 21 zeroed ones, so it is terminated even
        // when it has no NUL of its own.
        char date[21] = {};
        memcpy(date, m->header.date_bytes(), 20);
        value[SLOT_DATE] = ftn_date_to_rfc822(date, news(), now);
        // Set before the kludges are read, so a missing or unusable MSGID still leaves the mail
        // with an id.
        value[SLOT_MESSAGE_ID] = msgid_to_message_id(nullptr, m, now, eff.gateway_flags2(), suffix);
        kludges_and_headers();
        if (!zone.empty()) {
            // Exchanges just the last word of the date. The clock time was written in the sender's
            // zone, so "10:00:00 +0100" becomes "10:00:00 +0300" with the hour unchanged.
            size_t blank = value[SLOT_DATE].rfind(' ');
            if (blank != std::string::npos) value[SLOT_DATE] = value[SLOT_DATE].substr(0, blank + 1) + zone;
        }
        int result = 0;
        // News needs only a sender, as the group is its destination; mail needs at least one
        // acceptable recipient. On failure, flag bit 0x04 decides whether the message is finished
        // (2) or stays (0).
        bool found = news() ? !mail->envelope_sender.empty() : recipients();
        if (!found) {
            std::string field = news() ? "From:" : "To:";
            std::string v = news() ? value[SLOT_FROM] : value[SLOT_TO];
            log_write(LOG_STEP, main_message(news() ? 635 : 210), where().c_str(),
                      (field + (v.empty() ? "" : " " + v)).c_str());
            return (eff.gateway_flags2() & 0x04) ? 2 : 0;
        }
        if (!rules(&result)) return result;
        // Comes after the kludges so that a set named in the message has precedence over the
        // configured one.
        if (translate && !ftn_set.table_count)
            load_charset(CHARSET_BY_INDEX_MAP, eff.ftn_out_charset(), nullptr, &ftn_set);
        // Must come before the body: both append to mail->text, and a multipart header switches
        // the body to quoted-printable.
        write_header();
        write_body();
        // A posting to a mailing list goes to the list server, not into the queue.
        return type() == GATEWAY_MAILING_LIST ? GATEWAY_LIST_POSTING : 1;
    }

    void put_header(std::string* out, const std::string& line) { *out += fold_header_line(line) + "\n"; }

    void write_header() {
        std::string& out = mail->text;
        const MailAccount* account = gateway_entry_account(entry);
        std::string zone_now = zone_text(now);
        if (!net_set.second_name[0]) {
            // No set to translate into: 8-bit header text is labelled with the body's charset, or as
            // unknown 8-bit text, so that an encoded word always names one.
            const std::string& type = value[SLOT_TYPE];
            size_t at = type.find("iso-8859-");
            std::string label = at == std::string::npos ? "unknown-8bit" : type.substr(at);
            snprintf(net_set.second_name, sizeof net_set.second_name, "%s", label.c_str());
        }
        std::string enc_from = encoded(from_name, &ftn_set, &net_set, false);
        if (!news()) {
            if (account && account->transport_type() == 1) {
                char c[32];
                ctime_r(&now, c);
                // ctime_r ends its 24 characters with a line feed. Cutting it off keeps the
                // envelope line in one piece.
                c[24] = 0;
                out += "From " + mail->envelope_sender + " " + c + " " + zone_now + " remote " +
                       text_of(account->name(), 40) + "\n";
            }
            put_header(&out, "Received: from " + address_text(m->origin) + " (user " + enc_from +
                                 ") by gateway (" CORVANE_PRODUCT_VERSION ", " + address_text(m->destination) + "); " +
                                 rfc822_time(now));
        }
        // Starts behind the MIME slots, which are written at the end because their place depends
        // on whether the mail is multipart.
        for (int i = SLOT_NEWSGROUPS; i < SLOTS; i++) {
            if (value[i].empty()) continue;
            std::string name = slot_names[i];
            // News readers thread by References, so the same id goes out under that name there.
            if (i == SLOT_REPLY && news()) name = "References:";
            if (i == SLOT_ORGANIZATION && !news()) continue;
            std::string v = encoded(value[i], &ftn_set, &net_set, i == SLOT_FROM || i == SLOT_TO);
            // An encoded word cannot stand inside quotes: an 8-bit display name goes out unquoted.
            if (i == SLOT_FROM && value[i] == from_generated && v != value[i])
                v = encoded(from_display, &ftn_set, &net_set, false) + " <" + mail->envelope_sender + ">";
            // Sender and subject are kept as they were written, already encoded, for later use
            // without parsing the text again.
            if (i == SLOT_FROM) mail->from = v;
            if (i == SLOT_SUBJECT) mail->subject = v;
            put_header(&out, name + " " + v);
        }
        mail->message_id = value[SLOT_MESSAGE_ID];
        // Blind copies have already been added to the recipients; writing the lines would show
        // them to the other readers.
        for (const std::string& l : extra)
            if (!line_is_field(l, "BCC:") && !line_is_field(l, "Gw-BCC:")) put_header(&out, l);
        put_header(&out, "X-Fido-From: " + enc_from + ", " + address_text(m->origin));
        std::string enc_to = encoded(to_name, &ftn_set, &net_set, false);
        if (m->flags & MSGF_ECHO) put_header(&out, "X-Fido-To: " + enc_to);
        if (news()) put_header(&out, "X-Comment-To: " + enc_to);
        bool has_files = (m->attributes & ATTR_FILE) != 0;
        bool gates_files = (entry.entry_flags() & 0x02) != 0;
        if (has_files) {
            // With the file attribute set, the subject is a list of file names. An entry that does
            // not gate files logs this and sends the mail without them.
            mail->attaches = gateway_attach_paths(m->header.subject(), attach_directory(), local_message());
            if (!gates_files) {
                log_write(LOG_MAJOR, main_message(211), where().c_str());
                mail->attaches.clear();
            }
        }
        // The files go inside the mail only if the entry and the configuration both allow it and
        // this is no news article. Otherwise attach_own_files marks files that have to travel
        // separately.
        mail->multipart = has_files && gates_files && !(entry.entry_flags() & 0x01) &&
                          eff.mime_attachments() && !mail->attaches.empty() && !news();
        mail->attach_own_files = has_files && gates_files && !mail->multipart && !mail->attaches.empty();
        if (!mail->attaches.empty()) {
            // KFS kills and TFS truncates a local message's files; a remote node's are always killed.
            bool local = local_message();
            mail->attach_kill = !local                      ? 1
                                : (m->attributes & 0x10000) ? 1
                                : (m->attributes & 0x20000) ? 2
                                                            : 0;
            mail->raw_subject = m->header.subject();
            if (m->flags & MSGF_PACKET) {
                mail->subject_file = m->packet_path ? m->packet_path : "";
                // Both names are stored with a NUL before the subject, so the position moves with
                // their lengths: names of 5 and 7 bytes put it 14 bytes behind the packed header.
                mail->subject_offset =
                    m->kept_start + uint32_t(PackedMessageHeader::SIZE + m->header.to().size() + 1 +
                                             m->header.from().size() + 1);
            } else {
                mail->subject_file = ftn_settings().netmail_dir + std::to_string(m->number) + ".msg";
                // In a message file the fields in front of the subject have fixed widths, so the
                // position is the same for every message.
                mail->subject_offset = 72;
            }
        }
        if (mail->multipart) {
            mail->boundary = random_boundary(next_gate_sequence());
            // The text part is always quoted-printable here: "=_" can never stand in it.
            qp = true;
            value[SLOT_CTE] = "quoted-printable";
            // The blank line ends the mail's own header and the boundary opens the text part. The
            // Content-Type and transfer encoding written after it therefore describe that part,
            // not the whole mail.
            out += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + mail->boundary +
                   "\"\n\n--" + mail->boundary + "\n";
            put_header(&out, "Content-Type: " + value[SLOT_TYPE]);
        } else {
            out += "MIME-Version: " + value[SLOT_MIME] + "\n";
            put_header(&out, "Content-Type: " + value[SLOT_TYPE]);
        }
        // 7bit is the MIME default and is left unsaid.
        if (value[SLOT_CTE] != "7bit") out += "Content-Transfer-Encoding: " + value[SLOT_CTE] + "\n";
        out += "\n";
    }

    // A message from a packet never counts as local, even if its attribute bits say so. Local
    // messages may name files by full path, which a remote one must not be able to claim.
    bool local_message() const { return !(m->flags & MSGF_PACKET) && (m->attributes & ATTR_LOCAL); }

    // Files of a packet message are looked for beside the packet, those of other messages in the
    // inbound directory. The result ends in a separator because names are appended directly.
    std::string attach_directory() const {
        if (m->flags & MSGF_PACKET) {
            std::string p = m->packet_path ? m->packet_path : "";
            size_t slash = p.rfind('/');
            return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
        }
        return path_with_separator(g_config.inbound_dir());
    }

    void write_body() {
        std::string& out = mail->text;
        if (type() == 2 || type() == GATEWAY_MAILING_LIST) {
            char line[512];
            // For shared recipient addresses the mail opens with a line giving the original To
            // name, which the address itself no longer shows.
            snprintf(line, sizeof line, main_message(591), to_name.c_str());
            write_text(line, false, &out);
        }
        write_text(text.substr(body_at), true, &out);
        if (eff.footer_file && !eff.footer_file->empty()) {
            char path[512];
            // The path is expanded in place, so it needs a writable buffer of its own rather than
            // the configured string.
            snprintf(path, sizeof path, "%s", eff.footer_file->c_str());
            file_expand_path(path, sizeof path);
            if (BufferedFile* f = file_open(path, "rb")) {
                // Read whole before it is written: a line crossing two 4096-byte blocks would
                // otherwise be broken there.
                std::string footer;
                char b[4096];
                size_t n;
                while ((n = file_read(b, 1, sizeof b, f)) > 0)
                    footer.append(b, n);
                file_close(f);
                write_text(footer, false, &out);
            }
        }
        mail->crash = (m->attributes & ATTR_CRASH) && gateway_accepts_address(&m->origin);
    }
};

} // namespace

void gateway_set_queue_mail(GatewayQueueMail queue_mail) {
    g_queue_mail = queue_mail;
}

// Encodes a single line and returns it without its line end, which the caller adds. Soft breaks
// may stand inside the result.
std::string qp_encode_line(const std::string& line) {
    std::string out;
    size_t column = 0;
    auto put = [&](const std::string& piece) {
        // 75 characters plus the "=" of the soft break make 76, the limit for quoted-printable.
        // Pieces are placed whole, so an escape such as "=3D" is never split over two lines.
        if (column + piece.size() > 75) {
            out += "=\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool last = i + 1 == line.size();
        // A blank or tab at the end of a line is escaped, since transports may strip it: "a "
        // becomes "a=20". Elsewhere both stay readable.
        if (c == '=' || c > 0x7E || (c < 0x20 && c != '\t') || (last && (c == ' ' || c == '\t'))) {
            char b[4];
            snprintf(b, sizeof b, "=%02X", c);
            put(b);
        } else {
            put(std::string(1, char(c)));
        }
    }
    return out;
}

std::string fold_header_line(const std::string& line) {
    std::string out, rest = line;
    while (rest.size() > 78) {
        // Breaks at the last blank that leaves at most 78 characters. With blanks at 40 and 75 in
        // a line of 100, the first piece has 75 and the other 25 begin with the blank that marks a
        // continuation.
        size_t cut = rest.find_last_of(' ', 78);
        if (cut == std::string::npos || cut == 0 || rest.find_first_not_of(' ') >= cut) {
            // No useful blank within 78: the line is left long up to the next one. A break among
            // leading blanks is not used, because it would produce a line with nothing but blanks.
            cut = rest.find(' ', 78);
            if (cut == std::string::npos) break;
        }
        std::string piece = rest.substr(0, cut);
        // A piece with no blank to break at is cut by force. The blank put in front of the next
        // part plus 997 characters make 998, the longest line that mail allows.
        while (piece.size() > 997) {
            out += piece.substr(0, 997) + "\n ";
            piece = piece.substr(997);
        }
        out += piece + "\n";
        rest = rest.substr(cut);
    }
    while (rest.size() > 997) {
        out += rest.substr(0, 997) + "\n ";
        rest = rest.substr(997);
    }
    return out + rest;
}

std::string gateway_bare_recipient(const std::string& text) {
    std::string s = text;
    // An empty result means refused. This check is made on the raw text, so a control character
    // refuses the whole token and not just the part that parsing would have kept.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
    rfc822_first_address(s);
    if (s.empty() || s[0] == '-') return "";
    // What may stand in an envelope at all is the SMTP client's one rule; a name gated into an
    // address besides has no blanks and does not look like an option.
    if (!smtp_address_acceptable(s.data(), s.size())) return "";
    for (char c : s)
        if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
    return s;
}

std::vector<std::string> gateway_attach_paths(const std::string& subject, const std::string& directory,
                                              bool local) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < subject.size()) {
        while (i < subject.size() && subject[i] == ' ')
            i++;
        size_t e = subject.find(' ', i);
        if (e == std::string::npos) e = subject.size();
        std::string name = subject.substr(i, e - i);
        i = e;
        // Trailing blanks in the subject lead here with an empty name.
        if (name.empty()) continue;
        std::string path;
        if (local) {
            path = name;
        } else {
            // A remote message may name only files that lie directly in the given directory:
            // "a.zip" is looked up there, "../a.zip" is logged and skipped. Local names are taken
            // as paths as they stand.
            bool bare = name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
            for (char c : name)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) bare = false;
            if (!bare) {
                log_write(LOG_STEP, main_message(653), blank_controls(name).c_str());
                continue;
            }
            path = directory + name;
        }
        // lstat does not follow a symbolic link, so a link is refused just like a directory or a
        // device. Only regular files are listed.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            log_write(LOG_STEP, main_message(653), blank_controls(name).c_str());
            continue;
        }
        out.push_back(path);
    }
    return out;
}

namespace {
// The calendar time of an FTN date field ("%d %*3s %d  %d:%d:%d", the month name at its fourth
// position, two-digit years below 80 in this century), in the offset in force at that date.
bool ftn_date_time(const std::string& raw, time_t* out) {
    int day = 0, year = 0, h = 0, mi = 0, s = 0, month = -1;
    // The size test guards the read at offset 3. In "05 Mar 21  10:00:00" the month stands there
    // and is compared without regard to case.
    if (raw.size() >= 6)
        for (int i = 0; i < 12; i++)
            if (strncasecmp(raw.c_str() + 3, month_names[i], 3) == 0) month = i;
    // The skipped month word is not counted by sscanf, so five numbers are a full match.
    if (month < 0 || sscanf(raw.c_str(), "%d %*3s %d %d:%d:%d", &day, &year, &h, &mi, &s) != 5) return false;
    // 21 becomes 2021 and 85 becomes 1985; a year written with all its digits is left alone.
    if (year < 80)
        year += 2000;
    else if (year < 100)
        year += 1900;
    struct tm tm {};
    tm.tm_mday = day;
    tm.tm_mon = month;
    tm.tm_year = year - 1900;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1; // summer time as it was on that day
    *out = mktime(&tm);
    return *out != time_t(-1);
}
} // namespace

std::string ftn_date_to_rfc822(const char* ftn_date, bool news, time_t now) {
    std::string raw(ftn_date, strnlen(ftn_date, 20));
    time_t t;
    // A date that cannot be read goes out as it came, with the current offset added, rather than
    // being replaced by an invented one.
    if (!ftn_date_time(raw, &t)) return raw + " " + zone_text(now);
    // An article dated ahead of the clock is set to now. Mail keeps the date its writer gave.
    if (news && t > now) t = now;
    return rfc822_time(t);
}

std::string msgid_to_message_id(const char* msgid, const FtnMessage* m, time_t now, uint8_t flags2,
                                const std::string& suffix) {
    const FtnAddress& o = m->origin;
    bool q_form = flags2 & 0x01;
    char b[512];
    if (!msgid) {
        if (q_form) {
            // Built from the address, the message's date and a checksum over names and subject.
            // With a readable date, gating the same message twice gives the same id.
            std::string address = address_text(o);
            std::string names = m->header.from() + m->header.to() + m->header.subject();
            uint32_t crc = crc32_standard(names.data(), names.size());
            char date[64] = "";
            time_t t = now;
            // A field that does not parse leaves t at the current time.
            ftn_date_time(m->header.date(), &t);
            struct tm tm {};
            localtime_r(&t, &tm);
            strftime(date, sizeof date, "_%y%m%d_%H%M%S_", &tm);
            snprintf(b, sizeof b, "_%08lx@%s>", static_cast<unsigned long>(crc),
                     o.domain ? domain_of(o).c_str() : GATEWAY_FTN_DOMAIN);
            return "<NOMSGID_" + q_encoded(address) + date + b;
        }
        // This form takes the current time and a sequence number instead, so a second run gives a
        // different id.
        snprintf(b, sizeof b, "<%u.%u.%u.%u.tavgate.%lu.%u", o.zone, o.net, o.node, o.point,
                 static_cast<unsigned long>(now), next_sequence());
        std::string s = suffix.empty() ? "@" + std::string(GATEWAY_FTN_DOMAIN) : suffix;
        return b + s + ">";
    }
    std::string text = blank_controls(msgid);
    // The serial is what follows the last blank and must be all hexadecimal. Otherwise the result
    // is empty, and callers take that as no id.
    size_t blank = text.rfind(' ');
    if (blank == std::string::npos || blank + 1 >= text.size()) return "";
    std::string serial = text.substr(blank + 1);
    for (char c : serial)
        if (!isxdigit(static_cast<unsigned char>(c))) return "";
    std::string origin_part = trimmed(text.substr(0, blank).c_str());
    // An origin part already in the form of a Message-ID belongs to a message that came from the
    // Internet. It is returned unchanged so that replies still find the original.
    if (origin_part.size() > 2 && origin_part.front() == '<' && origin_part.back() == '>' &&
        origin_part.find('@') != std::string::npos && origin_part.find_first_of(" \t") == std::string::npos)
        return origin_part;
    std::string domain = o.domain ? domain_of(o) : GATEWAY_FTN_DOMAIN;
    // Here the whole kludge text is encoded into the id, serial included. Zones 1 to 6 use the
    // default domain even when the address carries another.
    if (q_form) {
        if (!o.domain || (o.zone >= 1 && o.zone <= 6)) domain = GATEWAY_FTN_DOMAIN;
        return "<MSGID_" + q_encoded(text) + "@" + domain + ">";
    }
    std::string out = "<" + serial + "@";
    if (o.point) out += "p" + std::to_string(o.point) + ".";
    snprintf(b, sizeof b, "f%u.n%u.z%u.%s>", o.node, o.net, o.zone, domain.c_str());
    return out + b;
}

// entry_index counts from zero, and one beyond the table gives 0 before mail is touched. Otherwise
// mail is cleared first, so nothing from an earlier message remains. Its entry pointer leads into
// cfg, which must live as long as mail is used.
int gateway_build_mail(FtnMessage* message, const GatewayConfig& cfg, size_t entry_index, time_t now,
                       GatewayMail* mail) {
    if (entry_index >= cfg.entries.size()) return 0;
    *mail = GatewayMail{};
    Converter c(message, cfg, *cfg.entries[entry_index], now, mail);
    int r = c.run();
    if (r == 1) mail->newsgroup = c.news() ? c.entry.area->line1 : "";
    return r;
}

int gateway_finish_multipart(GatewayMail* mail) {
    if (!mail->multipart) return 1;
    for (const std::string& path : mail->attaches) {
        BufferedFile* f = file_open(path.c_str(), "rb");
        // The parts added so far stay in the text, without a closing boundary, so a mail that got
        // 0 here is not complete.
        if (!f) return 0;
        std::string name = attach_name(path);
        mail->text += "\n--" + mail->boundary + "\nContent-Type: application/octet-stream; name=\"" + name +
                      "\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"" +
                      name + "\"\n\n";
        // 57 bytes encode to 76 characters, the longest base64 line in MIME. As 57 is divisible by
        // 3, padding appears only in the last line.
        uint8_t b[57];
        char line[80];
        size_t n;
        while ((n = file_read(b, 1, sizeof b, f)) > 0) {
            base64_encode(b, n, line);
            mail->text += line;
            mail->text += "\n";
        }
        file_close(f);
    }
    mail->text += "\n--" + mail->boundary + "--\n";
    return 1;
}

// entry_number counts from one. The configuration reference is held to the end of the function
// because the mail points into it.
int ftn_message_to_rfc822(FtnMessage* message, int entry_number) {
    GatewayRef cfg = gateway_config();
    if (!cfg || entry_number < 1) return 0;
    GatewayMail mail;
    int r = gateway_build_mail(message, *cfg, size_t(entry_number - 1), time(nullptr), &mail);
    // This result comes only from an entry that exists, so the index needs no second check here.
    if (r == GATEWAY_LIST_POSTING) return gateway_post_to_list(*cfg, *cfg->entries[size_t(entry_number - 1)], mail);
    if (r != 1) return r;
    mail.mark = gateway_mark_of(message, (cfg->gateway_flags() & 0x08) != 0);
    GatewayQueueMail queue = g_queue_mail.load();
    if (!queue) queue = gateway_queue_mail;
    return queue(&mail, message);
}

// ---- returns

namespace {

enum : uint32_t { MSG_RETURN_SUBJECT = 264, MSG_RETURN_TEXT = 609, MSG_TO = 510, MSG_FROM = 511, MSG_SUBJECT = 604 };

// Prefers the secure inbound directory and falls back to the ordinary one when none is set.
std::string return_inbound_dir() {
    std::string dir = g_config.secure_inbound_dir();
    if (dir.empty()) dir = g_config.inbound_dir();
    return path_with_separator(dir);
}

// The return's text: the rule list's explanation, the summary, the original's kludges quoted so that
// no tosser takes them, and its lines (ten, or all).
std::string return_text(FtnMessage* m, const RuleList* rules) {
    std::string out;
    if (rules && !rules->line.empty()) {
        if (BufferedFile* f = file_open(rules->line.c_str(), "rb")) {
            char line[1024];
            while (file_read_line_trimmed(line, f))
                out += std::string(line) + "\r";
            file_close(f);
        }
    }
    out += std::string(main_message(MSG_RETURN_TEXT)) + "\r========\r\r";
    char b[FTN_ADDRESS_TEXT], c[FTN_ADDRESS_TEXT];
    // The addresses get a buffer apiece, so formatting one cannot overwrite the other. Lines end
    // in CR alone, the FTN way.
    out += std::string(main_message(MSG_TO)) + " " + m->header.to() + ", " + format_address(b, &m->destination) + "\r";
    out += std::string(main_message(MSG_FROM)) + " " + m->header.from() + ", " + format_address(c, &m->origin) + "\r";
    out += std::string(main_message(MSG_SUBJECT)) + " " + m->header.subject() + "\r\r";
    std::string text;
    read_message_text(m, &text);
    // Leading kludges do not count towards the ten lines, because the loop continues past the
    // counter for them.
    bool ten = rules && (rules->list_options() & 0x01);
    LineReader r{text};
    std::string line;
    int lines = 0;
    bool kludges = true;
    while (r.next(&line)) {
        if (kludges && !line.empty() && line[0] == 0x01) {
            line[0] = '@';
            out += line + "\r";
            continue;
        }
        kludges = false;
        if (ten && lines == 10) break;
        // A kludge further down is quoted as well.
        if (!line.empty() && line[0] == 0x01) line[0] = '@';
        out += line + "\r";
        lines++;
    }
    return out;
}

} // namespace

int return_netmail_to_sender(FtnMessage* m, const GatewayConfig& cfg, const GatewayEntry& entry, const RuleList* rules) {
    // A return is never returned: two gateways would send one back and forth.
    if (strcasecmp(m->header.from().c_str(), RETURN_SENDER_NAME) == 0 ||
        m->header.subject() == main_message(MSG_RETURN_SUBJECT)) {
        log_write(LOG_STEP, "Gateway: the return %u is not returned again; it is removed", m->number);
        return -1;
    }
    std::string text = return_text(m, rules);
    // The entry's own address is used if its index exists, else the first one; with no addresses
    // configured the origin is left blank.
    FtnAddress origin = cfg.akas.empty() ? FtnAddress{} : cfg.akas[entry.aka_index() < cfg.akas.size() ? entry.aka_index() : 0];
    uint32_t attributes = ATTR_PRIVATE | WRITE_NO_MSGID | WRITE_PID;
    std::string to = m->header.from();
    const char* subject = main_message(MSG_RETURN_SUBJECT);
    if (entry.packet_kind() == 0) {
        if (ftn_settings().netmail_dir.empty()) return 0;
        uint32_t number;
        BufferedFile* f = netmail_create_next(&number);
        if (!f) return 0;
        bool ok = msg_write_header(FORM_MSG, f, RETURN_SENDER_NAME, to.c_str(), &attributes, subject, nullptr, &origin,
                                   &m->origin, nullptr) &&
                  file_write(text.data(), 1, text.size(), f) == text.size() && file_putc(0, f) >= 0 &&
                  file_sync(f) == 0;
        // file_close stands first so that the file is closed even after a failed write. A failing
        // close counts as a failed return, since buffered data may be lost in it.
        ok = file_close(f) == 0 && ok;
        return ok ? 1 : 0;
    }
    // A packet of its own: filled under a temporary name, on disk, then renamed, never over a file.
    bool p2k = entry.packet_kind() == 4;
    std::string dir = return_inbound_dir();
    // Each try takes a fresh name, so one that already exists costs a round and not the return.
    for (int tries = 0; tries < 1000; tries++) {
        char name[32];
        snprintf(name, sizeof name, "%.8x", next_sequence());
        std::string final_path = dir + name + (p2k ? ".p2k" : ".pkt");
        std::string temp = dir + name + ".rtn";
        if (file_exists(final_path.c_str())) continue;
        BufferedFile* f = file_open(temp.c_str(), "+nb");
        if (!f) continue;
        std::string password = entry.packet_password();
        bool ok = pkt_write_header(f, p2k ? PKT_P2K : PKT_TYPE2PLUS, &origin, &m->origin,
                                   password.empty() ? nullptr : password.c_str()) &&
                  msg_write_header(p2k ? FORM_P2K : FORM_PACKED, f, RETURN_SENDER_NAME, to.c_str(), &attributes,
                                   subject, nullptr, &origin, &m->origin, nullptr);
        if (ok && p2k) {
            // msg_copy_body reads from a file, so for this packet form the text takes a detour
            // through a second temporary file, deleted whatever the outcome.
            std::string body_path = temp + "b";
            BufferedFile* t = file_open(body_path.c_str(), "+cb");
            ok = t && file_write(text.data(), 1, text.size(), t) == text.size() && file_seek(t, 0, 0) >= 0 &&
                 msg_copy_body(t, f, FORM_P2K, 0);
            if (t) file_close(t);
            file_delete(body_path.c_str());
        } else if (ok) {
            // The NUL ends the message text, and the two zero bytes after it end the packet.
            ok = file_write(text.data(), 1, text.size(), f) == text.size() && file_putc(0, f) >= 0 &&
                 file_write("\0\0", 1, 2, f) == 2;
        }
        // The data must be on disk before the rename, or a crash could leave a packet with its
        // final name and no content.
        ok = ok && file_sync(f) == 0;
        ok = file_close(f) == 0 && ok;
        if (ok && file_rename(temp.c_str(), final_path.c_str())) return 1;
        // Reached when writing or renaming failed. Only a failed rename is worth another name; a
        // failed write ends with 0, and the caller then leaves the message where it is.
        file_delete(temp.c_str());
        if (ok) continue; // the name was taken meanwhile
        return 0;
    }
    return 0;
}
