// Decompressing a news batch: the configured command runs from its words with no shell, its input
// and output opened by us, and what it writes is counted on the way, so a batch that unpacks to more
// than the bound stops the program instead of filling the disk.
#include "mail/news/unpack.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Turns a command line into an argument vector, spawns it with a pipe as standard output and
// copies the pipe into the output file. The first failure seen stays in one result that the later
// checks do not replace. Once the child has started, each path closes the pipe and waits for it.
extern char** environ;

int news_unpack(const char* command, const char* input, const char* output, uint64_t limit) {
    std::vector<std::string> words;
    for (const char* p = command; *p;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        // Trailing blanks leave an empty stretch here, so "tool -d " gives two words, not three.
        if (p > start) words.emplace_back(start, size_t(p - start));
    }
    if (words.empty()) return UNPACK_CANNOT_RUN;
    std::vector<char*> argv;
    // The pointers lead into words, which must stay unchanged until the spawn.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int in = open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) return UNPACK_CANNOT_RUN;
    int out = open(output, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return UNPACK_CANNOT_RUN;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close(in);
        close(out);
        return UNPACK_CANNOT_RUN;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child lead a group numbered by its own pid, so kill(-pid) also reaches
    // helpers it starts there. Ignored and blocked signals would otherwise survive the exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in);
    // While our copy of the write end is open, read cannot report the end of the data.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        close(out);
        return UNPACK_CANNOT_RUN;
    }
    uint64_t total = 0;
    int result = UNPACK_OK;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += uint64_t(n);
        // Tested before the write, so output never exceeds limit: with 100000 and two full reads,
        // 65536 passes, 131072 stops and the second piece stays unwritten.
        if (total > limit) {
            result = UNPACK_TOO_BIG;
            kill(-pid, SIGKILL);
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                result = UNPACK_FAILED;
                kill(-pid, SIGKILL);
                break;
            }
            done += w;
        }
        if (result != UNPACK_OK) break;
    }
    // Closed before the wait, so a child still writing gets an error instead of blocking on a full
    // pipe.
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (close(out) != 0 && result == UNPACK_OK) result = UNPACK_FAILED;
    // A killed child has no exit code; testing result first keeps UNPACK_TOO_BIG.
    if (result == UNPACK_OK && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result = UNPACK_FAILED;
    return result;
}
