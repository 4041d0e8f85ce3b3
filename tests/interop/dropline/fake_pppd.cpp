// A stand-in pppd for the line-dropping tests: started as "pppd call PEER", it writes its pid where pppd's
// linkname form does ($TAV_PPP_RUN_DIR/ppp-PEER.pid) and waits; SIGTERM is recorded in ppp-PEER.term, and
// it removes its pid file and ends, as pppd does when it hangs up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t terminated = 0;

void on_term(int) {
    terminated = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || strcmp(argv[1], "call") != 0) {
        fprintf(stderr, "usage: pppd call PEER\n");
        return 2;
    }
    const char* dir = getenv("TAV_PPP_RUN_DIR");
    std::string base = std::string(dir && *dir ? dir : "/run") + "/ppp-" + argv[2];
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    std::string pid_file = base + ".pid", temp = pid_file + ".tmp";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return 1;
    fprintf(f, "%d\n", int(getpid()));
    fclose(f);
    rename(temp.c_str(), pid_file.c_str());
    while (!terminated)
        sigsuspend(&old);
    unlink(pid_file.c_str());
    f = fopen((base + ".term").c_str(), "a");
    if (f) {
        fprintf(f, "SIGTERM\n");
        fclose(f);
    }
    return 0;
}
