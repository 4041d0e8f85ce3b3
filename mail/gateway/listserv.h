// The list server's two doors the gateway knocks at: a posting to a gateway mailing list, and the
// commands sent to the list server's address. The list server itself is not built yet.
#pragma once

struct MailingList;

// 0 when the posting was distributed; anything else: the caller keeps the mail.
int listserv_distribute_post(const char* sender, MailingList* list, const char* file);
// 0 when the commands were carried out; anything else: the caller keeps the mail.
int listserv_process_commands(const char* sender, const char* file, const char* entry_name);
