// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

// Memory only, never stored. The reference implementation's layout.
struct Md5Context {
    uint32_t state[4];
    uint32_t count[2]; // bits fed so far, low word first
    uint8_t buffer[64];
};

void md5_init(Md5Context* context);
void md5_update(Md5Context* context, const void* buffer, size_t length);
// Writes the 16-byte digest and zeroes the context.
void md5_final(uint8_t digest[16], Md5Context* context);
// The compression function: one 64-byte block into the state.
void md5_transform(uint32_t state[4], const uint8_t block[64]);

// 32 lower-case hexadecimal characters and a NUL.
void digest_to_hex(char text[33], const uint8_t digest[16]);
// 1 when the text is exactly 32 hexadecimal digits (ended by NUL or white space); then the digest is
// written. 0 otherwise, leaving the digest alone, so callers treat it as "no digest given".
int hex_to_digest(uint8_t digest[16], const char* text);

// HMAC-MD5 of the data under the key: the 16 bytes, or 32 lower-case hexadecimal characters and a NUL.
void hmac_md5(const void* data, size_t data_length, const void* key, size_t key_length, uint8_t digest[16]);
void hmac_md5_hex(const void* data, size_t data_length, const void* key, size_t key_length, char text[33]);
