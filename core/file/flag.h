// Ownership flags: a file whose presence says "this is mine" ("tavbusy.0", the instance marker "tavup.%x",
// the node busy flags). A flag is made exclusively, a name that differs only in ASCII case counting as
// taken, so that a flag someone else holds is never adopted; it is removed only by its owner, and only while
// the file at its name is still the one the owner made. A flag whose owner has gone is stale, by one of the
// rules below, and may then be removed by anyone.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

enum : uint32_t {
    // Keep a descriptor open while owned, holding an open-file-description lock on the whole file. The flag
    // is made under a private name, locked, then linked to its name: it is locked from the moment it can be
    // seen, so "unlocked" always means "its owner has gone".
    FLAG_HOLD = 0x01,
};

// The stale rules.
enum : int {
    FLAG_STALE_UNLOCKED = 1, // nobody holds the lock that FLAG_HOLD takes
    FLAG_STALE_OLDER = 2,    // last made or touched more than max_age seconds ago
};

// One flag this process may own. Used by one thread at a time (the owner serialises).
struct OwnedFlag {
    std::string path; // the name as made; empty while not owned
    int fd = -1;      // open while owned, so that the file's identity cannot pass to another file
    dev_t device = 0; // the file that was made, so that only it is ever removed
    ino_t inode = 0;
};

// 1 when the flag is now owned (or already was); 0 when it is taken (errno EEXIST) or cannot be made.
// A text given (the owner's name) is in the file before anyone can see it.
int flag_create(OwnedFlag* flag, const char* path, uint32_t options, const char* text = nullptr);
// The text of the flag at path (at most 255 bytes), or "" when it has none or cannot be read.
std::string flag_text(const char* path);
// 1 while owned.
int flag_owned(const OwnedFlag* flag);
// Renews the time of an owned flag: 1 on success.
int flag_touch(OwnedFlag* flag);
// Removes an owned flag and lets go of it: 1 when the file was removed. A file at the name that is not the
// one made here (the flag was removed and made again by someone else) is left alone.
int flag_remove(OwnedFlag* flag);
// 1 when a flag of this name, or of a case variant of it, exists.
int flag_present(const char* path);
// Removes the flag at path (its exact name, as a directory search returned it) when it is stale by rule:
// 1 removed, 0 live, missing or not readable (counted as live).
int flag_remove_if_stale(const char* path, int rule, uint32_t max_age);

// A flag that tells something rather than owning it ("sleeping.tav", the arrived flags): an empty file
// made at path unless a regular file stands there already, which is left as it is (never cut). A
// symbolic link at the name is never followed (errno ELOOP), nor is anything but a regular file taken
// (EINVAL). 1 when the flag stands, 0 when not.
int flag_signal(const char* path);
