// The PPP provider: pppd started in its "call" form for the phonebook entry (a peer file of pppd), under
// the entry's name as link name so that its pid file tells our line from others. pppd's updetach makes the
// dial synchronous: it returns 0 once the link is up. The password never goes on pppd's command line,
// which any user can read: it is handed over in an options file only we can read, removed at once.
#include "control/dialup.h"

#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DROP_WAIT_MS = 30000;

std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// The process is there and not just a zombie.
bool process_runs(int pid) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    bool zombie = false;
    if (fgets(line, sizeof line, f)) {
        const char* close = strrchr(line, ')');
        zombie = close && close[1] == ' ' && close[2] == 'Z';
    }
    fclose(f);
    return !zombie;
}

// Its command name as the system keeps it (at most 15 characters).
std::string command_name(int pid) {
    char path[64], name[64] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = fopen(path, "re");
    if (!f) return "";
    if (!fgets(name, sizeof name, f)) name[0] = 0;
    fclose(f);
    name[strcspn(name, "\n")] = 0;
    return name;
}

int pid_from_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return 0;
    int pid = 0;
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
    return pid;
}

// A link name goes into a file name of the run directory.
bool usable_entry(const char* entry) {
    return entry[0] && entry[0] != '.' && !strchr(entry, '/');
}

std::string link_pid_file(const char* entry) {
    return std::string(ppp_run_dir()) + "/ppp-" + entry + ".pid";
}

// A process descriptor turns readable once its process has ended.
bool process_ended(int pidfd) {
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int ppp_enumerate(DialupLine* out, int room) {
    DIR* dir = opendir(ppp_run_dir());
    if (!dir) return 0;
    int n = 0;
    std::string base = ppp_run_dir();
    // Links with a name first, then the interfaces whose process no named link has.
    for (int pass = 0; pass < 2; pass++) {
        rewinddir(dir);
        while (struct dirent* e = readdir(dir)) {
            const char* name = e->d_name;
            size_t len = strlen(name);
            if (len < 8 || strncmp(name, "ppp", 3) != 0 || strcmp(name + len - 4, ".pid") != 0) continue;
            bool named = name[3] == '-';
            if (named != (pass == 0)) continue;
            if (!named && strspn(name + 3, "0123456789") != len - 7) continue;
            int pid = pid_from_file(base + "/" + name);
            if (!process_runs(pid)) continue;
            bool seen = false;
            for (int i = 0; i < n; i++)
                seen = seen || out[i].pid == pid;
            if (seen || n >= room) continue;
            DialupLine& line = out[n++];
            line.pid = pid;
            snprintf(line.entry, sizeof line.entry, "%.*s", named ? int(len - 8) : 0, name + 4);
        }
    }
    closedir(dir);
    return n;
}

// pppd's option files take a quoted word with backslash escapes.
std::string quoted(const char* text) {
    std::string q = "\"";
    for (const char* p = text; *p; p++) {
        if (*p == '"' || *p == '\\') q += '\\';
        q += *p;
    }
    return q + "\"";
}

int ppp_dial(const DialupConfig& config) {
    const char* entry = config.entry();
    if (!usable_entry(entry)) {
        log_write(LOG_ERROR, "Dial-up entry \"%s\" cannot be a PPP peer name.", entry);
        return 0;
    }
    std::string program = ppp_program();
    std::string options;
    if (config.password()[0]) {
        const char* tmp = getenv("TMPDIR");
        options = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavppp.XXXXXX";
        int fd = mkostemp(options.data(), O_CLOEXEC); // 0600
        if (fd < 0) {
            log_write(LOG_ERROR, "Cannot write the dial-up options file.");
            return 0;
        }
        std::string text = "password " + quoted(config.password()) + "\n";
        bool ok = fd_write_all(fd, text.data(), text.size());
        close(fd);
        if (!ok) {
            unlink(options.c_str());
            return 0;
        }
    }
    std::vector<const char*> values = {program.c_str(), entry, entry};
    std::string words = "%s call %s linkname %s updetach";
    if (config.user()[0]) {
        words += " user %s";
        values.push_back(config.user());
    }
    if (!options.empty()) {
        words += " file %s";
        values.push_back(options.c_str());
    }
    int rc = run_command_words(RUN_WAIT, words.c_str(), values.data(), values.size());
    if (!options.empty()) unlink(options.c_str());
    return rc == 0 ? 1 : 0;
}

int ppp_is_up(const char* entry) {
    return usable_entry(entry) && process_runs(pid_from_file(link_pid_file(entry))) ? 1 : 0;
}

const DialupProvider ppp_provider = {"ppp", ppp_enumerate, ppp_dial, dialup_drop_line, ppp_is_up};

} // namespace

const char* ppp_program() {
    static thread_local std::string p;
    p = env_or("TAV_PPPD", "/usr/sbin/pppd");
    return p.c_str();
}

const char* ppp_run_dir() {
    static thread_local std::string p;
    p = env_or("TAV_PPP_RUN_DIR", "/run");
    return p.c_str();
}

const char* ppp_peers_dir() {
    static thread_local std::string p;
    p = env_or("TAV_PPP_PEERS_DIR", "/etc/ppp/peers");
    return p.c_str();
}

std::vector<std::string> ppp_phonebook_entries() {
    std::vector<std::string> names;
    std::string base = ppp_peers_dir();
    DIR* dir = opendir(base.c_str());
    if (!dir) return names;
    while (struct dirent* e = readdir(dir)) {
        struct stat st;
        if (usable_entry(e->d_name) && stat((base + "/" + e->d_name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int dialup_drop_line(const char* entry) {
    if (!usable_entry(entry)) return DIALUP_DROP_NONE;
    int pid = pid_from_file(link_pid_file(entry));
    if (pid <= 0) return DIALUP_DROP_NONE;
    // The descriptor holds on to this very process: a pid reused after the look at its name is never hit.
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) return DIALUP_DROP_NONE; // a stale pid file
        log_write(LOG_ERROR, "Cannot hold on to process %d of dial-up link %s; left alone.", pid, entry);
        return DIALUP_DROP_FAILED;
    }
    std::string want = path_base_name(ppp_program());
    if (want.size() > 15) want.resize(15);
    std::string name = command_name(pid);
    // The name read is the held process's only while that process still runs.
    if (process_ended(fd)) {
        close(fd);
        return DIALUP_DROP_NONE;
    }
    if (name != want) {
        close(fd);
        log_write(LOG_ERROR, "The pid file of dial-up link %s names a process that is not %s; left alone.",
                  entry, want.c_str());
        return DIALUP_DROP_FAILED;
    }
    if (syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0) {
        int error = errno;
        close(fd);
        return error == ESRCH ? DIALUP_DROP_NONE : DIALUP_DROP_FAILED;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int64_t end = clock_monotonic_ns() + int64_t(DROP_WAIT_MS) * 1000000;
    for (;;) {
        int64_t left = (end - clock_monotonic_ns()) / 1000000;
        if (left <= 0 || poll(&p, 1, int(left)) > 0) break;
    }
    bool gone = process_ended(fd);
    close(fd);
    if (gone) return DIALUP_DROP_ENDED;
    log_write(LOG_ERROR, "The dial-up link %s (process %d) did not end within %d s.", entry, pid,
              DROP_WAIT_MS / 1000);
    return DIALUP_DROP_FAILED;
}

const DialupProvider* dialup_provider_find() {
    std::string kind = env_or("TAV_DIALUP", "ppp");
    if (kind != "ppp") return nullptr;
    return access(ppp_program(), X_OK) == 0 ? &ppp_provider : nullptr;
}
