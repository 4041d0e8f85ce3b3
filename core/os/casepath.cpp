// The path boundary: "\" is read as "/", and a name that does not exist as spelled is looked up
// without regard to ASCII case, as the Windows file system would find it.
#include "core/os/casepath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

// A directory listing is trusted while the directory keeps its identity and mtime, unless it was
// read within a second of that mtime: a change in the same clock tick would not move the mtime.
struct Listing {
    dev_t dev;
    ino_t ino;
    timespec mtime;
    int64_t read_ns;
    std::vector<std::string> names; // sorted byte-wise
};

const size_t CACHE_LIMIT = 256;
const int64_t RACY_NS = 1000000000;

std::recursive_mutex cache_lock;
std::unordered_map<std::string, Listing>& cache() {
    static auto* c = new std::unordered_map<std::string, Listing>;
    return *c;
}

int64_t ns_of(const timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t wall_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool equal_folded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool read_listing(const std::string& dir, Listing& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    out.names.clear();
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.names.push_back(e->d_name);
    closedir(d);
    std::sort(out.names.begin(), out.names.end());
    return true;
}

// The first entry of dir (byte order) equal to name without regard to ASCII case.
bool lookup_folded(const std::string& dir, const std::string& name, std::string& found) {
    const std::string where = dir.empty() ? "." : dir;
    struct stat st;
    if (stat(where.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::lock_guard<std::recursive_mutex> g(cache_lock);
    auto& c = cache();
    auto it = c.find(where);
    bool fresh = it != c.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
                 ns_of(it->second.mtime) == ns_of(st.st_mtim) &&
                 it->second.read_ns - ns_of(st.st_mtim) >= RACY_NS;
    if (!fresh) {
        if (c.size() >= CACHE_LIMIT) c.clear();
        Listing l;
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.mtime = st.st_mtim;
        l.read_ns = wall_ns();
        if (!read_listing(where, l)) return false;
        it = c.insert_or_assign(where, std::move(l)).first;
    }
    for (const std::string& n : it->second.names)
        if (equal_folded(n, name)) {
            found = n;
            return true;
        }
    return false;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// dir and name of a mapped path; dir is "" for a bare name and "/" for the root.
void split(const std::string& p, std::string& dir, std::string& name) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = p;
    } else {
        dir = slash == 0 ? "/" : p.substr(0, slash);
        name = p.substr(slash + 1);
    }
}

std::string resolve(const std::string& p);

std::string resolve_dir(const std::string& dir) {
    if (dir.empty() || path_exists(dir)) return dir;
    return resolve(dir);
}

std::string resolve(const std::string& p) {
    if (p.empty() || path_exists(p)) return p;
    if (errno != ENOENT) return p;
    std::string dir, name;
    split(p, dir, name);
    if (name.empty()) return dir == "/" ? p : resolve(dir) + "/";
    std::string rdir = resolve_dir(dir);
    std::string found;
    if (name != "." && name != ".." && lookup_folded(rdir, name, found)) name = found;
    return join(rdir, name);
}

} // namespace

std::string path_mapped(const char* path) {
    std::string p(path ? path : "");
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

size_t path_name_offset(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string path_for_creation(const char* path) {
    std::string p = path_mapped(path), dir, name;
    split(p, dir, name);
    return join(resolve_dir(dir), name);
}

bool path_holds_secrets(const char* path) {
    static const char* const secret[] = {"general.tav", "nodes.tav", "wdialup.tav", "ftpuser.tav",
                                         "mail.tav"};
    std::string p(path ? path : "");
    std::string name = p.substr(path_name_offset(p));
    for (const char* s : secret)
        if (equal_folded(name, s)) return true;
    return false;
}

void path_cache_clear() {
    std::lock_guard<std::recursive_mutex> g(cache_lock);
    cache().clear();
}

std::string file_sys_path(const char* path) {
    return resolve(path_mapped(path));
}

int file_name_taken(const char* path) {
    return path_exists(file_sys_path(path)) ? 1 : 0;
}
