// The local mailbox stores: a spooled message written into a user's mailbox in one of the four storage
// kinds, its entry appended to the user's mailbox index "%lx.box", and the reading side that the POP3
// server, the finger responder and the own-mailbox pickup open stored messages through.
//
// Kinds: 0 one file "%lx.msg" per message in a directory per user; 1 a UUCP job ("rmail" to the
// recipient) in the UUCP spool; 2 numbered files "%li.txt" with a "%li.wrk" envelope; 3 one mailbox file
// per user, appended (mbox, locked with fcntl and a dotlock as Debian's MTAs do). Every stored message
// begins with its mbox "From " line.
#pragma once

#include "core/config/mailusers.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct BufferedFile;
struct MailUserRecord;
struct MailStoreSettings;

enum : int {
    STORE_USER_DIR = 0,
    STORE_UUCP_JOB = 1,
    STORE_NUMBERED = 2,
    STORE_MAILBOX_FILE = 3,
};

// Why a store failed: the delivery service's log message (section 1) and the path it names.
enum : int {
    STORE_FAILED_DIRECTORY = 3, // the user's directory cannot be made
    STORE_FAILED_OPEN = 4,      // the message file cannot be made (or the mailbox stays locked)
    STORE_FAILED_WRITE = 5,     // writing it failed
    STORE_FAILED_INDEX = 6,     // the index entry cannot be written
};
struct StoreFailure {
    int message = 0;
    std::string path;
};

// Guards the running numbers and the choice of file names.
std::recursive_mutex& mailbox_store_lock();

// 1 when name can be part of a path: not empty, no "/", "\" or "..", no control characters.
int mailbox_user_name_acceptable(const char* name);

// The stored form of a spool text (SMTP form: CR LF lines, dots stuffed): the "From " line, the header,
// "Return-Path:", "X-Rcpt:" and "X-UIDL:" at the header's end, the body with LF line ends and the dots
// unstuffed; kind 3 also quotes a body line beginning "From " as ">From " and ends with an empty line.
// pop3_size: what a POP3 client receives of it (after the "From " line, without kind 3's separating
// line, every line end as CR LF).
std::string mailbox_message_image(const char* sender, const char* recipient, const uint8_t* text, size_t size,
                                  time_t stored, uint32_t number, int kind, uint32_t* pop3_size);

// index_dir + "%lx.box" of the user.
std::string mailbox_index_path(const MailUserRecord* user);
// Appends the entry (a torn entry at the end, left by a crash, is cut off first) and syncs it to the
// disk. Call under the user's lock. 1 when it is on disk.
int mailbox_index_append(const MailUserRecord* user, const MailboxIndexEntry& entry);

// Stores the spool text for the user in the given kind and appends its index entry; out, when given,
// receives the entry. Under the user's lock. 1 stored (file and entry synced), 0 not now (the store is
// busy, unwritable or full: nothing of the message is left behind), -1 never for this user (a name or,
// for kind 1, a recipient that cannot be written safely).
int mailbox_store_message(const MailUserRecord* user, int kind, const char* sender, const char* recipient,
                          const uint8_t* text, size_t size, MailboxIndexEntry* out = nullptr,
                          StoreFailure* failure = nullptr);

// The open message of an entry (mode "rbCs"), positioned at its "From " line; null for a deleted entry,
// a kind above 3, or a file that cannot be opened: when that file does not exist, the entry is marked
// deleted (in memory).
BufferedFile* maildrop_open_message(const MailUserRecord* user, MailboxIndexEntry* entry);
// The path of the entry's message file (kind 3: the mailbox file); "" for kinds above 3.
std::string maildrop_message_path(const MailUserRecord* user, const MailboxIndexEntry& entry);
// The files that make up the message of an entry of kind 0 to 2, to delete it: kind 0 the message file,
// kind 1 the job's data and command files and the side file that names them, kind 2 "%li.txt" and
// "%li.wrk". 0 for kind 3 (its messages live in the mailbox file) and above; else the number of paths.
int maildrop_message_files(const MailUserRecord* user, const MailboxIndexEntry& entry,
                           std::vector<std::string>* paths);
