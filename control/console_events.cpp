// Console control events. The signals are blocked in every thread and taken by one thread with sigwaitinfo,
// so the handler runs in ordinary thread context and may log and write files.
#include "control/console_events.h"

#include "control/mainprog.h"
#include "run/runstate.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void console_signal_set(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
}

void signal_thread(void*) {
    sigset_t set;
    console_signal_set(&set);
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig > 0) console_ctrl_handler(sig);
    }
}

} // namespace

void console_events_block() {
    sigset_t set;
    console_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void console_events_start() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    console_events_block();
    // An ignored signal is discarded even while blocked; a shell starts background jobs with SIGINT and
    // SIGQUIT ignored, yet a stop request must still end the run cleanly. SIGHUP stays ignored under nohup.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGQUIT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    thread_start(signal_thread, 65536, nullptr);
}

void console_ctrl_handler(int signal_number) {
    int message;
    switch (signal_number) {
    case SIGINT:
    case SIGQUIT:
        message = 583;
        break;
    case SIGHUP:
        if (service_flag) return; // the terminal of a service run may go away
        message = 584;
        break;
    default:
        message = 585;
        break;
    }
    log_write(LOG_FATAL, "%s", main_message(message));
    orderly_shutdown();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}
