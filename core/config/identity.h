// Which file a configuration file was: tavw writes some of them in place (user counters, log-in times)
// while tavcfg holds them, and a file replaced since is another inode, a file written in place has
// another size or time.
#pragma once

#include <cstdint>

struct ConfigFileIdentity {
    bool present = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const ConfigFileIdentity&) const = default;
};
// Of an open descriptor; of the file of the home directory now (not present when missing).
ConfigFileIdentity config_handle_identity(int fd);
ConfigFileIdentity config_home_file_identity(const char* name);
