// The notify protocol is one sendto per report, so no client library is needed for it.
#include "tavserv/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int service_notify_open(ServiceNotifier* n, const char* path) {
    service_notify_close(n);
    if (!path || !*path) return 1;
    size_t len = strlen(path);
    if (len >= sizeof n->address.sun_path || (path[0] != '/' && path[0] != '@')) return 0;
    memset(&n->address, 0, sizeof n->address);
    n->address.sun_family = AF_UNIX;
    memcpy(n->address.sun_path, path, len);
    if (path[0] == '@') n->address.sun_path[0] = 0; // abstract: the name is the bytes after the NUL
    n->address_size = socklen_t(offsetof(struct sockaddr_un, sun_path) + len + (path[0] == '/' ? 1 : 0));
    n->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return n->fd >= 0 ? 1 : 0;
}

void service_notify_close(ServiceNotifier* n) {
    if (n->fd >= 0) close(n->fd);
    n->fd = -1;
    n->address_size = 0;
}

int service_notify(ServiceNotifier* n, const char* message) {
    if (n->fd < 0) {
        // One line per report: the assignments joined by blanks.
        std::string line = "tavserv: " + std::string(message);
        for (char& c : line)
            if (c == '\n') c = ' ';
        line += '\n';
        return fwrite(line.data(), 1, line.size(), stderr) == line.size() ? 1 : 0;
    }
    ssize_t sent;
    do {
        sent = sendto(n->fd, message, strlen(message), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&n->address), n->address_size);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(strlen(message)) ? 1 : 0;
}
