// FTN messages: writers and readers of the three stored forms, the kludges, the netmail folder and
// the serials. Every read is bounded by the file: a string without its NUL or a count running past
// the end makes the message unreadable instead of reading on.
#include "mailer/packet/message.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/version.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

// Writes FTN messages as stored, packed or P2K records, reads them back into an FtnMessage, walks
// and numbers the netmail folder and hands out serials. A writer calls msg_write_header and then
// msg_copy_body on the same file; for P2K the second call depends on the last six bytes the first
// one left. Readers take addresses from the fixed header first and let the kludges override or
// complete them, then note where the text starts. The numbering, the serials, the unique ids and
// the P2K sequence are process-wide, each behind its own mutex.
const char* const PROGRAM = CORVANE_PRODUCT_VERSION;
const int MSG_CREATED = 379;
const int MSG_DEFAULT_SUBJECT = 380;
// The longest string a single length byte can announce; longer kludge lines are read to their end
// but kept only this far.
const size_t KLUDGE_MAX = 255;

// A NUL-terminated string of the file, at most keep characters kept: 1, or 0 when the file ends
// before its NUL.
int read_cstring(BufferedFile* file, size_t keep, std::string* out) {
    // Reading goes on to the NUL even when keep is reached, so the next field starts at the right
    // place: with keep 35, a 50-character name gives 35 characters and the file stands behind its
    // NUL.
    out->clear();
    for (;;) {
        int c = file_getc(file);
        if (c < 0) return 0;
        if (c == 0) return 1;
        if (out->size() < keep) out->push_back(char(c));
    }
}

// u8 length and that many bytes: 1, or 0 when cut short.
int read_counted(BufferedFile* file, size_t keep, std::string* out) {
    int length = file_getc(file);
    if (length < 0) return 0;
    // The length is one byte, so 255 is the most that can arrive. All of it is read even when keep
    // is smaller; keep 0 just steps over the string.
    char buffer[256];
    if (length > 0 && file_read(buffer, 1, size_t(length), file) != size_t(length)) return 0;
    out->assign(buffer, std::min(size_t(length), keep));
    return 1;
}

// A null text is written as length 0, and a longer one is cut to 255 bytes so that the length byte
// and the data agree.
int write_counted(BufferedFile* file, const char* text) {
    size_t n = std::min<size_t>(strlen(text ? text : ""), 255);
    return file_putc(int(n), file) >= 0 && file_write(text, 1, n, file) == n;
}

int write_u16(BufferedFile* file, uint32_t v) {
    uint8_t b[2];
    cfg_put16(b, v);
    return file_write(b, 1, 2, file) == 2;
}

// Eight bytes without the domain; p2k_read_message_header relies on that size when it steps over
// the address entries.
int write_address(BufferedFile* file, const FtnAddress& a) {
    return write_u16(file, a.zone) && write_u16(file, a.net) && write_u16(file, a.node) && write_u16(file, a.point);
}

FtnAddress first_aka() {
    if (!g_config.akas.empty()) return g_config.akas[0];
    return FtnAddress{};
}

// The index counts from 1, so 1 means domains[0]; 0 or an index past the list gives an empty
// string. Names are cut to 8 characters to leave room for the NUL in out.
const char* domain_name(uint16_t index, char out[9]) {
    out[0] = 0;
    if (index >= 1 && index <= g_config.domains.size()) {
        const DomainEntry& d = g_config.domains[index - 1];
        size_t n = std::min<size_t>(d.name_length(), 8);
        memcpy(out, d.name(), n);
        out[n] = 0;
    }
    return out;
}

std::string first_word(const char* text) {
    text += strspn(text, " \t\r\n");
    size_t n = strcspn(text, " \t\r\n");
    return std::string(text, n);
}

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    for (;;) {
        text += strspn(text, " \t\r\n");
        if (!*text) return out;
        size_t n = strcspn(text, " \t\r\n");
        out.emplace_back(text, n);
        text += n;
    }
}

struct FlagWord {
    const char* word;
    uint32_t bit;
};
// Bits from 0x10000 up exist only in FtnMessage::attributes, since the attribute put into a
// message header is 16 bits wide.
const FlagWord flag_words[] = {
    {"PVT", 0x1},       {"HLD", 0x200},      {"CRA", 0x2},       {"K/S", 0x80},       {"SNT", 0x8},
    {"RCV", 0x4},       {"A/S", 0x80000},    {"DIR", 0x100000},  {"ZON", 0x200000},   {"HUB", 0x400000},
    {"FIL", 0x10},      {"FRQ", 0x800},      {"IMM", 0x800000},  {"XMA", 0x1000000},  {"KFS", 0x10000},
    {"TFS", 0x20000},   {"LOK", 0x40000},    {"RRQ", 0x1000},    {"CFM", 0x2000},     {"HIR", 0x2000000},
    {"COV", 0x4000000}, {"SIG", 0x8000000},  {"LET", 0x10000000},
};

// Takes one kludge without its leading \001. INTL, TOPT, FMPT and DOMAIN count only while no AREA
// line has been seen, so the order of the lines in the message matters.
void read_kludge(FtnMessage* m, const char* k) {
    bool netmail = !(m->flags & MSGF_ECHO);
    if (netmail && strncmp(k, "INTL", 4) == 0) {
        std::vector<std::string> w = words(k + 4);
        if (w.size() >= 2) {
            // The destination comes first: "INTL 3:40/5 2:5020/100" goes to 3:40/5. Points are
            // left alone here, because TOPT and FMPT carry them.
            FtnAddress to = parse_address(w[0].c_str()), from = parse_address(w[1].c_str());
            m->destination.zone = to.zone;
            m->destination.net = to.net;
            m->destination.node = to.node;
            m->origin.zone = from.zone;
            m->origin.net = from.net;
            m->origin.node = from.node;
            m->flags |= MSGF_INTL | MSGF_INTL_LINE;
        }
    } else if (strncmp(k, "FLAGS", 5) == 0) {
        // Only the first three characters of each word are compared, with case, so "PVT," still
        // matches PVT; unknown words are ignored.
        for (const std::string& w : words(k + 5))
            for (const FlagWord& f : flag_words)
                if (w.compare(0, 3, f.word) == 0) m->attributes |= f.bit;
    } else if (netmail && (strncmp(k, "TOPT", 4) == 0 || strncmp(k, "FMPT", 4) == 0)) {
        // Offset 5 skips the keyword and one separator: "TOPT 6" gives 6, and a bare "TOPT" gives
        // 0.
        uint16_t point = strlen(k) > 5 ? uint16_t(atoi(k + 5)) : 0;
        (k[0] == 'T' ? m->destination : m->origin).point = point;
        m->flags |= MSGF_POINTS;
    } else if (strncmp(k, "MSGID", 5) == 0) {
        // A last resort for the origin, used only when neither the header nor INTL gave a zone.
        // Offset 7 skips "MSGID: ", and an address without a zone is not taken.
        if (m->origin.zone == 0 && !(m->flags & MSGF_INTL) && strlen(k) > 7) {
            FtnAddress a = parse_address(first_word(k + 7).c_str());
            if (a.zone) {
                m->origin = a;
                m->flags |= MSGF_INTL;
            }
        }
    } else if (netmail && strncasecmp(k, "DOMAIN", 6) == 0) {
        // The words are domain, address, domain, address, destination first, so the names are
        // words 0 and 2. The lookup uses the zones known at this moment, which is why an INTL line
        // ahead of this one matters.
        std::vector<std::string> w = words(k + 6);
        int found = 0;
        if (w.size() >= 1)
            if (int d = find_domain_index(w[0].c_str(), m->destination.zone)) m->destination.domain = uint16_t(d), found = 1;
        if (w.size() >= 3)
            if (int d = find_domain_index(w[2].c_str(), m->origin.zone)) m->origin.domain = uint16_t(d), found = 1;
        if (found) m->flags |= MSGF_DOMAIN;
    }
}

// Header fields from the message's addresses.
void header_from_addresses(FtnMessage* m) {
    MessageHeader& h = m->header;
    h.set_orig_node(m->origin.node);
    h.set_orig_net(m->origin.net);
    h.set_orig_zone(m->origin.zone);
    h.set_orig_point(m->origin.point);
    h.set_dest_node(m->destination.node);
    h.set_dest_net(m->destination.net);
    h.set_dest_zone(m->destination.zone);
    h.set_dest_point(m->destination.point);
}

// Starts again at 0 in each run; the message identity therefore puts the time in front of it.
uint32_t p2k_sequence = 0;
std::mutex p2k_sequence_lock;

} // namespace

// ---- records

std::string MessageHeader::text(size_t offset, size_t width) const {
    // Bounded by the field width, so a field from a file that is filled to its last byte without a
    // NUL does not run into the next one.
    const char* p = reinterpret_cast<const char*>(bytes + offset);
    return std::string(p, strnlen(p, width));
}

// Clearing the field first removes the tail of a longer old value, and copying at most width - 1
// bytes keeps a NUL at the end. A null text leaves the field empty.
void MessageHeader::set_text(size_t offset, size_t width, const char* v) {
    memset(bytes + offset, 0, width);
    if (v) memcpy(bytes + offset, v, strnlen(v, width - 1));
}

CF_TABLE_DEFINE(message_header_table, MESSAGE_HEADER_FIELDS, MessageHeader::SIZE)
CF_TABLE_DEFINE(packed_message_header_table, PACKED_MESSAGE_HEADER_FIELDS, PackedMessageHeader::SIZE)
CF_TABLE_DEFINE(p2k_message_header_table, P2K_MESSAGE_HEADER_FIELDS, P2kMessageHeader::SIZE)

FtnSettings& ftn_settings() {
    static FtnSettings settings;
    return settings;
}

// Takes copies, so a later change of g_config has no effect here until this runs again. The
// separator is added to the folder once, because the netmail functions append file names to it
// directly.
void ftn_settings_from_config() {
    FtnSettings& s = ftn_settings();
    s.sysop = g_config.sysop_name();
    s.netmail_dir = path_with_separator(g_config.netmail_dir());
    s.keep_scanned_packets = g_config.keep_scanned_packets();
}

// ---- dates

void msg_date_text(time_t t, char out[20]) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    localtime_r(&t, &tm);
    // Exactly 19 characters and the NUL, as in "19 Dec 26  15:04:59". tm_year counts from 1900, so
    // 126 % 100 gives 26.
    snprintf(out, 20, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year % 100,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void msg_utc_offset_text(time_t t, char out[6]) {
    struct tm tm;
    localtime_r(&t, &tm);
    // In minutes: 19800 seconds become 330, which is printed as +0530.
    long offset = tm.tm_gmtoff / 60;
    // The sign stands apart, so that -00:30 is not written as +0030.
    snprintf(out, 6, "%c%02ld%02ld", offset < 0 ? '-' : '+', labs(offset) / 60 % 100, labs(offset) % 60);
}

// ---- writers

int pkt_write_packed_header(const FtnMessage* m, BufferedFile* file) {
    // Takes everything from m->header, not from m->origin and m->destination, so those must have
    // been copied into the header before. The packed form gets no zones or points here; the
    // kludges have to carry them.
    const MessageHeader& h = m->header;
    PackedMessageHeader p{};
    p.set_type(2);
    p.set_orig_node(h.orig_node());
    p.set_dest_node(h.dest_node());
    p.set_orig_net(h.orig_net());
    p.set_dest_net(h.dest_net());
    p.set_attribute(h.attribute());
    p.set_cost(h.cost());
    p.set_date(h.date_bytes());
    if (file_write(p.bytes, 1, sizeof p.bytes, file) != sizeof p.bytes) return 0;
    // The order to, from, subject is the one msg_read_header expects, each string with its NUL.
    for (const std::string& s : {h.to(), h.from(), h.subject()})
        if (file_write(s.c_str(), 1, s.size() + 1, file) != s.size() + 1) return 0;
    return 1;
}

int p2k_write_message_header(const FtnMessage* m, BufferedFile* file, const char* area) {
    // Taken before the first write: msg_copy_body later needs this position to find the header
    // again and put the text length into it.
    int64_t start = file_tell(file);
    time_t now = clock_now();
    struct tm tm;
    localtime_r(&now, &tm);
    P2kMessageHeader p{};
    memcpy(p.bytes, "P2K", 3);
    ftn_put_address(p.origin_field(), m->origin);
    ftn_put_address(p.destination_field(), m->destination);
    ftn_put_address(p.origin_again(), m->origin);
    p.set_written(tm);
    uint32_t a = m->attributes;
    // Only these four attributes survive in the P2K form; private and crash together give 4 + 8 =
    // 12, which p2k_read_message_header turns back.
    p.set_flags(uint8_t(((a & ATTR_FILE) ? 1 : 0) | ((a & ATTR_FREQ) ? 2 : 0) | ((a & ATTR_PRIVATE) ? 4 : 0) |
                        ((a & ATTR_CRASH) ? 8 : 0)));
    // Must agree with the three addresses msg_copy_body writes after the kludges, the origin twice
    // and the destination once; the reader computes the start of the text from these counts.
    p.set_entries(2, 1);
    p.set_charset("US-ASCII");
    char offset[6];
    msg_utc_offset_text(now, offset);
    p.set_utc_offset(offset);
    if (file_write(p.bytes, 1, sizeof p.bytes, file) != sizeof p.bytes) return 0;
    uint32_t sequence;
    {
        std::lock_guard<std::mutex> held(p2k_sequence_lock);
        sequence = ++p2k_sequence;
    }
    char identity[96];
    snprintf(identity, sizeof identity, "%i:%i/%i.%i %li %i", m->origin.zone, m->origin.net, m->origin.node,
             m->origin.point, long(now), int(sequence));
    const MessageHeader& h = m->header;
    // Two zero bytes hold the place of the kludge count, and the u32 behind them is the start of
    // this message. msg_copy_body reads that position back and then writes over it.
    uint8_t scratch[6] = {0, 0};
    cfg_put32(scratch + 2, uint32_t(start));
    // Seven counted strings in a fixed order; the reader finds from, to and subject at indexes 2,
    // 3 and 4, so the empty ones must stay. The first failed write ends the chain.
    return write_counted(file, "") && write_counted(file, identity) && write_counted(file, h.from().c_str()) &&
           write_counted(file, h.to().c_str()) && write_counted(file, h.subject().c_str()) &&
           write_counted(file, area) && write_counted(file, "") && file_write(scratch, 1, 6, file) == 6;
}

// Each null argument gets a default: the program as sender, the sysop as receiver, the current
// time, private, and the first own address on both sides. The WRITE_ bits in the attributes choose
// which kludge lines follow the header.
int msg_write_header(int form, BufferedFile* file, const char* from, const char* to, const uint32_t* attributes,
                     const char* subject, const char* date, const FtnAddress* origin,
                     const FtnAddress* destination, const char* area) {
    FtnMessage m{};
    const FtnSettings& s = ftn_settings();
    m.header.set_from(from ? from : PROGRAM);
    m.header.set_to(to ? to : s.sysop.c_str());
    m.header.set_subject(subject ? subject : main_message(MSG_DEFAULT_SUBJECT));
    char now_text[20];
    msg_date_text(clock_now(), now_text);
    m.header.set_date(date ? date : now_text);
    m.attributes = attributes ? *attributes : ATTR_PRIVATE;
    m.header.set_attribute(m.attributes & 0xFFFF);
    m.origin = origin ? *origin : first_aka();
    m.destination = destination ? *destination : first_aka();
    header_from_addresses(&m);

    // P2K keeps addresses, area and time offset in fields of its own, so it gets none of the
    // kludge lines below.
    if (form == FORM_P2K) return p2k_write_message_header(&m, file, area);
    if (form == FORM_MSG) {
        if (file_write(m.header.bytes, 1, MessageHeader::SIZE, file) != MessageHeader::SIZE) return 0;
    } else if (!pkt_write_packed_header(&m, file)) {
        return 0;
    }
    char a[FTN_ADDRESS_TEXT], b[FTN_ADDRESS_TEXT];
    int ok = 1;
    const FtnAddress& o = m.origin;
    const FtnAddress& d = m.destination;
    if (m.attributes & WRITE_ECHO) {
        // The AREA line comes ahead of the other lines, so a reader knows the message is echomail
        // before it meets a kludge.
        ok &= file_printf(file, "AREA:%s\r", area ? area : "");
    } else {
        // INTL has no room for points, so each nonzero point gets its own line.
        ok &= file_printf(file, "\001INTL %u:%u/%u %u:%u/%u\r", d.zone, d.net, d.node, o.zone, o.net, o.node);
        if (d.point) ok &= file_printf(file, "\001TOPT %u\r", d.point);
        if (o.point) ok &= file_printf(file, "\001FMPT %u\r", o.point);
        if (o.domain && d.domain) {
            // Two buffers, because both names are arguments of the same call and must exist side
            // by side.
            char dn[9], on[9];
            snprintf(a, sizeof a, "%u:%u/%u", d.zone, d.net, d.node);
            snprintf(b, sizeof b, "%u:%u/%u", o.zone, o.net, o.node);
            ok &= file_printf(file, "\001DOMAIN %s %s %s %s\r", domain_name(d.domain, dn), a, domain_name(o.domain, on),
                              b);
        }
    }
    if (!(m.attributes & WRITE_NO_MSGID))
        ok &= file_printf(file, "\001MSGID: %s %08X\r", format_address(a, &o), msgid_serial_next());
    if (m.attributes & WRITE_PID) ok &= file_printf(file, "\001PID %s\r", PROGRAM);
    char offset[6];
    msg_utc_offset_text(clock_now(), offset);
    ok &= file_printf(file, "\001TZUTC %s\r", offset);
    return ok;
}

// With write other than 1 nothing is written and the result is still 1, so skipping the header
// does not look like a failure to the caller.
int msg_write_header_if(int write, int form, BufferedFile* file, const char* from, const char* to,
                        const uint32_t* attributes, const char* subject, const char* date,
                        const FtnAddress* origin, const FtnAddress* destination, const char* area) {
    if (write != 1) return 1;
    return msg_write_header(form, file, from, to, attributes, subject, date, origin, destination, area);
}

// For FORM_P2K the target must be readable as well as writable and must end with what
// p2k_write_message_header wrote; the source stands at its first kludge or at the text.
int msg_copy_body(BufferedFile* source, BufferedFile* target, int form, int terminate) {
    char buffer[8192];
    if (form != FORM_P2K) {
        // The text ends at its first NUL: what a writer left behind it (a forged packed message, say)
        // never reaches the packet.
        size_t n;
        while ((n = file_read(buffer, 1, sizeof buffer, source)) > 0) {
            const char* nul = static_cast<const char*>(memchr(buffer, 0, n));
            // The NUL itself is copied too: "abc" NUL "xyz" gives four bytes. The terminate
            // argument therefore matters only for a source that ends without a NUL.
            size_t take = nul ? size_t(nul - buffer) + 1 : n;
            if (file_write(buffer, 1, take, target) != take) return 0;
            if (nul) return 1;
        }
        if (terminate && file_putc(0, target) < 0) return 0;
        return 1;
    }
    // Form 2: the scratch u32 behind the kludge count tells where the message began.
    if (file_flush(target) != 0) return 0;
    int64_t end = file_tell(target);
    uint8_t scratch[4];
    P2kMessageHeader fixed;
    // Less than a fixed header and the six trailing bytes cannot hold a message started by the P2K
    // writer.
    if (end < int64_t(P2kMessageHeader::SIZE + 6) || file_seek(target, end - 4, 0) < 0 ||
        file_read(scratch, 1, 4, target) != 4)
        return 0;
    int64_t start = cfg_get32(scratch);
    if (file_seek(target, start, 0) < 0 || file_read(fixed.bytes, 1, sizeof fixed.bytes, target) != sizeof fixed.bytes)
        return 0;
    // The count lies two bytes ahead of the scratch position. It stays 0 until the end, while the
    // first kludge is written over the scratch bytes.
    int64_t count_at = end - 6;
    if (file_seek(target, end - 4, 0) < 0) return 0;
    // What the P2K header and entries carry already, and the REPLYADDR/REPLYTO family. MSGID and the
    // "REPLY:" line itself stay: without them nothing threads.
    static const char* const dropped[] = {"CHARSET", "PATH", "INTL", "TOPT", "FMPT", "REPLY", "SOT", "EOT"};
    uint32_t count = 0;
    for (;;) {
        int64_t at = file_tell(source);
        int c = file_getc(source);
        // The first line without \001, or the end of the source, ends the kludges. The byte just
        // read is given back because it belongs to the text.
        if (c != 1) {
            file_seek(source, at, 0);
            break;
        }
        std::string line;
        for (;;) {
            c = file_getc(source);
            if (c < 0 || c == 0 || c == '\r' || c == '\n') break;
            if (line.size() < KLUDGE_MAX) line.push_back(char(c));
        }
        if (c == '\r') {
            int64_t after = file_tell(source);
            // CR LF counts as one line end; any other byte after the CR starts the next line and
            // is given back.
            if (file_getc(source) != '\n') file_seek(source, after, 0);
        }
        if (c == 0) {
            file_seek(source, file_tell(source) - 1, 0); // the NUL belongs to the text
        }
        bool drop = false;
        // Compared as prefixes without case, so "REPLY" also catches REPLYADDR and REPLYTO; the
        // next line takes "REPLY:" out again.
        for (const char* d : dropped) drop = drop || strncasecmp(line.c_str(), d, strlen(d)) == 0;
        if (strncasecmp(line.c_str(), "REPLY:", 6) == 0) drop = false;
        // This also holds when the dropped line ended at a NUL or the end of the source: the next
        // round meets it again, sees no \001 and leaves the loop.
        if (drop) continue;
        if (!write_counted(target, line.c_str())) return 0;
        ++count;
        if (c <= 0) break;
    }
    FtnAddress o = fixed.origin(), d = fixed.destination();
    // Two origin entries and one destination entry, matching the counts in the fixed header.
    if (!write_address(target, o) || !write_address(target, o) || !write_address(target, d)) return 0;
    int64_t entries_end = file_tell(target);
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, source)) > 0) {
        const char* nul = static_cast<const char*>(memchr(buffer, 0, n));
        size_t take = nul ? size_t(nul - buffer) + 1 : n;
        if (file_write(buffer, 1, take, target) != take) return 0;
        if (nul) break;
    }
    int64_t final_end = file_tell(target);
    // The length first, the count last: a reader of what a killed writer left (pkt_whole_messages_end)
    // sees the message unfinished until both are in.
    uint8_t b[4];
    // The length covers the text with its NUL but not the kludges or address entries: entries
    // ending at 500 and a final end of 520 give 20.
    cfg_put32(b, uint32_t(final_end - entries_end));
    if (file_seek(target, start + P2kMessageHeader::text_length_at, 0) < 0 || file_write(b, 1, 4, target) != 4)
        return 0;
    cfg_put16(b, count);
    if (file_seek(target, count_at, 0) < 0 || file_write(b, 1, 2, target) != 2) return 0;
    // Both patches moved the position back into the message; the next write has to start behind
    // it.
    return file_seek(target, final_end, 0) >= 0;
}

// ---- readers

void msg_release(FtnMessage* m) {
    // The area comes from strdup, so m->area must be null or heap memory on entry. Header, flags
    // and file are left as they are.
    free(m->area);
    m->area = nullptr;
    m->origin = FtnAddress{};
    m->destination = FtnAddress{};
}

// Starts at the first kludge and leaves the file at the start of the text, with m->text_start set
// to it. Lines end at CR, NUL or the end of the file; a LF counts as part of the line end only
// after a CR.
int msg_read_kludges(BufferedFile* file, FtnMessage* m) {
    for (;;) {
        int64_t at = file_tell(file);
        std::string line;
        int c;
        for (;;) {
            c = file_getc(file);
            if (c <= 0 || c == '\r') break;
            if (line.size() < KLUDGE_MAX) line.push_back(char(c));
        }
        if (c == '\r') {
            int64_t after = file_tell(file);
            if (file_getc(file) != '\n') file_seek(file, after, 0);
        }
        if (line.empty() || (line[0] != 1 && strncasecmp(line.c_str(), "AREA:", 5) != 0)) {
            // The text begins here; it counts as empty when only blanks, a NUL or the end follow.
            file_seek(file, at, 0);
            m->text_start = uint32_t(at);
            int e;
            while ((e = file_getc(file)) == ' ' || e == '\t' || e == '\r' || e == '\n') {
            }
            // The loop above stops at the first byte that is not blank, so a text of two CRs and a
            // NUL counts as empty. The seek below then returns to the real start of the text.
            if (e <= 0) m->flags |= MSGF_EMPTY;
            file_seek(file, at, 0);
            return 1;
        }
        if (line[0] == 1) {
            size_t pos = 0;
            // One line may hold several kludges, each opened by its own \001; the line is cut at
            // each of them and the pieces are read in order.
            while (pos < line.size()) {
                size_t next = line.find('\001', pos + 1);
                if (next == std::string::npos) next = line.size();
                read_kludge(m, line.substr(pos + 1, next - pos - 1).c_str());
                pos = next;
            }
        } else {
            // Offset 5 skips "AREA:". The old name is freed first, so when there are several AREA
            // lines the last one stays.
            std::string name = first_word(line.c_str() + 5);
            free(m->area);
            m->area = strdup(name.c_str());
            // From here on read_kludge treats the message as echomail and ignores the kludges that
            // address netmail.
            m->flags |= MSGF_ECHO;
        }
        if (c <= 0) {
            // The message ended inside its kludges: the text is the NUL alone, or nothing.
            int64_t end = file_tell(file) - (c == 0 ? 1 : 0);
            m->text_start = uint32_t(end);
            m->flags |= MSGF_EMPTY;
            file_seek(file, end, 0);
            return 1;
        }
    }
}

// Resets m except for MSGF_PACKET, so one FtnMessage can be used for many messages, provided
// m->area is null or heap memory. A result of 0 means the record was cut short or had the wrong
// type.
int msg_read_header(BufferedFile* file, FtnMessage* m, int form) {
    free(m->area);
    m->area = nullptr;
    m->flags &= MSGF_PACKET;
    m->attributes = 0;
    m->origin = m->destination = FtnAddress{};
    memset(m->header.bytes, 0, sizeof m->header.bytes);
    if (form == FORM_MSG) {
        if (file_read(m->header.bytes, 1, MessageHeader::SIZE, file) != MessageHeader::SIZE) return 0;
        // Without this setting the zones and points of a stored header are ignored and stay 0
        // until kludges supply them.
        if (ftn_settings().headers_carry_zone_point) {
            m->origin.zone = m->header.orig_zone();
            m->origin.point = m->header.orig_point();
            m->destination.zone = m->header.dest_zone();
            m->destination.point = m->header.dest_point();
        }
    } else {
        PackedMessageHeader p;
        if (file_read(p.bytes, 1, sizeof p.bytes, file) != sizeof p.bytes || p.type() != 2) return 0;
        std::string to, from, subject;
        // 35, 35 and 71 characters are what the header fields of 36, 36 and 72 bytes can hold
        // beside their NUL; the rest of a longer string is read and dropped.
        if (!read_cstring(file, 35, &to) || !read_cstring(file, 35, &from) || !read_cstring(file, 71, &subject))
            return 0;
        MessageHeader& h = m->header;
        h.set_to(to.c_str());
        h.set_from(from.c_str());
        h.set_subject(subject.c_str());
        h.set_date_bytes(p.date());
        h.set_orig_node(p.orig_node());
        h.set_dest_node(p.dest_node());
        h.set_orig_net(p.orig_net());
        h.set_dest_net(p.dest_net());
        h.set_attribute(p.attribute());
        h.set_cost(p.cost());
    }
    m->origin.net = m->header.orig_net();
    m->origin.node = m->header.orig_node();
    m->destination.net = m->header.dest_net();
    m->destination.node = m->header.dest_node();
    fill_address_domain(&m->origin);
    fill_address_domain(&m->destination);
    m->attributes = m->header.attribute();
    int64_t at = file_tell(file);
    // Both start at the same place. msg_read_kludges may move text_start behind the kludges, while
    // body_start keeps pointing at them.
    m->body_start = m->text_start = uint32_t(at);
    int c = file_getc(file);
    file_seek(file, at, 0);
    // The letter only hints at an AREA line; msg_read_kludges compares the whole word and takes
    // other lines as the start of the text.
    if (c == 1 || c == 'A' || c == 'a') {
        msg_read_kludges(file, m);
        // Zones that came with the kludges get their domains as well.
        fill_address_domain(&m->origin);
        fill_address_domain(&m->destination);
    } else if (c <= 0) {
        m->flags |= MSGF_EMPTY;
    }
    return 1;
}

int p2k_read_message_header(BufferedFile* file, FtnMessage* m) {
    free(m->area);
    m->area = nullptr;
    m->flags = uint8_t((m->flags & MSGF_PACKET) | MSGF_P2K);
    P2kMessageHeader p;
    if (file_read(p.bytes, 1, sizeof p.bytes, file) != sizeof p.bytes || strncasecmp((char*)p.bytes, "P2K", 3) != 0)
        return 0;
    m->origin = p.origin();
    m->destination = p.destination();
    uint8_t f = p.flags();
    uint32_t none = 0;
    m->attributes = ((f & 1) ? ATTR_FILE : none) | ((f & 2) ? ATTR_FREQ : none) | ((f & 4) ? ATTR_PRIVATE : none) |
                    ((f & 8) ? ATTR_CRASH : none);
    m->text_length = p.text_length();
    std::string s[7];
    // All seven strings must be read to reach the kludge count, though only from, to and subject
    // are used. The limits match the header fields.
    for (int i = 0; i < 7; ++i)
        if (!read_counted(file, i == 4 ? 71 : 35, &s[i])) return 0;
    uint8_t b[2];
    if (file_read(b, 1, 2, file) != 2) return 0;
    for (unsigned i = cfg_get16(b); i > 0; --i) {
        std::string ignored;
        if (!read_counted(file, 0, &ignored)) return 0;
    }
    // Each address entry takes eight bytes, as write_address makes them: two origins and one
    // destination are 24.
    int64_t entries = int64_t(p.origin_entries() + p.destination_entries()) * 8;
    int64_t text = file_tell(file) + entries;
    // A length that runs past the end of the file makes the message unreadable. The sum is done in
    // 64 bits, so a huge 32-bit length cannot wrap and pass.
    if (text + int64_t(m->text_length) > file_size(file)) return 0;
    file_seek(file, text, 0);
    memset(m->header.bytes, 0, sizeof m->header.bytes);
    m->header.set_from(s[2].c_str());
    m->header.set_to(s[3].c_str());
    m->header.set_subject(s[4].c_str());
    // The other way round from msg_read_header: here the addresses come first and the stored
    // header is filled from them.
    header_from_addresses(m);
    m->header.set_attribute(m->attributes);
    m->body_start = m->text_start = uint32_t(text);
    if (m->text_length == 0) m->flags |= MSGF_EMPTY;
    return 1;
}

// ---- netmail folder

namespace {

std::mutex numbering_lock; // the netmail numbering: parallel tasks never get the same number
bool highest_known = false;
uint32_t highest = 0;

// The numeric value of a name "123.msg", or 0.
uint32_t message_number(const char* name) {
    char* end;
    unsigned long n = strtoul(name, &end, 10);
    // Digits must be followed by ".msg" and nothing else, in either case: "12.MSG" gives 12, while
    // "12x.msg" and "a.msg" give 0.
    if (end == name || strcasecmp(end, ".msg") != 0) return 0;
    return uint32_t(std::min<unsigned long>(n, 0xFFFFFFFFul));
}

} // namespace

// Makes the next netmail_create_next scan the folder again instead of counting on from memory.
void netmail_reset_numbering() {
    std::lock_guard<std::mutex> held(numbering_lock);
    highest_known = false;
    highest = 0;
}

// Returns the new file open, for the caller to close, or null. The lock is held from choosing the
// number until the file exists, so two threads cannot pick the same one.
BufferedFile* netmail_create_next(uint32_t* number) {
    std::lock_guard<std::mutex> held(numbering_lock);
    const std::string& dir = ftn_settings().netmail_dir;
    if (!highest_known) {
        highest = 0;
        FindRecord r;
        if (find_first((dir + "*.msg").c_str(), 0x27, &r) == 0) {
            do highest = std::max(highest, message_number(r.name));
            while (find_next(&r) == 0);
            find_close(&r);
        }
        // The number in "lastread" may be higher than that of any file left in the folder;
        // counting from it keeps the number of a deleted message from coming back.
        if (BufferedFile* f = file_open((dir + "lastread").c_str(), "rb")) {
            uint8_t b[2];
            if (file_read(b, 1, 2, f) == 2) highest = std::max<uint32_t>(highest, cfg_get16(b));
            file_close(f);
        }
        highest_known = true;
    }
    // Only a taken number is worth the next try; any other error would repeat for every number.
    for (int tries = 0; tries < 65535; ++tries) {
        uint32_t n = highest + 1;
        std::string path = dir + std::to_string(n) + ".msg";
        BufferedFile* f = file_open(path.c_str(), "n+bCs");
        if (f) {
            highest = n;
            if (number) *number = n;
            log_write(LOG_DETAIL, main_message(MSG_CREATED), unsigned(n));
            return f;
        }
        if (errno != EEXIST) return nullptr;
        // A taken number is passed over for good: with highest at 7 and 8.msg already there, the
        // next try is 9.
        highest = n;
    }
    return nullptr;
}

// State of one walk through the folder: started separates the first search from the later ones,
// open tells whether there is a search to close.
struct NetmailIterator {
    FindRecord record;
    bool open = false;
    bool started = false;
};

// Start with a null *iterator and call until the result is 0. To stop earlier, call once with
// go_on 0, which closes the search and frees the iterator. Each call first releases the area and
// addresses of the message before.
int netmail_next(FtnMessage* m, int go_on, NetmailIterator** iterator) {
    msg_release(m);
    NetmailIterator* it = *iterator;
    if (!go_on) {
        if (it) {
            if (it->open) find_close(&it->record);
            delete it;
            *iterator = nullptr;
        }
        return 0;
    }
    if (!it) it = *iterator = new NetmailIterator;
    const std::string& dir = ftn_settings().netmail_dir;
    for (;;) {
        int found;
        if (!it->started) {
            it->started = true;
            found = find_first((dir + "*.msg").c_str(), 0x27, &it->record) == 0;
            it->open = found;
        } else {
            found = it->open && find_next(&it->record) == 0;
        }
        if (!found) {
            if (it->open) find_close(&it->record);
            delete it;
            *iterator = nullptr;
            return 0;
        }
        std::string path = dir + it->record.name;
        BufferedFile* f = nullptr;
        // A file that cannot be opened is tried up to five times with a pause between, and then
        // passed over, so it does not end the walk.
        for (int attempt = 0; attempt < 5 && !f; ++attempt) {
            f = file_open(path.c_str(), "rbCs");
            if (!f && errno == ENOENT) break; // gone: nothing to wait for
            if (!f && attempt < 4) yield_sleep(1000, 0);
        }
        if (!f) continue;
        m->file = f;
        if (!msg_read_header(f, m, FORM_MSG)) {
            file_close(f);
            m->file = nullptr;
            continue;
        }
        // The order matters: the origin falls back to our own zone first, and only then can a
        // missing destination zone be taken from it.
        if (m->origin.zone == 0) m->origin.zone = first_aka().zone;
        if (m->destination.zone == 0) m->destination.zone = m->origin.zone;
        int64_t size = file_size(f);
        // Everything from the start of the text to the end of the file, and 0 when the text starts
        // at the end, so the subtraction cannot wrap.
        m->text_length = size > int64_t(m->text_start) ? uint32_t(size - m->text_start) : 0;
        m->number = message_number(it->record.name);
        file_close(f);
        m->file = nullptr;
        return 1;
    }
}

// ---- serials

namespace {
std::mutex serial_lock;
uint32_t serial_last = 0;
uint32_t serial_ceiling = 0; // every serial handed out lies below it; "msgid.no" holds it
bool serial_loaded = false;
const uint32_t SERIALS_AHEAD = 1024; // serials covered by one write of "msgid.no"

// False when there is no known home for the file or its path does not fit; the serials then go on
// from memory and the clock alone.
bool serial_file(char* path, size_t size) {
    return config_home_known() && config_home_path(path, size, "msgid.no");
}
} // namespace

uint32_t msgid_serial_next() {
    static const int64_t started = clock_monotonic_ns();
    std::lock_guard<std::mutex> held(serial_lock);
    char path[600];
    bool stored = serial_file(path, sizeof path);
    if (!serial_loaded) {
        // A run before this one may have handed out everything below its ceiling.
        serial_loaded = true;
        uint8_t b[4];
        if (stored) {
            BufferedFile* f = file_open(path, "rb");
            if (f && file_read(b, 1, 4, f) == 4) {
                serial_ceiling = cfg_get32(b);
                // Makes the stored ceiling the lowest serial this run can give: with 5000 on disk
                // the last one counts as 4999, and a clock value behind it leads to 5000.
                serial_last = serial_ceiling - 1;
            }
            if (f) file_close(f);
        }
    }
    // Seconds of the clock plus the hundredths of a second since the first call, so 10 seconds
    // into a run it has grown by 10 + 1000. It runs ahead of the plain clock, so a restart would
    // fall back into used values without the stored ceiling.
    uint32_t base = uint32_t(uint64_t(clock_now()) + uint64_t((clock_monotonic_ns() - started) / 10000000));
    // Later than the last one, as an unsigned distance (the counter may wrap).
    uint32_t next = (serial_last == 0 || int32_t(base - serial_last) > 0) ? base : serial_last + 1;
    // The ceiling itself is not covered yet, so reaching it already needs a new one: serial 5000
    // at ceiling 5000 writes 6024 first. In between, serials are given out without touching the
    // disk.
    if (stored && (serial_ceiling == 0 || int32_t(next - serial_ceiling) >= 0)) {
        // Raised on disk ahead of use, so a serial given out is never given again after a restart.
        uint32_t ceiling = next + SERIALS_AHEAD;
        uint8_t b[4];
        cfg_put32(b, ceiling);
        std::string temp = std::string(path) + ".tmp";
        // The ceiling in memory rises only after a successful write, so a failed one is tried
        // again with the next serial; this serial is handed out either way.
        if (file_replace_contents(path, temp.c_str(), b, sizeof b)) serial_ceiling = ceiling;
    }
    serial_last = next;
    return next;
}

// Forgets the state in memory but leaves "msgid.no" alone, so the next serial is chosen as in a
// new process.
void msgid_serial_restart() {
    std::lock_guard<std::mutex> held(serial_lock);
    serial_last = serial_ceiling = 0;
    serial_loaded = false;
}

namespace {
std::mutex unique_lock;
uint32_t unique_last = 0;
} // namespace

uint32_t unique_id_next() {
    std::lock_guard<std::mutex> held(unique_lock);
    uint32_t now = uint32_t(clock_now());
    // The clock in seconds, or one more than the last id when the clock has not moved past it:
    // three calls at 1000 give 1000, 1001 and 1002, and a call at 1001 then gives 1003.
    unique_last = now > unique_last ? now : unique_last + 1;
    return unique_last;
}

// The next id lies above the value set here even when the clock is behind it: 5000 at clock 1000
// gives 5001.
void unique_id_set_last(uint32_t last) {
    std::lock_guard<std::mutex> held(unique_lock);
    unique_last = last;
}

uint32_t unique_id_last() {
    std::lock_guard<std::mutex> held(unique_lock);
    return unique_last;
}
