// The stand-in WinServer store: the library's calls over a local directory tree.
#include "run/winserver_store.h"

#include "core/os/casepath.h"
#include "core/os/os.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex root_lock;
std::string root; // resolved; empty while unbound (guarded by root_lock)

// A thread's client context and log-in: the library's calls carry no context of their own.
thread_local bool has_context = false;
thread_local bool logged_in = false;

std::string current_root() {
    std::lock_guard<std::mutex> l(root_lock);
    return root;
}

bool is_directory(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// p lies inside the root, links resolved: p itself when it exists, else the directory that would hold it.
bool inside(const std::string& top, const std::string& p) {
    struct stat st;
    std::string at = p;
    if (lstat(p.c_str(), &st) != 0) {
        size_t slash = p.find_last_of('/');
        at = slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    char real[PATH_MAX];
    if (!realpath(at.c_str(), real)) return false;
    size_t n = top.size();
    return strncmp(real, top.c_str(), n) == 0 && (real[n] == 0 || real[n] == '/');
}

int store_load() {
    const char* value = getenv(WINSERVER_STORE_VARIABLE);
    if (!value || value[0] != '/') return 0;
    char real[PATH_MAX];
    if (!realpath(value, real) || !is_directory(real)) return 0;
    std::lock_guard<std::mutex> l(root_lock);
    root = real;
    return 1;
}

void store_unload() {
    std::lock_guard<std::mutex> l(root_lock);
    root.clear();
}

int store_connect(const char*) {
    std::string r = current_root();
    return !r.empty() && is_directory(r) ? 1 : 0;
}

int store_create_context() {
    has_context = true;
    return 1;
}

int store_delete_context() {
    bool had = has_context;
    has_context = logged_in = false;
    return had ? 1 : 0;
}

int store_login() {
    if (!has_context) return 0;
    logged_in = true;
    return 1;
}

int store_logout() {
    bool was = logged_in;
    logged_in = false;
    return was ? 1 : 0;
}

// Every call that names a path needs this thread's log-in, as the library's do.
bool local_path(const char* path, bool for_creation, std::string* out) {
    if (!logged_in) {
        errno = EACCES;
        return false;
    }
    std::string r = current_root();
    if (r.empty()) {
        errno = ENOSYS;
        return false;
    }
    if (!winserver_store_path(r, path, for_creation, out)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// A second, writable handle cuts a file that was opened without write access.
bool cut(int fd, const std::string& p, bool writable) {
    if (writable) return ftruncate(fd, 0) == 0;
    struct stat st, ws;
    int w = open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (w < 0) return false;
    bool ok = fstat(fd, &st) == 0 && fstat(w, &ws) == 0 && st.st_ino == ws.st_ino && st.st_dev == ws.st_dev &&
              ftruncate(w, 0) == 0;
    close(w);
    return ok;
}

int fail(int fd, int e) {
    if (fd >= 0) close(fd);
    errno = e;
    return -1;
}

int store_create_file(const char* path, uint32_t access, uint32_t share, uint32_t disposition) {
    if (disposition < WS_CREATE_NEW || disposition > WS_TRUNCATE_EXISTING) return fail(-1, EINVAL);
    bool creates = disposition != WS_OPEN_EXISTING && disposition != WS_TRUNCATE_EXISTING;
    std::string found, p;
    if (!local_path(path, false, &found)) return -1;
    bool exists = path_exists(found);
    if (disposition == WS_CREATE_NEW && exists) return fail(-1, EEXIST); // the name or a case variant is taken
    if (!exists && creates && !local_path(path, true, &found)) return -1;
    p = found;

    bool reads = access & WS_GENERIC_READ, writes = access & (WS_GENERIC_WRITE | WS_APPEND_DATA);
    int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (access & WS_APPEND_DATA) flags |= O_APPEND;
    if (creates) flags |= O_CREAT;
    if (disposition == WS_CREATE_NEW) flags |= O_EXCL;
    if (disposition == WS_TRUNCATE_EXISTING && !writes) return fail(-1, EACCES);

    int fd;
    do
        fd = open(p.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(fd, errno);
    if (S_ISDIR(st.st_mode)) return fail(fd, EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(fd, EACCES);
    // Sharing as the file layer keeps it: no sharing holds the file alone, any other an open shared.
    if (flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return fail(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    if ((disposition == WS_CREATE_ALWAYS || disposition == WS_TRUNCATE_EXISTING) && !cut(fd, p, writes))
        return fail(fd, errno ? errno : EIO);
    return fd;
}

int store_read_file(int handle, void* buffer, uint32_t size, uint32_t* got) {
    ssize_t r;
    do
        r = read(handle, buffer, size);
    while (r < 0 && errno == EINTR);
    if (got) *got = r > 0 ? uint32_t(r) : 0;
    return r >= 0 ? 1 : 0;
}

int store_close_handle(int handle) {
    return close(handle) == 0 || errno == EINTR ? 1 : 0;
}

int store_delete_file(const char* path) {
    std::string p;
    if (!local_path(path, false, &p)) return 0;
    return unlink(p.c_str()) == 0 ? 1 : 0;
}

// A search runs as the directory search of the local tree, every entry taken; the caller's layer
// applies its attribute mask. A link that leads out of the store is no entry of it: it is not
// listed, as no path through it is mapped.
struct StoreSearch {
    FindRecord record;
    std::string dir; // local, without the final separator
    std::string top; // the root the search began under
};

void fill(const FindRecord& r, WinServerFindData* d) {
    *d = WinServerFindData{};
    d->attributes = r.attributes;
    d->size = r.size;
    d->mtime = r.mtime;
    snprintf(d->name, sizeof d->name, "%s", r.name);
}

bool listed(const StoreSearch* s) {
    std::string p = s->dir + "/" + s->record.name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return false;
    return !S_ISLNK(st.st_mode) || inside(s->top, p);
}

// From the record's entry on, the first one the store shows: 1 found, 0 none left.
int first_listed(StoreSearch* s, int found) {
    for (; found == 0; found = find_next(&s->record))
        if (listed(s)) return 1;
    return 0;
}

void* store_find_first(const char* pattern, WinServerFindData* data) {
    const char* sep = strrchr(pattern, '\\');
    const char* slash = strrchr(pattern, '/');
    if (slash > sep) sep = slash;
    // errno tells "no such name" (ENOENT) from a store that cannot answer.
    if (!sep) {
        errno = EINVAL;
        return nullptr;
    }
    std::string dir_part(pattern, size_t(sep - pattern + 1)), name(sep + 1);
    std::string dir;
    if (name.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    if (!local_path(dir_part.c_str(), false, &dir)) return nullptr;
    if (!is_directory(dir)) {
        errno = ENOENT;
        return nullptr;
    }
    StoreSearch* s = new StoreSearch;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    s->dir = dir;
    s->top = current_root();
    if (!first_listed(s, find_first((dir + "/" + name).c_str(), FIND_ALL, &s->record))) {
        find_close(&s->record);
        delete s;
        errno = ENOENT;
        return nullptr;
    }
    fill(s->record, data);
    return s;
}

int store_find_next(void* search, WinServerFindData* data) {
    StoreSearch* s = static_cast<StoreSearch*>(search);
    if (!first_listed(s, find_next(&s->record))) return 0;
    fill(s->record, data);
    return 1;
}

int store_find_close(void* search) {
    StoreSearch* s = static_cast<StoreSearch*>(search);
    find_close(&s->record);
    delete s;
    return 1;
}

int64_t store_set_file_pointer(int handle, int64_t offset, int whence) {
    off_t at = lseek(handle, off_t(offset), whence);
    return at < 0 ? -1 : int64_t(at);
}

const WinServerBackend store = {
    store_load,         store_unload,      store_connect,         store_create_context, store_delete_context,
    store_login,        store_logout,      store_create_file,     store_read_file,      store_close_handle,
    store_delete_file,  store_find_first,  store_find_next,       store_find_close,     store_set_file_pointer,
};

} // namespace

const WinServerBackend* winserver_store_backend() {
    return &store;
}

bool winserver_store_path(const std::string& top, const char* path, bool for_creation, std::string* out) {
    if (top.empty() || !is_winserver_path(path)) return false;
    std::string joined = top;
    const char* p = path + 4;
    while (*p) {
        size_t n = strcspn(p, "\\/");
        std::string name(p, n);
        p += n;
        if (*p) p++;
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        for (unsigned char c : name)
            if (c < 0x20 || c == ':') return false;
        joined += "/" + name;
    }
    std::string real = for_creation ? path_for_creation(joined.c_str()) : file_sys_path(joined.c_str());
    if (!inside(top, real)) return false;
    *out = real;
    return true;
}
