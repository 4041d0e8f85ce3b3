/*
 * Starts tavw, waits for it to connect to a Unix socket in a private directory, then passes
 * signals on to it as one-byte requests until the process ends. A caller goes through
 * supervisor_prepare, supervisor_start_child, supervisor_run and supervisor_finish in that order;
 * the last also clears up after an earlier step that failed, because the Supervisor records what
 * was opened. In the loop, ready descriptors and passed deadlines become events, and
 * supervisor_dispatch finds the handler for the current state. Handlers move the state on and set
 * or clear the deadline from which the next poll takes its time-out.
 */
#include "tavserv/supervisor.h"

#include "run/control_socket.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

sigset_t signals_found; // the mask before ours; the child gets it back

// Monotonic time, so setting the system clock neither shortens nor stretches a deadline.
int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "tavserv: %s\n", text);
}

// The -1 makes repeated closing harmless: supervisor_finish goes again over descriptors that ended
// has already closed.
void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// One request byte; a failed write closes the socket (tavw takes that as a stop) and nothing is reported.
bool send_request(Supervisor* s, char request) {
    // After a failed write the descriptor is -1, so later requests stop here without a second
    // message.
    if (s->control_fd < 0) return false;
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL a write to a tavw that has closed its end would raise SIGPIPE and
        // end the supervisor itself.
        n = send(s->control_fd, &request, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return true;
    say("the control socket failed (%s); waiting for tavw to end", n < 0 ? strerror(errno) : "closed");
    close_fd(&s->control_fd);
    return false;
}

void signal_child(Supervisor* s, int sig) {
    // The process descriptor stands for this very process, so a process number used again by the
    // system cannot be hit by mistake.
    if (s->child_fd >= 0) syscall(SYS_pidfd_send_signal, s->child_fd, sig, nullptr, 0);
}

// No connection will be taken any more: a tavw still about to connect finds nobody and ends at once.
void stop_listening(Supervisor* s) {
    close_fd(&s->listen_fd);
    if (!s->socket_path.empty()) unlink(s->socket_path.c_str());
}

void connected(Supervisor* s) {
    s->state = SERVICE_RUNNING;
    // Clears the connect deadline, which would otherwise fire later while tavw is running.
    s->deadline_ns = 0;
    service_notify(&s->notifier, "READY=1\nSTATUS=Running");
}

// tavw is not (yet) listening to requests: it is ended by signal, killed when that does not do.
void terminate(Supervisor* s, const char* status) {
    s->state = SERVICE_STOP_PENDING;
    // The socket goes before the signal, so that tavw cannot connect while it is being stopped.
    stop_listening(s);
    service_notify(&s->notifier, status);
    signal_child(s, SIGTERM);
    s->terminated = true;
    // The cast comes before the product because 30000 ms is 30,000,000,000 ns, more than an int
    // holds.
    s->deadline_ns = now_ns() + int64_t(s->kill_timeout_ms) * 1000000;
}

void stop_before_connect(Supervisor* s) {
    terminate(s, "STOPPING=1");
}

void connect_timed_out(Supervisor* s) {
    say("tavw did not connect within %d s; it is stopped", s->connect_timeout_ms / 1000);
    terminate(s, "STOPPING=1\nSTATUS=tavw did not connect");
}

// The result of the send is not needed: if it fails the socket is closed, which tavw also takes as
// a stop. No deadline is set here, so the wait for tavw's end has no limit.
void request_stop(Supervisor* s) {
    s->state = SERVICE_STOP_PENDING;
    service_notify(&s->notifier, "STOPPING=1");
    send_request(s, CONTROL_STOP);
}

void request_pause(Supervisor* s) {
    // State and report change only once the byte is out; after a failure the service keeps its
    // former state.
    if (!send_request(s, CONTROL_PAUSE)) return;
    s->state = SERVICE_PAUSED;
    service_notify(&s->notifier, "STATUS=Paused");
}

void request_continue(Supervisor* s) {
    if (!send_request(s, CONTROL_CONTINUE)) return;
    s->state = SERVICE_RUNNING;
    service_notify(&s->notifier, "STATUS=Running");
}

void kill_now(Supervisor* s) {
    // The deadline is cleared so that SIGKILL goes out once. The state stays stop pending until
    // the process descriptor reports the end.
    s->deadline_ns = 0;
    if (!s->terminated) return;
    say("tavw did not end within %d s of SIGTERM; killed", s->kill_timeout_ms / 1000);
    signal_child(s, SIGKILL);
}

void ended(Supervisor* s) {
    int status = 0;
    pid_t got;
    do {
        // The loop gets here when the process descriptor is ready, so the wait collects a process
        // that has already ended and does not block.
        got = waitpid(s->child_pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // An exit code passes through unchanged and a signal gives 128 plus its number, so SIGKILL, 9,
    // becomes 137. A failed wait counts as 1.
    if (got == s->child_pid)
        s->exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : 1;
    else
        s->exit_code = 1;
    s->state = SERVICE_STOPPED;
    s->deadline_ns = 0;
    close_fd(&s->child_fd);
    close_fd(&s->control_fd);
    stop_listening(s);
    char text[64];
    snprintf(text, sizeof text, "STATUS=Stopped, exit code %d", s->exit_code);
    service_notify(&s->notifier, text);
}

using Handler = void (*)(Supervisor*);

struct Transition {
    int state, event;
    Handler handler;
};

// What each state does; an event a state does not list changes nothing (a second stop while stopping
// writes nothing, a pause before tavw has connected has nobody to go to).
const Transition transitions[] = {
    {.state = SERVICE_START_PENDING, .event = SERVICE_EVENT_CONNECTED, .handler = connected},
    {.state = SERVICE_START_PENDING, .event = SERVICE_EVENT_STOP, .handler = stop_before_connect},
    {.state = SERVICE_START_PENDING, .event = SERVICE_EVENT_CHILD_ENDED, .handler = ended},
    {.state = SERVICE_START_PENDING, .event = SERVICE_EVENT_DEADLINE, .handler = connect_timed_out},
    {.state = SERVICE_RUNNING, .event = SERVICE_EVENT_STOP, .handler = request_stop},
    {.state = SERVICE_RUNNING, .event = SERVICE_EVENT_PAUSE, .handler = request_pause},
    {.state = SERVICE_RUNNING, .event = SERVICE_EVENT_CONTINUE, .handler = request_continue},
    {.state = SERVICE_RUNNING, .event = SERVICE_EVENT_CHILD_ENDED, .handler = ended},
    {.state = SERVICE_PAUSED, .event = SERVICE_EVENT_STOP, .handler = request_stop},
    {.state = SERVICE_PAUSED, .event = SERVICE_EVENT_PAUSE, .handler = request_pause},
    {.state = SERVICE_PAUSED, .event = SERVICE_EVENT_CONTINUE, .handler = request_continue},
    {.state = SERVICE_PAUSED, .event = SERVICE_EVENT_CHILD_ENDED, .handler = ended},
    {.state = SERVICE_STOP_PENDING, .event = SERVICE_EVENT_CHILD_ENDED, .handler = ended},
    {.state = SERVICE_STOP_PENDING, .event = SERVICE_EVENT_DEADLINE, .handler = kill_now},
};

// The -1 matches no row of the transition table, so supervisor_dispatch drops such a signal.
int signal_event(int sig) {
    switch (sig) {
    case SIGTERM:
    case SIGINT:
        return SERVICE_EVENT_STOP;
    case SIGUSR1:
        return SERVICE_EVENT_PAUSE;
    case SIGUSR2:
        return SERVICE_EVENT_CONTINUE;
    default:
        return -1; // SIGHUP: ignored
    }
}

// A directory of our own user that nobody else may enter.
bool private_directory(const char* dir) {
    struct stat st;
    // Any permission bit for group or others fails the test: 0700 passes, 0750 leaves 050 and is
    // refused.
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void take_connection(Supervisor* s) {
    int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The listening socket does not block, so when the caller has already gone this fails at once
    // and the loop polls again.
    if (fd < 0) return;
    // A refused caller leaves the listening socket open, and tavw can still connect until the
    // deadline.
    if (!supervisor_peer_is(fd, s->child_pid)) {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        say("refused a connection from process %d, which is not tavw", int(cred.pid));
        close(fd);
        return;
    }
    s->control_fd = fd;
    stop_listening(s); // one connection, as there is one tavw
    supervisor_dispatch(s, SERVICE_EVENT_CONNECTED);
}

} // namespace

void supervisor_dispatch(Supervisor* s, int event) {
    for (const Transition& t : transitions)
        if (t.state == s->state && t.event == event) {
            t.handler(s);
            return;
        }
}

int supervisor_peer_is(int fd, int pid) {
    // These are the credentials recorded when the connection was made, so a child process of tavw
    // that connects is refused too.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && pid > 0 &&
                   cred.pid == pid
               ? 1
               : 0;
}

int supervisor_prepare(Supervisor* s, const char* runtime_directory, const char* notify_socket) {
    if (runtime_directory && *runtime_directory) {
        // The service manager may name several, separated by colons: the first is ours.
        s->directory.assign(runtime_directory, strcspn(runtime_directory, ":"));
        if (!private_directory(s->directory.c_str())) {
            say("the runtime directory %s is not a private directory of this user", s->directory.c_str());
            return 0;
        }
    } else {
        // TMPDIR counts only as an absolute path; mkdtemp then writes the real name over the X's
        // of the pattern.
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tavserv.XXXXXX";
        if (!mkdtemp(pattern.data())) { // mode 0700
            say("cannot make a directory for the control socket: %s", strerror(errno));
            return 0;
        }
        s->directory = pattern;
        s->own_directory = true;
    }
    s->socket_path = s->directory + "/" + TAV_CONTROL_SOCKET_NAME;
    struct sockaddr_un address {};
    // The closing NUL has to fit as well: with Linux's 108 bytes, 107 characters is the longest
    // path.
    if (s->socket_path.size() >= sizeof address.sun_path) {
        say("the control socket's path %s is too long", s->socket_path.c_str());
        // Emptied so that stop_listening does not try to unlink a socket that was never made.
        s->socket_path.clear();
        return 0;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, s->socket_path.c_str(), s->socket_path.size() + 1);
    unlink(s->socket_path.c_str()); // left by an earlier run in our own directory
    s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->listen_fd < 0 || bind(s->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s->listen_fd, 4) != 0) {
        say("cannot listen on %s: %s", s->socket_path.c_str(), strerror(errno));
        return 0;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&set, sig);
    // Blocking comes before signalfd and before the fork: a signal that arrives early then waits
    // for the loop instead of ending the supervisor.
    sigprocmask(SIG_BLOCK, &set, &signals_found);
    s->signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (s->signal_fd < 0) {
        say("cannot take the signals: %s", strerror(errno));
        return 0;
    }
    if (!service_notify_open(&s->notifier, notify_socket)) {
        say("cannot report to the notify socket %s", notify_socket);
        return 0;
    }
    return 1;
}

int supervisor_start_child(Supervisor* s, const char* program) {
    pid_t pid = fork();
    if (pid < 0) {
        say("cannot start %s: %s", program, strerror(errno));
        return 0;
    }
    if (pid == 0) {
        // A blocked mask survives exec. Without this, tavw would start with SIGTERM blocked and
        // terminate could only end it through the later SIGKILL.
        sigprocmask(SIG_SETMASK, &signals_found, nullptr);
        setsid(); // no terminal, and the terminal's signals do not reach it
        int null = open("/dev/null", O_RDONLY);
        // If descriptor 0 was closed, open returns 0 itself, and closing it would undo the work.
        if (null >= 0 && null != 0) {
            dup2(null, 0);
            close(null);
        }
        setenv(TAV_CONTROL_DIR_VARIABLE, s->directory.c_str(), 1);
        unsetenv("NOTIFY_SOCKET"); // reports are ours alone
        execl(program, program, "--", static_cast<char*>(nullptr));
        fprintf(stderr, "tavserv: cannot start %s: %s\n", program, strerror(errno));
        // The parent sees this as tavw's own exit code, so a missing program ends the service with
        // 127. _exit leaves the stdio buffers copied from the parent unwritten.
        _exit(127);
    }
    s->child_pid = pid;
    s->child_fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (s->child_fd < 0) {
        say("cannot watch process %d: %s", int(pid), strerror(errno));
        // Without a process descriptor the loop could not notice the end, so the child is killed
        // and collected here.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    s->state = SERVICE_START_PENDING;
    s->deadline_ns = now_ns() + int64_t(s->connect_timeout_ms) * 1000000;
    return 1;
}

int supervisor_run(Supervisor* s) {
    while (s->state != SERVICE_STOPPED) {
        struct pollfd fds[3] = {
            {s->child_fd, POLLIN, 0}, {s->signal_fd, POLLIN, 0}, {s->listen_fd, POLLIN, 0}};
        int timeout = -1;
        if (s->deadline_ns) {
            // Rounded up to whole milliseconds: with 1 ns left the wait is 1 ms, where rounding
            // down would give 0 and a busy loop. The cap of one hour keeps the value within an
            // int; the loop simply polls again.
            int64_t left = (s->deadline_ns - now_ns() + 999999) / 1000000;
            timeout = left < 0 ? 0 : left > 3600000 ? 3600000 : int(left);
        }
        // The listening socket stands last so that a count of 2 leaves it out once it is closed.
        int n = poll(fds, s->listen_fd >= 0 ? 3 : 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            say("poll: %s", strerror(errno));
            return 1;
        }
        // The end of tavw goes first, and whatever else was ready in this round is dropped.
        if (fds[0].revents) {
            supervisor_dispatch(s, SERVICE_EVENT_CHILD_ENDED);
            continue;
        }
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo info;
            // Reads until nothing is left; the descriptor does not block, so the last read fails
            // and ends the loop.
            while (read(s->signal_fd, &info, sizeof info) == ssize_t(sizeof info))
                supervisor_dispatch(s, signal_event(int(info.ssi_signo)));
        }
        // Checked again because a stop handled just above may have closed the socket.
        if (s->listen_fd >= 0 && (fds[2].revents & POLLIN)) take_connection(s);
        if (s->deadline_ns && now_ns() >= s->deadline_ns) {
            // Cleared before the dispatch, not after: connect_timed_out sets the new kill
            // deadline, which must survive.
            s->deadline_ns = 0;
            supervisor_dispatch(s, SERVICE_EVENT_DEADLINE);
        }
    }
    return s->exit_code;
}

void supervisor_finish(Supervisor* s) {
    // The socket file has to be gone before the rmdir below, which removes only an empty
    // directory.
    stop_listening(s);
    close_fd(&s->control_fd);
    close_fd(&s->child_fd);
    close_fd(&s->signal_fd);
    service_notify_close(&s->notifier);
    if (s->own_directory) rmdir(s->directory.c_str());
    s->own_directory = false;
}
