// Sending 512 MiB from the file queue to a null sink against a plain read loop of the same file in the
// same run, for a binkp node (no hashes) and an e-mail node (CRC-32 and MD5 on the way). The ratio and
// the resident memory before and after are printed at the end.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/log/log.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"
#include "mailer/queue/usecount.h"

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// The size of the data file in bytes, 536870912, and also what each iteration is credited with; a
// send or read must therefore cover the whole file.
const size_t FILE_SIZE = size_t(512) << 20;
std::string home;
std::string data_file;

long resident_kb() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    // The second figure of statm is the resident size in pages. With pages of 4096 bytes each
    // counts 4 KiB, so 1000 pages give 4000.
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

void set_up() {
    char t[] = "/tmp/corvane-queue-bench-XXXXXX";
    home = mkdtemp(t);
    std::filesystem::create_directories(home + "/queue");
    std::filesystem::create_directories(home + "/tmp");
    // The configuration is zeroed before the setters run; doing it later would wipe the
    // directories.
    memset(g_config.bytes, 0, sizeof g_config.bytes);
    config_set_home(home.c_str());
    g_config.set_queue_dir((home + "/queue/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    g_config.set_work_dir((home + "/tmp/").c_str());
    log_set_mask(0);
    // Node 1 is the binkp node and node 2 the e-mail node. Node i lies at index i - 1, which
    // send_once relies on, and its address ends in the same number.
    for (uint16_t i = 1; i <= 2; i++) {
        NodeRecord n;
        FtnAddress a = {0, 2, 5020, i, 0};
        node_set_identity(&n, &a, 1, "bench");
        unsigned kind = i == 1 ? NODE_KIND_BINKP : NODE_KIND_MAIL;
        n.set_kinds(kind, kind);
        n.set_node_id(i);
        // The send record's size depends on the kind of node; for a kind with size 0 the bytes
        // stay empty.
        if (size_t s = node_send_record_size(kind)) n.send.bytes.assign(s, 0);
        g_nodes.nodes.push_back(n);
    }
    data_file = home + "/data.bin";
    FILE* f = fopen(data_file.c_str(), "wb");
    // A block of 1 MiB, written 512 times. As 31 is odd, every run of 256 bytes holds each byte
    // value once: 7, 38, 69 and so on.
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = char(i * 31 + 7);
    for (size_t done = 0; done < FILE_SIZE; done += block.size())
        fwrite(block.data(), 1, block.size(), f);
    fclose(f);
}

// Counts calls rather than bytes and drops the data, so the sink adds almost nothing to the time.
int null_write(const void*, size_t, void* arg) {
    *static_cast<size_t*>(arg) += 1;
    return 0;
}

// One full pass for a node: mark it, queue the file, pick the entry, send it and finish it. All of
// this is timed. A step that finds no entry or does not send everything aborts, so no rate can
// come from a partial send.
void send_once(uint16_t node) {
    FtnAddress a = {0, 2, 5020, node, 0};
    g_nodes.nodes[node - 1].set_send_mark(true);
    queue_files(&a, data_file.c_str(), nullptr, QC_ADDRESS);
    QueueEntry* e = nullptr;
    if (!queue_next_entry(PICK_BY_ADDRESS, &e, &a)) abort();
    size_t blocks = 0;
    // The last member is the arg that null_write receives, here the counter of this call.
    SendCallbacks cb{nullptr, null_write, nullptr, nullptr, &blocks};
    int outcome = queue_send_entry(e, nullptr, 0, &cb, nullptr);
    if (outcome != OUTCOME_ALL_SENT) abort();
    // The entry is finished with its outcome and the queue flushed before the next iteration
    // queues the same file again.
    queue_entry_done(e, outcome);
    queue_flush();
    benchmark::DoNotOptimize(blocks);
}

void queue_to_null_binkp(benchmark::State& state) {
    for (auto _ : state)
        send_once(1);
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}

void queue_to_null_mail(benchmark::State& state) {
    for (auto _ : state)
        send_once(2);
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}

void plain_read(benchmark::State& state) {
    // The baseline opens the file anew in each iteration and reads it in blocks of SEND_BLOCK
    // bytes, doing nothing with the data but counting it.
    std::vector<char> buffer(SEND_BLOCK);
    for (auto _ : state) {
        int fd = open(data_file.c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0)
            total += size_t(got);
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}

// Without UseRealTime the library reckons bytes per second on CPU time, and the names carry no
// suffix, so main looks them up as they stand here.
BENCHMARK(plain_read)->Unit(benchmark::kMillisecond);
BENCHMARK(queue_to_null_binkp)->Unit(benchmark::kMillisecond);
BENCHMARK(queue_to_null_mail)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    set_up();
    // Read after set_up, so the nodes and configuration are already in the first figure and growth
    // shows what the benchmarks left behind.
    long before = resident_kb();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    long after = resident_kb();
    printf("queue send (binkp node, no hashes) / plain read: %.2f (aim at least 0.80)\n",
           reporter.ratio("queue_to_null_binkp", "plain_read"));
    printf("queue send with CRC-32 and MD5 (e-mail node): %.0f MB/s (aim at least 200)\n",
           reporter.rate("queue_to_null_mail") / 1e6);
    printf("resident memory: %ld KiB before, %ld KiB after\n", before, after);
    // The data file and the queue both lie under home, so this removes them together.
    std::filesystem::remove_all(home);
    return 0;
}
