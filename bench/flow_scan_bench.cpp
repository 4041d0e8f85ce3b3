// A Binkley-style outbound of 10,000 flow files of 5 lines each taken into the file queue, against a
// plain read of the same flow files in the same run. Prints the time per flow file (aim: under
// 0.5 ms) and the ratio to the plain read.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/log/log.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

int FLOW_FILES = 10000;
const int LINES = 5;

// Processor time of this process (user and system): on a loaded machine the wall time mostly
// measures waits for the disk.
double cpu_seconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    // A smaller outbound for a look under strace; the scan pass lies between two look-ups of a name
    // that does not exist ("corvane-scan-start", "corvane-scan-end"), which mark it in the trace.
    if (argc > 1) FLOW_FILES = std::max(1, atoi(argv[1]));
    char t[] = "/tmp/corvane-flow-bench-XXXXXX";
    std::string home = mkdtemp(t);
    for (const char* d : {"/queue", "/tmp", "/outbound", "/files"}) std::filesystem::create_directories(home + d);
    memset(g_config.bytes, 0, sizeof g_config.bytes);
    config_set_home(home.c_str());
    g_config.set_queue_dir((home + "/queue/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    g_config.set_work_dir((home + "/tmp/").c_str());
    g_config.set_outbound_dir((home + "/outbound/").c_str());
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.akas = {FtnAddress{0, 2, 5020, 100, 0}};
    address_set_tables(g_config.akas, {}, {});
    log_set_mask(0);
    std::vector<std::string> files;
    struct utimbuf old;
    old.actime = old.modtime = time(nullptr) - 600;
    for (int i = 0; i < LINES; i++) {
        files.push_back(home + "/files/f" + std::to_string(i) + ".zip");
        std::ofstream(files.back()) << "payload";
        utime(files.back().c_str(), &old);
    }
    std::vector<std::string> flows;
    for (int n = 0; n < FLOW_FILES; n++) {
        char name[32];
        snprintf(name, sizeof name, "%04x%04x.flo", 1 + n / 1000, n % 1000 + 1);
        flows.push_back(home + "/outbound/" + name);
        std::ofstream f(flows.back());
        for (const std::string& p : files) f << "^" << p << "\n";
    }

    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (const std::string& p : flows) {
        std::ifstream f(p, std::ios::binary);
        std::string line;
        while (std::getline(f, line)) bytes += line.size();
    }
    double plain = seconds_since(start);

    start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    access("/corvane-scan-start", F_OK);
    flow_scan_outbound();
    access("/corvane-scan-end", F_OK);
    double scan = seconds_since(start), scan_cpu = cpu_seconds() - cpu_start;
    size_t entries = 0;
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) entries++;

    printf("flow files: %d of %d lines, %zu entries queued (%zu bytes read by the plain loop)\n", FLOW_FILES, LINES, entries,
           bytes);
    printf("scan: %.3f ms per flow file (aim under 0.5 ms); plain read: %.3f ms per file; ratio scan/plain %.1f\n",
           scan * 1000 / FLOW_FILES, plain * 1000 / FLOW_FILES, plain > 0 ? scan / plain : 0.0);
    printf("scan processor time: %.3f ms per flow file\n", scan_cpu * 1000 / FLOW_FILES);
    queue_flush();
    std::filesystem::remove_all(home);
    return 0;
}
