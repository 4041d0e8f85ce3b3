// Ownership flags over O_EXCL creation, link(2) and open-file-description locks.
#include "core/file/flag.h"

#include "core/file/file.h"
#include "core/file/file_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes, reads, renews and removes flag files. flag_create refuses a name already taken, then
// makes the file plainly or under a private name with a lock; both ways end in take, which records
// the path and the device and inode of the new file. Touching and removing first compare that
// identity with what now stands at the path. A held flag keeps its lock through its open
// descriptor, and flag_remove_if_stale tries for the same lock to learn whether an owner is left.
bool lock_whole_file(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The file at path is the one whose identity is given.
bool same_file(const std::string& path, dev_t device, ino_t inode) {
    // lstat judges a symbolic link put at the name as itself, even when it points to the flag's
    // own file.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void take(OwnedFlag* flag, const std::string& path, int fd) {
    struct stat st = {};
    fstat(fd, &st);
    flag->path = path;
    flag->device = st.st_dev;
    flag->inode = st.st_ino;
}

// A null or empty text succeeds without a write; a partial write counts as a failure.
bool put_text(int fd, const char* text) {
    size_t n = text ? strlen(text) : 0;
    return n == 0 || write(fd, text, n) == ssize_t(n);
}

// No lock is taken here, so the unlocked rule would find such a flag stale while its owner lives;
// only the age rule suits it.
int create_plain(OwnedFlag* flag, const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    put_text(fd, text);
    take(flag, path, fd);
    flag->fd = fd;
    return 1;
}

int create_held(OwnedFlag* flag, const std::string& path, const char* text) {
    std::string temp = path + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    if (!lock_whole_file(fd) || !put_text(fd, text)) {
        // close and unlink may change errno, which callers read for the reason.
        int e = errno;
        close(fd);
        unlink(temp.c_str());
        errno = e;
        return 0;
    }
    // link fails with EEXIST when the name exists, where rename would replace the other owner's
    // file.
    int linked = link(temp.c_str(), path.c_str());
    int e = errno;
    unlink(temp.c_str());
    if (linked != 0) {
        close(fd);
        errno = e;
        return 0;
    }
    take(flag, path, fd);
    flag->fd = fd;
    return 1;
}

} // namespace

int flag_create(OwnedFlag* flag, const char* path, uint32_t options, const char* text) {
    if (flag_owned(flag)) return 1;
    // O_EXCL and link see only the exact name on a case-sensitive file system; variants are caught
    // here.
    if (file_name_taken(path)) {
        errno = EEXIST;
        return 0;
    }
    std::string where = path_for_creation(path);
    return (options & FLAG_HOLD) ? create_held(flag, where, text) : create_plain(flag, where, text);
}

std::string flag_text(const char* path) {
    std::string real = file_sys_path(path);
    // O_NONBLOCK keeps a FIFO at the name from blocking the open; the S_ISREG test then turns it
    // away.
    int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[256];
    struct stat st;
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, buffer, sizeof buffer - 1) : -1;
    close(fd);
    if (n <= 0) return "";
    std::string text(buffer, size_t(n));
    // Only the first line, and only what prints.
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    for (char& c : text)
        if ((unsigned char)c < 0x20 || (unsigned char)c == 0x7f) c = '?';
    return text;
}

int flag_owned(const OwnedFlag* flag) {
    return flag->path.empty() ? 0 : 1;
}

int flag_touch(OwnedFlag* flag) {
    if (!flag_owned(flag) || !same_file(flag->path, flag->device, flag->inode)) return 0;
    return futimens(flag->fd, nullptr) == 0 ? 1 : 0;
}

int flag_remove(OwnedFlag* flag) {
    if (!flag_owned(flag)) return 0;
    int removed = 0;
    if (same_file(flag->path, flag->device, flag->inode)) removed = unlink(flag->path.c_str()) == 0 ? 1 : 0;
    // The lock goes only after the name: until then nobody can take the flag for stale.
    if (flag->fd >= 0) close(flag->fd);
    flag->fd = -1;
    // Ownership ends even when the file was not removed, so a second call returns 0.
    flag->path.clear();
    return removed;
}

int flag_present(const char* path) {
    return file_name_taken(path);
}

int flag_remove_if_stale(const char* path, int rule, uint32_t max_age) {
    // A write lock needs a descriptor open for writing, hence O_RDWR.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    bool stale = fstat(fd, &st) == 0;
    if (stale && rule == FLAG_STALE_UNLOCKED) stale = lock_whole_file(fd);
    // Strictly older: with max_age 60, an age of 60 seconds is live and 61 is stale.
    if (stale && rule == FLAG_STALE_OLDER) stale = time(nullptr) - st.st_mtime > time_t(max_age);
    // Still the file that was judged: a flag made afresh under the name meanwhile is not touched.
    if (stale) stale = same_file(path, st.st_dev, st.st_ino) && unlink(path) == 0;
    close(fd);
    return stale ? 1 : 0;
}

int flag_signal(const char* path) {
    std::string where = path_for_creation(path);
    int fd = open(where.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    // Set after close, which could otherwise overwrite it.
    if (!regular) errno = EINVAL;
    return regular ? 1 : 0;
}
