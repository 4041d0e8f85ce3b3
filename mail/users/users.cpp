// The index of the local mail users, the classes of recipient addresses, the users' full records with
// their locks, and the mailbox indexes.
#include "mail/users/users.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wildcard.h"
#include "mail/users/maildrop.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <strings.h>

namespace {

// Guards the index and every read or write of "mailuser.tav". Re-entrant: an alias's record is read
// while its own read holds the lock.
std::recursive_mutex index_lock;
std::vector<std::shared_ptr<MailUserIndexEntry>> index_entries;
bool index_loaded = false;
std::atomic<int> lock_wait_ms{2000};

// Aliases followed in a row at most; a longer chain is a cycle or damage.
constexpr int ALIAS_HOPS = 8;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool same(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool ends_with_subdomain(const std::string& domain, const std::string& of) {
    return !of.empty() && domain.size() > of.size() + 1 && domain.compare(domain.size() - of.size(), of.size(), of) == 0 &&
           domain[domain.size() - of.size() - 1] == '.';
}

std::shared_ptr<MailUserIndexEntry> entry_at(int i) {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    if (i < 0 || size_t(i) >= index_entries.size()) return nullptr;
    return index_entries[size_t(i)];
}

// "mailuser.tav" whole, read under the index lock; false when it cannot be read.
bool read_users_file(std::vector<uint8_t>* data) {
    char path[600];
    if (!config_home_path(path, sizeof path, "mailuser.tav")) return false;
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return false;
    int64_t size = file_size(f);
    bool ok = size >= 0 && uint64_t(size) <= MAIL_USER_FILE_MAX;
    if (ok) {
        data->resize(size_t(size));
        data->resize(file_read(data->data(), 1, data->size(), f));
    }
    file_close(f);
    return ok;
}

int resolve(const char* address, int* out, int hops);

MailUserRecord* open_at(int i, std::shared_ptr<MailUserIndexEntry> entry, int mode, int hops);

MailUserRecord* open_named(const char* name, int mode, int hops) {
    if (!name) return nullptr;
    std::string wanted(name);
    size_t at = wanted.find('@');
    if (at != std::string::npos) wanted.resize(at);
    std::shared_ptr<MailUserIndexEntry> entry;
    int found = -1;
    {
        std::lock_guard<std::recursive_mutex> hold(index_lock);
        for (size_t i = 0; i < index_entries.size(); i++) {
            const MailUserIndexEntry& e = *index_entries[i];
            if (e.type != MAIL_USER_REFUSED && same(e.name, wanted.c_str())) {
                entry = index_entries[i];
                found = int(i);
                break;
            }
        }
    }
    // Only the first user of a name is ever the user: while it is held, the name is busy (a later user of
    // the same name would be another mailbox).
    return entry ? open_at(found, std::move(entry), mode, hops) : nullptr;
}

MailUserRecord* read_record(int i, std::shared_ptr<MailUserIndexEntry> entry, int mode, int hops) {
    auto record = std::make_unique<MailUserRecord>();
    {
        std::lock_guard<std::recursive_mutex> hold(index_lock);
        std::vector<uint8_t> data;
        if (!read_users_file(&data) || !parse_mail_user_at(data.data(), data.size(), entry->offset, &record->user))
            return nullptr;
    }
    // The mark belongs to the session's own record: a read of the same user meanwhile (without the lock)
    // neither clears it nor writes its copy of the head back.
    record->pop3_session = (mode & MAIL_USER_POP3) != 0;
    if (record->pop3_session) entry->options |= INDEX_POP3_OPEN;
    record->entry = entry;
    record->index = i;
    if (mode) record->user.head.set_held(1);
    if (record->user.head.user_type() != MAIL_USER_ALIAS) return record.release();
    std::string target = record->user.data1;
    // The alias itself writes nothing back; only the user it names was opened for the session.
    if (record->pop3_session) entry->options &= uint8_t(~INDEX_POP3_OPEN);
    record->pop3_session = false;
    release_mail_user(record.release());
    if (hops >= ALIAS_HOPS) {
        log_write(LOG_ERROR, "Mail user %s: more than %d aliases in a row; the name is taken as unknown.",
                  entry->name.c_str(), ALIAS_HOPS);
        return nullptr;
    }
    return open_named(target.c_str(), mode, hops + 1);
}

MailUserRecord* open_at(int i, std::shared_ptr<MailUserIndexEntry> entry, int mode, int hops) {
    if (mode) {
        bool held = false;
        for (int t = 0; t < 3 && !held; t++)
            held = entry->lock.try_lock_for(std::chrono::milliseconds(lock_wait_ms.load()));
        if (!held) return nullptr;
    }
    MailUserRecord* r = read_record(i, entry, mode, hops);
    if (!r && mode) entry->lock.unlock();
    // A commit cut off by a crash is finished or undone before anyone works on the maildrop.
    if (r && mode) maildrop_recover(r);
    return r;
}

int resolve(const char* address, int* out, int hops) {
    std::string a(address ? address : "");
    size_t at = a.find('@');
    std::string local = a.substr(0, at);
    std::string domain = at == std::string::npos ? "" : lower(a.substr(at + 1));
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    bool is_local = at == std::string::npos;
    if (!is_local && smtp)
        for (const std::string& d : smtp->local_domains)
            if (same(domain, d.c_str())) is_local = true;
    int cls = is_local ? MAIL_CLASS_NO_USER : MAIL_CLASS_NOT_LOCAL;
    if (out) *out = -1;
    if (is_local && smtp && smtp->record.listserv_name()[0] && same(local, smtp->record.listserv_name()))
        return MAIL_CLASS_LISTSERV;
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    int best_rank = 0, best = -1;
    for (size_t i = 0; i < index_entries.size(); i++) {
        const MailUserIndexEntry& e = *index_entries[i];
        int rank = 0, c = 0, entry = int(i);
        switch (e.type) {
        case MAIL_USER_MAILBOX:
        case MAIL_USER_FORWARD:
        case MAIL_USER_LIST:
        case MAIL_USER_PROGRAM:
            if (is_local && same(e.name, local.c_str()))
                rank = 6, c = e.type == MAIL_USER_FORWARD ? MAIL_CLASS_FORWARD : MAIL_CLASS_USER;
            break;
        case MAIL_USER_ALIAS:
            if (is_local && best_rank < 5 && same(e.name, local.c_str())) {
                rank = 5;
                if (hops >= ALIAS_HOPS) {
                    log_write(LOG_ERROR, "Mail user %s: more than %d aliases in a row; the address has no user.",
                              e.name.c_str(), ALIAS_HOPS);
                    c = MAIL_CLASS_NO_USER, entry = -1;
                } else {
                    c = resolve(e.text.c_str(), &entry, hops + 1);
                }
            }
            break;
        case MAIL_USER_DOMAIN:
            // The domain itself, or with the option one of its subdomains; never a domain that only begins
            // with it (example.com.evil.test) or ends with its letters (myexample.com).
            if (at == std::string::npos) break;
            if ((e.text.empty() && is_local) || (!e.text.empty() && domain == e.text))
                rank = 4, c = MAIL_CLASS_DOMAIN;
            else if ((e.options & INDEX_SUBDOMAINS) && ends_with_subdomain(domain, e.text))
                rank = 3, c = MAIL_CLASS_DOMAIN;
            else if (!(e.options & INDEX_SUBDOMAINS) && ends_with_subdomain(domain, e.text))
                rank = 1, c = MAIL_CLASS_NO_USER; // a subdomain is local but has no mailbox
            break;
        case MAIL_USER_RELAY:
            if (wildcard_match(a.c_str(), e.name.c_str()))
                rank = 2, c = e.option ? MAIL_CLASS_RELAY_ANY : MAIL_CLASS_RELAY;
            break;
        default:
            break; // refused addresses never match here
        }
        if (rank > best_rank) best_rank = rank, best = entry, cls = c;
    }
    if (out) *out = best;
    return cls;
}

} // namespace

int load_mail_users(size_t limit) {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    if (index_loaded) return int(index_entries.size());
    MailUserFile file;
    load_mail_users_file(limit, &file);
    if (file.damaged)
        log_write(LOG_ERROR, "mailuser.tav does not hold together after user %zu; the users after it are not served.",
                  file.users.size());
    if (file.over_limit)
        log_write(LOG_ERROR, "mailuser.tav holds more users than the %zu it counts; the rest are not served.",
                  limit);
    for (const MailUserText& u : file.users) {
        auto e = std::make_shared<MailUserIndexEntry>();
        e->name = u.name;
        e->type = uint8_t(u.head.user_type());
        e->offset = u.offset;
        switch (e->type) {
        case MAIL_USER_ALIAS:
            e->text = u.data1;
            break;
        case MAIL_USER_LIST:
            e->text = u.second;
            e->shown = u.list && !(u.list->list_options() & 0x02);
            break;
        case MAIL_USER_RELAY:
            e->option = u.head.any_client() != 0;
            break;
        case MAIL_USER_DOMAIN:
            e->text = lower(u.data2);
            if (u.head.subdomains()) e->options |= INDEX_SUBDOMAINS;
            break;
        case MAIL_USER_REFUSED:
            e->option = u.head.refuse_sender() != 0;
            break;
        default:
            break;
        }
        index_entries.push_back(std::move(e));
    }
    index_loaded = true;
    return int(index_entries.size());
}

int free_mail_users() {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    int n = int(index_entries.size());
    index_entries.clear();
    index_loaded = false;
    return n;
}

bool mail_users_loaded() {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    return index_loaded;
}

int mail_user_count() {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    return int(index_entries.size());
}

std::shared_ptr<MailUserIndexEntry> mail_user_entry(int i) {
    return entry_at(i);
}

int resolve_local_address(const char* address, int* index) {
    return resolve(address, index, 0);
}

// Where the user's head lies in the file as it is now: at its offset when that still holds a user of
// the index's name and type, else wherever the file holds the first such user; -1 when it holds none.
// (A file replaced since the index was loaded has other offsets, and what was read at the old one
// tells nothing.)
static int64_t user_offset_now(BufferedFile* f, const MailUserIndexEntry& e) {
    int64_t size = file_size(f);
    if (size < 0 || uint64_t(size) > MAIL_USER_FILE_MAX) return -1;
    std::vector<uint8_t> data(size_t(size), 0);
    if (file_seek(f, 0, SEEK_SET) < 0 || file_read(data.data(), 1, data.size(), f) != data.size()) return -1;
    MailUserText there;
    if (parse_mail_user_at(data.data(), data.size(), e.offset, &there) && there.name == e.name &&
        there.head.user_type() == e.type)
        return e.offset;
    MailUserFile now;
    if (!parse_mail_users(data.data(), data.size(), size_t(-1), &now)) return -1;
    for (const MailUserText& u : now.users)
        if (u.name == e.name && u.head.user_type() == e.type) return u.offset;
    return -1;
}

MailUserRecord* open_mail_user(const char* name, int mode) {
    return open_named(name, mode, 0);
}

MailUserRecord* open_mail_user_at(int index, int mode) {
    std::shared_ptr<MailUserIndexEntry> e = entry_at(index);
    return e ? open_at(index, std::move(e), mode, 0) : nullptr;
}

MailUserRecord* read_mail_user_record(int index, int mode) {
    std::shared_ptr<MailUserIndexEntry> e = entry_at(index);
    return e ? read_record(index, std::move(e), mode, 0) : nullptr;
}

void release_mail_user(MailUserRecord* record) {
    if (!record) return;
    MailUserIndexEntry& e = *record->entry;
    if (record->pop3_session) {
        std::lock_guard<std::recursive_mutex> hold(index_lock);
        char path[600];
        BufferedFile* f = config_home_path(path, sizeof path, "mailuser.tav") ? file_open(path, "+bCs") : nullptr;
        uint8_t stamp[4];
        cfg_put32(stamp, uint32_t(clock_now()));
        MailUserHead head = record->user.head;
        head.set_held(0); // the lock is the process's own business
        // The configuration program replaces the file under this lock: wait for it, then write only
        // where this user is in the file as it is now.
        const uint64_t whole = uint64_t(1) << 62;
        bool locked = f && file_lock_range_wait(f, 0, whole) == 0;
        int64_t at = locked ? user_offset_now(f, e) : -1;
        // The head from its log-in time on: the next-record field is the file's own.
        const size_t from = MailUserHead::last_login_at;
        bool ok = at >= 0 && file_seek(f, 0, SEEK_SET) >= 0 && file_write(stamp, 1, 4, f) == 4 &&
                  file_seek(f, at + int64_t(from), SEEK_SET) >= 0 &&
                  file_write(head.bytes + from, 1, MAIL_USER_HEAD_SIZE - from, f) == MAIL_USER_HEAD_SIZE - from &&
                  file_flush(f) == 0;
        if (locked) file_unlock_range(f, 0, whole);
        if (f) file_close(f);
        if (!ok) log_write(LOG_ERROR, "Cannot write the log-in time of mail user %s into mailuser.tav.", e.name.c_str());
        e.options &= uint8_t(~INDEX_POP3_OPEN);
    }
    if (record->user.head.held()) e.lock.unlock();
    delete record;
}

int read_mailbox_index(const MailUserRecord* record, std::vector<MailboxIndexEntry>* out) {
    out->clear();
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    std::string path = path_with_separator(store ? store->index_dir() : "");
    char name[16];
    snprintf(name, sizeof name, "%" PRIx32 ".box", record->user.head.mailbox_id());
    path += name;
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return errno == ENOENT && !file_exists(path.c_str()) ? 0 : -1;
    int64_t size = file_size(f);
    std::vector<uint8_t> data;
    bool ok = size >= 0 && uint64_t(size) / MAILBOX_INDEX_ENTRY_SIZE < 0x7FFFFFFF;
    if (ok) {
        data.resize(size_t(size));
        ok = file_read(data.data(), 1, data.size(), f) == data.size();
    }
    file_close(f);
    if (!ok) return -1;
    bool torn = false;
    size_t n = parse_mailbox_index(data.data(), data.size(), out, &torn);
    // A crash during an append leaves part of an entry: the whole ones stay readable.
    if (torn)
        log_write(LOG_ERROR, "%s ends inside an entry (%zu bytes); that entry is dropped.", path.c_str(),
                  data.size() % MAILBOX_INDEX_ENTRY_SIZE);
    return int(n);
}

void list_descriptions(BufferedFile* file) {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    for (const auto& e : index_entries)
        if (e->type == MAIL_USER_LIST && e->shown) file_printf(file, "%s: %s\n", e->name.c_str(), e->text.c_str());
}

int match_refused_address(const char* address, int as_sender) {
    std::lock_guard<std::recursive_mutex> hold(index_lock);
    for (const auto& e : index_entries)
        if (e->type == MAIL_USER_REFUSED && e->option == (as_sender != 0) && wildcard_match(address, e->name.c_str()))
            return 1;
    return 0;
}

void mail_users_set_lock_wait(int ms) {
    lock_wait_ms = ms;
}
