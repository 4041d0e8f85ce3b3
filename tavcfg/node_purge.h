// What deleting a node leaves for the end of the run: its queue entries and its work folder go only
// when the changes are kept, so that dropping them gives the restored node its queue back.
#pragma once

#include <cstdint>

void node_purge_later(uint32_t node_id);
// At the end, after the answer keep: purges every node deleted in this run (and not made again).
void node_purges_apply();
// After drop: nothing is purged.
void node_purges_forget();
