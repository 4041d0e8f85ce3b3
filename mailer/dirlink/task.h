// The directory link's send task: the files queued for a node go into the node's outbound directory.
#pragma once

#include "mailer/dirlink/dirlink.h"

struct QueueEntry;

// The general settings the tasks work with; the program sets them at every configuration load.
extern DirLinkOptions dirlink_options;

// Sends the entry (and the entries marked as going to the same destination after it) into the node's
// outbound directory, holding the node's busy flags; the FTP server's run (ftp_run) takes the files
// whatever their holds and marks. Returns the bytes sent; 0 also when the other side was busy.
uint64_t dirlink_send_entry(QueueEntry* entry, const DirLinkOptions& options, bool ftp_run);

// Thread routine of the task runner: the argument is the entry; ends the task.
void dirlink_send_task(void* start_record);
