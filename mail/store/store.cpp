#include "mail/store/store.h"

#include "core/file/file.h"
#include "core/os/casepath.h"
#include "core/os/os.h"
#include "core/os/version.h"
#include "core/os/wake.h"
#include "mail/users/users.h"
#include "mail/uucp/uucp.h"
#include "run/runstate.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::recursive_mutex store_lock;

// A stale dotlock (its holder died) is taken over after this many seconds, as procmail and mutt do.
const int DOTLOCK_STALE_SECONDS = 300;
// How long a locked mailbox file is waited for before the delivery is left for the next attempt.
const int LOCK_WAIT_MS = 10000;
const int LOCK_RETRY_MS = 100;
// Free names are searched this far before the store counts as full.
const uint32_t NAME_TRIES = 100000;

std::string dir_of(const char* configured) {
    return path_with_separator(configured ? configured : "");
}

void fail(StoreFailure* failure, int message, const std::string& path) {
    if (!failure) return;
    failure->message = message;
    failure->path = path;
}

// The running numbers live in the store's snapshot; a taken number goes into a new snapshot at once.
void put_numbers(const MailStoreSettings& changed) {
    mail_settings_put_store(std::make_shared<const MailStoreSettings>(changed));
}

std::string first_local_domain() {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    return smtp && !smtp->local_domains.empty() ? smtp->local_domains[0] : std::string();
}

std::string hex(uint32_t n) {
    char b[16];
    snprintf(b, sizeof b, "%" PRIx32, n);
    return b;
}

// Numbers of kind 2 are written as the signed 32-bit "%li" they were.
std::string decimal(uint32_t n) {
    return std::to_string(long(int32_t(n)));
}

// Writes the whole image to a new file and syncs it; on any failure the file is removed.
int write_new_file(const std::string& path, const std::string& data) {
    BufferedFile* f = file_open(path.c_str(), "nw");
    if (!f) return errno == EEXIST ? -1 : 0;
    bool ok = file_write(data.data(), 1, data.size(), f) == data.size() && file_sync(f) == 0;
    if (file_close(f) != 0) ok = false;
    if (!ok) {
        file_delete(path.c_str());
        return 0;
    }
    return 1;
}

// Waits one retry period; false when the program is ending.
bool lock_retry_wait() {
    return !wake_wait_for(control_wake(), LOCK_RETRY_MS, [] { return stop_request != 0; });
}

// A dotlock names its holder's process id: one that no longer runs on this host held it when it died.
bool holder_gone(const std::string& lock) {
    std::string text;
    if (!file_read_all(lock.c_str(), &text) || text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    if (pid <= 0 || (*end && *end != '\n')) return false;
    return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// The dotlock "<mailbox>.lock". 1 held, 0 busy or failed, 2 not possible in this directory (the fcntl
// lock then stands alone, as it does for a mailbox directory only root may write).
int dotlock_take(const std::string& lock) {
    // The lock is written under a name of this thread's own and then linked into place, so it never
    // exists without its holder's pid: a holder killed after an exclusive create and before the write
    // left an empty lock that no one could judge stale for minutes.
    char pid[24];
    int n = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    std::string own = lock + "." + std::to_string(long(getpid())) + "." + std::to_string(long(gettid()));
    for (int waited = 0;; waited += LOCK_RETRY_MS) {
        int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? 2 : 0;
        bool written = fd_write_all(fd, pid, size_t(n)) == 1;
        close(fd);
        int linked = written ? link(own.c_str(), lock.c_str()) : -1;
        int e = written ? errno : EIO;
        unlink(own.c_str());
        if (linked == 0) return 1;
        if (e == EPERM) return 2; // no hard links here: the fcntl lock stands alone
        if (e != EEXIST) return 0;
        struct stat st;
        if (lstat(lock.c_str(), &st) == 0 && (clock_now() - st.st_mtime > DOTLOCK_STALE_SECONDS || holder_gone(lock))) {
            unlink(lock.c_str());
            continue;
        }
        if (waited >= LOCK_WAIT_MS || !lock_retry_wait()) return 0;
    }
}

// The whole-file fcntl lock that postfix, procmail and mutt take on a mailbox (an OFD lock conflicts
// with theirs).
bool fcntl_lock_take(int fd) {
    for (int waited = 0;; waited += LOCK_RETRY_MS) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (waited >= LOCK_WAIT_MS || !lock_retry_wait()) return false;
    }
}

std::string job_side_path(const MailUserRecord* user, uint32_t number) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    return dir_of(store ? store->index_dir() : "") + hex(user->user.head.mailbox_id()) + "-" + hex(number) +
           ".job";
}

UucpSpool uucp_spool_of(const MailStoreSettings& s) {
    UucpSpool spool;
    spool.directory = dir_of(s.uucp_spool());
    spool.job_system = s.uucp_system();
    spool.grade = 'M';
    spool.scheme = s.uucp_scheme() & 3;
    return spool;
}

// The data file of a kind-1 job: the job's data name, which outside scheme 1 loses its last two
// characters.
std::string uucp_data_name(const UucpSpool& spool, const UucpJobNames& names) {
    if (spool.scheme == 1 || names.data.size() < 2) return names.data;
    return names.data.substr(0, names.data.size() - 2);
}

struct Message {
    const MailUserRecord* user;
    int kind;
    const char* sender;
    const char* recipient;
    const uint8_t* text;
    size_t size;
    time_t stored;
    StoreFailure* failure;
};

std::string image_of(const Message& m, uint32_t number, uint32_t* pop3_size) {
    return mailbox_message_image(m.sender, m.recipient, m.text, m.size, m.stored, number, m.kind, pop3_size);
}

MailboxIndexEntry entry_of(int kind, uint32_t pop3_size, uint32_t position, time_t stored, uint32_t number) {
    MailboxIndexEntry e;
    e.set_storage_kind(uint8_t(kind));
    e.set_unread(1);
    e.set_size(pop3_size);
    e.set_position(position);
    e.set_stored(uint32_t(stored));
    e.set_message_number(number);
    return e;
}

// Kind 0: "%lx.msg" in the user's own directory, created new.
int store_user_dir(const Message& m, MailboxIndexEntry* out) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store) return 0;
    std::string dir = dir_of(store->user_dir()) + m.user->user.name;
    std::string path;
    uint32_t number = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(store_lock);
        MailStoreSettings s = *mail_store_settings();
        if (!file_exists(dir.c_str()) && mkdir(file_sys_path(dir.c_str()).c_str(), 0700) != 0 && errno != EEXIST) {
            fail(m.failure, STORE_FAILED_DIRECTORY, dir);
            return 0;
        }
        number = s.user_next();
        int made = 0;
        std::string image;
        uint32_t pop3 = 0;
        for (uint32_t tries = 0; tries < NAME_TRIES; tries++, number++) {
            path = dir + "/" + hex(number) + ".msg";
            if (file_exists(path.c_str())) continue;
            image = image_of(m, number, &pop3);
            made = write_new_file(path, image);
            if (made >= 0) break;
        }
        s.set_user_next(number + 1);
        put_numbers(s);
        if (made <= 0) {
            fail(m.failure, made < 0 ? STORE_FAILED_OPEN : STORE_FAILED_WRITE, path);
            return 0;
        }
        *out = entry_of(m.kind, pop3, number, m.stored, number);
    }
    file_sync_parent(path.c_str());
    return 1;
}

// Kind 2: "%li.txt" and its "%li.wrk" under the first number of which no file exists.
int store_numbered(const Message& m, MailboxIndexEntry* out, std::vector<std::string>* made_files) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store) return 0;
    std::string dir = dir_of(store->numbered_dir());
    std::lock_guard<std::recursive_mutex> hold(store_lock);
    MailStoreSettings s = *mail_store_settings();
    uint32_t number = s.numbered_next();
    std::string path;
    int made = 0;
    uint32_t pop3 = 0;
    for (uint32_t tries = 0; tries < NAME_TRIES; tries++, number++) {
        if (file_exists((dir + decimal(number) + ".*").c_str())) continue;
        path = dir + decimal(number) + ".txt";
        made = write_new_file(path, image_of(m, number, &pop3));
        if (made >= 0) break;
    }
    s.set_numbered_next(number + 1);
    put_numbers(s);
    if (made <= 0) {
        fail(m.failure, made < 0 ? STORE_FAILED_OPEN : STORE_FAILED_WRITE, path);
        return 0;
    }
    made_files->push_back(path);
    std::string wrk = dir + decimal(number) + ".wrk";
    std::string envelope = std::string("To: ") + m.recipient + "\nFrom: " + m.sender + "\n";
    if (write_new_file(wrk, envelope) != 1) {
        fail(m.failure, STORE_FAILED_WRITE, wrk);
        return 0;
    }
    made_files->push_back(wrk);
    file_sync_parent(path.c_str());
    *out = entry_of(m.kind, pop3, number, m.stored, number);
    return 1;
}

// Kind 1: a UUCP job of grade M whose command file asks for "rmail" to the recipient; its names are
// kept in a side file beside the user's index, so that the reading side finds them again.
int store_uucp_job(const Message& m, MailboxIndexEntry* out, std::vector<std::string>* made_files) {
    if (!uucp_recipient_acceptable(m.recipient)) return -1;
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store) return 0;
    std::lock_guard<std::recursive_mutex> hold(store_lock);
    MailStoreSettings s = *mail_store_settings();
    UucpSpool spool = uucp_spool_of(s);
    UucpJobNames names;
    uint32_t counter = s.uucp_next();
    if (!uucp_job_name(&spool, &names, &counter)) {
        fail(m.failure, STORE_FAILED_OPEN, spool.directory);
        return 0;
    }
    s.set_uucp_next(counter + 1);
    put_numbers(s);
    uint32_t number = counter & 0xFFFF;
    std::string data = spool.directory + uucp_data_name(spool, names);
    uint32_t pop3 = 0;
    int made = write_new_file(data, image_of(m, number, &pop3));
    if (made != 1) {
        fail(m.failure, made < 0 ? STORE_FAILED_OPEN : STORE_FAILED_WRITE, data);
        return 0;
    }
    made_files->push_back(data);
    std::string domain = first_local_domain();
    char job[1024];
    snprintf(job, sizeof job, "# %s\nU uucp %s\nZ\nF D.%.6s%.6s\nI D.%.6s%.6s\nC rmail %s\n", CORVANE_PRODUCT_VERSION,
             domain.c_str(), domain.c_str(), names.job_id.c_str(), domain.c_str(), names.job_id.c_str(), m.recipient);
    std::string command = spool.directory + names.command;
    if (write_new_file(command, job) != 1) {
        fail(m.failure, STORE_FAILED_WRITE, command);
        return 0;
    }
    made_files->push_back(command);
    std::string side = job_side_path(m.user, number);
    std::string names_text = names.command + "\n" + uucp_data_name(spool, names) + "\n";
    if (file_replace_contents(side.c_str(), (side + ".tmp").c_str(), names_text.data(), names_text.size()) != 1) {
        fail(m.failure, STORE_FAILED_WRITE, side);
        return 0;
    }
    made_files->push_back(side);
    file_sync_parent(data.c_str());
    *out = entry_of(m.kind, pop3, number, m.stored, number);
    return 1;
}

// The note of an append in progress beside the user's index ("%lx.cut": the mailbox's size before it and
// after it). Left behind by a crash, it tells the next delivery to cut off what the crash left of the
// message, unless the message got its index entry, or someone else appended after it.
std::string cut_note_path(const MailUserRecord* user) {
    std::string p = mailbox_index_path(user);
    return p.substr(0, p.size() - 4) + ".cut";
}

void recover_cut(const MailUserRecord* user, int fd) {
    std::string note = cut_note_path(user);
    std::string text;
    if (!file_read_all(note.c_str(), &text)) return;
    unsigned long long before = 0, after = 0;
    struct stat st;
    if (sscanf(text.c_str(), "%llu %llu", &before, &after) == 2 && fstat(fd, &st) == 0 &&
        uint64_t(st.st_size) > before && uint64_t(st.st_size) <= after) {
        std::vector<MailboxIndexEntry> entries;
        bool indexed = false;
        if (read_mailbox_index(user, &entries) >= 0)
            for (const MailboxIndexEntry& e : entries)
                indexed = indexed || (e.storage_kind() == STORE_MAILBOX_FILE && e.position() == before);
        if (!indexed && ftruncate(fd, off_t(before)) == 0) fsync(fd);
    }
    unlink(file_sys_path(note.c_str()).c_str());
}

// Kind 3: appended to the user's mailbox file under its dotlock and fcntl lock. A failed write, or an
// index entry that cannot be written, cuts the file back to its old size while the locks are held.
int store_mailbox_file(const Message& m, MailboxIndexEntry* out) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store) return 0;
    std::string path = dir_of(store->mailbox_dir()) + m.user->user.name;
    std::string sys = file_sys_path(path.c_str());
    uint32_t number = next_sequence();
    uint32_t pop3 = 0;
    std::string image = image_of(m, number, &pop3);
    std::string lock = sys + ".lock";
    int dotlock = dotlock_take(lock);
    if (dotlock == 0) {
        fail(m.failure, STORE_FAILED_OPEN, path);
        return 0;
    }
    int result = 0;
    int fd = open(sys.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    struct stat st;
    if (fd < 0 || !fcntl_lock_take(fd) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(m.failure, STORE_FAILED_OPEN, path);
    } else {
        recover_cut(m.user, fd);
        fstat(fd, &st);
        off_t old = st.st_size;
        size_t written = 0;
        std::string note = cut_note_path(m.user);
        char sizes[64];
        int n = snprintf(sizes, sizeof sizes, "%llu %llu\n", (unsigned long long)old,
                         (unsigned long long)old + image.size());
        bool ok = old <= off_t(UINT32_MAX) &&
                  file_replace_contents(note.c_str(), (note + ".tmp").c_str(), sizes, size_t(n)) == 1 &&
                  lseek(fd, old, SEEK_SET) == old &&
                  fd_write_all(fd, image.data(), image.size(), &written) == 1 && fsync(fd) == 0;
        if (!ok) {
            fail(m.failure, STORE_FAILED_WRITE, path);
        } else {
            *out = entry_of(m.kind, pop3, uint32_t(old), m.stored, number);
            if (mailbox_index_append(m.user, *out) == 1) {
                result = 1;
            } else {
                fail(m.failure, STORE_FAILED_INDEX, mailbox_index_path(m.user));
                result = -2;
            }
        }
        if (result != 1) {
            // What was written of it goes again: the mailbox keeps its old size.
            if (ftruncate(fd, old) == 0) fsync(fd);
            if (result == -2) result = 0;
        }
        unlink(file_sys_path(note.c_str()).c_str());
    }
    if (fd >= 0) close(fd);
    if (dotlock == 1) unlink(lock.c_str());
    return result;
}

} // namespace

std::recursive_mutex& mailbox_store_lock() {
    return store_lock;
}

int mailbox_user_name_acceptable(const char* name) {
    if (!name || !*name || strstr(name, "..")) return 0;
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20 || *p == 0x7F) return 0;
    return 1;
}

std::string mailbox_message_image(const char* sender, const char* recipient, const uint8_t* text, size_t size,
                                  time_t stored, uint32_t number, int kind, uint32_t* pop3_size) {
    std::string out;
    out.reserve(size + 256);
    struct tm tm {};
    localtime_r(&stored, &tm);
    char date[64];
    strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
    out += "From ";
    out += sender;
    out += "  ";
    out += date;
    out += '\n';
    size_t start = out.size();
    char added[1024];
    snprintf(added, sizeof added, "Return-Path: <%s>\nX-Rcpt: %s\nX-UIDL: %ld.%ld\n\n", sender, recipient,
             long(int32_t(stored)), long(int32_t(number)));
    bool header = true;
    size_t i = 0;
    while (i < size) {
        size_t e = i;
        while (e < size && text[e] != '\r' && e < size && text[e] != '\n')
            e++;
        size_t next = e;
        if (next < size) next += text[next] == '\r' && next + 1 < size && text[next + 1] == '\n' ? 2 : 1;
        size_t from = i;
        if (from < e && text[from] == '.') from++; // the SMTP dot-stuffing undone
        if (header && from == e) {
            out += added;
            header = false;
        } else {
            if (kind == STORE_MAILBOX_FILE && e - from >= 5 && memcmp(text + from, "From ", 5) == 0) out += '>';
            out.append(reinterpret_cast<const char*>(text + from), e - from);
            out += '\n';
        }
        i = next;
    }
    if (header) out += added;
    size_t end = out.size();
    if (kind == STORE_MAILBOX_FILE) out += '\n';
    if (pop3_size) {
        uint64_t n = end - start;
        for (size_t k = start; k < end; k++)
            if (out[k] == '\n') n++;
        *pop3_size = uint32_t(n);
    }
    return out;
}

std::string mailbox_index_path(const MailUserRecord* user) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    return dir_of(store ? store->index_dir() : "") + hex(user->user.head.mailbox_id()) + ".box";
}

int mailbox_index_append(const MailUserRecord* user, const MailboxIndexEntry& entry) {
    std::string path = mailbox_index_path(user);
    std::string sys = file_sys_path(path.c_str());
    bool created = !file_exists(path.c_str());
    int fd = open(sys.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return 0;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // A crash inside an append left part of an entry: the next one must start on a whole entry.
        off_t whole = st.st_size - st.st_size % off_t(MAILBOX_INDEX_ENTRY_SIZE);
        if (whole != st.st_size) ok = ftruncate(fd, whole) == 0;
        size_t written = 0;
        ok = ok && lseek(fd, whole, SEEK_SET) == whole &&
             fd_write_all(fd, entry.bytes, MAILBOX_INDEX_ENTRY_SIZE, &written) == 1 && fsync(fd) == 0;
        if (!ok && written) {
            if (ftruncate(fd, whole) == 0) fsync(fd);
        }
    }
    close(fd);
    if (ok && created) file_sync_parent(path.c_str());
    return ok ? 1 : 0;
}

int mailbox_store_message(const MailUserRecord* user, int kind, const char* sender, const char* recipient,
                          const uint8_t* text, size_t size, MailboxIndexEntry* out, StoreFailure* failure) {
    if (!user || kind < 0 || kind > 3) return 0;
    if ((kind == STORE_USER_DIR || kind == STORE_MAILBOX_FILE) && !mailbox_user_name_acceptable(user->user.name.c_str()))
        return -1;
    Message m{user, kind, sender ? sender : "", recipient ? recipient : "", text, size, clock_now(), failure};
    MailboxIndexEntry entry;
    std::vector<std::string> made;
    int r = 0;
    switch (kind) {
    case STORE_USER_DIR:
        r = store_user_dir(m, &entry);
        if (r == 1) made.push_back(maildrop_message_path(user, entry));
        break;
    case STORE_UUCP_JOB: r = store_uucp_job(m, &entry, &made); break;
    case STORE_NUMBERED: r = store_numbered(m, &entry, &made); break;
    case STORE_MAILBOX_FILE:
        r = store_mailbox_file(m, &entry);
        if (r == 1 && out) *out = entry;
        return r;
    }
    if (r == 1 && mailbox_index_append(user, entry) != 1) {
        fail(failure, STORE_FAILED_INDEX, mailbox_index_path(user));
        r = 0;
    }
    if (r != 1) {
        // Nothing half-made stays: a message without its index entry would never be offered.
        for (const std::string& p : made)
            file_delete(p.c_str());
        return r;
    }
    if (out) *out = entry;
    return 1;
}

std::string maildrop_message_path(const MailUserRecord* user, const MailboxIndexEntry& entry) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store || !user) return "";
    switch (entry.storage_kind()) {
    case STORE_USER_DIR: return dir_of(store->user_dir()) + user->user.name + "/" + hex(entry.position()) + ".msg";
    case STORE_UUCP_JOB: {
        UucpSpool spool = uucp_spool_of(*store);
        std::string names;
        if (file_read_all(job_side_path(user, entry.position()).c_str(), &names)) {
            size_t nl = names.find('\n');
            size_t end = nl == std::string::npos ? std::string::npos : names.find('\n', nl + 1);
            if (nl != std::string::npos && end != std::string::npos) {
                std::string data = names.substr(nl + 1, end - nl - 1);
                if (mailbox_user_name_acceptable(data.c_str())) return spool.directory + data;
            }
            return "";
        }
        UucpJobNames n;
        if (!uucp_names_for(&spool, entry.position(), &n)) return "";
        return spool.directory + uucp_data_name(spool, n);
    }
    case STORE_NUMBERED: return dir_of(store->numbered_dir()) + decimal(entry.position()) + ".txt";
    case STORE_MAILBOX_FILE: return dir_of(store->mailbox_dir()) + user->user.name;
    }
    return "";
}

int maildrop_message_files(const MailUserRecord* user, const MailboxIndexEntry& entry,
                           std::vector<std::string>* paths) {
    paths->clear();
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store || !user) return 0;
    switch (entry.storage_kind()) {
    case STORE_USER_DIR: paths->push_back(maildrop_message_path(user, entry)); break;
    case STORE_UUCP_JOB: {
        UucpSpool spool = uucp_spool_of(*store);
        std::string side = job_side_path(user, entry.position());
        std::string names;
        if (file_read_all(side.c_str(), &names)) {
            size_t nl = names.find('\n');
            size_t end = nl == std::string::npos ? std::string::npos : names.find('\n', nl + 1);
            if (nl != std::string::npos && end != std::string::npos) {
                std::string command = names.substr(0, nl), data = names.substr(nl + 1, end - nl - 1);
                if (mailbox_user_name_acceptable(data.c_str())) paths->push_back(spool.directory + data);
                if (mailbox_user_name_acceptable(command.c_str())) paths->push_back(spool.directory + command);
            }
            paths->push_back(side);
        } else {
            UucpJobNames n;
            if (uucp_names_for(&spool, entry.position(), &n)) {
                paths->push_back(spool.directory + uucp_data_name(spool, n));
                paths->push_back(spool.directory + n.command);
            }
        }
        break;
    }
    case STORE_NUMBERED: {
        std::string base = dir_of(store->numbered_dir()) + decimal(entry.position());
        paths->push_back(base + ".txt");
        paths->push_back(base + ".wrk");
        break;
    }
    default: return 0;
    }
    return int(paths->size());
}

BufferedFile* maildrop_open_message(const MailUserRecord* user, MailboxIndexEntry* entry) {
    if (!user || !entry || entry->deleted() || entry->storage_kind() > 3) return nullptr;
    std::string path = maildrop_message_path(user, *entry);
    if (path.empty()) return nullptr;
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) {
        if (errno == ENOENT && !file_exists(path.c_str())) entry->set_deleted(1);
        return nullptr;
    }
    if (entry->storage_kind() == STORE_MAILBOX_FILE &&
        (file_size(f) <= int64_t(entry->position()) || file_seek(f, int64_t(entry->position()), SEEK_SET) < 0)) {
        file_close(f);
        return nullptr;
    }
    return f;
}
