// The mail pickup task (poll kind 2): one account's messages through its reader, then the joined
// "*.in" messages of the queue directory; the netmail the decoders write may be collected in one
// packet that is moved into the inbound at the end.
#pragma once

#include "core/log/history.h"
#include "mail/pickup/pickup.h"

#include <cstddef>
#include <string>

// One sender's history record of the pickup; the context's history is a list of these (newest
// first), allocated with new by the decoder. The task writes each to the session history and frees it.
struct PickupHistory {
    HistoryRecord record;
    PickupHistory* next = nullptr;
};

// The thread routine: the start record's argument is the account index.
void mail_pickup_task(void* start_record);
// The task without its thread: the account's pickup, with the window slot (null: none) of its line.
// 1 when the account exists.
int pickup_run_account(size_t account, void** window_slot, int line);
// The reader of a directory of one-message files: every file of the pattern (archive or normal
// attribute) in name order goes to the dispatch; consumed files are deleted while their exclusive
// open is still held (unless the keep option is on). label: the main message logged first.
void pickup_directory_files(PickupContext* context, const char* directory, const char* pattern, int label);

// What the task tells the program above it: that files or netmail arrived (the cycle's send loop runs
// again). Null: nothing.
struct PickupTaskHooks {
    void (*files_arrived)();
};
void pickup_set_task_hooks(const PickupTaskHooks* hooks);

// At start: collection packets a crash left in the work directory are cut back to their last whole
// message, ended and moved into the inbound. Returns the number moved.
int pickup_recover_packets();
