// Per-node directories of the outbound (kind 5): compact "zznnnooo.xxx" (base 32) or dotted
// "zone.net.node.point.flavour" names, a last "h" marking hold.
#pragma once

#include "core/ftn/address.h"

// 1 when the name is a per-node directory's, with its address and hold mark.
int nodedir_parse(const char* name, FtnAddress* address, bool* hold);
void nodedir_scan();
