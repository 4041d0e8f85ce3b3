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
#include <ftw.h>
#include <mutex>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The program's file as execvp would find it, looked up before the spawn.
std::string program_path(const char* program) {
    if (strchr(program, '/')) return access(program, X_OK) == 0 ? program : std::string();
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    for (;;) {
        size_t end = dirs.find(':', at);
        std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) return std::string();
        at = end + 1;
    }
}

// Bytes of the regular files under a directory, links not followed.
thread_local uint64_t tree_bytes = 0;
int add_file(const char*, const struct stat* st, int flag, struct FTW*) {
    if (flag == FTW_F && S_ISREG(st->st_mode)) tree_bytes += uint64_t(st->st_size);
    return 0;
}
uint64_t bytes_under(const char* dir) {
    tree_bytes = 0;
    nftw(dir, add_file, 16, FTW_PHYS);
    return tree_bytes;
}

// Waits for the child within the limits; past one, its whole process group is killed.
int wait_limited(pid_t pid, const RunLimits& limits) {
    const bool watch = limits.watch_dir && *limits.watch_dir && limits.watch_total;
    int pidfd = limits.seconds > 0 || watch ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
    bool ended = false, timed_out = false, too_much = false;
    if (pidfd >= 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
        pollfd p{pidfd, POLLIN, 0};
        for (;;) {
            int64_t wait_ms = watch ? 100 : INT32_MAX;
            if (limits.seconds > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    timed_out = true;
                    break;
                }
                wait_ms = std::min<int64_t>(wait_ms, left.count());
            }
            int r = poll(&p, 1, int(wait_ms));
            if (r > 0) {
                ended = true;
                break;
            }
            if (r < 0 && errno != EINTR) break; // cannot watch it: wait without a limit
            if (watch && bytes_under(limits.watch_dir) > limits.watch_total) {
                too_much = true;
                break;
            }
        }
        close(pidfd);
    }
    // Not reaped yet, so the group's id cannot have gone to another process: what the program left
    // running in its group goes with it.
    if (timed_out || too_much || ended) kill(-pid, SIGKILL);
    int rc = wait_for(pid);
    return timed_out ? RUN_TIMED_OUT : too_much ? RUN_TOO_MUCH : rc;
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

int run_argv_limited(const char* const* argv, const char* cwd, const RunLimits& limits, uint32_t flags) {
    if (!argv || !argv[0] || !*argv[0]) return -1;
    std::string shown;
    std::vector<std::string> words;
    for (size_t i = 0; argv[i]; i++) {
        words.push_back(argv[i]);
        shown += (i ? " " : "") + words.back();
    }
    os_report(REPORT_DETAIL, 0, "System: %s", shown.c_str());
    std::string program = program_path(argv[0]);
    if (program.empty()) {
        os_report(REPORT_ERROR, 384, strerror(ENOENT));
        return -1;
    }
    // Started by posix_spawn, never fork: a forked copy of this many-threaded process would run the
    // fork handlers and the allocator with locks other threads held. The file-size limit is set by
    // util-linux's prlimit, which then becomes the program.
    std::vector<std::string> full;
    if (limits.file_size) {
        static const std::string prlimit = program_path("prlimit");
        static std::atomic<bool> told{false};
        if (!prlimit.empty()) {
            std::string n = std::to_string(limits.file_size);
            full = {prlimit, "--fsize=" + n + ":" + n, "--"};
        } else if (!told.exchange(true)) {
            os_report(REPORT_ERROR, 0, "prlimit is not installed: programs run without a file-size limit");
        }
    }
    full.push_back(program);
    full.insert(full.end(), words.begin() + 1, words.end());
    std::vector<char*> v;
    for (std::string& w : full)
        v.push_back(w.data());
    v.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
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
    // A session of its own: no controlling terminal, and a process group to kill whole.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    spawn_hooks_before();
    pid_t pid = -1;
    int e = posix_spawn(&pid, v[0], &actions, &attr, v.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        spawn_hooks_after();
        os_report(REPORT_ERROR, 384, strerror(e));
        return -1;
    }
    int rc = wait_limited(pid, limits);
    spawn_hooks_after();
    return rc;
}
