// Path-level operations: rename without replacing, atomic replace, move-or-copy, delete, file
// times and DOS-safe names.
#include "core/file/file.h"
#include "core/file/file_internal.h"
#include "core/file/unique.h"
#include "core/os/os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// rename that never replaces; link + unlink where the file system lacks RENAME_NOREPLACE.
bool rename_noreplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    if (unlink(from.c_str()) != 0) {
        unlink(to.c_str());
        return false;
    }
    return true;
}

void sync_directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

void file_sync_parent(const char* path) {
    sync_directory_of(file_sys_path(path));
}

int file_rename(const char* old_path, const char* new_path) {
    // The WinServer store moves no files: a move there is a copy and a delete (file_move_or_copy).
    if (is_winserver_path(old_path) || is_winserver_path(new_path)) return 0;
    std::string from = file_sys_path(old_path);
    std::string taken = file_sys_path(new_path);
    std::string to = path_for_creation(new_path);
    // The target's name (or a case variant of it) is taken, unless it is the source itself and
    // only the spelling changes.
    if (path_exists(taken) && !(same_file(from, taken) && taken != to)) return 0;
    return rename_noreplace(from, to) ? 1 : 0;
}

int file_replace(const char* source, const char* target) {
    if (is_winserver_path(source) || is_winserver_path(target)) return 0;
    std::string from = file_sys_path(source);
    std::string to = file_sys_path(target);
    return rename(from.c_str(), to.c_str()) == 0 ? 1 : 0;
}

int file_write_temp(const char* path, const char* temp, const void* data, size_t size, int mode) {
    if (is_winserver_path(path) || is_winserver_path(temp)) return 0;
    std::string tmp = path_for_creation(temp);
    if (mode < 0 && path_holds_secrets(path)) mode = 0600;
    // A left-over of an interrupted earlier write goes first: the new temporary file is our own, made
    // with its final permissions, so a file holding passwords is never readable by others.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode < 0 ? 0666 : mode);
    if (fd < 0) return 0;
    bool ok = mode < 0 || fchmod(fd, mode_t(mode)) == 0;
    if (ok && !fd_write_all(fd, data, size)) ok = false;
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok ? 1 : 0;
}

int file_commit_temp(const char* temp, const char* path) {
    std::string tmp = path_for_creation(temp);
    std::string to = file_sys_path(path);
    if (rename(tmp.c_str(), to.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    sync_directory_of(to);
    return 1;
}

int file_replace_contents(const char* path, const char* temp, const void* data, size_t size, int mode) {
    return file_write_temp(path, temp, data, size, mode) && file_commit_temp(temp, path);
}

int file_rename_unique(const char* source, std::string& destination) {
    UniqueNameSequence names;
    for (;;) {
        if (file_rename(source, destination.c_str())) return 1;
        if (!path_exists(file_sys_path(destination.c_str())) || !unique_name_next(&names, destination)) return 0;
    }
}

int file_move_or_copy(const char* source, std::string& destination) {
    std::string wanted = destination;
    if (file_rename_unique(source, destination)) return 1;
    destination = wanted;
    BufferedFile* in = file_open(source, "rCs");
    if (!in) return 0;
    // The copy is made under a temporary name in the target's directory and synced before it gets its
    // name: a reader of that directory (a tosser) never takes a half file. The WinServer store names
    // no temporary files: there the copy is made under the free name itself.
    bool store = is_winserver_path(destination.c_str());
    std::string temp;
    std::string directory = destination.substr(0, path_name_offset(destination));
    if (!store && make_temp_name(temp, directory.c_str()) < 0) {
        file_close(in);
        return 0;
    }
    BufferedFile* out = store ? file_open(destination, "wuCs") : file_open(temp.c_str(), "wcCs");
    if (!out) {
        file_close(in);
        if (!store) file_delete(temp.c_str());
        return 0;
    }
    static const size_t PIECE = 8192;
    uint8_t piece[PIECE];
    bool complete = true;
    for (;;) {
        size_t got = file_read(piece, 1, PIECE, in);
        if (got == 0) break;
        if (file_write(piece, 1, got, out) != got) {
            complete = false;
            break;
        }
    }
    bool read_error = !file_at_end(in);
    file_close(in);
    if (!store && file_sync(out) != 0) complete = false;
    if (file_close(out) != 0 || read_error) complete = false;
    if (complete && !store) complete = file_rename_unique(temp.c_str(), destination);
    if (!complete) {
        // Leave no partial copy behind: a retry would only add another.
        file_delete(store ? destination.c_str() : temp.c_str());
        return 0;
    }
    if (!store) sync_directory_of(file_sys_path(destination.c_str()));
    return file_delete(source) ? 1 : 2;
}

int file_delete(const char* path) {
    if (is_winserver_path(path)) {
        const WinServerFileHooks* h = file_winserver_hooks();
        return h && h->remove(path) ? 1 : 0;
    }
    std::string p = file_sys_path(path);
    return unlink(p.c_str()) == 0 ? 1 : 0;
}

int file_set_dos_time(const char* path, uint16_t dos_date, uint16_t dos_time) {
    if (dos_date == 0 && dos_time == 0) return 1;
    if (is_winserver_path(path)) return 0;
    struct tm tm {};
    tm.tm_year = (dos_date >> 9) + 80;
    tm.tm_mon = ((dos_date >> 5) & 15) - 1;
    tm.tm_mday = dos_date & 31;
    tm.tm_hour = dos_time >> 11;
    tm.tm_min = (dos_time >> 5) & 63;
    tm.tm_sec = (dos_time & 31) * 2;
    tm.tm_isdst = -1;
    // The DOS fields are local time, as the directory search reports them.
    time_t t = mktime(&tm);
    if (t == time_t(-1)) return 0;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = t;
    times[1].tv_nsec = 0;
    std::string p = file_sys_path(path);
    return utimensat(AT_FDCWD, p.c_str(), times, 0) == 0 ? 1 : 0;
}

void make_dos_safe_name(std::string& path) {
    size_t start = path_name_offset(path);
    std::string name = path.substr(start);
    std::string out;
    for (size_t i = 0; i < name.size() && name[i] != '.' && out.size() < 8; i++) {
        char c = name[i];
        out += strchr(":*<>\\/", c) ? '_' : c;
    }
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        for (size_t i = dot; i < name.size() && out.size() < 12; i++)
            out += name[i];
    path.replace(start, std::string::npos, out);
}

int file_set_time(const char* path, time_t t) {
    if (t == 0) return 1;
    uint16_t dos_date, dos_time;
    time_to_dos(t, &dos_date, &dos_time);
    return file_set_dos_time(path, dos_date, dos_time);
}
