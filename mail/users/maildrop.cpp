// The recovery of an interrupted maildrop commit and the byte ranges of a mailbox file's messages.
#include "mail/users/maildrop.h"

#include "core/file/file.h"
#include "core/log/log.h"
#include "mail/users/users.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// The id is written in lower-case hex without leading zeros: 255 with "box" gives "ff.box".
std::string hex_name(const char* dir, uint32_t id, const char* extension) {
    char name[32];
    snprintf(name, sizeof name, "%" PRIx32 ".%s", id, extension);
    return path_with_separator(dir) + name;
}

} // namespace

bool maildrop_paths(const MailUserRecord* user, MaildropPaths* out) {
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    if (!store || !user) return false;
    uint32_t id = user->user.head.mailbox_id();
    out->index = hex_name(store->index_dir(), id, "box");
    out->pending_index = hex_name(store->index_dir(), id, "bxn");
    out->temp_index = hex_name(store->index_dir(), id, "bxt");
    out->mailbox = path_with_separator(store->mailbox_dir()) + user->user.name;
    out->temp_mailbox = hex_name(store->mailbox_dir(), id, "tvt");
    return true;
}

void maildrop_mailbox_ranges(const MailboxIndexEntry* entries, int count, uint64_t file_size,
                             std::vector<uint64_t>* start, std::vector<uint64_t>* end) {
    start->assign(size_t(count), 0);
    end->assign(size_t(count), 0);
    std::vector<uint64_t> positions;
    // Positions past the end are cut to the file size, so such an entry gets an empty range
    // instead of one outside the file.
    for (int i = 0; i < count; i++)
        if (entries[i].storage_kind() == 3) positions.push_back(std::min<uint64_t>(entries[i].position(), file_size));
    std::sort(positions.begin(), positions.end());
    for (int i = 0; i < count; i++) {
        if (entries[i].storage_kind() != 3) continue;
        uint64_t s = std::min<uint64_t>(entries[i].position(), file_size);
        // Strictly greater, so entries sharing a position share a range: positions 0, 500 and 500
        // in a file of 900 bytes give [0, 500) and twice [500, 900).
        auto next = std::upper_bound(positions.begin(), positions.end(), s);
        (*start)[size_t(i)] = s;
        (*end)[size_t(i)] = next == positions.end() ? file_size : *next;
    }
}

// Judges by which temporary files exist, so the caller must hold the user's lock: a commit still
// running would look like a broken one.
int maildrop_recover(const MailUserRecord* user) {
    MaildropPaths p;
    if (!maildrop_paths(user, &p)) return 0;
    bool have_temp = file_exists(p.temp_mailbox.c_str()) != 0;
    bool have_pending = file_exists(p.pending_index.c_str()) != 0;
    file_delete(p.temp_index.c_str());
    if (!have_temp && !have_pending) return 0;
    if (have_pending && !have_temp) {
        // The new mailbox went in place before the break: its index follows it.
        if (file_replace(p.pending_index.c_str(), p.index.c_str())) file_sync_parent(p.index.c_str());
        log_write(LOG_ERROR, "The mailbox of %s: an interrupted commit was completed.", user->user.name.c_str());
    } else {
        // The old mailbox is still in place here and fits the old index. The pending index must go
        // first: if this is cut off in between, the lone temporary mailbox is undone next time,
        // while a lone pending index would be taken for a finished mailbox and put over the old
        // index.
        file_delete(p.pending_index.c_str());
        file_delete(p.temp_mailbox.c_str());
        log_write(LOG_ERROR, "The mailbox of %s: an interrupted commit was undone.", user->user.name.c_str());
    }
    return 1;
}
