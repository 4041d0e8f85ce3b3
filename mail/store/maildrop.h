// The maildrop commit: the messages of a user's mailbox index that are marked deleted leave their
// store, and the index is rewritten with the others. Every caller holds the user's lock (open_mail_user
// with a locking mode): the POP3 server after QUIT, mailbox expiry, the own-mailbox pickup. A mailbox
// file (kind 3) is compacted through the fixed temporary names of mail/users/maildrop.h, so that a
// commit cut off anywhere leaves the old or the new maildrop whole.
#pragma once

#include "core/config/mailusers.h"
#include "mail/users/maildrop.h"

#include <cstddef>

struct MailUserRecord;

// Room of a reply buffer handed to maildrop_commit.
enum : size_t { MAILDROP_REPLY_SIZE = 512 };

// Removes every entry marked deleted from its store (kinds 0-2 their files, kind 3 its byte range of
// the mailbox file) and rewrites the user's mailbox index with the others, also when nothing was
// deleted, so that cleared unread bits reach the file; kind-3 positions are set to where the kept
// messages now lie. 1 when everything went; 0 when a removal failed: those entries lose their deleted
// mark and stay, and reply (when given, MAILDROP_REPLY_SIZE bytes) becomes "-ERR " with message 0 of
// section 6.
int maildrop_commit(int count, MailboxIndexEntry* entries, MailUserRecord* user, char* reply);

// Test hook: called at each step of a kind-3 commit (1 new mailbox written, 2 new index written,
// 3 mailbox replaced, 4 index replaced).
void maildrop_set_commit_hook(void (*hook)(int step));
