// Status reports to the service manager: datagrams in systemd's notify form ("READY=1", "STATUS=...",
// "STOPPING=1") sent to the socket $NOTIFY_SOCKET names. Without one they go to standard error as lines.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

struct ServiceNotifier {
    int fd = -1; // datagram socket; -1 reports on standard error
    struct sockaddr_un address {};
    socklen_t address_size = 0;
};

// Opens the socket of path (a file path, or "@name" for the abstract name space); null or empty gives the
// standard-error form. 0 when the path cannot be a socket address or no socket can be made.
int service_notify_open(ServiceNotifier* notifier, const char* path);
void service_notify_close(ServiceNotifier* notifier);
// One report, its assignments separated by "\n". 1 when it went out.
int service_notify(ServiceNotifier* notifier, const char* message);
