// FTP users: look-up, password check, release with write-back, daily expiry.
#include "mailer/ftp/ftpd_users.h"

#include "core/config/config.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_window.h"
#include "core/crypto/cipher.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/os/casepath.h"
#include "core/log/log.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

// Attaches an FTP user's record to a session, checks the password, counts sessions and transfers,
// and writes the counters back when the last holder lets go. ftpd_lookup_user comes first, because
// the password check, the admission and the counting work on the record it attaches;
// ftpd_release_user undoes both the look-up and the admission. This object holds what the sessions
// share: the configuration head with its user count, the list of records in use, and the identity
// and generation of the users file last seen. Where both are needed, its lock is taken before a
// record's own lock. The daily expiry works on the same file and list, changing a record in memory
// when it is in use and on disk otherwise.
FtpdServerState ftpd_server;

namespace {

// The hook is optional: without one the data counts as not held.
bool node_data_held() {
    bool (*held)() = ftpd_hooks().node_data_held;
    return held && held();
}

enum : uint32_t { LOG_FLAG_LOGINS = 0x08 };

// Taken from the open handle rather than the path, so it describes the file actually being read or
// written even if the name has since moved to another one. The cast keeps the time sum in 64 bits:
// 2 s and 5 ns give 2000000005.
FtpFileIdentity identity_of(int fd) {
    struct stat st;
    FtpFileIdentity id;
    if (fstat(fd, &st) != 0) return id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

// A read of "ftpuser.tav": a file that is not the one last seen means the configuration program
// replaced it, and the positions held by records in use belong to the old one.
void note_read(const FtpFileIdentity& id) {
    if (!(id == ftpd_server.users_file)) {
        ftpd_server.generation++;
        ftpd_server.users_file = id;
    }
}

bool users_path(char* path, size_t size) {
    return config_home_path(path, size, "ftpuser.tav") != 0;
}

// A short read counts as a failure, so a file that ends inside a record never yields half of one.
bool read_at(BufferedFile* f, int64_t offset, void* out, size_t n) {
    return file_seek(f, offset, 0) >= 0 && file_read(out, 1, n, f) == n;
}

// The flush is part of success: it puts the data into the file before the caller takes the new
// identity with fstat and before it gives up the range lock.
bool write_at(BufferedFile* f, int64_t offset, const void* data, size_t n) {
    return file_seek(f, offset, 0) >= 0 && file_write(data, 1, n, f) == n && file_flush(f) == 0;
}

// Two switches must be on for a line to appear: this flag here and 0x02 inside ftpd_log. The
// message text serves as the format, with the name as its one argument.
void log_lookup_failure(const FtpdSession* session, uint32_t message, const char* name) {
    if (ftpd_server.head.log_flags() & LOG_FLAG_LOGINS) ftpd_log(session, ftpd_message(message), name);
}

// The user's mount table; null when the set is not in "ftpserv.tav".
FtpDirSet* load_mounts(const FtpUserRecord& r) {
    // The caller owns the set that is returned. Full access needs no entry in the file: it gets a
    // single mount of the root onto itself.
    auto* set = new FtpDirSet{};
    if (r.full_access()) {
        set->mounts.push_back(FtpMount{"/", "/"});
        return set;
    }
    char path[600];
    std::vector<uint8_t> data;
    FtpServerFile file;
    BufferedFile* f = config_home_path(path, sizeof path, "ftpserv.tav") ? file_open(path, "rbCs") : nullptr;
    if (f) {
        uint8_t block[8192];
        for (size_t n; (n = file_read(block, 1, sizeof block, f)) > 0;)
            data.insert(data.end(), block, block + n);
        file_close(f);
    }
    // The file is closed by now; f only tells whether it could be opened. The first set with the
    // user's number is taken and the rest are not looked at.
    if (f && parse_ftp_server_file(data.data(), data.size(), &file)) {
        for (const FtpDirSetText& s : file.sets) {
            if (s.head.set_number() != r.dir_set()) continue;
            set->head = s.head;
            for (const FtpMountText& m : s.mounts) {
                // The configured real path is expanded here, once; what a client adds to it later
                // is never expanded.
                char real[1024];
                snprintf(real, sizeof real, "%s", m.real.c_str());
                expand_path(real, sizeof real);
                set->mounts.push_back(FtpMount{real, m.virt});
            }
            return set;
        }
    }
    delete set;
    return nullptr;
}

// Reads the named record (case matters) from "ftpuser.tav". 1 found (copied with its entries),
// 0 not there, -1 found disabled (with its no-fallback flag in *no_fallback).
int read_user(const char* name, FtpUser** out, bool* no_fallback) {
    char path[600];
    if (!users_path(path, sizeof path)) return 0;
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    note_read(identity_of(f->handle));
    unsigned count = ftpd_server.head.user_count();
    // The directory entries lie behind all the user records, in the order of their users. With 3
    // users, the first of them having 2 entries, the second user's entries start at 3 records plus
    // 2 entries. That is why each record passed over has to add its entry count.
    int64_t entries_at = int64_t(count) * FTP_USER_RECORD_SIZE;
    int result = 0;
    for (unsigned i = 0; i < count; i++) {
        FtpUserRecord r;
        // A file shorter than the head's user count ends the search, and the user counts as not
        // there.
        if (!read_at(f, int64_t(i) * FTP_USER_RECORD_SIZE, r.bytes, FTP_USER_RECORD_SIZE)) break;
        // The texts must be terminated before strcmp may read the name.
        cfg_terminate_texts(ftp_user_table, r.bytes);
        if (strcmp(r.name(), name) != 0) {
            entries_at += int64_t(r.entry_count()) * FTP_DIR_ENTRY_SIZE;
            continue;
        }
        if (r.disabled()) {
            *no_fallback = r.no_fallback() != 0;
            result = -1;
            break;
        }
        auto* u = new FtpUser{};
        u->record = r;
        u->entries.resize(r.entry_count());
        bool ok = true;
        for (size_t e = 0; e < u->entries.size() && ok; e++) {
            ok = read_at(f, entries_at + int64_t(e) * FTP_DIR_ENTRY_SIZE, u->entries[e].bytes,
                         FTP_DIR_ENTRY_SIZE);
            cfg_terminate_texts(ftp_dir_entry_table, u->entries[e].bytes);
        }
        if (!ok) {
            delete u;
            break;
        }
        // These classes are never shared through the in-use list nor written back, so each look-up
        // starts its own counts from zero.
        if (r.user_class() >= FTP_CLASS_EMAIL) {
            u->record.set_files_up(0);
            u->record.set_files_down(0);
            u->record.set_kb_up(0);
            u->record.set_kb_down(0);
        }
        // The index is a position in one particular file, so it is kept together with the
        // generation it was read under. write_back trusts the index only while that generation is
        // still current.
        u->index = uint16_t(i);
        u->generation = ftpd_server.generation;
        *out = u;
        result = 1;
        break;
    }
    file_close(f);
    return result;
}

// Walks the links rather than the records, so the head of the list needs no case of its own. The
// caller holds the server lock.
void list_remove(FtpUser* u) {
    for (FtpUser** p = &ftpd_server.in_use; *p; p = &(*p)->next)
        if (*p == u) {
            *p = u->next;
            return;
        }
}

bool in_list(const FtpUser* u) {
    for (FtpUser* p = ftpd_server.in_use; p; p = p->next)
        if (p == u) return true;
    return false;
}

// Writes a known-class record back in place. The file must still be the one its position came from;
// one the configuration program replaced is read again and the record found there by name and number,
// and only the counters this program keeps are carried over.
void write_back(FtpUser* u) {
    char path[600];
    if (!users_path(path, sizeof path)) return;
    unsigned count = ftpd_server.head.user_count();
    int64_t records = int64_t(count) * FTP_USER_RECORD_SIZE;
    BufferedFile* f = nullptr;
    // The configuration program holds the lock while it replaces the file: wait for it, and when the
    // name then leads to its new file, lock that one instead of writing into the one it replaced.
    for (int attempt = 0; attempt < 3 && !f; attempt++) {
        f = file_open(path, "wCs");
        if (!f) return;
        // Covers the user records but not the directory entries, and with no users one byte, so
        // the range is never empty. The expiry locks the same range, which keeps the two from
        // writing over each other.
        if (file_lock_range_wait(f, 0, uint64_t(records ? records : 1)) != 0) {
            log_write(LOG_ERROR, "%s is locked; the counters of %s are not written.", path, u->record.name());
            file_close(f);
            return;
        }
        struct stat named, held;
        if (stat(file_sys_path(path).c_str(), &named) == 0 && fstat(f->handle, &held) == 0 &&
            (named.st_ino != held.st_ino || named.st_dev != held.st_dev)) {
            file_unlock_range(f, 0, uint64_t(records ? records : 1));
            file_close(f);
            f = nullptr;
        }
    }
    // Three replacements in a row, or a name that kept leading elsewhere, end here with nothing
    // written.
    if (!f) return;
    FtpFileIdentity now = identity_of(f->handle);
    // Both tests are needed. The identity shows whether the file has changed since it was last
    // seen; the generation shows whether this record was read before a change that another read
    // has already noted.
    bool same = now == ftpd_server.users_file && u->generation == ftpd_server.generation;
    // In an unchanged file the whole record goes back, including the days left and the disabled
    // mark set by the expiry. In a replaced file the record found there is the base, so the
    // settings saved by the configuration program win.
    FtpUserRecord image = u->record;
    int64_t at = int64_t(u->index) * FTP_USER_RECORD_SIZE;
    bool found = same && u->index < count;
    if (!same) {
        // Read through a second handle: this one is write-only.
        note_read(now);
        BufferedFile* in = file_open(path, "rbCs");
        found = false;
        // The new file's own count: the configuration program saved its head with it.
        FtpServerConfig fresh;
        unsigned now_count = load_ftp_server_head(&fresh) ? fresh.user_count() : count;
        for (unsigned i = 0; in && i < now_count && !found; i++) {
            FtpUserRecord r;
            if (!read_at(in, int64_t(i) * FTP_USER_RECORD_SIZE, r.bytes, FTP_USER_RECORD_SIZE)) break;
            cfg_terminate_texts(ftp_user_table, r.bytes);
            // The number has to match as well as the name, so a new account that reuses an old
            // name does not inherit its counters. If none matches, nothing is written.
            if (strcmp(r.name(), u->record.name()) != 0 || r.user_number() != u->record.user_number())
                continue;
            r.set_files_up(u->record.files_up());
            r.set_files_down(u->record.files_down());
            r.set_kb_up(u->record.kb_up());
            r.set_kb_down(u->record.kb_down());
            image = r;
            at = int64_t(i) * FTP_USER_RECORD_SIZE;
            found = true;
        }
        if (in) file_close(in);
    }
    if (found) {
        // Writing changes the file's time. Taking the new identity at once keeps this program's
        // own write from looking like a replacement, which would raise the generation and make the
        // positions of the other records in use stale.
        if (write_at(f, at, image.bytes, FTP_USER_RECORD_SIZE))
            ftpd_server.users_file = identity_of(f->handle);
        else
            log_write(LOG_ERROR, "Cannot write the counters of %s into %s.", u->record.name(), path);
    }
    file_unlock_range(f, 0, uint64_t(records ? records : 1));
    file_close(f);
}

void free_user_if_private(FtpUser* u) {
    if (u && !in_list(u)) delete u;
}

} // namespace


bool ftpd_node_data_held() {
    return node_data_held();
}

// Returns 0 when the head cannot be loaded. The user count loaded here decides how far the users
// file is read and where its directory entries begin.
int ftpd_load_server_head() {
    if (!load_ftp_server_head(&ftpd_server.head)) return 0;
    // The log paths as configured may name drives and variables.
    expand_path(ftpd_server.head.transfer_log_buffer(), 250);
    expand_path(ftpd_server.head.ftp_log_buffer(), 250);
    return 1;
}

// Recursive, so that code already holding it, for instance to keep several lines together, can
// still call ftpd_log, which takes it again.
std::recursive_mutex& ftpd_log_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Writes nothing unless flag 0x02 is set and a log path is configured. With a session the line
// starts with time and connection, such as "  09:05:07 (12) "; without one it starts with the text
// itself. The file is opened and closed for each call.
void ftpd_log(const FtpdSession* session, const char* format, ...) {
    const FtpServerConfig& head = ftpd_server.head;
    if (!(head.log_flags() & 0x02) || !head.ftp_log()[0]) return;
    std::lock_guard<std::recursive_mutex> g(ftpd_log_lock());
    BufferedFile* f = file_open(head.ftp_log(), "wea");
    if (!f) return;
    if (session) {
        struct tm t;
        clock_local_time(&t);
        file_printf(f, "  %02d:%02d:%02d (%u) ", t.tm_hour, t.tm_min, t.tm_sec, session->connection);
    }
    va_list args;
    va_start(args, format);
    file_vprintf(f, format, args);
    va_end(args);
    file_printf(f, "%s", (head.server_flags() & 0x08) ? "\n\n" : "\n");
    file_close(f);
}

// The session's pointers are overwritten, not freed, so a session that still holds a user must go
// through ftpd_release_user first. Returns 1 with user, mounts and current directory set, or 0
// with no user attached.
int ftpd_lookup_user(const char* name, FtpdSession* session) {
    session->user = nullptr;
    session->mounts = nullptr;
    session->admitted = false;
    const char* wanted = name;
    // The second pass exists for the fallback alone: a disabled "bob" is looked up again as
    // "anonymous", and if that is disabled too the look-up fails.
    for (int attempt = 0; attempt < 2; attempt++) {
        std::lock_guard<CriticalSection> server(ftpd_server.lock);
        FtpUser* u = nullptr;
        // A record in use is matched whatever the case of the name, while read_user wants it
        // exact. Sharing it matters: two copies of one account would count separately, and the
        // later write-back would wipe out the earlier one.
        for (FtpUser* p = ftpd_server.in_use; p; p = p->next)
            if (p->record.user_class() <= FTP_CLASS_ENCIPHERED && strcasecmp(p->record.name(), wanted) == 0) {
                u = p;
                break;
            }
        if (!u) {
            bool no_fallback = false;
            int r = read_user(wanted, &u, &no_fallback);
            if (r == -1) {
                // A disabled account logs in as "anonymous", once, unless it says otherwise.
                if (no_fallback || attempt == 1) return 0;
                wanted = "anonymous";
                continue;
            }
            if (r == 0) return 0;
        }
        std::lock_guard<CriticalSection> record(u->lock);
        FtpDirSet* mounts = load_mounts(u->record);
        FtpPathBuffer* home = mounts ? ftpd_resolve_path(u->record.home(), nullptr, *mounts) : nullptr;
        if (!mounts) log_lookup_failure(session, 49, u->record.name());
        if (mounts && !home) log_lookup_failure(session, 48, u->record.name());
        if (!home) {
            delete mounts;
            free_user_if_private(u);
            return 0;
        }
        if (u->holders == 0 && !in_list(u)) {
            u->next = ftpd_server.in_use;
            ftpd_server.in_use = u;
        }
        // Holders counts sessions that refer to the record, from the look-up on and so before any
        // password; sessions counts the admitted ones. The first decides how long the record
        // lives, the second is held against the session limit.
        u->holders++;
        session->user = u;
        session->mounts = mounts;
        session->current = home;
        // Remembered for the release, which writes the counters only if the head still has this
        // revision.
        session->revision = ftpd_server.head.revision();
        return 1;
    }
    return 0;
}

// Returns 1 when the argument fits the user's class. A null user or argument is refused before the
// class is looked at.
int ftpd_check_password(const FtpUser* user, const char* argument) {
    if (!user || !argument) return 0;
    const uint8_t* stored = user->record.password();
    switch (user->record.user_class()) {
    case FTP_CLASS_DIGEST: {
        uint8_t digest[16];
        Md5Context md5;
        md5_init(&md5);
        md5_update(&md5, argument, strlen(argument));
        md5_final(digest, &md5);
        uint8_t diff = 0; // every byte compared, whatever the first difference
        for (int i = 0; i < 16; i++)
            diff |= uint8_t(digest[i] ^ stored[i]);
        return diff == 0;
    }
    case FTP_CLASS_ENCIPHERED: {
        size_t n = strlen(argument);
        // A longer password would not fit the buffer, and an empty one is never accepted for this
        // class.
        if (n == 0 || n > FtpUserRecord::password_size) return 0;
        uint8_t text[FtpUserRecord::password_size] = {};
        memcpy(text, argument, n);
        StreamCipher cipher;
        std::string key = ftp_class1_key(user->record.name());
        if (!cipher_init(&cipher, CIPHER_SCRAMBLER, key.c_str())) return 0;
        // The stored form is not deciphered; the argument is enciphered the same way and the
        // results are compared. The key is made from the account name, so a stored password
        // matches only under the name it was made for.
        cipher_encrypt(&cipher, text, n);
        cipher_free(&cipher);
        // The whole field is compared, not just n bytes. The bytes behind the password stay zero
        // here, so a stored password that is longer and merely begins alike does not match.
        uint8_t diff = 0;
        for (size_t i = 0; i < FtpUserRecord::password_size; i++)
            diff |= uint8_t(text[i] ^ stored[i]);
        return diff == 0;
    }
    case FTP_CLASS_EMAIL:
        return strchr(argument, '@') != nullptr;
    default:
        return 1;
    }
}

int ftpd_admit_user(FtpdSession* session) {
    FtpUser* u = session->user;
    // Asking again for an admitted session succeeds without counting it twice; without a user the
    // answer is 0.
    if (!u || session->admitted) return u != nullptr;
    std::lock_guard<CriticalSection> record(u->lock);
    uint8_t most = u->record.max_sessions();
    // A limit of 0 means no limit. With a limit of 2 the counter goes from 0 to 1 to 2, and the
    // third session is refused until one is released.
    if (most && u->sessions >= most) return 0;
    u->sessions++;
    session->admitted = true;
    return 1;
}

void ftpd_release_user(FtpdSession* session) {
    delete session->mounts;
    session->mounts = nullptr;
    if (FtpUser* u = session->user) {
        // Held until the record is off the list and deleted, so that no look-up can find it and
        // become a holder in between.
        std::lock_guard<CriticalSection> server(ftpd_server.lock);
        delete session->current;
        session->current = nullptr;
        bool last = false;
        {
            std::lock_guard<CriticalSection> record(u->lock);
            // A session that was looked up but never admitted gives back its hold only, since it
            // was not counted in sessions.
            if (session->admitted && u->sessions) u->sessions--;
            if (u->holders) u->holders--;
            last = u->holders == 0;
            // Also while the configuration program holds the configuration: the write-back and its
            // save meet under the file's lock, and its save keeps the counters written meanwhile.
            if (last && u->record.user_class() <= FTP_CLASS_ENCIPHERED &&
                session->revision == ftpd_server.head.revision())
                write_back(u);
        }
        // The record's own lock has to be released by now, because it is destroyed with the
        // record. That is why the counting stands in a block of its own.
        if (last) {
            list_remove(u);
            delete u;
        }
        session->user = nullptr;
    }
    session->admitted = false;
    session->email.clear();
}

void ftpd_count_transfer(FtpUser* user, bool upload, uint32_t kb) {
    (upload ? ftpd_totals.files_up : ftpd_totals.files_down)++;
    (upload ? ftpd_totals.kb_up : ftpd_totals.kb_down) += kb;
    // The record may be shared by several sessions, so reading a counter and storing it raised by
    // one must happen under one lock. The new values reach the file when the last holder releases
    // the user.
    std::lock_guard<CriticalSection> record(user->lock);
    if (upload) {
        user->record.set_files_up(user->record.files_up() + 1);
        user->record.set_kb_up(user->record.kb_up() + kb);
    } else {
        user->record.set_files_down(user->record.files_down() + 1);
        user->record.set_kb_down(user->record.kb_down() + kb);
    }
}

// Takes one day off each account that has a limit and disables it when the last day is used up.
// Does nothing while the node data is held.
void ftpd_daily_account_expiry(void*) {
    if (node_data_held()) return;
    char path[600];
    if (!users_path(path, sizeof path)) return;
    std::lock_guard<CriticalSection> server(ftpd_server.lock);
    BufferedFile* f = file_open(path, "+bCs");
    if (!f) return;
    unsigned count = ftpd_server.head.user_count();
    uint64_t records = uint64_t(count) * FTP_USER_RECORD_SIZE;
    if (file_lock_range_wait(f, 0, records ? records : 1) != 0) {
        log_write(LOG_ERROR, "%s is locked; the accounts are not counted down today.", path);
        file_close(f);
        return;
    }
    note_read(identity_of(f->handle));
    bool wrote = false;
    for (unsigned i = 0; i < count; i++) {
        FtpUserRecord r;
        if (!read_at(f, int64_t(i) * FTP_USER_RECORD_SIZE, r.bytes, FTP_USER_RECORD_SIZE)) break;
        FtpUser* held = nullptr;
        // The name in r has not been terminated here, so the comparison is bounded by the size of
        // the field.
        for (FtpUser* p = ftpd_server.in_use; p; p = p->next)
            if (strncasecmp(p->record.name(), reinterpret_cast<const char*>(r.bytes),
                            FtpUserRecord::name_size) == 0) {
                held = p;
                break;
            }
        if (held) {
            // Counted in memory; the release writes it back.
            std::lock_guard<CriticalSection> record(held->lock);
            if (held->record.days_left()) {
                held->record.set_days_left(held->record.days_left() - 1);
                if (!held->record.days_left()) held->record.set_disabled(1);
            }
            continue;
        }
        // Zero days means the account has no time limit, so it is left alone. An account at 2 goes
        // to 1; one at 1 goes to 0 and is disabled in the same write.
        if (!r.days_left()) continue;
        r.set_days_left(r.days_left() - 1);
        if (!r.days_left()) r.set_disabled(1);
        if (!write_at(f, int64_t(i) * FTP_USER_RECORD_SIZE, r.bytes, FTP_USER_RECORD_SIZE)) {
            log_write(LOG_ERROR, "Cannot count down the account %.40s in %s.",
                      reinterpret_cast<const char*>(r.bytes), path);
            break;
        }
        wrote = true;
    }
    // As in write_back, the program's own change is noted as the current file, without raising the
    // generation. This also covers a run that broke off after some records were written.
    if (wrote) ftpd_server.users_file = identity_of(f->handle);
    file_unlock_range(f, 0, records ? records : 1);
    file_close(f);
}
