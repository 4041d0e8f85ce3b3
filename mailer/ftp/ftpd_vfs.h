// The FTP server's virtual file system: a user sees a tree of virtual directories built from the
// mounts of the user's directory set; every path a client names is mapped to a pair of real and
// virtual path, and the user's directory entries give the rights on a virtual path.
#pragma once

#include "core/config/ftpusers.h"
#include "core/os/os.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FtpUser;

// A mount: the real path (a directory ending with "/", or a single file), expanded once when the
// set is loaded, and the virtual path it is shown as (beginning with "/").
struct FtpMount {
    std::string real;
    std::string virt;
};

// A session's mount table: the set's header and its mounts.
struct FtpDirSet {
    FtpDirSetRecord head;
    std::vector<FtpMount> mounts;
};

enum : size_t { FTP_PATH_HALF = 1024 };

// The real path in the first half, the virtual in the second. A directory's real path ends with "/"
// and its virtual path with "/"; a file's end with neither. A virtual directory that exists only as
// the parent of mount points has an empty real path.
struct FtpPathBuffer {
    char real[FTP_PATH_HALF];
    char virt[FTP_PATH_HALF];
};
static_assert(sizeof(FtpPathBuffer) == 2048, "the path pair is one 2048-byte buffer");

// Number of leading characters equal in both (case matters).
size_t ftpd_common_prefix(const char* a, const char* b);

// The k-th mapping (from 0) of the client's path among the mounts that can show it, starting from the
// current directory (or "/" when none). Null when there is none; the caller deletes the result.
// The client's part is joined to a mount's real path as it stands: it is never expanded, and a name
// "." or ".." can never reach the real path. A symbolic link below a mount that leads out of it gives
// no result (reads, listings and directory changes all map through here).
FtpPathBuffer* ftpd_map_path(const char* path, const FtpPathBuffer* current, const FtpDirSet& mounts, int k);
FtpPathBuffer* ftpd_resolve_path(const char* path, const FtpPathBuffer* current, const FtpDirSet& mounts);
bool ftpd_path_is_directory(const FtpPathBuffer& buffer);
// For a file written under name in the mapped directory dir: true when nothing of that name exists
// yet, or when it maps like any other path (a symbolic link only when it stays inside its mount);
// false for a link that leads out of the mount or to nothing, which opening the name would follow.
bool ftpd_write_target_inside(const FtpPathBuffer& dir, const char* name, const FtpDirSet& mounts);

// The wanted rights (FTP_RIGHT_*) the user has on the virtual path: the longest directory entry that
// is a prefix of the path (case matters), or a pattern entry matching the whole path, whose "*"
// spans directories ("/pub/*.txt" also grants "/pub/a/b.txt").
uint8_t ftpd_user_rights(const FtpUser* user, const char* virt, uint8_t wanted);

// One listing of a virtual directory: the names the mounts offer first, then each mapping's real
// directory, every name once (the first mapping that has it wins).
struct FtpDirSearch {
    const FtpDirSet* mounts = nullptr;
    FtpPathBuffer* dir = nullptr; // the mapping being listed
    FtpPathBuffer base{};         // the current directory the request was resolved from
    bool has_base = false;
    FindRecord find{};
    bool find_open = false;
    std::string pattern;
    std::string dir_part;
    int mapping = 0;                  // index of the mapping being searched
    std::vector<std::string> earlier; // real directories of the mappings already searched
    std::vector<std::string> offered; // names offered by mounts
    char name[256] = {};
    bool is_directory = false;
    int cursor = -2; // -2 ".", -1 "..", then the mount index
};

// 0 with the first entry in search->name, 1 when the request's directory is no directory or nothing
// matches. The search must be closed either way.
int ftpd_vdir_first(const char* request, const FtpPathBuffer* current, const FtpDirSet& mounts,
                    FtpDirSearch* search);
int ftpd_vdir_next(FtpDirSearch* search);
void ftpd_vdir_close(FtpDirSearch* search);
