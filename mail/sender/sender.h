// The files-by-e-mail sender: the send task of e-mail nodes. For the entries of one destination it
// encodes every queued file into a temporary text, cuts the text into mails and hands each mail to
// the delivery channel of the node's account (mail/transport). A file counts as sent only once the
// channel has taken the end of its last mail; the SMTP session stays in the task's kind slot for the
// next task of the phase.
#pragma once

#include "mail/smtp/smtp.h"

#include <cstdint>
#include <string>
#include <vector>

struct MailChannel;
struct MailFileSender;
struct QueueEntry;
struct QueueRecord;

// The thread routine of send kind 2: the argument is the first QueueEntry of the task.
void mailfile_send_task(void* start_record);

// Test seams of the task: the connect steps of the SMTP and POP3 clients (null: the sockets).
struct MailFileTaskSeams {
    SmtpConnectFunction smtp_connect;
    SmtpConnectFunction pop3_connect;
};
void mailfile_set_seams(const MailFileTaskSeams* seams);

// The task's work without its thread: the entries from the first one on while they go to the same
// destination. window_slot and line as the task runner hands them (null: no window); kept_session the
// kind slot's connection field (null: a session of the call's own). Returns the number of entries
// served.
int mailfile_send_entries(QueueEntry* first, void** window_slot, int line, void** kept_session);

// The four steps that queue_send_entry calls around each file (the window is the task's):
// 0 go on, 1 skip the file.
int mailfile_prepare(void* window, QueueRecord* file, MailFileSender* sender);
// After the file's data: 0 sent, 1 given up earlier or no recipient taken, 2 failed.
int mailfile_deliver_parts(void* window, QueueRecord* file, MailFileSender* sender);
// After a failure (failed set): the temporary text goes, a held join is given up.
void mailfile_close_part(int failed, QueueRecord* file, MailFileSender* sender);

// The further recipients of the file: for a multi-destination entry the destinations whose current
// part is not yet sent (the first of them replaces the To address, written to *to), else the
// entry's text records.
std::vector<std::string> mailfile_recipients(QueueEntry* entry, QueueRecord* file, std::string* to);
