// List files of the outbound (kind 6). Lists are not marked line by line: the whole list goes once the
// entry's files were sent.
#include "mailer/outbound/listfile.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace {

// In bytes; the rest of a longer line is dropped, not read as a line of its own.
const size_t LINE_MAX_READ = 255;

std::string out_dir() {
    return path_with_separator(g_config.outbound_dir());
}

// Unlike the flow file reader, this takes a last line without its line end too. Blank lines are
// left out, so callers may look at the first character unchecked. A file that can't be opened
// gives the same empty result as an empty one.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> v;
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return v;
    std::string line;
    int c;
    char b;
    while (true) {
        c = file_read(&b, 1, 1, f) == 1 ? uint8_t(b) : -1;
        if (c < 0 || c == '\n') {
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) v.push_back(line.substr(0, LINE_MAX_READ));
            line.clear();
            if (c < 0) break;
            continue;
        }
        line += char(c);
    }
    file_close(f);
    return v;
}

// The first file goes by address; once that yields an entry, later files name the entry itself and
// so join it. A refused file leaves the entry as it was.
bool queue_into(QueueEntry** entry, const FtnAddress* a, const char* path, uint32_t flags) {
    QueueEntry* got = queue_files(*entry ? static_cast<const void*>(*entry) : a, path, nullptr,
                                  flags | (*entry ? QC_ENTRY : QC_ADDRESS));
    if (got) *entry = got;
    return got != nullptr;
}

} // namespace

// The address is zeroed even when the name is refused, but the letter is set only on success.
int listfile_parse(const char* name, char* letter, FtnAddress* address) {
    *address = {};
    if (!isalpha(uint8_t(name[0])) || name[1] != '.') return 0;
    const char* p = name + 2;
    uint32_t v[4];
    for (int i = 0; i < 4; i++) {
        if (!isdigit(uint8_t(*p))) return 0;
        uint32_t n = 0;
        while (isdigit(uint8_t(*p))) {
            n = n * 10 + uint32_t(*p++ - '0');
            // Checked at each digit, so the sum can't wrap: at most 65535 * 10 + 9 = 655359 before
            // the test.
            if (n > 65535) return 0;
        }
        v[i] = n;
        if (*p == '.') {
            // "N.2.5020.1.0" and "N.2.5020.1.0." both leave p at the final NUL, so the domain
            // stays 0; with "N.2.5020.1.0.abc" p stands at "abc". An end before the fourth number
            // is refused.
            p++;
        } else if (!(i == 3 && *p == 0)) {
            return 0;
        }
    }
    *letter = char(toupper(uint8_t(name[0])));
    *address = {0, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3])};
    if (*p) address->domain = uint16_t(find_domain_index(p, address->zone));
    return 1;
}

std::string listfile_name(char letter, const FtnAddress* a) {
    std::string domain;
    // Domain indexes count from 1; 0 or one past the table gives an empty name.
    if (a->domain && a->domain <= g_config.domains.size()) {
        const DomainEntry& d = g_config.domains[a->domain - 1];
        domain.assign(d.name(), d.name_length());
    }
    char b[160];
    snprintf(b, sizeof b, "%c.%u.%u.%u.%u.%s", letter, a->zone, a->net, a->node, a->point, domain.c_str());
    return b;
}

void listfile_scan() {
    std::string out = out_dir();
    if (out.empty()) return;
    DIR* d = opendir(out.c_str());
    if (!d) return;
    struct Found {
        std::string path;
        char letter;
        FtnAddress address;
    };
    // Collected before any queueing, so that lists of one address can share an entry whatever
    // order the directory gives them in.
    std::vector<Found> found;
    while (struct dirent* e = readdir(d)) {
        Found f;
        if (!listfile_parse(e->d_name, &f.letter, &f.address)) continue;
        f.path = out + e->d_name;
        struct stat st;
        if (stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back(f);
    }
    closedir(d);
    std::vector<bool> done(found.size(), false);
    for (size_t i = 0; i < found.size(); i++) {
        if (done[i]) continue;
        FtnAddress a = found[i].address;
        QueueEntry* entry = nullptr;
        // With addresses X, Y, X the first round takes lists 0 and 2, the second takes 1, and the
        // third finds its list done.
        for (size_t j = i; j < found.size(); j++) {
            if (done[j] || compare_address_domain(&found[j].address, &a) != 0) continue;
            done[j] = true;
            const Found& f = found[j];
            switch (f.letter) {
            case 'N': case 'M': case 'C': case 'H': case 'D': {
                uint32_t flavour = f.letter == 'H'   ? flavour_queue_flags(false, true, false)
                                   : f.letter == 'C' ? flavour_queue_flags(true, false, false)
                                   : f.letter == 'D' ? uint32_t(QC_NO_ROUTE)
                                                     : 0;
                // Kept per list, since the entry may come from an earlier list of this address. A
                // list with nothing queued gets no delete record and is met again by the next
                // scan.
                bool queued = false;
                for (std::string line : lines_of(f.path)) {
                    uint32_t mode = 0;
                    // Here '~' asks for truncation after sending; in a flow file it marks a line
                    // already sent.
                    if (line[0] == '~') mode = QC_TRUNCATE;
                    if (line[0] == '^') mode = QC_DELETE;
                    if (mode) line.erase(0, 1);
                    char path[512];
                    snprintf(path, sizeof path, "%s", line.c_str());
                    expand_path(path, sizeof path);
                    if (queue_into(&entry, &a, path, flavour | mode | QC_KEEP_TQ_OPEN)) queued = true;
                }
                if (entry && queued) queue_add_action_record(entry, uint8_t(QACTION_DELETE | QACTION_CLOSE_TQ), f.path.c_str());
                break;
            }
            case 'A': case 'B':
                queue_into(&entry, &a, f.path.c_str(), QC_BUNDLE | QC_DELETE);
                break;
            case 'P':
                queue_into(&entry, &a, f.path.c_str(), QC_PACKET | QC_DELETE);
                break;
            case 'R': {
                if (!flavour_answers_requests()) break;
                QueueEntry* last = nullptr;
                // Each line becomes a request message of its own; the list's deletion hangs on the
                // last one packed.
                for (const std::string& line : lines_of(f.path))
                    if (QueueEntry* e = netmail_file_request(line.c_str(), &a, 0)) last = e;
                if (last) queue_add_action_record(last, QACTION_DELETE, f.path.c_str());
                break;
            }
            default:
                break;
            }
        }
    }
}

// The '^' makes the scan queue the file for deletion after sending. Closing counts towards
// success, since buffered text may fail to be written only then.
int listfile_attach(const char* path, const FtnAddress* address) {
    std::string list = out_dir() + listfile_name('N', address);
    BufferedFile* f = file_open(list.c_str(), "aebs");
    if (!f) return 0;
    bool ok = file_printf(f, "^%s\n", path) > 0;
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}
