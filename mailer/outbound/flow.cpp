// The Binkley-style outbound: per destination a flow file of files to send ("NNNNnnnn.?lo"), netmail
// packets ("NNNNnnnn.?ut"), request lists (".req"), point directories (".pnt"), one directory per zone.
// Other programs (tossers, binkd) write here while we read, so a flow file is marked and deleted only
// where it still says what we read, and a last line without its line end waits for the next pass.
// What they write is taken at once, however young: a writer holds the node's busy flag, which the
// send honours.
#include "mailer/outbound/scan.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wildcard.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const uint32_t MSG_FLOW_LINE_TOO_LONG = 650;
// A path longer than this cannot be a file of ours to send (and would not fit a queue record).
const size_t FLOW_LINE_MAX = 1024;

std::string without_separator(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

bool stat_path(const std::string& path, struct stat* st) {
    if (stat(path.c_str(), st) == 0) return true;
    // A case variant, as the file layer would find it.
    FindRecord r;
    if (find_first(path.c_str(), FIND_ALL, &r) != 0) return false;
    std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string found = dir + r.name;
    find_close(&r);
    return stat(found.c_str(), st) == 0;
}

// The value of exactly eight hexadecimal digits at the start of a name.
bool hex8(const char* name, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        char c = name[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *value = v;
    return name[8] == '.';
}

struct Line {
    uint32_t offset;
    std::string text; // without its line end
};

// Complete lines only: a last line without its line end may be half of a writer's append.
std::vector<Line> complete_lines(const std::string& data) {
    std::vector<Line> lines;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) break;
        std::string text = data.substr(at, end - at);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines.push_back({uint32_t(at), text});
        at = end + 1;
    }
    return lines;
}

void push_flow_item(QueueEntry* entry, const std::string& path, uint32_t size) {
    if (g_config.output_flags() & 0x04) return; // emptied flow files stay for the other mailer
    for (auto* i = static_cast<FlowListItem*>(entry->mailer_list); i; i = i->next)
        if (i->path == path) {
            i->size = size;
            return;
        }
    auto* item = new FlowListItem{path, size, static_cast<FlowListItem*>(entry->mailer_list)};
    entry->mailer_list = item;
}

// Queues the sendable lines of one flow file; the entry, or null when nothing was queued.
QueueEntry* scan_flow_file(const std::string& path, const FtnAddress* address, uint32_t flavour) {
    std::string data;
    if (!file_read_all(path.c_str(), &data)) return nullptr;
    QueueEntry* entry = nullptr;
    for (const Line& line : complete_lines(data)) {
        if (line.text.empty() || line.text[0] == '~') continue;
        if (line.text.size() > FLOW_LINE_MAX) {
            log_write(LOG_ERROR, main_message(MSG_FLOW_LINE_TOO_LONG), path.c_str(), unsigned(line.offset));
            continue;
        }
        uint32_t flags = 0;
        std::string file = line.text;
        switch (line.text[0]) {
        case '#':
            flags = QC_TRUNCATE;
            file.erase(0, 1);
            break;
        case '^':
        case '-':
            flags = QC_DELETE;
            file.erase(0, 1);
            break;
        case '@':
            file.erase(0, 1);
            break;
        default:
            break;
        }
        if (file.empty()) continue;
        const void* dest = entry ? static_cast<const void*>(entry) : static_cast<const void*>(address);
        uint32_t caller = flags | flavour | QC_KEEP_TQ_OPEN | (entry ? QC_ENTRY : QC_ADDRESS);
        QueueEntry* e = queue_files(dest, file.c_str(), nullptr, caller);
        if (!e) continue;
        entry = e;
        queue_add_action_record(entry, QACTION_MARK_SENT, path.c_str(), line.offset, line.text.data(),
                                uint32_t(line.text.size()));
    }
    if (entry) {
        queue_entry_close_tq(entry);
        push_flow_item(entry, path, uint32_t(data.size()));
    }
    return entry;
}

void scan_request_list(const std::string& path, const FtnAddress* address) {
    if (!flavour_answers_requests()) return;
    // The state before the read: a list rewritten after it is not deleted with the answers.
    struct stat st;
    if (!stat_path(path, &st)) return;
    std::string data;
    if (!file_read_all(path.c_str(), &data)) return;
    QueueEntry* last = nullptr;
    std::vector<Line> lines = complete_lines(data);
    for (const Line& line : lines) {
        if (line.text.empty()) continue;
        last = netmail_file_request(line.text.c_str(), address, 0);
    }
    if (last) {
        std::vector<uint8_t> state = queue_unchanged_data(
            uint64_t(st.st_size), uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec));
        queue_add_action_record(last, QACTION_DELETE_UNCHANGED, path.c_str(), 0, state.data(), uint32_t(state.size()));
    }
}

std::vector<FindRecord> list_dir(const std::string& dir, const char* pattern, uint16_t mask) {
    std::vector<FindRecord> out;
    std::string p = path_join(dir, pattern);
    FindRecord r;
    if (find_first(p.c_str(), mask, &r) != 0) return out;
    do {
        FindRecord copy;
        memset(&copy, 0, sizeof copy);
        memcpy(copy.name, r.name, sizeof copy.name);
        copy.attributes = r.attributes;
        copy.size = r.size;
        copy.mtime = r.mtime;
        out.push_back(copy);
    } while (find_next(&r) == 0);
    find_close(&r);
    std::sort(out.begin(), out.end(), [](const FindRecord& a, const FindRecord& b) { return strcmp(a.name, b.name) < 0; });
    return out;
}

void scan_sibling_zones(const std::string& parent, const std::string& name, const FtnAddress* domain_template,
                        bool scan_plain) {
    for (const FindRecord& r : list_dir(without_separator(parent), "*", FIND_DIRECTORIES)) {
        if (!(r.attributes & DOS_ATTR_DIRECTORY)) continue;
        FtnAddress t = *domain_template;
        t.net = t.node = t.point = 0;
        if (strcasecmp(r.name, name.c_str()) == 0) {
            if (!scan_plain) continue;
        } else {
            size_t n = name.size();
            if (strncasecmp(r.name, name.c_str(), n) != 0 || r.name[n] != '.' || !r.name[n + 1]) continue;
            const char* ext = strrchr(r.name, '.') + 1;
            char* end = nullptr;
            unsigned long zone = strtoul(ext, &end, 16);
            if (*end || zone == 0 || zone > 0xFFFF) continue;
            t.zone = uint16_t(zone);
        }
        flow_scan_dir((parent + r.name).c_str(), &t);
    }
}

} // namespace

uint32_t flavour_letter_flags(char letter) {
    switch (letter | 0x20) {
    case 'c':
    case 'i':
        return flavour_queue_flags(true, false, false);
    case 'h':
        return flavour_queue_flags(false, true, false);
    case 'd':
        return flavour_queue_flags(false, false, true);
    default:
        return 0;
    }
}

void flow_scan_dir(const char* dir, const FtnAddress* tmpl) {
    bool point_dir = tmpl->net != 0;
    for (const FindRecord& r : list_dir(dir, "*", FIND_ALL)) {
        const char* name = r.name;
        bool flow = wildcard_match(name, "*.[fchidn]lo");
        bool packet = wildcard_match(name, "*.[ochidn]ut");
        bool pnt = wildcard_match(name, "*.pnt");
        bool req = wildcard_match(name, "*.req");
        if (!flow && !packet && !pnt && !req) continue;
        yield_sleep(1, 2);
        uint32_t value;
        if (strlen(name) != 12 || !hex8(name, &value)) continue;
        std::string path = path_join(dir, name);
        FtnAddress a = *tmpl;
        if (point_dir) {
            a.point = uint16_t(value);
        } else {
            a.net = uint16_t(value >> 16);
            a.node = uint16_t(value);
            a.point = 0;
        }
        bool is_dir = r.attributes & DOS_ATTR_DIRECTORY;
        if (pnt) {
            if (!point_dir && is_dir) flow_scan_dir(path.c_str(), &a);
            continue;
        }
        if (is_dir) continue;
        uint32_t flavour = flavour_letter_flags(name[9]);
        if (flow || (packet && mailer_kind() == MAILER_BINKLEY_ZONES)) {
            scan_flow_file(path, &a, flavour);
        } else if (packet) {
            queue_files(&a, path.c_str(), nullptr, QC_PACKET | QC_DELETE | QC_ADDRESS | flavour);
        } else if (req) {
            scan_request_list(path, &a);
        }
    }
}

void flow_scan_outbound() {
    std::string base = mailer_kind() == MAILER_PER_NODE ? g_config.second_mailer_dir() : g_config.outbound_dir();
    if (base.empty()) return;
    base = without_separator(base);
    size_t slash = base.rfind('/');
    std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string("./") : base.substr(0, slash + 1);
    FtnAddress t{};
    t.zone = g_config.akas.empty() ? 0 : g_config.akas[0].zone;
    flow_scan_dir(base.c_str(), &t);
    scan_sibling_zones(parent, name, &t, false);
    if (mailer_kind() == MAILER_BINKLEY_NO_DOMAINS) return;
    std::vector<std::string> seen{name};
    for (size_t i = 0; i < g_config.domains.size(); i++) {
        const DomainEntry& d = g_config.domains[i];
        std::string dn(d.name(), d.name_length());
        if (dn.empty()) continue;
        bool repeat = false;
        for (const std::string& s : seen) repeat = repeat || strcasecmp(s.c_str(), dn.c_str()) == 0;
        if (repeat) continue;
        seen.push_back(dn);
        FtnAddress dt{};
        dt.domain = uint16_t(i + 1);
        dt.zone = d.zone();
        scan_sibling_zones(parent, dn, &dt, true);
    }
}

// Zone directories "zone" and four decimal digits, the same form as the busy flags of this kind.
void flow_scan_zone_dirs() {
    std::string base = g_config.outbound_dir();
    if (base.empty()) return;
    base = without_separator(base);
    for (const FindRecord& r : list_dir(base, "zone*", FIND_DIRECTORIES)) {
        if (!(r.attributes & DOS_ATTR_DIRECTORY)) continue;
        char* end = nullptr;
        unsigned long zone = strtoul(r.name + 4, &end, 10);
        if (!r.name[4] || *end || zone == 0 || zone > 0xFFFF) continue;
        FtnAddress t{};
        t.zone = uint16_t(zone);
        fill_address_domain(&t);
        flow_scan_dir(path_join(base, r.name).c_str(), &t);
    }
}

std::string flow_zone_dir(const FtnAddress* a) {
    std::string base = without_separator(g_config.outbound_dir());
    if (base.empty()) return "";
    char buf[16];
    if (mailer_kind() == MAILER_BINKLEY_ZONES) {
        snprintf(buf, sizeof buf, "/zone%04u/", unsigned(a->zone));
        return base + buf;
    }
    // The own zone lives in the base itself, where every Binkley-style reader looks for it.
    uint16_t own_zone = g_config.akas.empty() ? 0 : g_config.akas[0].zone;
    if (a->zone == own_zone) return base + "/";
    size_t slash = base.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    std::string component = slash == std::string::npos ? base : base.substr(slash + 1);
    snprintf(buf, sizeof buf, ".%03x/", unsigned(a->zone));
    if (mailer_kind() != MAILER_BINKLEY_NO_DOMAINS)
        for (const DomainEntry& d : g_config.domains)
            if (d.zone() == a->zone && d.name_length()) return parent + std::string(d.name(), d.name_length()) + buf;
    return parent + component + buf;
}

std::string flow_file_path(const FtnAddress* a, char flavour) {
    std::string dir = flow_zone_dir(a);
    if (dir.empty()) return dir;
    char buf[40];
    if (a->point)
        snprintf(buf, sizeof buf, "%04x%04x.pnt/%08x.%clo", unsigned(a->net), unsigned(a->node), unsigned(a->point), flavour);
    else
        snprintf(buf, sizeof buf, "%04x%04x.%clo", unsigned(a->net), unsigned(a->node), flavour);
    return dir + buf;
}

int flow_attach(const char* path, const FtnAddress* address) {
    std::string flow = flow_file_path(address, 'f');
    if (flow.empty()) return 0;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(flow).parent_path(), ec);
    BufferedFile* f = file_open(flow.c_str(), "aebsb");
    if (!f) return 0;
    int ok = file_printf(f, "^%s\n", path);
    return file_close(f) == 0 && ok;
}

// A flow file with lines still to go keeps its item: the entry ends again when they went (the node's
// own call takes the held ones), and the file is deleted then.
void flow_list_clean(void** list) {
    auto** link = reinterpret_cast<FlowListItem**>(list);
    while (*link) {
        FlowListItem* item = *link;
        struct stat before;
        if (!stat_path(item->path, &before) || uint64_t(before.st_size) != item->size) {
            link = &item->next;
            continue;
        }
        std::string data;
        bool emptied = false;
        if (file_read_all(item->path.c_str(), &data) && !data.empty() && data.size() == item->size) {
            bool all_sent = data.back() == '\n';
            for (const Line& l : complete_lines(data)) all_sent = all_sent && (l.text.empty() || l.text[0] == '~');
            // A writer that appended since the read changed the size or the time: then it stays.
            struct stat now;
            if (all_sent && stat_path(item->path, &now) && now.st_size == before.st_size &&
                now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
                emptied = file_delete(item->path.c_str());
        }
        if (!emptied) {
            link = &item->next;
            continue;
        }
        *link = item->next;
        delete item;
    }
}

void flow_list_free(void* list) {
    for (auto* i = static_cast<FlowListItem*>(list); i;) {
        FlowListItem* next = i->next;
        delete i;
        i = next;
    }
}
