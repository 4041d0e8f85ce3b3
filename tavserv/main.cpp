// tavserv: runs tavw as a service, under systemd (Type=notify) or by hand in the foreground. It never
// puts itself in the background: the service manager or the shell keeps it.
#include "tavserv/supervisor.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Seconds from the environment, for runs that cannot wait the full time.
int seconds_setting(const char* name, int fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end;
    long n = strtol(v, &end, 10);
    return *end || n <= 0 || n > 86400 ? fallback : int(n);
}

} // namespace

int main() {
    // tavw is the program beside our own file, wherever we were started from.
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        perror("tavserv: /proc/self/exe");
        return 1;
    }
    self[len] = 0;
    std::string program(self);
    program.resize(program.rfind('/') + 1);
    program += "tavw";

    Supervisor s;
    s.connect_timeout_ms = seconds_setting("TAVSERV_CONNECT_TIMEOUT", 60) * 1000;
    s.kill_timeout_ms = seconds_setting("TAVSERV_KILL_TIMEOUT", 30) * 1000;
    int code = 1;
    if (supervisor_prepare(&s, getenv("RUNTIME_DIRECTORY"), getenv("NOTIFY_SOCKET")) &&
        supervisor_start_child(&s, program.c_str()))
        code = supervisor_run(&s);
    supervisor_finish(&s);
    return code;
}
