// Encoding and decoding whole bodies through the file layer, for the codec tests.
#pragma once

#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "mail/mime/codecs.h"
#include "mail/mime/test_util.h"

#include <cstring>
#include <random>
#include <string>

// crc is the running value as the decoder leaves it, started from 0xFFFFFFFF; md5 covers a
// non-empty session password ahead of the data.
struct Decoded {
    int result = 0;
    std::string data;
    uint32_t crc = 0;
    std::string md5; // hex
};

// Finalises the context, so take the digest once, after the last update.
inline std::string md5_hex(Md5Context* c) {
    uint8_t digest[16];
    char hex[33];
    md5_final(digest, c);
    digest_to_hex(hex, digest);
    return hex;
}

// The body as encode_part_lines writes it, in blocks of the sender's size.
inline std::string encode_body(const std::string& data, int alphabet, size_t block = 9180) {
    TempHome home(false);
    std::string path = home / "text";
    PartEncoder e;
    e.text = file_open(path.c_str(), "c+bCs");
    e.alphabet = alphabet;
    // The whole size, so that only the block that brings this to 0 gets the end mark of the 86-
    // and 85-symbol alphabets.
    e.bytes_left = uint32_t(data.size());
    size_t i = 0;
    // Runs once even for empty data: the 86-symbol alphabet then still writes its mark, ":3++".
    do {
        // The default 9180 is a multiple of 45, 51 and 60, so only the last block can end in a
        // short line.
        size_t n = std::min(block, data.size() - i);
        std::string padded = data.substr(i, n);
        // For example, n = 5 gives 8 + 4 = 12 bytes.
        padded.resize((n + 3) / 4 * 4 + 4, '\0'); // the sender pads a short block with zeros
        encode_part_lines(reinterpret_cast<const uint8_t*>(padded.data()), n, &e);
        i += n;
    } while (i < data.size());
    file_close(e.text);
    return read_bytes(path);
}

inline Decoded decode_body(const std::string& body, int code, const char* first_line = "",
                           const char* custom = nullptr, const char* password = nullptr,
                           StreamCipher* cipher = nullptr) {
    TempHome home(false);
    write_bytes(home / "in", body);
    BufferedFile* in = file_open((home / "in").c_str(), "rb");
    BufferedFile* out = file_open((home / "out").c_str(), "c+bCs");
    char line[PART_LINE_MAX + 1];
    // A first line starting with "ALLFIX_" makes the ALLFIX end lines count; the decoder then
    // reuses this buffer for each line it reads.
    snprintf(line, sizeof line, "%s", first_line);
    PartChecks checks;
    checks.session_password = password;
    Decoded d;
    d.result = decode_allfix_part(line, in, out, code, &checks, cipher, custom);
    file_close(in);
    file_close(out);
    d.data = read_bytes(home / "out");
    d.crc = checks.crc;
    d.md5 = md5_hex(&checks.md5);
    return d;
}

inline std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}
