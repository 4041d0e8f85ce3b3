// The calling side of binkp: the poll and send tasks of the task runner (kinds 8 and 4) and the call
// they make through binkp_call.
#pragma once

#include "mailer/binkp/binkp.h"
#include "mailer/binkp/record.h"

struct ConsoleWindow;
struct NodeRecord;
struct QueueEntry;

// The session window of a task line: rows 2-18, hotkey the digit "1" plus the line number, group 1,
// separators in rows 3, 7 and 11, the status lines scrolling from row 12. Made and kept in the slot
// when it keeps none; null without a slot.
ConsoleWindow* binkp_session_window_open(void** slot, int line);
// A line of at most 75 columns at the foot of the window's status region, the older ones scrolled up.
void binkp_status_line(ConsoleWindow* window, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The task routines (kinds 4 and 8): given a ThreadStartRecord.
void binkp_send_thread(void* start);
void binkp_poll_thread(void* start);

// Calls a node: connects to its host list (default port 24554, a host may carry ":port") and runs
// the session. password "-" or empty for none; entry may be null. Returns 1 when a session ran.
int binkp_call(void* window, const NodeBinkpSettings& settings, const char* password, NodeRecord* node,
               QueueEntry* entry, BinkpResult* result = nullptr);
