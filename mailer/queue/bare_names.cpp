// The base directory for bare file names, per thread.
#include "mailer/queue/bare_names.h"

#include "core/file/file.h"

#include <cstring>

namespace {
thread_local std::string bare_dir;
thread_local bool bare_set = false;
} // namespace

void queue_set_bare_name_dir(const char* dir) {
    bare_set = dir && *dir;
    bare_dir = bare_set ? dir : "";
}

void queue_clear_bare_name_dir() {
    queue_set_bare_name_dir(nullptr);
}

const char* queue_bare_name_dir() {
    // The pointer looks into this thread's string, so it holds only until the next set or clear
    // here.
    return bare_set ? bare_dir.c_str() : nullptr;
}

std::string queue_bare_name_path(const char* name) {
    // A backslash also marks a directory part, so DOS paths come back unchanged.
    if (!bare_set || strchr(name, '/') || strchr(name, '\\')) return name;
    return path_join(bare_dir, name);
}
