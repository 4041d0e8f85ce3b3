/*
 * Tests threads, locks, the replaceable clock and process start-up by their effects. A test that
 * starts a thread hands it a pointer to a Mailbox, or to a LockProbe holding one, on its own
 * stack; the thread posts one int and the test blocks in wait() for it. That wait must come before
 * the test returns, or the thread would write to a dead stack object.
 */
#include "core/os/os.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <clocale>
#include <csignal>
#include <netdb.h>
#include <sys/resource.h>

namespace {

// Lets a test wait for a detached thread's answer.
struct Mailbox {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int value = -1;
    void post(int v) {
        std::lock_guard<std::mutex> g(m);
        value = v;
        done = true;
        // Notified with the lock held, so the waiter cannot return and destroy the condition
        // variable while notify_all is still using it.
        cv.notify_all();
    }
    int wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return done; });
        // Cleared so that one box can take the answers of several threads in turn.
        done = false;
        return value;
    }
};

void resolve_localhost(void* arg) {
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo("localhost", nullptr, nullptr, &res);
    if (res) freeaddrinfo(res);
    static_cast<Mailbox*>(arg)->post(rc);
}

TEST(Threads, TinyRequestedStackStillRunsTheResolver) {
    Mailbox box;
    ASSERT_EQ(thread_start(resolve_localhost, 1024, &box), 1);
    EXPECT_EQ(box.wait(), 0);
}

void ends_early(void* arg) {
    static_cast<Mailbox*>(arg)->post(7);
    thread_exit();
}

TEST(Threads, ThreadExitEndsTheThread) {
    Mailbox box;
    ASSERT_EQ(thread_start(ends_early, 4096, &box), 1);
    EXPECT_EQ(box.wait(), 7);
}

struct LockProbe {
    MutexHandle mutex;
    CriticalSection* cs;
    Mailbox box;
};

void try_from_other_thread(void* arg) {
    auto* p = static_cast<LockProbe*>(arg);
    int got = mutex_try_lock(&p->mutex);
    if (got) mutex_release(&p->mutex);
    p->box.post(got);
}

// The owner locks twice, so another thread gets the mutex only after the second release. The probe
// needs a thread of its own because the owner's own try would succeed.
TEST(Locks, MutexIsReentrantAndExcludesOthers) {
    LockProbe probe;
    mutex_create(&probe.mutex);
    EXPECT_EQ(mutex_try_lock(&probe.mutex), 1);
    EXPECT_EQ(mutex_try_lock(&probe.mutex), 1); // the owner again
    ASSERT_EQ(thread_start(try_from_other_thread, 0, &probe), 1);
    EXPECT_EQ(probe.box.wait(), 0);
    mutex_release(&probe.mutex);
    ASSERT_EQ(thread_start(try_from_other_thread, 0, &probe), 1);
    EXPECT_EQ(probe.box.wait(), 0); // still held once
    mutex_release(&probe.mutex);
    ASSERT_EQ(thread_start(try_from_other_thread, 0, &probe), 1);
    EXPECT_EQ(probe.box.wait(), 1);
    mutex_delete(&probe.mutex);
}

void enter_from_other_thread(void* arg) {
    auto* p = static_cast<LockProbe*>(arg);
    // Tried, not entered: blocking here would leave the test waiting for a post that never comes.
    int got = p->cs->try_lock() ? 1 : 0;
    if (got) cs_leave(p->cs);
    p->box.post(got);
}

TEST(Locks, CriticalSectionNestsInOneThread) {
    CriticalSection cs;
    cs_init(&cs);
    LockProbe probe;
    probe.cs = &cs;
    cs_enter(&cs);
    cs_enter(&cs); // must not deadlock
    cs_leave(&cs);
    ASSERT_EQ(thread_start(enter_from_other_thread, 0, &probe), 1);
    EXPECT_EQ(probe.box.wait(), 0);
    cs_leave(&cs);
    ASSERT_EQ(thread_start(enter_from_other_thread, 0, &probe), 1);
    EXPECT_EQ(probe.box.wait(), 1);
    cs_delete(&cs);
}

int64_t fixed_wall() {
    // Noon UTC on 1 January 2002 plus a quarter second, in nanoseconds; clock_now() is expected to
    // drop the fraction.
    return 1009886400LL * 1000000000 + 250000000;
}
int64_t fixed_monotonic() {
    return 42;
}
const ClockSource fixed{fixed_wall, fixed_monotonic};

TEST(Clock, TestsCanReplaceIt) {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_set_source(&fixed);
    EXPECT_EQ(clock_now(), 1009886400);
    EXPECT_EQ(clock_monotonic_ns(), 42);
    struct tm tm;
    clock_local_time(&tm);
    // Counted from 1900, so 102 is 2002.
    EXPECT_EQ(tm.tm_year, 102);
    EXPECT_EQ(tm.tm_hour, 12);
    clock_set_source(nullptr);
    EXPECT_GT(clock_now(), 1009886400);
}

} // namespace

namespace {

TEST(Startup, RaisesTheOpenFileLimitAndIgnoresSigpipe) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rlim_t hard = rl.rlim_max;
    startup_os_setup();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, hard);
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    // With the default action this would end the whole test process.
    EXPECT_EQ(raise(SIGPIPE), 0);
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
}

} // namespace
