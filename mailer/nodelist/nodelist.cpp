// Which index the nodelist directory holds, and the lookup through it.
#include "mailer/nodelist/nodelist.h"

#include "core/config/config.h"
#include "core/file/file.h"

#include <string>

namespace {

bool nodelist_file_exists(const char* name) {
    return file_name_taken(path_join(g_config.nodelist_dir(), name).c_str());
}

} // namespace

int nodelist_index_kind() {
    // The first hit decides, so a directory holding both nodex.ndx and nodelist.fdx is read as
    // Version 7, and the second index is not tried even when the first lacks the address.
    if (nodelist_file_exists("nodex.ndx")) return NODELIST_V7;
    if (nodelist_file_exists("nodelist.fdx"))
        return nodelist_file_exists("imnode.ctl") ? NODELIST_FDX_IM : NODELIST_FDX;
    if (nodelist_file_exists("nodelist.idx")) return NODELIST_IDX;
    if (nodelist_file_exists("nodeindx.sg")) return NODELIST_SG;
    if (nodelist_file_exists("goldnode.gxn")) return NODELIST_GOLDED;
    return NODELIST_NONE;
}

NodeRecord* nodelist_lookup(const FtnAddress* address) {
    // Probed anew on each lookup, so an index that is replaced or removed takes effect at the next
    // call.
    int kind = nodelist_index_kind();
    switch (kind) {
    case NODELIST_V7:
        return nodelist_find_v7(address);
    case NODELIST_FDX:
    case NODELIST_FDX_IM:
        // Both kinds share one reader, which needs the kind to choose the private list prefix.
        return nodelist_find_fdx(address, kind);
    case NODELIST_IDX:
        return nodelist_find_idx(address);
    case NODELIST_SG:
        return nodelist_find_sg(address);
    case NODELIST_GOLDED:
        return nodelist_find_goldnode(address);
    default:
        return nullptr;
    }
}
