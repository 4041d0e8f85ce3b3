// The FTP server's users: the look-up at USER in "ftpuser.tav" (records in use shared between the
// sessions of known-class users), the password check by class, the release with the write-back of the
// counters, and the daily account expiry.
#pragma once

#include "core/config/ftpusers.h"
#include "core/lang/lang.h"
#include "core/os/os.h"
#include "mailer/ftp/ftpd_vfs.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// A user record in memory. Its counters and session counts change under its own lock.
struct FtpUser {
    FtpUserRecord record;
    std::vector<FtpDirEntry> entries;
    CriticalSection lock;
    uint16_t sessions = 0;   // sessions logged in as this user (admitted by their password)
    uint16_t holders = 0;    // sessions that looked the record up and have not released it
    uint16_t index = 0;      // position in "ftpuser.tav"
    uint32_t generation = 0; // which load of "ftpuser.tav" the index refers to
    FtpUser* next = nullptr;
};

// Identity of "ftpuser.tav" as this process last read or wrote it.
struct FtpFileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FtpFileIdentity&) const = default;
};

// Process-wide state of the server that the users share.
struct FtpdServerState {
    CriticalSection lock;       // look-up, release, expiry and the list of users in use
    FtpServerConfig head;       // the loaded head of "ftpserv.tav"
    FtpUser* in_use = nullptr;  // records looked up and not yet released
    FtpFileIdentity users_file; // "ftpuser.tav" as last seen
    uint32_t generation = 0;    // counts the times "ftpuser.tav" was found replaced
};
extern FtpdServerState ftpd_server;

// The part of a session the user handling works on.
struct FtpdSession {
    FtpUser* user = nullptr;
    FtpDirSet* mounts = nullptr;
    FtpPathBuffer* current = nullptr;
    uint32_t revision = 0; // revision of "ftpserv.tav" when the session looked its user up
    bool admitted = false; // the login was accepted: counted as a session of its user
    std::string email;     // the anonymous e-mail address of a class-2 user
    uint32_t connection = 0;
};

// Reads the head of "ftpserv.tav" into ftpd_server.head; 0 when it cannot be read.
int ftpd_load_server_head();

// FTP server message n of the loaded section (its number in brackets when missing).
const char* ftpd_message(uint32_t n);
// One line of the FTP log (only when log-flag bit 1 is set): the time and the session's connection
// number first when a session is given.
void ftpd_log(const FtpdSession* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The lock every FTP-log line and the daily trim of the FTP log take.
std::recursive_mutex& ftpd_log_lock();

// Sets the session's user, mount table and current directory; 0 (no user) when the name is not on
// file, disabled without fallback, or its directories cannot be set up.
int ftpd_lookup_user(const char* name, FtpdSession* session);
// 1 when the argument is the user's password.
int ftpd_check_password(const FtpUser* user, const char* argument);
// Counts the session as one of its user's once the login was accepted; 0 when the user's limit of
// sessions at once is reached (the session stays unadmitted).
int ftpd_admit_user(FtpdSession* session);
// Frees the mount table and the current directory and lets go of the user; the last holder of a
// known-class record writes its counters back into "ftpuser.tav".
void ftpd_release_user(FtpdSession* session);
// Adds a finished transfer to the user's counters.
void ftpd_count_transfer(FtpUser* user, bool upload, uint32_t kb);
// Daily callback: counts down the days left of every account, disabling those that reach 0.
void ftpd_daily_account_expiry(void* unused);

// Whether node data may not be written now (FtpdHooks::node_data_held; never without it).
bool ftpd_node_data_held();
