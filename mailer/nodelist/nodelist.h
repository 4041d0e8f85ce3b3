// Nodelist lookup: a destination that is no configured node is found in the index that another
// program's nodelist compiler left in the nodelist directory (general.tav nodelist_dir), and its
// nodelist line becomes a node with a binkp or e-mail send record. Five index kinds are read; every
// file is opened and closed within one lookup, nothing is cached, and every missing or damaged file
// gives no node.
#pragma once

#include "core/config/nodes.h"
#include "core/ftn/address.h"

// Index kinds, found by the existence of their main file in this order.
enum NodelistIndexKind : int {
    NODELIST_NONE = 0,
    NODELIST_FDX = 1,    // "nodelist.fdx" (FrontDoor), private lists with the prefix "fd"
    NODELIST_V7 = 2,     // "nodex.ndx" (Version 7)
    NODELIST_FDX_IM = 3, // "nodelist.fdx" with "imnode.ctl": private lists with the prefix "im"
    NODELIST_IDX = 4,    // "nodelist.idx"
    NODELIST_SG = 5,     // "nodeindx.sg"
    NODELIST_GOLDED = 6, // "goldnode.gxn"
};

int nodelist_index_kind();

// A new node (the caller deletes it), or null. The node has no addresses, lock or node id.
NodeRecord* nodelist_lookup(const FtnAddress* address);
NodeRecord* nodelist_find_v7(const FtnAddress* address);
NodeRecord* nodelist_find_fdx(const FtnAddress* address, int kind);
NodeRecord* nodelist_find_idx(const FtnAddress* address);
NodeRecord* nodelist_find_sg(const FtnAddress* address);
NodeRecord* nodelist_find_goldnode(const FtnAddress* address);

// The node made from a nodelist line, given from after its second comma (system name, location,
// sysop name, phone, speed, flags). password may be null or empty. Always a node.
NodeRecord* node_from_nodelist_line(const char* text, const char* password);

// Zone, then net, node, point, each unsigned: -1, 0 or 1.
int address_order(const FtnAddress* a, const FtnAddress* b);
