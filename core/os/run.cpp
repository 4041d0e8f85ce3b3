// External programs: a configured command line through the command interpreter, or a template whose
// outside values each stay one word, started with no shell.
#include "core/os/os.h"
#include "core/os/util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Children started without waiting are reaped by one background thread, so that a resident tavw
// collects no zombies. Only our own children are waited for, never "any child".
struct Reaper {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<pid_t> pids;
    bool running = false;
};

Reaper& reaper() {
    static Reaper* r = new Reaper; // never destroyed: the thread may outlive static destruction
    return *r;
}

void reaper_loop() {
    Reaper& r = reaper();
    std::unique_lock<std::mutex> g(r.lock);
    for (;;) {
        if (r.pids.empty()) {
            r.wake.wait(g);
            continue;
        }
        std::vector<pid_t> check = r.pids;
        g.unlock();
        std::vector<pid_t> ended;
        for (pid_t pid : check) {
            pid_t w = waitpid(pid, nullptr, WNOHANG);
            if (w == pid || (w < 0 && errno == ECHILD)) ended.push_back(pid);
        }
        g.lock();
        for (pid_t pid : ended)
            r.pids.erase(std::find(r.pids.begin(), r.pids.end(), pid));
        if (!r.pids.empty()) r.wake.wait_for(g, std::chrono::milliseconds(20));
    }
}

void reap_later(pid_t pid) {
    Reaper& r = reaper();
    std::lock_guard<std::mutex> g(r.lock);
    r.pids.push_back(pid);
    if (!r.running) {
        r.running = true;
        std::thread(reaper_loop).detach();
    }
    r.wake.notify_one();
}

int wait_for(pid_t pid) {
    int status = 0;
    pid_t w;
    do
        w = waitpid(pid, &status, 0);
    while (w < 0 && errno == EINTR);
    if (w < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The child starts with default signal handling and nothing blocked, stdin from /dev/null, stdout
// to /dev/null unless kept, and no descriptor beyond 0-2.
int spawn(uint32_t flags, const char* program, char* const* argv, const char* cwd = nullptr) {
    spawn_hooks_before(); // the program may read the log
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Only the child changes directory: other threads keep resolving relative paths as before.
    if (cwd && *cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!(flags & RUN_KEEP_OUTPUT)) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (flags & RUN_NO_ERRORS) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        os_report(REPORT_ERROR, 384, strerror(rc));
        return -1;
    }
    int result = pid;
    if (flags & RUN_WAIT)
        result = wait_for(pid);
    else
        reap_later(pid);
    spawn_hooks_after(); // the program may have written over the screen
    return result;
}

const char* interpreter() {
    static std::atomic<bool> told{false};
    const char* comspec = getenv("COMSPEC");
    if (comspec && *comspec && access(comspec, X_OK) == 0) return comspec;
    if (!told.exchange(true)) os_report(REPORT_ERROR, 381);
    return "/bin/sh";
}

} // namespace

int run_command(uint32_t flags, const char* command_line) {
    os_report(REPORT_DETAIL, 0, "System: %s", command_line);
    const char* shell = interpreter();
    std::string sh(shell), dash_c("-c"), line(command_line ? command_line : "");
    char* argv[] = {sh.data(), dash_c.data(), line.data(), nullptr};
    return spawn(flags, shell, argv);
}

int run_command_words(uint32_t flags, const char* command_template, const char* const* values, size_t count) {
    std::vector<std::string> words;
    size_t next = 0;
    const char* p = command_template ? command_template : "";
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p) break;
        std::string word;
        for (; *p && *p != ' ' && *p != '\t'; p++) {
            if (p[0] == '%' && p[1] == 's') {
                if (next >= count) return -1;
                word += values[next++] ? values[next - 1] : "";
                p++;
            } else if (p[0] == '%' && p[1] == '%') {
                word += '%';
                p++;
            } else {
                word += *p;
            }
        }
        words.push_back(word);
    }
    if (words.empty()) return -1;
    std::string shown;
    for (const std::string& w : words)
        shown += (shown.empty() ? "" : " ") + w;
    os_report(REPORT_DETAIL, 0, "System: %s", shown.c_str());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return spawn(flags, argv[0], argv.data());
}

int run_argv(uint32_t flags, const char* const* argv, const char* cwd) {
    if (!argv || !argv[0] || !*argv[0]) return -1;
    std::string shown;
    std::vector<std::string> words;
    for (size_t i = 0; argv[i]; i++) {
        words.push_back(argv[i]);
        shown += (i ? " " : "") + words.back();
    }
    os_report(REPORT_DETAIL, 0, "System: %s", shown.c_str());
    std::vector<char*> v;
    for (std::string& w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return spawn(flags, v[0], v.data(), cwd);
}
