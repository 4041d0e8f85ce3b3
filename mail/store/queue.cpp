/*
 * Holds the retry list in memory beside one small state file per id on disk. delivery_state_track
 * lists an id, the runner takes it with delivery_queue_take_due, which marks it held, and ends
 * with delivery_queue_release or delivery_queue_remove. The list is touched only under retry_lock,
 * and the wake is notified after that lock is given up, so a woken thread does not run into it.
 */
#include "mail/store/queue.h"

#include "core/file/file.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/users/users.h"
#include "run/runstate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <list>
#include <mutex>

namespace {

std::recursive_mutex retry_lock;
std::list<SpoolRetryEntry> retry_list; // newest first
Wake queue_wake;

std::string retry_path(const char* spool_dir, uint32_t id) {
    char name[32];
    snprintf(name, sizeof name, "%lx.sts", (unsigned long)id);
    return path_join(spool_dir ? spool_dir : "", name);
}

} // namespace

Wake* delivery_wake() {
    return &queue_wake;
}

uint32_t spool_id_from_name(const char* name, const char* extension) {
    if (!name) return 0;
    const char* dot = strrchr(name, '.');
    // Eight hexadecimal digits fill 32 bits, so a longer name would push digits out of the id.
    // "1A.dlv" with extension "dlv" gives 1, then 1 * 16 + 10 = 26.
    if (!dot || dot == name || dot - name > 8 || strcasecmp(dot + 1, extension) != 0) return 0;
    uint32_t id = 0;
    for (const char* p = name; p < dot; p++) {
        int c = (unsigned char)*p, v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return 0;
        id = id << 4 | uint32_t(v);
    }
    return id;
}

int spool_retry_read(const char* spool_dir, uint32_t id, uint32_t* next_attempt, uint16_t* failures) {
    std::string path = retry_path(spool_dir, id);
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    // Missing and unreadable are kept apart because delivery_state_track writes a new file only
    // for a missing one.
    if (!f) return file_exists(path.c_str()) ? -1 : 0;
    SpoolRetryState r;
    bool whole = file_read(r.bytes, 1, sizeof r.bytes, f) == sizeof r.bytes;
    file_close(f);
    if (!whole) return -1;
    *next_attempt = r.next_attempt();
    *failures = r.failures();
    return 1;
}

int spool_retry_write(const char* spool_dir, uint32_t id, uint32_t next_attempt, uint16_t failures) {
    std::string path = retry_path(spool_dir, id);
    SpoolRetryState r;
    r.set_next_attempt(next_attempt);
    r.set_failures(failures);
    return file_replace_contents(path.c_str(), (path + ".tmp").c_str(), r.bytes, sizeof r.bytes);
}

void delivery_state_track(uint32_t id) {
    if (delivery_state != SERVER_RUNNING || id == 0) return;
    // dir points into the snapshot's record, so smtp must live as long as dir is used.
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    const char* dir = smtp ? smtp->record.spool_dir() : "";
    {
        // One hold covers the search, the file read and the insertion; otherwise two callers could
        // both miss the id and list it twice.
        std::lock_guard<std::recursive_mutex> hold(retry_lock);
        for (const SpoolRetryEntry& e : retry_list)
            if (e.id == id) return;
        SpoolRetryEntry e;
        e.id = id;
        int r = spool_retry_read(dir, id, &e.next_attempt, &e.failures);
        if (r != 1) {
            e.next_attempt = uint32_t(clock_now() + 5);
            e.failures = 0;
            if (r == 0) spool_retry_write(dir, id, e.next_attempt, e.failures);
        }
        retry_list.push_front(e);
    }
    wake_notify(&queue_wake);
}

int delivery_queue_take_due(uint32_t now, SpoolRetryEntry* out) {
    std::lock_guard<std::recursive_mutex> hold(retry_lock);
    for (SpoolRetryEntry& e : retry_list)
        if (!e.held && e.next_attempt <= now) {
            // Marked before the copy, so the caller's copy says held too and no second thread can
            // take the entry.
            e.held = true;
            *out = e;
            return 1;
        }
    return 0;
}

// Only the list changes here, not the retry file. An id no longer listed changes nothing, but the
// wake is still notified.
void delivery_queue_release(uint32_t id, uint32_t next_attempt, uint16_t failures) {
    {
        std::lock_guard<std::recursive_mutex> hold(retry_lock);
        for (SpoolRetryEntry& e : retry_list)
            if (e.id == id) {
                e.held = false;
                e.next_attempt = next_attempt;
                e.failures = failures;
                break;
            }
    }
    wake_notify(&queue_wake);
}

void delivery_queue_remove(uint32_t id) {
    {
        std::lock_guard<std::recursive_mutex> hold(retry_lock);
        retry_list.remove_if([id](const SpoolRetryEntry& e) { return e.id == id; });
    }
    wake_notify(&queue_wake);
}

void delivery_queue_clear() {
    std::lock_guard<std::recursive_mutex> hold(retry_lock);
    retry_list.clear();
}

size_t delivery_queue_size() {
    std::lock_guard<std::recursive_mutex> hold(retry_lock);
    return retry_list.size();
}

uint32_t delivery_queue_next_attempt() {
    std::lock_guard<std::recursive_mutex> hold(retry_lock);
    uint32_t best = 0;
    // Held entries are passed over, since release gives them a new time: with 500 held, 700 and
    // 900 free, the result is 700.
    for (const SpoolRetryEntry& e : retry_list)
        if (!e.held && (best == 0 || e.next_attempt < best)) best = e.next_attempt;
    return best;
}

std::vector<SpoolRetryEntry> delivery_queue_snapshot() {
    std::lock_guard<std::recursive_mutex> hold(retry_lock);
    return std::vector<SpoolRetryEntry>(retry_list.begin(), retry_list.end());
}
