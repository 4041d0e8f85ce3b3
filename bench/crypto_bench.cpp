// CRC-32 against zlib's crc32 and MD5 against OpenSSL's MD5, on the same buffers in the same run;
// the figures that count are the ratios printed at the end.
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"

#include "bench/ratio_reporter.h"
#include <cstdio>
#include <openssl/evp.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

const size_t BUFFER = 64 * 1024;

// The buffer is built once, on the first call, and shared by all four benchmarks, so each pair
// works on identical bytes.
const std::vector<unsigned char>& data() {
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(BUFFER);
        uint32_t x = 12345;
        for (auto& c : b) {
            x = x * 1103515245 + 12345;
            c = static_cast<unsigned char>(x >> 16);
        }
        return b;
    }();
    return buf;
}

// Each pass starts from the previous CRC, so the passes form a chain and none can be dropped or
// computed ahead. Only speed is compared; the result is not checked against zlib's.
void crc32_ours(benchmark::State& state) {
    const auto& d = data();
    uint32_t crc = CRC32_START;
    for (auto _ : state) {
        crc = crc32_update(d.data(), d.size(), crc);
        benchmark::DoNotOptimize(crc);
    }
    // Total bytes over all passes; the library turns this into the bytes_per_second figure that
    // main names to its reporter.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void crc32_zlib(benchmark::State& state) {
    const auto& d = data();
    // zlib's CRC starts at 0, as the library does the inversion before and after by itself.
    uLong crc = 0;
    for (auto _ : state) {
        crc = crc32_z(crc, d.data(), d.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

// A whole digest per pass, with set-up and final padding included, as in md5_openssl.
void md5_ours(benchmark::State& state) {
    const auto& d = data();
    uint8_t digest[16];
    for (auto _ : state) {
        Md5Context ctx;
        md5_init(&ctx);
        md5_update(&ctx, d.data(), d.size());
        md5_final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void md5_openssl(benchmark::State& state) {
    const auto& d = data();
    // One context serves all passes, so its allocation is not timed; EVP_DigestInit_ex resets it
    // each time.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_md5();
    unsigned char digest[16];
    unsigned int len;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, d.data(), d.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

// The function names become the benchmark names, and main looks the ratios up by them, so renaming
// one means changing both.
BENCHMARK(crc32_ours);
BENCHMARK(crc32_zlib);
BENCHMARK(md5_ours);
BENCHMARK(md5_openssl);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("CRC-32 / zlib crc32: %.2f (aim at least 0.40)\n", reporter.ratio("crc32_ours", "crc32_zlib"));
    printf("MD5 / OpenSSL MD5:   %.2f (aim at least 0.80)\n", reporter.ratio("md5_ours", "md5_openssl"));
    // The exit code does not depend on the ratios; the aims are only printed beside them.
    return 0;
}
