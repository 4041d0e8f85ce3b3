// Archives: recognition, header walk, safe unpacking and the pack command.
#include "mailer/freq/archive.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/util.h"
#include "core/record/image.h"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {
const uint32_t MSG_NO_UNPACKER = 385;
const uint32_t MSG_UNPACK_FAILED = 386;

const ConfigField unpack_command_list[] = {UNPACK_COMMAND_FIELDS(CF_TABLE_ENTRY)};

struct ArchiveSignature {
    uint8_t offset;
    uint8_t length;
    const char* bytes;
    const char* extension;
    uint8_t type;
};

// Tried in this order; the extensions of all rows but the last stand in when no signature matches.
const ArchiveSignature signatures[] = {
    {0, 2, "PK", "zip", ARCHIVE_ZIP},
    {0, 2, "\x60\xEA", "arj", ARCHIVE_ARJ},
    {2, 3, "-lh", "lzh", ARCHIVE_LHARC},
    {0, 4, "UC2\x1A", "uc2", ARCHIVE_UC2},
    {0, 6, "Rar!\x1A\x07", "rar", ARCHIVE_RAR},
    {20, 4, "\xDC\xA7\xC4\xFD", "zoo", ARCHIVE_ZOO},
    {0, 5, "HLSQZ", "sqz", ARCHIVE_SQZ},
    {0, 1, "\x1A", "arc", ARCHIVE_ARC},
    {0, 2, "\x1F\x8B", "gz", ARCHIVE_GZIP},
    {0, 2, "\x1F\x9E", "gz", ARCHIVE_GZIP},
    {0, 2, "\x1F\x1E", "gz", ARCHIVE_GZIP},
    {0, 2, "\x1F\x9D", "z", ARCHIVE_COMPRESS},
    {0, 12, "Qorv receipt", "rpt", ARCHIVE_RECEIPT},
};
const size_t signature_count = sizeof signatures / sizeof signatures[0];

// Moves through one member header; offsets are relative to where the previous read ended.
struct ArchiveHeaderWalk {
    uint8_t type;
    int8_t start, to_marker;
    uint8_t end_value;
    int8_t to_size, to_name_length;
    uint16_t mask;
    int8_t bias, to_name, to_next;
    uint8_t has_extra;
    int8_t to_extra;
};

const ArchiveHeaderWalk walks[] = {
    {ARCHIVE_ZIP, 0, 2, 1, 15, -4, 0xFFFF, 0, 2, 0, 1, 6},
    // Its fixed moves fit only 30-byte headers of archives with a 40-byte main header; ARJ archives
    // are walked by the lengths their headers state (list_arj), the row says that ARJ has names.
    {ARCHIVE_ARJ, 50, 2, 0, 13, -18, 0xFFFF, 32, 30, 8, 0, 0},
    {ARCHIVE_ARC, 0, 1, 0, 13, 0, 0, -13, -19, 14, 0, 0},
    {ARCHIVE_RAR, 20, 4, 0, 2, 15, 0xFFFF, 0, 4, 0, 0, 0},
    {ARCHIVE_LHARC, 2, 4, 0, 0, 10, 0x00FF, 0, -1, 7, 0, 0},
    {ARCHIVE_SQZ, 8, 0, 0, 2, -7, 0x00FF, 18, 24, 0, 0, 0},
};

// The default style of each type when the entry says 0; 0 here means nothing runs.
const uint8_t default_style[ARCHIVE_TYPES] = {1, 3, 2, 1, 3, 1, 2, 1, 2, 0, 0};

std::atomic<ArchiveDispatch> dispatch_hook{nullptr};
std::atomic<uint64_t> unpack_limit{uint64_t(1) << 30};
std::atomic<int> time_limit{300};

const ArchiveHeaderWalk* walk_for(int type) {
    for (const ArchiveHeaderWalk& w : walks)
        if (w.type == type) return &w;
    return nullptr;
}

void split_words(const char* text, std::vector<std::string>* words) {
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p) return;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        words->emplace_back(start, p);
    }
}

std::string absolute_path(const char* path) {
    std::string p = file_sys_path(path);
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

int remove_entry(const char* path, const struct stat*, int flag, struct FTW*) {
    if (flag == FTW_DP || flag == FTW_D)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// Removes a directory tree without following any link in it.
void remove_tree(const std::string& dir) {
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A member name that may stand in the inbound as it is: one component, no separator of either kind,
// no control characters, not hidden.
bool plain_member_name(const char* name) {
    if (!*name || name[0] == '.') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 0x20 || *p == '/' || *p == '\\' || *p == 0x7F) return false;
    return true;
}

// A free name in dir for name: the name itself, else "stem-N.ext" with the extension kept so that the
// dispatcher still recognises the kind of file.
std::string free_target(const std::string& dir, const std::string& name) {
    std::string target = dir + name;
    if (!file_name_taken(target.c_str())) return target;
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (unsigned n = 1; n < 10000; n++) {
        target = dir + stem + "-" + std::to_string(n) + ext;
        if (!file_name_taken(target.c_str())) return target;
    }
    return std::string();
}

struct Member {
    std::string name;
    uint64_t size;
};

// ARJ headers say how long they are: the fixed part (30 bytes in old archives, 46 since the three
// extra dates) and the basic header, followed by extended headers. The member name is the first
// NUL-terminated text after the fixed part.
void list_arj(BufferedFile* f, int64_t size, std::vector<std::string>* names) {
    int64_t pos = 0;
    bool main_header = true;
    while (pos + 4 <= size && names->size() < 100000) {
        uint8_t head[4];
        if (file_seek(f, pos, 0) < 0 || file_read(head, 1, 4, f) != 4) return;
        if (head[0] != 0x60 || head[1] != 0xEA) return;
        uint32_t basic = cfg_get16(head + 2);
        if (basic == 0 || basic > 2600 || pos + 4 + basic + 4 > size) return;
        std::vector<uint8_t> h(basic);
        if (file_read(h.data(), 1, basic, f) != basic) return;
        uint32_t first = h[0];
        if (first < 16 || first >= basic) return;
        int64_t next = pos + 4 + basic + 4;
        for (;;) { // extended headers: u16 size, data, CRC-32; size 0 ends them
            uint8_t ext[2];
            if (file_seek(f, next, 0) < 0 || file_read(ext, 1, 2, f) != 2) return;
            next += 2;
            uint32_t n = cfg_get16(ext);
            if (!n) break;
            next += n + 4;
        }
        if (!main_header) {
            const char* name = reinterpret_cast<const char*>(h.data() + first);
            names->push_back(std::string(name, strnlen(name, basic - first)));
            next += cfg_get32(h.data() + 12);
        }
        main_header = false;
        if (next <= pos) return;
        pos = next;
    }
}

// Zip: the central directory that the end record names. Sizes of 0xFFFFFFFF stand in a Zip64 extra
// field; an end record of a Zip64 archive is followed to its own directory.
int zip_declared_sizes(BufferedFile* f, int64_t size, uint64_t* total, uint64_t* largest) {
    int64_t tail = std::min<int64_t>(size, 65557);
    if (tail < 22) return 0;
    std::vector<uint8_t> t(size_t(tail), 0);
    if (file_seek(f, size - tail, 0) < 0 || file_read(t.data(), 1, t.size(), f) != t.size()) return 0;
    int64_t end = -1;
    for (int64_t i = tail - 22; i >= 0; i--)
        if (!memcmp(&t[size_t(i)], "PK\5\6", 4)) {
            end = i;
            break;
        }
    if (end < 0) return 0;
    const uint8_t* e = &t[size_t(end)];
    uint64_t entries = cfg_get16(e + 10), dir_size = cfg_get32(e + 12), dir_at = cfg_get32(e + 16);
    if ((entries == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF) && end >= 20 &&
        !memcmp(e - 20, "PK\6\7", 4)) {
        uint8_t z[56];
        uint64_t z_at = cfg_get64(e - 20 + 8);
        if (z_at + 56 > uint64_t(size) || file_seek(f, int64_t(z_at), 0) < 0 || file_read(z, 1, 56, f) != 56 ||
            memcmp(z, "PK\6\6", 4))
            return 0;
        entries = cfg_get64(z + 32);
        dir_size = cfg_get64(z + 40);
        dir_at = cfg_get64(z + 48);
    }
    if (dir_at + dir_size > uint64_t(size) || dir_size > (uint64_t(1) << 30)) return 0;
    std::vector<uint8_t> d(size_t(dir_size), 0);
    if (file_seek(f, int64_t(dir_at), 0) < 0 || file_read(d.data(), 1, d.size(), f) != d.size()) return 0;
    *total = *largest = 0;
    size_t at = 0;
    for (uint64_t n = 0; n < entries; n++) {
        if (at + 46 > d.size() || memcmp(&d[at], "PK\1\2", 4)) return 0;
        const uint8_t* h = &d[at];
        uint64_t unpacked = cfg_get32(h + 24);
        size_t name = cfg_get16(h + 28), extra = cfg_get16(h + 30), comment = cfg_get16(h + 32);
        if (at + 46 + name + extra + comment > d.size()) return 0;
        if (unpacked == 0xFFFFFFFF) {
            // The Zip64 field holds the unpacked size first.
            bool found = false;
            for (size_t x = at + 46 + name; x + 4 <= at + 46 + name + extra;) {
                size_t id = cfg_get16(&d[x]), len = cfg_get16(&d[x + 2]);
                if (id == 1 && len >= 8 && x + 4 + 8 <= d.size()) {
                    unpacked = cfg_get64(&d[x + 4]);
                    found = true;
                    break;
                }
                x += 4 + len;
            }
            if (!found) return 0;
        }
        *total += unpacked;
        *largest = std::max(*largest, unpacked);
        at += 46 + name + extra + comment;
    }
    return 1;
}

// ARJ: the original size at 16 of each member's basic header (the walk of list_arj).
int arj_declared_sizes(BufferedFile* f, int64_t size, uint64_t* total, uint64_t* largest) {
    int64_t pos = 0;
    bool main_header = true;
    *total = *largest = 0;
    for (int n = 0; pos + 4 <= size && n < 100000; n++) {
        uint8_t head[4];
        if (file_seek(f, pos, 0) < 0 || file_read(head, 1, 4, f) != 4) return 0;
        if (head[0] != 0x60 || head[1] != 0xEA) return 0;
        uint32_t basic = cfg_get16(head + 2);
        if (basic == 0) return 1; // the end header
        if (basic > 2600 || pos + 4 + basic + 4 > size) return 0;
        std::vector<uint8_t> h(basic);
        if (file_read(h.data(), 1, basic, f) != basic || h[0] < 20 || h[0] >= basic) return 0;
        int64_t next = pos + 4 + basic + 4;
        for (;;) {
            uint8_t ext[2];
            if (file_seek(f, next, 0) < 0 || file_read(ext, 1, 2, f) != 2) return 0;
            next += 2;
            uint32_t x = cfg_get16(ext);
            if (!x) break;
            next += x + 4;
        }
        if (!main_header) {
            uint64_t original = cfg_get32(h.data() + 16);
            *total += original;
            *largest = std::max(*largest, original);
            next += cfg_get32(h.data() + 12);
        }
        main_header = false;
        if (next <= pos) return 0;
        pos = next;
    }
    return 0;
}

// Bytes that an unprivileged writer may still put on the file system of dir; UINT64_MAX unknown.
uint64_t free_room(const std::string& dir) {
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return UINT64_MAX;
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

} // namespace

const ConfigFieldTable unpack_command_table = {"UNPACK_COMMAND_FIELDS", unpack_command_list,
                                               sizeof unpack_command_list / sizeof unpack_command_list[0],
                                               UnpackCommand::size};

const char* archiver_name(int type) {
    static const char* const names[ARCHIVE_TYPES] = {"Unknown", "Zip", "ARJ", "ARC",  "RAR",     "UC2",
                                                     "LHArc",   "Zoo", "SQZ", "Gzip", "Compress"};
    if (type >= 0 && type < ARCHIVE_TYPES) return names[type];
    return type == ARCHIVE_RECEIPT ? "Receipt" : "?";
}

int archive_detect_type(BufferedFile* file, const char* extension) {
    if (file) {
        int64_t at = file_tell(file);
        for (size_t i = 0; i < signature_count; i++) {
            const ArchiveSignature& s = signatures[i];
            uint8_t buf[16];
            if (file_seek(file, at + s.offset, 0) < 0) continue;
            if (file_read(buf, 1, s.length, file) == s.length && memcmp(buf, s.bytes, s.length) == 0) {
                file_seek(file, at, 0);
                return s.type;
            }
        }
        file_seek(file, at, 0);
    }
    if (extension && *extension)
        for (size_t i = 0; i + 1 < signature_count; i++)
            if (strcasecmp(extension, signatures[i].extension) == 0) return signatures[i].type;
    return ARCHIVE_UNKNOWN;
}

int archive_detect_path(const char* path) {
    const char* base = path_base_name(path);
    const char* dot = strrchr(base, '.');
    BufferedFile* f = file_open(path, "rb");
    int type = archive_detect_type(f, dot ? dot + 1 : nullptr);
    if (f) file_close(f);
    return type;
}

int archive_unpack_words(const char* command, int style, int type, const char* archive,
                         const char* destination, std::vector<std::string>* words, int* in_destination) {
    words->clear();
    *in_destination = 0;
    if (!command || !*command || type < 0 || type >= ARCHIVE_TYPES) return 0;
    if (style == 0) style = default_style[type];
    if (style < 1 || style > 9) return 0;
    split_words(command, words);
    if (words->empty()) return 0;
    std::string arc = archive, dir = destination;
    switch (style) {
    case 1:
        words->insert(words->end(), {arc, "*.*"});
        *in_destination = 1;
        break;
    case 2:
        words->insert(words->end(), {arc, dir, "*.*"});
        break;
    case 3:
        words->insert(words->end(), {arc, "*.*", dir});
        break;
    case 4:
        words->insert(words->end(), {arc, "*.*", "#" + dir});
        break;
    case 5:
        words->insert(words->end(), {arc, "*.*", "-d" + dir});
        break;
    case 6:
        words->insert(words->end(), {arc, dir, "*"});
        break;
    case 7:
        words->insert(words->end(), {arc, "*", dir});
        break;
    case 8:
        words->insert(words->end(), {arc, "*", "#" + dir});
        break;
    case 9:
        words->insert(words->end(), {arc, "*", "-d" + dir});
        break;
    }
    return 1;
}

int archive_list_members(const char* archive, int type, std::vector<std::string>* names) {
    names->clear();
    const ArchiveHeaderWalk* w = walk_for(type);
    if (!w) return 0;
    BufferedFile* f = file_open(archive, "rbCr");
    if (!f) return 0;
    int64_t size = file_size(f);
    int64_t pos = w->start;
    if (type == ARCHIVE_ARJ) {
        list_arj(f, size, names);
        file_close(f);
        return int(names->size());
    }
    // Reads n bytes at pos + move and leaves pos after them; false when they do not lie in the file.
    auto read_at = [&](int64_t move, void* out, size_t n) {
        int64_t at = pos + move;
        if (at < 0 || at + int64_t(n) > size) return false;
        if (file_seek(f, at, 0) < 0 || file_read(out, 1, n, f) != n) return false;
        pos = at + int64_t(n);
        return true;
    };
    while (pos < size && names->size() < 100000) {
        int64_t header = pos;
        uint8_t marker;
        if (!read_at(w->to_marker, &marker, 1) || marker == w->end_value) break;
        uint8_t b[4];
        if (!read_at(w->to_size, b, 4)) break;
        uint64_t packed = cfg_get32(b);
        if (w->has_extra) {
            if (!read_at(w->to_extra, b, 2)) break;
            packed += cfg_get16(b);
        }
        if (!read_at(w->to_name_length, b, 2)) break;
        uint16_t length = uint16_t((cfg_get16(b) & w->mask) - w->bias);
        std::string name(length, '\0');
        if (!read_at(w->to_name, name.data(), length)) break;
        name.resize(strlen(name.c_str()));
        names->push_back(name);
        int64_t next = pos + w->to_next + int64_t(packed);
        if (next <= header || next > size) break; // a walk that would not move forward
        pos = next;
    }
    file_close(f);
    return int(names->size());
}

void archive_set_dispatch(ArchiveDispatch dispatch) {
    dispatch_hook = dispatch;
}

void archive_set_unpack_limit(uint64_t bytes) {
    unpack_limit = bytes;
}

void archive_set_time_limit(int seconds) {
    time_limit = seconds;
}

int archive_declared_sizes(const char* archive, int type, uint64_t* total, uint64_t* largest) {
    *total = *largest = 0;
    if (type != ARCHIVE_ZIP && type != ARCHIVE_ARJ) return 0;
    BufferedFile* f = file_open(archive, "rbCr");
    if (!f) return 0;
    int64_t size = file_size(f);
    int ok = type == ARCHIVE_ZIP ? zip_declared_sizes(f, size, total, largest)
                                 : arj_declared_sizes(f, size, total, largest);
    file_close(f);
    return ok;
}

int archive_unpack(const char* archive, const char* destination, int type, NodeRecord* node) {
    if (type < 0 || type >= ARCHIVE_TYPES) return -1;
    CommandList& list = g_config.lists[CMD_LIST_UNPACK];
    const char* command = "";
    int style = 0;
    if (list.entry_size == UnpackCommand::size && unsigned(type) < list.slots()) {
        UnpackCommand entry{list.entry(unsigned(type))};
        entry.command_buffer()[UnpackCommand::command_size - 1] = 0;
        command = entry.command();
        style = entry.style();
    }
    if (!*command) {
        log_write(LOG_ERROR, main_message(MSG_NO_UNPACKER), archiver_name(type));
        return -1;
    }
    std::string dest = with_slash(absolute_path(destination));
    std::string arc = absolute_path(archive);
    std::string private_dir = dest + ".unpack-XXXXXX";
    std::vector<std::string> words;
    int in_dir = 0;
    if (!archive_unpack_words(command, style, type, arc.c_str(), "", &words, &in_dir)) {
        log_write(LOG_STEP, "%s archives are not unpacked (style %i); %s stays", archiver_name(type), style,
                  arc.c_str());
        return -1;
    }
    // What the headers state is checked before anything is written: more than allowed, or more than
    // the destination has room for, and the archive stays as it came.
    uint64_t stated = 0, largest = 0, limit = unpack_limit.load();
    if (archive_declared_sizes(arc.c_str(), type, &stated, &largest)) {
        if (stated > limit) {
            log_write(LOG_ERROR, "%s states %llu bytes unpacked, more than the %llu allowed; left as it is",
                      arc.c_str(), static_cast<unsigned long long>(stated), static_cast<unsigned long long>(limit));
            return -1;
        }
        uint64_t room = free_room(dest);
        if (stated > room) {
            log_write(LOG_ERROR, "%s states %llu bytes unpacked, %s has room for %llu; left as it is", arc.c_str(),
                      static_cast<unsigned long long>(stated), dest.c_str(), static_cast<unsigned long long>(room));
            return -1;
        }
    }
    if (!mkdtemp(private_dir.data())) {
        log_write(LOG_ERROR, "Cannot make a directory in %s: %s", dest.c_str(), strerror(errno));
        return -1;
    }
    chmod(private_dir.c_str(), 0700);
    std::string target_dir = with_slash(private_dir);
    archive_unpack_words(command, style, type, arc.c_str(), target_dir.c_str(), &words, &in_dir);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // No member may grow past the limit, whatever the headers said.
    RunLimits bounds{.seconds = time_limit.load(), .file_size = limit, .watch_dir = private_dir.c_str(),
                     .watch_total = limit};
    int rc = run_argv_limited(argv.data(), in_dir ? private_dir.c_str() : nullptr, bounds, RUN_NO_ERRORS);
    if (rc != 0) {
        if (rc == RUN_TIMED_OUT)
            log_write(LOG_ERROR, "The %s archiver did not end within %i s; %s stays", archiver_name(type),
                      bounds.seconds, arc.c_str());
        else if (rc == RUN_TOO_MUCH)
            log_write(LOG_ERROR, "The %s archiver wrote more than the %llu bytes allowed; %s stays",
                      archiver_name(type), static_cast<unsigned long long>(limit), arc.c_str());
        else if (rc == 128 + SIGXFSZ)
            log_write(LOG_ERROR, "The %s archiver wrote a file past the %llu bytes allowed; %s stays",
                      archiver_name(type), static_cast<unsigned long long>(limit), arc.c_str());
        else if (rc < 0)
            log_write(LOG_ERROR, "Cannot run the %s archiver %s", archiver_name(type), words[0].c_str());
        log_write(LOG_ERROR, main_message(MSG_UNPACK_FAILED), rc);
        remove_tree(private_dir);
        return -1;
    }
    // What came out: plain files of one name component only. Links, directories, devices and names
    // the inbound could misread stay behind and go with the private directory.
    std::vector<Member> members;
    uint64_t total = 0;
    if (DIR* d = opendir(private_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            std::string path = target_dir + e->d_name;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !plain_member_name(e->d_name)) {
                log_write(LOG_ERROR, "%s: member %s is no plain file; dropped", arc.c_str(), e->d_name);
                continue;
            }
            members.push_back({e->d_name, uint64_t(st.st_size)});
            total += uint64_t(st.st_size);
        }
        closedir(d);
    }
    if (total > unpack_limit.load()) {
        log_write(LOG_ERROR, "%s unpacks to %llu bytes, more than the %llu allowed; left as it is",
                  arc.c_str(), static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(unpack_limit.load()));
        remove_tree(private_dir);
        return -1;
    }
    if (members.empty()) {
        std::vector<std::string> listed;
        bool empty = walk_for(type) && archive_list_members(arc.c_str(), type, &listed) == 0;
        remove_tree(private_dir);
        if (!empty) {
            log_write(LOG_ERROR, "%s: the archiver gave no file; the archive stays", arc.c_str());
            return -1;
        }
        file_delete(arc.c_str());
        return 0;
    }
    int handed = 0;
    ArchiveDispatch hook = dispatch_hook.load();
    for (const Member& m : members) {
        std::string from = target_dir + m.name;
        // The move never replaces a file: another thread may take a free name between the test and
        // the move, and then the next free name is tried.
        std::string to;
        bool moved = false;
        for (int attempt = 0; attempt < 5 && !moved; attempt++) {
            to = free_target(dest, m.name);
            moved = !to.empty() && file_rename(from.c_str(), to.c_str());
        }
        if (!moved) {
            log_write(LOG_ERROR, "Cannot move %s into %s", m.name.c_str(), dest.c_str());
            continue;
        }
        log_write(LOG_FILES, "%s", m.name.c_str());
        handed++;
        if (hook) hook(to.c_str(), m.name.c_str(), node);
    }
    remove_tree(private_dir);
    if (handed) file_delete(arc.c_str());
    return handed ? handed : -1;
}

void archive_leftovers_remove() {
    const struct {
        const char* dir;
        const char* prefix;
    } places[] = {{g_config.inbound_dir(), ".unpack-"},
                  {g_config.secure_inbound_dir(), ".unpack-"},
                  {g_config.work_dir(), ".pack-"}};
    for (const auto& p : places) {
        if (!*p.dir) continue;
        std::string dir = with_slash(file_sys_path(p.dir));
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        std::vector<std::string> found;
        while (dirent* e = readdir(d)) {
            struct stat st;
            std::string path = dir + e->d_name;
            if (strncmp(e->d_name, p.prefix, strlen(p.prefix)) == 0 && lstat(path.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                found.push_back(path);
        }
        closedir(d);
        for (const std::string& f : found)
            remove_tree(f);
    }
    // An entry's old chain set aside while packing rewrote it; the recovery drops the .tq files too.
    if (*g_config.queue_dir()) delete_files_matching("%s*.ttq", g_config.queue_dir());
}

int archive_pack(int command, const char* archive, const char* list_file) {
    CommandList& list = g_config.lists[CMD_LIST_PACK];
    if (command < 0 || list.entry_size != ArchiverEntry::size || unsigned(command) >= list.slots() ||
        unsigned(command) >= list.count)
        return -1;
    ArchiverEntry entry{list.entry(unsigned(command))};
    entry.command_buffer()[ArchiverEntry::command_size - 1] = 0;
    std::vector<std::string> words;
    split_words(entry.command(), &words);
    if (words.empty()) return -1;
    words.push_back(archive);
    uint8_t mark = entry.list_mark();
    std::string list_word = list_file;
    if (mark > ' ') list_word = std::string(1, char(mark)) + list_word;
    words.push_back(list_word);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    int rc = run_argv_limited(argv.data(), nullptr, RunLimits{.seconds = time_limit.load()}, RUN_NO_ERRORS);
    if (rc == RUN_TIMED_OUT)
        log_write(LOG_ERROR, "The pack command %s did not end within %i s", words[0].c_str(), time_limit.load());
    else if (rc < 0)
        log_write(LOG_ERROR, "Cannot run the pack command %s", words[0].c_str());
    return rc;
}
