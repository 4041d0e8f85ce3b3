// Real peers for interop tests: found on PATH, started on 127.0.0.1 as child processes and stopped
// by their pid. Without the peer a test skips, unless CI=true, where it fails.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline bool peer_available(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Skips the test when the condition fails (a peer or module that is not there), or fails it under CI=true,
// where every peer of scripts/packages.txt must be installed.
#define REQUIRE_AVAILABLE(condition, what)                                                                \
    do {                                                                                                  \
        if (!(condition)) {                                                                               \
            const char* ci = getenv("CI");                                                                \
            if (ci && std::string(ci) == "true") FAIL() << what << " is missing (see scripts/packages.txt)"; \
            GTEST_SKIP() << what << " is not installed";                                                  \
        }                                                                                                 \
    } while (0)

#define REQUIRE_PEER(program) REQUIRE_AVAILABLE(peer_available(program), program)

// A port of 127.0.0.1 for a peer to listen on. Ports handed out by bind(0) come from the ephemeral range,
// where any outgoing connection of the machine may take them before the peer binds; so the port is taken
// below that range, and held for the life of this process by a lock file that every test run honours (a
// parallel test or a second ctest never gets it too). Outside the range's reach, bind(0) is the fallback.
inline bool peer_port_bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline int peer_ephemeral_low() {
    int low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low;
}

inline int peer_free_port() {
    const int first = 20000, last = peer_ephemeral_low() - 1;
    const char* dir = "/tmp/corvane-ports";
    if (mkdir(dir, 0777) == 0) chmod(dir, 01777); // shared by every user's runs
    if (last - first >= 1000) {
        static unsigned next = unsigned(getpid()) * 2654435761u; // processes start apart
        for (int tries = 0; tries < 2000; tries++) {
            int port = first + int(next++ % unsigned(last - first + 1));
            std::string lock = std::string(dir) + "/" + std::to_string(port);
            int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) break;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                continue;
            }
            if (peer_port_bindable(port)) return port; // fd stays open: the port is ours until we exit
            close(fd);
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts on the port, within ms milliseconds (for peers that cannot say so).
inline bool peer_wait_listening(int port, int ms) {
    for (int waited = 0; waited <= ms; waited += 50) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        poll(nullptr, 0, 50);
    }
    return false;
}

// A child process with the given arguments, its output to /dev/null; stopped by the destructor.
struct Peer {
    pid_t pid = -1;
    explicit Peer(const std::vector<std::string>& args) {
        fflush(stdout); // a child must not write out our buffered lines a second time
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "r", stdin)) _exit(126);
            if (!freopen("/dev/null", "w", stdout)) _exit(126);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Peer() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};
