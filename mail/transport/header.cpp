// The header lines of files sent as e-mail, in the vocabularies of the gateways that read them.
#include "mail/transport/mailfile.h"
#include "mail/smtp/account_fields.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/transfer.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/version.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

#define MAILFILE_MAILER CORVANE_PRODUCT_VERSION

// Fixed English names, because the mail date format needs them whatever the locale. They are
// indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), so the order must stay.
const char* const weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Read once during static initialisation, so the hundredths of the MIME boundary count from about
// program start.
const int64_t program_start_ns = clock_monotonic_ns();

uint32_t real_thread_number() {
    return uint32_t(gettid());
}
uint32_t real_hundredths() {
    // One hundredth of a second is 10,000,000 ns, so 2.5 s after the start gives 250. The 32-bit
    // result wraps after about 497 days.
    return uint32_t((clock_monotonic_ns() - program_start_ns) / 10000000);
}
const MailFileCounters real_counters = {real_thread_number, next_sequence, real_hundredths};
const MailFileCounters* counters = &real_counters;

void add(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text to s and leaves s unchanged when the format yields nothing or fails. No
// argument may point into s, because the resize can move its buffer.
void add(std::string& s, const char* format, ...) {
    va_list a, b;
    va_start(a, format);
    // The measuring pass uses up the first argument list, so the writing pass needs its own copy.
    va_copy(b, a);
    int n = vsnprintf(nullptr, 0, format, a);
    va_end(a);
    if (n > 0) {
        size_t at = s.size();
        // vsnprintf also writes a terminating NUL, so the string is one byte longer for the call
        // and is then cut back. Adding 6 characters to 10 resizes to 17, then to 16.
        s.resize(at + size_t(n) + 1);
        vsnprintf(s.data() + at, size_t(n) + 1, format, b);
        s.resize(at + size_t(n));
    }
    va_end(b);
}

const NodeRecord* node_of(const QueueEntry* entry) {
    return entry ? entry->node : nullptr;
}

std::optional<NodeMailSettings> settings_of(const QueueEntry* entry) {
    NodeRecord* node = entry ? entry->node : nullptr;
    // The stored record can be shorter than the settings, so its size is checked before it is read
    // as such. Callers treat the empty result as the plain protocol, base64 and no address.
    if (!node || node->send.bytes.size() < NodeMailSettings::size) return std::nullopt;
    return node->send.mail_send();
}

// The fields have a fixed width and may fill it without a NUL, so the scan stops at width.
std::string text_field(const char* p, size_t width) {
    return std::string(p, strnlen(p, width));
}

bool suppresses_headers(const MailAccount* account) {
    if (!account) return false;
    int type = account->transport_type();
    // The type is tested first, so the flag is consulted for the two packet types alone.
    return (type == MAILFILE_TYPE_PACKET_A || type == MAILFILE_TYPE_PACKET_B) &&
           mail_account_transport(account).no_internet_headers();
}

bool has_line_end(const std::string& s) {
    // The explicit length 3 makes the NUL part of the set; without it the string would end before
    // that character.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// "Date: " value and the FTN date of the current local time.
void date_texts(std::string& rfc, std::string& ftn) {
    struct tm tm {};
    clock_local_time(&tm);
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off before dividing, so hours and minutes both come out non-negative: -210
    // minutes prints as "-0330".
    if (offset < 0) offset = -offset;
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d  %c%02ld%02ld", weekday_names[tm.tm_wday % 7],
             tm.tm_mday, month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
             offset / 60, offset % 60);
    rfc = buf;
    // The FTN date has a two-digit year and no zone: a tm_year of 124 prints as 24.
    snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday, month_names[tm.tm_mon % 12],
             tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ftn = buf;
}

// What the header of one file is made of, gathered once.
struct Inputs {
    // The pointers are borrowed from the caller, while the texts are copies, so an Inputs must not
    // outlive the call it was gathered for.
    MailFileSender* sender;
    QueueRecord* file;
    const NodeRecord* node;
    int protocol;
    int alphabet;
    bool notice, receipt, suppress;
    int type;
    std::string to, tag, user, domain, sysop, name;
    uint8_t features;
    uint32_t part_limit;
    uint32_t segments, segment; // count and 0-based index
    std::string date, ftn_date;
    std::string boundary;
};

const char* encoding_name(int alphabet) {
    switch (alphabet) {
    case CODEC_BASE64: return "base64";
    case CODEC_UU: return "uuencode";
    case CODEC_XX: return "xxencode";
    case CODEC_RADIX86: return "radix86";
    case CODEC_RADIX85: return "Tav";
    }
    return "";
}

// The "header.txt" section of the alphabet, with "\n" before it; empty when there is none.
std::string template_section(int alphabet) {
    // An alphabet without a mark has no section, so the file is not even opened for it.
    const char* mark = alphabet == CODEC_BASE64 ? "%MIME%" : alphabet == CODEC_UU ? "%UU%" : alphabet == CODEC_XX ? "%XX%" : nullptr;
    if (!mark) return "";
    char path[1024];
    if (!config_home_path(path, sizeof path, "header.txt")) return "";
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return "";
    std::string out;
    bool in_section = false, found = false;
    char line[258];
    while (file_read_line_trimmed(line, sizeof line, f)) {
        if (!in_section) {
            if (strcasecmp(line, mark) == 0) in_section = found = true;
            continue;
        }
        // Nothing but "%%" or the end of the file closes the section; another alphabet's mark
        // before it would be copied as text. The lines "%UU%", "Hello", "%%" give "\nHello\n" for
        // CODEC_UU.
        if (strcmp(line, "%%") == 0) break;
        out += line;
        out += '\n';
    }
    file_close(f);
    return found ? "\n" + out : "";
}

// Steps 2 to 6 of one mail's own header: the whole header of an unsplit mail, the enclosed header of
// a split one.
void own_header(Inputs& in, const std::string& id, std::string& h) {
    // In a split mail h already holds the outer header, which ends in a blank line. The search for
    // a blank line further down starts here so that it does not find that one.
    size_t start = h.size();
    int p = in.protocol;
    QueueRecord* file = in.file;
    const char* prefix = p == MAILFILE_FTN ? "Ftn Mail Transport - " : "";
    if (!id.empty() && in.type != MAILFILE_TYPE_PACKET_A && in.type != MAILFILE_TYPE_PACKET_B)
        add(h, "Message-ID: <%s>\n", id.c_str());
    if (!in.suppress) {
        // The X-Mailer line is left open on purpose: both branches below start their text with the
        // "\n" that ends it.
        add(h, "Date: %s\nMime-Version: 1.0\nX-Mailer: %s", in.date.c_str(), MAILFILE_MAILER);
        if (!in.notice && p != MAILFILE_TRANS) {
            // A body of ALLFIX_ lines has no MIME parts, so it is never declared as multipart.
            bool mime = in.alphabet == CODEC_BASE64 && p != MAILFILE_ALLFIX;
            add(h, "\nTo: %s\nFrom: \"%s\" <%s@%s>\nSubject: %s%s\nContent-Type: %s", in.to.c_str(),
                mailfile_quoted(in.sysop.c_str()).c_str(), in.user.c_str(), in.domain.c_str(), prefix, in.tag.c_str(),
                mime ? "multipart/mixed" : "text/plain; charset=us-ascii");
            if (mime) add(h, "; boundary=\"%s\"", in.boundary.c_str());
            h += "\n";
        } else {
            std::string subject;
            if (p == MAILFILE_TRANS)
                subject = in.receipt ? "Subject: Receipt\n" : "Subject: Transport\n";
            else if (!in.tag.empty())
                subject = std::string("Subject: ") + prefix + in.tag + "\n";
            add(h, "\n%sFrom: %s@%s (%s)\nTo: %s\nContent-Type: text/plain; charset=us-ascii\n", subject.c_str(),
                in.user.c_str(), in.domain.c_str(), in.sysop.c_str(), in.to.c_str());
        }
        if (p == MAILFILE_FIDS) {
            char own[FTN_ADDRESS_TEXT] = "", node[FTN_ADDRESS_TEXT] = "";
            // X-FIDS- lines name the main address from the configuration, unlike the ALLFIX_ and
            // Trans- lines below, which use the address selected for the node.
            FtnAddress main_address = address_load(g_config.mail_address());
            format_address(own, &main_address);
            if (in.node && !in.node->addresses.empty()) format_address(node, &in.node->addresses[0]);
            add(h,
                "X-FIDS-Agent: %s\nX-FIDS-Fido-From: %s\nX-FIDS-Fido-To: %s\nX-FIDS-File-Name: %s\n"
                "X-FIDS-File-Size: %li\nX-FIDS-File-CRC: %lX\n",
                MAILFILE_MAILER, own, node, in.name.c_str(), long(file->sent_size()), (unsigned long)file->part_crc);
        }
    }
    // These lines stand outside the suppress test, so further recipients are written even when the
    // other Internet headers are left out. gather has already refused any that hold a line end.
    for (const char* const* r = in.sender->further; r && *r; r++)
        add(h, "CC: %s\n", *r);
    // The blank line ends the header of a notice. Its text follows unencoded, so none of the file
    // description or begin lines below apply.
    if (in.notice) {
        h += "\n";
        return;
    }
    unsigned long entry_id = in.sender->entry ? in.sender->entry->id : 0;
    unsigned long checksum = file->file_id();
    if (p == MAILFILE_FTN) {
        // The leading "\n" makes a blank line after the mail header, so the Ftn- lines travel at
        // the top of the body and are not mail headers.
        add(h, "\nFtn-File: %s\nFtn-Encoding: %s\nFtn-Date: %lX\n", in.name.c_str(), encoding_name(in.alphabet),
            (unsigned long)file->sent_time());
        // Two conditions must hold: the node's settings ask for the digest (bit 0) and the file
        // record has one.
        if ((in.features & 1) && file->sent_md5()) {
            // 32 digits and a NUL. Each pass writes its NUL where the next pair starts, so the
            // last one lands in hex[32].
            char hex[33];
            for (int i = 0; i < 16; i++)
                snprintf(hex + 2 * i, 3, "%02x", file->sent_md5()[i]);
            add(h, "Ftn-Auth: %s\n", hex);
        }
        if ((in.features & 2) && in.node && (in.node->passwords.flags & 1))
            add(h, "Ftn-Crypt: %s\n", (in.node->passwords.flags & 2) ? "X-SCoder" : "Blowfish");
    }
    if (p == MAILFILE_FTN || (p == MAILFILE_PLAIN && in.node && in.node->tracks_receipts())) {
        // The file id is the same for all segments of a file, with "M" marking more than one; the
        // segment id adds the 1-based number instead. With entry 1A, file id 2B and the second of
        // three segments they begin 0000001A0000002BM and 0000001A0000002B2.
        add(h, "\nFtn-File-ID: %08lX%08lX%s-%s@%s\nFtn-Crc32: %08lX\nFtn-Seg: %i-%i\nFtn-Seg-Crc32: %08lX\n", entry_id,
            checksum, in.segments > 1 ? "M" : "", in.user.c_str(), in.domain.c_str(), (unsigned long)file->sent_crc(),
            int(in.segment + 1), int(in.segments), (unsigned long)file->part_crc);
        if (in.segments > 1)
            add(h, "Ftn-Seg-ID: %08lX%08lX%i-%s@%s\n", entry_id, checksum, int(in.segment + 1), in.user.c_str(),
                in.domain.c_str());
        else
            add(h, "Ftn-Seg-ID: %08lX%08lX-%s@%s\n", entry_id, checksum, in.user.c_str(), in.domain.c_str());
    }
    if (p == MAILFILE_PLAIN || p == MAILFILE_FIDS) h += template_section(in.alphabet);
    // Covers the plain, Ftn- and X-FIDS- styles, where the alphabet decides the line that opens
    // the encoded text. The other two styles bring their own begin lines below, and
    // mailfile_write_trailer makes the same division for the end lines.
    if (p <= MAILFILE_FIDS) {
        if (in.alphabet == CODEC_RADIX85)
            add(h, "\nTav encoding: %s\n", in.name.c_str());
        else if (in.alphabet == CODEC_BASE64) {
            std::string q = mailfile_quoted(in.name.c_str());
            add(h,
                "\n--%s\nContent-Type: application/octet-stream; name=\"%s\"\nContent-Transfer-Encoding: Base64\n"
                "Content-Disposition: attachment; filename=\"%s\"\n\n",
                in.boundary.c_str(), q.c_str(), q.c_str());
        } else if (in.alphabet == CODEC_UU || in.alphabet == CODEC_XX)
            add(h, "\nbegin 644 %s\n", in.name.c_str());
        else if (in.alphabet == CODEC_RADIX86 && !in.suppress && h.find("\n\n", start) == std::string::npos)
            h += "\n"; // the body's first line must not join the header
    }
    // Both stay empty when there is no node or it has no address, and the lines below then carry
    // empty address values.
    char own[FTN_ADDRESS_TEXT] = "", node[FTN_ADDRESS_TEXT] = "";
    if (in.node && !in.node->addresses.empty()) {
        format_address(own, select_aka_for(&in.node->addresses[0]));
        format_address(node, &in.node->addresses[0]);
    }
    std::string node_name = in.node ? in.node->name : "";
    if (p == MAILFILE_ALLFIX) {
        unsigned long id_low = checksum;
        // For an entry with this flag the segment number goes into the id, so the segments of one
        // file get different message ids. The sum can pass 32 bits where long is wider, hence the
        // mask when it is printed: FFFFFFFF plus 1 prints as 00000000.
        if (in.sender->entry && (in.sender->entry->flags & QE_HAS_TQ)) id_low += in.segment + 1;
        // ALLFIX_FILE_TIME packs the DOS date into the low 16 bits and the DOS time into the high
        // 16, printed in decimal: date 5862 and time 6000 (hex) make 60005862, or 1610635362. The
        // part CRC is written with all its bits inverted, unlike in the other styles.
        add(h,
            "\nALLFIX_MSG_ID: %08lX-%08lX\nALLFIX_MSG_ORIG_ADDRS: %s\nALLFIX_MSG_DEST_ADDRS: %s\nALLFIX_MSG_FROM: %s\n"
            "ALLFIX_MSG_TO: %s\nALLFIX_MSG_SUBJ: %s\nALLFIX_MSG_DATE: %s\nALLFIX_MSG_FLAGS: 401\nALLFIX_FILE_NAME: %s\n"
            "ALLFIX_FILE_SIZE: %li\nALLFIX_FILE_TIME: %li\nALLFIX_FILE_PART_CRC: %08lX\nALLFIX_FILE_PART_BEGIN: %i/%i\n",
            entry_id, id_low & 0xFFFFFFFFul, own, node, in.sysop.c_str(), node_name.c_str(), in.name.c_str(),
            in.ftn_date.c_str(), in.name.c_str(), long(file->sent_size()),
            long(uint32_t(file->sent_dos_date()) | uint32_t(file->sent_dos_time()) << 16),
            (unsigned long)(~file->part_crc & 0xFFFFFFFFu), int(in.segment + 1), int(in.segments));
    }
    if (p == MAILFILE_TRANS) {
        // The text returned is ours to release, which happens after the first-segment block. A
        // null result is written as an empty id.
        char* transfer_id = transfer_unique_id(in.sender->transfer, in.domain.c_str());
        add(h, "\nTrans-Sender: %s@%s\nTrans-Msgid: %s\n", in.user.c_str(), in.domain.c_str(),
            transfer_id ? transfer_id : "");
        // Name, size, addresses and envelope check are sent with the first segment alone; later
        // ones carry just the sender, the id and their part lines.
        if (in.segment == 0) {
            std::string short_name = in.name;
            make_dos_safe_name(short_name);
            if (short_name != in.name)
                log_write(LOG_STEP, "Mungeing %s to %s.", in.name.c_str(), short_name.c_str());
            // The check value covers the name the header carries; the record keeps its own.
            const char* long_name = file->send_name;
            file->send_name = short_name.c_str();
            uint32_t check = transfer_check_value(in.sender->entry, file, in.ftn_date.c_str(),
                                                  transfer_id ? transfer_id : "");
            // short_name dies with this block, so the record must get its own pointer back before
            // then. Any exit added between the two assignments would leave the record pointing at
            // freed memory.
            file->send_name = long_name;
            add(h,
                "Trans-From: %s, %s\nTrans-To: %s, %s\nTrans-Subject: <File>\nTrans-Date: %s\nTrans-Flags: 401\n"
                "Trans-Envelope: %08lX %s\nTrans-Mailer: %s\n\nTrans-File-Name: %s\nTrans-File-Size: %li\n"
                "Trans-File-Crc: %08lX\n",
                in.sysop.c_str(), own, node_name.c_str(), node, in.ftn_date.c_str(), (unsigned long)check,
                in.tag.empty() ? "" : "(Secure)", MAILFILE_MAILER, short_name.c_str(), long(file->sent_size()),
                (unsigned long)file->sent_crc());
        }
        free(transfer_id);
        // The encoded text follows the last of these lines directly, and the trailer closes it
        // with Trans-File-Part-End.
        add(h, "Trans-File-Part: %i\nTrans-File-Part-Size: %li\nTrans-File-Part-Crc: %08lX\nTrans-File-Part-Begin\n",
            int(in.segment + 1), long(file->current_part_length), (unsigned long)file->part_crc);
    }
}

// Fills in from the sender, the file record, the node's settings and the configuration. It fails
// only when a checked text holds a line end, and the caller then writes nothing.
bool gather(MailFileSender* sender, QueueRecord* file, Inputs& in) {
    in.sender = sender;
    in.file = file;
    in.node = node_of(sender->entry);
    std::optional<NodeMailSettings> m = settings_of(sender->entry);
    // Without settings the protocol is 0, the plain style, the same fallback as in
    // mailfile_protocol.
    in.protocol = m ? int(m->style()) : 0;
    // Taken as the sender has it, not worked out again, so the caller must have set it for this
    // file beforehand.
    in.alphabet = sender->alphabet;
    in.notice = mailfile_is_notice(file);
    in.receipt = mailfile_is_receipt(file);
    in.suppress = suppresses_headers(sender->account);
    in.type = sender->account ? int(sender->account->transport_type()) : 0;
    // An address set on the sender wins over the node's own; with neither, the To value is empty.
    in.to = sender->to_address ? sender->to_address
                               : m ? text_field(m->address(), NodeMailSettings::address_size) : std::string();
    in.tag = m ? text_field(m->subject_tag(), NodeMailSettings::subject_tag_size) : std::string();
    in.features = m ? m->features() : 0;
    in.part_limit = m ? m->part_limit() : 0;
    if (sender->account) {
        in.user = text_field(sender->account->from_user(), MailAccount::from_user_size);
        in.domain = text_field(sender->account->domain(), MailAccount::domain_size);
    }
    in.sysop = text_field(g_config.sysop_name(), GeneralConfig::sysop_name_size);
    in.name = file->send_name ? file->send_name : "";
    // A record that counts no parts is treated as a single segment, so it prints as 1/1.
    in.segments = file->part_count() ? file->part_count() : 1;
    in.segment = file->current_part;
    date_texts(in.date, in.ftn_date);
    char b[64];
    // At most 36 characters: three numbers of up to ten digits, two dots and the marks at both
    // ends. The trailer rebuilds this text from the same numbers, so they must not be redrawn
    // between header and trailer.
    snprintf(b, sizeof b, "=_%lu.%lu.%lu_=", (unsigned long)sender->mail_numbers[0],
             (unsigned long)sender->mail_numbers[1], (unsigned long)sender->mail_numbers[2]);
    in.boundary = b;
    // Names come from remote senders, the address and the tag from remote settings: a line end in
    // any of them would start header lines of its own.
    const char* bad = has_line_end(in.name) ? "file name" : has_line_end(in.to) ? "To address"
                      : has_line_end(in.tag)  ? "subject tag"
                                              : nullptr;
    for (const char* const* r = sender->further; !bad && r && *r; r++)
        if (has_line_end(*r)) bad = "CC address";
    if (bad) {
        // The log names the kind of field and not its content, which holds the line end.
        log_write(LOG_ERROR, main_message(514), bad);
        return false;
    }
    return true;
}

} // namespace

void mailfile_set_counters(const MailFileCounters* c) {
    // Just the pointer is kept, so a replacement table must live as long as it is in use.
    counters = c ? c : &real_counters;
}

// Adds no surrounding quotes, which the callers' formats supply, and text must not be null. The
// name a"b comes back as a\"b.
std::string mailfile_quoted(const char* text) {
    std::string q;
    for (const char* p = text; *p; p++) {
        if (*p == '"' || *p == '\\') q += '\\';
        q += *p;
    }
    return q;
}

bool mailfile_is_notice(const QueueRecord* file) {
    return file && (file->file_flags() & QF_PLAIN);
}
bool mailfile_is_receipt(const QueueRecord* file) {
    // Both flags are needed: QF_MAIL_PACKET on a file that is not a notice does not make it a
    // receipt.
    return mailfile_is_notice(file) && (file->file_flags() & QF_MAIL_PACKET);
}
bool mailfile_is_complete(const QueueRecord* file) {
    return file && (file->file_flags() & QF_CALLER);
}
bool mailfile_joins_next(const QueueRecord* file) {
    return file && (file->file_flags() & QF_JOIN);
}

int mailfile_protocol(const QueueEntry* entry) {
    std::optional<NodeMailSettings> m = settings_of(entry);
    return m ? int(m->style()) : 0;
}

int mailfile_alphabet(const QueueEntry* entry, const QueueRecord* file) {
    // The notice test comes first, since a ready text stays unencoded whatever the node's settings
    // say. After it the wide alphabet takes precedence over the encoding field.
    if (mailfile_is_notice(file)) return CODEC_OPEN;
    std::optional<NodeMailSettings> m = settings_of(entry);
    if (!m) return CODEC_BASE64;
    if (m->wide_alphabet()) return CODEC_RADIX85;
    return int(m->encoding());
}

// Call this once for a new text, before its headers: the opening boundary, the part delimiter and
// the closing delimiter all come from these numbers.
void mailfile_draw_numbers(MailFileSender* sender) {
    sender->mail_numbers[0] = uint32_t(clock_now());
    sender->mail_numbers[1] = counters->next_sequence();
    sender->mail_numbers[2] = counters->hundredths_since_start();
}

int mailfile_write_headers(MailFileSender* sender, std::string& id, QueueRecord* file, int part, int parts,
                           BufferedFile* out) {
    if (!sender || !file || !out) return 0;
    Inputs in{};
    if (!gather(sender, file, in)) return 0;
    // A filled id is kept, which is how the later parts come to share the first one's. With
    // headers suppressed it stays empty, and own_header then leaves out the Message-ID.
    if (id.empty() && !in.suppress) {
        uint32_t sequence = sender->sequence;
        // A spool-id account uses the number already stored in the sender; for other accounts a
        // new one is drawn and stored there.
        if (in.type != MAILFILE_TYPE_SPOOL_ID) sender->sequence = sequence = counters->next_sequence();
        char buf[256];
        // The thread number is reduced to 0..1023, so thread 5000 appears as 904.
        snprintf(buf, sizeof buf, "%li.%li.%li.tav@%s", long(uint32_t(clock_now())),
                 long(counters->thread_number() % 1024), long(sequence), in.domain.c_str());
        id = buf;
    }
    std::string h;
    if (parts > 1) {
        if (in.suppress) return 0; // a split needs the partial headers
        add(h, "Message-ID: <%s>\nDate: %s\nMime-Version: 1.0\nX-Mailer: %s", id.c_str(), in.date.c_str(),
            MAILFILE_MAILER);
        // The second of three parts says "(2/3)", number=2 and total=3. The quoted id is what lets
        // the receiver put the parts together, so it must be identical in all of them.
        add(h,
            "\nTo: %s\nFrom: \"%s\" <%s@%s>\nSubject: %s (%i/%i)\nContent-Type: message/partial; number=%i; total=%i;\n"
            "  id=\"%s\"\n\n",
            in.to.c_str(), mailfile_quoted(in.sysop.c_str()).c_str(), in.user.c_str(), in.domain.c_str(),
            in.tag.c_str(), part, parts, part, parts, mailfile_quoted(id.c_str()).c_str());
        // The enclosed mail begins after the blank line of part 1, so its own header goes there
        // once; later parts continue the encoded text right after their partial header.
        if (part == 1) own_header(in, id, h);
    } else {
        own_header(in, id, h);
    }
    if (h.empty() || file_write(h.data(), 1, h.size(), out) != h.size()) return 0;
    int lines = 0;
    // The count is of LF characters in the finished text, so lines from header.txt are included.
    for (char c : h)
        lines += c == '\n';
    return lines;
}

int mailfile_write_trailer(MailFileSender* sender, const QueueRecord* file, BufferedFile* out) {
    if (!sender || !file || mailfile_is_notice(file)) return 0;
    int p = mailfile_protocol(sender->entry);
    // Marks the cases where a style needs an extra line for a file without data. UU and XX write
    // their zero-length line ("`" or "+") before "end" for any file.
    bool empty = file->sent_size() == 0;
    std::string t;
    if (p == MAILFILE_ALLFIX) {
        if (empty) t += "`\n";
        t += "ALLFIX_FILE_PART_END\n\n";
    } else if (p == MAILFILE_TRANS) {
        uint32_t segments = file->part_count() ? file->part_count() : 1;
        if (empty) t += ":3++\n";
        t += "Trans-File-Part-End\n";
        // The total goes out with the last segment alone: current_part counts from 0, so index 2
        // of 3 passes the test.
        if (uint32_t(file->current_part) + 1 >= segments) add(t, "Trans-File-Part-Total: %i\n\n", int(segments));
    } else {
        switch (sender->alphabet) {
        case CODEC_UU: t = "`\nend\n\n"; break;
        case CODEC_XX: t = "+\nend\n\n"; break;
        case CODEC_BASE64:
            // The "--" after the boundary makes this the closing delimiter of the multipart text
            // that own_header opened.
            add(t, "\n--=_%lu.%lu.%lu_=--\n\n", (unsigned long)sender->mail_numbers[0],
                (unsigned long)sender->mail_numbers[1], (unsigned long)sender->mail_numbers[2]);
            break;
        case CODEC_RADIX85:
            if (empty) t = ":0\n";
            break;
        default: break;
        }
    }
    // A null out is accepted as long as there is nothing to write; otherwise it counts as a failed
    // write.
    if (!t.empty() && (!out || file_write(t.data(), 1, t.size(), out) != t.size())) return -1;
    int lines = 0;
    for (char c : t)
        lines += c == '\n';
    return lines;
}

uint32_t mailfile_part_count(int protocol, uint32_t lines, uint32_t limit) {
    // A limit of 0 means no splitting and is caught here, before the division. With a limit of
    // 100, a text of 100 lines stays whole and one of 250 gives 3 parts.
    if ((protocol != MAILFILE_PLAIN && protocol != MAILFILE_FIDS) || limit == 0 || lines <= limit) return 1;
    return lines / limit + 1;
}
