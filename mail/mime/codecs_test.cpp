/*
 * Checks the text codecs against bodies worked out by hand and against each other. Tables of small
 * cases pin the alphabets, the base64 routines, the encoder's line format and the decoders'
 * treatment of end marks and damaged input. After them whole blocks of data go through encode_body
 * and decode_body, and the bytes, the CRC and the MD5 that come back are compared with those
 * computed directly from the data. The random generators have fixed seeds, so a failing size fails
 * again on the next run.
 */
#include "mail/mime/codec_test_util.h"

#include <gtest/gtest.h>

namespace {

// strlen leaves out the NUL, so the sizes are one below the array sizes in the header. The
// characters must differ because a decoder turns a character back into its index: with a
// duplicate, two digit values would read as one. The inner loop searches the part of the alphabet
// behind character i, which is 0 bytes long for the last one.
TEST(Alphabets, SizesAndDistinctCharacters) {
    struct Case {
        const char* alphabet;
        size_t size;
    } cases[] = {
        {.alphabet = base64_alphabet, .size = 66}, {.alphabet = uu_alphabet, .size = 65},
        {.alphabet = xx_alphabet, .size = 64},     {.alphabet = radix86_alphabet, .size = 86},
        {.alphabet = radix85_alphabet, .size = 85},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.size, strlen(c.alphabet)) << c.alphabet;
        for (size_t i = 0; i < c.size; i++)
            EXPECT_EQ(nullptr, memchr(c.alphabet + i + 1, c.alphabet[i], c.size - i - 1)) << c.alphabet << " " << i;
    }
    EXPECT_EQ('`', uu_alphabet[0]);
    EXPECT_EQ(' ', uu_alphabet[64]);
    // The fault cases below rest on these two ends of the digit range: "11111" is an 85 group of
    // value 0, and ";;;;" is 86 to the fourth power less 1 = 54700815, more than the 16777215 that
    // three bytes can hold.
    EXPECT_EQ('1', radix85_alphabet[0]);
    EXPECT_EQ(';', radix86_alphabet[85]);
}

// One byte gives 8 bits, so two characters and two "=": 'A' is 0x41, split into 010000 and 010000,
// which are both "Q". Empty input still stores the NUL, which makes out an empty string.
TEST(Base64, EncodeAndDecodeText) {
    char out[16];
    base64_encode("A", 1, out);
    EXPECT_STREQ("QQ==", out);
    base64_encode("AB", 2, out);
    EXPECT_STREQ("QUI=", out);
    base64_encode("", 0, out);
    EXPECT_STREQ("", out);

    // A mark ends a group early. "QUI=" has 18 bits, of which 16 make "AB"; "Q=" has 6, too few
    // for a byte, so just the NUL is stored.
    struct Case {
        const char* text;
        std::string bytes;  // written, with the stored NUL when there is one
        size_t consumed;
    } cases[] = {
        {.text = "QUJD", .bytes = "ABC", .consumed = 4},
        {.text = "QQ==", .bytes = std::string("A\0", 2), .consumed = 4},
        {.text = "QUI=QUJD rest", .bytes = std::string("AB\0", 3), .consumed = 8},   // what follows the mark is skipped
        {.text = "QUI-", .bytes = std::string("AB\0", 3), .consumed = 4},             // "-" ends it as "=" does
        {.text = "QUJDQU!x", .bytes = "ABC", .consumed = 6},                          // other end: the group is dropped
        {.text = "=", .bytes = std::string("\0", 1), .consumed = 1},
        {.text = "Q=", .bytes = std::string("\0", 1), .consumed = 2},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        uint8_t buffer[32];
        // The fill is not 0, so a NUL found behind the output must have been stored by
        // base64_decode.
        memset(buffer, 0x55, sizeof buffer);
        uint8_t* o = buffer;
        base64_decode(&cursor, &o);
        size_t written = size_t(o - buffer);
        // The stored NUL is not counted in o, so it is added here when the case expects it and it
        // is really there. For "QQ==" one byte is written and buffer[1] is 0, giving 2; without
        // the NUL the 0x55 would leave stored at 1 and the comparison would fail.
        size_t stored = written + (c.bytes.size() > written && buffer[written] == 0 ? 1 : 0);
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(buffer), stored)) << c.text;
        EXPECT_EQ(c.consumed, size_t(cursor - c.text)) << c.text;
    }
}

// UU and XX lines begin with the character of their byte count. 'A' gives the digits 16 and 16:
// "!00" in UU, where the line stops after the digits that carry data, and "-EE++" in XX, which is
// filled up to a whole group with the zero digit.
TEST(PartEncoder, EdgeCases) {
    std::string last59(59, 'x');
    struct Case {
        const char* name;
        std::string data;
        int alphabet;
        std::string body;
    } cases[] = {
        {.name = "UU one byte", .data = "A", .alphabet = CODEC_UU, .body = "!00\n"},
        {.name = "XX one byte, padded", .data = "A", .alphabet = CODEC_XX, .body = "-EE++\n"},
        {.name = "base64 one byte", .data = "A", .alphabet = CODEC_BASE64, .body = "QQ==\n"},
        {.name = "86 empty segment", .data = "", .alphabet = CODEC_RADIX86, .body = ":3++\n"},
        {.name = "text notice", .data = "a\r\nb\n\rc\rd\n\ne", .alphabet = CODEC_OPEN, .body = "a\r\nb\n\rc\rd\n\ne"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.body, encode_body(c.data, c.alphabet)) << c.name;
    }
    // 86: the byte 0x01 and two filler bytes are the number 65536, least significant digit first.
    std::string one = encode_body(std::string(1, '\1'), CODEC_RADIX86);
    // The places are worth 1, 86, 7396 and 636056. The digits have to be 4, 74, 8 and 0, as 4 + 74
    // * 86 + 8 * 7396 = 65536 = 0x010000, the byte 1 in front of two zero bytes.
    uint32_t v = 0, place = 1;
    for (int i = 0; i < 4; i++, place *= 86) v += uint32_t(strchr(radix86_alphabet, one[i]) - radix86_alphabet) * place;
    EXPECT_EQ(65536u, v);
    // The digit behind the colon counts the filler bytes of the last group; without it a decoder
    // could not tell them from zeros in the data.
    EXPECT_EQ(":2++\n", one.substr(4));

    // 85: the last 59 bytes of a segment: 70 characters (56 bytes), then one group and ":1" directly.
    std::string body = encode_body(last59, CODEC_RADIX85);
    // 56 bytes are 14 groups of 5 characters, followed by LF. The other 3 bytes and one filler
    // byte make a 15th group, and the mark with its LF takes 3 more, so the mark begins at 70 + 1
    // + 5 = 76.
    ASSERT_EQ(70u + 1 + 5 + 3, body.size()) << body;
    EXPECT_EQ('\n', body[70]);
    EXPECT_EQ(":1\n", body.substr(76));
    // A full 86 line ends with LF, the end mark then stands alone.
    body = encode_body(std::string(51, 'y'), CODEC_RADIX86);
    // 51 bytes are 17 groups of 4 characters, so the LF stands at 68 and the mark begins at 69.
    EXPECT_EQ(68u + 1, body.find(":0++\n"));
    // Line counts: text notice pairs count once.
    TempHome home;
    PartEncoder e;
    e.text = file_open((home / "t").c_str(), "c+bCs");
    e.alphabet = CODEC_OPEN;
    e.bytes_left = 100;
    const char* text = "a\r\nb\n\rc\rd\n\ne";
    EXPECT_EQ(0, encode_part_lines(reinterpret_cast<const uint8_t*>(text), strlen(text), &e));
    // CR LF and LF CR are one line end, a single CR or LF is one too, but the two LFs behind "d"
    // are two. That makes five; the "e" has no line end and is not counted.
    EXPECT_EQ(5u, e.line_count);
    e.alphabet = CODEC_BASE64;
    std::string data(100, 'z');
    EXPECT_EQ(0, encode_part_lines(reinterpret_cast<const uint8_t*>(data.data()), 100, &e));
    // The count runs on from call to call of the same encoder, so the three base64 lines are added
    // to the 5.
    EXPECT_EQ(5u + 3, e.line_count);
    file_close(e.text);
    // A write that fails is reported.
    e.text = file_open((home / "t").c_str(), "r");
    // The file is open for reading here, so the encoded text cannot be stored and the encoder has
    // to return 1.
    EXPECT_EQ(1, encode_part_lines(reinterpret_cast<const uint8_t*>(data.data()), 100, &e));
    file_close(e.text);
}

TEST(PartDecoder, EdgeCasesAndFaults) {
    // "#" is the count 3, and "04)#" holds 16, 20, 9 and 3, the 6-bit digits of "ABC". The lone
    // backquote is a line with the count 0, which ends the data.
    std::string uu_abc = "#04)#\n`\nend\n";
    // first_line is what the line buffer holds on entry, and decides whether "ALLFIX_" end lines
    // are accepted. In the 86 and 85 rows the digit behind the colon is the filler count: 3 is the
    // highest accepted, in 86 for an empty segment, and 4 must fail.
    struct Case {
        const char* name;
        std::string body;
        int code;
        const char* first_line = nullptr;
        int result;
        std::string data;
    } cases[] = {
        {.name = "86 empty segment", .body = ":3++\n", .code = CODEC_RADIX86, .result = 1, .data = ""},
        {.name = "85 empty segment", .body = ":0\n", .code = CODEC_RADIX85, .result = 1, .data = ""},
        {.name = "UU", .body = uu_abc, .code = CODEC_UU, .result = 1, .data = "ABC"},
        {.name = "UU found by its first line", .body = uu_abc, .code = CODEC_OPEN, .result = 1, .data = "ABC"},
        {.name = "XX found by its first line", .body = "1EI3-\n+\n", .code = CODEC_OPEN, .result = 1, .data = "AAA"},
        {.name = "first line fits no table: UU", .body = "#04)#``\n`\n", .code = CODEC_OPEN, .result = 1, .data = "ABC"},
        {.name = "UU length promising more than the line", .body = "M04)#\n`\n", .code = CODEC_UU, .result = 1, .data = "ABC"},
        {.name = "UU short group at line end", .body = "\"04(\n`\n", .code = CODEC_UU, .result = 1, .data = "AB"},
        {.name = "UU cut before its end", .body = "#04)#\n", .code = CODEC_UU, .result = 0, .data = "ABC"},
        {.name = "UU blank ends with bit 7", .body = "#04)#\n\nrubbish\n", .code = CODEC_UU | CODEC_BLANK_ENDS, .result = 1, .data = "ABC"},
        {.name = "ALLFIX end line after an ALLFIX line", .body = "#04)#\nALLFIX_FILE_PART_END\n", .code = CODEC_UU,
         .first_line = "ALLFIX_FILE_PART_BEGIN", .result = 1, .data = "ABC"},
        {.name = "ALLFIX end line without one", .body = "#04)#\nALLFIX_FILE_PART_END\n", .code = CODEC_UU,
         .first_line = "", .result = 0, .data = "ABC"},
        {.name = "base64 up to the end of the input", .body = "QUJD\nRA==\n", .code = CODEC_BASE64, .result = 1, .data = "ABCD"},
        {.name = "base64 group across lines", .body = "QU\nJD\n", .code = CODEC_BASE64, .result = 1, .data = "ABC"},
        {.name = "base64 boundary line skipped", .body = "QUJD\n--b--\n", .code = CODEC_BASE64, .result = 1, .data = "ABC"},
        {.name = "86 group out of range", .body = ";;;;:0++\n", .code = CODEC_RADIX86, .result = 0, .data = ""},
        {.name = "86 filler digit 4", .body = "AAAA:4++\n", .code = CODEC_RADIX86, .result = 0, .data = ""},
        {.name = "86 filler not a digit", .body = "AAAA:x\n", .code = CODEC_RADIX86, .result = 0, .data = ""},
        {.name = "86 cut short", .body = "AAAA\n", .code = CODEC_RADIX86, .result = 0, .data = ""},
        {.name = "86 a Trans- line before the end", .body = "Trans-Part: 2\n", .code = CODEC_RADIX86, .result = 0, .data = ""},
        {.name = "86 mark inside a group", .body = "AAA:0++\n", .code = CODEC_RADIX86, .result = 0, .data = ""},
        {.name = "85 group out of range", .body = "?????:0\n", .code = CODEC_RADIX85, .result = 0, .data = ""},
        {.name = "85 foreign character", .body = "11111-\n", .code = CODEC_RADIX85, .result = 0, .data = ""},
        {.name = "85 filler digit 4", .body = "11111:4\n", .code = CODEC_RADIX85, .result = 0, .data = ""},
        {.name = "85 cut short", .body = "11111\n", .code = CODEC_RADIX85, .result = 0, .data = ""},
        {.name = "85 one group, filler 1", .body = "11111\n:1\n", .code = CODEC_RADIX85, .result = 1, .data = std::string(3, '\0')},
        {.name = "unknown code", .body = "QUJD\n", .code = 5, .result = 0, .data = ""},
    };
    // A UU count is an upper limit: "M" stands for 45 bytes, but its line holds one group, so 3
    // bytes come out and the decoder must not read past the line.
    for (const Case& c : cases) {
        Decoded d = decode_body(c.body, c.code, c.first_line ? c.first_line : "");
        EXPECT_EQ(c.result, d.result) << c.name;
        // After a failure the output may hold what was decoded before it, so the data of those
        // rows is not compared.
        if (c.result) {
            EXPECT_EQ(c.data, d.data) << c.name;
        }
    }
}

// 3000 bytes give 4000 characters on one line, while the line buffer holds 1023. That is 255
// groups and 3 characters, so a full read stops inside a group, and the decoder has to carry the
// rest over to the next read.
TEST(PartDecoder, Base64LineLongerThanOneRead) {
    std::mt19937 rng(7);
    std::string data = random_bytes(rng, 3000);
    std::string text(4 * 1000 + 1, '\0');
    base64_encode(data.data(), data.size(), text.data());
    text.resize(strlen(text.c_str()));
    Decoded d = decode_body(text + "\n", CODEC_BASE64);
    EXPECT_EQ(1, d.result);
    EXPECT_EQ(data, d.data);
}

TEST(PartDecoder, CustomTableReplacesXX) {
    std::string custom(xx_alphabet);
    // Reversing keeps the 64 characters but gives value v the character that had 63 - v, so the
    // built-in XX table would decode the body to other bytes.
    std::reverse(custom.begin(), custom.end());
    // "AAA" in XX is "1EI3-" (count 3 = '%'); in the reversed table each value v is custom[v].
    auto enc = [&](char xx) { return custom[strchr(xx_alphabet, xx) - xx_alphabet]; };
    std::string body = {enc('1'), enc('E'), enc('I'), enc('3'), enc('-'), '\n', enc('+'), '\n'};
    Decoded d = decode_body(body, CODEC_XX, "", custom.c_str());
    EXPECT_EQ(1, d.result);
    EXPECT_EQ("AAA", d.data);
    // With the alphabet left open, the first line has to be recognised by the custom table as
    // well.
    d = decode_body(body, CODEC_OPEN, "", custom.c_str());
    EXPECT_EQ("AAA", d.data);
}

// Random data of 0 to 10,000 bytes through every alphabet and back; the checks are those of the data.
TEST(PartCodecs, RoundTripWithChecks) {
    std::mt19937 rng(27);
    // The sizes lie around the group sizes of 3 and 4 bytes and around full lines, such as 51
    // bytes in 86 and 56 in 85; 9180 is 180 full 86 lines and 9181 one byte more.
    std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 44, 45, 46, 50, 51, 52, 56, 57, 58, 59, 60, 61, 9180, 9181, 10000};
    for (int i = 0; i < 20; i++) sizes.push_back(rng() % 10001);
    // encode_body gives no end line for UU and XX, so the trailer adds the line with the count 0.
    // Base64 ends with the input, and the 86 and 85 texts carry their own end mark.
    struct Alphabet {
        int code;
        const char* trailer;
    } alphabets[] = {{CODEC_BASE64, ""}, {CODEC_UU, "`\nend\n"}, {CODEC_XX, "+\nend\n"},
                     {CODEC_RADIX86, ""}, {CODEC_RADIX85, ""}};
    for (size_t n : sizes) {
        std::string data = random_bytes(rng, n);
        Md5Context md5;
        md5_init(&md5);
        // The password goes into the MD5 ahead of the data, the order in which the decoder feeds
        // it, and stays out of the CRC.
        md5_update(&md5, "pw", 2);
        md5_update(&md5, data.data(), data.size());
        std::string want_md5 = md5_hex(&md5);
        uint32_t want_crc = crc32_update(data.data(), data.size(), CRC32_START);
        for (const Alphabet& a : alphabets) {
            if (n == 0 && (a.code == CODEC_UU || a.code == CODEC_XX)) continue; // nothing to write
            std::string body = encode_body(data, a.code) + a.trailer;
            Decoded d = decode_body(body, a.code, "", nullptr, "pw");
            ASSERT_EQ(1, d.result) << "alphabet " << a.code << " size " << n;
            ASSERT_EQ(data, d.data) << "alphabet " << a.code << " size " << n;
            EXPECT_EQ(want_crc, d.crc);
            EXPECT_EQ(want_md5, d.md5);
            // The block decoders of the readers leave the alphabet open: the first data line tells it.
            if (a.code == CODEC_BASE64) continue;
            // At size 0 the 86 body is just ":3++", so here the end mark alone has to tell the
            // alphabet.
            Decoded open = decode_body(body, CODEC_OPEN, "", nullptr, "pw");
            ASSERT_EQ(1, open.result) << "alphabet " << a.code << " size " << n << " open";
            ASSERT_EQ(data, open.data) << "alphabet " << a.code << " size " << n << " open";
        }
    }
}

// The data is enciphered first and encoded afterwards, so the decoder has to undo the encoding,
// then the cipher, and run its checks over the plain bytes.
TEST(PartCodecs, CipherDecipheredBeforeTheChecks) {
    std::mt19937 rng(3);
    std::string plain = random_bytes(rng, 20000);
    std::string sent = plain;
    StreamCipher c;
    ASSERT_EQ(1, cipher_init(&c, CIPHER_BLOWFISH_CFB64, "key"));
    cipher_encrypt(&c, reinterpret_cast<uint8_t*>(sent.data()), sent.size());
    cipher_free(&c);
    // Code 4 has a decoder of its own, so the two codes take the cipher through different paths.
    for (int code : {CODEC_BASE64, CODEC_RADIX85}) {
        // The cipher's state moves on with the bytes it handles, so each body needs one started
        // anew from the key; carried over, it would decipher the second body wrongly.
        StreamCipher d;
        ASSERT_EQ(1, cipher_init(&d, CIPHER_BLOWFISH_CFB64, "key"));
        Decoded out = decode_body(encode_body(sent, code), code, "", nullptr, nullptr, &d);
        cipher_free(&d);
        EXPECT_EQ(plain, out.data);
        EXPECT_EQ(crc32_update(plain.data(), plain.size(), CRC32_START), out.crc);
    }
}

} // namespace
