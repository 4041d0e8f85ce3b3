// Queue ids. An id names the entry's files in three directories and, through the transfer ids made
// from it, files on the remote side: one reused after a crash could make the remote take a new file
// for one it already has. So "queue.no" always holds a number above every id handed out.
#include "run/locks.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/os/casepath.h"
#include "core/os/util.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"

#include <cstdio>

namespace {

const uint32_t IDS_AHEAD = 16; // ids covered by one write of "queue.no"

uint32_t next_id = 0; // the next id to try; under LOCK_QUEUE_NUMBERING
uint32_t ceiling = 0; // what "queue.no" was last written with (0: not yet in this run)

// Searched in the cached listing: a wildcard search of the directory for every id would read a
// queue directory of n entries n times.
bool exists_named(const char* dir, uint32_t id, const char* extension) {
    char name[64];
    snprintf(name, sizeof name, "%lx.%s", static_cast<unsigned long>(id), extension);
    char d[600];
    if (snprintf(d, sizeof d, "%s", dir) >= int(sizeof d) || !file_expand_path(d, sizeof d)) return false;
    return path_dir_holds_match(d, name) != 0;
}

bool id_in_use(uint32_t id) {
    return exists_named(g_config.queue_dir(), id, "?q") || exists_named(g_config.temp_dir(), id, "mft") ||
           exists_named(g_config.work_dir(), id, "rpt");
}

} // namespace

uint32_t queue_new_id() {
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_NUMBERING));
    // A load of "queue.no", the start-up recovery or the configuration program set a number of their
    // own: go on from there.
    if (g_config.queue_number() != ceiling) next_id = ceiling = g_config.queue_number();
    uint32_t id;
    do
        id = next_id++;
    while (id == 0 || id_in_use(id));
    if (next_id > ceiling || ceiling == 0) {
        ceiling = next_id + IDS_AHEAD;
        g_config.set_queue_number(ceiling);
        save_queue_number();
    }
    queue_test_point(QUEUE_POINT_ID_HANDED_OUT);
    return id;
}

void queue_ids_reset() {
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_NUMBERING));
    next_id = ceiling = 0;
}
