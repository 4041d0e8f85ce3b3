// Queue entries: the ordered list, find-or-create, private nodes and the loaded chains.
#include "run/locks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/os/util.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// All under LOCK_QUEUE_ENTRIES.
QueueEntry* list_head = nullptr;
QueueEntry* list_tail = nullptr;
// The candidates of find_entry, each list in list order, so that a scan taking thousands of
// destinations into the queue never walks the whole list per destination: the entries of a node, and
// the entries whose node has a given first address.
std::unordered_map<const NodeRecord*, std::vector<QueueEntry*>> entries_by_node;
std::unordered_map<uint64_t, std::vector<QueueEntry*>> entries_by_address;
QueueHooks hooks{};
QueueTestHook test_hook = nullptr;

bool in_table(const NodeRecord* node) {
    const std::vector<NodeRecord>& t = g_nodes.nodes;
    return !t.empty() && node >= t.data() && node < t.data() + t.size();
}

// The node's place for the order: its index in the node table; temporary nodes come after the table,
// in the order their entries were made.
int64_t order_position(const QueueEntry* e) {
    if (in_table(e->node)) return e->node - g_nodes.nodes.data();
    return int64_t(g_nodes.nodes.size()) + e->serial;
}

// The accounts that may send to an e-mail node (0 without a send record).
uint32_t send_accounts(NodeRecord* node) {
    std::optional<NodeMailSettings> m = node->send.mail_send();
    return m ? m->account_mask() : 0;
}

int sign(int64_t v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// The node a new entry for an address without a configured node gets.
NodeRecord* destination_node(const FtnAddress* address) {
    NodeRecord* node = nullptr;
    if (g_config.nodelist_destinations() && hooks.nodelist_lookup) node = hooks.nodelist_lookup(address);
    if (node) {
        // The nodelist's node comes without address or lock: it gets what a private node gets.
        std::string name = node->name;
        node_set_identity(node, address, 1, name.c_str());
        node->set_bundle_counter(g_config.private_bundle_counter());
        node->set_bundle_weekday(g_config.private_bundle_weekday());
    } else {
        node = queue_private_node_new();
        node_set_identity(node, address, 1, "");
    }
    if (!node->lock) node->lock = new CriticalSection;
    node->set_temporary(true);
    unsigned kind = node->send_kind();
    if ((kind == NODE_KIND_MAIL && g_config.accounts_sent()) ||
        (kind == NODE_KIND_BINKP && g_config.all_accounts_marked()))
        node->set_send_mark(true);
    return node;
}

// Zone, net, node and point: the fields that both address comparisons look at, so addresses that
// compare equal always share a key (the domain is checked on each candidate).
uint64_t address_key(const FtnAddress* a) {
    return uint64_t(a->zone) << 48 | uint64_t(a->net) << 32 | uint64_t(a->node) << 16 | a->point;
}

bool first_address_key(const QueueEntry* e, uint64_t* key) {
    if (!e->node || e->node->addresses.empty()) return false;
    *key = address_key(&e->node->addresses[0]);
    return true;
}

// The entry takes its place in its candidate lists: ahead_* entries of the same key stand before it
// in the list (SIZE_MAX: all of them).
void index_add(QueueEntry* e, size_t ahead_by_node, size_t ahead_by_address) {
    auto place = [e](std::vector<QueueEntry*>& v, size_t ahead) {
        v.insert(ahead < v.size() ? v.begin() + ptrdiff_t(ahead) : v.end(), e);
    };
    if (e->node) place(entries_by_node[e->node], ahead_by_node);
    uint64_t key;
    if (first_address_key(e, &key)) place(entries_by_address[key], ahead_by_address);
}

QueueEntry* find_entry(const FtnAddress* address, const NodeRecord* node, bool mail_class) {
    const std::vector<QueueEntry*>* candidates = nullptr;
    if (node) {
        auto it = entries_by_node.find(node);
        if (it != entries_by_node.end()) candidates = &it->second;
    } else {
        auto it = entries_by_address.find(address_key(address));
        if (it != entries_by_address.end()) candidates = &it->second;
    }
    if (!candidates) return nullptr;
    for (QueueEntry* e : *candidates) {
        if ((e->flags & QE_TAKEN) || bool(e->flags & QE_MAIL_CLASS) != mail_class || !e->node) continue;
        if (node) {
            if (e->node == node && (e->flags & QE_HAS_TQ)) return e;
        } else if (!e->node->addresses.empty() && address_compare(&e->node->addresses[0], address) == 0) {
            return e;
        }
    }
    return nullptr;
}

} // namespace

void queue_set_hooks(const QueueHooks* h) {
    hooks = h ? *h : QueueHooks{};
}

const QueueHooks& queue_hooks() {
    return hooks;
}

void queue_set_test_hook(QueueTestHook hook) {
    test_hook = hook;
}

void queue_test_point(QueueTestPoint point) {
    if (test_hook) test_hook(point);
}

std::string queue_dir_path(const char* name) {
    return std::string(g_config.queue_dir()) + name;
}

std::string queue_file_name(uint32_t id, const char* extension) {
    char name[32];
    snprintf(name, sizeof name, "%lx.%s", static_cast<unsigned long>(id), extension);
    return queue_dir_path(name);
}

void queue_lock() {
    process_lock(LOCK_QUEUE_ENTRIES).lock();
}

void queue_unlock() {
    process_lock(LOCK_QUEUE_ENTRIES).unlock();
}

QueueEntry* queue_first_entry() {
    return list_head;
}

void queue_list_clear() {
    list_head = list_tail = nullptr;
    entries_by_node.clear();
    entries_by_address.clear();
}

int queue_entry_compare(const QueueEntry* a, const QueueEntry* b) {
    unsigned ka = a->node ? a->node->send_kind() : 0, kb = b->node ? b->node->send_kind() : 0;
    if (ka != kb) return ka < kb ? -1 : 1;
    if (ka == NODE_KIND_MAIL) {
        uint32_t ma = send_accounts(a->node), mb = send_accounts(b->node);
        return ma < mb ? -1 : ma > mb ? 1 : 0;
    }
    if (ka == NODE_KIND_NEWS && a->node == b->node) return 0;
    return sign(order_position(a) - order_position(b));
}

QueueEntry* queue_entry_insert(const QueueEntry* tmpl) {
    QueueEntry* e = new QueueEntry(*tmpl);
    e->previous = e->next = nullptr;
    e->append_lock = new std::recursive_mutex;
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_ENTRIES));
    QueueEntry* before = list_head;
    QueueEntry* after = nullptr;
    size_t ahead_by_node = SIZE_MAX, ahead_by_address = SIZE_MAX;
    if (list_tail && queue_entry_compare(e, list_tail) >= 0) {
        // The list is in order, so an entry not below the last one goes after all of them: the usual
        // case of a scan, whose new destinations come in the order of their serials.
        before = nullptr;
        after = list_tail;
    } else {
        ahead_by_node = ahead_by_address = 0;
        uint64_t key = 0, other;
        bool keyed = first_address_key(e, &key);
        // After the entries it compares equal to: the older entry of a destination stays first.
        while (before && queue_entry_compare(e, before) >= 0) {
            if (e->node && before->node == e->node) ahead_by_node++;
            if (keyed && first_address_key(before, &other) && other == key) ahead_by_address++;
            after = before;
            before = before->next;
        }
    }
    e->next = before;
    e->previous = after;
    if (before)
        before->previous = e;
    else
        list_tail = e;
    if (after)
        after->next = e;
    else
        list_head = e;
    index_add(e, ahead_by_node, ahead_by_address);
    if (before && queue_entry_compare(e, before) == 0) e->flags |= QE_SAME_AS_NEXT;
    if (after && queue_entry_compare(e, after) == 0) e->flags |= QE_SAME_AS_PREVIOUS;
    return e;
}

QueueEntry* queue_entry_get(const FtnAddress* address, int mode) {
    bool mail_class = mode & QUEUE_GET_MAIL_CLASS;
    NodeRecord* node = nullptr;
    if (address) {
        node = node_by_address(address);
        FtnAddress target;
        if (!node && !(mode & QUEUE_GET_NO_ROUTE) && hooks.route_target &&
            hooks.route_target(address, &target))
            node = node_by_address(&target);
    }
    QueueEntry t;
    t.flags = QE_HAS_TQ | (mail_class ? QE_MAIL_CLASS | QE_BUSY : 0);
    if (!address) {
        t.id = queue_new_id();
        t.serial = next_sequence();
        QueueEntry* e = new QueueEntry(t);
        e->append_lock = new std::recursive_mutex;
        return e;
    }
    // The search and the insertion are one section: two threads never make two entries for one node.
    std::lock_guard<std::recursive_mutex> g(process_lock(LOCK_QUEUE_ENTRIES));
    if (QueueEntry* found = find_entry(address, node, mail_class)) return found;
    t.id = queue_new_id();
    t.serial = next_sequence();
    if (node) {
        t.node = node;
        t.flags |= QE_CONFIGURED;
        if (hooks.route_is_held && hooks.route_is_held(address)) node->set_send_mark(false);
    } else {
        t.node = destination_node(address);
    }
    return queue_entry_insert(&t);
}

void queue_entry_close_tq(QueueEntry* e) {
    if (e->kept_tq) file_close(e->kept_tq);
    e->kept_tq = nullptr;
    e->flags &= ~QE_TQ_OPEN;
}

int queue_tq_append(QueueEntry* e, uint8_t type, const void* body, size_t length) {
    std::lock_guard<std::recursive_mutex> g(*e->append_lock);
    BufferedFile* f = e->kept_tq ? e->kept_tq : file_open(queue_file_name(e->id, "tq").c_str(), "e+bCs");
    if (!f) return 0;
    // An entry that holds no header yet (made by the resend scan, say) finds the end of its chain.
    static const QueueRecordHeader none{};
    bool ok = true;
    if (!memcmp(e->append_header.bytes, none.bytes, QUEUE_HEADER_SIZE) && file_size(f) > 0)
        ok = queue_chain_last_header(f, &e->append_header);
    ok = ok && queue_record_append(&e->append_header, f, type, body, length, false);
    if (f != e->kept_tq) file_close(f);
    return ok ? 1 : 0;
}

void queue_records_load(QueueEntry* e) {
    QueueIndexRecord* index = e->index;
    if (!index || index->chain) return;
    index->chain = queue_chain_load(queue_file_name(e->id, (e->flags & QE_HAS_TQ) ? "tq" : "rq").c_str());
}

void queue_records_free(QueueEntry* e) {
    if (!e->index) return;
    queue_chain_free(e->index->chain);
    e->index->chain = nullptr;
}

void queue_entry_free(QueueEntry* e) {
    if (!e) return;
    queue_entry_close_tq(e);
    if (e->index) queue_idx_free(e->index);
    e->index = nullptr;
    if (e->mailer_list && hooks.mailer_list_free) hooks.mailer_list_free(e);
    if (e->node && e->node->temporary() && !in_table(e->node)) queue_private_node_free(e->node);
    delete e->append_lock;
    delete e;
}

NodeRecord* node_by_address(const FtnAddress* address) {
    for (NodeRecord& n : g_nodes.nodes)
        for (const FtnAddress& a : n.addresses)
            if (address_compare(&a, address) == 0) return &n;
    return nullptr;
}

NodeRecord* node_find_by_id(uint32_t id) {
    if (id == 0) return nullptr;
    for (NodeRecord& n : g_nodes.nodes)
        if (n.node_id() == id) return &n;
    return nullptr;
}

NodeRecord* queue_private_node_new() {
    NodeRecord* n = new NodeRecord;
    n->set_temporary(true);
    n->set_bundle_counter(g_config.private_bundle_counter());
    n->set_bundle_weekday(g_config.private_bundle_weekday());
    return n;
}

void queue_private_node_free(NodeRecord* n) {
    if (!n) return;
    if (n->slot_changed()) {
        // The bundle names the node used go back to the run state, so the next private node goes on from
        // them.
        if (n->bundle_weekday() != g_config.private_bundle_weekday()) {
            g_config.set_private_bundle_weekday(n->bundle_weekday());
            g_config.set_private_bundle_counter(n->bundle_counter());
        } else if (n->bundle_counter() > g_config.private_bundle_counter()) {
            g_config.set_private_bundle_counter(n->bundle_counter());
        }
    }
    delete n->lock;
    delete n;
}

NodeRecord* node_from_mail_record(const uint8_t* record) {
    NodeRecord* n = queue_private_node_new();
    const char* name = reinterpret_cast<const char*>(record + MailDestinationBody::name_at);
    n->name.assign(name, strnlen(name, MAIL_DESTINATION_NAME));
    n->send.bytes.assign(record + MailDestinationBody::settings_at, record + MailDestinationBody::FIXED);
    n->set_kinds(NODE_KIND_NONE, NODE_KIND_MAIL);
    n->set_send_mark(g_config.accounts_sent());
    n->set_receipt_mode(g_config.default_node_receipts());
    return n;
}
