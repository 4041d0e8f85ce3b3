// The readers of the header styles of the e-mail file transport: "Ftn-" lines, the "ALLFIX_" message
// and the "Trans-" message. What a line says about the sender node is only noted here; it is made
// when the mail proved its sender (decode_apply_node_changes).
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_internal.h"

#include "core/config/config.h"
#include "core/crypto/crc32.h"
#include "core/crypto/transfer.h"
#include "core/file/safe_name.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mail/gateway/to_ftn.h"
#include "mail/pickup/pickup.h"
#include "mailer/freq/freq.h"
#include "mailer/packet/message.h"
#include "mailer/queue/received.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Leading blanks and tabs go, and at the end also CR and LF. A text of blanks alone gives an empty
// string.
std::string trimmed(const char* text) {
    while (*text == ' ' || *text == '\t')
        text++;
    std::string v = text;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.pop_back();
    return v;
}

// Takes off the line end but keeps trailing blanks, unlike trimmed, so a value cut from this line
// later still has them.
std::string line_text(const char* line) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    return std::string(line, n);
}

// Takes one to eight hex digits, so the result fits 32 bits and strtoul cannot overflow. A sign, a
// blank or a "0x" prefix fails the digit test. On failure *value stays untouched, and callers use
// it only after a true result.
bool hex32(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (!isxdigit(uint8_t(c))) return false;
    *value = uint32_t(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Guards every use of send.mail_send() in this file: the sender must be known, configured and of
// the mail kind, and its mail settings must be present. The tests run left to right, so a null
// sender stops before anything is read through it.
bool configured_mail_sender(const MailDecodeState* s) {
    return s->sender && (s->sender_flags & SENDER_CONFIGURED) && s->sender->send_kind() == NODE_KIND_MAIL &&
           s->sender->send.mail_send().has_value();
}

// Notes a wish to switch a setting of the sender node. The same kind with the same direction is
// kept once, while on and off of one kind may stand side by side and are applied in the order they
// came.
void pending(MailDecodeState* s, PendingNodeChange::Kind kind, bool on) {
    for (const PendingNodeChange& p : s->pending)
        if (p.kind == kind && p.on == on) return;
    // A full list drops further wishes. The calls in this file can make seven different pairs of
    // kind and direction, so by themselves they stay below the limit.
    if (s->pending.size() < 8) s->pending.push_back({kind, on});
}

// An error receipt ("UK key", "CA name") for the sender in the "Ftn-" style.
void error_receipt(MailDecodeState* s, const std::string& text) {
    if (!s->sender || !(s->sender_flags & SENDER_CONFIGURED)) return;
    // A context of its own carries the receipt, so the transfer being decoded in s->transfer keeps
    // its id and flags. The receipt's text travels in the transport_id field, cut to 200
    // characters.
    TransferContext t;
    t.node = s->sender;
    t.transport_id = text.substr(0, 200);
    t.flags = RECEIPT_FTN;
    receipt_write(&t, RECEIPT_ERROR);
}

// Handles an "Error:" line from the other side. The first word is the code and the rest its
// argument: "uk Auth" gives code "uk" and rest "Auth". An unknown code ends with the detail log
// line alone.
void ftn_error(MailDecodeState* s, const std::string& value, const char* whole) {
    log_write(LOG_DETAIL, "%.300s", whole);
    std::string code = value.substr(0, value.find(' '));
    std::string rest = value.size() > code.size() ? trimmed(value.c_str() + code.size()) : "";
    auto style_ftn = [&] {
        if (!configured_mail_sender(s)) return false;
        return s->sender->send.mail_send()->style() == 1;
    };
    if (strcasecmp(code.c_str(), "uk") == 0) {
        log_write(LOG_ERROR, main_message(244), rest.substr(0, 100).c_str());
        std::string word = rest.substr(0, rest.find(' '));
        // The other side did not know a key we sent. The matching feature is noted to be switched
        // off, but only for a node whose style is 1. Other words are just logged.
        if (style_ftn()) {
            if (strcasecmp(word.c_str(), "auth") == 0) pending(s, PendingNodeChange::AUTH, false);
            if (strcasecmp(word.c_str(), "crypt") == 0) pending(s, PendingNodeChange::CRYPT, false);
            if (strcasecmp(word.c_str(), "freq") == 0) pending(s, PendingNodeChange::FREQ, false);
        }
    } else if (strcasecmp(code.c_str(), "ue") == 0) {
        log_write(LOG_ERROR, "%s", main_message(246));
        // Noted only while the node's encoding is still 0. decode_apply_node_changes tests this
        // again before it makes the change.
        if (configured_mail_sender(s) && s->sender->send.mail_send()->encoding() == 0)
            pending(s, PendingNodeChange::ENCODING_UU, true);
    } else if (strcasecmp(code.c_str(), "um") == 0) {
        log_write(LOG_ERROR, "%s", main_message(248));
        // The rest of the line is turned into a receipt line ending in "Nak", so that a refusal
        // takes the same way as an ordinary receipt.
        std::string receipt = "Receipt: " + rest + " Nak";
        if (s->sender && (s->sender_flags & SENDER_CONFIGURED)) receipt_apply_line(receipt.c_str(), s->sender);
    } else if (strcasecmp(code.c_str(), "ca") == 0) {
        log_write(LOG_ERROR, main_message(249), rest.substr(0, 100).c_str());
    }
}

} // namespace

// Reads one "Ftn-" line into the decode state. Returns 1 for the four keys that carry a CRC or an
// id (Crc32, File-ID, Seg-Crc32, Seg-ID), even when a hex value is malformed, and 0 for everything
// else.
int parse_ftn_transport_header(MailDecodeState* s, const char* line) {
    s->run_flags |= RUN_NO_NETMAIL;
    std::string l = trimmed(line);
    size_t colon = l.find(':');
    // The key keeps its colon: "Seg: 2-5" gives key "Seg:" and value "2-5". A line without a colon
    // yields its first word and an empty value. It matches none of the keys below and ends in the
    // unknown key branch.
    std::string key = l.substr(0, colon == std::string::npos ? l.find(' ') : colon + 1);
    std::string value = colon == std::string::npos ? "" : trimmed(l.c_str() + colon + 1);
    TransferContext& t = s->transfer;
    auto is = [&](const char* k) { return strcasecmp(key.c_str(), k) == 0; };
    uint32_t v;
    if (is("Crc32:")) {
        if (hex32(value, &v)) {
            s->whole_crc = v;
            s->whole_crc_given = true;
            // The CRC of the whole file also serves as the expected CRC of this part, unless the
            // segment's own was given. Seg-Crc32 overwrites it without asking, so the two lines
            // may come in either order.
            if (!s->segment_crc_given) {
                t.expected_crc = v;
                t.flags |= TC_HAS_CRC;
            }
        }
        return 1;
    }
    if (is("Receipt:")) {
        if (!s->sender || !(s->sender_flags & SENDER_CONFIGURED)) return 0;
        // When the receipt was applied with result 1, a cancel receipt with the same text is
        // written for the sender. Other results write nothing.
        if (receipt_apply_line(value.c_str(), s->sender) == 1) {
            TransferContext r;
            r.node = s->sender;
            r.transport_id = value.substr(0, 200);
            r.flags = RECEIPT_FTN;
            receipt_write(&r, RECEIPT_CANCEL);
        }
        return 0;
    }
    if (is("File:")) {
        // The first name that is not empty wins and later File lines are ignored. Backslashes
        // become '-', so the name holds no DOS path separators.
        if (s->ftn_file_name.empty()) {
            s->ftn_file_name = value.substr(0, 1000);
            for (char& c : s->ftn_file_name)
                if (c == '\\') c = '-';
        }
        return 0;
    }
    if (is("File-ID:")) {
        t.transport_id = value.substr(0, 200);
        return 1;
    }
    if (is("Freq:")) {
        if (s->sender && !value.empty()) {
            // The mark is a setting of the freq module, not of this mail. It must be set before
            // the request is run and put back to 0 afterwards, or requests from elsewhere would be
            // treated as unproven too.
            freq_set_unproven_session(s->proven ? 0 : 1);
            freq_request_line(value.c_str(), s->sender);
            freq_set_unproven_session(0);
        }
        return 0;
    }
    if (is("Seg:")) {
        int part = 0, parts = 0;
        // "2-5" is part 2 of 5. "3-2", "0-4" or a total above 65535 is ignored and leaves the
        // earlier numbers standing. "1-1" sets both numbers but is not marked as a segment.
        if (sscanf(value.c_str(), "%d-%d", &part, &parts) == 2 && part > 0 && parts > 0 && part <= parts &&
            parts <= 0xFFFF) {
            t.part = uint32_t(part);
            t.parts = uint32_t(parts);
            if (parts >= 2) s->run_flags |= RUN_SEGMENT;
        }
        return 0;
    }
    if (is("Seg-Crc32:")) {
        if (hex32(value, &v)) {
            t.expected_crc = v;
            t.flags |= TC_HAS_CRC;
            s->segment_crc_given = true;
        }
        return 1;
    }
    if (is("Seg-ID:")) {
        s->segment_id = value.substr(0, 200);
        return 1;
    }
    if (is("Cancel:")) {
        const DecodeHooks& hooks = decode_hooks();
        // Only a configured sender's own transfer: the store checks that its control file names it.
        if (hooks.cancel && s->sender && (s->sender_flags & SENDER_CONFIGURED) && !value.empty())
            hooks.cancel(value.c_str(), s->sender);
        return 0;
    }
    if (is("Error:")) {
        ftn_error(s, value, l.c_str());
        return 0;
    }
    if (is("Auth:")) {
        // Only the length of the digest is tested here. A value of another length is not stored,
        // yet the wish to switch Auth on is still noted, and that waits for the sender to be
        // proven.
        if (value.size() == 32) s->auth_digest = value;
        if (configured_mail_sender(s) && !(s->sender->send.mail_send()->features() & 0x01))
            pending(s, PendingNodeChange::AUTH, true);
        return 0;
    }
    if (is("Crypt:")) {
        bool blowfish = strcasecmp(value.c_str(), "blowfish") == 0;
        if (blowfish || strcasecmp(value.c_str(), "x-scoder") == 0) {
            // SENDER_CIPHER says that s->cipher holds a live state. The old state is freed and the
            // flag cleared before the new start, so a failed cipher_init leaves the flag off and
            // the freed state is not taken for a usable one.
            if (s->sender_flags & SENDER_CIPHER) {
                cipher_free(&s->cipher);
                s->sender_flags &= uint8_t(~SENDER_CIPHER);
                const std::string& key = s->sender->passwords.texts[NODE_PASSWORD_SESSION_KEY];
                if (cipher_init(&s->cipher, blowfish ? CIPHER_BLOWFISH_CFB64 : CIPHER_SCRAMBLER, key.c_str()))
                    s->sender_flags |= SENDER_CIPHER;
            } else {
                log_write(LOG_ERROR, "%s", main_message(250));
            }
            if (configured_mail_sender(s) && !(s->sender->send.mail_send()->features() & 0x02))
                pending(s, PendingNodeChange::CRYPT, true);
        } else {
            log_write(LOG_ERROR, main_message(251), value.substr(0, 100).c_str());
            // An unknown cipher name goes back to the sender as "CA name". The cipher state and
            // the pending changes stay as they were.
            error_receipt(s, "CA " + value);
        }
        return 0;
    }
    if (is("Date:")) {
        // The value is Unix time in hex, stored as DOS date and time words: "5E0BE100" is
        // 1577836800, the start of 1 January 2020 in UTC. A malformed value keeps the earlier
        // date.
        if (hex32(value, &v)) time_to_dos(time_t(v), &s->file_date, &s->file_time);
        return 0;
    }
    if (is("Encoding:")) {
        // Any value other than "base64", an empty one included, counts as a sign that the node can
        // take other encodings.
        if (configured_mail_sender(s) && strcasecmp(value.c_str(), "base64") != 0)
            pending(s, PendingNodeChange::OTHER_ENCODINGS, true);
        return 0;
    }
    log_write(LOG_ERROR, main_message(252), l.substr(0, 200).c_str());
    // The unknown key goes back without its colon and value: "Foo: bar" is answered with "UK Foo".
    // On the other side this is the "uk" case of ftn_error.
    std::string word = l.substr(0, l.find_first_of(": "));
    error_receipt(s, "UK " + word.substr(0, 100));
    return 0;
}

// Makes the changes that the "Ftn-" lines only noted. Call it once it is settled whether the mail
// is proven. The list is emptied on both ways out, so a second call cannot apply the same wishes
// again.
void decode_apply_node_changes(MailDecodeState* s) {
    if (s->pending.empty()) return;
    // Indexed by PendingNodeChange::Kind, so the order of the names must follow the order of that
    // enum.
    static const char* const names[] = {"Auth", "Crypt", "Freq", "Encoding", "Encodings"};
    // Without proof, or without a configured mail sender, each wish is logged as refused and
    // dropped, and the node stays as it is.
    if (!s->proven || !configured_mail_sender(s)) {
        for (const PendingNodeChange& p : s->pending)
            log_write(LOG_ERROR, main_message(882), names[p.kind], s->sender ? s->sender->name.c_str() : "");
        s->pending.clear();
        return;
    }
    NodeMailSettings m = *s->sender->send.mail_send();
    bool changed = false;
    for (const PendingNodeChange& p : s->pending) {
        // Read anew for each entry, because an earlier entry may have changed the features
        // already.
        uint8_t features = m.features();
        switch (p.kind) {
        case PendingNodeChange::AUTH:
        case PendingNodeChange::CRYPT:
        case PendingNodeChange::FREQ: {
            // The kind is also the bit number in the features: CRYPT is 1 and gives 0x02, the bit
            // the "Crypt:" line tests. With features 0x03, CRYPT off leaves 0x01. A new enum order
            // would switch the wrong features.
            uint8_t bit = uint8_t(1u << p.kind);
            if (bool(features & bit) == p.on) break;
            m.set_features(p.on ? uint8_t(features | bit) : uint8_t(features & ~bit));
            if (!p.on) log_write(LOG_STEP, main_message(245), names[p.kind]);
            changed = true;
            break;
        }
        case PendingNodeChange::ENCODING_UU:
            if (m.encoding() != 0) break;
            m.set_encoding(1);
            // Going over to encoding 1 also takes back bit 0x08, which OTHER_ENCODINGS sets. An
            // OTHER_ENCODINGS entry later in the list sets it again.
            m.set_features(uint8_t(features & ~0x08));
            log_write(LOG_STEP, "%s", main_message(247));
            changed = true;
            break;
        case PendingNodeChange::OTHER_ENCODINGS:
            if (features & 0x08) break;
            m.set_features(uint8_t(features | 0x08));
            changed = true;
            break;
        }
    }
    // The record is marked only when a value really differed, so a mail that repeats known
    // settings does not mark the node as changed.
    if (changed) {
        m.set_record_changed(1);
        s->sender->mark_changed(SUB_SEND);
    }
    s->pending.clear();
}

// ---- netmail of the transport readers

namespace {

// The collection packet is P2K when its header says so: the kind the configuration gave it when it
// was started.
bool p2k_packet(BufferedFile* packet) {
    // The place in the packet is kept and restored, since the caller goes on writing there. A
    // packet shorter than three bytes counts as not P2K.
    int64_t at = file_tell(packet);
    uint8_t head[3] = {};
    bool p2k = file_seek(packet, 0, 0) >= 0 && file_read(head, 1, 3, packet) == 3 && memcmp(head, "P2K", 3) == 0;
    file_seek(packet, at, 0);
    return p2k;
}

} // namespace

// Writes one netmail, either into the collection packet of the running pickup or as a new message
// file. The body stays the caller's to close. Returns 0 when no message file could be made or when
// writing the header or the body failed.
int decode_write_netmail(MailDecodeState* s, BufferedFile* body, const char* from, const char* to,
                         const char* subject, const char* date, uint32_t attributes, const FtnAddress* origin,
                         const FtnAddress* destination, const char* kludges) {
    (void)kludges;
    BufferedFile* packet = s->pickup ? s->pickup->packet : nullptr;
    int form = FORM_MSG;
    BufferedFile* out = nullptr;
    uint32_t number = 0;
    if (packet && g_config.collect_fetched_netmail()) {
        out = packet;
        // A P2K message takes its kludges from the text; REPLYADDR it leaves out.
        form = p2k_packet(packet) ? FORM_P2K : FORM_PACKED;
    } else {
        out = netmail_create_next(&number);
        if (!out) return 0;
    }
    // The body is copied from its start, wherever the caller left the position.
    file_seek(body, 0, 0);
    // The body is copied only after the header was written. The attributes go in by address, but
    // of this function's own copy, so the caller's value does not change.
    int ok = msg_write_header_if(1, form, out, from, to, &attributes, subject, date, origin, destination, nullptr) &&
             msg_copy_body(body, out, form, 1);
    // Only a message file made here is closed. The packet belongs to the pickup and stays open for
    // the next netmail.
    if (form == FORM_MSG) {
        file_close(out);
        log_write(LOG_STEP, main_message(581), number);
    } else {
        log_write(LOG_STEP, "%s", main_message(582));
    }
    if (s->pickup) s->pickup->flags |= 1;
    return ok;
}

namespace {

// A temporary file for a decoded netmail text, 0600.
BufferedFile* netmail_temp(std::string* path) {
    // On success the caller owns the file and must both close it and delete it by the path. When
    // opening fails, the name already made is deleted here.
    if (make_temp_name(*path, g_config.temp_dir()) < 0) return nullptr;
    chmod(path->c_str(), 0600);
    BufferedFile* f = file_open(path->c_str(), "+bCs");
    if (!f) file_delete(path->c_str());
    return f;
}

// All four parts must match: with only 1:2/3 among the akas, the point 1:2/3.4 is not ours. Both
// netmail readers decide on the transit attribute with this.
bool own_address(const FtnAddress& a) {
    for (const FtnAddress& own : g_config.akas)
        if (own.zone == a.zone && own.net == a.net && own.node == a.node && own.point == a.point) return true;
    return false;
}

// The subject of a netmail part: unless a file attach, only the text after its last backslash.
std::string netmail_subject(const std::string& subject, uint32_t attributes) {
    // In a file attach the subject names the file, so its path must stay whole. Otherwise
    // "C:\OUT\A.ZIP" becomes "A.ZIP".
    if (attributes & ATTR_FILE) return subject;
    size_t b = subject.find_last_of('\\');
    return b == std::string::npos ? subject : subject.substr(b + 1);
}

// Decodes the netmail part that follows into a text with CR line ends; 1 decoded.
int decode_netmail_part(BufferedFile* file, char* line, MailDecodeState* s, BufferedFile* out, uint32_t* crc) {
    PartChecks checks;
    int ok = decode_transport_part(file, line, s, out, &checks, CODEC_OPEN);
    // The CRC is handed out even when decoding failed, so look at the return value first.
    if (crc) *crc = checks.crc;
    return ok;
}

void text_for_netmail(BufferedFile* temp) {
    // The decoded text may hold NUL bytes and kludge marks: both are made harmless.
    file_seek(temp, 0, 0);
    std::string raw, clean;
    char buffer[8192];
    size_t n;
    // Reading stops once about 64 MB are held, which bounds the memory used. Text beyond that does
    // not reach the netmail.
    while ((n = file_read(buffer, 1, sizeof buffer, temp)) > 0 && raw.size() < (64u << 20))
        raw.append(buffer, n);
    bool line_start = true, after_cr = false;
    ftn_text_append(clean, raw.data(), raw.size(), line_start, after_cr);
    // The cleaned text replaces the old one in the same file. The file is emptied first, since a
    // shorter text would otherwise leave the end of the old one behind it.
    file_seek(temp, 0, 0);
    file_truncate(temp, 0);
    file_write(clean.data(), 1, clean.size(), temp);
    file_seek(temp, 0, 0);
}

} // namespace

// Reads an "ALLFIX_" message up to its end. The MSG and FILE lines fill local fields and
// s->transfer, and a PART_BEGIN line uses what has been gathered so far. Header lines must
// therefore stand before the part they describe.
void decode_allfix_message(BufferedFile* file, BufferedFile* text, MailDecodeState* s, char* line) {
    (void)text;
    s->run_flags |= RUN_NO_NETMAIL;
    // The style bits are cleared before the new one is set, so that just one receipt style is left
    // in the flags.
    s->transfer.flags = uint8_t((s->transfer.flags & ~TC_STYLE) | RECEIPT_ALLFIX);
    std::string from, to, subject, date, given_name;
    FtnAddress origin{}, destination{};
    uint32_t attributes = 0;
    bool first = true;
    for (;;) {
        // The caller has already read the first line into the buffer, so the first round uses it
        // and reading starts with the second.
        if (!first && !read_part_line(file, line, s)) break;
        first = false;
        // The rest of an overlong line is passed over, so that text from its middle is not taken
        // for a key.
        if (s->line_continued) continue;
        std::string l = line_text(line);
        // Told apart by the characters at fixed positions (counted from 1): a line too short for a
        // position does not match.
        auto at = [&](size_t position, char c) { return l.size() >= position && toupper(uint8_t(l[position - 1])) == c; };
        // The prefix has seven characters, so position 8 tells "ALLFIX_MSG_" from "ALLFIX_FILE_".
        // The telling letter after them stands at position 12 or 13.
        if (l.size() < 8 || strncasecmp(l.c_str(), "ALLFIX_", 7) != 0) continue;
        auto value = [&](const char* key) -> std::string {
            size_t k = strlen(key);
            if (l.size() < k || strncasecmp(l.c_str(), key, k) != 0) return std::string();
            return l.size() > k && l[k] == ' ' ? l.substr(k + 1) : l.substr(k);
        };
        if (at(8, 'M')) {
            // The id is used twice: "AB12-3" is kept whole as the segment id, while the transport
            // id is the "AB12" before the first '-', shared by the parts of one transfer.
            if (at(12, 'I') && l.compare(0, 14, "ALLFIX_MSG_ID:") == 0) {
                std::string id = trimmed(l.c_str() + 14);
                s->segment_id = id.substr(0, 200);
                s->transfer.transport_id = id.substr(0, id.find('-')).substr(0, 200);
            } else if (at(12, 'O') && !value("ALLFIX_MSG_ORIG_ADDRS:").empty()) {
                origin = parse_address(value("ALLFIX_MSG_ORIG_ADDRS:").c_str());
            } else if (at(12, 'D') && at(13, 'E') && !value("ALLFIX_MSG_DEST_ADDRS:").empty()) {
                destination = parse_address(value("ALLFIX_MSG_DEST_ADDRS:").c_str());
            } else if (at(12, 'F') && at(13, 'R')) {
                // The limits of 35 for names, 71 for the subject and 19 for the date are the FTN
                // message fields without their closing NUL.
                from = value("ALLFIX_MSG_FROM:").substr(0, 35);
            } else if (at(12, 'F') && at(13, 'L')) {
                uint32_t flags = uint32_t(strtoul(value("ALLFIX_MSG_FLAGS:").c_str(), nullptr, 10));
                // The flags are a decimal number. Bits 0x0100 and 0x0008 are dropped and 0x0200
                // moves to 0x00100000: 513, which is 0x0201, becomes 0x00100001.
                attributes = flags & ~uint32_t(0x0200 | 0x0108);
                if (flags & 0x0200) attributes |= 0x00100000;
            } else if (at(12, 'T')) {
                to = value("ALLFIX_MSG_TO:").substr(0, 35);
            } else if (at(12, 'S')) {
                subject = value("ALLFIX_MSG_SUBJ:").substr(0, 71);
            } else if (at(12, 'D') && at(13, 'A')) {
                date = value("ALLFIX_MSG_DATE:").substr(0, 19);
            } else if (at(12, 'P') && at(17, 'B')) {
                // A netmail part.
                std::string temp;
                BufferedFile* t = netmail_temp(&temp);
                // Without a temporary file the whole message is given up, and the gateway flag
                // tells the caller that a netmail could not be created.
                if (!t) {
                    log_write(LOG_ERROR, main_message(580), temp.c_str());
                    s->gateway_flags |= GATE_NOT_CREATED;
                    return;
                }
                if (decode_netmail_part(file, line, s, t, nullptr)) {
                    // Transit is worked out from the destination and not taken from the sender's
                    // flags: it is cleared for one of our own addresses and set for any other.
                    uint32_t a = own_address(destination) ? (attributes & ~uint32_t(ATTR_TRANSIT)) : (attributes | ATTR_TRANSIT);
                    text_for_netmail(t);
                    decode_write_netmail(s, t, from.c_str(), to.c_str(), netmail_subject(subject, a).c_str(),
                                         date.c_str(), a, &origin, &destination, nullptr);
                }
                // Reached whether or not the part could be decoded. A failed part gives no netmail
                // and the loop goes on with the next line.
                file_close(t);
                file_delete(temp.c_str());
            }
        } else if (at(8, 'F')) {
            if (at(13, 'N') && l.compare(0, 17, "ALLFIX_FILE_NAME:") == 0) {
                given_name = trimmed(l.c_str() + 17);
                for (char& c : given_name)
                    if (c == '\\') c = '-';
            } else if (at(13, 'P') && at(18, 'C') && l.compare(0, 21, "ALLFIX_FILE_PART_CRC:") == 0) {
                uint32_t v;
                if (hex32(trimmed(l.c_str() + 21), &v)) {
                    // The line carries the complement of the CRC that is compared later:
                    // "FFFF0000" is stored as 0000FFFF.
                    s->transfer.expected_crc = ~v;
                    s->transfer.flags |= TC_HAS_CRC;
                }
            } else if (at(13, 'T') && l.compare(0, 17, "ALLFIX_FILE_TIME:") == 0) {
                uint32_t v = uint32_t(strtoul(trimmed(l.c_str() + 17).c_str(), nullptr, 10));
                // One decimal number holds both DOS words, the date in the upper half. 1344364544
                // is 0x50216000, so the date is 0x5021 and the time 0x6000, noon on 1 January
                // 2020.
                s->file_date = uint16_t(v >> 16);
                s->file_time = uint16_t(v);
            } else if (at(13, 'P') && at(18, 'B') && l.compare(0, 23, "ALLFIX_FILE_PART_BEGIN:") == 0) {
                int part = 0, total = 0;
                if (sscanf(l.c_str() + 23, "%d/%d", &part, &total) != 2 || part <= 0 || total <= 0 || part > total ||
                    total > 0xFFFF) {
                    // Part numbers that cannot be right, such as "3/2", make the file a single
                    // part 1 of 1, where the "Seg:" line of the other style is simply ignored.
                    part = total = 1;
                }
                s->transfer.part = uint32_t(part);
                s->transfer.parts = uint32_t(total);
                if (!s->segment_id.empty() && s->transfer.transport_id.empty()) s->transfer.transport_id = s->segment_id;
                decode_add_manifest(s);
                std::string name = file_safe_name_from(given_name, "attached.a");
                BufferedFile* out = decode_create_file(s, name);
                if (!out) return; // the mail is kept
                PartChecks checks;
                checks.session_password = s->transfer.md5_password.empty() ? nullptr : s->transfer.md5_password.c_str();
                if (!decode_transport_part(file, line, s, out, &checks, CODEC_OPEN)) {
                    // A part that failed to decode leaves nothing behind: the file is closed and
                    // deleted, and the path is cleared so that it no longer names a deleted file.
                    // Reading goes on after it.
                    file_close(out);
                    file_delete(s->transfer.path.c_str());
                    s->transfer.path.clear();
                    continue;
                }
                // The segment mark and the part numbers must be set before decode_finish_file
                // takes the file. The name is cleared after it, so a second file in the same mail
                // does not inherit it.
                if (total > 1) s->run_flags |= RUN_SEGMENT;
                decode_finish_file(s, out, &checks, text);
                given_name.clear();
            }
        }
    }
}

namespace {

// The "Trans-" keys, longer keys of the same beginning first.
const char* const TRANS_KEYS[] = {
    "Msgid",          "From",           "To",           "Subject",       "Date",            "Flags",
    "Envelope",       "Mailer",         "File-Name",    "File-Size",     "File-Crc",        "File-Part-Size",
    "File-Part-Crc",  "File-Part-Begin", "File-Part-End", "File-Part-Total", "File-Part",     "Message-Length",
    "Message-Crc",    "Message-Begin",  "Message-End",  "Receipt",
};

// "name, address": split at the last ", " (or the last blank).
void name_and_address(const std::string& value, std::string* name, std::string* address) {
    // "Sysop, 1:2/3" gives "Sysop" and "1:2/3". Taking the last comma lets a name hold commas
    // itself. With neither comma nor blank the whole value is the name and the address is empty.
    size_t comma = value.rfind(',');
    size_t cut = comma != std::string::npos ? comma : value.rfind(' ');
    if (cut == std::string::npos) {
        *name = value;
        address->clear();
        return;
    }
    *name = trimmed(value.substr(0, cut).c_str());
    *address = trimmed(value.c_str() + cut + 1);
}

// The "Trans-Envelope" value against the one the sender computed for us: only logged, as a peer
// that words its names differently would otherwise lose its files.
void trans_envelope_check(MailDecodeState* s, const std::string* values, const bool* given) {
    // The check needs both an envelope value and a configured mail sender, whose settings hold the
    // password. A value that is not hex ends it without a log line.
    if (!given[6] || !configured_mail_sender(s)) return;
    uint32_t want;
    std::string text = values[6].substr(0, values[6].find(' '));
    if (!hex32(text, &want)) return;
    // A missing field is logged, but the check still runs with an empty text or a size of 0 in its
    // place.
    for (int key : {1, 2, 4, 8, 9}) // From, To, Date, File-Name, File-Size
        if (!given[key]) log_write(LOG_ERROR, main_message(242), TRANS_KEYS[key]);
    NodeMailSettings m = *s->sender->send.mail_send();
    // The tag is a field of fixed size that may be full and have no closing NUL, so its length is
    // bounded.
    std::string password(m.subject_tag(), strnlen(m.subject_tag(), NodeMailSettings::subject_tag_size));
    std::string from_name, from_address, to_name, to_address;
    name_and_address(values[1], &from_name, &from_address);
    name_and_address(values[2], &to_name, &to_address);
    TransferCheckInput in{};
    in.password = password.c_str();
    in.node_name = to_name.c_str(); // the sender's view: we are its node
    in.own_name = from_name.c_str();
    in.node_address = to_address.c_str();
    in.own_address = from_address.c_str();
    in.file_name = values[8].c_str();
    in.file_size = uint32_t(strtoul(values[9].c_str(), nullptr, 10));
    in.file_date = values[4].c_str();
    in.transfer_id = values[0].c_str();
    if (transfer_check_compute(in) != want) log_write(LOG_ERROR, "%s", main_message(243));
    // The copy of the password is wiped after the computation, because in.password points into it
    // until then. Unlike a plain memset, explicit_bzero is not optimised away.
    explicit_bzero(password.data(), password.size());
}

} // namespace

// Reads a "Trans-" message. Netmail is written as soon as its part is decoded, but a file waits in
// s->pending_file until the message ends, because lines after it may still give the part number or
// the total.
void decode_trans_encoding(BufferedFile* file, char* line, MailDecodeState* s, BufferedFile* text) {
    s->run_flags |= RUN_NO_NETMAIL;
    s->transfer.flags = uint8_t((s->transfer.flags & ~TC_STYLE) | RECEIPT_TRANS);
    std::string values[22];
    bool given[22] = {};
    bool started = false;
    bool have_file = false, have_netmail = false;
    uint32_t netmail_number = 0;
    while (read_part_line(file, line, s)) {
        if (s->line_continued) continue;
        std::string l = trimmed(line_text(line).c_str());
        if (strncasecmp(l.c_str(), "Trans-", 6) != 0) continue;
        started = true;
        const char* rest = l.c_str() + 6;
        int key = -1;
        // The place of a key in TRANS_KEYS is its number in values, given, the switch below and
        // trans_envelope_check. A key put in or moved there changes all of them, along with the
        // count of 22.
        for (int i = 0; i < 22; i++) {
            size_t n = strlen(TRANS_KEYS[i]);
            // The key must end here, so "File-Part-Total" is not taken for "File-Part".
            if (strncasecmp(rest, TRANS_KEYS[i], n) == 0 && (rest[n] == ':' || rest[n] == ' ' || rest[n] == 0)) {
                key = i;
                break;
            }
        }
        if (key < 0) continue;
        const char* v = rest + strlen(TRANS_KEYS[key]);
        if (*v == ':') v++;
        std::string value = trimmed(v).substr(0, 400);
        // A repeated key replaces the earlier value. Unknown keys were passed over before this,
        // without an error receipt as in the "Ftn-" style.
        values[key] = value;
        given[key] = true;
        switch (key) {
        case 0: // Msgid
            s->transfer.transport_id = value.substr(0, 200);
            // The segment id grows in steps: Msgid "AB12" gives "AB12-", and File-Part 3 makes it
            // "AB12-3@". A Msgid line after File-Part would set it back, so Msgid has to come
            // first.
            s->segment_id = value.substr(0, 200) + "-";
            break;
        case 8: // File-Name
            for (char& c : values[8])
                if (c == '\\') c = '-';
            break;
        case 10: { // File-Crc
            uint32_t c;
            if (hex32(value, &c)) {
                // This CRC covers the whole file. The CRC expected of the part just decoded comes
                // from File-Part-Crc.
                s->file_crc = c;
                s->whole_crc = c;
                s->whole_crc_given = true;
            }
            break;
        }
        case 12: { // File-Part-Crc
            uint32_t c;
            if (hex32(value, &c)) {
                s->transfer.expected_crc = c;
                s->transfer.flags |= TC_HAS_CRC;
            }
            break;
        }
        case 13: { // File-Part-Begin
            if (s->pending_file) {
                // A second part in one mail: the first is handed on before it.
                BufferedFile* first = s->pending_file;
                // The pointer is cleared before the hand-over, here and at the end of the message,
                // so that the same file cannot be finished twice.
                s->pending_file = nullptr;
                decode_finish_file(s, first, &s->pending_checks, text);
                have_file = false;
            }
            std::string name = given[8] ? file_safe_name_from(values[8], "qorvtx.tmp") : "qorvtx.tmp";
            BufferedFile* out = decode_create_file(s, name);
            if (!out) return;
            // A later part without a name takes the one its first part gave in the store.
            if (!given[8]) s->given_name.clear();
            PartChecks checks;
            checks.session_password = s->transfer.md5_password.empty() ? nullptr : s->transfer.md5_password.c_str();
            if (!decode_transport_part(file, line, s, out, &checks, CODEC_OPEN)) {
                file_close(out);
                file_delete(s->transfer.path.c_str());
                s->transfer.path.clear();
                break;
            }
            s->pending_file = out;
            // The copied checks still point to the text of s->transfer.md5_password, so that
            // string must not change until decode_finish_file has run.
            s->pending_checks = checks;
            have_file = true;
            break;
        }
        case 15: { // File-Part-Total
            long total = strtol(value.c_str(), nullptr, 10);
            // A total outside 1 to 65535 is ignored, but given[15] is set all the same.
            if (total > 0 && total <= 0xFFFF) s->transfer.parts = uint32_t(total);
            break;
        }
        case 16: { // File-Part
            long part = strtol(value.c_str(), nullptr, 10);
            if (part > 0 && part <= 0xFFFF) {
                s->transfer.part = uint32_t(part);
                s->segment_id = values[0].substr(0, 200) + "-" + std::to_string(part) + "@";
            }
            break;
        }
        case 19: { // Message-Begin
            std::string temp;
            BufferedFile* t = netmail_temp(&temp);
            if (!t) {
                log_write(LOG_ERROR, main_message(580), temp.c_str());
                s->gateway_flags |= GATE_NOT_CREATED;
                return;
            }
            uint32_t crc = 0;
            if (decode_netmail_part(file, line, s, t, &crc)) {
                // Three bits of the sender's flags are dropped, and transit is then set from the
                // destination, as in the ALLFIX reader.
                uint32_t flags = uint32_t(strtoul(values[5].c_str(), nullptr, 10)) & ~uint32_t(0x0004 | 0x0008 | 0x0100);
                std::string from_name, from_address, to_name, to_address;
                name_and_address(values[1], &from_name, &from_address);
                name_and_address(values[2], &to_name, &to_address);
                FtnAddress origin = parse_address(from_address.c_str());
                FtnAddress destination = parse_address(to_address.c_str());
                if (own_address(destination)) flags &= ~uint32_t(ATTR_TRANSIT);
                else flags |= ATTR_TRANSIT;
                text_for_netmail(t);
                decode_write_netmail(s, t, from_name.substr(0, 35).c_str(), to_name.substr(0, 35).c_str(),
                                     netmail_subject(values[3], flags).substr(0, 71).c_str(),
                                     values[4].substr(0, 19).c_str(), flags, &origin, &destination, nullptr);
                have_netmail = true;
                netmail_number++;
                uint32_t given_crc;
                // A wrong CRC is only logged, as the netmail is already written. Message-Crc must
                // stand before Message-Begin to be compared at all.
                if (given[18] && hex32(values[18], &given_crc) && given_crc != crc) log_write(LOG_ERROR, "%s", main_message(241));
            }
            file_close(t);
            file_delete(temp.c_str());
            break;
        }
        case 21: // Receipt
            if (s->sender && (s->sender_flags & SENDER_CONFIGURED)) receipt_apply_line(l.c_str(), s->sender);
            break;
        default:
            break;
        }
    }
    (void)started;
    (void)netmail_number;
    // Without a Msgid there is no id to build on: a waiting file is handed on as it is, with no
    // envelope check and no manifest.
    if (!given[0]) {
        if (s->pending_file) {
            BufferedFile* out = s->pending_file;
            s->pending_file = nullptr;
            decode_finish_file(s, out, &s->pending_checks, text);
        }
        return;
    }
    // The envelope is checked for the first part, or for a file that has no part number, and not
    // again for later parts.
    if (s->transfer.part == 1 || !given[16]) trans_envelope_check(s, values, given);
    if (have_file) {
        // The manifest is added while transport_id holds the segment id. A segment then goes back
        // to the plain Msgid: part 2 of "AB12" is "AB12-2@" in this step and "AB12" when the file
        // is finished.
        s->transfer.transport_id = s->segment_id;
        decode_add_manifest(s);
        // A numbered part is a segment unless the total says it is the only one: the writer names the
        // total in the last part alone. The store keeps the segments under the transfer's id.
        if (s->transfer.parts > 1 || (given[16] && !given[15])) {
            if (!given[15]) s->transfer.parts = 0; // not known yet
            s->run_flags |= RUN_SEGMENT;
            s->transfer.transport_id = values[0].substr(0, 200);
        }
        BufferedFile* out = s->pending_file;
        s->pending_file = nullptr;
        if (out) decode_finish_file(s, out, &s->pending_checks, text);
    } else if (have_netmail) {
        // A message with netmail alone counts as one part, so "AB12-" becomes "AB12-1@" and gets
        // its manifest as well.
        s->transfer.transport_id = s->segment_id + "1@";
        s->transfer.parts = 1;
        decode_add_manifest(s);
    }
}
