// The directory that queueing puts before a file name without a directory part. The outbound scanners
// set it to the directory they scan, the gateway to the directory of the packet whose message it
// converts; each clears it afterwards. It belongs to the thread that set it, so that files queued at the
// same time by another thread are never taken from the scanned directory.
#pragma once

#include <string>

// Null or an empty text clears it.
void queue_set_bare_name_dir(const char* dir);
void queue_clear_bare_name_dir();
// Null when none is set.
const char* queue_bare_name_dir();
// name with the directory in front when it has no directory part and one is set.
std::string queue_bare_name_path(const char* name);
