// The block decoder of uuencoded, XX, "Tav encoding:" and "section" blocks, and the hand-over of
// every decoded file: proof of the sender, manifest check, partial store or received-file handling.
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_internal.h"

#include "core/config/config.h"
#include "core/crypto/md5.h"
#include "core/file/safe_name.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/queue/received.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

std::string line_text(const char* line) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    return std::string(line, n);
}

// The file name a block's first line gives: "begin 644 name" the word after the mode, "Tav
// encoding: name" the rest.
std::string block_name(const char* line, int mode) {
    std::string l = line_text(line);
    if (mode == SECTION_OWN) {
        std::string n = l.size() > 14 ? l.substr(14) : "";
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
            n.pop_back();
        return n;
    }
    size_t p = 10;
    while (p < l.size() && l[p] == ' ')
        p++;
    size_t e = l.find_first_of(" \t", p);
    return p < l.size() ? l.substr(p, e == std::string::npos ? std::string::npos : e - p) : "";
}

int codec_of(int mode) {
    switch (mode) {
    case SECTION_UU:
        return CODEC_OPEN;
    case SECTION_XX:
        return CODEC_XX;
    case SECTION_OWN:
        return CODEC_RADIX85;
    default:
        return CODEC_UU | CODEC_BLANK_ENDS;
    }
}

// Inside a multipart or a window the block must not run past the end of its part: its lines up to
// its end line are copied into a temporary file that the block decoder reads instead. first, when
// given, is a line already read that belongs to the block.
BufferedFile* bounded_block(BufferedFile* file, char* line, MailDecodeState* s, std::string* temp, int mode,
                            const std::string* first) {
    if (make_temp_name(*temp, g_config.work_dir()) < 0) return nullptr;
    chmod(temp->c_str(), 0600);
    BufferedFile* t = file_open(temp->c_str(), "+bCs");
    if (!t) {
        file_delete(temp->c_str());
        temp->clear();
        return nullptr;
    }
    auto ends_block = [&](const std::string& l) {
        return strcasecmp(l.c_str(), "end") == 0 || (mode == SECTION_SPLIT && l.empty()) ||
               (mode == SECTION_OWN && !l.empty() && l[0] == ':');
    };
    bool done = false;
    if (first) {
        file_write(first->data(), 1, first->size(), t);
        done = ends_block(line_text(first->c_str()));
    }
    while (!done && mime_next_line(file, line, s) == 1) {
        file_write(line, 1, strlen(line), t);
        if (!s->line_continued && ends_block(line_text(line))) break;
    }
    file_seek(t, 0, 0);
    return t;
}

void note(MailDecodeState* s, BufferedFile* text, uint32_t message, const char* a, const char* b = nullptr) {
    char out[1200];
    snprintf(out, sizeof out, main_message(message), a, b ? b : "");
    decode_text_line(s, text, out);
}

} // namespace

BufferedFile* decode_create_file(MailDecodeState* s, const std::string& name) {
    std::string path = s->inbound + name;
    // A large buffer: a decoded file is written in few calls.
    BufferedFile* f = file_open(path, "u+b65536Cssb");
    if (!f) {
        log_write(LOG_ERROR, main_message(580), path.c_str());
        s->gateway_flags |= GATE_NOT_CREATED;
        return nullptr;
    }
    s->transfer.path = path;
    s->transfer.name = path.substr(path.find_last_of('/') + 1);
    s->given_name = name;
    return f;
}

void decode_add_manifest(MailDecodeState* s) {
    if (!s->sender || s->transfer.transport_id.empty()) return;
    ManifestRecord r;
    r.set_node_id(s->sender->node_id());
    r.set_crc(s->transfer.expected_crc);
    r.id = s->transfer.transport_id;
    r.set_id_length(uint8_t(std::min<size_t>(r.id.size(), 255)));
    manifest_add_record(&r);
}

namespace {

// The transfer's per-file values go after each file; the node and the password stay.
void reset_transfer(MailDecodeState* s) {
    TransferContext fresh;
    fresh.node = s->transfer.node;
    fresh.md5_password = s->transfer.md5_password;
    fresh.report_entry = s->transfer.report_entry;
    s->transfer = fresh;
    s->run_flags &= uint8_t(~RUN_SEGMENT);
    s->auth_digest.clear();
    s->ftn_file_name.clear();
    s->segment_id.clear();
    s->segment_crc_given = false;
    s->given_name.clear();
    s->whole_crc_given = false;
}

bool digest_matches(const std::string& hex, const uint8_t digest[16]) {
    uint8_t given[16];
    return hex.size() == 32 && hex_to_digest(given, hex.c_str()) && memcmp(given, digest, 16) == 0;
}

} // namespace

int decode_finish_file(MailDecodeState* s, BufferedFile* out, PartChecks* checks, BufferedFile* text) {
    (void)text;
    TransferContext& t = s->transfer;
    int64_t size = file_size(out);
    bool failed = file_close(out) != 0 || size < 0;
    if (failed) {
        log_write(LOG_ERROR, main_message(580), t.path.c_str());
        file_delete(t.path.c_str());
        s->gateway_flags |= GATE_NOT_CREATED;
        reset_transfer(s);
        return 0;
    }
    t.size = uint32_t(size);
    t.crc = checks->crc;
    md5_final(t.md5, &checks->md5);
    // Proof: deciphered with the node's key and its CRC-32 as announced, or the keyed digest.
    bool crc_given = t.flags & TC_HAS_CRC;
    if ((s->sender_flags & SENDER_CIPHER) && crc_given && t.expected_crc == t.crc) s->proven = true;
    if (!t.md5_password.empty() && digest_matches(s->auth_digest, t.md5)) s->proven = true;
    if (s->file_date || s->file_time) file_set_dos_time(t.path.c_str(), s->file_date, s->file_time);
    if ((s->run_flags & RUN_CHECK_MANIFEST) && !manifest_check_file(&t)) {
        file_delete(t.path.c_str());
        reset_transfer(s);
        return 0;
    }
    NodeRecord* sender = s->sender;
    bool protected_sender = sender && sender->is_protected() && (s->sender_flags & SENDER_CONFIGURED);
    // An unproven mail that names a protected node is handled as from a stranger: nothing of it is
    // unpacked into the secure inbound or answered as that node's.
    NodeRecord* trusted = protected_sender && !s->proven ? nullptr : sender;
    bool segment = (s->run_flags & RUN_SEGMENT) || t.parts > 1;
    if (segment) {
        const DecodeHooks& hooks = decode_hooks();
        t.node = trusted ? trusted : sender;
        // The store checks the joined file against the whole file's values as they were sent.
        t.name = s->given_name;
        t.flags &= uint8_t(~(TC_HAS_CRC | TC_HAS_MD5));
        if (s->whole_crc_given) {
            t.expected_crc = s->whole_crc;
            t.flags |= TC_HAS_CRC;
        }
        if (s->auth_digest.size() == 32 && hex_to_digest(t.md5, s->auth_digest.c_str())) t.flags |= TC_HAS_MD5;
        if (!hooks.store_segment || !hooks.store_segment(s, &t)) {
            // A segment is no file of its own: without the store that takes it, the mail stays for
            // a later pickup.
            file_delete(t.path.c_str());
            s->gateway_flags |= GATE_NOT_CREATED;
            reset_transfer(s);
            return 0;
        }
        if (s->history) s->history->set_received(s->history->received() + t.size);
        s->file_count++;
        reset_transfer(s);
        return 1;
    }
    if (protected_sender && s->proven && !s->secure_inbound.empty() && s->secure_inbound != s->inbound) {
        std::string target = s->secure_inbound + t.name;
        if (file_move_or_copy(t.path.c_str(), target) == 1) {
            t.path = target;
            t.name = target.substr(target.find_last_of('/') + 1);
        }
    }
    log_write(LOG_FILES, main_message(240), t.name.c_str(), (unsigned long)t.size);
    t.node = trusted;
    int flags = RECEIVED_UNPACK_AND_COUNT;
    if (s->sender_flags & SENDER_FILTER_NOTICES) flags |= RECEIVED_FILTER_NOTICES;
    if (s->gateway_flags & GATE_GATEWAY) flags |= RECEIVED_NO_DUPE_TEST;
    std::string path = t.path;
    int kept = handle_received_file(&t, flags);
    if (s->history) s->history->set_received(s->history->received() + t.size);
    if (kept && (s->gateway_flags & GATE_GATEWAY)) s->stored_paths.push_back(path);
    s->file_count++;
    reset_transfer(s);
    return 1;
}

int decode_section_encoding(MailDecodeState* s, BufferedFile* file, int mode, char* line, BufferedFile* text) {
    std::string given;
    bool split = mode == SECTION_SPLIT;
    if (split) {
        given = s->section_name;
        // The section line and the lines before the data ("begin", blank lines) go to the text.
        decode_text_line(s, text, line);
        for (;;) {
            int r = mime_next_line(file, line, s);
            if (r != 1) return 0;
            if (line[0] == 'b' || line[0] == ' ' || line[0] == '\r' || line[0] == '\n') {
                decode_text_line(s, text, line);
                continue;
            }
            break;
        }
    } else {
        given = block_name(line, mode);
    }
    std::string name = file_safe_name_from(given, "attached.a");
    uint8_t gate_mode = s->gateway_flags & GATE_MODE;
    std::string first_line = line; // a section's first data line, already read
    std::string temp;
    BufferedFile* in = file;
    if (split || !s->boundaries.empty() || s->window_length > 0) {
        in = bounded_block(file, line, s, &temp, mode, split ? &first_line : nullptr);
        if (!in) return 0;
        // The decoder reads the block's lines itself; line holds where it starts.
        snprintf(line, PART_LINE_MAX + 1, "%s", split ? "" : first_line.c_str());
    }
    if (gate_mode == 2) {
        // Not stored: the data are read over (a bounded block was read with its copy).
        if (in == file)
            while (mime_next_line(file, line, s) == 1)
                if (!s->line_continued && strcasecmp(line_text(line).c_str(), "end") == 0) break;
        note(s, text, 608, name.c_str());
        if (in != file) file_close(in);
        if (!temp.empty()) file_delete(temp.c_str());
        return 0;
    }
    BufferedFile* out = decode_create_file(s, name);
    if (!out) {
        if (in != file) file_close(in);
        if (!temp.empty()) file_delete(temp.c_str());
        return 0;
    }
    PartChecks checks;
    checks.session_password = s->transfer.md5_password.empty() ? nullptr : s->transfer.md5_password.c_str();
    const char* table = s->table.size() >= 64 ? s->table.c_str() : nullptr;
    std::string first = line_text(first_line.c_str());
    StreamCipher* cipher = (s->sender_flags & SENDER_CIPHER) ? &s->cipher : nullptr;
    int ok = decode_allfix_part(line, in, out, codec_of(mode), &checks, cipher, table);
    bool last = strcasecmp(line_text(line).c_str(), "end") == 0;
    if (in != file) file_close(in);
    if (!temp.empty()) file_delete(temp.c_str());
    if (!ok) {
        file_close(out);
        file_delete(s->transfer.path.c_str());
        note(s, text, 239, name.c_str(), first.c_str());
        s->transfer.path.clear();
        return 0;
    }
    if (split) {
        if (last) s->transfer.parts = s->transfer.part;
        if (s->transfer.parts != 1) s->run_flags |= RUN_SEGMENT;
    }
    return decode_finish_file(s, out, &checks, text);
}

int decode_transport_part(BufferedFile* file, char* line, MailDecodeState* s, BufferedFile* out, PartChecks* checks,
                          int code) {
    // The part's lines up to its end line, so that no decoder reads past it; the end lines of the
    // styles become the "end" the decoder knows (base64 ends with the copy).
    static const char* const ends[] = {"end", "ALLFIX_MSG_PART_END", "ALLFIX_FILE_PART_END", "Trans-File-Part-End",
                                       "Trans-Message-End"};
    std::string temp;
    if (make_temp_name(temp, g_config.work_dir()) < 0) return 0;
    chmod(temp.c_str(), 0600);
    BufferedFile* t = file_open(temp.c_str(), "+bCs");
    if (!t) {
        file_delete(temp.c_str());
        return 0;
    }
    while (mime_next_line(file, line, s) == 1) {
        if (!s->line_continued) {
            std::string l = line_text(line);
            while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
                l.pop_back();
            bool end = false;
            for (const char* e : ends)
                end = end || strcasecmp(l.c_str(), e) == 0;
            if (end) {
                if (code != CODEC_BASE64) file_write("end\n", 1, 4, t);
                break;
            }
        }
        file_write(line, 1, strlen(line), t);
    }
    file_seek(t, 0, 0);
    line[0] = 0;
    StreamCipher* cipher = (s->sender_flags & SENDER_CIPHER) ? &s->cipher : nullptr;
    int ok = decode_allfix_part(line, t, out, code, checks, cipher, nullptr);
    file_close(t);
    file_delete(temp.c_str());
    return ok;
}
