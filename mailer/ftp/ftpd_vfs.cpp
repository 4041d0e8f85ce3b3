// Mapping client paths onto the mounts, rights by directory entry, and merged directory listings.
#include "mailer/ftp/ftpd_vfs.h"

#include "core/os/casepath.h"
#include "core/os/wildcard.h"
#include "mailer/ftp/ftpd_users.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The components of a virtual path after "." and ".." (and "..." for two levels up ...) are applied;
// false when the path climbs above the top. Empty names (from "//") are dropped like ".".
bool normalise(const std::string& path, std::vector<std::string>* out) {
    out->clear();
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string c = path.substr(at, end - at);
        at = end + 1;
        if (c.empty() || c == ".") continue;
        if (c.find_first_not_of('.') == std::string::npos) {
            size_t up = c.size() - 1;
            if (up > out->size()) return false;
            out->resize(out->size() - up);
            continue;
        }
        out->push_back(c);
    }
    return true;
}

// A mount's virtual path without its trailing "/" ("" for the top).
std::string mount_point(const std::string& virt) {
    std::string v = virt;
    for (char& c : v)
        if (c == '\\') c = '/';
    while (!v.empty() && v.back() == '/')
        v.pop_back();
    return v;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool fits(const std::string& s) {
    return s.size() < FTP_PATH_HALF;
}

FtpPathBuffer* path_pair(const std::string& real, const std::string& virt) {
    if (!fits(real) || !fits(virt)) return nullptr;
    auto* b = new FtpPathBuffer{};
    memcpy(b->real, real.c_str(), real.size() + 1);
    memcpy(b->virt, virt.c_str(), virt.size() + 1);
    return b;
}

// The client's remainder may hold only ordinary names: never ".", "..", an empty name or a NUL.
bool plain_names(const std::string& rest) {
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string c = rest.substr(at, end - at);
        if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos) return false;
        at = end + 1;
    }
    return true;
}

// Whether the real path, with every symbolic link in it followed, still lies inside the mount's real
// directory (followed the same way). A link the mount's owner made to elsewhere in the mount keeps
// working; one that leads out of it (put there by a local user or through a shared drive) does not.
bool stays_inside(const std::string& root, const std::string& path) {
    char* r = realpath(file_sys_path(root.c_str()).c_str(), nullptr);
    char* p = realpath(file_sys_path(path.c_str()).c_str(), nullptr);
    bool inside = false;
    if (r && p) {
        std::string top(r);
        if (top.back() != '/') top += '/';
        inside = strcmp(p, r) == 0 || strncmp(p, top.c_str(), top.size()) == 0;
    }
    free(r);
    free(p);
    return inside;
}

bool name_in(const std::vector<std::string>& names, const char* name) {
    for (const std::string& n : names)
        if (strcasecmp(n.c_str(), name) == 0) return true;
    return false;
}

} // namespace

size_t ftpd_common_prefix(const char* a, const char* b) {
    size_t n = 0;
    while (a[n] && a[n] == b[n])
        n++;
    return n;
}

FtpPathBuffer* ftpd_map_path(const char* path, const FtpPathBuffer* current, const FtpDirSet& mounts, int k) {
    std::string request(path ? path : "");
    for (char& c : request)
        if (c == '\\') c = '/';
    std::string v = request;
    if (request.empty() || request[0] != '/') v = std::string(current ? current->virt : "/") + "/" + request;
    std::vector<std::string> names;
    if (!normalise(v, &names)) return nullptr;
    std::string p; // "" for the top, else "/a/b"
    for (const std::string& n : names)
        p += "/" + n;

    // Each mount's score: 1 + the length of its mount point when it shows the path (the path is the
    // mount point or lies below it), 1 + the length of the path when the path is a parent of the
    // mount point. Names must match whole, so the mount /pub never shows /pubx.
    struct Score {
        size_t score;
        bool parent;
    };
    std::vector<Score> scores(mounts.mounts.size(), Score{0, false});
    size_t best = 0;
    bool top_mounted = false;
    for (size_t i = 0; i < mounts.mounts.size(); i++) {
        std::string m = mount_point(mounts.mounts[i].virt);
        if (m.empty()) top_mounted = true;
        if (m.empty() || p == m || starts_with(p, m + "/"))
            scores[i] = {m.size() + 1, false};
        else if (starts_with(m, p + "/"))
            scores[i] = {p.size() + 1, true};
        if (scores[i].score > best) best = scores[i].score;
    }
    if (best == 0) return nullptr;

    int found = 0;
    bool virtual_given = false;
    for (size_t i = 0; i < mounts.mounts.size(); i++) {
        if (scores[i].score != best) continue;
        if (scores[i].parent) {
            // The top with a mount of its own is that mount's directory, not a virtual one.
            if ((p.empty() && top_mounted) || virtual_given) continue;
            virtual_given = true;
            if (found++ == k) return path_pair("", p + "/");
            continue;
        }
        const FtpMount& mount = mounts.mounts[i];
        std::string m = mount_point(mount.virt);
        std::string rest = p.substr(m.size());
        if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        std::string real = mount.real;
        if (real.empty()) continue;
        if (!rest.empty()) {
            if (!plain_names(rest)) continue;
            if (real.back() != '/') real += '/';
            real += rest;
        }
        if (!fits(real + "/")) continue;
        struct stat st;
        if (stat(file_sys_path(real.c_str()).c_str(), &st) != 0) continue;
        if (!rest.empty() && !stays_inside(mount.real, real)) continue;
        std::string virt = p;
        if (S_ISDIR(st.st_mode)) {
            if (real.back() != '/') real += '/';
            virt += '/';
        } else {
            while (!real.empty() && real.back() == '/')
                real.pop_back();
            if (virt.empty()) virt.assign(1, '/');
        }
        if (found++ == k) return path_pair(real, virt);
    }
    return nullptr;
}

FtpPathBuffer* ftpd_resolve_path(const char* path, const FtpPathBuffer* current, const FtpDirSet& mounts) {
    return ftpd_map_path(path, current, mounts, 0);
}

bool ftpd_path_is_directory(const FtpPathBuffer& buffer) {
    size_t n = strlen(buffer.virt);
    return n > 0 && buffer.virt[n - 1] == '/';
}

bool ftpd_write_target_inside(const FtpPathBuffer& dir, const char* name, const FtpDirSet& mounts) {
    if (!dir.real[0] || !ftpd_path_is_directory(dir) || !name || !*name || strchr(name, '/')) return false;
    std::string real = std::string(dir.real) + name;
    struct stat st;
    if (lstat(file_sys_path(real.c_str()).c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    std::string virt = std::string(dir.virt) + name;
    for (int k = 0;; k++) {
        std::unique_ptr<FtpPathBuffer> m(ftpd_map_path(virt.c_str(), nullptr, mounts, k));
        if (!m) return false;
        if (real == m->real) return true;
    }
}

uint8_t ftpd_user_rights(const FtpUser* user, const char* virt, uint8_t wanted) {
    if (!user) return 0;
    if (user->record.full_access()) return wanted;
    size_t length = strlen(virt);
    size_t best = 0;
    const FtpDirEntry* chosen = nullptr;
    for (const FtpDirEntry& e : user->entries) {
        const char* path = e.path();
        size_t n = strlen(path);
        // Prefixes compare with case, as the mounts do: on this file system /PUB/ is another
        // directory than /pub/, and a grant must not carry over to it.
        bool prefix = n > 0 && strncmp(path, virt, n) == 0;
        if (prefix) {
            if ((wanted & FTP_RIGHT_RMDIR) && n == length) continue;
            if (n > best) {
                best = n;
                chosen = &e;
            }
            continue;
        }
        if ((e.rights() & FTP_RIGHT_PATTERN) && wildcard_match(virt, path)) {
            size_t shared = ftpd_common_prefix(path, virt);
            if (shared > best) {
                best = shared;
                chosen = &e;
            }
        }
    }
    return chosen ? uint8_t(chosen->rights() & wanted) : 0;
}

int ftpd_vdir_first(const char* request, const FtpPathBuffer* current, const FtpDirSet& mounts,
                    FtpDirSearch* search) {
    ftpd_vdir_close(search);
    std::string r(request ? request : "");
    for (char& c : r)
        if (c == '\\') c = '/';
    size_t slash = r.rfind('/');
    if (slash == std::string::npos) {
        search->pattern = r;
    } else {
        search->dir_part = r.substr(0, slash + 1);
        search->pattern = r.substr(slash + 1);
    }
    if (search->pattern.empty()) search->pattern.assign(1, '*');
    // "." and ".." are directories, never a name to look for.
    if (search->pattern == "." || search->pattern == "..") return 1;
    search->mounts = &mounts;
    if (current) {
        search->base = *current;
        search->has_base = true;
    }
    search->dir =
        ftpd_map_path(search->dir_part.c_str(), search->has_base ? &search->base : nullptr, mounts, 0);
    if (!search->dir || !ftpd_path_is_directory(*search->dir)) return 1;
    search->cursor = -2;
    return ftpd_vdir_next(search);
}

namespace {

bool offer(FtpDirSearch* s, const char* name, bool directory) {
    if (!wildcard_match(name, s->pattern.c_str())) return false;
    snprintf(s->name, sizeof s->name, "%s", name);
    s->is_directory = directory;
    return true;
}

// The next name the mounts offer in the listed directory; false when the mounts are done.
bool next_virtual(FtpDirSearch* s) {
    const std::vector<FtpMount>& mounts = s->mounts->mounts;
    const char* dv = s->dir->virt;
    size_t dn = strlen(dv);
    while (s->cursor < int(mounts.size())) {
        int c = s->cursor++;
        if (c == -2) {
            if (offer(s, ".", true)) return true;
            continue;
        }
        if (c == -1) {
            if (strcmp(dv, "/") != 0 && offer(s, "..", true)) return true;
            continue;
        }
        const FtpMount& m = mounts[size_t(c)];
        std::string mv = m.virt;
        for (char& ch : mv)
            if (ch == '\\') ch = '/';
        if (mv.size() <= dn || strncasecmp(mv.c_str(), dv, dn) != 0) continue;
        std::string rest = mv.substr(dn);
        size_t end = rest.find('/');
        std::string name = rest.substr(0, end);
        if (name.empty() || name.size() > 255 || name_in(s->offered, name.c_str())) continue;
        bool last = end == std::string::npos || end + 1 == rest.size();
        bool file = last && !m.real.empty() && m.real.back() != '/' && m.real.back() != '\\';
        s->offered.push_back(name);
        if (offer(s, name.c_str(), !file)) return true;
    }
    return false;
}

// A symbolic link in a mapped directory is offered only when it maps like any other path there: one
// that leads out of its mount (or to nothing) is refused by every command, and a listing must not
// show it either, with the size and date of what it leads to.
bool link_maps_inside(const FtpDirSearch* s, const char* name) {
    std::string real = std::string(s->dir->real) + name;
    struct stat st;
    if (lstat(file_sys_path(real.c_str()).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string virt = std::string(s->dir->virt) + name;
    for (int k = 0;; k++) {
        std::unique_ptr<FtpPathBuffer> m(ftpd_map_path(virt.c_str(), nullptr, *s->mounts, k));
        if (!m) return false;
        std::string r = m->real;
        while (r.size() > 1 && r.back() == '/')
            r.pop_back();
        if (r == real) return true;
    }
}

bool in_earlier(const FtpDirSearch* s, const char* name) {
    for (const std::string& dir : s->earlier) {
        std::string p = dir + name;
        if (file_name_taken(p.c_str())) return true;
    }
    return false;
}

} // namespace

int ftpd_vdir_next(FtpDirSearch* search) {
    if (!search->dir) return 1;
    if (search->cursor < int(search->mounts->mounts.size()) && next_virtual(search)) return 0;
    for (;;) {
        int r = 1;
        if (search->find_open) {
            r = find_next(&search->find);
        } else if (search->dir->real[0] && ftpd_path_is_directory(*search->dir)) {
            std::string pattern = std::string(search->dir->real) + search->pattern;
            r = find_first(pattern.c_str(), FIND_ALL, &search->find);
            search->find_open = true;
        }
        for (; r == 0; r = find_next(&search->find)) {
            const char* n = search->find.name;
            if (!strcmp(n, ".") || !strcmp(n, "..") || name_in(search->offered, n) || in_earlier(search, n) ||
                !link_maps_inside(search, n))
                continue;
            snprintf(search->name, sizeof search->name, "%s", n);
            search->is_directory = (search->find.attributes & DOS_ATTR_DIRECTORY) != 0;
            return 0;
        }
        if (search->find_open) find_close(&search->find);
        search->find_open = false;
        if (search->dir->real[0] && ftpd_path_is_directory(*search->dir))
            search->earlier.push_back(search->dir->real);
        delete search->dir;
        search->dir = ftpd_map_path(search->dir_part.c_str(), search->has_base ? &search->base : nullptr,
                                    *search->mounts, ++search->mapping);
        if (!search->dir) return 1;
    }
}

void ftpd_vdir_close(FtpDirSearch* search) {
    if (search->find_open) find_close(&search->find);
    delete search->dir;
    *search = FtpDirSearch{};
}
