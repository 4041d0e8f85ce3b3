// The task lists of the poll and send phases built from the configuration and the queue, and the
// transports' task routines the phase tables start.
#pragma once

#include "run/tasks.h"

// Limits and tables of the two phases from the configuration.
TaskLimits task_poll_limits();
TaskLimits task_send_limits();
extern TaskHandlerTables g_poll_tables;
extern TaskHandlerTables g_send_tables;

void build_poll_tasks(uint32_t poll_mask);
void build_send_tasks(uint32_t flags, char** script_names);

void task_cleanup_ftp(void* connection);
void task_cleanup_smtp(void* connection);
// The FTP transport's thread routines: a poll (argument: node index) and a send (argument: QueueEntry*).
void ftp_receive_task(void* start);
void ftp_send_task(void* start);
// The directory link's: a poll (argument: node index) and a send (argument: QueueEntry*).
void dirlink_receive_task(void* start);
void dirlink_send_task(void* start);
void task_cleanup_news(void* connection);
