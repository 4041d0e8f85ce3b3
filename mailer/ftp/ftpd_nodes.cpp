// Node-linked FTP users: the directory-link tasks run inside the shared outbound while the session
// waits, so that the files are there when the client lists its home.
#include "mailer/ftp/ftpd_nodes.h"

#include "core/config/config.h"
#include "core/ftn/address.h"
#include "mailer/dirlink/task.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/queue.h"

#include <mutex>
#include <vector>

namespace {

bool for_node(const QueueEntry* e, const NodeRecord* node) {
    if (!e->node || (e->flags & (QE_DONE | QE_SAME_AS_PREVIOUS))) return false;
    if (e->node == node) return true;
    if (e->node->addresses.empty()) return false;
    for (const FtnAddress& a : node->addresses)
        if (address_compare(&a, &e->node->addresses[0]) == 0) return true;
    return false;
}

} // namespace

NodeRecord* ftpd_linked_node(const FtpSession* s, bool sending) {
    const FtpUser* u = s->base.user;
    if (!u || !u->record.node_linked() || ftpd_node_data_held()) return nullptr;
    NodeRecord* node = node_find_by_id(u->record.node_id());
    if (!node) return nullptr;
    unsigned kind = sending ? node->send_kind() : node->poll_kind();
    return kind == NODE_KIND_DIRLINK ? node : nullptr;
}

int ftpd_node_login(FtpSession* s) {
    NodeRecord* node = ftpd_linked_node(s, true);
    if (!node) return 0;
    int r = ftpd_reply(s, "%s", ftpd_reply_text(21));
    if (r < 0) return r;
    if (!outbound_enter(1)) return 0;
    // The entries are collected first: each send task takes its entry (and those of the same
    // destination after it) through the queue's own pick.
    std::vector<QueueEntry*> entries;
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        if (for_node(e, node)) entries.push_back(e);
    queue_unlock();
    DirLinkOptions options = dirlink_options_from_config();
    for (QueueEntry* e : entries)
        dirlink_send_entry(e, options, true);
    outbound_leave();
    return 0;
}

void ftpd_node_session_end(FtpSession* s) {
    FtpUser* u = s->base.user;
    if (!u || !u->record.node_linked() || ftpd_node_data_held()) return;
    std::lock_guard<CriticalSection> hold(u->lock);
    if (u->sessions != 1) return;
    NodeRecord* node = ftpd_linked_node(s, false);
    if (!node || !outbound_enter(0)) return;
    // The node's uploads are complete: its sessions have ended.
    DirLinkOptions options = dirlink_options_from_config();
    options.settle_seconds = 0;
    dirlink_receive_node(node, options);
    outbound_leave();
    if (void (*after)() = ftpd_hooks().after_session) after();
}
