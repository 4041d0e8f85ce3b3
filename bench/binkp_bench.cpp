// binkp throughput over loopback: our session against binkd, beside binkd against binkd in the same
// run, for 4 KiB and 32 KiB blocks, our side sending and our side receiving. One file of
// BINKP_BENCH_MB MiB (default 1024) from /dev/shm; prints MB/s and CPU ms/MB of each side, and our
// throughput as a ratio of binkd-to-binkd.
#include "tests/interop/binkp/binkd_peer.h"

#include "mailer/binkp/binkp.h"

#include "bench/bench_util.h"

#include <sys/resource.h>
#include <time.h>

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

FtnAddress addr(uint16_t node) {
    return FtnAddress{0, 2, 5020, node, 0};
}

int lookup(void*, const FtnAddress* a, BinkpNodeInfo* info) {
    if (a->node != 2) return 0;
    info->known = true;
    info->password = "secret";
    return 1;
}

BinkpSettings ours(bool calling, int block) {
    BinkpSettings s;
    s.timeout_seconds = 60;
    s.block_size = uint16_t(block);
    s.own = {addr(1)};
    s.system = "bench";
    s.calling = calling;
    s.node = {addr(2)};
    s.password = "secret";
    s.lookup = lookup;
    return s;
}

// binkd 2:5020/1 calling binkd 2:5020/2, sending the file.
Figure binkd_pair(const std::string& file, double mb, int block) {
    Figure f;
    BinkdPeer answer("/dev/shm"), caller("/dev/shm");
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

std::string work_dir() {
    char t[] = "/dev/shm/corvane-bench-XXXXXX";
    std::string d = mkdtemp(t);
    for (const char* s : {"/work", "/in"})
        mkdir((d + s).c_str(), 0700);
    return d;
}

// Our caller sending the file to binkd answering.
Figure ours_to_binkd(const std::string& file, double mb, int block) {
    Figure f;
    BinkdPeer answer("/dev/shm");
    answer.configure("", bench_free_port(), "secret", block);
    answer.start_server({"-r"});
    int fd = loopback_connect(answer.port, 5000);
    BinkpPathSource* ps = binkp_path_source_new({file});
    BinkpSendSource src = binkp_path_source(ps);
    std::string d = work_dir();
    BinkpDirSink* ds = binkp_dir_sink_new((d + "/work").c_str(), (d + "/in").c_str(), (d + "/in").c_str());
    BinkpReceiveSink sink = binkp_dir_sink(ds);
    BinkpSettings s = ours(true, block);
    BinkpResult r;
    double t0 = bench_now_seconds(), c0 = cpu_ms(RUSAGE_SELF);
    binkp_session(net_connection_from_socket(fd), &s, &src, &sink, &r);
    double t1 = bench_now_seconds(), c1 = cpu_ms(RUSAGE_SELF);
    wait_done(&answer);
    double b0 = cpu_ms(RUSAGE_CHILDREN);
    answer.stop();
    double b1 = cpu_ms(RUSAGE_CHILDREN);
    f.ok = r.ok && binkp_path_source_results(ps)[0] == 1;
    f.mbps = mb / (t1 - t0);
    f.caller_ms_mb = (c1 - c0) / mb;
    f.answer_ms_mb = (b1 - b0) / mb;
    binkp_path_source_free(ps);
    binkp_dir_sink_free(ds);
    if (system(("rm -rf '" + d + "'").c_str())) {
    }
    return f;
}

// binkd calling our answering side, sending the file to us.
Figure binkd_to_ours(const std::string& file, double mb, int block) {
    Figure f;
    BinkdPeer caller("/dev/shm");
    int port = 0;
    int listener = loopback_listen(&port);
    caller.configure("", port, "secret", block);
    caller.queue({file});
    std::string d = work_dir();
    BinkpDirSink* ds = binkp_dir_sink_new((d + "/work").c_str(), (d + "/in").c_str(), (d + "/in").c_str());
    BinkpReceiveSink sink = binkp_dir_sink(ds);
    BinkpSettings s = ours(false, block);
    BinkpResult r;
    double c0 = cpu_ms(RUSAGE_CHILDREN);
    caller.call_once({"-r"});
    int fd = loopback_accept(listener, 10000);
    close(listener);
    double t0 = bench_now_seconds(), s0 = cpu_ms(RUSAGE_SELF);
    binkp_session(net_connection_from_socket(fd), &s, nullptr, &sink, &r);
    double t1 = bench_now_seconds(), s1 = cpu_ms(RUSAGE_SELF);
    int rc = caller.wait(60000);
    double c1 = cpu_ms(RUSAGE_CHILDREN);
    f.ok = r.ok && rc == 0 && r.bytes_received == int64_t(mb * 1048576);
    f.mbps = mb / (t1 - t0);
    f.caller_ms_mb = (c1 - c0) / mb;
    f.answer_ms_mb = (s1 - s0) / mb;
    binkp_dir_sink_free(ds);
    if (system(("rm -rf '" + d + "'").c_str())) {
    }
    return f;
}

} // namespace

int main() {
    if (!binkd_path()) {
        printf("binkp bench: binkd is not installed\n");
        return 1;
    }
    double mb = getenv("BINKP_BENCH_MB") ? atof(getenv("BINKP_BENCH_MB")) : 1024;
    std::string file = "/dev/shm/corvane-binkp-bench.bin";
    {
        FILE* f = fopen(file.c_str(), "wb");
        std::vector<char> block(1 << 20);
        uint32_t v = 12345;
        for (size_t i = 0; i < size_t(mb); i++) {
            for (char& c : block) {
                v = v * 1103515245 + 12345;
                c = char(v >> 16);
            }
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }
    printf("binkp over loopback, %.0f MiB, CPU in ms per MB\n", mb);
    printf("%-22s %6s %9s %11s %11s %7s %s\n", "pair (caller->answer)", "block", "MB/s", "caller", "answerer",
           "ratio", "");
    int failed = 0;
    for (int block : {4096, 32767}) {
        Figure base = binkd_pair(file, mb, block);
        Figure a = ours_to_binkd(file, mb, block);
        Figure b = binkd_to_ours(file, mb, block);
        auto row = [&](const char* pair, const Figure& f) {
            printf("%-22s %6d %9.1f %11.2f %11.2f %7.2f %s\n", pair, block, f.mbps, f.caller_ms_mb, f.answer_ms_mb,
                   base.mbps > 0 ? f.mbps / base.mbps : 0, f.ok ? "" : "FAILED");
            failed += !f.ok;
        };
        row("binkd -> binkd", base);
        row("ours -> binkd", a);
        row("binkd -> ours", b);
    }
    unlink(file.c_str());
    return failed ? 1 : 0;
}
