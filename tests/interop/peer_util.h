// Real peers for interop tests: found on PATH, started on 127.0.0.1 as child processes and stopped
// by their pid. Without the peer a test skips, unless CI=true, where it fails.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/ports.h"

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

// A port of 127.0.0.1 for a peer to listen on, below the ephemeral range (tests/support/ports.h).
inline int peer_free_port() {
    return test_free_port();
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
