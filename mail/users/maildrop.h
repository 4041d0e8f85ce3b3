// What every locking open of a mail user needs of its maildrop: a mailbox file (storage kind 3) is
// rewritten through two fixed temporary names, so that a commit cut off at any point leaves either the
// old mailbox with the old index or the new one with the new index: "%x.tvt" (mailbox id) in the
// mailbox directory is the new mailbox, "%x.bxn" in the index directory its index, written whole before
// the new mailbox replaces the old one. maildrop_recover finishes or undoes what a broken commit left;
// the commit itself is the store's (mail/store/maildrop.h).
#pragma once

#include "core/config/mailusers.h"

#include <cstdint>
#include <string>
#include <vector>

struct MailUserRecord;

struct MaildropPaths {
    std::string index;         // "%x.box" in the index directory
    std::string pending_index; // "%x.bxn": the index of a new mailbox not yet in place
    std::string temp_index;    // "%x.bxt": a plain index rewrite's temporary file
    std::string mailbox;       // the user's mailbox file
    std::string temp_mailbox;  // "%x.tvt": the new mailbox being written
};
// False without the store settings.
bool maildrop_paths(const MailUserRecord* user, MaildropPaths* out);

// What a commit cut off left of the user's maildrop, put right: the new mailbox and its index both in
// place, or both gone. 1 when something was left, else 0. open_mail_user runs it for the locking modes.
int maildrop_recover(const MailUserRecord* user);

// The byte range [start, end) of each kind-3 entry in a mailbox file of the given size: from its
// position to the next greater position of any kind-3 entry (deleted ones too), the last to the end
// of the file. Entries of other kinds get 0, 0.
void maildrop_mailbox_ranges(const MailboxIndexEntry* entries, int count, uint64_t file_size,
                             std::vector<uint64_t>* start, std::vector<uint64_t>* end);
