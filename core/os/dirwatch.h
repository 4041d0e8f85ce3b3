// A directory watch: a wake is notified whenever an entry of the directory is made, removed, renamed or
// touched, so that a thread polling for flag files there looks again at once. The polls stay as they are:
// the watch only ends their waits early, and where it cannot be had they alone serve.
#pragma once

#include <cstdint>

struct Wake;
struct DirWatch;

// Null when the directory cannot be watched.
DirWatch* dir_watch_start(const char* directory, Wake* wake);
// Ends the watch and frees it; null does nothing.
void dir_watch_stop(DirWatch* watch);
// How many times the directory changed so far: a waiter that shares its wake with others looks at its
// files only when this moved. A change made before the call is always counted.
uint64_t dir_watch_changes(DirWatch* watch);
