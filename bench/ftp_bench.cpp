// Fetching from vsftpd on loopback: 100 small files and one 256 MiB file, by our client and by curl in
// the same run. The figure is curl's time to finish divided by ours (1.0: as fast as curl; aim 0.9).
#include "mailer/ftp/ftp.h"

#include "core/file/file.h"
#include "core/net/socket.h"

#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <algorithm>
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

// The -1 for a file that can't be examined never equals an expected size, so a missing download
// fails the comparison in main().
off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The buffer must hold at least 16 bytes. Number 7 gives "f007.bin"; the three digits must match
// the range f[000-099] that by_curl requests.
char name_of(int i, char* out) {
    snprintf(out, 16, "f%03d.bin", i);
    return 0;
}

// Our client: one session, passive mode, every small file and then the big one.
bool ours(const std::string& host, const std::string& out, double* small_s, double* big_s) {
    FtpConnection conn;
    conn.options.passive = true;
    double t0 = bench_now_seconds();
    // Connecting and logging in count towards the small files' time. On failure neither time is
    // written, and the false result marks the row as failed.
    if (ftp_connect_login(&conn, host.c_str(), "anonymous", "x") != 0) return false;
    bool ok = true;
    for (int i = 0; i < 100 && ok; i++) {
        char name[16];
        name_of(i, name);
        std::string path = out + "/" + name;
        BufferedFile* f = file_open(path.c_str(), "c+b65536");
        ok = f && ftp_get_to_file(&conn, name, f) == 0;
        // Closing comes before the clock is read again, so whatever work it does is part of the
        // measured time.
        if (f) file_close(f);
    }
    double t1 = bench_now_seconds();
    std::string path = out + "/big.bin";
    BufferedFile* f = file_open(path.c_str(), "c+b65536");
    // After an earlier failure the file is still opened and closed, but the fetch is skipped.
    ok = ok && f && ftp_get_to_file(&conn, "big.bin", f) == 0;
    if (f) file_close(f);
    double t2 = bench_now_seconds();
    ftp_conn_release(&conn);
    *small_s = t1 - t0;
    *big_s = t2 - t1;
    return ok;
}

// Both times include starting a curl process, and the second run logs in again, whereas ours()
// fetches the big file in the session it already has.
bool by_curl(int port, const std::string& out, double* small_s, double* big_s) {
    std::string base = "ftp://127.0.0.1:" + std::to_string(port) + "/";
    double t0 = bench_now_seconds();
    // One curl process fetches all 100 names: it expands the bracket range itself and puts the
    // current number in place of #1, so the files are saved as 000 to 099. Turning EPSV off makes
    // it use PASV.
    int a = bench_wait_exit(bench_start(
        {"curl", "-s", "--disable-epsv", "--max-time", "600", "-o", out + "/#1", base + "f[000-099].bin"}, true));
    double t1 = bench_now_seconds();
    int b =
        bench_wait_exit(bench_start({"curl", "-s", "--disable-epsv", "--max-time", "600", "-o", out + "/big.bin", base + "big.bin"}, true));
    double t2 = bench_now_seconds();
    *small_s = t1 - t0;
    *big_s = t2 - t1;
    return a == 0 && b == 0;
}

} // namespace

int main() {
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const char* vsftpd = access("/usr/sbin/vsftpd", X_OK) == 0 ? "/usr/sbin/vsftpd" : nullptr;
    if (!vsftpd || bench_wait_exit(bench_start({"sh", "-c", "command -v curl"}, true)) != 0) {
        printf("ftp bench: vsftpd or curl is not installed\n");
        return 1;
    }
    // Fractions are accepted: FTP_BENCH_MB=0.5 gives 524288 bytes.
    size_t big = getenv("FTP_BENCH_MB") ? size_t(atof(getenv("FTP_BENCH_MB")) * 1048576) : size_t(256) << 20;
    // A memory-backed directory keeps disk speed out of the figures. The array must be writable
    // because mkdtemp fills in the X's.
    char t[] = "/dev/shm/corvane-ftp-bench-XXXXXX";
    std::string d = mkdtemp(t);
    for (const char* s : {"/anon", "/empty", "/ours", "/curl"})
        mkdir((d + s).c_str(), 0755);
    for (int i = 0; i < 100; i++) {
        char name[16];
        name_of(i, name);
        // Sizes rise from 2000 to 11603 bytes.
        bench_write_file(d + "/anon/" + name, 2000 + size_t(i) * 97);
    }
    bench_write_file(d + "/anon/big.bin", big);
    int port = bench_free_port();
    // Gives each process id, modulo 300, its own block of 100 passive ports: id 1234 leaves 34, so
    // 33400 to 33499. The highest possible port is 59999.
    int pasv = 30000 + (getpid() % 300) * 100;
    std::ofstream c(d + "/vsftpd.conf");
    // background=NO keeps vsftpd in the process that was started, so the id from bench_start is
    // the one to signal and wait for at the end.
    c << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port
      << "\nlisten_ipv6=NO\nbackground=NO\nrun_as_launching_user=YES\nftp_username=nobody\nseccomp_sandbox="
         "NO\n"
         "isolate=NO\nisolate_network=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root="
      << d << "/anon\nallow_writeable_chroot=YES\nlocal_enable=NO\npasv_enable=YES\npasv_min_port=" << pasv
      << "\npasv_max_port=" << pasv + 99
      << "\nport_enable=YES\nconnect_from_port_20=NO\nxferlog_enable=NO\nsecure_chroot_dir=" << d
      << "/empty\ntcp_wrappers=NO\nmax_clients=500\nmax_per_ip=500\n";
    // Flushes the configuration to disk before the server starts and reads it.
    c.close();
    pid_t server = bench_start({vsftpd, d + "/vsftpd.conf"}, true);
    int failed = 0;
    if (!bench_listening(port)) {
        printf("ftp bench: vsftpd did not start\n");
        failed = 1;
    } else {
        std::string host = "127.0.0.1:" + std::to_string(port);
        // Each side three times in turn; the best time of each counts (a stray stall of either is not
        // the figure).
        double os = 1e9, ob = 1e9, cs = 1e9, cb = 1e9;
        bool ok_curl = true, ok_ours = true;
        for (int round = 0; round < 3; round++) {
            double a = 0, b = 0;
            // The call stands before the && so that every round runs even after a failed one,
            // while a single failure still sticks.
            ok_curl = by_curl(port, d + "/curl", &a, &b) && ok_curl;
            cs = std::min(cs, a);
            cb = std::min(cb, b);
            ok_ours = ours(host, d + "/ours", &a, &b) && ok_ours;
            os = std::min(os, a);
            ob = std::min(ob, b);
        }
        // Checks the file left by the last round, as each round writes to the same path.
        ok_ours = ok_ours && size_of(d + "/ours/big.bin") == off_t(big);
        printf("FTP fetch from vsftpd over loopback, passive mode (time to finish in seconds)\n");
        printf("%-26s %9s %9s %9s %s\n", "", "curl", "ours", "ratio", "");
        // Above 1 means ours was faster: 0.30 s for curl against 0.25 s for ours prints 1.20.
        printf("%-26s %9.3f %9.3f %9.2f %s\n", "100 small files", cs, os, os > 0 ? cs / os : 0,
               ok_ours && ok_curl ? "" : "FAILED");
        printf("%-26s %9.3f %9.3f %9.2f %s\n", (std::to_string(big >> 20) + " MiB file").c_str(), cb, ob,
               ob > 0 ? cb / ob : 0, ok_ours && ok_curl ? "" : "FAILED");
        printf("ratio = curl's time / ours (aim: at least 0.9)\n");
        // The exit status reflects failed transfers only; a ratio below the aim doesn't change it.
        failed = !(ok_ours && ok_curl);
    }
    kill(server, SIGTERM);
    // Waits until the server has ended before its tree is removed.
    waitpid(server, nullptr, 0);
    // The empty body uses up the result of system(), so a failed clean-up doesn't alter the exit
    // status.
    if (system(("rm -rf '" + d + "'").c_str())) {
    }
    return failed;
}
