// tavserv's supervisor: it starts tavw as the service's one worker, owns the control socket tavw connects
// to, turns the service manager's signals into the requests of that socket and reports the states. One
// thread, one poll() loop over the signal descriptor, tavw's process descriptor and the listening socket;
// every event goes through one table of the states' transitions.
#pragma once

#include "tavserv/notify.h"

#include <cstdint>
#include <string>

enum : int {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2, // until tavw has connected
    SERVICE_STOP_PENDING = 3,  // from a stop until tavw has ended
    SERVICE_RUNNING = 4,
    SERVICE_PAUSED = 7,
};

enum : int {
    SERVICE_EVENT_CONNECTED,   // tavw's connection taken
    SERVICE_EVENT_STOP,        // SIGTERM, SIGINT
    SERVICE_EVENT_PAUSE,       // SIGUSR1
    SERVICE_EVENT_CONTINUE,    // SIGUSR2
    SERVICE_EVENT_CHILD_ENDED, // tavw's process has ended
    SERVICE_EVENT_DEADLINE,    // the connect time-out, or the kill time-out after a SIGTERM of ours
    SERVICE_EVENT_COUNT,
};

struct Supervisor {
    int state = SERVICE_START_PENDING;
    int listen_fd = -1;
    int control_fd = -1; // tavw's connection
    int child_pid = -1;
    int child_fd = -1; // process descriptor of tavw
    int signal_fd = -1;
    int exit_code = 0;       // tavw's, 128 + n for a signal
    int64_t deadline_ns = 0; // monotonic; 0 none
    bool terminated = false; // we sent SIGTERM (the deadline then sends SIGKILL)
    int connect_timeout_ms = 60000;
    int kill_timeout_ms = 30000;
    ServiceNotifier notifier;
    std::string directory;      // of the control socket
    bool own_directory = false; // made by us, removed at the end
    std::string socket_path;
};

// The one step of the engine: what the state does on the event (nothing when the table has no entry).
void supervisor_dispatch(Supervisor* s, int event);

// Sets up the control socket's directory (runtime_directory when given, else a fresh private one), the
// listening socket, the signal descriptor and the notifier; 0 with a message on standard error when any
// fails.
int supervisor_prepare(Supervisor* s, const char* runtime_directory, const char* notify_socket);
// Starts "program --" in a new session (stdin /dev/null, TAV_CONTROL_DIR naming the directory, the
// signal mask as found): 0 when it cannot be started.
int supervisor_start_child(Supervisor* s, const char* program);
// Runs the loop until tavw has ended; its exit code.
int supervisor_run(Supervisor* s);
// Closes everything, removes the socket and a directory of our own.
void supervisor_finish(Supervisor* s);

// The peer of a connection is the process pid: 1, else 0.
int supervisor_peer_is(int fd, int pid);
