// The buffered file layer against stdio on the same files in the same run: a 256 MiB sequential read
// in 4 KiB requests and a line read of a 100 MB text file. The ratios printed at the end count.
#include "core/file/file.h"

#include "bench/ratio_reporter.h"
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A whole number of the 1 MiB blocks that block_file() writes, so the file has exactly this size
// and the byte count given to SetBytesProcessed is exact.
const size_t BLOCK_FILE_SIZE = size_t(256) << 20;
// A lower bound: text_file() stops after the line that reaches it, so the file can be up to 121
// bytes longer. Both line readers report this same constant, which leaves their ratio unaffected.
const size_t TEXT_FILE_SIZE = 100000000;

// The process id keeps runs side by side apart. It also lets main() rebuild the same names for
// unlink, so the result must stay the same throughout a run.
std::string bench_path(const char* name) {
    return std::string("/tmp/corvane-bench-") + name + "-" + std::to_string(getpid());
}

// The static initialiser writes the file on the first call only. The benchmarks call this before
// their timed loop, so the writing is not measured, and repeated calls of a benchmark function
// reuse the file.
const std::string& block_file() {
    static std::string path = [] {
        std::string p = bench_path("blocks");
        FILE* f = fopen(p.c_str(), "wb");
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = char(i * 31 + 7);
        for (size_t done = 0; done < BLOCK_FILE_SIZE; done += block.size())
            fwrite(block.data(), 1, block.size(), f);
        fclose(f);
        return p;
    }();
    return path;
}

// Lines of 10 to 120 characters, LF and CR LF mixed, as in packets and logs.
const std::string& text_file() {
    static std::string path = [] {
        std::string p = bench_path("text");
        FILE* f = fopen(p.c_str(), "wb");
        size_t done = 0;
        unsigned seed = 1;
        std::string line;
        while (done < TEXT_FILE_SIZE) {
            // Unsigned arithmetic wraps, and the seed is fixed, so each run gets the same sequence
            // of lines.
            seed = seed * 1103515245 + 12345;
            // The remainder is 0 to 110, hence 10 to 120 characters before the line end.
            size_t len = 10 + (seed >> 16) % 111;
            line.assign(len, 'a' + char((seed >> 8) % 26));
            // This is the lowest bit of the value that picks the letter, and 26 is even, so the
            // two go together: lines of b, d, f end in CR LF, lines of a, c, e in LF.
            line += (seed & 0x100) ? "\r\n" : "\n";
            fwrite(line.data(), 1, line.size(), f);
            done += line.size();
        }
        fclose(f);
        return p;
    }();
    return path;
}

void layer_read(benchmark::State& state) {
    const std::string& path = block_file();
    std::vector<char> buf(4096);
    for (auto _ : state) {
        BufferedFile* f = file_open(path.c_str(), "rb65536Cs");
        size_t total = 0, n;
        // With an item size of 1 the result counts bytes, so a short last read still adds the
        // right amount.
        while ((n = file_read(buf.data(), 1, buf.size(), f)) > 0)
            total += n;
        file_close(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * BLOCK_FILE_SIZE));
}

void stdio_read(benchmark::State& state) {
    const std::string& path = block_file();
    std::vector<char> buf(4096);
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        // Must come before the first read on the stream. The size equals the number in
        // layer_read's mode string.
        setvbuf(f, nullptr, _IOFBF, 65536);
        size_t total = 0, n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
            total += n;
        fclose(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * BLOCK_FILE_SIZE));
}

void layer_lines(benchmark::State& state) {
    const std::string& path = text_file();
    char line[512];
    for (auto _ : state) {
        BufferedFile* f = file_open(path.c_str(), "rb65536Cs");
        size_t lines = 0;
        while (file_read_line(line, f))
            lines++;
        file_close(f);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TEXT_FILE_SIZE));
}

void stdio_lines(benchmark::State& state) {
    const std::string& path = text_file();
    // The longest line is 120 characters plus CR LF and the terminating NUL, 123 bytes, so one
    // fgets call takes one whole line and the count is of lines, not pieces.
    char line[512];
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        setvbuf(f, nullptr, _IOFBF, 65536);
        size_t lines = 0;
        while (fgets(line, sizeof line, f))
            lines++;
        fclose(f);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TEXT_FILE_SIZE));
}

// main() looks the results up by these function names, so a renamed benchmark needs its ratio()
// call changed too.
BENCHMARK(stdio_read)->Unit(benchmark::kMillisecond);
BENCHMARK(layer_read)->Unit(benchmark::kMillisecond);
BENCHMARK(stdio_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(layer_lines)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("buffered read / stdio fread: %.2f (aim at least 0.90)\n",
           reporter.ratio("layer_read", "stdio_read"));
    printf("file_read_line / stdio fgets: %.2f (aim at least 0.90)\n",
           reporter.ratio("layer_lines", "stdio_lines"));
    // Only after the runs, since every iteration opens the files anew by path. When a filter kept
    // a file from being made, unlink just fails.
    unlink(bench_path("blocks").c_str());
    unlink(bench_path("text").c_str());
    return 0;
}
