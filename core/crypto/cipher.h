// Stream cipher of binkp sessions, encrypted e-mail transfers and the configuration files.
//
// Type 0 is Blowfish in 64-bit cipher feedback with a fixed initialisation vector; type 1 is the
// program's own keyed byte scrambler. Both are kept as they are for interoperation, weaknesses
// included: both directions and every session start from the same key and vector, so the first
// keystream block repeats, and the scrambler is trivially breakable.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t { CIPHER_BLOWFISH_CFB64 = 0, CIPHER_SCRAMBLER = 1 };

// Owned by the caller; one thread at a time.
struct StreamCipher {
    uint8_t type;
    void* state;       // Blowfish key schedule (type 0) or the evolving key bytes (type 1)
    uint8_t vector[8]; // type 0: working initialisation vector
    int32_t position;  // type 0: position inside the vector (0-7)
    uint32_t key_pos;  // type 1
    uint32_t key_length;
};

// 1 when set up. 0 for an empty or absent key (Blowfish would quietly run with a key everyone knows)
// and for an unknown type; the object then holds nothing to free.
int cipher_init(StreamCipher* cipher, int type, const char* key);
// Transform in place. Type 0 calls continue one stream, so pieces of any size give the same result;
// type 1 restarts at the first key byte on every call while the key bytes keep their changes.
void cipher_encrypt(StreamCipher* cipher, uint8_t* buffer, size_t length);
void cipher_decrypt(StreamCipher* cipher, uint8_t* buffer, size_t length);
void cipher_free(StreamCipher* cipher);
