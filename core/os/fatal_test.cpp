#include "core/os/os.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int report_fd = -1;

void hook_a(int sig) {
    char line[2] = {'a', (char)('0' + sig % 10)};
    ssize_t ignored = write(report_fd, line, sizeof line);
    (void)ignored;
}
void hook_b(int sig) {
    char line[2] = {'b', (char)('0' + sig % 10)};
    ssize_t ignored = write(report_fd, line, sizeof line);
    (void)ignored;
}

// Runs body in a forked child whose hooks write to a pipe; returns the wait status and what the hooks wrote.
template <class Body> int in_child(Body body, std::string* written) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20); // a hang must not stall the test run
        close(fds[0]);
        report_fd = fds[1];
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL); // a background job ignores some
        body();
        _exit(91);
    }
    close(fds[1]);
    written->clear();
    char buffer[64];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        written->append(buffer, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string both_ran(int sig) {
    std::string digit(1, (char)('0' + sig % 10));
    return "b" + digit + "a" + digit; // the newest first
}

TEST(FatalSignalHooks, BothHooksRunThenTheSignalEndsTheProgram) {
    struct Case {
        const char* name;
        int signal;
        uint32_t sets;
        void (*cause)();
    } cases[] = {
        // SIGILL and SIGABRT are left to the default by the sanitizers.
        {"fault repeats", SIGILL, FATAL_CRASH_SIGNALS, [] { __builtin_trap(); }},
        {"abort", SIGABRT, FATAL_CRASH_SIGNALS, [] { abort(); }},
        {"stop signal", SIGTERM, FATAL_STOP_SIGNALS,
         [] {
             raise(SIGTERM);
             pause();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        int status = in_child(
            [&c] {
                if (!fatal_signal_hook_add(hook_a, c.sets)) _exit(1);
                if (!fatal_signal_hook_add(hook_b, FATAL_CRASH_SIGNALS | FATAL_STOP_SIGNALS)) _exit(2);
                c.cause();
            },
            &written);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(written, both_ran(c.signal));
    }
}

// A hook that wants only crashes stays out of a stop signal; a removed hook runs no more.
TEST(FatalSignalHooks, OnlyTheHooksThatWantTheSignalRun) {
    std::string written;
    int status = in_child(
        [] {
            fatal_signal_hook_add(hook_a, FATAL_CRASH_SIGNALS);
            fatal_signal_hook_add(hook_b, FATAL_STOP_SIGNALS);
            fatal_signal_hook_remove(hook_b);
            fatal_signal_hook_add(hook_b, FATAL_CRASH_SIGNALS | FATAL_STOP_SIGNALS);
            fatal_signal_hook_remove(hook_b);
            struct sigaction now;
            sigaction(SIGHUP, nullptr, &now);
            if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) _exit(3);
            abort();
        },
        &written);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(written, "a6");
}

void previous_handler(int sig) {
    hook_a(sig);
}

// The handler found is kept: the signal reaches it after the hooks, and it is back once no hook wants
// the signal. An ignored signal stays ignored.
TEST(FatalSignalHooks, TheHandlerFoundIsHandedTheSignalAndGivenBack) {
    std::string written;
    int status = in_child(
        [] {
            signal(SIGHUP, previous_handler);
            signal(SIGQUIT, SIG_IGN);
            fatal_signal_hook_add(hook_b, FATAL_STOP_SIGNALS);
            raise(SIGQUIT); // ignored: no hook
            raise(SIGHUP);  // hook, then the program's own handler
            struct sigaction now;
            sigaction(SIGHUP, nullptr, &now);
            if (now.sa_handler != previous_handler) _exit(3);
            sigaction(SIGQUIT, nullptr, &now);
            if (now.sa_handler != SIG_IGN) _exit(4);
            sigaction(SIGINT, nullptr, &now);
            if (!(now.sa_flags & SA_SIGINFO)) _exit(5); // taken over
            fatal_signal_hook_remove(hook_b);
            sigaction(SIGINT, nullptr, &now);
            if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) _exit(6);
            _exit(0);
        },
        &written);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(written, "b1a1");
}

} // namespace

namespace {

void context_hook(int sig) {
    const FatalSignalContext* c = fatal_signal_context();
    const siginfo_t* info = c ? static_cast<const siginfo_t*>(c->info) : nullptr;
    char line[2] = {'c', info && info->si_signo == sig && c->ucontext ? 'y' : 'n'};
    ssize_t ignored = write(report_fd, line, sizeof line);
    (void)ignored;
}

void sanitizer_like_handler(int) {
    _exit(42); // a reporter that ends the program by exit code
}

} // namespace

// With the default end, a segmentation fault kills the process by its signal even though another handler
// was there first; the hook sees the signal's details.
TEST(FatalSignalHooks, DefaultEndKillsBySignalAndHooksSeeTheContext) {
    std::string written;
    int status = in_child(
        [] {
            signal(SIGSEGV, sanitizer_like_handler);
            if (fatal_signal_context()) _exit(3);
            fatal_signal_hook_add(context_hook, FATAL_CRASH_SIGNALS);
            fatal_signal_default_end(true);
            { volatile uintptr_t bad = 16; *reinterpret_cast<volatile int*>(uintptr_t(bad)) = 1; }
        },
        &written);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(written, "cy");
}
