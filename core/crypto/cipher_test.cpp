/*
 * Checks both cipher types through the public calls, with random data from fixed seeds so that a
 * failure repeats. Blowfish output is compared with that of the openssl program and then decrypted
 * in pieces of another size, which shows that the stream position survives between calls. The
 * scrambler is compared with values worked out from its key rule, and then run over two messages
 * to show that they must be decrypted in the order they were encrypted. A StreamCipher carries its
 * state from call to call, so a test sets up a new one wherever it needs the stream to start
 * again.
 */
#include "core/crypto/cipher.h"
#include "crypto_test_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// The -K option takes the key in hexadecimal. The cast keeps a char above 0x7F from being
// sign-extended, which would print more than two digits.
std::string hex_of(const char* key) {
    std::string hex;
    char two[3];
    for (const char* p = key; *p; ++p) {
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(*p));
        hex += two;
    }
    return hex;
}

// Our piece-wise encryption against one run of the openssl command line (16-byte keys, as it takes them).
TEST(Blowfish, MatchesOpensslCfb64InAnyPieces) {
    const char* keys[] = {"0123456789abcdef", "sixteen byte key"};
    for (const char* key : keys) {
        Bytes plain = random_bytes(1000, 3);
        std::string in = temp_file_with(plain);
        std::string out = in + ".enc";
        // The -iv value is INITIAL_VECTOR from cipher.cpp written in hexadecimal, so the two must
        // change together. Blowfish sits in OpenSSL 3's legacy provider, hence the explicit
        // -provider options.
        run_capture("openssl enc -bf-cfb -provider legacy -provider default -K " + hex_of(key) +
                    " -iv 3a915e62d40b7d18 -in " + in + " -out " + out + " 2>&1");
        Bytes expected = read_file(out);
        unlink(in.c_str());
        unlink(out.c_str());
        // Cipher feedback adds no padding, so the output is as long as the input. If the command
        // failed and wrote no file, read_file gives an empty vector and the test stops here.
        ASSERT_EQ(expected.size(), plain.size()) << "openssl enc -bf-cfb failed";

        // Pieces of 8 end on block boundaries, while 1, 3, 7 and 13 leave a block partly used
        // between calls. 1000 is the whole buffer in one call.
        for (size_t piece : {1000u, 1u, 3u, 7u, 8u, 13u}) {
            StreamCipher c;
            ASSERT_EQ(cipher_init(&c, CIPHER_BLOWFISH_CFB64, key), 1);
            Bytes buf = plain;
            for (size_t at = 0; at < buf.size(); at += piece)
                cipher_encrypt(&c, buf.data() + at, std::min(piece, buf.size() - at));
            cipher_free(&c);
            EXPECT_EQ(buf, expected) << key << " in pieces of " << piece;

            ASSERT_EQ(cipher_init(&c, CIPHER_BLOWFISH_CFB64, key), 1);
            // Decryption cuts the data differently from encryption: pieces of 5 after the single
            // run, one run after the others.
            size_t other = piece == 1000 ? 5 : 1000;
            for (size_t at = 0; at < buf.size(); at += other)
                cipher_decrypt(&c, buf.data() + at, std::min(other, buf.size() - at));
            cipher_free(&c);
            EXPECT_EQ(buf, plain) << key;
        }
    }
}

// The last piece covers bytes 6 to 9 and so crosses the 8-byte block boundary from a position
// carried over from the earlier calls.
TEST(Blowfish, TenBytesInOneCallOrThreePieces) {
    const char* key = "a longer pass phrase than sixteen bytes";
    Bytes one = random_bytes(10, 9), pieces = one;
    StreamCipher a, b;
    ASSERT_EQ(cipher_init(&a, CIPHER_BLOWFISH_CFB64, key), 1);
    ASSERT_EQ(cipher_init(&b, CIPHER_BLOWFISH_CFB64, key), 1);
    cipher_encrypt(&a, one.data(), 10);
    cipher_encrypt(&b, pieces.data(), 3);
    cipher_encrypt(&b, pieces.data() + 3, 3);
    cipher_encrypt(&b, pieces.data() + 6, 4);
    EXPECT_EQ(one, pieces);
    cipher_free(&a);
    cipher_free(&b);
}

TEST(Cipher, EmptyKeyIsRefused) {
    for (int type : {CIPHER_BLOWFISH_CFB64, CIPHER_SCRAMBLER}) {
        StreamCipher c;
        EXPECT_EQ(cipher_init(&c, type, ""), 0);
        EXPECT_EQ(cipher_init(&c, type, nullptr), 0);
        // Freeing after a refusal must do nothing, since init left no state behind.
        cipher_free(&c);
    }
    StreamCipher c;
    EXPECT_EQ(cipher_init(&c, 2, "key"), 0);
    cipher_free(&c);
}

// The bytes are taken by value, so the caller keeps its plain text, while the cipher behind the
// pointer moves on.
Bytes scrambled(StreamCipher* c, Bytes b) {
    cipher_encrypt(c, b.data(), b.size());
    return b;
}

TEST(Scrambler, FirstBytesFollowTheKeyRule) {
    // Key "AB": x0 = (0x41*0) ^ 0x41; then k0 = 0x41+0x42 = 0x83; x1 = (0x83*1) ^ 0x42 = 0xC1.
    StreamCipher c;
    ASSERT_EQ(cipher_init(&c, CIPHER_SCRAMBLER, "AB"), 1);
    Bytes out = scrambled(&c, Bytes{0, 0, 0});
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0xC1);
    // k1 = 0x42+0x83 = 0xC5; p wraps: x2 = (0x83*0) ^ 0x83.
    EXPECT_EQ(out[2], 0x83);
    cipher_free(&c);
}

TEST(Scrambler, RoundTripsAndOrder) {
    // The key of two 0x80 bytes makes the first sum wrap to 0, which exercises the replacement by
    // 1.
    for (const char* key : {"x", "secret", "\x80\x80"}) {
        Bytes m1 = random_bytes(300, 1), m2 = random_bytes(77, 2);
        StreamCipher enc, dec;
        ASSERT_EQ(cipher_init(&enc, CIPHER_SCRAMBLER, key), 1);
        // The declarators are evaluated left to right, so m1 is encrypted first and m2 with the
        // key bytes that m1 left behind.
        Bytes c1 = scrambled(&enc, m1), c2 = scrambled(&enc, m2);
        EXPECT_NE(c1, m1);

        ASSERT_EQ(cipher_init(&dec, CIPHER_SCRAMBLER, key), 1);
        Bytes back1 = c1, back2 = c2;
        cipher_decrypt(&dec, back1.data(), back1.size());
        cipher_decrypt(&dec, back2.data(), back2.size());
        EXPECT_EQ(back1, m1) << key;
        EXPECT_EQ(back2, m2) << key;
        cipher_free(&dec);

        // A new setup restores the original key bytes. Decrypting c2 first then uses the keystream
        // that belonged to m1.
        ASSERT_EQ(cipher_init(&dec, CIPHER_SCRAMBLER, key), 1);
        back1 = c1;
        back2 = c2;
        cipher_decrypt(&dec, back2.data(), back2.size());
        cipher_decrypt(&dec, back1.data(), back1.size());
        EXPECT_NE(back2, m2) << key << ": another order must not restore";
        cipher_free(&dec);
        cipher_free(&enc);
    }
}

TEST(Scrambler, OneByteKeyIsItsOwnSuccessor) {
    // k0 doubles at each step and never becomes 0: 3, 6, 12, ...; x = k0*0 ^ k0 = k0 with p always 0.
    StreamCipher c;
    ASSERT_EQ(cipher_init(&c, CIPHER_SCRAMBLER, "\x03"), 1);
    // Worked by hand: 192 doubles to 128, 128 to 0, which is taken as 1.
    EXPECT_EQ(scrambled(&c, Bytes(10, 0)), (Bytes{3, 6, 12, 24, 48, 96, 192, 128, 1, 2}));
    cipher_free(&c);
}

} // namespace
