// A port of 127.0.0.1 for a test's own listener or peer. Ports handed out by bind(0) come from the
// ephemeral range, where any outgoing connection of the machine may take them before the listener binds;
// so the port is taken below that range, and held for the life of this process by a lock file that every
// test run honours (a parallel test or a second ctest never gets it too). Outside the range's reach,
// bind(0) is the fallback.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

inline bool test_port_bindable(int port) {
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

inline int test_ephemeral_low() {
    int low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low;
}

inline int test_free_port() {
    const int first = 20000, last = test_ephemeral_low() - 1;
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
            if (test_port_bindable(port)) return port; // fd stays open: the port is ours until we exit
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
