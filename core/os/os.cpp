// Threads, re-entrant locks, the yield sleep, the process set-up and the replaceable clock.
#include "core/os/os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Wraps POSIX threads, locks, sleeping, descriptor writes and time in small functions. A new
// thread passes through thread_entry, which takes over its heap-allocated start record and sets up
// a signal stack before calling the routine. Time readers go through one atomic pointer to a pair
// of clock functions, so replacing that pointer moves the wall, monotonic and calendar readings
// together. The yield level is likewise one atomic value shared by all threads.
const size_t MIN_THREAD_STACK = 256 * 1024;
const size_t SIGNAL_STACK_SIZE = 64 * 1024;

struct ThreadStart {
    ThreadRoutine routine;
    void* argument;
};

// A stack of its own for fatal-signal handlers, so that a stack overflow can still be reported.
// Left alone when the thread already has one (the sanitizers install theirs).
struct SignalStack {
    stack_t previous{};
    void* memory = nullptr;
    SignalStack() {
        // With a null first argument the call only queries the current stack. Returning here
        // leaves memory null, which tells the destructor there is nothing to undo.
        if (sigaltstack(nullptr, &previous) != 0 || !(previous.ss_flags & SS_DISABLE)) return;
        memory = malloc(SIGNAL_STACK_SIZE);
        if (!memory) return;
        stack_t ss{};
        ss.ss_sp = memory;
        ss.ss_size = SIGNAL_STACK_SIZE;
        if (sigaltstack(&ss, nullptr) != 0) {
            free(memory);
            memory = nullptr;
        }
    }
    ~SignalStack() {
        if (!memory) return;
        stack_t off{};
        // The stack is switched off before it is freed; otherwise a later signal on this thread
        // could run its handler on released memory.
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        free(memory);
    }
};

void* thread_entry(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    // The record belongs to the new thread once it runs, so it is copied and freed before the
    // routine, which may never return here.
    delete static_cast<ThreadStart*>(p);
    SignalStack stack;
    start.routine(start.argument);
    return nullptr;
}

int64_t system_clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t system_wall_ns() {
    return system_clock_ns(CLOCK_REALTIME);
}
int64_t system_monotonic_ns() {
    return system_clock_ns(CLOCK_MONOTONIC);
}
const ClockSource system_clock{system_wall_ns, system_monotonic_ns};
std::atomic<const ClockSource*> clock_source{&system_clock};
std::atomic<uint32_t> yield_setting{0};

} // namespace

int thread_start(ThreadRoutine routine, uint32_t stack_size, void* argument) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size, MIN_THREAD_STACK));
    auto* start = new ThreadStart{routine, argument};
    pthread_t id;
    int rc = pthread_create(&id, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread came into being to take the record, so it is freed here.
        delete start;
        os_report(REPORT_FATAL, 629, rc);
        // Set after the report, whose own calls may change errno.
        errno = rc;
        return 0;
    }
    return 1;
}

void thread_exit() {
    pthread_exit(nullptr);
}

void cs_init(CriticalSection*) {}
void cs_enter(CriticalSection* cs) {
    cs->lock();
}
void cs_leave(CriticalSection* cs) {
    cs->unlock();
}
void cs_delete(CriticalSection*) {}

void mutex_create(MutexHandle* handle) {
    *handle = new std::recursive_mutex;
}
int mutex_try_lock(MutexHandle* handle) {
    return (*handle)->try_lock() ? 1 : 0;
}
void mutex_release(MutexHandle* handle) {
    (*handle)->unlock();
}
void mutex_delete(MutexHandle*) {}

void yield_level_set(uint32_t level) {
    // Only the low two bits count: 5 is stored as 1, and 4 as 0.
    yield_setting.store(level & 3);
}
uint32_t yield_level() {
    return yield_setting.load();
}

void yield_sleep(uint32_t milliseconds, uint32_t level) {
    if (level > yield_level()) return;
    sleep_ms(milliseconds);
}

void sleep_ms(uint32_t milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    // The remainder becomes nanoseconds: 1500 ms gives 1 s and 500000000 ns, keeping the field
    // below one second as nanosleep requires.
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    // An interrupted nanosleep writes the remaining time back into ts, so the next round sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int fd_write_all(int fd, const void* data, size_t size, size_t* written) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, since retrying without progress could spin forever. A
        // size of 0 never gets here and counts as success.
        if (n <= 0) break;
        done += size_t(n);
    }
    if (written) *written = done;
    return done == size ? 1 : 0;
}

void startup_os_setup() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write (EFBIG), which the writer cuts back, instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    setlocale(LC_CTYPE, "");
}

void clock_set_source(const ClockSource* source) {
    // Only the pointer is kept, so the source must stay alive until another one is set and no
    // reader still uses it.
    clock_source.store(source ? source : &system_clock);
}
int64_t clock_wall_ns() {
    return clock_source.load()->wall_ns();
}
int64_t clock_monotonic_ns() {
    return clock_source.load()->monotonic_ns();
}

time_t clock_now() {
    int64_t ns = clock_wall_ns();
    // Rounds down before 1970 as well, where plain division would round towards zero: -1500000000
    // ns gives -(2499999999 / 1000000000) = -2, not -1.
    return static_cast<time_t>(ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000));
}

void clock_local_time(struct tm* out) {
    time_t now = clock_now();
    localtime_r(&now, out);
}
