// Helpers the benchmarks share: a monotonic clock, loopback ports, peer processes and data files.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline double bench_now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int bench_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts on the port (tried for 5 seconds).
inline bool bench_listening(int port) {
    for (int i = 0; i < 100; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// The program of args[0] started with args; quiet sends its standard output (and with quiet_errors
// its standard error) to /dev/null.
inline pid_t bench_start(const std::vector<std::string>& args, bool quiet, bool quiet_errors = false) {
    // What is buffered would otherwise be written again by every child that exits through stdio.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet && !freopen("/dev/null", "w", stdout)) _exit(126);
        if (quiet_errors && !freopen("/dev/null", "w", stderr)) _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit code of the process, -1 when it did not exit by itself.
inline int bench_wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file of size bytes of a fixed pseudo-random stream (the same size gives the same bytes).
inline void bench_write_file(const std::string& path, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    std::vector<char> block(1 << 20);
    uint32_t v = uint32_t(size);
    for (size_t done = 0; done < size;) {
        for (char& c : block) {
            v = v * 1103515245 + 12345;
            c = char(v >> 16);
        }
        size_t n = std::min(block.size(), size - done);
        fwrite(block.data(), 1, n, f);
        done += n;
    }
    fclose(f);
}
