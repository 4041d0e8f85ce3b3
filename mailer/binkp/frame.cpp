// Frames, file-name escaping, CRAM-MD5 and the block size: the pieces of binkp that hold no session.
#include "mailer/binkp/binkp.h"

#include "core/crypto/md5.h"

#include <cctype>
#include <cstring>

// out needs length + 3 bytes for a command and length + 2 for data. Returns the bytes to send, or
// 0 with out untouched when the frame would be too long.
size_t binkp_frame_build(uint8_t* out, int command, const void* payload, size_t length, StreamCipher* cipher) {
    // The command byte counts towards the length, so a command carries one byte less than a data
    // frame.
    size_t total = length + (command == BINKP_DATA ? 0 : 1);
    if (total > BINKP_MAX_PAYLOAD) return 0;
    out[0] = uint8_t((command == BINKP_DATA ? 0 : 0x80) | total >> 8);
    out[1] = uint8_t(total & 0xFF);
    uint8_t* p = out + 2;
    if (command != BINKP_DATA) *p++ = uint8_t(command);
    // The payload may already lie in its place in out, or overlap it, hence the test and memmove.
    if (length && payload != p) memmove(p, payload, length);
    // Enciphers in place everything after the header, which the receiver needs in clear to learn
    // the length.
    if (cipher && total) cipher_encrypt(cipher, out + 2, total);
    return total + 2;
}

// out needs up to three bytes for each byte of name, plus the terminator. "a b" becomes "a\20b".
char* binkp_name_escape(const char* name, char* out) {
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(name); *s; s++) {
        if ((*s < 0x80 && isalnum(*s)) || strchr("@&=+%$-_.!()#|", *s)) {
            *out++ = char(*s);
        } else {
            *out++ = '\\';
            *out++ = hex[*s >> 4];
            *out++ = hex[*s & 15];
        }
    }
    *out = 0;
    // Points at the terminator, so a caller can go on appending there.
    return out;
}

namespace {

// The terminator gives -1 too, which stops the lookahead in binkp_name_unescape at the end of the
// string.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Works in place, as decoding never lengthens the name.
void binkp_name_unescape(char* name) {
    size_t length = strlen(name);
    char* out = name;
    for (char* s = name; *s;) {
        // binkd and FTS-1026 write "\xHH"; older mailers "\HH".
        if (s[0] == '\\' && (s[1] == 'x' || s[1] == 'X') && hex_value(s[2]) >= 0 && hex_value(s[3]) >= 0) {
            *out++ = char(hex_value(s[2]) << 4 | hex_value(s[3]));
            s += 4;
        } else if (s[0] == '\\' && hex_value(s[1]) >= 0 && hex_value(s[2]) >= 0) {
            *out++ = char(hex_value(s[1]) << 4 | hex_value(s[2]));
            s += 3;
        } else {
            *out++ = *s++;
        }
    }
    // Clears what the shorter name left behind, which also terminates it.
    memset(out, 0, length - size_t(out - name));
}

// Keeps what follows the last separator or colon, so "C:\in\a.zip" gives "a.zip". An empty result
// means the name is refused.
std::string binkp_safe_name(const char* name) {
    const char* last = name;
    for (const char* s = name; *s; s++)
        if (*s == '/' || *s == '\\' || *s == ':') last = s + 1;
    std::string base(last);
    if (base.empty() || base == "." || base == "..") return "";
    for (unsigned char c : base)
        if (c < 0x20 || c == 0x7F) return "";
    return base;
}

// Reads hex up to a space or the end and returns the byte count, 0 if malformed. The limit of 128
// digits means bytes needs room for 64.
size_t binkp_cram_challenge(const char* hex, uint8_t* bytes) {
    size_t digits = 0;
    while (hex[digits] && !isspace(static_cast<unsigned char>(hex[digits])))
        digits++;
    if (digits == 0 || digits % 2 || digits > 128) return 0;
    for (size_t i = 0; i < digits; i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        bytes[i / 2] = uint8_t(hi << 4 | lo);
    }
    return digits / 2;
}

std::string binkp_cram_response(const uint8_t* challenge, size_t length, const char* password) {
    char digest[33];
    hmac_md5_hex(challenge, length, password, strlen(password), digest);
    return std::string("CRAM-MD5-") + digest;
}

uint16_t binkp_block_size(uint16_t configured) {
    // Zero means not configured and must be tested first, or it would be raised to the minimum
    // instead.
    if (configured == 0) return BINKP_DEFAULT_BLOCK;
    if (configured < BINKP_MIN_BLOCK) return BINKP_MIN_BLOCK;
    if (configured > BINKP_MAX_PAYLOAD) return uint16_t(BINKP_MAX_PAYLOAD);
    return configured;
}
