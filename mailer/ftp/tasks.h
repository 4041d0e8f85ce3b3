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

// The task window of a task line: made when the slot keeps none (rows 2-18, hotkey the digit "1" plus
// the line number, group 1, separators in rows 3 and 7, the script lines scrolling in rows 8-16), else
// the one kept. Null without a slot. The title (main message title_message with "%s (%s)" of the host
// and the node's address) goes into row 2; the rest is cleared for this task.
struct ConsoleWindow;
ConsoleWindow* ftp_task_window(void** slot, int line);
void ftp_task_window_title(ConsoleWindow* window, uint32_t title_message, const char* host,
                           const char* address);

// Each runs one task on the kept connection of the kind slot (made when *kept is null and left there
// for the next task). The options fill the context's transfer settings. With a window slot (the task
// line's, while the console screen is on) the task shows itself in the line's window and the operator
// can end it with Alt+T.
void ftp_receive_node(NodeRecord* node, FtpConnection** kept, void** window_slot,
                      const FtpScriptContext& options, int line = 0);
// The outcome given to the entry and those of the same destination; a run without a put, or one
// that could not log in, keeps every file queued (outcome 1). entry null: a "SCRIPT" task (the queue
// is not touched).
int ftp_send_entry(QueueEntry* entry, NodeRecord* node, FtpConnection** kept, void** window_slot,
                   const FtpScriptContext& options, int line = 0);

// A script named on the command line (option r): no log-in of its own, the queue untouched.
void ftp_run_script_task(const char* script, FtpConnection** kept, void** window_slot,
                         const FtpScriptContext& options, int line = 0);
