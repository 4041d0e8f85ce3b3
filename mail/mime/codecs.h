// Text codecs of file data in mail: base64, UU, XX and the 86- and 85-symbol alphabets.
#pragma once

#include "core/crypto/cipher.h"
#include "core/crypto/md5.h"

#include <cstddef>
#include <cstdint>

struct BufferedFile;

// Alphabets, index = digit value. base64 carries "=" (64) and "-" (65) as end marks, UU the blank (64),
// which decoders read as 0.
extern const char base64_alphabet[67];
extern const char uu_alphabet[66];
extern const char xx_alphabet[65];
extern const char radix86_alphabet[87];
extern const char radix85_alphabet[86];

// Alphabet codes of the encoder and the decoders.
enum : int {
    CODEC_OPEN = -1, // decoder: taken from the first data line; encoder: no alphabet (a text notice)
    CODEC_BASE64 = 0,
    CODEC_UU = 1,
    CODEC_XX = 2,
    CODEC_RADIX86 = 3,
    CODEC_RADIX85 = 4,
    CODEC_BLANK_ENDS = 0x80, // with CODEC_UU: a blank or empty line ends the data
};

// Writes the base64 text of the bytes with "=" padding and a NUL: 4 characters per 3 bytes plus one.
void base64_encode(const void* source, size_t length, char* destination);
// Decodes base64 characters from the cursor until one outside the 66-character alphabet, advancing
// both pointers. On "=" or "-" the bytes of the incomplete group are written, a NUL is stored after
// them (not counted) and the following alphabet characters are skipped; at any other end an
// incomplete group is dropped. The output needs 3 bytes per 4 characters read plus one; it may be
// the input itself.
void base64_decode(const char** cursor, uint8_t** output);

// The encoding side of one transfer, embedded in the e-mail file sender.
struct PartEncoder {
    BufferedFile* text = nullptr; // the encoded text being written
    uint32_t line_count = 0;      // lines written so far
    uint32_t bytes_left = 0;      // bytes of the segment not yet encoded
    int alphabet = CODEC_OPEN;    // CODEC_*; CODEC_OPEN writes the block as it stands
};

// Encodes one block of file data into the encoder's text (LF line ends) and counts its lines. 0, or 1
// after a write error (logged).
int encode_part_lines(const uint8_t* block, size_t length, PartEncoder* encoder);

// The receiving side's check values: the raw CRC-32 register and the keyed MD5.
struct PartChecks {
    uint32_t crc = 0xFFFFFFFF;
    Md5Context md5{};
    const char* session_password = nullptr; // fed to the MD5 first when set
};

// The line buffer of the decoders holds PART_LINE_MAX characters and a NUL.
enum : size_t { PART_LINE_MAX = 1023 };

// Decodes the lines that follow in input into output (codes above; custom replaces the XX alphabet
// when given, 64 characters). When line holds a line beginning "ALLFIX_" on entry, the "ALLFIX_" end
// lines are accepted. Starts the checks (CRC register, MD5 with the session password) and runs every
// byte through the cipher (when given), the MD5 and the CRC. 1 done, 0 failed (logged).
int decode_allfix_part(char* line, BufferedFile* input, BufferedFile* output, int code, PartChecks* checks,
                       StreamCipher* cipher, const char* custom);
// The decoders of codes 3 and 4; they continue the checks as they stand.
int decode_radix86_part(BufferedFile* input, BufferedFile* output, char* line, PartChecks* checks,
                        StreamCipher* cipher);
int decode_radix85_part(BufferedFile* input, BufferedFile* output, char* line, PartChecks* checks,
                        StreamCipher* cipher);
