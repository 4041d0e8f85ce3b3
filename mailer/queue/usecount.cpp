// Use-count lists.
#include "mailer/queue/usecount.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "mailer/queue/queue_internal.h"

#include <string>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>

namespace {

const uint32_t MSG_CANNOT_DELETE = 640;
const uint32_t MSG_CANNOT_CUT = 641;
const int ATTEMPTS = 5;
const uint32_t RETRY_MS = 100;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false; // the file existed when it was counted
    off_t size = 0;
    struct timespec mtime {};
};

struct Count {
    uint32_t uses = 0;
    Identity identity;
    bool as_queued = false; // acted on only while size and write time are those of identity
};

// Keyed by identity ("i:dev:ino"), or by the path itself for a file that did not exist when counted.
struct List {
    std::unordered_map<std::string, Count> counts;
    std::unordered_map<std::string, std::string> key_of_path;
};
List lists[3]; // under LOCK_USE_COUNT_LISTS

Identity identity_of(const char* path) {
    Identity id;
    struct stat st;
    if (is_winserver_path(path)) {
        // A file of the WinServer store is known by the descriptor its open hands out.
        BufferedFile* f = file_open(path, "r");
        bool ok = f && fstat(f->handle, &st) == 0;
        if (f) file_close(f);
        if (ok) {
            id.device = st.st_dev;
            id.inode = st.st_ino;
            id.known = true;
        }
        return id;
    }
    // The name as given first; the file layer's mapping (backslashes, a case variant) only when it is
    // not there as it stands.
    if (strchr(path, '\\') || stat(path, &st) != 0) {
        std::string sys = file_sys_path(path);
        if (stat(sys.c_str(), &st) != 0) return id;
    }
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.known = true;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

std::string key_for(const Identity& id, const char* path) {
    if (!id.known) return std::string("p:") + path;
    return "i:" + std::to_string(uint64_t(id.device)) + ":" + std::to_string(uint64_t(id.inode));
}

// The count of the file named by path: by its identity now, else by the path it was counted under.
Count* find(List& l, const char* path, bool* replaced) {
    *replaced = false;
    Identity now = identity_of(path);
    auto it = l.counts.find(key_for(now, path));
    if (it != l.counts.end()) return &it->second;
    auto p = l.key_of_path.find(path);
    if (p == l.key_of_path.end()) return nullptr;
    it = l.counts.find(p->second);
    if (it == l.counts.end()) return nullptr;
    *replaced = true; // counted under this name, but the file there now is another one (or none)
    return &it->second;
}

int uses_in(int list, const char* path) {
    bool replaced;
    Count* c = find(lists[list], path, &replaced);
    return c && !replaced ? int(c->uses) : -1;
}

// A file held to its queued state that another program wrote to since: kept, for a later send.
bool changed_since_queued(const Count* c, const char* path) {
    if (!c || !c->as_queued) return false;
    Identity now = identity_of(path);
    if (!now.known) return false; // gone already: nothing to keep
    if (now.size == c->identity.size && now.mtime.tv_sec == c->identity.mtime.tv_sec &&
        now.mtime.tv_nsec == c->identity.mtime.tv_nsec)
        return false;
    log_write(LOG_MAJOR, "%s changed since it was queued; it is kept.", path);
    return true;
}

void delete_now(const char* path) {
    if (!queue_delete_retrying(path)) log_write(LOG_ERROR, main_message(MSG_CANNOT_DELETE), path);
}

void cut_now(const char* path) {
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        if (attempt) yield_sleep(RETRY_MS, 0);
        if (file_create_empty(path)) return;
    }
    log_write(LOG_ERROR, main_message(MSG_CANNOT_CUT), path);
}

} // namespace

int queue_delete_retrying(const char* path) {
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        if (attempt) yield_sleep(RETRY_MS, 0);
        if (file_delete(path) || file_name_absent(path)) return 1;
    }
    return 0;
}

void action_list_add(const char* path, int list, bool as_queued) {
    if (list < 0 || list > 2) return;
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_USE_COUNT_LISTS));
    List& l = lists[list];
    Identity id = identity_of(path);
    std::string key = key_for(id, path);
    Count& c = l.counts[key];
    // Queued again: the state seen last is the one the later sends took. A count with no uses left is
    // over (the file may even be a new one on a reused inode): its foreign hold does not carry over.
    c.identity = id;
    c.as_queued = (c.uses && c.as_queued) || as_queued;
    c.uses++;
    l.key_of_path[path] = key;
}

void action_list_note_own_write(const char* path, const struct stat* before) {
    if (!before) return;
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_USE_COUNT_LISTS));
    Identity now = identity_of(path);
    if (!now.known) return;
    for (List& l : lists) {
        auto it = l.counts.find(key_for(now, path));
        if (it == l.counts.end()) continue;
        Identity& was = it->second.identity;
        if (was.size == before->st_size && was.mtime.tv_sec == before->st_mtim.tv_sec &&
            was.mtime.tv_nsec == before->st_mtim.tv_nsec)
            was = now;
    }
}

int action_list_find(const char* path, int list) {
    if (list < 0 || list > 2) return -1;
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_USE_COUNT_LISTS));
    return uses_in(list, path);
}

void action_list_release(const char* path, int list) {
    if (list < 0 || list > 2 || g_config.keep_sent_files()) return;
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_USE_COUNT_LISTS));
    bool replaced;
    Count* c = find(lists[list], path, &replaced);
    if (!c) {
        if (list == USE_DELETE) delete_now(path);
        if (list == USE_TRUNCATE) cut_now(path);
        return;
    }
    if (c->uses) c->uses--;
    if (c->uses) return;
    if (replaced || !c->identity.known) {
        if (c->identity.known)
            log_write(LOG_MAJOR, "%s changed since it was queued; it is neither deleted nor cut.", path);
        return;
    }
    if (list == USE_DELETE || list == USE_TRUNCATE) {
        if (uses_in(USE_ATTACH, path) > 0 || changed_since_queued(c, path)) return;
        if (list == USE_DELETE)
            delete_now(path);
        else
            cut_now(path);
        return;
    }
    // The last attachment went: the delete or cut that waited for it is due now.
    for (int acting : {int(USE_DELETE), int(USE_TRUNCATE)}) {
        if (uses_in(acting, path) != 0) continue;
        Count* waiting = find(lists[acting], path, &replaced);
        if (changed_since_queued(waiting, path)) return;
        if (acting == USE_DELETE)
            delete_now(path);
        else
            cut_now(path);
        return;
    }
}

void action_lists_free() {
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_USE_COUNT_LISTS));
    for (List& l : lists) {
        l.counts.clear();
        l.key_of_path.clear();
    }
}
