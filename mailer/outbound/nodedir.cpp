// Per-node directories of the outbound (kind 5): every file in a directory named for a node is sent
// there and deleted afterwards.
#include "mailer/outbound/nodedir.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queueing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// The value of n base-32 digits (0-9, a-v, either case), or -1.
long base32(const char* s, int n) {
    long v = 0;
    for (int i = 0; i < n; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'v' ? c - 'a' + 10 : c >= 'A' && c <= 'V' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 32 + d;
    }
    return v;
}

bool decimal(const std::string& s, uint16_t* out) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = atol(s.c_str());
    if (v > 65535) return false;
    *out = uint16_t(v);
    return true;
}

} // namespace

int nodedir_parse(const char* name, FtnAddress* address, bool* hold) {
    *address = {};
    *hold = false;
    std::string n = name;
    if (n.empty() || n[0] == '.') return 0;
    size_t dots = std::count(n.begin(), n.end(), '.');
    if (dots == 1 && n.size() <= 12 && n.find('.') == 8) {
        // The extension's meaning is not settled: point 0, normal flavour.
        long z = base32(name, 2), net = base32(name + 2, 3), node = base32(name + 5, 3);
        if (z < 0 || net < 0 || node < 0 || z > 65535 || net > 65535 || node > 65535) return 0;
        *address = {0, uint16_t(z), uint16_t(net), uint16_t(node), 0};
        return 1;
    }
    if (dots != 4) return 0;
    std::string part[5];
    size_t at = 0;
    for (int i = 0; i < 5; i++) {
        size_t dot = i < 4 ? n.find('.', at) : n.size();
        part[i] = n.substr(at, dot - at);
        at = dot + 1;
    }
    if (!decimal(part[0], &address->zone) || !decimal(part[1], &address->net) || !decimal(part[2], &address->node) ||
        !decimal(part[3], &address->point))
        return 0;
    *hold = !part[4].empty() && (part[4].back() == 'h' || part[4].back() == 'H');
    return 1;
}

void nodedir_scan() {
    std::string out = path_with_separator(g_config.outbound_dir());
    if (out.empty()) return;
    DIR* d = opendir(out.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        FtnAddress a;
        bool hold;
        if (!nodedir_parse(e->d_name, &a, &hold)) continue;
        std::string dir = out + e->d_name;
        struct stat st;
        // A directory itself, not a link to one elsewhere: its files are deleted once sent.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        uint32_t flags = (hold && !(g_config.flavour_flags() & FLAVOUR_SEND_HOLD)) ? uint32_t(QC_HELD) : uint32_t(QC_NO_ROUTE);
        fill_address_domain(&a);
        queue_files(&a, (dir + "/*").c_str(), nullptr, flags | QC_ADDRESS | QC_DELETE);
    }
    closedir(d);
}
