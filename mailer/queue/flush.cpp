// The flush between cycles, the start-up recovery after a crash, "rescan.q", and the durable rewrite
// of the queue's bookkeeping files.
#include "run/locks.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/usecount.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Ends a queue cycle by emptying the in-memory entry list, cleans up at start-up what a crashed
// run left on disk, and replaces bookkeeping files so that a crash leaves either the old or the
// new content. A flush first waits for the outbound to fall idle, then takes the entries lock and,
// inside it, the rescan lock. Recovery works from the ".tq" files that a flush would have removed,
// and moves the queue number past every id it finds before deleting them.
const uint32_t MSG_RECOVERY = 547;
const uint32_t MSG_LEFT_BY_RECOVERY = 701;
const uint32_t MSG_WAITING_FOR_OUTBOUND = 567;
const uint32_t OUTBOUND_STEP_MS = 10;
const int64_t OUTBOUND_WARN_NS = 60 * int64_t(1000000000);
const size_t RESCAN_LINE_MAX = 255;

std::recursive_mutex& outbound_lock() {
    return process_lock(LOCK_OUTBOUND_ACCESS);
}

// Takes the outbound lock once no task uses the outbound. Waits without end, but says so after a minute.
void enter_idle_outbound() {
    const QueueHooks& h = queue_hooks();
    bool told = false, warned = false;
    int64_t start = clock_monotonic_ns();
    for (;;) {
        // The user count is checked with the lock held, and a zero count returns still holding it,
        // so the caller must unlock. Between tries the lock is released so that other threads can
        // take it; as it is recursive, a caller that already held it would keep it through the
        // wait.
        outbound_lock().lock();
        if (!h.outbound_users || h.outbound_users() == 0) return;
        outbound_lock().unlock();
        if (!told) log_write(LOG_MAJOR, "%s", main_message(MSG_WAITING_FOR_OUTBOUND));
        told = true;
        if (!warned && clock_monotonic_ns() - start >= OUTBOUND_WARN_NS) {
            log_write(LOG_ERROR, "%s", main_message(MSG_WAITING_FOR_OUTBOUND));
            warned = true;
        }
        if (h.outbound_wait)
            h.outbound_wait(OUTBOUND_STEP_MS);
        else
            yield_sleep(OUTBOUND_STEP_MS, 0);
    }
}

// Deletes the files named in "rescan.q" and then the list itself. Lines end at LF, CR, CR LF or NUL.
void delete_rescan_list() {
    // Reading and deleting the list under one hold keeps a path that rescan_list_add appends
    // meanwhile from being deleted unread with the list.
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_RESCAN));
    std::string list = queue_dir_path("rescan.q");
    BufferedFile* f = file_open(list.c_str(), "rbCs");
    if (!f) return;
    char line[RESCAN_LINE_MAX + 1];
    while (file_read_line(line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (line[0]) file_delete(line);
    }
    file_close(f);
    file_delete(list.c_str());
}

void flush_entries() {
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_ENTRIES));
    QueueEntry* e = queue_first_entry();
    if (!e) return;
    // From here the entries are reachable only through e, so the loop below must free each one and
    // fetch its successor beforehand.
    queue_list_clear(); // the whole list is taken at once
    queue_test_point(QUEUE_POINT_FLUSH_STEP);
    delete_rescan_list();
    queue_test_point(QUEUE_POINT_FLUSH_STEP);
    while (e) {
        QueueEntry* next = e->next;
        // Only the ".tq" goes. The ".rq" and the index record stay on disk, where
        // queue_resend_scan can pick them up again.
        if (e->flags & QE_HAS_TQ) {
            queue_entry_close_tq(e);
            file_delete(queue_file_name(e->id, "tq").c_str());
            queue_test_point(QUEUE_POINT_FLUSH_STEP);
        }
        queue_entry_free(e);
        e = next;
    }
}

// The highest id named by the files "*.<extension>" of a directory, as hexadecimal numbers.
void raise_above(const char* dir, const char* extension, uint64_t* highest) {
    if (!dir || !*dir) return;
    std::string pattern = std::string(dir) + "*." + extension;
    FindRecord rec;
    if (find_first(pattern.c_str(), FIND_FILES, &rec) != 0) return;
    do {
        char* end = nullptr;
        errno = 0;
        unsigned long long id = strtoull(rec.name, &end, 16);
        // What is stored is one above the id, that is, the next free number: "1f.tq" parses as 31
        // and raises a lower value to 32. Names whose hexadecimal digits don't run right up to the
        // dot, or that exceed 32 bits, are ignored.
        if (end != rec.name && *end == '.' && errno == 0 && id <= UINT32_MAX && id + 1 > *highest)
            *highest = id + 1;
    } while (find_next(&rec) == 0);
    find_close(&rec);
}

} // namespace

// Returns 1 once the new content stands under path, or 0 with the old file untouched. Both names
// must lie on the same file system, since rename cannot cross one. A negative test_point skips the
// test hook.
int queue_replace_file(const char* path, const char* temp, const void* data, size_t size, int test_point) {
    std::string tmp = file_sys_path(temp);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        // A write may take only part of the data, so the loop continues from done; a result of 0
        // counts as failure, or it could spin for ever.
        ssize_t w = write(fd, p + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += size_t(w);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure.
    ok = close(fd) == 0 && ok;
    if (ok && test_point >= 0) queue_test_point(QueueTestPoint(test_point));
    std::string target = file_sys_path(path);
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    // Syncing the directory makes the rename itself durable. The new file is already in place, so
    // a failure here doesn't change the result.
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return 1;
}

void rescan_list_add(const char* path) {
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_RESCAN));
    BufferedFile* f = file_open(queue_dir_path("rescan.q").c_str(), "aeCs");
    if (!f) return;
    static const char line_end[2] = {'\n', 0};
    file_write(path, 1, strlen(path), f);
    file_write(line_end, 1, sizeof line_end, f);
    file_close(f);
}

void queue_flush() {
    enter_idle_outbound();
    flush_entries();
    action_lists_free();
    outbound_lock().unlock();
}

void queue_flush_and_compact() {
    // One hold of the outbound lock: no session can make entries between the flush and the compaction.
    enter_idle_outbound();
    // The flush has to come first: queue_idx_compact refuses to run while a listed entry still
    // holds an index slot.
    flush_entries();
    action_lists_free();
    queue_idx_compact();
    outbound_lock().unlock();
}

void queue_startup_recovery() {
    log_write(LOG_STEP, "%s", main_message(MSG_RECOVERY));
    uint64_t highest = 0;
    std::string pattern = queue_dir_path("*.tq");
    FindRecord rec;
    // The names are kept because each file is needed twice: now for its records, and at the end
    // for deletion, after the numbering has seen it.
    std::vector<std::string> chains;
    if (find_first(pattern.c_str(), FIND_FILES, &rec) == 0) {
        do
            chains.push_back(queue_dir_path(rec.name));
        while (find_next(&rec) == 0);
        find_close(&rec);
    }
    for (const std::string& tq : chains) {
        QueueRecord* chain = queue_chain_load(tq.c_str());
        for (QueueRecord* r = chain; r; r = r->next) {
            if (r->type() != QREC_FILE_TO_SEND || !r->path) continue;
            // Temporary files are deleted whether sent or not; others are never deleted here, and
            // only unsent ones that still exist are logged.
            if (r->file_flags() & QF_TEMPORARY)
                file_delete(r->path);
            else if (!(r->file_flags() & QF_SENT) && file_exists(r->path))
                // Another program's file (or a user's): it stays; the next scan that finds it queues it again.
                log_write(LOG_FILES, main_message(MSG_LEFT_BY_RECOVERY), r->path);
        }
        queue_chain_free(chain);
    }
    // The ids first, then the deletes: "queue.no" covers every id seen before anything goes.
    raise_above(g_config.queue_dir(), "tq", &highest);
    raise_above(g_config.queue_dir(), "rq", &highest);
    raise_above(g_config.work_dir(), "rpt", &highest);
    raise_above(g_config.temp_dir(), "mft", &highest);
    {
        std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_NUMBERING));
        // The number is only ever raised. With a stored 20 and a highest of 32 it becomes 32, and
        // queue_new_id, seeing a number other than its own ceiling, goes on from there.
        if (highest > g_config.queue_number()) {
            g_config.set_queue_number(uint32_t(highest));
            save_queue_number();
        }
    }
    for (const std::string& tq : chains)
        file_delete(tq.c_str());
    delete_rescan_list();
}

void queue_scan_finish() {
    const QueueHooks& h = queue_hooks();
    // Held to the end so that the list cannot change under the walk. Each hook is optional, and
    // the merge tables are freed only after the packet hooks have run.
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_ENTRIES));
    if (h.finish_open_packet)
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            h.finish_open_packet(e);
    if ((g_config.accounts_sent() || g_config.news_send_marked()) && h.scan_gateway_packets)
        h.scan_gateway_packets();
    queue_merge_table_free();
    if (h.merge_table_free) h.merge_table_free();
}
