// A user's maildrop: where the message of a mailbox index entry lies in its store, and the commit that
// removes the messages marked deleted and rewrites the index "%lx.box". Every caller holds the user's
// lock (open_mail_user with a locking mode).
//
// A mailbox file (storage kind 3) is rewritten through two fixed temporary names, so that a commit cut
// off at any point leaves either the old mailbox with the old index or the new one with the new index:
// "%x.tvt" (mailbox id) in the mailbox directory is the new mailbox, "%x.bxn" in the index directory its
// index. The new index exists complete before the new mailbox replaces the old one; maildrop_recover
// finishes or undoes what a broken commit left.
#pragma once

#include "core/config/mailusers.h"

#include <cstdint>
#include <string>
#include <vector>

struct MailUserRecord;

// Room of a reply buffer handed to maildrop_commit.
enum : size_t { MAILDROP_REPLY_SIZE = 512 };

// The files of an entry by its storage kind, the position as the number: kind 0 "%s%s/%lx.msg" (user
// directory, user name); 1 the data file and the command file of the UUCP job of that number; 2
// "%s%li.txt" and "%s%li.wrk"; 3 the user's mailbox file and no companion. 0 for kinds above 3 or
// without the store settings.
int maildrop_message_paths(const MailUserRecord* user, const MailboxIndexEntry& entry, std::string* message,
                           std::string* companion);

// Removes every entry marked deleted from its store and rewrites the user's mailbox index with the
// others (also when nothing was deleted, so that cleared unread bits reach the file); kind-3 positions
// are set to where the kept messages now lie. 1 when everything went; 0 when a removal failed: those
// entries lose their deleted mark and stay, and reply (when given, MAILDROP_REPLY_SIZE bytes) becomes
// "-ERR " with message 0 of section 6.
int maildrop_commit(int count, MailboxIndexEntry* entries, MailUserRecord* user, char* reply);

// What a commit cut off left of the user's maildrop, put right: the new mailbox and its index both in
// place, or both gone. 1 when something was left, else 0.
int maildrop_recover(const MailUserRecord* user);

// The byte range [start, end) of each kind-3 entry in a mailbox file of the given size: from its
// position to the next greater position of any kind-3 entry (deleted ones too), the last to the end
// of the file. Entries of other kinds get 0, 0.
void maildrop_mailbox_ranges(const MailboxIndexEntry* entries, int count, uint64_t file_size,
                             std::vector<uint64_t>* start, std::vector<uint64_t>* end);

// Test hook: called at each step of a kind-3 commit (1 new mailbox written, 2 new index written,
// 3 mailbox replaced, 4 index replaced).
void maildrop_set_commit_hook(void (*hook)(int step));
