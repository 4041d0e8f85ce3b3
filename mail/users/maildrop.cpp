// The maildrop commit: files of kinds 0-2 deleted, a mailbox file of kind 3 compacted by the byte
// ranges of its messages, and the index rewritten; each replacement through a synced temporary file.
#include "mail/users/maildrop.h"

#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/users/users.h"
#include "mail/uucp/uucp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern const LangBuiltin maildrop_builtin_texts[];

namespace {

std::atomic<void (*)(int)> commit_hook{nullptr};

void step(int n) {
    if (void (*hook)(int) = commit_hook.load()) hook(n);
}

std::string hex_name(const char* dir, uint32_t id, const char* extension) {
    char name[32];
    snprintf(name, sizeof name, "%" PRIx32 ".%s", id, extension);
    return path_with_separator(dir) + name;
}

std::string index_path(const MailStoreSettings& store, const MailUserRecord* user) {
    return hex_name(store.index_dir(), user->user.head.mailbox_id(), "box");
}

// The index a kind-3 commit writes before the mailbox is replaced.
std::string pending_index_path(const MailStoreSettings& store, const MailUserRecord* user) {
    return hex_name(store.index_dir(), user->user.head.mailbox_id(), "bxn");
}

// The plain rewrite's temporary index (a broken one is only ever removed).
std::string temp_index_path(const MailStoreSettings& store, const MailUserRecord* user) {
    return hex_name(store.index_dir(), user->user.head.mailbox_id(), "bxt");
}

std::string temp_mailbox_path(const MailStoreSettings& store, const MailUserRecord* user) {
    return hex_name(store.mailbox_dir(), user->user.head.mailbox_id(), "tvt");
}

const char* reply_text() {
    static std::mutex lock;
    static MessageTable* table = nullptr;
    std::lock_guard<std::mutex> hold(lock);
    if (!table) {
        table = new MessageTable;
        lang_load_section_or_builtin(maildrop_builtin_texts, 6, table);
    }
    return lang_message(table, 6, 0);
}

void sync_directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool write_all(int fd, const uint8_t* data, size_t length) {
    while (length) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// length bytes from offset of in appended to out; false on a short read or write.
bool copy_range(int in, uint64_t offset, uint64_t length, int out, std::vector<uint8_t>& buffer) {
    while (length) {
        size_t want = size_t(std::min<uint64_t>(length, buffer.size()));
        ssize_t n = pread(in, buffer.data(), want, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!write_all(out, buffer.data(), size_t(n))) return false;
        offset += uint64_t(n);
        length -= uint64_t(n);
    }
    return true;
}

bool remove_and_check(const std::string& path) {
    if (path.empty()) return true;
    file_delete(path.c_str());
    return !file_exists(path.c_str());
}

// Kind 3: the kept messages copied into the new mailbox, their entries moved to their new positions,
// the new index written, then both put in place. False leaves the old mailbox and index as they were
// (the entries' positions too).
bool compact_mailbox(const MailStoreSettings& store, MailUserRecord* user, MailboxIndexEntry* entries, int count) {
    std::string mailbox, unused;
    MailboxIndexEntry probe;
    probe.set_storage_kind(3);
    if (!maildrop_message_paths(user, probe, &mailbox, &unused)) return false;
    std::string temp = temp_mailbox_path(store, user);
    std::string pending = pending_index_path(store, user);
    struct stat st;
    int in = file_open_descriptor(mailbox.c_str(), "rbCs", &st);
    if (in < 0) return false;
    file_delete(temp.c_str());
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    // The new mailbox belongs to whoever owned the old one, with its mode.
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; a file of our own stays ours.
    }
    fchmod(out, st.st_mode & 07777);
    std::vector<uint64_t> start, end;
    maildrop_mailbox_ranges(entries, count, uint64_t(st.st_size), &start, &end);
    std::vector<uint32_t> moved(size_t(count), 0);
    std::vector<uint8_t> buffer(1 << 20);
    bool ok = true;
    uint64_t written = 0;
    // Bytes before the first message belong to none; they stay.
    uint64_t first = uint64_t(st.st_size);
    for (int i = 0; i < count; i++)
        if (entries[i].storage_kind() == 3) first = std::min(first, start[size_t(i)]);
    if (first) {
        ok = copy_range(in, 0, first, out, buffer);
        written = first;
    }
    // In file order, each range once (two entries at one position share it).
    std::vector<int> order;
    for (int i = 0; i < count; i++)
        if (entries[i].storage_kind() == 3) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return start[size_t(a)] < start[size_t(b)]; });
    uint64_t copied_start = UINT64_MAX, copied_at = 0;
    bool kept_any = false;
    for (int i : order) {
        if (!ok) break;
        if (entries[i].deleted()) continue;
        kept_any = true;
        if (start[size_t(i)] == copied_start) {
            moved[size_t(i)] = uint32_t(copied_at);
            continue;
        }
        if (written > UINT32_MAX) {
            ok = false; // the index holds 32-bit positions
            break;
        }
        copied_start = start[size_t(i)];
        copied_at = written;
        moved[size_t(i)] = uint32_t(written);
        uint64_t length = end[size_t(i)] - start[size_t(i)];
        ok = copy_range(in, start[size_t(i)], length, out, buffer);
        written += length;
    }
    (void)kept_any;
    close(in);
    ok = ok && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    if (!ok) {
        file_delete(temp.c_str());
        return false;
    }
    step(1);
    std::vector<MailboxIndexEntry> kept;
    for (int i = 0; i < count; i++) {
        if (entries[i].deleted()) continue;
        MailboxIndexEntry e = entries[i];
        if (e.storage_kind() == 3) e.set_position(moved[size_t(i)]);
        kept.push_back(e);
    }
    std::vector<uint8_t> image;
    mailbox_index_image_build(kept, &image);
    int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = fd >= 0 && write_all(fd, image.data(), image.size()) && fsync(fd) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok) {
        file_delete(pending.c_str());
        file_delete(temp.c_str());
        return false;
    }
    sync_directory_of(pending);
    step(2);
    if (!file_replace(temp.c_str(), mailbox.c_str())) {
        file_delete(pending.c_str());
        file_delete(temp.c_str());
        return false;
    }
    sync_directory_of(mailbox);
    step(3);
    // From here the new mailbox is in place: its index follows, now or at the next recovery.
    std::string index = index_path(store, user);
    if (file_replace(pending.c_str(), index.c_str())) sync_directory_of(index);
    step(4);
    for (int i = 0; i < count; i++)
        if (!entries[i].deleted() && entries[i].storage_kind() == 3) entries[i].set_position(moved[size_t(i)]);
    return true;
}

} // namespace

void maildrop_set_commit_hook(void (*hook)(int)) {
    commit_hook = hook;
}

int maildrop_message_paths(const MailUserRecord* user, const MailboxIndexEntry& entry, std::string* message,
                           std::string* companion) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    message->clear();
    companion->clear();
    if (!store || !user) return 0;
    uint32_t n = entry.position();
    char name[32];
    switch (entry.storage_kind()) {
    case 0:
        snprintf(name, sizeof name, "%" PRIx32 ".msg", n);
        *message = path_with_separator(store->user_dir()) + user->user.name + "/" + name;
        return 1;
    case 1: {
        UucpSpool spool;
        spool.directory = path_with_separator(store->uucp_spool());
        spool.job_system = store->uucp_system();
        spool.scheme = store->uucp_scheme();
        UucpJobNames names;
        if (!uucp_names_for(&spool, n, &names)) return 0;
        // The data file is stored under its name less the last two characters, except in scheme 1.
        std::string data = names.data;
        if (spool.scheme != 1 && data.size() > 2) data.resize(data.size() - 2);
        *message = spool.directory + data;
        *companion = spool.directory + names.command;
        return 1;
    }
    case 2:
        snprintf(name, sizeof name, "%" PRIu32 ".txt", n);
        *message = path_with_separator(store->numbered_dir()) + name;
        snprintf(name, sizeof name, "%" PRIu32 ".wrk", n);
        *companion = path_with_separator(store->numbered_dir()) + name;
        return 1;
    case 3:
        *message = path_with_separator(store->mailbox_dir()) + user->user.name;
        return 1;
    }
    return 0;
}

void maildrop_mailbox_ranges(const MailboxIndexEntry* entries, int count, uint64_t file_size,
                             std::vector<uint64_t>* start, std::vector<uint64_t>* end) {
    start->assign(size_t(count), 0);
    end->assign(size_t(count), 0);
    std::vector<uint64_t> positions;
    for (int i = 0; i < count; i++)
        if (entries[i].storage_kind() == 3) positions.push_back(std::min<uint64_t>(entries[i].position(), file_size));
    std::sort(positions.begin(), positions.end());
    for (int i = 0; i < count; i++) {
        if (entries[i].storage_kind() != 3) continue;
        uint64_t s = std::min<uint64_t>(entries[i].position(), file_size);
        auto next = std::upper_bound(positions.begin(), positions.end(), s);
        (*start)[size_t(i)] = s;
        (*end)[size_t(i)] = next == positions.end() ? file_size : *next;
    }
}

int maildrop_recover(const MailUserRecord* user) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store || !user) return 0;
    std::string temp = temp_mailbox_path(*store, user);
    std::string pending = pending_index_path(*store, user);
    bool have_temp = file_exists(temp.c_str()) != 0;
    bool have_pending = file_exists(pending.c_str()) != 0;
    file_delete(temp_index_path(*store, user).c_str());
    if (!have_temp && !have_pending) return 0;
    if (have_pending && !have_temp) {
        // The new mailbox went in place before the break: its index follows it.
        std::string index = index_path(*store, user);
        if (file_replace(pending.c_str(), index.c_str())) sync_directory_of(index);
        log_write(LOG_ERROR, "The mailbox of %s: an interrupted commit was completed.", user->user.name.c_str());
    } else {
        file_delete(pending.c_str());
        file_delete(temp.c_str());
        log_write(LOG_ERROR, "The mailbox of %s: an interrupted commit was undone.", user->user.name.c_str());
    }
    return 1;
}

int maildrop_commit(int count, MailboxIndexEntry* entries, MailUserRecord* user, char* reply) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    bool failed = false;
    if (!store || !user || count < 0) {
        failed = true;
    } else {
        maildrop_recover(user);
        bool kind3_deleted = false;
        for (int i = 0; i < count; i++) {
            MailboxIndexEntry& e = entries[i];
            if (!e.deleted()) continue;
            uint32_t kind = e.storage_kind();
            if (kind == 3) {
                kind3_deleted = true;
                continue;
            }
            std::string message, companion;
            bool gone = true;
            if (kind == 2) {
                // Every file of the number goes ("%s%li.*").
                delete_files_matching("%s%" PRIu32 ".*", path_with_separator(store->numbered_dir()).c_str(),
                                      e.position());
                maildrop_message_paths(user, e, &message, &companion);
                gone = !file_exists(message.c_str()) && !file_exists(companion.c_str());
            } else if (kind < 2 && maildrop_message_paths(user, e, &message, &companion)) {
                gone = remove_and_check(message) && remove_and_check(companion);
            }
            if (!gone) {
                e.set_deleted(0);
                failed = true;
            }
        }
        bool index_written = false;
        if (kind3_deleted) {
            if (compact_mailbox(*store, user, entries, count)) {
                index_written = true;
            } else {
                for (int i = 0; i < count; i++)
                    if (entries[i].storage_kind() == 3) entries[i].set_deleted(0);
                failed = true;
            }
        }
        if (!index_written) {
            std::vector<MailboxIndexEntry> kept;
            for (int i = 0; i < count; i++)
                if (!entries[i].deleted()) kept.push_back(entries[i]);
            std::vector<uint8_t> image;
            mailbox_index_image_build(kept, &image);
            std::string index = index_path(*store, user);
            if (!file_replace_contents(index.c_str(), temp_index_path(*store, user).c_str(), image.data(),
                                       image.size(), 0600))
                failed = true;
        }
        if (failed) log_write(LOG_ERROR, "The mailbox of %s was not fully committed.", user->user.name.c_str());
    }
    if (failed && reply) snprintf(reply, MAILDROP_REPLY_SIZE, "-ERR %s", reply_text());
    return failed ? 0 : 1;
}
