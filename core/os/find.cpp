// Directory searches filtered by DOS attribute masks.
#include "core/os/os.h"

#include "core/os/casepath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<const WinServerFindHooks*> winserver_hooks{nullptr};

int lower_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

int upper_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

bool attributes_accepted(uint32_t attributes, uint16_t mask) {
    const uint16_t every = 0x01 | 0x02 | 0x04 | 0x20 | 0x80;
    return (attributes & mask) != 0 || (mask & every) == every;
}

// Attributes Windows would show: directory or archive, read-only when we may not write it or no one
// may, hidden for dot names; anything that is neither file nor directory counts as system.
uint32_t attributes_of(int dir_fd, const char* name, const struct stat& st, bool stat_ok) {
    uint32_t a;
    if (!stat_ok)
        a = DOS_ATTR_SYSTEM;
    else if (S_ISDIR(st.st_mode))
        a = DOS_ATTR_DIRECTORY;
    else if (S_ISREG(st.st_mode))
        a = DOS_ATTR_ARCHIVE;
    else
        a = DOS_ATTR_SYSTEM;
    if (stat_ok &&
        ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || faccessat(dir_fd, name, W_OK, AT_EACCESS) != 0))
        a |= DOS_ATTR_READONLY;
    if (name[0] == '.') a |= DOS_ATTR_HIDDEN;
    return a;
}

void set_dos_stamp(FindRecord* r) {
    time_to_dos(static_cast<time_t>(r->mtime), &r->dos_date, &r->dos_time);
}

using NameList = std::vector<std::string>;

void close_dir(FindRecord* r) {
    if (r->dir) {
        closedir(r->dir);
        r->dir = nullptr;
    }
    delete static_cast<NameList*>(r->names);
    r->names = nullptr;
}

// As NTFS orders a directory: by the name with ASCII letters upper-cased; names that differ only
// in case (possible here, not there) by their bytes, so the order is always the same.
bool listed_before(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        int x = upper_ascii(static_cast<unsigned char>(a[i])), y = upper_ascii(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// The matching names of the whole directory, read at once and sorted; the listing order of the
// file system (tmpfs gives the newest first, ext4 its hash order) never shows.
void read_names(FindRecord* r) {
    auto* names = new NameList;
    while (struct dirent* e = readdir(r->dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (dos_name_match(e->d_name, r->pattern)) names->push_back(e->d_name);
    }
    std::sort(names->begin(), names->end(), listed_before);
    r->names = names;
    r->next_name = 0;
}

// Next matching entry; the listing is released at its end, so a caller that stops at result 1
// holds nothing.
bool read_entry(FindRecord* r) {
    while (r->dir) {
        const NameList& names = *static_cast<NameList*>(r->names);
        if (r->next_name >= names.size()) {
            close_dir(r);
            return false;
        }
        const std::string& name = names[r->next_name++];
        int fd = dirfd(r->dir);
        struct stat st;
        bool ok = fstatat(fd, name.c_str(), &st, 0) == 0;
        // Gone since the directory was read: not an entry any more (a link to nothing still is).
        if (!ok && errno == ENOENT && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        snprintf(r->name, sizeof r->name, "%s", name.c_str());
        r->size = ok && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        r->mtime = ok ? st.st_mtim.tv_sec : 0;
        r->attributes = attributes_of(fd, name.c_str(), st, ok);
        return true;
    }
    return false;
}

// A search in the WinServer store is ended at its last entry as well, so a caller that stops at
// result 1 leaves nothing open there either.
bool next_entry(FindRecord* r) {
    if (!r->winserver) return read_entry(r);
    const WinServerFindHooks* h = winserver_hooks.load();
    if (!h || !r->winserver_open) return false;
    if (h->next(r) == 0) return true;
    h->close(r);
    r->winserver_open = 0;
    return false;
}

int next_accepted(FindRecord* r) {
    while (next_entry(r)) {
        if (attributes_accepted(r->attributes, r->mask)) {
            set_dos_stamp(r);
            return 0;
        }
    }
    return 1;
}

} // namespace

int is_winserver_path(const char* path) {
    return path && strncasecmp(path, "wc:\\", 4) == 0;
}

void find_set_winserver_hooks(const WinServerFindHooks* hooks) {
    winserver_hooks.store(hooks);
}

int dos_name_match(const char* name, const char* pattern) {
    if (strcmp(pattern, "*.*") == 0) pattern = "*";
    // Iterative star match: remember the last star and retry one character further on a mismatch.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = ++pattern;
            resume = name;
        } else if (*pattern == '?' || (*pattern && lower_ascii(*pattern) == lower_ascii(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star;
            name = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

int find_first(const char* pattern, uint16_t mask, FindRecord* record) {
    memset(record, 0, sizeof *record);
    record->mask = mask;
    if (is_winserver_path(pattern)) {
        record->winserver = 1;
        const WinServerFindHooks* h = winserver_hooks.load();
        if (!h) {
            errno = ENOSYS; // nothing serves the store
            return 1;
        }
        if (h->first(pattern, record) != 0) return 1;
        record->winserver_open = 1;
        if (record->attributes == 0) record->attributes = DOS_ATTR_NORMAL;
        if (attributes_accepted(record->attributes, mask)) {
            set_dos_stamp(record);
            return 0;
        }
        return next_accepted(record);
    }

    const char* sep = nullptr;
    for (const char* p = pattern; *p; ++p)
        if (*p == '/' || *p == '\\') sep = p;
    const char* name_part = sep ? sep + 1 : pattern;
    size_t name_len = strlen(name_part);
    if (name_len >= sizeof record->pattern) return 1;
    memcpy(record->pattern, name_part, name_len + 1);
    // The directory is found as the file layer finds names: separators mapped, a case variant taken
    // when the exact spelling is missing.
    std::string dir =
        sep ? std::string(pattern, sep == pattern ? 1 : size_t(sep - pattern)) : std::string(".");
    dir = file_sys_path(dir.c_str());

    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 1;
    record->dir = fdopendir(fd);
    if (!record->dir) {
        close(fd);
        return 1;
    }
    read_names(record);
    return next_accepted(record);
}

int find_next(FindRecord* record) {
    return next_accepted(record);
}

void find_close(FindRecord* record) {
    if (record->winserver) {
        const WinServerFindHooks* h = winserver_hooks.load();
        if (h && record->winserver_open) h->close(record);
        record->winserver_open = 0;
        return;
    }
    close_dir(record);
}
