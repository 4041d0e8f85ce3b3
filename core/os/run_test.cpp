// External programs: exit codes, whole command lines, descriptors, discarded output, reaping, and the
// argument-vector form that never reaches a shell.
#include "core/os/util.h"
#include "tests/support/support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string trimmed_text(const std::string& path) {
    std::string s = read_text(path);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Our children that are zombies now.
int zombie_children() {
    int zombies = 0;
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A process can end between readdir and the read; its stat file then reads as an error.
        std::string stat;
        if (FILE* f = fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r")) {
            char buf[512];
            size_t n = fread(buf, 1, sizeof buf, f);
            stat.assign(buf, n);
            fclose(f);
        }
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
            state == 'Z')
            zombies++;
    }
    closedir(d);
    return zombies;
}

// Standard output of this process goes to a file while fn runs.
template <class Fn> std::string capture_stdout(const std::string& path, Fn fn) {
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return read_text(path);
}

TEST(RunCommand, ExitCodeAndWholeCommandLine) {
    unsetenv("COMSPEC");
    TempDir dir;
    EXPECT_EQ(run_command(RUN_WAIT, "exit 7"), 7);
    EXPECT_EQ(run_command(RUN_WAIT, "true"), 0);
    EXPECT_EQ(run_command(RUN_WAIT, "kill -9 $$"), 128 + 9);
    std::string line = "printf '%s|' \"a  b\" 'c \"d\"' x > '" + (dir / "out") + "'";
    EXPECT_EQ(run_command(RUN_WAIT, line.c_str()), 0);
    EXPECT_EQ(read_text(dir / "out"), "a  b|c \"d\"|x|");
    // Several commands: all of them run, and the output of each is discarded.
    std::string both = dir / "both";
    std::string out = capture_stdout(dir / "captured", [&] {
        std::string two = "echo one; echo two && touch '" + both + "'";
        EXPECT_EQ(run_command(RUN_WAIT, two.c_str()), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(exists(both));
    out = capture_stdout(dir / "kept",
                         [&] { EXPECT_EQ(run_command(RUN_WAIT | RUN_KEEP_OUTPUT, "echo kept"), 0); });
    EXPECT_EQ(out, "kept\n");
}

TEST(RunCommand, ComspecNamesTheInterpreter) {
    TempDir dir;
    std::string shell = dir / "myshell";
    write_text(shell, "#!/bin/sh\necho \"$1 $2\" > \"$(dirname \"$0\")/seen\"\n");
    chmod(shell.c_str(), 0755);
    setenv("COMSPEC", shell.c_str(), 1);
    EXPECT_EQ(run_command(RUN_WAIT, "arc a x.pkt"), 0);
    unsetenv("COMSPEC");
    EXPECT_EQ(trimmed_text(dir / "seen"), "-c arc a x.pkt");
}

TEST(RunCommand, ChildHasOnlyTheStandardDescriptors) {
    int leaked = open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    pid_t pid = run_command(0, "exec sleep 30");
    close(leaked);
    ASSERT_GT(pid, 0);
    std::string proc = "/proc/" + std::to_string(pid);
    // Look once the shell has become sleep.
    for (int i = 0; i < 600 && trimmed_text(proc + "/comm") != "sleep"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // sleep may still be opening its locale files just after the exec; a leaked descriptor stays,
    // so list again for a while until only the standard three are left.
    std::vector<std::string> fds;
    for (int i = 0; i < 200; i++) {
        fds.clear();
        DIR* d = opendir((proc + "/fd").c_str());
        ASSERT_TRUE(d);
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(e->d_name);
        closedir(d);
        if (fds.size() <= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char target[256] = {};
    readlink((proc + "/fd/0").c_str(), target, sizeof target - 1);
    std::string in = target;
    memset(target, 0, sizeof target);
    readlink((proc + "/fd/1").c_str(), target, sizeof target - 1);
    std::string out = target;
    kill(pid, SIGKILL);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
}

TEST(RunCommand, UnwaitedRunsLeaveNoZombies) {
    TempDir dir;
    const int runs = 300;
    for (int i = 0; i < runs; i++)
        ASSERT_GT(run_command(0, "true"), 0);
    // Give the reaper time to collect them; the bound only keeps a broken reaper from hanging.
    for (int i = 0; i < 600 && zombie_children() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(zombie_children(), 0);
    // A child that is still running is collected once it ends.
    std::string line = "sleep 0.3; touch '" + (dir / "late") + "'";
    EXPECT_GT(run_command(0, line.c_str()), 0);
    for (int i = 0; i < 600 && !exists(dir / "late"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 600 && zombie_children() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(zombie_children(), 0);
}

TEST(RunCommandWords, OutsideValuesStayOneWordAndRunNothing) {
    TempDir dir;
    std::string script = dir / "args.sh";
    write_text(script,
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
    chmod(script.c_str(), 0755);
    std::string pwned = dir / "pwned";
    std::string evil = "x;touch " + pwned;
    std::string spaced = "list file $(touch " + pwned + ")";
    const char* values[] = {evil.c_str(), spaced.c_str(), ""};
    std::string templ = script + "  -x %s  @%s %s 100%%";
    EXPECT_EQ(run_command_words(RUN_WAIT, templ.c_str(), values, 3), 0);
    EXPECT_EQ(read_text(dir / "args"), "[-x]\n[" + evil + "]\n[@" + spaced + "]\n[]\n[100%]\n");
    EXPECT_FALSE(exists(pwned));

    EXPECT_EQ(run_command_words(RUN_WAIT, (script + " %s %s").c_str(), values, 1), -1);
    EXPECT_EQ(run_command_words(RUN_WAIT, "   ", values, 0), -1);
    EXPECT_EQ(run_command_words(RUN_WAIT, "/no/such/program %s", values, 1), -1);
    const char* exit3[] = {"exit 3"};
    EXPECT_EQ(run_command_words(RUN_WAIT, "sh -c %s", exit3, 1), 3);
}

TEST(RunArgv, ChildOnlyDirectoryAndQuietErrors) {
    TempDir dir;
    char before[4096];
    ASSERT_TRUE(getcwd(before, sizeof before));
    std::string out = dir / "where";
    const char* pwd[] = {"sh", "-c", "pwd > \"$0\"; echo o''ops >&2", out.c_str(), nullptr};
    std::string err = dir / "stderr";
    int saved = dup(2);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    int quiet = run_argv(RUN_WAIT | RUN_NO_ERRORS, pwd, dir.path.c_str());
    int loud = run_argv(RUN_WAIT, pwd, dir.path.c_str());
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(loud, 0);
    char real[4096];
    ASSERT_TRUE(realpath(dir.path.c_str(), real));
    EXPECT_EQ(read_text(out), std::string(real) + "\n");
    std::string errors = read_text(err);
    EXPECT_EQ(errors.find("oops"), errors.rfind("oops")); // only the run without RUN_NO_ERRORS
    EXPECT_NE(errors.find("oops"), std::string::npos);
    char after[4096];
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    const char* none[] = {nullptr};
    EXPECT_EQ(run_argv(RUN_WAIT, none), -1);
    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(run_argv(RUN_WAIT, missing), -1);
}

// 1 when the process (no child of ours) has ended within the seconds.
bool ends_within(pid_t pid, int seconds) {
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, seconds * 1000);
    close(fd);
    return r == 1;
}

TEST(RunLimited, TimeLimitKillsTheWholeGroup) {
    TempDir dir;
    std::string pid_file = dir / "pid";
    const char* argv[] = {"sh", "-c", "sleep 60 & echo $! > \"$0\"; sleep 60", pid_file.c_str(), nullptr};
    auto start = std::chrono::steady_clock::now();
    // Long enough for the shell to have written its child's pid under load.
    EXPECT_EQ(run_argv_limited(argv, nullptr, RunLimits{.seconds = 3}), RUN_TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    pid_t left = atoi(read_text(pid_file).c_str());
    ASSERT_GT(left, 0);
    EXPECT_TRUE(ends_within(left, 10)) << "the program's own child was killed with it";
    // Within its time the exit code comes back as it is.
    const char* quick[] = {"sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(run_argv_limited(quick, nullptr, RunLimits{.seconds = 30}), 3);
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(run_argv_limited(missing, nullptr, RunLimits{}), -1);
}

TEST(RunLimited, FileSizeLimitStopsTheWriter) {
    TempDir dir;
    std::string out = dir / "big";
    const char* argv[] = {"sh", "-c", "head -c 3000000 /dev/zero > \"$0\"", out.c_str(), nullptr};
    EXPECT_EQ(run_argv_limited(argv, dir.path.c_str(), RunLimits{.file_size = 1 << 20}), 128 + SIGXFSZ);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1 << 20);
    EXPECT_EQ(run_argv_limited(argv, dir.path.c_str(), RunLimits{.file_size = 4 << 20}), 0);
}

// Many files each below the file-size limit: the watched directory's total ends the run.
TEST(RunLimited, WatchedDirectoryPastItsTotal) {
    TempDir dir;
    const char* argv[] = {"sh", "-c",
                          "i=0; while [ $i -lt 40 ]; do head -c 1000000 /dev/zero > \"$0/f$i\"; i=$((i+1)); done; "
                          "sleep 60",
                          dir.path.c_str(), nullptr};
    RunLimits limits{.seconds = 60, .file_size = 2000000, .watch_dir = dir.path.c_str(), .watch_total = 5000000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_argv_limited(argv, nullptr, limits), RUN_TOO_MUCH);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not the time limit";
    // Under its total the run ends as it would.
    const char* small[] = {"sh", "-c", "head -c 1000 /dev/zero > \"$0/one\"", dir.path.c_str(), nullptr};
    limits.watch_total = 100000000;
    EXPECT_EQ(run_argv_limited(small, nullptr, limits), 0);
}

// A program that would ask on our terminal finds none: run from a process whose controlling terminal
// is a pseudo-terminal, /dev/tty opens for a plain run and not for a limited one.
TEST(RunLimited, NoControllingTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR); // the session's controlling terminal from now on
        if (fd < 0) _exit(100);
        const char* argv[] = {"sh", "-c", "exec 3</dev/tty", nullptr};
        int plain = run_argv(RUN_WAIT | RUN_NO_ERRORS, argv);
        int limited = run_argv_limited(argv, nullptr, RunLimits{.seconds = 30}, RUN_NO_ERRORS);
        _exit((plain == 0 ? 1 : 0) | (limited != 0 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "bit 0: the plain run had the terminal; bit 1: the limited one not";
}

} // namespace
