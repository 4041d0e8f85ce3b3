// Alphabets, the line encoder of files sent by mail and the part decoders.
#include "mail/mime/codecs.h"

#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

const char base64_alphabet[67] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-";
const char uu_alphabet[66] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ ";
const char xx_alphabet[65] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char radix86_alphabet[87] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789<>{}[]()\\/!@#$%^&*_=|?\";";
const char radix85_alphabet[86] = "1234567890!@#$%^&*()abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ<>{}[],=_+/\\?";

namespace {

const uint8_t NOT_IN = 0xFF;

// Digit value of every character, NOT_IN for characters outside the alphabet.
struct Reverse {
    uint8_t value[256];
};

Reverse reverse_of(const char* alphabet, size_t size) {
    Reverse r;
    memset(r.value, NOT_IN, sizeof r.value);
    for (size_t i = 0; i < size; i++) r.value[uint8_t(alphabet[i])] = uint8_t(i);
    return r;
}

const Reverse rev_base64 = reverse_of(base64_alphabet, 66);
const Reverse rev_uu = [] {
    Reverse r = reverse_of(uu_alphabet, 65);
    r.value[uint8_t(' ')] = 0; // a blank is read as 0
    return r;
}();
const Reverse rev_xx = reverse_of(xx_alphabet, 64);
const Reverse rev_86 = reverse_of(radix86_alphabet, 86);
const Reverse rev_85 = reverse_of(radix85_alphabet, 85);

const uint32_t pow86[4] = {1, 86, 7396, 636056};
const uint64_t pow85[5] = {1, 85, 7225, 614125, 52200625};

enum : size_t { OUTPUT_BATCH = 8192 };

size_t trimmed_length(const char* line) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
    return n;
}

// Decoded bytes on their way out: deciphered, checked and written.
int emit(uint8_t* data, size_t n, BufferedFile* out, PartChecks* checks, StreamCipher* cipher) {
    if (!n) return 1;
    if (cipher) cipher_decrypt(cipher, data, n);
    md5_update(&checks->md5, data, n);
    checks->crc = crc32_update(data, n, checks->crc);
    if (file_write(data, 1, n, out) != n) {
        log_write(LOG_ERROR, "%s", main_message(119));
        return 0;
    }
    return 1;
}

// Two characters for every 12-bit value, so that a group of 3 bytes takes two look-ups.
struct PairTable {
    char pair[4096][2];
};

PairTable pairs_of(const char* alphabet) {
    PairTable t;
    for (int v = 0; v < 4096; v++) {
        t.pair[v][0] = alphabet[v >> 6];
        t.pair[v][1] = alphabet[v & 63];
    }
    return t;
}

const PairTable pairs_base64 = pairs_of(base64_alphabet);
const PairTable pairs_uu = pairs_of(uu_alphabet);
const PairTable pairs_xx = pairs_of(xx_alphabet);

// Writes the groups of n bytes at o and returns the end. An incomplete last group is filled up to 4
// characters with pad (base64 "=", XX its zero digit, the form uudeview reads); pad 0 writes only the
// characters that carry data (UU).
char* encode_groups3(char* o, const uint8_t* p, size_t n, const char* alphabet, const PairTable& t, char pad) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        memcpy(o, t.pair[v >> 12], 2);
        memcpy(o + 2, t.pair[v & 0xFFF], 2);
    }
    if (i == n) return o;
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (i + 1 < n) *o++ = alphabet[(v >> 6) & 63];
    else if (pad) *o++ = pad;
    if (pad) *o++ = pad;
    return o;
}

void append_end_mark(std::string& s, unsigned filler, const char* tail) {
    char mark[16];
    snprintf(mark, sizeof mark, ":%u%s", filler, tail);
    s += mark;
}

void encode_radix86(std::string& s, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        for (int d = 0; d < 4; d++, v /= 86) s += radix86_alphabet[v % 86];
    }
}

void encode_radix85(std::string& s, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4 && i + k < n; k++) v |= uint32_t(p[i + k]) << (8 * k);
        for (int d = 0; d < 5; d++, v /= 85) s += radix85_alphabet[v % 85];
    }
}

} // namespace

void base64_encode(const void* source, size_t length, char* destination) {
    char* o = encode_groups3(destination, static_cast<const uint8_t*>(source), length, base64_alphabet, pairs_base64, '=');
    *o = '\0';
}

void base64_decode(const char** cursor, uint8_t** output) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*cursor);
    uint8_t* o = *output;
    const uint8_t* v = rev_base64.value;
    for (;;) {
        // Whole groups of data characters (no end mark, nothing outside) go four at a time.
        uint8_t a = v[p[0]];
        if (a < 64) {
            uint8_t b = v[p[1]];
            if (b < 64) {
                uint8_t c = v[p[2]];
                if (c < 64) {
                    uint8_t d = v[p[3]];
                    if (d < 64) {
                        uint32_t x = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
                        o[0] = uint8_t(x >> 16);
                        o[1] = uint8_t(x >> 8);
                        o[2] = uint8_t(x);
                        o += 3;
                        p += 4;
                        continue;
                    }
                }
            }
        }
        // A group that stops early: count its data characters and see what stops it.
        uint32_t x = 0;
        int n = 0;
        while (n < 4 && v[*p] < 64) x = x << 6 | v[*p++], n++;
        if (v[*p] == NOT_IN) break; // any other end drops the incomplete group
        p++;                        // "=" or "-"
        if (n == 2) *o++ = uint8_t(x >> 4);
        if (n == 3) {
            *o++ = uint8_t(x >> 10);
            *o++ = uint8_t(x >> 2);
        }
        *o = 0;
        while (v[*p] != NOT_IN) p++;
        break;
    }
    *cursor = reinterpret_cast<const char*>(p);
    *output = o;
}

int encode_part_lines(const uint8_t* block, size_t length, PartEncoder* e) {
    std::string s;
    uint32_t lines = 0;
    bool segment_ends = false;
    if (e->bytes_left >= length) {
        e->bytes_left -= uint32_t(length);
        segment_ends = e->bytes_left == 0;
    } else {
        e->bytes_left = 0;
        segment_ends = true;
    }
    switch (e->alphabet) {
    case CODEC_OPEN:
        for (size_t i = 0; i < length; i++) {
            if (block[i] != '\r' && block[i] != '\n') continue;
            lines++;
            if (i + 1 < length && (block[i + 1] == '\r' || block[i + 1] == '\n') && block[i + 1] != block[i]) i++;
        }
        s.assign(reinterpret_cast<const char*>(block), length);
        break;
    case CODEC_BASE64:
    case CODEC_UU:
    case CODEC_XX:
    {
        const char* alphabet = e->alphabet == CODEC_BASE64 ? base64_alphabet : e->alphabet == CODEC_UU ? uu_alphabet : xx_alphabet;
        const PairTable& t = e->alphabet == CODEC_BASE64 ? pairs_base64 : e->alphabet == CODEC_UU ? pairs_uu : pairs_xx;
        char pad = e->alphabet == CODEC_BASE64 ? '=' : e->alphabet == CODEC_XX ? xx_alphabet[0] : 0;
        s.resize((length / 45 + 1) * 62);
        char* o = s.data();
        for (size_t i = 0; i < length; i += 45) {
            size_t n = std::min<size_t>(45, length - i);
            if (e->alphabet != CODEC_BASE64) *o++ = alphabet[n];
            o = encode_groups3(o, block + i, n, alphabet, t, pad);
            *o++ = '\n';
            lines++;
        }
        s.resize(size_t(o - s.data()));
        break;
    }
    case CODEC_RADIX86: {
        for (size_t i = 0; i < length; i += 51) {
            size_t n = std::min<size_t>(51, length - i);
            encode_radix86(s, block + i, n);
            if (n == 51) s += '\n', lines++;
        }
        if (segment_ends) {
            // An empty segment has a whole group of filler.
            unsigned filler = length == 0 ? 3 : unsigned(length % 3 ? 3 - length % 3 : 0);
            append_end_mark(s, filler, "++\n");
            lines++;
        }
        break;
    }
    case CODEC_RADIX85: {
        for (size_t i = 0; i < length;) {
            size_t n = std::min<size_t>(60, length - i);
            // The end mark's line stays within a full line: a last line of 57 to 59 bytes is cut after 56.
            if (segment_ends && n > 56 && n < 60) n = 56;
            encode_radix85(s, block + i, n);
            i += n;
            if (n == 60 || (segment_ends && i < length)) s += '\n', lines++;
        }
        if (segment_ends) {
            append_end_mark(s, unsigned(length % 4 ? 4 - length % 4 : 0), "\n");
            lines++;
        }
        break;
    }
    default:
        return 1;
    }
    if (!s.empty() && (!e->text || file_write(s.data(), 1, s.size(), e->text) != s.size())) {
        log_write(LOG_ERROR, "%s", main_message(41));
        return 1;
    }
    e->line_count += lines;
    return 0;
}

int decode_radix86_part(BufferedFile* in, BufferedFile* out, char* line, PartChecks* checks, StreamCipher* cipher) {
    uint8_t pending[3];
    bool have_pending = false;
    uint64_t value = 0;
    int digits = 0;
    uint8_t bytes[PART_LINE_MAX + 3];
    for (;;) {
        if (!file_read_line(line, PART_LINE_MAX + 1, in) || (strlen(line) >= 6 && line[5] == '-')) {
            log_write(LOG_ERROR, "%s", main_message(38));
            return 0;
        }
        size_t length = trimmed_length(line), n = 0;
        bool done = false;
        for (size_t i = 0; i < length; i++) {
            uint8_t v = rev_86.value[uint8_t(line[i])];
            if (v == NOT_IN) {
                if (line[i] != ':') break;
                int filler = line[i + 1] - '0';
                // The mark must close a whole group and name 0 to 3 filler bytes of it.
                if (filler < 0 || filler > 3 || digits != 0 || (!have_pending && filler != 3)) {
                    log_write(LOG_ERROR, "%s", main_message(38));
                    return 0;
                }
                for (int k = 0; have_pending && k < 3 - filler; k++) bytes[n++] = pending[k];
                done = true;
                break;
            }
            value += v * uint64_t(pow86[digits++]);
            if (digits < 4) continue;
            if (value > 0xFFFFFF) {
                log_write(LOG_ERROR, "%s", main_message(38));
                return 0;
            }
            if (have_pending) memcpy(bytes + n, pending, 3), n += 3;
            pending[0] = uint8_t(value >> 16);
            pending[1] = uint8_t(value >> 8);
            pending[2] = uint8_t(value);
            have_pending = true;
            value = 0;
            digits = 0;
        }
        if (!emit(bytes, n, out, checks, cipher)) return 0;
        if (done) return 1;
    }
}

int decode_radix85_part(BufferedFile* in, BufferedFile* out, char* line, PartChecks* checks, StreamCipher* cipher) {
    uint8_t pending[4];
    bool have_pending = false;
    uint64_t value = 0;
    int digits = 0;
    uint8_t bytes[PART_LINE_MAX + 4];
    for (;;) {
        if (!file_read_line(line, PART_LINE_MAX + 1, in)) {
            log_write(LOG_ERROR, "%s", main_message(39));
            return 0;
        }
        size_t length = trimmed_length(line), n = 0;
        bool done = false;
        for (size_t i = 0; i < length; i++) {
            uint8_t v = rev_85.value[uint8_t(line[i])];
            if (v == NOT_IN) {
                int filler = line[i] == ':' ? line[i + 1] - '0' : -1;
                if (filler < 0 || filler > 3 || digits != 0 || (!have_pending && filler != 0)) {
                    log_write(LOG_ERROR, "%s", main_message(39));
                    return 0;
                }
                for (int k = 0; have_pending && k < 4 - filler; k++) bytes[n++] = pending[k];
                done = true;
                break;
            }
            value += v * pow85[digits++];
            if (digits < 5) continue;
            if (value > 0xFFFFFFFF) {
                log_write(LOG_ERROR, "%s", main_message(39));
                return 0;
            }
            if (have_pending) memcpy(bytes + n, pending, 4), n += 4;
            for (int k = 0; k < 4; k++) pending[k] = uint8_t(value >> (8 * k));
            have_pending = true;
            value = 0;
            digits = 0;
        }
        if (!emit(bytes, n, out, checks, cipher)) return 0;
        if (done) return 1;
    }
}

namespace {

// The own alphabets carry no length character: a first data line of them is told by its shape, a
// line as the encoder ends it before the last (68 characters of the 86-symbol alphabet, 75 of the
// 85-symbol one, or 70 where its last block was cut) or a last line ending in the end mark (":d++"
// for the 86-symbol alphabet, ":d" for the 85-symbol one). CODEC_OPEN when it has neither.
int own_alphabet_of(const char* line, size_t length) {
    auto all_in = [&](const Reverse& r, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (r.value[uint8_t(line[i])] == NOT_IN) return false;
        return true;
    };
    auto filler = [](char c) { return c >= '0' && c <= '3'; };
    if (length == 68 && all_in(rev_86, length)) return CODEC_RADIX86;
    if ((length == 75 || length == 70) && all_in(rev_85, length)) return CODEC_RADIX85;
    if (length >= 4 && line[length - 4] == ':' && filler(line[length - 3]) && line[length - 2] == '+' &&
        line[length - 1] == '+' && all_in(rev_86, length - 4))
        return CODEC_RADIX86;
    if (length >= 2 && line[length - 2] == ':' && filler(line[length - 1]) && all_in(rev_85, length - 2))
        return CODEC_RADIX85;
    return CODEC_OPEN;
}

} // namespace

int decode_allfix_part(char* line, BufferedFile* in, BufferedFile* out, int code, PartChecks* checks,
                       StreamCipher* cipher, const char* custom) {
    bool allfix_ends = strncasecmp(line, "ALLFIX_", 7) == 0;
    checks->crc = 0xFFFFFFFF;
    md5_init(&checks->md5);
    if (checks->session_password && *checks->session_password)
        md5_update(&checks->md5, checks->session_password, strlen(checks->session_password));
    int kind = code == CODEC_OPEN ? CODEC_OPEN : code & 0x7F;
    bool blank_ends = code != CODEC_OPEN && (code & CODEC_BLANK_ENDS);
    if (kind == CODEC_RADIX86) return decode_radix86_part(in, out, line, checks, cipher);
    if (kind == CODEC_RADIX85) return decode_radix85_part(in, out, line, checks, cipher);
    if (kind > CODEC_RADIX85) return 0;

    Reverse rev_custom = custom && strlen(custom) >= 64 ? reverse_of(custom, 64) : rev_xx;
    const uint8_t* rev = kind == CODEC_UU ? rev_uu.value : kind == CODEC_XX ? rev_custom.value : nullptr;
    std::vector<uint8_t> batch(OUTPUT_BATCH);
    size_t used = 0;
    uint32_t group = 0; // base64: the bits of a group that a line end cut
    int group_chars = 0;
    for (;;) {
        if (used + PART_LINE_MAX > OUTPUT_BATCH) {
            if (!emit(batch.data(), used, out, checks, cipher)) return 0;
            used = 0;
        }
        int64_t line_at = kind == CODEC_OPEN ? file_tell(in) : 0;
        if (!file_read_line(line, PART_LINE_MAX + 1, in)) {
            if (kind == CODEC_BASE64) break;
            log_write(LOG_ERROR, "%s", main_message(38));
            return 0;
        }
        size_t length = trimmed_length(line);
        if (kind == CODEC_UU && blank_ends && (length == 0 || line[0] == ' ')) break;
        if (kind == CODEC_BASE64) {
            for (size_t i = 0; i < length; i++) {
                uint8_t v = rev_base64.value[uint8_t(line[i])];
                if (v == NOT_IN) continue;
                if (v >= 64) {
                    if (group_chars >= 2) batch[used++] = uint8_t(group >> (group_chars == 2 ? 4 : 10));
                    if (group_chars == 3) batch[used++] = uint8_t(group >> 2);
                    group = 0;
                    group_chars = 0;
                    break;
                }
                group = group << 6 | v;
                if (++group_chars < 4) continue;
                batch[used++] = uint8_t(group >> 16);
                batch[used++] = uint8_t(group >> 8);
                batch[used++] = uint8_t(group);
                group = 0;
                group_chars = 0;
            }
            continue;
        }
        if (length == 0) continue;
        if (kind == CODEC_OPEN) {
            // The length character of the first line against the bytes its characters carry. An encoder
            // that pads the last group writes up to two bytes' worth more than the count.
            size_t n = (length - 1) * 3 / 4;
            auto fits = [&](const uint8_t* table) {
                uint8_t v = table[uint8_t(line[0])];
                return v != NOT_IN && v <= n && size_t(v) + 2 >= n;
            };
            // A line of the 86- or 85-symbol alphabet that is no whole UU or XX line goes to its own
            // decoder, from its start.
            auto whole = [&](const uint8_t* table) {
                if (!fits(table)) return false;
                for (size_t i = 1; i < length; i++)
                    if (table[uint8_t(line[i])] == NOT_IN) return false;
                return true;
            };
            int own = own_alphabet_of(line, length);
            if (own != CODEC_OPEN && !whole(rev_xx.value) && !whole(rev_uu.value) &&
                !(custom && strlen(custom) >= 64 && whole(rev_custom.value)) && file_seek(in, line_at, 0) >= 0)
                return own == CODEC_RADIX86 ? decode_radix86_part(in, out, line, checks, cipher)
                                            : decode_radix85_part(in, out, line, checks, cipher);
            if (fits(rev_xx.value)) {
                kind = CODEC_XX, rev = rev_xx.value;
            } else if (custom && strlen(custom) >= 64 && fits(rev_custom.value)) {
                kind = CODEC_XX, rev = rev_custom.value;
            } else {
                if (!fits(rev_uu.value) || line[0] == ' ') log_write(LOG_ERROR, "%s", main_message(40));
                kind = CODEC_UU, rev = rev_uu.value;
            }
        }
        line[length] = '\0';
        // The end lines, looked at only when the first letter could begin one.
        char lead = char(line[0] | 0x20);
        if (lead == 'e' && strcasecmp(line, "end") == 0) break;
        if (allfix_ends && lead == 'a' &&
            (strcasecmp(line, "ALLFIX_MSG_PART_END") == 0 || strcasecmp(line, "ALLFIX_FILE_PART_END") == 0))
            break;
        uint8_t first = rev[uint8_t(line[0])];
        if (first == NOT_IN) continue; // no byte count: not a data line
        size_t count = first & 63;
        if (count == 0) break;
        // The common line: every group whole and in the alphabet, decoded without the checks of
        // the general loop below (which takes any other line, from its start).
        size_t groups = (count + 2) / 3;
        if (1 + groups * 4 <= length) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(line) + 1;
            uint8_t* o = batch.data() + used;
            uint8_t seen = 0;
            for (size_t g = 0; g < groups; g++, p += 4, o += 3) {
                uint8_t a = rev[p[0]], b = rev[p[1]], c = rev[p[2]], d = rev[p[3]];
                seen |= a | b | c | d;
                o[0] = uint8_t(a << 2 | b >> 4);
                o[1] = uint8_t(b << 4 | c >> 2);
                o[2] = uint8_t(c << 6 | d);
            }
            if (!(seen & 0xC0)) {
                used += count;
                continue;
            }
        }
        // Decode what the line carries, at most the count it promises.
        size_t start = used;
        uint32_t x = 0;
        int chars = 0;
        for (size_t i = 1; i < length && used - start < count; i++) {
            uint8_t v = rev[uint8_t(line[i])];
            if (v == NOT_IN) continue;
            if (v >= 64) break;
            x = x << 6 | v;
            if (++chars < 4) continue;
            uint8_t b[3] = {uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
            for (int k = 0; k < 3 && used - start < count; k++) batch[used++] = b[k];
            x = 0;
            chars = 0;
        }
        if (chars >= 2 && used - start < count) batch[used++] = uint8_t(x >> (chars == 2 ? 4 : 10));
        if (chars == 3 && used - start < count) batch[used++] = uint8_t(x >> 2);
    }
    return emit(batch.data(), used, out, checks, cipher);
}
