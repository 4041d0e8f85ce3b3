// Stream cipher. The low-level Blowfish calls are deprecated in OpenSSL 3 but present and need no
// provider; this file alone asks for the 1.1 interface.
#define OPENSSL_API_COMPAT 0x10100000L
#include "core/crypto/cipher.h"

#include <cstring>
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

namespace {

const uint8_t INITIAL_VECTOR[8] = {0x3a, 0x91, 0x5e, 0x62, 0xd4, 0x0b, 0x7d, 0x18};

// The keystream comes from the key bytes and the position alone, never from the data, so the same
// XOR both encrypts and decrypts. It needs a key of at least one byte, which cipher_init ensures.
void scramble(StreamCipher* c, uint8_t* buffer, size_t length) {
    uint8_t* k = static_cast<uint8_t*>(c->state);
    uint32_t n = c->key_length;
    uint32_t p = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t x = uint8_t(k[0] * (p & 0xFF)) ^ k[p];
        buffer[i] ^= x;
        // The last key byte takes k[0] as its neighbour, and k[0] has already changed in this
        // pass.
        uint8_t next = uint8_t(k[p] + k[p + 1 == n ? 0 : p + 1]);
        // A sum of 256 wraps to 0 and is stored as 1: 0x80 + 0x80 becomes 1.
        k[p] = next ? next : 1;
        if (++p == n) p = 0;
    }
    c->key_pos = p;
}

void transform(StreamCipher* c, uint8_t* buffer, size_t length, int encrypt) {
    if (!c->state) return;
    if (c->type == CIPHER_SCRAMBLER) {
        scramble(c, buffer, length);
        return;
    }
    // OpenSSL reads and writes the offset inside the 8-byte vector through num. Storing it back
    // lets the next call go on in the middle of a block.
    int num = c->position;
    BF_cfb64_encrypt(buffer, buffer, static_cast<long>(length), static_cast<BF_KEY*>(c->state), c->vector,
                     &num, encrypt ? BF_ENCRYPT : BF_DECRYPT);
    c->position = num;
}

} // namespace

int cipher_init(StreamCipher* cipher, int type, const char* key) {
    // Zeroing first means that a refused key or type leaves state null, which cipher_free accepts.
    // An object that still owns state must go through cipher_free before it comes here again.
    memset(cipher, 0, sizeof *cipher);
    size_t n = key ? strlen(key) : 0;
    if (n == 0) return 0;
    if (type == CIPHER_BLOWFISH_CFB64) {
        auto* schedule = new BF_KEY;
        // Blowfish uses at most 72 key bytes, 18 subkeys of 4 bytes, so later characters of a
        // longer key have no effect.
        BF_set_key(schedule, static_cast<int>(n > 72 ? 72 : n), reinterpret_cast<const unsigned char*>(key));
        cipher->state = schedule;
        memcpy(cipher->vector, INITIAL_VECTOR, sizeof INITIAL_VECTOR);
    } else if (type == CIPHER_SCRAMBLER) {
        auto* copy = new uint8_t[n];
        memcpy(copy, key, n);
        cipher->state = copy;
        cipher->key_length = static_cast<uint32_t>(n);
    } else {
        return 0;
    }
    cipher->type = static_cast<uint8_t>(type);
    return 1;
}

void cipher_encrypt(StreamCipher* cipher, uint8_t* buffer, size_t length) {
    transform(cipher, buffer, length, 1);
}
void cipher_decrypt(StreamCipher* cipher, uint8_t* buffer, size_t length) {
    transform(cipher, buffer, length, 0);
}

void cipher_free(StreamCipher* cipher) {
    if (!cipher->state) return;
    if (cipher->type == CIPHER_BLOWFISH_CFB64) {
        // OPENSSL_cleanse is not optimised away as a plain memset before a delete could be. The
        // type also selects the delete that matches the new in cipher_init.
        OPENSSL_cleanse(cipher->state, sizeof(BF_KEY));
        delete static_cast<BF_KEY*>(cipher->state);
    } else {
        OPENSSL_cleanse(cipher->state, cipher->key_length);
        delete[] static_cast<uint8_t*>(cipher->state);
    }
    cipher->state = nullptr;
}
