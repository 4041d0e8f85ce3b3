// The service installer over systemd.
#include "tavcfg/service.h"
#include "tavcfg/edutil.h"

#include "core/os/util.h"
#include "tavserv/unit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Installs, removes and queries the tavserv unit by running systemctl from argument vectors,
// without a shell. service_manager_open has to come first: it fills the ServiceManager that the
// other calls take, and while its open flag is false they do nothing and answer 0 or unknown.
// Commands that only need to succeed go through systemctl, while the state query captures the
// printed text and maps it to a number.
extern char** environ;

namespace {

const char* env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// Tries each PATH entry in turn and skips empty ones: "/a::/b" looks in /a and /b only.
bool on_path(const char* program) {
    const char* path = getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = all.find(':', start);
        std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The vector holds only pointers, so the words must outlive its use, as string literals do. The
// closing null ends the list for the spawn call.
std::vector<const char*> systemctl_argv(const ServiceManager& m, std::initializer_list<const char*> words) {
    std::vector<const char*> argv = {"systemctl"};
    if (m.user) argv.push_back("--user");
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    return argv;
}

int systemctl(const ServiceManager& m, std::initializer_list<const char*> words) {
    std::vector<const char*> argv = systemctl_argv(m, words);
    return run_argv(RUN_WAIT | RUN_NO_ERRORS, argv.data());
}

// Standard output of the command (at most 4 KiB), stdin and stderr on /dev/null; "" when it cannot run.
std::string systemctl_output(const ServiceManager& m, std::initializer_list<const char*> words) {
    std::vector<const char*> argv = systemctl_argv(m, words);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
    // inherit the flag and stays open there.
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read below would never see the end of the output.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[512];
        for (ssize_t n; out.size() < 4096 && (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            out.append(buffer, (size_t)n);
        }
        int status;
        // Reaps the child so that no zombie stays. Its exit status is not looked at: a command
        // that prints nothing simply gives "".
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
    return out;
}

} // namespace

// Resets the structure first and sets open last, so each early return leaves it closed. A unit
// directory from the environment is taken before HOME is looked at, so HOME may then be missing.
int service_manager_open(ServiceManager* m) {
    *m = ServiceManager{};
    struct stat st;
    if (stat(env_or("TAV_SYSTEMD_RUN_DIR", "/run/systemd/system"), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    if (!on_path("systemctl")) return 0;
    m->user = geteuid() != 0;
    const char* dir = getenv("TAV_SYSTEMD_UNIT_DIR");
    if (dir && *dir) {
        m->unit_dir = dir;
    } else if (!m->user) {
        m->unit_dir = "/etc/systemd/system";
    } else {
        const char* home = getenv("HOME");
        if (!home || !*home) return 0;
        m->unit_dir = std::string(home) + "/.config/systemd/user";
    }
    m->unit_path = m->unit_dir + "/" TAVSERV_UNIT_FILE_NAME;
    m->open = true;
    return 1;
}

int service_installed(const ServiceManager& m) {
    return m.open && access(m.unit_path.c_str(), F_OK) == 0;
}

// Strips the line end that systemctl prints, so "failed\n" gives SERVICE_STATE_STOPPED. Empty
// text, as from a command that could not run, gives SERVICE_STATE_UNKNOWN.
int service_state_from_text(const char* text) {
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s == "active" || s == "reloading") return SERVICE_STATE_RUNNING;
    if (s == "activating") return SERVICE_STATE_STARTING;
    if (s == "deactivating") return SERVICE_STATE_STOPPING;
    if (s == "inactive" || s == "failed") return SERVICE_STATE_STOPPED;
    return SERVICE_STATE_UNKNOWN;
}

int service_state(const ServiceManager& m) {
    if (!m.open) return SERVICE_STATE_UNKNOWN;
    std::string out = systemctl_output(m, {"show", "-p", "ActiveState", "--value", TAVSERV_UNIT_FILE_NAME});
    return service_state_from_text(out.c_str());
}

// The reload must follow the write, so that systemd knows the unit when it is enabled. A failing
// systemctl step returns 0 but leaves the unit file in place, and service_installed then answers
// 1.
int service_install(const ServiceManager& m, const char* home) {
    if (!m.open || !home) return 0;
    std::string dir = m.unit_dir;
    if (make_directory_tree(dir.c_str()) != 0) return 0;
    std::string tavserv = std::string(home) + "/tavserv";
    if (!service_unit_write(m.unit_path.c_str(), tavserv.c_str(), home)) return 0;
    if (systemctl(m, {"daemon-reload"}) != 0) return 0;
    return systemctl(m, {"enable", "--now", TAVSERV_UNIT_FILE_NAME}) == 0;
}

int service_remove(const ServiceManager& m) {
    if (!m.open) return 0;
    // stop returns once the service has ended (or its stop time has run out).
    systemctl(m, {"stop", TAVSERV_UNIT_FILE_NAME});
    systemctl(m, {"disable", TAVSERV_UNIT_FILE_NAME});
    // The results of stop and disable are ignored; only the file decides. One already missing
    // counts as removed, so a repeated removal also returns 1.
    if (unlink(m.unit_path.c_str()) != 0 && errno != ENOENT) return 0;
    systemctl(m, {"daemon-reload"});
    return 1;
}
