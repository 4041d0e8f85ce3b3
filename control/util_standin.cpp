// Stand-ins for the general file utilities; see util_standin.h.
#include "control/util_standin.h"

#include "core/os/os.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string directory_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? std::string(path, size_t(slash - path + 1)) : std::string();
}

} // namespace

int ctl_file_exists(const char* path) {
    FindRecord rec;
    if (find_first(path, 0xA7, &rec)) return 0;
    find_close(&rec);
    return 1;
}

int ctl_file_create_empty(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int ctl_delete_files_matching(const char* pattern) {
    FindRecord rec;
    if (find_first(pattern, 0xA0, &rec)) return 0;
    std::string dir = directory_of(pattern);
    int n = 0;
    do
        n += unlink((dir + rec.name).c_str()) == 0;
    while (find_next(&rec) == 0);
    find_close(&rec);
    return n;
}

int ctl_run_command(int flags, const char* line) {
    const char* shell = getenv("COMSPEC");
    if (!shell || !*shell) shell = "/bin/sh";
    bool wait_for_it = flags & 1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Not waited for: a second fork leaves the program to init, so no zombie remains.
        if (!wait_for_it && fork() != 0) _exit(0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // A blocked-signal mask survives fork and exec, so without this reset the command would
        // inherit the calling thread's mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(shell, shell, "-c", line, static_cast<char*>(nullptr));
        // Reached only when execl fails. Plain exit would flush stdio buffers copied from the
        // parent a second time.
        _exit(127);
    }
    int status = 0;
    // Waits in both modes: when detached, the first child exits right after its own fork, so this
    // is brief and reaps it.
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (!wait_for_it) return pid;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
