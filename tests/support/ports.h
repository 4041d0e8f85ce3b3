// A port of 127.0.0.1 for a server under test to listen on. Ports handed out by bind(0) come from the
// ephemeral range, where any outgoing connection of the machine may take them before the server binds;
// so the port is taken below that range and held for the life of the process by a lock file in
// /tmp/corvane-ports, which the interop tests' free_port honours too. bind(0) only as the fallback.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

inline int support_free_port() {
    int low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 32768;
        fclose(f);
    }
    auto bindable = [](int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    const int first = 20000, last = low - 1;
    const char* dir = "/tmp/corvane-ports";
    if (mkdir(dir, 0777) == 0) chmod(dir, 01777);
    static unsigned next = unsigned(getpid()) * 2654435761u; // processes start apart
    for (int tries = 0; last - first >= 1000 && tries < 2000; tries++) {
        int port = first + int(next++ % unsigned(last - first + 1));
        int fd = open((std::string(dir) + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) break;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port; // fd stays open: ours until exit
        close(fd);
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
