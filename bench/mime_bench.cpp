// The text codecs against OpenSSL's base64 and the charset translation against iconv(3), on the same
// data in the same run; the figures that count are the ratios printed at the end.
#include "core/config/config.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "mail/mime/charset.h"
#include "mail/mime/codecs.h"

#include "bench/ratio_reporter.h"
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const size_t SIZE = 64u << 20;
// 64 MiB is no multiple of this: the block loops below make 7310 full calls and a last one of 3064
// bytes, hence the std::min(BLOCK, SIZE - i) in each.
const size_t BLOCK = 9180; // the block of the e-mail file sender

// A linear congruential generator with a fixed seed, so each run measures on identical bytes. The
// unsigned arithmetic wraps modulo 2^32, and bits 16 to 23 are taken because the low bits of such
// a generator repeat in short cycles. The first byte comes out as 220 (0xDC).
std::vector<uint8_t> pseudo_random(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 12345;
    for (auto& c : b) {
        x = x * 1103515245 + 12345;
        c = uint8_t(x >> 16);
    }
    return b;
}

const std::vector<uint8_t>& data() {
    static std::vector<uint8_t> d = pseudo_random(SIZE);
    return d;
}

const std::string& base64_text() {
    static std::string t = [] {
        // 64 MiB leaves 1 over when divided by 3, so SIZE / 3 * 4 is 4 short of the 89478488
        // characters that padded base64 takes. The 8 extra bytes hold that last group and a
        // terminating NUL.
        std::string s(SIZE / 3 * 4 + 8, '\0');
        base64_encode(data().data(), SIZE, s.data());
        // The string was filled with NULs, so strlen finds the end of the text. The cut matters to
        // EVP_DecodeBlock, which is given size() and refuses a length that is not a multiple of
        // four.
        s.resize(strlen(s.c_str()));
        return s;
    }();
    return t;
}

// The line encoder's output as a file, read back by both decoders.
const std::string& line_file() {
    // Written once, on first use, and only the name is kept. Both part decoders ask for it before
    // their loops, so the writing is not timed.
    static std::string path = [] {
        std::string p = "/tmp/corvane-mime-bench-" + std::to_string(getpid());
        PartEncoder e;
        e.text = file_open(p.c_str(), "cwbCs");
        e.alphabet = CODEC_BASE64;
        // The whole length, not that of a block: one PartEncoder carries its state through all the
        // calls that follow.
        e.bytes_left = uint32_t(SIZE);
        for (size_t i = 0; i < SIZE; i += BLOCK)
            encode_part_lines(data().data() + i, std::min(BLOCK, SIZE - i), &e);
        file_close(e.text);
        return p;
    }();
    return path;
}

void base64_encode_ours(benchmark::State& state) {
    std::string out(SIZE / 3 * 4 + 8, '\0');
    for (auto _ : state) {
        base64_encode(data().data(), SIZE, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Raw bytes, not base64 characters, are counted on both sides of each codec pair, so their
    // rates can be divided directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void base64_encode_openssl(benchmark::State& state) {
    std::string out(SIZE / 3 * 4 + 8, '\0');
    for (auto _ : state) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data().data(), int(SIZE));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void base64_decode_ours(benchmark::State& state) {
    const std::string& text = base64_text();
    std::vector<uint8_t> out(SIZE + 8);
    for (auto _ : state) {
        // Both pointers go in by address for the decoder to move, so each iteration starts with
        // fresh ones at the head of the text and the buffer.
        const char* cursor = text.c_str();
        uint8_t* o = out.data();
        base64_decode(&cursor, &o);
        benchmark::DoNotOptimize(o);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void base64_decode_openssl(benchmark::State& state) {
    const std::string& text = base64_text();
    // EVP_DecodeBlock writes three bytes for each group of four and puts out padding as zero
    // bytes: 22369622 groups make 67108866 bytes, two more than SIZE, so the spare room is needed.
    std::vector<uint8_t> out(SIZE + 8);
    for (auto _ : state) {
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void line_encoder_ours(benchmark::State& state) {
    for (auto _ : state) {
        // Made anew in each iteration because bytes_left has to start at the full length again.
        // Opening and closing the sink is timed here and in the OpenSSL loop alike.
        PartEncoder e;
        e.text = file_open("/dev/null", "wb");
        e.alphabet = CODEC_BASE64;
        e.bytes_left = uint32_t(SIZE);
        for (size_t i = 0; i < SIZE; i += BLOCK) encode_part_lines(data().data() + i, std::min(BLOCK, SIZE - i), &e);
        file_close(e.text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void line_encoder_openssl(benchmark::State& state) {
    std::vector<unsigned char> out(BLOCK * 2);
    for (auto _ : state) {
        FILE* f = fopen("/dev/null", "wb");
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        EVP_EncodeInit(ctx);
        int n = 0;
        for (size_t i = 0; i < SIZE; i += BLOCK) {
            // Only whole lines of 48 input bytes come out, as 64 characters and a newline; the
            // rest waits in the context. The first 9180 bytes give 191 lines, 12415 characters,
            // with 12 bytes held for the next call, so a buffer of twice BLOCK is ample.
            EVP_EncodeUpdate(ctx, out.data(), &n, data().data() + i, int(std::min(BLOCK, SIZE - i)));
            fwrite(out.data(), 1, size_t(n), f);
        }
        // Flushes the 16 bytes that 64 MiB leaves after its 48-byte lines, as 24 characters and a
        // newline. Without it the output would lack its end.
        EVP_EncodeFinal(ctx, out.data(), &n);
        fwrite(out.data(), 1, size_t(n), f);
        EVP_ENCODE_CTX_free(ctx);
        fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void part_decoder_ours(benchmark::State& state) {
    const std::string& path = line_file();
    for (auto _ : state) {
        BufferedFile* in = file_open(path.c_str(), "rb");
        BufferedFile* out = file_open("/dev/null", "wb");
        char line[PART_LINE_MAX + 1] = "";
        PartChecks checks;
        decode_allfix_part(line, in, out, CODEC_BASE64, &checks, nullptr, nullptr);
        file_close(in);
        file_close(out);
        benchmark::DoNotOptimize(checks.crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void part_decoder_openssl(benchmark::State& state) {
    const std::string& path = line_file();
    std::vector<unsigned char> in(65536), out(65536);
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        FILE* o = fopen("/dev/null", "wb");
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        EVP_DecodeInit(ctx);
        // MD5 and CRC-32 are kept over the decoded bytes because decode_allfix_part fills in a
        // PartChecks while decoding; EVP_DecodeUpdate alone would be set against a decoder doing
        // more work.
        Md5Context md5;
        md5_init(&md5);
        uint32_t crc = CRC32_START;
        size_t got;
        int n = 0;
        // A 64 KiB piece may end inside a line or a group of four. The context carries the
        // incomplete part over to the next call, so the checks and the write go by n, not by got.
        while ((got = fread(in.data(), 1, in.size(), f)) > 0) {
            EVP_DecodeUpdate(ctx, out.data(), &n, in.data(), int(got));
            md5_update(&md5, out.data(), size_t(n));
            crc = crc32_update(out.data(), size_t(n), crc);
            fwrite(out.data(), 1, size_t(n), o);
        }
        EVP_DecodeFinal(ctx, out.data(), &n);
        EVP_ENCODE_CTX_free(ctx);
        fclose(f);
        fclose(o);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

const size_t TEXT = 256u << 20;

// Folds the pseudo-random bytes into 0x80 to 0xAF: 0xDC is 220, 220 % 48 is 28, and 0x80 | 0x1C
// gives 0x9C. As each of these has a KOI8-R counterpart, iconv does not stop early at a character
// it cannot convert. The reference is not const because iconv takes a plain char pointer to its
// input.
std::vector<uint8_t>& cyrillic_text() {
    static std::vector<uint8_t> t = [] {
        std::vector<uint8_t> b = pseudo_random(TEXT);
        for (auto& c : b) c = uint8_t(0x80 | (c % 0x30)); // CP866 letters А-п, all in KOI8-R
        return b;
    }();
    return t;
}

void translate_ours(benchmark::State& state) {
    // The loads run left to right and stop at the first failure. For the target set the order
    // matters: the last load takes to.index, so the lookup of KOI8-R by name has to come before
    // it.
    CharsetTranslation from, to;
    if (!load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "CP866", &from) ||
        !load_charset(CHARSET_BY_INDEX_TABLES, 0, nullptr, &to) ||
        !load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "KOI8-R", &to) ||
        !load_charset(CHARSET_BY_INDEX_TABLES, to.index, nullptr, &to)) {
        state.SkipWithError("codepage.dat not found beside the benchmark");
        return;
    }
    // A private copy, since translate_charset rewrites the buffer it is given, while
    // cyrillic_text() also feeds translate_iconv.
    std::vector<uint8_t> buffer = cyrillic_text();
    for (auto _ : state) {
        translate_charset(buffer.data(), buffer.size(), &from, &to);
        translate_charset(buffer.data(), buffer.size(), &to, &to); // same set: no work, keeps the loop honest
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TEXT));
}

void translate_iconv(benchmark::State& state) {
    iconv_t cd = iconv_open("KOI8-R", "CP866");
    std::vector<uint8_t>& in = cyrillic_text();
    // Both sets use one byte per character, so the output needs exactly as much room as the input.
    std::vector<uint8_t> out(TEXT);
    for (auto _ : state) {
        // Null buffers put the descriptor back into its initial state. iconv also advances the
        // pointers and counts down the lengths it is given, so these are set up afresh below;
        // otherwise a second pass would find nothing left to convert.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* ip = reinterpret_cast<char*>(in.data());
        char* op = reinterpret_cast<char*>(out.data());
        size_t il = in.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TEXT));
}

// A fixed iteration count becomes part of the benchmark's name, as in
// base64_encode_ours/iterations:8. The ratio() calls in main use these full names, so a count has
// to be changed in both places.
BENCHMARK(base64_encode_ours)->Iterations(8);
BENCHMARK(base64_encode_openssl)->Iterations(8);
BENCHMARK(base64_decode_ours)->Iterations(8);
BENCHMARK(base64_decode_openssl)->Iterations(8);
BENCHMARK(line_encoder_ours)->Iterations(4);
BENCHMARK(line_encoder_openssl)->Iterations(4);
BENCHMARK(part_decoder_ours)->Iterations(4);
BENCHMARK(part_decoder_openssl)->Iterations(4);
BENCHMARK(translate_ours)->Iterations(4);
// Two passes against four do not skew the ratio, as it divides bytes per second.
BENCHMARK(translate_iconv)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    // Has to come before the benchmarks run, because translate_ours needs codepage.dat from beside
    // the program.
    config_set_home_from_program(argv[0]);
    benchmark::Initialize(&argc, argv);
    data(); // made before any timing starts
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Only after the runs, since both part decoders read this file. If a filter left them out,
    // line_file() first creates it here and it is then removed.
    unlink(line_file().c_str());
    printf("base64_encode / EVP_EncodeBlock:              %.2f (aim at least 1.0)\n",
           reporter.ratio("base64_encode_ours/iterations:8", "base64_encode_openssl/iterations:8"));
    printf("base64_decode / EVP_DecodeBlock:              %.2f (aim at least 0.9)\n",
           reporter.ratio("base64_decode_ours/iterations:8", "base64_decode_openssl/iterations:8"));
    printf("line encoder / EVP_EncodeUpdate:              %.2f (aim at least 0.9)\n",
           reporter.ratio("line_encoder_ours/iterations:4", "line_encoder_openssl/iterations:4"));
    printf("decode_allfix_part / EVP_DecodeUpdate+checks: %.2f (aim at least 0.9)\n",
           reporter.ratio("part_decoder_ours/iterations:4", "part_decoder_openssl/iterations:4"));
    printf("translate_charset / iconv(3):                 %.2f (aim at least 2.0)\n",
           reporter.ratio("translate_ours/iterations:4", "translate_iconv/iterations:2"));
    return 0;
}
