// The control socket between the service program and tavw: its one name. The service program creates
// and listens on it; tavw connects once at start-up and reads one byte per request.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The socket lives in a directory of the service user's own (mode 0700), never in a place every user can
// reach; TAV_CONTROL_DIR names another one (tests, runs by hand).
#define TAV_CONTROL_DIR_DEFAULT "/run/tav"
#define TAV_CONTROL_DIR_VARIABLE "TAV_CONTROL_DIR"
#define TAV_CONTROL_SOCKET_NAME "TavControlPipe"

// The requests, one byte each; nothing flows back.
enum : char { CONTROL_STOP = 'S', CONTROL_PAUSE = 'P', CONTROL_CONTINUE = 'C' };

// The directory, and the socket's path in it: 0 when it does not fit.
inline const char* control_socket_dir() {
    const char* dir = getenv(TAV_CONTROL_DIR_VARIABLE);
    return dir && *dir ? dir : TAV_CONTROL_DIR_DEFAULT;
}
inline int control_socket_path(char* out, size_t size) {
    int n = snprintf(out, size, "%s/%s", control_socket_dir(), TAV_CONTROL_SOCKET_NAME);
    return n > 0 && size_t(n) < size;
}
