#include "tavserv/unit.h"

#include "core/file/file.h"

#include <cstring>
#include <pwd.h>
#include <sys/stat.h>

namespace {

bool has_control(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// A unit expands "%" specifiers in every value.
std::string specifiers_escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p; p++) {
        if (*p == '%') out += '%';
        out += *p;
    }
    return out;
}

// A command word: quoted, with C escapes for backslash and quote, "%%" and "$$" for the expansions.
std::string command_word(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; p++) {
        if (*p == '\\' || *p == '"') out += '\\';
        if (*p == '%' || *p == '$') out += *p;
        out += *p;
    }
    return out + "\"";
}

} // namespace

int service_unit_text(const char* tavserv_path, const char* home, const char* user, std::string* out) {
    if (!tavserv_path || !home || !user || tavserv_path[0] != '/' || home[0] != '/' || !*user) return 0;
    if (has_control(tavserv_path) || has_control(home) || has_control(user)) return 0;
    char last = home[strlen(home) - 1];
    if (last == ' ' || last == '\\') return 0;
    std::string t;
    t += "[Unit]\n";
    t += "Description=Corvane mailer and gateway\n";
    t += "Wants=network-online.target\n";
    t += "After=network-online.target\n";
    t += "\n[Service]\n";
    // tavserv reports READY once tavw has connected to its control socket.
    t += "Type=notify\n";
    t += "ExecStart=" + command_word(tavserv_path) + "\n";
    t += "WorkingDirectory=" + specifiers_escaped(home) + "\n";
    t += "User=" + specifiers_escaped(user) + "\n";
    // The servers' ports below 1024 (FTP, SMTP, finger, POP3, ident) without running as root.
    t += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    t += "RuntimeDirectory=tav\n";
    t += "RuntimeDirectoryMode=0700\n";
    // Only tavserv gets SIGTERM and turns it into the stop request; the rest is killed only at the end.
    t += "KillMode=mixed\n";
    t += "TimeoutStopSec=" + std::to_string(TAVSERV_STOP_SECONDS) + "\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    *out = t;
    return 1;
}

int service_unit_write(const char* path, const char* tavserv_path, const char* home) {
    struct stat st;
    if (!home || stat(home, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return 0;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(st.st_uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) return 0;
    std::string text;
    if (!service_unit_text(tavserv_path, home, found->pw_name, &text)) return 0;
    std::string temp = std::string(path) + ".new";
    return file_replace_contents(path, temp.c_str(), text.data(), text.size(), 0644);
}
