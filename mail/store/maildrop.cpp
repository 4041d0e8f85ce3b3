// The maildrop commit: files of kinds 0-2 deleted, a mailbox file of kind 3 compacted by the byte
// ranges of its messages, and the index rewritten; each replacement through a synced temporary file.
#include "mail/store/maildrop.h"

#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/store/store.h"
#include "mail/users/users.h"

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
bool compact_mailbox(MailUserRecord* user, MailboxIndexEntry* entries, int count) {
    MaildropPaths p;
    if (!maildrop_paths(user, &p)) return false;
    const std::string& mailbox = p.mailbox;
    const std::string& temp = p.temp_mailbox;
    const std::string& pending = p.pending_index;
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
    file_sync_parent(pending.c_str());
    step(2);
    if (!file_replace(temp.c_str(), mailbox.c_str())) {
        file_delete(pending.c_str());
        file_delete(temp.c_str());
        return false;
    }
    file_sync_parent(mailbox.c_str());
    step(3);
    // From here the new mailbox is in place: its index follows, now or at the next recovery.
    if (file_replace(pending.c_str(), p.index.c_str())) file_sync_parent(p.index.c_str());
    step(4);
    for (int i = 0; i < count; i++)
        if (!entries[i].deleted() && entries[i].storage_kind() == 3) entries[i].set_position(moved[size_t(i)]);
    return true;
}

} // namespace

void maildrop_set_commit_hook(void (*hook)(int)) {
    commit_hook = hook;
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
            if (kind == 2) // every file of the number goes ("%s%li.*")
                delete_files_matching("%s%" PRIu32 ".*", path_with_separator(store->numbered_dir()).c_str(),
                                      e.position());
            std::vector<std::string> files;
            maildrop_message_files(user, e, &files);
            bool gone = true;
            for (const std::string& f : files)
                gone = remove_and_check(f) && gone;
            if (!gone) {
                e.set_deleted(0);
                failed = true;
            }
        }
        bool index_written = false;
        if (kind3_deleted) {
            if (compact_mailbox(user, entries, count)) {
                index_written = true;
            } else {
                for (int i = 0; i < count; i++)
                    if (entries[i].storage_kind() == 3) entries[i].set_deleted(0);
                failed = true;
            }
        }
        MaildropPaths p;
        if (!index_written && maildrop_paths(user, &p)) {
            std::vector<MailboxIndexEntry> kept;
            for (int i = 0; i < count; i++)
                if (!entries[i].deleted()) kept.push_back(entries[i]);
            std::vector<uint8_t> image;
            mailbox_index_image_build(kept, &image);
            if (!file_replace_contents(p.index.c_str(), p.temp_index.c_str(), image.data(), image.size(), 0600))
                failed = true;
        }
        if (failed) log_write(LOG_ERROR, "The mailbox of %s was not fully committed.", user->user.name.c_str());
    }
    if (failed && reply) snprintf(reply, MAILDROP_REPLY_SIZE, "-ERR %s", reply_text());
    return failed ? 0 : 1;
}
