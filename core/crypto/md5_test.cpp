/*
 * Checks the MD5 and HMAC-MD5 code against fixed vectors and against the openssl command line
 * tool, so a run needs openssl on the machine. Two small helpers turn the C-style calls into
 * strings that compare directly: one runs init, update, final and hex conversion in that order,
 * the other makes the single keyed call. Random data goes through the digest both whole and in
 * pieces, which must give the same result. The last test covers the hex conversion in both
 * directions, with input it must refuse.
 */
#include "core/crypto/md5.h"
#include "crypto_test_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

std::string md5_hex(const void* data, size_t n) {
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, n);
    uint8_t digest[16];
    md5_final(digest, &ctx);
    char text[33];
    digest_to_hex(text, digest);
    return text;
}

TEST(Md5, Rfc1321Vectors) {
    struct Row {
        const char* input;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(md5_hex(row.input, strlen(row.input)), row.digest) << row.input;
}

TEST(Md5, PiecesAndOpensslAgreeOnRandomData) {
    // The fixed seed gives the same bytes and piece sizes on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // Lengths sit around the padding edges. MD5 appends one marker byte and an 8-byte length, so
    // 55 bytes still fit one 64-byte block (55 + 1 + 8) while 56 need a second; 119 and 120 repeat
    // that edge one block later.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 100003u}) {
        std::vector<unsigned char> data(len);
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        std::string file = temp_file_with(data);
        // With -r openssl prints the digest before the file name, so the first 32 characters are
        // the hex digest.
        std::string expected = run_capture("openssl dgst -md5 -r " + file).substr(0, 32);
        unlink(file.c_str());
        EXPECT_EQ(md5_hex(data.data(), len), expected) << len;

        Md5Context ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < len;) {
            // Pieces of 1 to 97 bytes leave the context's buffer partly filled at changing levels
            // and sometimes cross a 64-byte block; the minimum keeps the last piece inside the
            // data.
            size_t n = std::min<size_t>(len - at, 1 + rng() % 97);
            md5_update(&ctx, data.data() + at, n);
            at += n;
        }
        uint8_t digest[16];
        md5_final(digest, &ctx);
        char text[33];
        digest_to_hex(text, digest);
        EXPECT_EQ(text, expected) << len;
    }
}

std::string hmac(const std::string& data, const std::string& key) {
    char text[33];
    hmac_md5_hex(data.data(), data.size(), key.data(), key.size(), text);
    return text;
}

TEST(HmacMd5, Rfc2104AndOpensslVectors) {
    EXPECT_EQ(hmac("Hi There", std::string(16, '\x0b')), "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(hmac("what do ya want for nothing?", "Jefe"), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(hmac(std::string(50, '\xdd'), std::string(16, '\xaa')), "56be34521d144c88dbb8c733f0e8b3f6");
    // RFC 2202: keys longer than a block are hashed first.
    EXPECT_EQ(hmac("Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa')),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");

    // CRAM-MD5 style challenge against the openssl command line.
    for (const char* key :
         {"secret", "a-password-that-is-longer-than-sixty-four-bytes-0123456789abcdefghij"}) {
        std::string data = "<1896.697170952@postoffice.example.net>";
        std::vector<unsigned char> bytes(data.begin(), data.end());
        std::string file = temp_file_with(bytes);
        // The single quotes keep the key one argument, so a key added to this list must not
        // contain a quote itself. The second key has 68 bytes and takes the path for keys longer
        // than a block.
        std::string out = run_capture(std::string("openssl dgst -md5 -r -hmac '") + key + "' " + file);
        unlink(file.c_str());
        EXPECT_EQ(hmac(data, key), out.substr(0, 32)) << key;
    }
}

TEST(Md5, HexForms) {
    // The other 14 bytes are zero. The expected "0aff" shows that the high half of a byte comes
    // first and that a leading zero is kept.
    uint8_t digest[16] = {0x0a, 0xff};
    char text[33];
    digest_to_hex(text, digest);
    EXPECT_EQ(std::string(text, 4), "0aff");
    EXPECT_EQ(strlen(text), 32u);

    struct Row {
        const char* text;
        int ok;
    } rows[] = {
        {"0cc175b9c0f1b6a831c399e269772661", 1},
        {"0CC175B9C0F1B6A831C399E269772661", 1},
        {"0cc175b9c0f1b6a831c399e269772661 rest", 1},
        {"0cc175b9c0f1b6a831c399e26977266", 0},   // 31 digits
        {"0cc175b9c0f1b6a831c399e2697726611", 0}, // 33 digits
        {"0cc175b9c0f1b6a831c399e26977266x", 0},
        {"zcc175b9c0f1b6a831c399e269772661", 0},
        {"", 0},
    };
    for (const Row& row : rows) {
        uint8_t d[16];
        // A filler that differs from 0x0c, the first byte of the good rows, shows whether a
        // refused text has written to the digest.
        memset(d, 0x55, sizeof d);
        EXPECT_EQ(hex_to_digest(d, row.text), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(d[0], 0x0c);
            EXPECT_EQ(d[15], 0x61);
        } else {
            EXPECT_EQ(d[0], 0x55) << "digest left alone on failure";
        }
    }
}

} // namespace
