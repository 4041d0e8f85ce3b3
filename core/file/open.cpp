// file_open: the open mode language, sharing through flock, and the free-name search of "u".
#include "core/file/file.h"
#include "core/file/file_internal.h"
#include "core/file/unique.h"
#include "core/os/os.h"
#include "core/os/wildcard.h"

#include <atomic>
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

std::atomic<const WinServerFileHooks*> winserver_hooks{nullptr};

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

// The record around a handle: the buffer, and the position at the end for "a".
BufferedFile* make_file(int fd, const OpenMode& o, bool append, const WinServerFileHooks* winserver) {
    BufferedFile* f = new (std::nothrow) BufferedFile{};
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    f->handle = fd;
    f->append = append;
    if (o.buffered) {
        f->base = new (std::nothrow) uint8_t[o.buffer_size + 1];
        if (!f->base) {
            delete f;
            errno = ENOMEM;
            return nullptr;
        }
        f->size = o.buffer_size;
        f->position = f->base + 1;
        f->flags = FILE_BUFFERED;
    }
    if (winserver) f->flags |= FILE_WINSERVER;
    if (o.at_end) {
        int64_t end = winserver ? winserver->seek(fd, 0, SEEK_END) : int64_t(lseek(fd, 0, SEEK_END));
        if (end >= 0) f->handle_position = end;
    }
    return f;
}

// A file of the WinServer store: the hooks open it by the path as given (backslashes and all); "u"
// asks for a new name, as "n" does.
BufferedFile* open_winserver(const char* path, const OpenMode& o) {
    const WinServerFileHooks* h = winserver_hooks.load();
    if (!h) {
        errno = ENOSYS;
        return nullptr;
    }
    int access = o.access;
    bool append = false;
    if (access == 0 && o.at_end) {
        access = WINSERVER_WRITE | WINSERVER_APPEND; // "a" alone appends, as on local files
        append = true;
    }
    char creation = o.creation == 'u' ? 'n' : o.creation;
    int fd = h->open(path, access, o.share, creation);
    if (fd < 0) return nullptr;
    BufferedFile* f = make_file(fd, o, append, h);
    if (!f) {
        int e = errno;
        h->close(fd);
        errno = e;
    }
    return f;
}

// One attempt under the given name. errno tells why it failed; EEXIST means the name is taken.
BufferedFile* open_once(const char* path, const OpenMode& o) {
    if (is_winserver_path(path)) return open_winserver(path, o);
    std::string sys = file_sys_path(path);
    bool exclusive_create = o.creation == 'n' || o.creation == 'u';
    if (exclusive_create && path_exists(sys)) {
        errno = EEXIST; // the name or a case variant of it is taken
        return nullptr;
    }
    // Never blocks on a FIFO someone put where a file is expected; cleared again for the file.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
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

    // A directory is no file to read or write, as on Windows; nor is a FIFO, a socket or a device
    // (a device only written to, as /dev/null, is).
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !(S_ISCHR(st.st_mode) && (flags & O_ACCMODE) == O_WRONLY)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

    BufferedFile* f = make_file(fd, o, append, nullptr);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

} // namespace

void file_set_winserver_hooks(const WinServerFileHooks* hooks) {
    winserver_hooks.store(hooks);
}

const WinServerFileHooks* file_winserver_hooks() {
    return winserver_hooks.load();
}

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
    UniqueNameSequence names;
    while (!f && errno == EEXIST) {
        if (!unique_name_next(&names, path)) {
            errno = EEXIST;
            return nullptr;
        }
        f = open_once(path.c_str(), o);
    }
    return f;
}
