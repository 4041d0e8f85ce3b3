// Stand-ins for what later work builds on the mail and news side (see standins.cpp): each has its
// final signature and does only what its callers need to run.
#pragma once

// The send task of e-mail queue entries (kind 2) until the mail sender exists: the entry's gated mail
// by one SMTP dialogue, the task's argument being the QueueEntry.
void mailfile_send_task(void* start_record);
