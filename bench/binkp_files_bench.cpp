// Many small files over binkp on loopback: BINKP_FILES_COUNT (default 1000) files of 10 KB queued and
// sent from the queue by a call of ours (binkp_call, as a task of tavw places it) to binkd answering, beside
// binkd calling binkd with the same files in the same run. Prints files per second and our figure as
// a ratio of binkd-to-binkd.
#include "tests/interop/binkp/binkd_peer.h"

#include "control/runstate.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "mailer/binkp/listener.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include "bench/bench_util.h"

#include <time.h>

namespace {

std::vector<std::string> make_files(const std::string& dir, int count) {
    std::vector<std::string> paths;
    mkdir(dir.c_str(), 0700);
    std::string data(10 * 1024, '\0');
    uint32_t v = 1;
    for (int i = 0; i < count; i++) {
        for (char& c : data) {
            v = v * 1103515245 + 12345;
            c = char(v >> 16);
        }
        char name[32];
        snprintf(name, sizeof name, "/f%05d.bin", i);
        paths.push_back(dir + name);
        spit(paths.back(), data);
    }
    return paths;
}

int count_in(const std::string& dir) {
    int n = 0;
    for (int i = 0;; i++) {
        char name[32];
        snprintf(name, sizeof name, "/f%05d.bin", i);
        struct stat st;
        if (stat((dir + name).c_str(), &st) != 0) return n;
        n += st.st_size == 10 * 1024;
    }
}

double binkd_pair(const std::vector<std::string>& paths, bool* ok) {
    BinkdPeer answer("/dev/shm"), caller("/dev/shm");
    answer.configure("", bench_free_port(), "secret");
    caller.configure("", answer.port, "secret", 0, "2:5020/1", "2:5020/2");
    caller.queue(paths, "139c0002.flo");
    answer.start_server();
    close(loopback_connect(answer.port, 5000));
    double t0 = bench_now_seconds();
    caller.call_once({}, "2:5020/2@fidonet");
    int rc = caller.wait(600000);
    double t1 = bench_now_seconds();
    answer.stop();
    *ok = rc == 0 && count_in(answer.dir + "/inb") == int(paths.size());
    return double(paths.size()) / (t1 - t0);
}

// The same files queued for binkd's node and sent by a call of ours from the queue.
double ours_to_binkd(const std::vector<std::string>& paths, bool* ok) {
    BinkdPeer answer("/dev/shm");
    answer.configure("", bench_free_port(), "secret");
    answer.start_server();
    close(loopback_connect(answer.port, 5000));
    NodeRecord* node = &g_nodes.nodes[0];
    QueueEntry* entry = nullptr;
    for (const std::string& p : paths)
        entry = queue_files(&node->addresses[0], p.c_str(), nullptr, QC_ADDRESS);
    std::vector<uint8_t> bytes(NodeBinkpSettings::size, 0);
    NodeBinkpSettings record{bytes.data()};
    record.set_hosts(("127.0.0.1:" + std::to_string(answer.port)).c_str());
    BinkpResult r;
    QueueEntry* cursor = entry;
    queue_next_entry(PICK_BY_ADDRESS | PICK_AT_CURSOR | PICK_IGNORE_MARKS, &cursor, &node->addresses[0]);
    double t0 = bench_now_seconds();
    binkp_call(nullptr, record, "secret", node, cursor, &r);
    double t1 = bench_now_seconds();
    answer.stop();
    *ok = r.ok && count_in(answer.dir + "/inb") == int(paths.size());
    return double(paths.size()) / (t1 - t0);
}

} // namespace

int main() {
    if (!binkd_path()) {
        printf("binkp files bench: binkd is not installed\n");
        return 1;
    }
    int count = getenv("BINKP_FILES_COUNT") ? atoi(getenv("BINKP_FILES_COUNT")) : 1000;
    char t[] = "/dev/shm/corvane-files-bench-XXXXXX";
    std::string home = mkdtemp(t);
    for (const char* d : {"/in", "/tmp", "/queue", "/work"})
        mkdir((home + d).c_str(), 0700);
    config_set_home(home.c_str());
    g_config.set_inbound_dir((home + "/in/").c_str());
    g_config.set_secure_inbound_dir((home + "/in/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    g_config.set_queue_dir((home + "/queue/").c_str());
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    address_set_tables(g_config.akas, {}, {});
    log_set_mask(0);
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, a, 1, "binkd");
    node_set_passwords(&n, 0, "", "", "secret", "");
    n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    g_nodes.nodes.push_back(n);
    std::vector<std::string> paths = make_files(home + "/files", count);
    bool base_ok = false, ours_ok = false;
    double base = binkd_pair(paths, &base_ok);
    double ours = ours_to_binkd(paths, &ours_ok);
    printf("binkp, %d files of 10 KB over loopback, files per second\n", count);
    printf("%-24s %10.1f %s\n", "binkd -> binkd", base, base_ok ? "" : "FAILED");
    printf("%-24s %10.1f %s  ratio %.2f\n", "queue, binkp_call -> binkd", ours, ours_ok ? "" : "FAILED",
           base > 0 ? ours / base : 0);
    if (system(("rm -rf '" + home + "'").c_str())) {
    }
    return base_ok && ours_ok ? 0 : 1;
}
