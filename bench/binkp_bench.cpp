// binkp throughput over loopback on the paths a user's files take, beside binkd against binkd in the
// same run, for 4 KiB and 32 KiB blocks: our call sending a file from the queue to binkd, and binkd
// calling our listener, whose sessions write to a disk file system (BINKP_BENCH_DIR, default
// /var/tmp), fsync before M_GOT and hand the file to the dispatcher. One file of BINKP_BENCH_MB MiB
// (default 256); three runs of each; prints MB/s and CPU ms/MB of each side, and the median of our
// throughput as a ratio of binkd-to-binkd with its aim.
#include "tests/interop/binkp/binkd_peer.h"

#include "run/runstate.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/wake.h"
#include "mailer/binkp/binkp.h"
#include "mailer/binkp/listener.h"
#include "mailer/binkp/tasks.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include "bench/bench_util.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <thread>

namespace {

double cpu_ms(int who) {
    rusage r;
    getrusage(who, &r);
    return (double(r.ru_utime.tv_sec) + double(r.ru_stime.tv_sec)) * 1e3 +
           (double(r.ru_utime.tv_usec) + double(r.ru_stime.tv_usec)) / 1e3;
}

// binkd's session process is reaped by its server, so its CPU counts only once the session is
// done there.
void wait_done(BinkdPeer* b) {
    for (int i = 0; i < 500 && b->log().find("done (") == std::string::npos; i++)
        poll(nullptr, 0, 20);
    // The server reaps the session process just after it logged.
    poll(nullptr, 0, 300);
}

struct Figure {
    double mbps = 0, caller_ms_mb = 0, answer_ms_mb = 0;
    bool ok = false;
};

// binkd 2:5020/1 calling binkd 2:5020/2, sending the file; the answering binkd on the disk file
// system our listener writes to.
Figure binkd_pair(const std::string& file, double mb, int block, const char* disk) {
    Figure f;
    BinkdPeer answer(disk), caller("/dev/shm");
    int caller_port = bench_free_port();
    answer.configure("", caller_port, "secret", block);
    caller.configure("", answer.port, "secret", block, "2:5020/1", "2:5020/2");
    caller.queue({file}, "139c0002.flo");
    double c0 = cpu_ms(RUSAGE_CHILDREN);
    answer.start_server({"-r"});
    close(loopback_connect(answer.port, 5000));
    double t0 = bench_now_seconds();
    caller.call_once({"-r"}, "2:5020/2@fidonet");
    int rc = caller.wait(600000);
    double t1 = bench_now_seconds();
    wait_done(&answer);
    double c1 = cpu_ms(RUSAGE_CHILDREN);
    answer.stop();
    double c2 = cpu_ms(RUSAGE_CHILDREN);
    struct stat st;
    f.ok = rc == 0 && stat((answer.dir + "/inb/" + file.substr(file.rfind('/') + 1)).c_str(), &st) == 0 &&
           double(st.st_size) == mb * 1048576;
    f.mbps = mb / (t1 - t0);
    f.caller_ms_mb = (c1 - c0) / mb;
    f.answer_ms_mb = (c2 - c1) / mb;
    return f;
}

// Our call sending the file, queued for binkd's node, to binkd answering (a send task's binkp_call).
Figure ours_to_binkd(const std::string& file, double mb, int block) {
    Figure f;
    BinkdPeer answer("/dev/shm");
    answer.configure("", bench_free_port(), "secret", block);
    answer.start_server({"-r"});
    close(loopback_connect(answer.port, 5000));
    NodeRecord* node = &g_nodes.nodes[0];
    QueueEntry* entry = queue_files(&node->addresses[0], file.c_str(), nullptr, QC_ADDRESS);
    QueueEntry* cursor = nullptr;
    queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &cursor, &node->addresses[0]);
    std::vector<uint8_t> bytes(NodeBinkpSettings::size, 0);
    NodeBinkpSettings record{bytes.data()};
    record.set_hosts(("127.0.0.1:" + std::to_string(answer.port)).c_str());
    record.set_block_size(uint16_t(block));
    record.set_timeout_seconds(60);
    BinkpResult r;
    double t0 = bench_now_seconds(), c0 = cpu_ms(RUSAGE_SELF);
    binkp_call(nullptr, record, "secret", node, cursor, &r);
    double t1 = bench_now_seconds(), c1 = cpu_ms(RUSAGE_SELF);
    wait_done(&answer);
    double b0 = cpu_ms(RUSAGE_CHILDREN);
    answer.stop();
    double b1 = cpu_ms(RUSAGE_CHILDREN);
    struct stat st;
    f.ok = entry && r.ok && stat((answer.dir + "/inb/" + file.substr(file.rfind('/') + 1)).c_str(), &st) == 0 &&
           double(st.st_size) == mb * 1048576;
    f.mbps = mb / (t1 - t0);
    f.caller_ms_mb = (c1 - c0) / mb;
    f.answer_ms_mb = (b1 - b0) / mb;
    return f;
}

// binkd calling our listener (its answering thread, its sink and the dispatcher, as tavw -da runs
// them), sending the file into our inbound on a disk file system.
Figure binkd_to_ours(const std::string& file, double mb, int block, const std::string& home) {
    Figure f;
    BinkdPeer caller("/dev/shm");
    int port = bench_free_port();
    caller.configure("", port, "secret", block);
    caller.queue({file});
    ServerConfig head;
    head.set_binkp_on(1);
    BinkpListenerConfig b;
    b.set_port(uint32_t(port));
    b.set_block_size(uint16_t(block));
    b.set_timeout_seconds(60);
    std::string server(reinterpret_cast<char*>(head.bytes), SERVER_HEAD_SIZE);
    server.append(reinterpret_cast<char*>(b.bytes), BINKP_LISTENER_SIZE);
    server += "127.0.0.1\r\n";
    file_replace_contents((home + "/server.tav").c_str(), (home + "/server.tmp").c_str(), server.data(),
                          server.size());
    std::thread listener(binkp_server_thread, nullptr);
    close(loopback_connect(port, 5000));
    double s0 = cpu_ms(RUSAGE_SELF), c0 = cpu_ms(RUSAGE_CHILDREN);
    double t0 = bench_now_seconds();
    caller.call_once({"-r"});
    int rc = caller.wait(600000);
    double t1 = bench_now_seconds();
    double s1 = cpu_ms(RUSAGE_SELF), c1 = cpu_ms(RUSAGE_CHILDREN);
    binkp_stop_flag = 1;
    control_notify();
    binkp_sessions_wait_idle(60000);
    listener.join();
    std::string got = home + "/in/" + file.substr(file.rfind('/') + 1);
    struct stat st;
    f.ok = rc == 0 && stat(got.c_str(), &st) == 0 && double(st.st_size) == mb * 1048576;
    unlink(got.c_str());
    f.mbps = mb / (t1 - t0);
    f.caller_ms_mb = (c1 - c0) / mb;
    f.answer_ms_mb = (s1 - s0) / mb;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main() {
    if (!binkd_path()) {
        printf("binkp bench: binkd is not installed\n");
        return 1;
    }
    double mb = getenv("BINKP_BENCH_MB") ? atof(getenv("BINKP_BENCH_MB")) : 256;
    const char* disk = getenv("BINKP_BENCH_DIR") ? getenv("BINKP_BENCH_DIR") : "/var/tmp";
    // Our side's home on the disk file system; the file to send (and binkd's side) in memory.
    std::string home = std::string(disk) + "/corvane-binkp-bench-XXXXXX";
    if (!mkdtemp(home.data())) {
        printf("binkp bench: cannot make a directory in %s\n", disk);
        return 1;
    }
    for (const char* d : {"/in", "/tmp", "/queue", "/work"})
        mkdir((home + d).c_str(), 0700);
    config_set_home(home.c_str());
    g_config.set_inbound_dir((home + "/in/").c_str());
    g_config.set_secure_inbound_dir((home + "/in/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    g_config.set_work_dir((home + "/work/").c_str());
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
    char shm[] = "/dev/shm/corvane-binkp-bench-XXXXXX";
    int fd = mkstemp(shm);
    if (fd < 0) return 1;
    close(fd);
    std::string file = std::string(shm) + ".bin";
    rename(shm, file.c_str());
    bench_write_file(file, size_t(mb * 1048576));
    struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    utimensat(AT_FDCWD, file.c_str(), old, 0);
    printf("binkp over loopback, %.0f MiB, our side on %s; CPU in ms per MB\n", mb, disk);
    printf("%-22s %6s %4s %9s %11s %11s %7s %s\n", "pair (caller->answer)", "block", "run", "MB/s", "caller",
           "answerer", "ratio", "");
    int failed = 0;
    for (int block : {4096, 32767}) {
        std::vector<double> send_ratio, receive_ratio, send_cpu, receive_cpu, binkd_send_cpu, binkd_receive_cpu;
        for (int run = 1; run <= 3; run++) {
            Figure base = binkd_pair(file, mb, block, disk);
            Figure a = ours_to_binkd(file, mb, block);
            Figure b = binkd_to_ours(file, mb, block, home);
            auto row = [&](const char* pair, const Figure& f) {
                printf("%-22s %6d %4d %9.1f %11.2f %11.2f %7.2f %s\n", pair, block, run, f.mbps, f.caller_ms_mb,
                       f.answer_ms_mb, base.mbps > 0 ? f.mbps / base.mbps : 0, f.ok ? "" : "FAILED");
                failed += !f.ok;
            };
            row("binkd -> binkd", base);
            row("ours -> binkd", a);
            row("binkd -> ours", b);
            send_ratio.push_back(base.mbps > 0 ? a.mbps / base.mbps : 0);
            receive_ratio.push_back(base.mbps > 0 ? b.mbps / base.mbps : 0);
            send_cpu.push_back(a.caller_ms_mb);
            receive_cpu.push_back(b.answer_ms_mb);
            binkd_send_cpu.push_back(base.caller_ms_mb);
            binkd_receive_cpu.push_back(base.answer_ms_mb);
            queue_flush();
        }
        auto verdict = [](bool met) { return met ? "" : "  NOT MET"; };
        double s = median(send_ratio), r = median(receive_ratio);
        printf("block %d: ours -> binkd, median ratio %.2f (aim >= 1.0)%s\n", block, s, verdict(s >= 1.0));
        printf("block %d: binkd -> ours (fsync kept), median ratio %.2f (aim >= 0.9)%s\n", block, r, verdict(r >= 0.9));
        printf("block %d: CPU ms/MB sending ours %.2f, binkd %.2f%s; receiving ours %.2f, binkd %.2f%s\n", block,
               median(send_cpu), median(binkd_send_cpu), verdict(median(send_cpu) < median(binkd_send_cpu)),
               median(receive_cpu), median(binkd_receive_cpu), verdict(median(receive_cpu) < median(binkd_receive_cpu)));
    }
    unlink(file.c_str());
    if (system(("rm -rf '" + home + "'").c_str())) {
    }
    return failed ? 1 : 0;
}
