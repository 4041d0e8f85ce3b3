// Our FTP server beside vsftpd on loopback, both serving the same tree to curl in the same run: one
// 256 MiB download, and 400 sessions each fetching 1 MiB with 50 at once (their source addresses
// spread over 127.0.0.2-201, so that neither server's limit per address decides). The figures are
// vsftpd's time divided by ours (1.0: as fast as vsftpd; aim 0.9).
#include "core/config/config.h"
#include "core/config/ftpusers.h"
#include "core/lang/lang.h"
#include "mailer/ftp/ftpd_listener.h"

#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint32_t> stop_server{0};

std::string url(int port, const char* name) {
    return "ftp://127.0.0.1:" + std::to_string(port) + "/" + name;
}

// One download of the big file; its time, or a negative one when curl failed.
double big_download(int port) {
    double t0 = bench_now_seconds();
    int rc = bench_wait_exit(bench_start({"curl", "-s", "--max-time", "600", "-o", "/dev/null", url(port, "big.bin")}, true, true));
    return rc == 0 ? bench_now_seconds() - t0 : -1;
}

// Sessions of one 1 MiB download each, parallel at once; the time for all, negative when one failed.
double many_sessions(int port, int sessions, int parallel) {
    double t0 = bench_now_seconds();
    std::vector<pid_t> running;
    bool ok = true;
    for (int i = 0; i < sessions; i++) {
        if (int(running.size()) == parallel) {
            ok = bench_wait_exit(running.front()) == 0 && ok;
            running.erase(running.begin());
        }
        std::string from = "127.0.0." + std::to_string(i % 200 + 2);
        running.push_back(bench_start({"curl", "-s", "--max-time", "120", "--interface", from, "-o", "/dev/null",
                                       url(port, "one.bin")}, true, true));
    }
    for (pid_t p : running)
        ok = bench_wait_exit(p) == 0 && ok;
    return ok ? bench_now_seconds() - t0 : -1;
}

int our_server_files(const std::string& home, const std::string& tree, int port) {
    config_set_home(home.c_str());
    FtpServerFile file;
    file.head.set_revision(1);
    file.head.set_port(uint16_t(port));
    file.head.set_known_limit(100);
    file.head.set_email_limit(100);
    file.head.set_unknown_limit(100);
    file.head.set_failed_logins(3);
    file.head.set_idle_minutes(5);
    file.bind_line = "127.0.0.1";
    FtpDirSetText set;
    set.head.set_set_number(1);
    set.head.set_name("bench");
    set.mounts.push_back(FtpMountText{tree + "/", "/"});
    file.sets.push_back(set);
    FtpUserText anonymous;
    anonymous.record.set_name("anonymous");
    anonymous.record.set_home("/");
    anonymous.record.set_user_class(FTP_CLASS_EMAIL);
    anonymous.record.set_dir_set(1);
    anonymous.record.set_user_number(1);
    FtpDirEntry e;
    e.set_path("/");
    e.set_rights(FTP_RIGHT_READ | FTP_RIGHT_ENTER | FTP_RIGHT_LIST);
    anonymous.entries.push_back(e);
    return save_ftp_server_files(&file, {anonymous});
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const char* vsftpd = access("/usr/sbin/vsftpd", X_OK) == 0 ? "/usr/sbin/vsftpd" : nullptr;
    if (!vsftpd || system("command -v curl >/dev/null") != 0) {
        printf("ftpd bench: vsftpd or curl is not installed\n");
        return 1;
    }
    size_t big = getenv("FTP_BENCH_MB") ? size_t(atof(getenv("FTP_BENCH_MB")) * 1048576) : size_t(256) << 20;
    char t[] = "/dev/shm/corvane-ftpd-bench-XXXXXX";
    std::string d = mkdtemp(t);
    for (const char* s : {"/tree", "/empty", "/home"})
        mkdir((d + s).c_str(), 0755);
    bench_write_file(d + "/tree/big.bin", big);
    bench_write_file(d + "/tree/one.bin", 1 << 20);

    int vs_port = bench_free_port();
    int pasv = 30000 + (getpid() % 300) * 100;
    std::ofstream c(d + "/vsftpd.conf");
    c << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << vs_port
      << "\nlisten_ipv6=NO\nbackground=NO\nrun_as_launching_user=YES\nftp_username=nobody\nseccomp_sandbox=NO\n"
         "isolate=NO\nisolate_network=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root="
      << d << "/tree\nallow_writeable_chroot=YES\nlocal_enable=NO\npasv_enable=YES\npasv_min_port=" << pasv
      << "\npasv_max_port=" << pasv + 99
      << "\nport_enable=YES\nconnect_from_port_20=NO\nxferlog_enable=NO\nsecure_chroot_dir=" << d
      << "/empty\ntcp_wrappers=NO\nmax_clients=500\nmax_per_ip=500\n";
    c.close();
    pid_t server = bench_start({vsftpd, d + "/vsftpd.conf"}, true, true);

    // Our server in a process of its own, as vsftpd is: the clients forked from this one then never
    // contend with its threads.
    int our_port = bench_free_port();
    while (our_port == vs_port) our_port = bench_free_port();
    pid_t ours = fork();
    if (ours == 0) {
        signal(SIGTERM, [](int) { stop_server = 1; });
        bool configured = our_server_files(d + "/home", d + "/tree", our_port);
        lang_set_home(CORVANE_BINARY_DIR "/bin"); // after the home: the reply texts come from the build's tav.dat
        _exit(configured && ftpd_listener_run(&stop_server) ? 0 : 1);
    }

    int failed = 0;
    if (!bench_listening(vs_port) || !bench_listening(our_port)) {
        printf("ftpd bench: %s did not start\n", bench_listening(vs_port) ? "our server" : "vsftpd");
        failed = 1;
    } else {
        // Each side three times in turn; each round's ratio is taken on its own, and the median of the
        // three is the figure (the aim holds for every round).
        std::vector<double> big_ratios, many_ratios;
        bool ok = true;
        double mib = double(big) / 1048576;
        printf("FTP server against vsftpd over loopback, curl as the client, three rounds\n");
        printf("%-34s %5s %12s %12s %7s\n", "", "round", "vsftpd", "ours", "ratio");
        for (int round = 0; round < 3; round++) {
            double v = big_download(vs_port), o = big_download(our_port);
            ok = ok && v > 0 && o > 0;
            big_ratios.push_back(o > 0 ? v / o : 0);
            printf("%-34s %5d %7.0f MiB/s %6.0f MiB/s %7.2f %s\n", (std::to_string(big >> 20) + " MiB RETR").c_str(),
                   round + 1, mib / v, mib / o, big_ratios.back(), v > 0 && o > 0 ? "" : "FAILED");
        }
        for (int round = 0; round < 3; round++) {
            double v = many_sessions(vs_port, 400, 50), o = many_sessions(our_port, 400, 50);
            if (v < 0 || o < 0) printf("400 sessions: %s failed\n", v < 0 ? "vsftpd" : "ours");
            ok = ok && v > 0 && o > 0;
            many_ratios.push_back(o > 0 ? v / o : 0);
            printf("%-34s %5d %10.3f s %10.3f s %7.2f %s\n", "400 sessions x 1 MiB, 50 at once", round + 1, v, o,
                   many_ratios.back(), v > 0 && o > 0 ? "" : "FAILED");
        }
        auto median = [](std::vector<double> r) {
            std::sort(r.begin(), r.end());
            return r[r.size() / 2];
        };
        double least = *std::min_element(many_ratios.begin(), many_ratios.end());
        printf("ratio = vsftpd's time / ours; 256 MiB RETR median %.2f; 400 sessions median %.2f, lowest %.2f "
               "(aim: at least 0.9 in every round)%s\n",
               median(big_ratios), median(many_ratios), least, least >= 0.9 ? "" : "  NOT MET");
        failed = !ok;
    }
    kill(ours, SIGTERM);
    bench_wait_exit(ours);
    kill(server, SIGTERM);
    bench_wait_exit(server);
    if (system(("rm -rf '" + d + "'").c_str())) {
    }
    return failed;
}
