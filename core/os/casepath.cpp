// The path boundary: "\" is read as "/", and a name that does not exist as spelled is looked up
// without regard to ASCII case, as the Windows file system would find it.
#include "core/os/casepath.h"
#include "core/os/os.h"
#include "core/os/wildcard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>

namespace {

// A directory listing, indexed by the name folded to lower case. Where the kernel can tell us about
// changes (inotify on a local file system), the listing is kept current from those events, our own
// creations and deletions included, so a directory that keeps changing is read only once. Elsewhere
// (network file systems, no inotify) a listing is trusted while the directory keeps its mtime,
// unless it was read within a second of that mtime: a change in the same clock tick would not move
// the mtime.
struct Listing {
    dev_t dev;
    ino_t ino;
    int wd;          // inotify watch, or -1 for the mtime rule
    timespec mtime;
    int64_t read_ns;
    std::map<std::string, std::set<std::string>> names; // folded -> spellings, byte order
};

const size_t CACHE_LIMIT = 256;
const int64_t RACY_NS = 1000000000;

std::recursive_mutex cache_lock;
std::map<std::pair<dev_t, ino_t>, Listing>& cache() {
    static auto* c = new std::map<std::pair<dev_t, ino_t>, Listing>;
    return *c;
}
int notify_fd = -2; // -2: not tried yet, -1: not available
// A forked child shares the parent's inotify instance: reading it would take the parent's events,
// so the child drops it (and its listings) at its first look-up.
std::atomic<bool> forked_child{false};
void note_fork_in_child() {
    forked_child.store(true, std::memory_order_relaxed);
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

std::string folded(const char* s) {
    std::string f(s);
    for (char& c : f) c = char(fold(c));
    return f;
}

bool equal_folded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

void cache_reset() {
    cache().clear();
    if (notify_fd >= 0) close(notify_fd);
    notify_fd = -2;
}

// Remote changes on these are not reported by inotify.
bool remote_file_system(const std::string& dir) {
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) return true;
    switch ((unsigned long)fs.f_type) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x65735546UL: // FUSE
    case 0x01021997UL: // v9fs
        return true;
    }
    return false;
}

Listing* listing_of_watch(int wd) {
    for (auto& [key, l] : cache())
        if (l.wd == wd) return &l;
    return nullptr;
}

// Applies the changes the kernel reported since the last look.
void drain_events() {
    if (notify_fd < 0) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(notify_fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) cache_reset();
            return;
        }
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                cache_reset();
                return;
            }
            Listing* l = listing_of_watch(ev->wd);
            if (!l) continue;
            if (ev->mask & IN_IGNORED) {
                cache().erase({l->dev, l->ino});
                continue;
            }
            if (!ev->len) continue;
            std::string f = folded(ev->name);
            if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                l->names[f].insert(ev->name);
            } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                auto it = l->names.find(f);
                if (it != l->names.end()) {
                    it->second.erase(ev->name);
                    if (it->second.empty()) l->names.erase(it);
                }
            }
        }
    }
}

bool read_listing(const std::string& dir, Listing& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    out.names.clear();
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.names[folded(e->d_name)].insert(e->d_name);
    closedir(d);
    return true;
}

// A new listing of dir; watched when the kernel can report its changes (the watch is set before
// the read, so nothing that happens in between is missed).
bool load_listing(const std::string& where, const struct stat& st, Listing& l) {
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.wd = -1;
    l.mtime = st.st_mtim;
    l.read_ns = wall_ns();
    if (notify_fd == -2) {
        static bool at_fork_set = (pthread_atfork(nullptr, nullptr, note_fork_in_child), true);
        (void)at_fork_set;
        notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (notify_fd >= 0 && !remote_file_system(where)) {
        int wd = inotify_add_watch(notify_fd, where.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        if (wd >= 0) {
            // The same directory under another path shares the watch: its old listing goes.
            if (Listing* old = listing_of_watch(wd)) cache().erase({old->dev, old->ino});
            struct stat now;
            if (stat(where.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) l.wd = wd;
        }
    }
    return read_listing(where, l);
}

// The listing of dir, read again only when it may be stale; null when dir is no directory. Under
// cache_lock.
Listing* fresh_listing(const std::string& where) {
    struct stat st;
    if (stat(where.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    if (forked_child.exchange(false, std::memory_order_relaxed)) cache_reset();
    drain_events();
    auto& c = cache();
    auto it = c.find({st.st_dev, st.st_ino});
    bool fresh = it != c.end() &&
                 (it->second.wd >= 0 || (ns_of(it->second.mtime) == ns_of(st.st_mtim) &&
                                         it->second.read_ns - ns_of(st.st_mtim) >= RACY_NS));
    if (!fresh) {
        if (it != c.end()) {
            c.erase(it);
        } else if (c.size() >= CACHE_LIMIT) {
            cache_reset();
        }
        Listing l;
        if (!load_listing(where, st, l)) return nullptr;
        it = c.insert_or_assign({st.st_dev, st.st_ino}, std::move(l)).first;
    }
    return &it->second;
}

// The first entry of dir (byte order) equal to name without regard to ASCII case.
bool lookup_folded(const std::string& dir, const std::string& name, std::string& found) {
    std::lock_guard<std::recursive_mutex> g(cache_lock);
    Listing* l = fresh_listing(dir.empty() ? "." : dir);
    if (!l) return false;
    auto n = l->names.find(folded(name.c_str()));
    if (n == l->names.end() || n->second.empty()) return false;
    found = *n->second.begin();
    return true;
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
                                         "mail.tav", "mailuser.tav"};
    std::string p(path ? path : "");
    std::string name = p.substr(path_name_offset(p));
    for (const char* s : secret)
        if (equal_folded(name, s)) return true;
    return false;
}

void path_cache_clear() {
    std::lock_guard<std::recursive_mutex> g(cache_lock);
    cache_reset();
}

std::string file_sys_path(const char* path) {
    return resolve(path_mapped(path));
}

int file_name_taken(const char* path) {
    if (is_winserver_path(path)) {
        // The store is asked for the name itself: a name holding "*" or "?" is not a pattern here.
        if (strpbrk(path, "*?")) return 0;
        FindRecord r;
        int found = find_first(path, FIND_ALL, &r) == 0;
        find_close(&r);
        return found;
    }
    return path_exists(file_sys_path(path)) ? 1 : 0;
}

int file_name_absent(const char* path) {
    if (!is_winserver_path(path)) return file_name_taken(path) ? 0 : 1;
    if (strpbrk(path, "*?")) return 0;
    FindRecord r;
    errno = 0;
    int found = find_first(path, FIND_ALL, &r) == 0;
    int e = errno;
    find_close(&r);
    return !found && e == ENOENT ? 1 : 0;
}

int path_dir_holds_match(const char* dir, const char* pattern) {
    std::string d = path_mapped(dir), p(pattern ? pattern : "");
    if (d.empty()) d.assign(1, '.');
    std::string prefix = folded(p.substr(0, p.find_first_of("*?[")).c_str());
    std::lock_guard<std::recursive_mutex> g(cache_lock);
    Listing* l = fresh_listing(resolve(d));
    if (!l) return 0;
    for (auto it = l->names.lower_bound(prefix);
         it != l->names.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        for (const std::string& n : it->second)
            if (wildcard_match(n.c_str(), p.c_str())) return 1;
    return 0;
}
