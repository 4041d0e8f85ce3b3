// Spool pairs: their ids, their names, the address helpers of the envelope, and the clean-up of
// pairs a session left unfinished.
#include "mail/smtpd/smtpd.h"

#include "core/file/file.h"
#include "core/os/os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>


std::string spool_pair_path(const char* spool_dir, uint32_t id, const char* extension) {
    char name[32];
    snprintf(name, sizeof name, "%lx.%s", (unsigned long)id, extension);
    return path_join(spool_dir ? spool_dir : "", name);
}

// The names of an id that writers of pairs make, each checked on its own: a wildcard search of the
// spool per id costs a listing of the whole directory, which grows with every mail waiting there.
uint32_t spool_unique_id(const char* spool_dir) {
    for (;;) {
        // 0 names no pair; it is skipped, not made 1, which the next session may be handed too.
        uint32_t id = next_sequence();
        if (id == 0) continue;
        struct stat st;
        bool taken = false;
        for (const char* e : {"msg", "dlv", "sts", "env"})
            taken = taken || stat(spool_pair_path(spool_dir, id, e).c_str(), &st) == 0;
        if (!taken) return id;
    }
}

char* strip_angle_brackets(char* text) {
    if (!text || text[0] != '<') return nullptr;
    char* end = strchr(text + 1, '>');
    if (!end) return nullptr;
    *end = 0;
    return text + 1;
}

void split_source_route(char* path, char** route, char** address) {
    char* colon = strchr(path, ':');
    if (!colon) {
        *route = nullptr;
        *address = path;
        return;
    }
    *colon = 0;
    *route = path;
    *address = colon + 1;
}

int spool_remove_unfinished(const char* spool_dir) {
    std::string dir = path_with_separator(spool_dir ? spool_dir : "");
    std::vector<std::string> names;
    FindRecord f{};
    if (find_first((dir + "*.env").c_str(), FIND_FILES, &f) == 0) {
        do
            names.push_back(f.name);
        while (find_next(&f) == 0);
    }
    find_close(&f);
    int removed = 0;
    for (const std::string& name : names) {
        char* end;
        unsigned long id = strtoul(name.c_str(), &end, 16);
        if (end == name.c_str() || strcasecmp(end, ".env") != 0 || id == 0 || id > 0xFFFFFFFFul) continue;
        // A text beside a finished envelope belongs to it; one beside an unfinished one is cut.
        if (!file_exists(spool_pair_path(spool_dir, uint32_t(id), "dlv").c_str()))
            file_delete(spool_pair_path(spool_dir, uint32_t(id), "msg").c_str());
        removed += file_delete((dir + name).c_str());
    }
    return removed;
}
