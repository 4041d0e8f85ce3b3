// Many small files over binkp on loopback, the way a resident tavw sends them: BINKP_FILES_COUNT
// (default 2000) files of 4 KiB in one flow file of mark-sent "^" lines, taken into the queue by the
// outbound scan and sent by a call of ours (binkp_call, as a send task places it) to binkd answering,
// beside binkd calling binkd with the same files in the same run. Three runs of each; prints files per
// second, the median ratio ours/binkd with its aim, CPU per MB of both sides, and checks that every
// line was marked "~" exactly once and every file deleted.
#include "tests/interop/binkp/binkd_peer.h"

#include "run/runstate.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "mailer/binkp/tasks.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include "bench/bench_util.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>

namespace {

// count_in compares received files with this size, so a file cut short in transfer is not counted
// as arrived.
const size_t FILE_SIZE = 4096;

// User plus system time in milliseconds: 1 s of user and 250000 µs of system time give 1250. With
// RUSAGE_CHILDREN the kernel counts only children already waited for, so where a caller takes its
// readings decides whose time they hold.
double cpu_ms(int who) {
    rusage r;
    getrusage(who, &r);
    return (double(r.ru_utime.tv_sec) + double(r.ru_stime.tv_sec)) * 1e3 +
           (double(r.ru_utime.tv_usec) + double(r.ru_stime.tv_usec)) / 1e3;
}

// The generator state runs on from file to file, so the contents differ, yet it starts from 1 on
// each call and every run sends the same bytes.
std::vector<std::string> make_files(const std::string& dir, int count) {
    std::vector<std::string> paths;
    mkdir(dir.c_str(), 0700);
    std::string data(FILE_SIZE, '\0');
    uint32_t v = 1;
    for (int i = 0; i < count; i++) {
        for (char& c : data) {
            v = v * 1103515245 + 12345;
            // The low bits of this kind of generator repeat after short periods, so the byte is
            // taken from bits 16 to 23.
            c = char(v >> 16);
        }
        char name[32];
        // count_in builds the same names from the same pattern (index 7 gives "/f00007.bin"); the
        // two must change together.
        snprintf(name, sizeof name, "/f%05d.bin", i);
        paths.push_back(dir + name);
        spit(paths.back(), data);
    }
    // Older than the scan's settling time.
    struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    // The times are set after all writing is done, because a write would move them back to now.
    for (const std::string& p : paths)
        utimensat(AT_FDCWD, p.c_str(), old, 0);
    return paths;
}

// Counts the files of make_files that are in dir at full length. It serves both ways: in binkd's
// inbound the answer should be count, in our own files directory after sending it should be 0.
int count_in(const std::string& dir, int count) {
    int n = 0;
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/f%05d.bin", i);
        struct stat st;
        n += stat((dir + name).c_str(), &st) == 0 && st.st_size == off_t(FILE_SIZE);
    }
    return n;
}

struct Figure {
    double files_per_second = 0, ms_per_mb_caller = 0, ms_per_mb_answer = 0;
    bool ok = false;
};

// RUSAGE_CHILDREN grows only as children are waited for, so the reading between caller.wait and
// answer.stop splits the total into the caller's share and the answering server's.
Figure binkd_pair(const std::vector<std::string>& paths) {
    Figure f;
    BinkdPeer answer("/dev/shm"), caller("/dev/shm");
    // The answering side is configured first, as the caller needs answer.port. The free port given
    // here has already been closed again and nothing in this bench listens on it.
    answer.configure("", bench_free_port(), "secret");
    caller.configure("", answer.port, "secret", 0, "2:5020/1", "2:5020/2");
    caller.queue(paths, "139c0002.flo");
    answer.start_server();
    // One connection made and dropped before the clock starts keeps the server's start-up out of
    // the measured time.
    close(loopback_connect(answer.port, 5000));
    double c0 = cpu_ms(RUSAGE_CHILDREN);
    double t0 = bench_now_seconds();
    caller.call_once({}, "2:5020/2@fidonet");
    int rc = caller.wait(600000);
    double t1 = bench_now_seconds();
    double c1 = cpu_ms(RUSAGE_CHILDREN);
    answer.stop();
    double c2 = cpu_ms(RUSAGE_CHILDREN);
    // A megabyte is 10^6 bytes here, not a MiB: 2000 files of 4096 bytes are 8.192 MB.
    double mb = double(paths.size()) * FILE_SIZE / 1e6;
    // A zero exit code alone does not count as success; each file must also have arrived whole.
    f.ok = rc == 0 && count_in(answer.dir + "/inb", int(paths.size())) == int(paths.size());
    f.files_per_second = double(paths.size()) / (t1 - t0);
    f.ms_per_mb_caller = (c1 - c0) / mb;
    f.ms_per_mb_answer = (c2 - c1) / mb;
    return f;
}

// The files in a flow file of "^" lines in our outbound, scanned into the queue and sent by our call.
Figure ours_to_binkd(const std::string& home, const std::vector<std::string>& paths, std::string* why) {
    Figure f;
    BinkdPeer answer("/dev/shm");
    answer.configure("", bench_free_port(), "secret");
    answer.start_server();
    close(loopback_connect(answer.port, 5000));
    NodeRecord* node = &g_nodes.nodes[0];
    // The name is the node's net and node number in hexadecimal, four digits each: 139c is 5020
    // and 0002 is 2, so the flow belongs to 2:5020/2.
    std::string flow = home + "/outbound/139c0002.flo";
    {
        // The inner block ends the stream's life, so the lines are flushed and the file closed
        // before its times are set and the scan reads it.
        std::ofstream o(flow);
        for (const std::string& p : paths)
            o << "^" << p << "\n";
    }
    struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    utimensat(AT_FDCWD, flow.c_str(), old, 0);
    // record works on a pointer into bytes, so the vector must neither be resized nor go away
    // while record is in use.
    std::vector<uint8_t> bytes(NodeBinkpSettings::size, 0);
    NodeBinkpSettings record{bytes.data()};
    record.set_hosts(("127.0.0.1:" + std::to_string(answer.port)).c_str());
    BinkpResult r;
    // The clock starts before the scan, so our figure includes reading the flow file and filling
    // the queue as well as the session.
    double t0 = bench_now_seconds(), c0 = cpu_ms(RUSAGE_SELF);
    flow_scan_outbound();
    QueueEntry* cursor = nullptr;
    queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &cursor, &node->addresses[0]);
    binkp_call(nullptr, record, "secret", node, cursor, &r);
    double t1 = bench_now_seconds(), c1 = cpu_ms(RUSAGE_SELF);
    answer.stop();
    double c2 = cpu_ms(RUSAGE_CHILDREN);
    (void)c2;
    double mb = double(paths.size()) * FILE_SIZE / 1e6;
    int got = count_in(answer.dir + "/inb", int(paths.size()));
    // Each line once: "~^path" marked, never "~~path" nor a line left as it was.
    std::string lines = slurp(flow);
    size_t marked = 0, twice = 0;
    // Steps from line start to line start: in "~^/a\n~^/b\n" the first newline is at 4, so the
    // next line starts at 5. A last line without a newline ends at the end of the text, and end +
    // 1 then stops the loop.
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        marked += lines[at] == '~';
        // A line marked twice also counts in marked, so the total alone would not show it. On a
        // line of one character at the end of the text compare simply uses what is there.
        twice += lines.compare(at, 2, "~~") == 0;
        at = end + 1;
    }
    int left = count_in(home + "/files", int(paths.size()));
    f.ok = r.ok && got == int(paths.size()) && marked == paths.size() && twice == 0 && left == 0;
    // why stays empty on success, which lets main print it after every row.
    if (!f.ok)
        *why = "received " + std::to_string(got) + ", marks " + std::to_string(marked) + " (" + std::to_string(twice) + " twice)" + ", files left " +
               std::to_string(left) + (r.ok ? "" : ", session: " + r.error);
    f.files_per_second = double(paths.size()) / (t1 - t0);
    f.ms_per_mb_caller = (c1 - c0) / mb;
    unlink(flow.c_str());
    return f;
}

// Sorts its own copy, so the caller's order stays. Three runs give the element at index 1; an even
// count gives the upper of the two middle values, and no values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main() {
    if (!binkd_path()) {
        printf("binkp files bench: binkd is not installed\n");
        return 1;
    }
    int count = getenv("BINKP_FILES_COUNT") ? atoi(getenv("BINKP_FILES_COUNT")) : 2000;
    char t[] = "/dev/shm/corvane-files-bench-XXXXXX";
    std::string home = mkdtemp(t);
    for (const char* d : {"/in", "/tmp", "/queue", "/work", "/outbound"})
        mkdir((home + d).c_str(), 0700);
    config_set_home(home.c_str());
    g_config.set_inbound_dir((home + "/in/").c_str());
    g_config.set_secure_inbound_dir((home + "/in/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    g_config.set_queue_dir((home + "/queue/").c_str());
    g_config.set_outbound_dir((home + "/outbound/").c_str());
    g_config.set_mailer_kind(MAILER_BINKLEY);
    // Emptied flow files stay, so the marks can be counted.
    g_config.set_output_flags(uint8_t(g_config.output_flags() | 0x04));
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    address_set_tables(g_config.akas, {}, {});
    log_set_mask(0);
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, a, 1, "binkd");
    node_set_passwords(&n, 0, "", "", "secret", "");
    n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    // ours_to_binkd takes the node as g_nodes.nodes[0], so it has to be the first one added.
    g_nodes.nodes.push_back(n);
    printf("binkp, %d files of 4 KiB in one flow file over loopback: files per second, CPU ms per MB\n", count);
    printf("%-30s %12s %12s %12s\n", "run", "binkd->binkd", "ours->binkd", "ratio");
    std::vector<double> ratios, our_cpu, binkd_cpu;
    bool all_ok = true;
    for (int run = 0; run < 3; run++) {
        // The files are made anew for each run because ours_to_binkd has them deleted. binkd_pair
        // runs first and must leave them in place, since the same paths are sent again.
        std::vector<std::string> paths = make_files(home + "/files", count);
        Figure base = binkd_pair(paths);
        std::string why;
        Figure ours = ours_to_binkd(home, paths, &why);
        double ratio = base.files_per_second > 0 ? ours.files_per_second / base.files_per_second : 0;
        printf("%-30d %12.1f %12.1f %12.2f %s%s\n", run + 1, base.files_per_second, ours.files_per_second, ratio,
               base.ok && ours.ok ? "" : "FAILED ", why.c_str());
        // Only failed transfers or wrong marks make the exit code 1; a ratio below its aim is just
        // printed as NOT MET.
        all_ok = all_ok && base.ok && ours.ok;
        ratios.push_back(ratio);
        our_cpu.push_back(ours.ms_per_mb_caller);
        binkd_cpu.push_back(base.ms_per_mb_caller);
        if (system(("rm -rf '" + home + "/files' '" + home + "/queue'/* '" + home + "/in'/*").c_str())) {
        }
        queue_flush();
    }
    printf("median ratio ours/binkd: %.2f (aim >= 1.0)%s\n", median(ratios), median(ratios) >= 1.0 ? "" : "  NOT MET");
    printf("sending side CPU ms per MB, median: ours %.1f, binkd %.1f (aim: ours below)%s\n", median(our_cpu),
           median(binkd_cpu), median(our_cpu) < median(binkd_cpu) ? "" : "  NOT MET");
    printf("every line marked \"~\" once and every \"^\" file deleted: %s\n", all_ok ? "yes" : "NO");
    if (system(("rm -rf '" + home + "'").c_str())) {
    }
    return all_ok ? 0 : 1;
}
