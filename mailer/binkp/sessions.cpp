// What the answering and the calling binkp sessions share.
#include "mailer/binkp/sessions.h"

#include "run/runstate.h"
#include "run/winserver.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/log/history.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/received.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

BinkpHooks hooks_in_place{};
std::mutex hooks_mutex;

// Remote addresses in a binkp session of this process, calling or answering: a second session of
// the same node is refused as busy, also where no semaphore directory keeps busy flags.
std::mutex in_session_mutex;
std::vector<FtnAddress> in_session;

int session_busy_take(void*, const FtnAddress* a) {
    std::lock_guard<std::mutex> g(in_session_mutex);
    for (const FtnAddress& b : in_session)
        if (compare_address(&b, a) == 0) return 0;
    // A fresh flag of any owner, our own tasks' as well, means the node is in session already.
    if (address_is_busy(a) || !busy_flag_create(a)) return 0;
    in_session.push_back(*a);
    return 1;
}

void session_busy_release(void*, const FtnAddress* a) {
    std::lock_guard<std::mutex> g(in_session_mutex);
    for (auto it = in_session.begin(); it != in_session.end(); ++it)
        if (compare_address(&*it, a) == 0) {
            in_session.erase(it);
            busy_flag_remove(a);
            return;
        }
}

int lookup_node(void*, const FtnAddress* a, BinkpNodeInfo* info) {
    if (node_data_stop) return 0;
    NodeRecord* n = node_by_address(a);
    if (!n) return 0;
    binkp_fill_node_info(n, info);
    return 1;
}

// A call of ours ends only with the run (or on Alt+T).
int call_abort(void* window) {
    return stop_request != 0 || binkp_alt_t(window);
}

} // namespace

void binkp_set_hooks(const BinkpHooks* hooks) {
    std::lock_guard<std::mutex> g(hooks_mutex);
    hooks_in_place = hooks ? *hooks : BinkpHooks{};
}

BinkpHooks binkp_hooks() {
    std::lock_guard<std::mutex> g(hooks_mutex);
    return hooks_in_place;
}

void binkp_fill_node_info(const NodeRecord* n, BinkpNodeInfo* info) {
    info->known = true;
    info->password = n->passwords.texts[NODE_PASSWORD_SESSION];
    info->encrypt = n->passwords.flags & 1;
    info->cipher_type = (n->passwords.flags & 2) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH_CFB64;
    info->key = n->passwords.texts[NODE_PASSWORD_SESSION_KEY];
}

bool binkp_alt_t(void* window) {
    if (!window) return false;
    KeyEvent key;
    return window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) == 1 &&
           key_code(key) == KEY_ALT_T;
}

void binkp_own_settings(BinkpSettings* s) {
    s->own.clear();
    for (const FtnAddress& a : g_config.akas)
        if (a.zone) s->own.push_back(a);
    s->system = g_config.system_name();
    s->sysop = g_config.sysop_name();
    s->location = g_config.location();
    s->flags = g_config.nodelist_flags();
    s->lookup = lookup_node;
    s->abort = call_abort;
    // The busy flag of every remote address, shared with the other mailer.
    s->busy_take = session_busy_take;
    s->busy_release = session_busy_release;
}

// ---- the sink: the file-system sink, with every finished file handed to the dispatcher

namespace {

// A file in the inbound, waiting for the dispatcher.
struct Arrival {
    std::string path, name;
    int64_t size = 0;
    uint32_t crc = 0;
    uint8_t md5[16] = {};
};

} // namespace

// The dispatcher (duplicate test, unpacking, packet scans) runs in a thread of its own, in arrival
// order, so the session goes on and the remote has its M_GOT while an archive is unpacked.
struct BinkpDispatch {
    BinkpDirSink* dir = nullptr;
    std::vector<FtnAddress> remote;
    HistoryRecord* history = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Arrival> arrivals;
    bool closing = false;
    std::thread worker;
};

namespace {

void dispatch_one(BinkpDispatch* d, const Arrival& a) {
    TransferContext c;
    c.node = d->remote.empty() ? nullptr : node_by_address(&d->remote[0]);
    c.name = a.name;
    c.path = a.path;
    c.size = uint32_t(a.size);
    // The session took the sums while the data came: the plain MD5 of the data is the one the
    // duplicate list keys on, so nobody reads the file again for it.
    c.crc = a.crc;
    memcpy(c.md5, a.md5, sizeof c.md5);
    memcpy(c.content_md5, a.md5, sizeof c.content_md5);
    c.content_md5_known = true;
    handle_received_file(&c, RECEIVED_UNPACK_AND_COUNT);
}

void dispatch_worker(BinkpDispatch* d) {
    // Files of the WinServer mailer are moved in its store, which this thread logs in to.
    bool connected = winserver_connect_if_used(1);
    std::unique_lock<std::mutex> g(d->mutex);
    for (;;) {
        d->changed.wait(g, [d] { return d->closing || !d->arrivals.empty(); });
        if (d->arrivals.empty()) break;
        Arrival a = std::move(d->arrivals.front());
        d->arrivals.pop_front();
        g.unlock();
        dispatch_one(d, a);
        g.lock();
    }
    g.unlock();
    if (connected) winserver_disconnect_if_used();
}

void on_received(void* context, const char* path, const char* name, int64_t size, uint32_t crc,
                 const uint8_t* md5) {
    BinkpDispatch* d = static_cast<BinkpDispatch*>(context);
    if (d->history) d->history->add_received(uint32_t(size));
    Arrival a;
    a.path = path;
    a.name = name;
    a.size = size;
    a.crc = crc;
    memcpy(a.md5, md5, sizeof a.md5);
    std::lock_guard<std::mutex> g(d->mutex);
    d->arrivals.push_back(std::move(a));
    if (!d->worker.joinable()) d->worker = std::thread(dispatch_worker, d);
    d->changed.notify_one();
}

void on_remote(void* context, const FtnAddress* addresses, size_t count, int) {
    BinkpDispatch* d = static_cast<BinkpDispatch*>(context);
    d->remote.assign(addresses, addresses + count);
}

int duplicate(void* context, const char* name, uint32_t crc, const uint8_t* md5) {
    BinkpDispatch* d = static_cast<BinkpDispatch*>(context);
    if (!g_config.dupe_check()) return 0;
    NodeRecord* n = d->remote.empty() ? nullptr : node_by_address(&d->remote[0]);
    return dupe_check(crc, md5, name, n ? n->node_id() : 0);
}

} // namespace

BinkpDispatch* binkp_dispatch_open(HistoryRecord* history) {
    BinkpDispatch* d = new BinkpDispatch;
    const BinkpDirSinkHooks hooks{.context = d, .on_remote = on_remote, .duplicate = duplicate,
                                  .on_received = on_received};
    d->dir = binkp_dir_sink_new(g_config.temp_dir(), g_config.inbound_dir(), g_config.secure_inbound_dir(), &hooks);
    d->history = history;
    return d;
}

BinkpReceiveSink binkp_dispatch_sink(BinkpDispatch* d) {
    BinkpReceiveSink s = binkp_dir_sink(d->dir);
    // Only the duplicate list needs the sums of a file whose sender announced none.
    s.wants_sums = g_config.dupe_check();
    return s;
}

void binkp_dispatch_close(BinkpDispatch* d) {
    {
        std::lock_guard<std::mutex> g(d->mutex);
        d->closing = true;
    }
    d->changed.notify_one();
    if (d->worker.joinable()) d->worker.join();
    binkp_dir_sink_free(d->dir);
    delete d;
}
