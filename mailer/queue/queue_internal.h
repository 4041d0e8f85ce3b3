// Pieces shared by the queue's source files, and the seam through which tests stop a process at a
// chosen point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QueueHooks;

// Points at which a test may end the process (a forked child killed with SIGKILL).
enum QueueTestPoint : int {
    QUEUE_POINT_APPENDED,        // a record is written and flushed but not yet linked into its chain
    QUEUE_POINT_COMPACT_WRITTEN, // the new index is in its temporary file, synced, not yet renamed
    QUEUE_POINT_ID_HANDED_OUT,   // an id is about to be returned ("queue.no" already covers it)
    QUEUE_POINT_INDEX_RESERVED,  // an index slot is written in "queue.idx"
    QUEUE_POINT_FLUSH_STEP,      // the flush took the list, emptied "rescan.q", or deleted one .tq
};
using QueueTestHook = void (*)(QueueTestPoint point);
void queue_set_test_hook(QueueTestHook hook);
void queue_test_point(QueueTestPoint point);

const QueueHooks& queue_hooks();
// Empties the list without freeing its entries (the flush takes them all under the list lock).
void queue_list_clear();

// "%s%s" of the queue directory (which ends with "/") and a name.
std::string queue_dir_path(const char* name);
// The one durable rewrite of a bookkeeping file: the data into temp, fsync, rename over path, fsync
// of the directory. 1 on success; on failure the old file stays and temp is removed. A test point,
// when given, is passed between the sync and the rename.
int queue_replace_file(const char* path, const char* temp, const void* data, size_t size,
                       int test_point = -1);
// Deletes a file, 5 attempts 100 ms apart; 1 when it is gone.
int queue_delete_retrying(const char* path);
