// The purges of deleted nodes, held until the end of the run.
#include "tavcfg/node_purge.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "mailer/queue/index.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {


std::vector<uint32_t> pending;

std::string expanded_dir(const char* configured) {
    char dir[CONFIG_PATH_SIZE + 400];
    snprintf(dir, sizeof dir, "%s", configured);
    expand_path(dir, sizeof dir);
    std::string s = dir;
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

void remove_work_folder(uint32_t id) {
    char folder[CONFIG_PATH_SIZE + 420];
    snprintf(folder, sizeof folder, "%s%lx", expanded_dir(g_config.work_dir()).c_str(), (unsigned long)id);
    if (!file_exists(folder)) return;
    delete_files_matching("%s/*", folder);
    rmdir(file_sys_path(folder).c_str());
}

} // namespace

void node_purge_later(uint32_t node_id) {
    if (node_id) pending.push_back(node_id);
}

void node_purges_forget() {
    pending.clear();
}

void node_purges_apply() {
    for (uint32_t id : pending) {
        bool again = false; // a copy that took the id back (it cannot, ids are unique; checked anyway)
        for (const NodeRecord& n : g_nodes.nodes) again = again || n.node_id() == id;
        if (again) continue;
        // The folder only goes when the queue let go of the node's entries.
        if (queue_idx_purge_node(id)) remove_work_folder(id);
    }
    pending.clear();
}
