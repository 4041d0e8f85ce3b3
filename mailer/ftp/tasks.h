// The FTP transport (kind 3): a poll fetches the node's mail, a send stores its queued files, each by
// a script that the node supplies or that is made from its FTP settings.
#pragma once

#include "core/config/nodes.h"
#include "mailer/ftp/script.h"

#include <string>

struct QueueEntry;

// The node's own script lines (custom_script), else the generated script ending in "get *" or "put".
std::string ftp_task_script(NodeTransportRecord& side, bool send, uint32_t stale_flag_hours);

// The transfer settings of the general configuration (stale flags, flag waits, resume, size limit,
// keeping remote and local files), as the tasks hand them to their scripts.
FtpScriptContext ftp_task_options_from_config();

// Each runs one task on the kept connection of the kind slot (made when *kept is null and left there
// for the next task). The options fill the context's transfer settings.
void ftp_receive_node(NodeRecord* node, FtpConnection** kept, void* window, const FtpScriptContext& options);
// The outcome given to the entry and those of the same destination; a run without a put, or one
// that could not log in, keeps every file queued (outcome 1). entry null: a "SCRIPT" task (the queue
// is not touched).
int ftp_send_entry(QueueEntry* entry, NodeRecord* node, FtpConnection** kept, void* window,
                   const FtpScriptContext& options);

// A script named on the command line (option r): no log-in of its own, the queue untouched.
void ftp_run_script_task(const char* script, FtpConnection** kept, void* window, const FtpScriptContext& options);
