// MD5 after RFC 1321, HMAC-MD5 after RFC 2104, and the hexadecimal forms of a digest.
#include "core/crypto/md5.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstring>
#include <strings.h>

namespace {

// Reading byte by byte works at any alignment and on any byte order. The widening comes before the
// shift because a byte of 0x80 or more shifted left by 24 does not fit a signed int.
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// s must lie between 1 and 31, as a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Selects bit by bit: y where x has a 1, z where it has a 0. This form gives the same as (x & y) |
// (~x & z) with one operation less.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
// The same selection with z as the selector: x where z has a 1, y where it has a 0.
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// The round function is a template argument, so it is known at compile time and can be inlined.
// Only a is written; md5_transform rotates the arguments so that each of the four words takes its
// turn.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
    a = rotl(a + F(b, c, d) + x + t, s) + b;
}

// One set bit followed by zeros. md5_final takes between 1 and 64 bytes from it, so the marker
// byte is always included.
const uint8_t padding[64] = {0x80};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void md5_digest(const void* data, size_t length, uint8_t digest[16]) {
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, length);
    md5_final(digest, &ctx);
}

} // namespace

// Four state words, two count words and the 64-byte buffer: 16 + 8 + 64 = 88.
static_assert(sizeof(Md5Context) == 88, "the reference layout");

// Mixes one 64-byte block into the state. md5_update uses it for a block completed in the
// context's buffer and OpenSSL's function for blocks read straight from the input, so both must
// give the same result.
void md5_transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = load_le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // The first round takes the words in order. The written variable goes a, d, c, b, and after
    // four steps the names are back in their places.
    step<f>(a, b, c, d, x[0], 0xd76aa478, 7);
    step<f>(d, a, b, c, x[1], 0xe8c7b756, 12);
    step<f>(c, d, a, b, x[2], 0x242070db, 17);
    step<f>(b, c, d, a, x[3], 0xc1bdceee, 22);
    step<f>(a, b, c, d, x[4], 0xf57c0faf, 7);
    step<f>(d, a, b, c, x[5], 0x4787c62a, 12);
    step<f>(c, d, a, b, x[6], 0xa8304613, 17);
    step<f>(b, c, d, a, x[7], 0xfd469501, 22);
    step<f>(a, b, c, d, x[8], 0x698098d8, 7);
    step<f>(d, a, b, c, x[9], 0x8b44f7af, 12);
    step<f>(c, d, a, b, x[10], 0xffff5bb1, 17);
    step<f>(b, c, d, a, x[11], 0x895cd7be, 22);
    step<f>(a, b, c, d, x[12], 0x6b901122, 7);
    step<f>(d, a, b, c, x[13], 0xfd987193, 12);
    step<f>(c, d, a, b, x[14], 0xa679438e, 17);
    step<f>(b, c, d, a, x[15], 0x49b40821, 22);

    // From here the word index advances by 5 modulo 16, starting at 1: 1, 6, 11, 0.
    step<g>(a, b, c, d, x[1], 0xf61e2562, 5);
    step<g>(d, a, b, c, x[6], 0xc040b340, 9);
    step<g>(c, d, a, b, x[11], 0x265e5a51, 14);
    step<g>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    step<g>(a, b, c, d, x[5], 0xd62f105d, 5);
    step<g>(d, a, b, c, x[10], 0x02441453, 9);
    step<g>(c, d, a, b, x[15], 0xd8a1e681, 14);
    step<g>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    step<g>(a, b, c, d, x[9], 0x21e1cde6, 5);
    step<g>(d, a, b, c, x[14], 0xc33707d6, 9);
    step<g>(c, d, a, b, x[3], 0xf4d50d87, 14);
    step<g>(b, c, d, a, x[8], 0x455a14ed, 20);
    step<g>(a, b, c, d, x[13], 0xa9e3e905, 5);
    step<g>(d, a, b, c, x[2], 0xfcefa3f8, 9);
    step<g>(c, d, a, b, x[7], 0x676f02d9, 14);
    step<g>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The index now advances by 3 from 5: 5, 8, 11, 14, 1.
    step<h>(a, b, c, d, x[5], 0xfffa3942, 4);
    step<h>(d, a, b, c, x[8], 0x8771f681, 11);
    step<h>(c, d, a, b, x[11], 0x6d9d6122, 16);
    step<h>(b, c, d, a, x[14], 0xfde5380c, 23);
    step<h>(a, b, c, d, x[1], 0xa4beea44, 4);
    step<h>(d, a, b, c, x[4], 0x4bdecfa9, 11);
    step<h>(c, d, a, b, x[7], 0xf6bb4b60, 16);
    step<h>(b, c, d, a, x[10], 0xbebfbc70, 23);
    step<h>(a, b, c, d, x[13], 0x289b7ec6, 4);
    step<h>(d, a, b, c, x[0], 0xeaa127fa, 11);
    step<h>(c, d, a, b, x[3], 0xd4ef3085, 16);
    step<h>(b, c, d, a, x[6], 0x04881d05, 23);
    step<h>(a, b, c, d, x[9], 0xd9d4d039, 4);
    step<h>(d, a, b, c, x[12], 0xe6db99e5, 11);
    step<h>(c, d, a, b, x[15], 0x1fa27cf8, 16);
    step<h>(b, c, d, a, x[2], 0xc4ac5665, 23);

    // The index now advances by 7 from 0: 0, 7, 14, 5.
    step<i>(a, b, c, d, x[0], 0xf4292244, 6);
    step<i>(d, a, b, c, x[7], 0x432aff97, 10);
    step<i>(c, d, a, b, x[14], 0xab9423a7, 15);
    step<i>(b, c, d, a, x[5], 0xfc93a039, 21);
    step<i>(a, b, c, d, x[12], 0x655b59c3, 6);
    step<i>(d, a, b, c, x[3], 0x8f0ccc92, 10);
    step<i>(c, d, a, b, x[10], 0xffeff47d, 15);
    step<i>(b, c, d, a, x[1], 0x85845dd1, 21);
    step<i>(a, b, c, d, x[8], 0x6fa87e4f, 6);
    step<i>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    step<i>(c, d, a, b, x[6], 0xa3014314, 15);
    step<i>(b, c, d, a, x[13], 0x4e0811a1, 21);
    step<i>(a, b, c, d, x[4], 0xf7537e82, 6);
    step<i>(d, a, b, c, x[11], 0xbd3af235, 10);
    step<i>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    step<i>(b, c, d, a, x[9], 0xeb86d391, 21);

    // The mixed words are added to the old state, not stored over it, so each block builds on
    // those before it. The sums wrap at 32 bits.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(Md5Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = context->count[1] = 0;
}

void md5_update(Md5Context* context, const void* buffer, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // count holds bits, so shifting by 3 gives bytes and the mask gives the fill of the buffer.
    // After 70 bytes count[0] is 560, and 70 & 63 leaves 6 bytes waiting.
    size_t used = (context->count[0] >> 3) & 63;
    // The two words are joined so that a carry out of the low one reaches the high one.
    uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + (uint64_t(length) << 3);
    context->count[0] = uint32_t(bits);
    context->count[1] = uint32_t(bits >> 32);
    if (used) {
        size_t take = 64 - used;
        // Too little to complete a block: the bytes join those waiting, and the return keeps the
        // final memcpy from overwriting the start of the buffer.
        if (length < take) {
            memcpy(context->buffer + used, p, length);
            return;
        }
        memcpy(context->buffer + used, p, take);
        md5_transform(context->state, context->buffer);
        p += take;
        length -= take;
    }
    if (length >= 64) {
        // Whole blocks through OpenSSL's compression function (its assembly is the fastest here);
        // the context keeps its own layout.
        MD5_CTX c;
        c.A = context->state[0];
        c.B = context->state[1];
        c.C = context->state[2];
        c.D = context->state[3];
        for (; length >= 64; p += 64, length -= 64)
            MD5_Transform(&c, p);
        context->state[0] = c.A;
        context->state[1] = c.B;
        context->state[2] = c.C;
        context->state[3] = c.D;
    }
    // The buffer is empty at this point, so the remaining 0 to 63 bytes go to its start.
    memcpy(context->buffer, p, length);
}

void md5_final(uint8_t digest[16], Md5Context* context) {
    uint8_t bits[8];
    // The length must be saved before padding, because md5_update counts the padding bytes too.
    store_le32(bits, context->count[0]);
    store_le32(bits + 4, context->count[1]);
    size_t used = (context->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes used it adds
    // 53; with 60 used it adds 60, which reaches 120 and takes a second block.
    md5_update(context, padding, used < 56 ? 56 - used : 120 - used);
    md5_update(context, bits, 8);
    for (int k = 0; k < 4; ++k)
        store_le32(digest + 4 * k, context->state[k]);
    // The context is left all zero and needs md5_init before it can be used again.
    memset(context, 0, sizeof *context);
}

void digest_to_hex(char text[33], const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
        text[2 * k] = digits[digest[k] >> 4];
        text[2 * k + 1] = digits[digest[k] & 15];
    }
    text[32] = 0;
}

// Returns 1 on success. The result is built in a local array, so digest keeps its old content when
// the text is refused. Text that is too short stops at its terminator, which is no hex digit,
// before anything behind it is read.
int hex_to_digest(uint8_t digest[16], const char* text) {
    uint8_t out[16];
    for (int k = 0; k < 16; ++k) {
        int hi = hex_value(text[2 * k]);
        if (hi < 0) return 0;
        int lo = hex_value(text[2 * k + 1]);
        if (lo < 0) return 0;
        out[k] = uint8_t(hi << 4 | lo);
    }
    // The 32 digits must be followed by the end of the string or by white space, so a longer run
    // of digits is refused.
    char end = text[32];
    if (end != 0 && end != ' ' && end != '\t' && end != '\r' && end != '\n') return 0;
    memcpy(digest, out, 16);
    return 1;
}

// Computes MD5(outer pad, MD5(inner pad, data)), where each pad is the 64-byte key block XORed
// with a constant.
void hmac_md5(const void* data, size_t data_length, const void* key, size_t key_length, uint8_t digest[16]) {
    uint8_t block[64] = {};
    // A key over 64 bytes is replaced by its 16-byte digest; a shorter one is used as it is. The
    // rest of the block stays zero in both cases, and an empty key never reaches memcpy.
    if (key_length > 64)
        md5_digest(key, key_length, block);
    else if (key_length)
        memcpy(block, key, key_length);

    uint8_t pad[64];
    uint8_t inner[16];
    Md5Context ctx;
    for (int k = 0; k < 64; ++k)
        pad[k] = block[k] ^ 0x36;
    md5_init(&ctx);
    md5_update(&ctx, pad, 64);
    md5_update(&ctx, data, data_length);
    md5_final(inner, &ctx);
    // The outer pad is made from block again, as pad now holds the key mixed with 0x36.
    for (int k = 0; k < 64; ++k)
        pad[k] = block[k] ^ 0x5c;
    md5_init(&ctx);
    md5_update(&ctx, pad, 64);
    md5_update(&ctx, inner, 16);
    md5_final(digest, &ctx);
    // These buffers hold the key or values derived from it. Unlike memset, explicit_bzero is not
    // removed when the memory is not read again.
    explicit_bzero(block, sizeof block);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(inner, sizeof inner);
}

void hmac_md5_hex(const void* data, size_t data_length, const void* key, size_t key_length, char text[33]) {
    uint8_t digest[16];
    hmac_md5(data, data_length, key, key_length, digest);
    digest_to_hex(text, digest);
}
