// Our POP3 client beside Python's poplib, each fetching 2,000 mails of 4 KB with RETR over one session
// from the same dovecot in the same run. The figure is our mails per second divided by poplib's (1.0:
// as fast as poplib; aim at least 1.0); dovecot's CPU seconds for each run are printed beside it.
#include "core/file/file.h"
#include "mail/pop3/pop3c.h"

#include "bench/bench_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int MAILS = 2000;

// Stands in as the session's log callback and drops each line, so logging costs next to nothing in
// the timed run.
void quiet(uint32_t, const char*, ...) {}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The CPU seconds of dovecot's master and the sessions it has reaped.
double cpu_seconds(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buffer[4096];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    // fread took at most one byte less than the buffer, which leaves room for this terminator.
    buffer[n] = 0;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one.
    const char* p = strrchr(buffer, ')');
    unsigned long long v[20] = {};
    // p + 2 is the state, field 3. The skipped conversions cover fields 3 to 13, and the four kept
    // are utime, stime, cutime and cstime. At 100 ticks a second, 150, 50, 20 and 30 ticks make
    // 2.5 seconds.
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                     &v[3]) != 4)
        return 0;
    return double(v[0] + v[1] + v[2] + v[3]) / double(sysconf(_SC_CLK_TCK));
}

// Mails per second of ours, or 0 when a fetch failed.
double ours(const std::string& hosts, const std::string& out) {
    Pop3ClientSession s;
    s.log = quiet;
    Pop3Account a;
    a.hosts = hosts;
    a.user = "u";
    a.password = "secret";
    // The clock starts before the login and is read after QUIT, the same span that the script in
    // poplib() measures.
    double t0 = bench_now_seconds();
    if (pop3c_login(&s, &a) != 0) return 0;
    BufferedFile* f = file_open(out.c_str(), "wcb65536Cs");
    for (int i = 1; i <= MAILS; i++) {
        // One file serves all the mails: each is written over the one before, and as they are
        // equally long no old tail remains.
        file_seek(f, 0, SEEK_SET);
        if (pop3c_retr(&s, i, f) != 0) {
            file_close(f);
            return 0;
        }
    }
    file_close(f);
    pop3c_quit(&s);
    return MAILS / (bench_now_seconds() - t0);
}

double poplib(int port, const std::string& out) {
    // The script takes its own time after the imports, so starting Python is not counted. Its
    // range excludes the end, hence MAILS + 1. retr() returns the lines without their line ends,
    // so CRLF is put back before the mail is written.
    std::string script = "import poplib,time\nt0=time.monotonic()\np=poplib.POP3('127.0.0.1'," +
                         std::to_string(port) + ")\np.user('u')\np.pass_('secret')\n"
                         "for i in range(1," + std::to_string(MAILS + 1) + "):\n"
                         "    f=open('" + out + "','wb')\n    f.write(b''.join(l+b'\\r\\n' for l in p.retr(i)[1]))\n"
                         "    f.close()\n"
                         "p.quit()\nprint(" + std::to_string(MAILS) + "/(time.monotonic()-t0))\n";
    write_file(out + ".py", script);
    FILE* p = popen(("/usr/bin/python3 " + out + ".py").c_str(), "r");
    double rate = 0;
    if (p) {
        // A script that fails before its last line prints no number, and the rate is then 0.
        if (fscanf(p, "%lf", &rate) != 1) rate = 0;
        pclose(p);
    }
    return rate;
}

} // namespace

int main() {
    char dir_template[] = "/tmp/corvane-pop3-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string d = dir_template;
    chmod(d.c_str(), 0755);
    for (const char* sub : {"run", "state", "home", "mail", "mail/cur", "mail/new", "mail/tmp"})
        mkdir((d + "/" + sub).c_str(), 0755);
    std::string mail = "From: bench@gate.example\nTo: u@pop.example\nSubject: bench\n\n";
    while (mail.size() < 4096 - 80)
        mail += (mail.size() % 7 == 0 ? "." : "") + std::string("Lorem ipsum dolor sit amet, consectetur adipiscing.\n");
    // The mails go straight into "cur", with ":2," as the maildir suffix that carries no flags.
    // Nothing deletes them, so this one set serves the warm-up and both measured runs.
    for (int i = 0; i < MAILS; i++)
        write_file(d + "/mail/cur/" + std::to_string(1000000 + i) + ".M" + std::to_string(i) + "P1.bench:2,", mail);
    // The iterator yields what lies under "mail" but not "mail" itself, which is why that
    // directory is given away separately below.
    for (const auto& e : std::filesystem::recursive_directory_iterator(d + "/mail"))
        if (chown(e.path().c_str(), 65534, 65534) != 0) return 1;
    if (chown((d + "/mail").c_str(), 65534, 65534) != 0 || chown((d + "/home").c_str(), 65534, 65534) != 0) return 1;
    // One port goes into dovecot's configuration, our host string and the Python script.
    int port = bench_free_port();
    write_file(d + "/users", "u:{PLAIN}secret\n");
    // uid and gid 65534 here must match the owner given to the maildir above. The passwd-file
    // holds the same user and password that both clients send.
    write_file(d + "/dovecot.conf",
               "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                   "/state\nlog_path = " + d + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                   "mail_location = maildir:" + d + "/mail\npassdb {\n  driver = passwd-file\n  args = " + d +
                   "/users\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                   "/home\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                   std::to_string(port) + "\n  }\n}\nservice anvil {\n  chroot =\n}\nservice stats {\n"
                   "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n");
    pid_t dovecot = bench_start({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"}, true, true);
    if (!bench_listening(port)) {
        fprintf(stderr, "dovecot (dovecot-pop3d) did not start\n");
        return 1;
    }
    net_start(60, 60, 0, nullptr);
    std::string hosts = "127.0.0.1:" + std::to_string(port);
    // A first pass that neither side counts: dovecot builds its index of the maildir.
    ours(hosts, d + "/warm");
    // The three readings bracket the two runs: c1 - c0 is dovecot's CPU time for ours and c2 - c1
    // that for poplib. The warm-up falls before c0.
    double c0 = cpu_seconds(dovecot);
    double a = ours(hosts, d + "/ours");
    double c1 = cpu_seconds(dovecot);
    double b = poplib(port, d + "/theirs");
    double c2 = cpu_seconds(dovecot);
    kill(dovecot, SIGTERM);
    // The wait makes sure that dovecot is gone before its files are removed.
    bench_wait_exit(dovecot);
    std::filesystem::remove_all(d);
    printf("POP3 RETR from dovecot, %d mails of 4 KB over one session: ours %.0f mails/s (dovecot %.2f CPU s), "
           "poplib %.0f mails/s (dovecot %.2f CPU s)\n",
           MAILS, a, c1 - c0, b, c2 - c1);
    // A poplib rate of 0 prints as ratio 0 rather than dividing by it, and the exit status is then
    // 1.
    printf("ratio ours/poplib: %.2f (aim >= 1.0)\n", b > 0 ? a / b : 0);
    return a > 0 && b > 0 ? 0 : 1;
}
