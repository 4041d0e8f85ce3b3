// The MIME body parser on the path of a received file, against the programs a user would run on the
// same body in the same run: a 50 MB base64 attachment against coreutils "base64 -d", a 50 MB
// uuencoded block against sharutils "uudecode". The figures that count are the ratios at the end.
#include "core/config/config.h"
#include "core/file/file.h"
#include "mail/mime/codecs.h"
#include "mail/pickup/decode.h"

#include "bench/bench_util.h"
#include "bench/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The size of the decoded data, 52428800 bytes. All four benchmarks report this rather than the
// longer encoded text, so their rates compare directly.
const size_t SIZE = 50u << 20;

std::string home;

std::string data() {
    std::string d(SIZE, '\0');
    uint32_t x = 12345;
    for (char& c : d) {
        x = x * 1103515245 + 12345;
        c = char(x >> 16);
    }
    return d;
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// base64 in lines of 76 characters, uuencode in lines of 45 bytes, as mail programs write them.
std::string base64_body(const std::string& d) {
    std::string out;
    // 57 bytes become 57 / 3 * 4 = 76 characters and a newline, 77 in all, so 78 per line leaves
    // room and the string need not grow while it is filled.
    out.reserve(d.size() / 57 * 78 + 80);
    std::vector<char> line(80);
    for (size_t i = 0; i < d.size(); i += 57) {
        size_t n = std::min<size_t>(57, d.size() - i);
        // The line is appended as a C string, so this relies on base64_encode ending its output
        // with a zero byte; 76 characters and that byte fit in the 80.
        base64_encode(d.data() + i, n, line.data());
        out += line.data();
        out += '\n';
    }
    return out;
}

// Each line is a length character, four characters for every three bytes, and a newline. A full
// line of 45 bytes starts with "M" (32 + 45 = 77) and takes 1 + 60 + 1 = 62 characters. The
// "begin" line is left to setup.
std::string uu_body(const std::string& d) {
    // Zero becomes a backquote instead of the space that 32 + 0 would give, so no line ends in
    // blanks that could get lost.
    auto ch = [](unsigned v) { return (v & 63) ? char(32 + (v & 63)) : '`'; };
    std::string out;
    out.reserve(d.size() / 45 * 62 + 80);
    for (size_t i = 0; i < d.size(); i += 45) {
        size_t n = std::min<size_t>(45, d.size() - i);
        out.push_back(ch(unsigned(n)));
        for (size_t k = 0; k < n; k += 3) {
            // Bytes past the end count as zero, and the length character tells the decoder to drop
            // them. The last line here holds 20 bytes, so its final group has two real bytes and
            // one filler.
            uint8_t b0 = uint8_t(d[i + k]), b1 = k + 1 < n ? uint8_t(d[i + k + 1]) : 0, b2 = k + 2 < n ? uint8_t(d[i + k + 2]) : 0;
            out.push_back(ch(b0 >> 2));
            // The 24 bits are cut into four groups of six: "Cat" (43 61 74 hex) gives 16, 54, 5
            // and 52, written "0V%T".
            out.push_back(ch((b0 << 4 | b1 >> 4) & 63));
            out.push_back(ch((b1 << 2 | b2 >> 6) & 63));
            out.push_back(ch(b2 & 63));
        }
        out.push_back('\n');
    }
    return out + "`\nend\n";
}

void setup() {
    home = "/tmp/corvane-decode-bench-" + std::to_string(getpid());
    for (const char* d : {"/in", "/work", "/tmp", "/out"})
        std::filesystem::create_directories(home + d);
    // Has to come before the setters below, whose values it would wipe.
    memset(g_config.bytes, 0, sizeof g_config.bytes);
    config_set_home(home.c_str());
    g_config.set_inbound_dir((home + "/in/").c_str());
    g_config.set_secure_inbound_dir((home + "/in/").c_str());
    g_config.set_work_dir((home + "/work/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    std::string d = data();
    std::string b64 = base64_body(d), uu = uu_body(d);
    // The .body file for the external program and the .mail file for our parser hold the same
    // encoded text; the mail only adds headers and, for base64, the multipart boundaries.
    write_file(home + "/b64.body", b64);
    write_file(home + "/b64.mail", "Subject: x\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                                   "Content-Type: application/octet-stream; name=\"big.bin\"\n"
                                   "Content-Transfer-Encoding: base64\n\n" + b64 + "--b--\n");
    write_file(home + "/uu.body", "begin 644 big.bin\n" + uu);
    write_file(home + "/uu.mail", "Subject: x\n\nbegin 644 big.bin\n" + uu);
}

// One timed pass, from opening the mail to clearing up. The inbound directory is emptied at the
// end so that the next pass does not meet the big.bin of this one.
void parse(const char* mail) {
    std::string path = home + "/" + mail;
    BufferedFile* f = file_open(path.c_str(), "rb");
    MailDecodeState s;
    s.inbound = home + "/in/";
    char line[PART_LINE_MAX + 1];
    parse_mime_body(f, nullptr, line, &s);
    file_close(f);
    decode_state_release(&s);
    std::filesystem::remove_all(home + "/in");
    std::filesystem::create_directories(home + "/in");
}

// Waits for the command to finish, so the measured time includes starting the shell and the
// decoder.
void run(const std::string& command) {
    bench_wait_exit(bench_start({"/bin/sh", "-c", command}, true, true));
}

void base64_ours(benchmark::State& state) {
    for (auto _ : state)
        parse("b64.mail");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void base64_coreutils(benchmark::State& state) {
    for (auto _ : state)
        run("base64 -d '" + home + "/b64.body' > '" + home + "/out/big.bin'");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void uu_ours(benchmark::State& state) {
    for (auto _ : state)
        parse("uu.mail");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void uu_sharutils(benchmark::State& state) {
    for (auto _ : state)
        run("uudecode -o '" + home + "/out/big.bin' '" + home + "/uu.body'");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

// Real time is used because the external decoders work in child processes, whose CPU time is not
// this process's own. Both options also become part of the benchmark's name, as
// "/iterations:3/real_time", which the lookups in main must repeat exactly.
BENCHMARK(base64_ours)->Iterations(3)->UseRealTime();
BENCHMARK(base64_coreutils)->Iterations(3)->UseRealTime();
BENCHMARK(uu_ours)->Iterations(3)->UseRealTime();
BENCHMARK(uu_sharutils)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The inputs are built before any benchmark runs, so the encoding is not timed.
    setup();
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    printf("parse_mime_body base64 / base64 -d: %.2f (aim at least 1.0)\n",
           reporter.ratio("base64_ours/iterations:3/real_time", "base64_coreutils/iterations:3/real_time"));
    printf("parse_mime_body uu / uudecode:      %.2f (aim at least 1.0)\n",
           reporter.ratio("uu_ours/iterations:3/real_time", "uu_sharutils/iterations:3/real_time"));
    return 0;
}
