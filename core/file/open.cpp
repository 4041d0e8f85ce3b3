// file_open: the open mode language, sharing through flock, and the free-name search of "u".
#include "core/file/file.h"
#include "core/file/file_internal.h"
#include "core/os/wildcard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint32_t DEFAULT_BUFFER = 4096;
const uint32_t MAX_BUFFER = 64u << 20;

struct OpenMode {
    int access = 0;    // 0 none, 1 read, 2 write, 3 both
    char creation = 0; // 0 open existing, else 'c', 'e', 'n' or 'u'
    bool at_end = false;
    bool buffered = false;
    uint32_t buffer_size = DEFAULT_BUFFER;
    char hint = 0;
    char share = 'c';
};

OpenMode parse_mode(const char* m) {
    OpenMode o;
    for (const char* p = m; *p; ++p) {
        switch (*p) {
        case 'r':
            o.access = 1;
            break;
        case 'w':
            o.access = 2;
            break;
        case '+':
            o.access = 3;
            break;
        case 'c':
        case 'e':
        case 'n':
        case 'u':
            o.creation = *p;
            break;
        case 'a':
            o.at_end = true;
            break;
        case 'b': {
            o.buffered = true;
            uint64_t size = 0;
            bool digits = false;
            while (p[1] >= '0' && p[1] <= '9') {
                digits = true;
                size = std::min<uint64_t>(size * 10 + (*++p - '0'), MAX_BUFFER);
            }
            o.buffer_size = digits && size > 0 ? uint32_t(size) : DEFAULT_BUFFER;
            break;
        }
        case 'C':
            if (!p[1]) return o;
            o.hint = *++p;
            break;
        case 's':
            if (p[1] && strchr("brwc", p[1])) o.share = *++p;
            break;
        default:
            break;
        }
    }
    return o;
}

bool is_winserver_path(const char* p) {
    return strncasecmp(p, "wc:\\", 4) == 0;
}

// "c" cuts the file only once the sharing lock is held, so a refused open leaves it alone. A handle
// without write access cuts through a second, writable handle of the same file.
bool cut_to_zero(int fd, const std::string& sys, bool writable) {
    if (writable) return ftruncate(fd, 0) == 0;
    struct stat st, ws;
    if (fstat(fd, &st) != 0) return false;
    int w = open(sys.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (w < 0) return false;
    bool ok = fstat(w, &ws) == 0 && ws.st_dev == st.st_dev && ws.st_ino == st.st_ino && ftruncate(w, 0) == 0;
    int e = errno;
    close(w);
    errno = e;
    return ok;
}

// One attempt under the given name. errno tells why it failed; EEXIST means the name is taken.
BufferedFile* open_once(const char* path, const OpenMode& o) {
    if (is_winserver_path(path)) {
        errno = ENOSYS; // the WinServer store does not exist on this platform
        return nullptr;
    }
    std::string sys = file_sys_path(path);
    bool exclusive_create = o.creation == 'n' || o.creation == 'u';
    if (exclusive_create && path_exists(sys)) {
        errno = EEXIST; // the name or a case variant of it is taken
        return nullptr;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    bool append = false;
    switch (o.access) {
    case 0:
        // "a" with no access letter is how flow files are appended to.
        if (o.at_end) {
            flags |= O_WRONLY | O_APPEND;
            append = true;
        } else {
            flags |= O_RDONLY;
        }
        break;
    case 1:
        flags |= O_RDONLY;
        break;
    case 2:
        flags |= O_WRONLY;
        break;
    default:
        flags |= O_RDWR;
        break;
    }
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if (o.creation) flags |= O_CREAT;
    if (exclusive_create) flags |= O_EXCL;
    if (o.hint == '!') flags |= O_DSYNC;
    mode_t mode = path_holds_secrets(sys.c_str()) ? 0600 : 0666;

    int fd;
    do
        fd = open(sys.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;

    // A directory is no file to read or write, as on Windows.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    if (flock(fd, (o.share == 'b' ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        errno = EBUSY; // sharing violation
        return nullptr;
    }
    if (o.creation == 'c' && !cut_to_zero(fd, sys, writable)) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (o.hint == 'r') posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (o.hint == 's') posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    BufferedFile* f = new (std::nothrow) BufferedFile{};
    if (!f) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    f->handle = fd;
    f->append = append;
    if (o.buffered) {
        f->base = new (std::nothrow) uint8_t[o.buffer_size + 1];
        if (!f->base) {
            close(fd);
            delete f;
            errno = ENOMEM;
            return nullptr;
        }
        f->size = o.buffer_size;
        f->position = f->base + 1;
        f->flags = FILE_BUFFERED;
    }
    if (o.at_end) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end >= 0) f->handle_position = end;
    }
    return f;
}

const char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char* const DAYS[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

// The names "u" tries after the given one is taken.
struct UniqueNames {
    int stage = 0; // 0 not started, 1 the DOS-safe name tried, 2 counting
    bool bundle = false;
    bool after_inbound = false;
    uint32_t counter = 0;
    uint32_t number = 0;
    size_t point = 0;
    size_t first_after_dot = 0;
    int width = 1;

    // Start counting an ordinary name: the third character of the extension, or the end.
    void start_ordinary(std::string& path) {
        size_t name = path_name_offset(path);
        size_t dot = path.find_last_of('.');
        if (dot == std::string::npos || dot < name) {
            path += '.';
            dot = path.size() - 1;
        }
        first_after_dot = dot + 1;
        point = std::min(dot + 3, path.size());
        counter = point < path.size() && path[point] >= '0' && path[point] <= '9' ? path[point] - '0' : 0;
        width = 1;
    }

    bool next_ordinary(std::string& path) {
        if (counter == 36 || counter == 1296) {
            width++;
            if (point > first_after_dot) point--;
        }
        if (counter >= 46656) {
            if (after_inbound) return false; // every name down to "inbound.zzz" is taken
            after_inbound = true;
            path.replace(path_name_offset(path), std::string::npos, "inbound.fil");
            start_ordinary(path); // then inbound.fi0 and on, once
            return true;
        }
        char digits[4];
        uint32_t v = counter;
        for (int i = width - 1; i >= 0; i--) {
            digits[i] = ALPHABET[v % 36];
            v /= 36;
        }
        path.resize(point);
        path.append(digits, width);
        counter++;
        return true;
    }

    bool next_bundle(std::string& path) {
        size_t ext = path.size() - 3;
        if (counter < 36) {
            path[ext + 2] = ALPHABET[counter];
        } else if (counter < 288) {
            path.replace(ext, 2, DAYS[counter / 36 - 1]);
            path[ext + 2] = ALPHABET[counter % 36];
        } else {
            char name[16];
            snprintf(name, sizeof name, "%08lx.su0", (unsigned long)number);
            number++;
            path.replace(path_name_offset(path), std::string::npos, name);
            counter = 0;
            return true;
        }
        counter++;
        return true;
    }

    // The next name to try; false when there is none left.
    bool next(std::string& path) {
        if (stage == 0) {
            stage = 1;
            make_dos_safe_name(path);
            bundle = wildcard_match(path.c_str(), "*.[smtwf][uoehra]?") != 0;
            return true;
        }
        if (stage == 1) {
            stage = 2;
            if (!bundle) start_ordinary(path);
        }
        return bundle ? next_bundle(path) : next_ordinary(path);
    }
};

} // namespace

BufferedFile* file_open(const char* path, const char* mode) {
    OpenMode o = parse_mode(mode ? mode : "");
    if (o.creation == 'u') {
        errno = EINVAL; // the free name could not be handed back
        return nullptr;
    }
    return open_once(path ? path : "", o);
}

BufferedFile* file_open(std::string& path, const char* mode) {
    OpenMode o = parse_mode(mode ? mode : "");
    BufferedFile* f = open_once(path.c_str(), o);
    if (f || o.creation != 'u') return f;
    UniqueNames names;
    while (!f && errno == EEXIST) {
        if (!names.next(path)) {
            errno = EEXIST;
            return nullptr;
        }
        f = open_once(path.c_str(), o);
    }
    return f;
}
