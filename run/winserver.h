// WinServer access: the WinServer system's client library, bound once per run and retried at most
// every 300 seconds, and the per-thread log-in around work on "wc:\" paths. No such library exists on
// this platform: the default backend never binds, so every caller takes its "skip the work" path.
// tavw installs the stand-in store (winserver_store.h), which binds when its root is set.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/os/os.h" // is_winserver_path

// One entry of a directory search in the store, as the library reports it.
struct WinServerFindData {
    uint32_t attributes; // DOS attributes; 0 reads as normal
    uint64_t size;
    int64_t mtime; // last write, seconds since 1970
    char name[260];
};

// Access rights, share modes and dispositions of create_file, with the values the library takes.
enum : uint32_t {
    WS_GENERIC_READ = 0x80000000,
    WS_GENERIC_WRITE = 0x40000000,
    WS_APPEND_DATA = 0x00000004, // every write goes to the end
};
enum : uint32_t { WS_SHARE_READ = 1, WS_SHARE_WRITE = 2 };
enum : uint32_t {
    WS_CREATE_NEW = 1,
    WS_CREATE_ALWAYS = 2,
    WS_OPEN_EXISTING = 3,
    WS_OPEN_ALWAYS = 4,
    WS_TRUNCATE_EXISTING = 5,
};

// The library's 13 entry points, in their binding order, between the loader's own two; non-zero is
// success. A file handle is a descriptor of this system, as the library's handles are the system's
// own: the file layer writes, locks and truncates through it directly.
struct WinServerBackend {
    int (*load)();   // bind the library: 0 when it is missing
    void (*unload)();
    int (*server_connect)(const char* server);
    int (*create_context)();
    int (*delete_context)();
    int (*login_system)();
    int (*logout_user)();
    int (*create_file)(const char* path, uint32_t access, uint32_t share, uint32_t disposition); // -1: failed (errno)
    int (*read_file)(int handle, void* buffer, uint32_t size, uint32_t* got);
    int (*close_handle)(int handle);
    int (*delete_file)(const char* path);
    void* (*find_first_file)(const char* pattern, WinServerFindData* data); // null: nothing found
    int (*find_next_file)(void* search, WinServerFindData* data);
    int (*find_close)(void* search);
    int64_t (*set_file_pointer)(int handle, int64_t offset, int whence); // the new position, or -1
};

// Installs a backend (null: the default one, which never binds) and forgets any binding and attempt.
// It also registers the hooks through which the file layer and the directory search reach "wc:\"
// paths; while nothing is bound they fail, so such paths never fall back to local files.
void winserver_set_backend(const WinServerBackend* backend);
// The clock of the retry rule (null: time()).
void winserver_set_clock(time_t (*clock)());
const WinServerBackend* winserver_backend();

int winserver_in_use();
int winserver_load();
void winserver_unload();
int winserver_login();
void winserver_logout();
int winserver_connect_if_used(int flags);
void winserver_disconnect_if_used();
