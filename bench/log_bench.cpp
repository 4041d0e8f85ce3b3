// Main log lines per second to a file (level in the mask) against plain stdio writing the same lines
// to a file in the same run; the figure that counts is the ratio printed at the end.
#include "core/log/log.h"

#include "bench/ratio_reporter.h"
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

std::string bench_path(const char* name) {
    return std::string("/tmp/corvane-bench-") + name + "-" + std::to_string(getpid());
}

void log_lines(benchmark::State& state) {
    std::string path = bench_path("log");
    LogSettings settings;
    settings.file = path.c_str();
    settings.mask = 0xFF;
    log_configure(settings);
    long i = 0;
    for (auto _ : state)
        log_write(0x20, "Sending %s to %d:%d/%d, %ld bytes", "0000ffff.pkt", 2, 5020, 1, i++);
    log_close();
    log_configure(LogSettings{});
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}

void stdio_lines(benchmark::State& state) {
    std::string path = bench_path("stdio");
    FILE* f = fopen(path.c_str(), "a");
    long i = 0;
    for (auto _ : state) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        fprintf(f, "%c %02i:%02i:%02i  Sending %s to %d:%d/%d, %ld bytes\n", '-', tm.tm_hour, tm.tm_min,
                tm.tm_sec, "0000ffff.pkt", 2, 5020, 1, i++);
    }
    fclose(f);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(log_lines);
BENCHMARK(stdio_lines);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("log lines / stdio lines: %.2f (aim at least 0.50)\n", reporter.ratio("log_lines", "stdio_lines"));
    return 0;
}
