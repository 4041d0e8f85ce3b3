// WinServer access: the WinServer system's client library, bound once per run and retried at most
// every 300 seconds, and the per-thread log-in around work on "wc:\" paths. No such library exists on
// this platform: the default backend never binds, so every caller takes its "skip the work" path;
// tests install a backend of their own.
#pragma once

#include <cstdint>
#include <ctime>

// The library's 13 entry points, in their binding order; non-zero is success.
struct WinServerBackend {
    int (*load)();   // bind the library: 0 when it is missing
    void (*unload)();
    int (*server_connect)(const char* server);
    int (*create_context)();
    int (*delete_context)();
    int (*login_system)();
    int (*logout_user)();
    void* (*create_file)(const char* path, uint32_t access, uint32_t share, uint32_t disposition);
    int (*read_file)(void* handle, void* buffer, uint32_t size, uint32_t* got);
    int (*close_handle)(void* handle);
    int (*delete_file)(const char* path);
    void* (*find_first_file)(const char* pattern, char* name, size_t name_size);
    int (*find_next_file)(void* search, char* name, size_t name_size);
    int (*find_close)(void* search);
    int64_t (*set_file_pointer)(void* handle, int64_t offset, int whence);
};

// Installs a backend (null: the default one, which never binds) and forgets any binding and attempt.
void winserver_set_backend(const WinServerBackend* backend);
// The clock of the retry rule (null: time()).
void winserver_set_clock(time_t (*clock)());
const WinServerBackend* winserver_backend();

int is_winserver_path(const char* path);
int winserver_in_use();
int winserver_load();
void winserver_unload();
int winserver_login();
void winserver_logout();
int winserver_connect_if_used(int flags);
void winserver_disconnect_if_used();
