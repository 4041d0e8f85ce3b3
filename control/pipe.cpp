// tavw's end of the control socket of the service program: opened in the early option pass, read by a
// thread of its own that turns each byte into the pause or the exit byte the scheduler acts on.
#include "run/control_socket.h"
#include "run/runstate.h"
#include "control/mainprog.h"
#include "core/os/os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int control_fd = -1; // kept until the process ends

// A socket anyone could reach could pause or stop the run: the directory must be the user's own (or
// root's) and closed to everyone else. -1 when it does not exist (no service), 0 when it is not private.
int private_directory(const char* dir) {
    struct stat st;
    if (stat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != getuid() && st.st_uid != 0)) return 0;
    return (st.st_mode & 077) == 0 ? 1 : 0;
}

// Only a peer of our own user or root may send requests.
bool trusted_peer(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == getuid() || cred.uid == 0;
}

void control_pipe_reader(void*) {
    for (;;) {
        char b;
        ssize_t n = read(control_fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == CONTROL_STOP) { // a closed socket counts as a stop
            exit_byte = 1;
            control_notify();
            return;
        }
        if (b == CONTROL_PAUSE || b == CONTROL_CONTINUE) {
            pause_byte = b == CONTROL_PAUSE ? 1 : 0;
            control_notify();
        }
    }
}

} // namespace

int open_control_pipe() {
    if (control_fd >= 0) return 1;
    char path[sizeof(sockaddr_un::sun_path)];
    if (!control_socket_path(path, sizeof path)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int dir = private_directory(control_socket_dir());
    if (dir <= 0) {
        if (dir == 0) {
            fprintf(stderr, "The control socket's directory %s is open to other users; not used.\n",
                    control_socket_dir());
            errno = EPERM;
        }
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path) + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return 0;
    }
    if (!trusted_peer(fd)) {
        fprintf(stderr, "The control socket %s belongs to another user; not used.\n", path);
        close(fd);
        errno = EPERM;
        return 0;
    }
    control_fd = fd;
    if (!thread_start(control_pipe_reader, 1024, nullptr)) {
        close(fd);
        control_fd = -1;
        return 0;
    }
    return 1;
}
