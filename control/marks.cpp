// Node marks of the option words: which nodes the next cycle polls and sends to, by kind and mail account.
#include "control/options.h"

#include "run/config_view.h"
#include "run/runstate.h"
#include "core/config/config.h"
#include "core/config/nodes.h"

// Sets or clears the poll and send marks of nodes and raises the matching bits in action_word.
// mark_nodes_by_kind takes one node or picks nodes by kind, and mark_node then applies each
// direction's own refusals: a node never polled, one that is news or paused, or, when an account
// mask is given, one not of kind 2 or sharing no account with it. Clearing a mark raises the
// action bit as well.
void mark_node(int i, uint32_t selectors, bool on, uint32_t account_mask) {
    if (selectors & SELECT_POLL) {
        bool ok = !config_node(i)->never_polled();
        if (ok && account_mask)
            ok = config_node_poll_kind(i) == 2 && (config_node_poll_accounts(i) & account_mask);
        if (ok) {
            action_word |= ACTION_POLL;
            config_node(i)->set_poll_mark(on);
        }
    }
    if (selectors & SELECT_SEND) {
        bool ok = !config_node(i)->news_or_paused();
        if (ok && account_mask)
            ok = config_node_send_kind(i) == 2 && (config_node_send_accounts(i) & account_mask);
        if (ok) {
            config_node(i)->set_send_mark(on);
            action_word |= ACTION_SEND;
        }
    }
}

namespace {

uint32_t kind_bit(int kind) {
    switch (kind) {
    case 2:
        return KINDS_MAIL;
    case 1:
        return KINDS_DIRLINK;
    case 3:
        return KINDS_FTP;
    case 4:
        return KINDS_BINKP;
    default:
        return 0;
    }
}

} // namespace

// A node of 0 or more skips the kind test. With -1 each direction goes by its own kind, so
// KINDS_MAIL can mark a node for polling only.
void mark_nodes_by_kind(uint32_t kinds, uint32_t selectors, int node, bool on, uint32_t account_mask) {
    if (node >= 0) {
        mark_node(node, selectors, on, account_mask);
        return;
    }
    for (int i = 0; i < config_node_count(); i++) {
        if ((selectors & SELECT_POLL) && (kind_bit(config_node_poll_kind(i)) & kinds))
            mark_node(i, SELECT_POLL, on, account_mask);
        if ((selectors & SELECT_SEND) && (kind_bit(config_node_send_kind(i)) & kinds))
            mark_node(i, SELECT_SEND, on, account_mask);
    }
}
