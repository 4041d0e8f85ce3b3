// Busy flags and the other mailer's semaphores, all through the ownership-flag module: made with
// exclusive creation, never adopted from another owner, removed only by whoever made them (or by anyone
// once stale by age).
#include "mailer/outbound/busy.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/file/flag.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/dirwatch.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "core/os/util.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const uint32_t MSG_NODE_BUSY = 571;

// Mailer kinds that name busy flags and semaphores.
enum : unsigned {
    KIND_FRONTDOOR = 0,
    KIND_BINKLEY = 1,
    KIND_DBRIDGE = 2,
    KIND_INTERMAIL = 3,
    KIND_MAINDOOR = 4,
    KIND_PERNODE = 5,
    KIND_RESCAN_NOW = 8,
    KIND_BINKLEY_NO_DOMAINS = 9,
    KIND_BINKLEY_ZONES = 10,
    KIND_FILQUEUE = 14,
    KIND_RESCAN_BEE = 16,
};

// The flags this process made, by path: the module keeps the identity so that only they are removed.
std::recursive_mutex owned_lock;
std::map<std::string, OwnedFlag>& owned() {
    static std::map<std::string, OwnedFlag> flags;
    return flags;
}

int outbound_user_count = 0; // under LOCK_OUTBOUND_ACCESS
// Rung whenever the count falls, for the flush that waits for an idle outbound.
std::mutex users_changed_lock;
std::condition_variable users_changed;
uint64_t users_generation = 0;
OwnedFlag insession_flag;    // under LOCK_OUTBOUND_ACCESS
OwnedFlag scan_flag;         // under LOCK_OUTBOUND_ACCESS
time_t last_scan_time = 0;
// A file changed at or after this instant (nanoseconds of the calendar) may be unseen by the last
// scan. A pass counts only what changed before the second it began in: a file touched after the pass
// read the outbound but in the same second as its end must still bring a rescan (at worst a second's
// worth of passes scan once more; file systems with whole-second times are served too).
int64_t last_scan_seen_ns = 0;
time_t scan_started = -1;

// The rescan flag's times as our own touch after a send phase left them: a touch of ours is no
// request of the other mailer's, one of theirs in the same second still is.
struct FileTimes {
    int64_t written_ns = -1, made_ns = -1;
};
FileTimes own_rescan_touch;
// The other mailer touched the rescan flag after the last pass began and before our own touch
// overwrote its time: the request still stands until the next pass starts.
std::atomic<bool> foreign_rescan_pending{false};

int64_t stamp_ns(const struct statx_timestamp& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Changed (written or made) at or after since_ns and before the current second: a time in the
// future never counts, so a skewed clock cannot make every pass rescan. Times equal to own's are
// passed over.
int file_changed_after(const char* path, int64_t since_ns, const FileTimes* own = nullptr) {
    struct statx sx;
    if (statx(AT_FDCWD, path, 0, STATX_MTIME | STATX_BTIME, &sx) != 0) return 0;
    int64_t now = int64_t(time(nullptr));
    auto counts = [&](const struct statx_timestamp& t, int64_t own_ns) {
        int64_t ns = stamp_ns(t);
        return ns >= since_ns && int64_t(t.tv_sec) < now && ns != own_ns;
    };
    if (counts(sx.stx_mtime, own ? own->written_ns : -1)) return 1;
    return (sx.stx_mask & STATX_BTIME) && counts(sx.stx_btime, own ? own->made_ns : -1) ? 1 : 0;
}

unsigned kind() {
    return g_config.mailer_kind();
}

const char* semaphore_dir() {
    return g_config.semaphore_dir();
}

bool have_semaphore_dir() {
    return semaphore_dir()[0] != 0;
}

int own_number() {
    return g_config.task_number();
}

std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

uint32_t address_text_crc(const FtnAddress* a) {
    char text[FTN_ADDRESS_TEXT];
    format_address(text, a);
    return crc32_update(text, strlen(text), 0xFFFFFFFF);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory without its final separator, and the directory it stands in (with its separator).
std::string without_separator(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string parent_of(const std::string& dir) {
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

// The zone directory (with its separator) of an address in a Binkley-style base, or empty when the
// address has none.
std::string binkley_zone_dir(const std::string& base_dir, const FtnAddress* a) {
    std::string base = without_separator(base_dir);
    if (kind() == KIND_BINKLEY_ZONES) return printf_string("%s/zone%04u/", base.c_str(), unsigned(a->zone));
    uint16_t own_zone = g_config.akas.empty() ? 0 : g_config.akas[0].zone;
    if (a->zone == own_zone) return base + "/";
    if (kind() == KIND_BINKLEY_NO_DOMAINS) return printf_string("%s.%03x/", base.c_str(), unsigned(a->zone));
    std::string parent = parent_of(base);
    std::string dir;
    if (a->domain && a->domain <= g_config.domains.size()) {
        const DomainEntry& d = g_config.domains[a->domain - 1];
        dir = parent + std::string(d.name(), d.name_length()) + printf_string(".%03x", unsigned(a->zone));
    } else {
        dir = printf_string("%s.%03x", base.c_str(), unsigned(a->zone));
    }
    if (is_directory(dir)) return dir + "/";
    FindRecord r;
    std::string pattern = parent + printf_string("*.%03x", unsigned(a->zone));
    std::string found;
    if (find_first(pattern.c_str(), FIND_DIRECTORIES, &r) == 0) {
        do {
            if (r.attributes & DOS_ATTR_DIRECTORY) {
                found = parent + r.name + "/";
                break;
            }
        } while (find_next(&r) == 0);
        find_close(&r);
    }
    return found;
}

std::string binkley_flag(const std::string& base, const FtnAddress* a) {
    std::string zone = binkley_zone_dir(base, a);
    if (zone.empty()) return zone;
    if (a->point)
        return zone + printf_string("%04x%04x.pnt/%08x.bsy", unsigned(a->net), unsigned(a->node),
                                    unsigned(a->point));
    return zone + printf_string("%04x%04x.bsy", unsigned(a->net), unsigned(a->node));
}

bool uses_binkley_form() {
    unsigned k = kind();
    return k == KIND_BINKLEY || k == KIND_BINKLEY_NO_DOMAINS || k == KIND_BINKLEY_ZONES ||
           (k == KIND_PERNODE && g_config.second_mailer_dir()[0]);
}

// The text written into our Binkley-style flags, so that a start after a crash knows them from another
// mailer's.
std::string own_marker() {
    return printf_string("corvane %ld\n", long(getpid()));
}

// Every existing flag matching a pattern, by full path.
std::vector<std::string> flags_matching(const std::string& pattern) {
    std::vector<std::string> out;
    FindRecord r;
    if (find_first(pattern.c_str(), FIND_FILES, &r) != 0) return out;
    std::string dir = parent_of(pattern);
    do
        out.push_back(dir + r.name);
    while (find_next(&r) == 0);
    find_close(&r);
    return out;
}

// 1 when a flag matching the pattern is fresh; the stale ones are removed on the way.
bool fresh_flag_matching(const std::string& pattern) {
    for (const std::string& path : flags_matching(pattern))
        if (!flag_remove_if_stale(path.c_str(), FLAG_STALE_OLDER, BUSY_FLAG_FRESH_SECONDS) && flag_present(path.c_str()))
            return true;
    return false;
}

int own_flag_make(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(owned_lock);
    OwnedFlag& f = owned()[path];
    if (flag_owned(&f)) return 1;
    if (uses_binkley_form()) {
        // A point's flag lies in the node's point directory, which the other mailer may not have made yet.
        std::string dir = parent_of(path);
        mkdir(dir.c_str(), 0755);
    }
    if (!flag_create(&f, path.c_str(), 0)) {
        owned().erase(path);
        return 0;
    }
    if (uses_binkley_form()) {
        std::string m = own_marker();
        if (write(f.fd, m.data(), m.size()) < 0) {
            // The flag works without the marker; only the clean-up after a crash cannot know it.
        }
    }
    return 1;
}

void own_flag_remove(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(owned_lock);
    auto it = owned().find(path);
    if (it == owned().end()) return;
    flag_remove(&it->second);
    owned().erase(it);
}

bool process_alive(long pid) {
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Removes the Binkley-style flags in one directory that carry our marker with a process that has gone.
int remove_dead_marked(const std::string& dir) {
    int removed = 0;
    for (const std::string& path : flags_matching(dir + "*.bsy")) {
        // Another program's flag may be anything: a FIFO must not hold the start.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        char text[64] = {};
        ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, text, sizeof text - 1) : -1;
        close(fd);
        long pid = 0;
        int got = n > 0 ? sscanf(text, "corvane %ld", &pid) : 0;
        if (got == 1 && pid != long(getpid()) && !process_alive(pid) && unlink(path.c_str()) == 0) removed++;
    }
    return removed;
}

} // namespace

std::string semaphore_template(const char* tmpl, int number, bool hex) {
    std::string out;
    char digits[16];
    snprintf(digits, sizeof digits, hex ? "%02x" : "%i", number);
    for (const char* p = tmpl; *p; p++) {
        if (*p == '#')
            out += digits;
        else
            out += *p;
    }
    return out;
}

std::string semaphore_path(const char* path) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", path);
    expand_path(buffer, sizeof buffer);
    if (!strchr(buffer, '/')) return std::string(semaphore_dir()) + buffer;
    return buffer;
}

int file_modified_since(const char* path, time_t since) {
    struct statx sx;
    if (statx(AT_FDCWD, path, 0, STATX_MTIME | STATX_BTIME, &sx) != 0) return 0;
    uint64_t now = uint64_t(time(nullptr));
    uint64_t s = uint64_t(since), w = uint64_t(sx.stx_mtime.tv_sec);
    if (s < w && w < now) return 1;
    if (sx.stx_mask & STATX_BTIME) {
        uint64_t b = uint64_t(sx.stx_btime.tv_sec);
        if (s < b && b < now) return 1;
    }
    return 0;
}

std::string busy_flag_name(const FtnAddress* a, int number) {
    if (!have_semaphore_dir()) return "";
    const char* sem = semaphore_dir();
    bool any = number < 0;
    switch (kind()) {
    case KIND_BINKLEY:
    case KIND_BINKLEY_NO_DOMAINS:
    case KIND_BINKLEY_ZONES:
        return binkley_flag(g_config.outbound_dir(), a);
    case KIND_PERNODE:
        if (g_config.second_mailer_dir()[0]) return binkley_flag(g_config.second_mailer_dir(), a);
        [[fallthrough]];
    case KIND_FRONTDOOR:
    case KIND_FILQUEUE: {
        char mark = kind() == KIND_PERNODE ? '`' : '\'';
        std::string s = printf_string("%s%08lx.%c", sem, static_cast<unsigned long>(address_text_crc(a)), mark);
        return s + (any ? std::string("*") : printf_string("%02x", unsigned(number)));
    }
    case KIND_INTERMAIL: {
        uint8_t b[8] = {uint8_t(a->zone), uint8_t(a->zone >> 8), uint8_t(a->net),  uint8_t(a->net >> 8),
                        uint8_t(a->node), uint8_t(a->node >> 8), uint8_t(a->point), uint8_t(a->point >> 8)};
        char hexcrc[9];
        snprintf(hexcrc, sizeof hexcrc, "%08lx", static_cast<unsigned long>(crc32_update(b, sizeof b, 0xFFFFFFFF)));
        std::string s = printf_string("%sX%.7s.%c", sem, hexcrc, hexcrc[7]);
        return s + (any ? std::string("*") : printf_string("%02x", unsigned(number)));
    }
    case KIND_MAINDOOR: {
        std::string s = printf_string("%s%08lx.", sem, static_cast<unsigned long>(address_text_crc(a)));
        if (any) return s + "*";
        return s + printf_string("%02i", number) + '\x92';
    }
    case KIND_RESCAN_NOW: {
        std::string s = printf_string("%s%lx.", sem, static_cast<unsigned long>(address_text_crc(a)));
        return s + (any ? "*" : "bsy");
    }
    default:
        return "";
    }
}

int address_is_busy(const FtnAddress* a) {
    if (!have_semaphore_dir()) return 0;
    std::string any = busy_flag_name(a, -1);
    if (any.empty()) return 0;
    return fresh_flag_matching(any) ? 1 : 0;
}

int busy_flag_create(const FtnAddress* a) {
    if (!have_semaphore_dir()) return 1;
    std::string own = busy_flag_name(a, own_number());
    if (own.empty()) return 1;
    return own_flag_make(own);
}

void busy_flag_remove(const FtnAddress* a) {
    if (!have_semaphore_dir()) return;
    std::string own = busy_flag_name(a, own_number());
    if (!own.empty()) own_flag_remove(own);
}

int busy_flags_take(NodeRecord* node) {
    if (node->addresses.empty() || !have_semaphore_dir()) return 1;
    std::unique_lock<CriticalSection> g;
    if (node->lock) g = std::unique_lock<CriticalSection>(*node->lock);
    if (node->busy_count() != 0) {
        node->set_busy_count(node->busy_count() + 1);
        return 1;
    }
    std::vector<std::string> made;
    for (const FtnAddress& a : node->addresses) {
        std::string any = busy_flag_name(&a, -1);
        if (any.empty()) continue;
        std::string own = busy_flag_name(&a, own_number());
        // A flag made between our search and our creation is found by the exclusive creation.
        if (fresh_flag_matching(any) || !own_flag_make(own)) {
            char text[FTN_ADDRESS_TEXT];
            log_write(LOG_STEP, main_message(MSG_NODE_BUSY), format_address(text, &a));
            for (auto it = made.rbegin(); it != made.rend(); ++it)
                own_flag_remove(*it);
            return 0;
        }
        made.push_back(own);
    }
    node->set_busy_count(node->busy_count() + 1);
    return 1;
}

void busy_flags_release(NodeRecord* node) {
    if (!have_semaphore_dir() || node->addresses.empty()) return;
    std::unique_lock<CriticalSection> g;
    if (node->lock) g = std::unique_lock<CriticalSection>(*node->lock);
    if (node->busy_count() == 0) return;
    if (node->busy_count() <= 1)
        for (const FtnAddress& a : node->addresses)
            busy_flag_remove(&a);
    node->set_busy_count(node->busy_count() - 1);
}

int busy_flags_remove_own_stale() {
    if (!have_semaphore_dir()) return 0;
    int removed = 0;
    const char* sem = semaphore_dir();
    int n = own_number();
    switch (kind()) {
    case KIND_FRONTDOOR:
    case KIND_FILQUEUE:
        removed += delete_files_matching("%s????????.'%02x", sem, unsigned(n));
        break;
    case KIND_PERNODE:
        if (!g_config.second_mailer_dir()[0]) removed += delete_files_matching("%s????????.`%02x", sem, unsigned(n));
        break;
    case KIND_INTERMAIL:
        removed += delete_files_matching("%sX???????.?%02x", sem, unsigned(n));
        break;
    case KIND_MAINDOOR:
        removed += delete_files_matching("%s????????.%02i\x92", sem, n);
        break;
    default:
        break;
    }
    if (uses_binkley_form()) {
        std::string base = kind() == KIND_PERNODE ? g_config.second_mailer_dir() : g_config.outbound_dir();
        base = without_separator(base);
        std::vector<std::string> dirs = {base + "/"};
        std::string parent = parent_of(base);
        FindRecord r;
        std::string pattern = kind() == KIND_BINKLEY_ZONES ? base + "/zone*" : parent + "*.???";
        std::string within = kind() == KIND_BINKLEY_ZONES ? base + "/" : parent;
        if (find_first(pattern.c_str(), FIND_DIRECTORIES, &r) == 0) {
            do
                if (r.attributes & DOS_ATTR_DIRECTORY) dirs.push_back(within + r.name + "/");
            while (find_next(&r) == 0);
            find_close(&r);
        }
        size_t zones = dirs.size();
        for (size_t i = 0; i < zones; i++) {
            if (find_first((dirs[i] + "*.pnt").c_str(), FIND_DIRECTORIES, &r) == 0) {
                do
                    if (r.attributes & DOS_ATTR_DIRECTORY) dirs.push_back(dirs[i] + r.name + "/");
                while (find_next(&r) == 0);
                find_close(&r);
            }
        }
        for (const std::string& d : dirs)
            removed += remove_dead_marked(d);
    }
    return removed;
}

// --- The outbound and the in-session semaphore ---

std::string insession_name(int number) {
    if (!have_semaphore_dir()) return "";
    const char* custom = g_config.in_session_semaphore();
    if (custom[0]) return semaphore_path(semaphore_template(custom, number).c_str());
    const char* sem = semaphore_dir();
    char num[16];
    snprintf(num, sizeof num, "%i", number);
    switch (kind()) {
    case KIND_FRONTDOOR:
    case KIND_FILQUEUE:
        return printf_string("%sfdinsess.%s", sem, num);
    case KIND_BINKLEY:
        return printf_string("%stask.%s", sem, num);
    case KIND_INTERMAIL:
        return printf_string("%siminsess.%s", sem, num);
    case KIND_MAINDOOR:
        return printf_string("%smdinsess.%s", sem, num);
    case KIND_PERNODE:
        return printf_string("%sT-$$-%s", sem, num);
    default:
        return "";
    }
}

std::string rescan_flag_name() {
    if (!have_semaphore_dir()) return "";
    const char* custom = g_config.rescan_semaphore();
    if (custom[0]) return semaphore_path(custom);
    const char* sem = semaphore_dir();
    switch (kind()) {
    case KIND_FRONTDOOR:
    case KIND_FILQUEUE:
        return printf_string("%sfdrescan.now", sem);
    case KIND_BINKLEY:
        return printf_string("%sbtrescan.0", sem);
    case KIND_DBRIDGE:
        return printf_string("%sdbridge.rsn", sem);
    case KIND_INTERMAIL:
        return printf_string("%simrescan.now", sem);
    case KIND_MAINDOOR:
        return printf_string("%smdrescan.now", sem);
    case KIND_RESCAN_NOW:
        return printf_string("%srescan.now", sem);
    case KIND_RESCAN_BEE:
        return printf_string("%srescan.bee", sem);
    default:
        return "";
    }
}

std::string renumber_flag_name() {
    if (!have_semaphore_dir()) return "";
    const char* custom = g_config.renumber_semaphore();
    if (custom[0]) return semaphore_path(custom);
    const char* sem = semaphore_dir();
    switch (kind()) {
    case KIND_FRONTDOOR:
    case KIND_FILQUEUE:
        return printf_string("%sfdrenum.*", sem);
    case KIND_MAINDOOR:
        return printf_string("%smdrenum.*", sem);
    default:
        return "";
    }
}

std::string scan_flag_name() {
    if (!have_semaphore_dir()) return "";
    const char* custom = g_config.scan_semaphore();
    if (custom[0]) return semaphore_path(semaphore_template(custom, own_number()).c_str());
    const char* sem = semaphore_dir();
    switch (kind()) {
    case KIND_FRONTDOOR:
    case KIND_FILQUEUE:
        return printf_string("%sfdscan.%i", sem, own_number());
    case KIND_MAINDOOR:
        return printf_string("%smdscan.%i", sem, own_number());
    default:
        return "";
    }
}

int outbound_packing() {
    if (!have_semaphore_dir() || kind() != KIND_FILQUEUE) return 0;
    return file_exists(printf_string("%sfdqpack.*", semaphore_dir()).c_str()) ? 1 : 0;
}

int insession_raise(int refuse_while_packing) {
    if (!have_semaphore_dir()) return 1;
    ProcessLockGuard g(LOCK_OUTBOUND_ACCESS);
    if (refuse_while_packing && outbound_packing()) return 0;
    std::string name = insession_name(own_number());
    if (name.empty() || flag_owned(&insession_flag)) return 1;
    if (kind() == KIND_PERNODE) {
        mkdir(name.c_str(), 0755);
        return 1;
    }
    // A semaphore of our own number left by a crash stays as it is: it says the same thing.
    flag_create(&insession_flag, name.c_str(), 0);
    return 1;
}

int outbound_enter(int refuse_while_packing) {
    ProcessLockGuard g(LOCK_OUTBOUND_ACCESS);
    if (refuse_while_packing && outbound_packing()) return 0;
    if (have_semaphore_dir()) insession_raise(0);
    outbound_user_count++;
    return 1;
}

void outbound_leave() {
    ProcessLockGuard g(LOCK_OUTBOUND_ACCESS);
    if (outbound_user_count > 0) outbound_user_count--;
    {
        std::lock_guard<std::mutex> w(users_changed_lock);
        users_generation++;
    }
    users_changed.notify_all();
    if (outbound_user_count != 0 || !have_semaphore_dir()) return;
    std::string name = insession_name(own_number());
    if (name.empty()) return;
    if (kind() == KIND_PERNODE) {
        rmdir(name.c_str());
    } else if (flag_owned(&insession_flag)) {
        flag_remove(&insession_flag);
    } else {
        // Ours by its number, left by an earlier run.
        unlink(name.c_str());
    }
}

void outbound_wait(uint32_t ms) {
    std::unique_lock<std::mutex> w(users_changed_lock);
    uint64_t seen = users_generation;
    users_changed.wait_for(w, std::chrono::milliseconds(ms), [&] { return users_generation != seen; });
}

int outbound_users() {
    ProcessLockGuard g(LOCK_OUTBOUND_ACCESS);
    return outbound_user_count;
}

// --- Rescans, renumbering and the scan flag ---

time_t outbound_last_scan_time() {
    return last_scan_time;
}

void outbound_set_last_scan_time(time_t t) {
    last_scan_time = t;
    last_scan_seen_ns = (int64_t(t) + 1) * 1000000000; // the whole second counts as seen
}

void outbound_scan_started() {
    scan_started = time(nullptr);
    foreign_rescan_pending = false;
}

void outbound_scan_finished() {
    time_t started = scan_started;
    outbound_set_last_scan_time(time(nullptr));
    if (started >= 0) last_scan_seen_ns = int64_t(started) * 1000000000;
    scan_started = -1;
}

namespace {

// The files the idle rescan check looks at lie in a few directories. Watched, they are looked at only
// after one of those directories changed, until a look falls in a later second than the change (a
// change within the current second counts only once that second is over); a directory that cannot be
// watched is looked at every time.
struct RescanWatches {
    Wake wake; // nobody waits on it: only the change counts are read
    std::map<std::string, DirWatch*> watches;
    std::map<std::string, uint64_t> seen;
    time_t changed_in = 0;     // the second a change was last noticed in
    bool looked_after = true;  // a look was made in a later second, when that change counts
    std::mutex lock;
    ~RescanWatches() {
        for (auto& w : watches)
            dir_watch_stop(w.second);
    }
};

bool rescan_files_may_have_changed(const std::vector<std::string>& files) {
    static RescanWatches r;
    std::lock_guard<std::mutex> g(r.lock);
    time_t now = time(nullptr);
    bool changed = false;
    for (const std::string& f : files) {
        size_t slash = f.rfind('/');
        if (slash == std::string::npos) return true;
        std::string dir = f.substr(0, slash + 1);
        auto it = r.watches.find(dir);
        if (it == r.watches.end()) it = r.watches.emplace(dir, dir_watch_start(dir.c_str(), &r.wake)).first;
        if (!it->second) return true;
        uint64_t c = dir_watch_changes(it->second);
        auto seen = r.seen.find(dir);
        if (seen == r.seen.end() || seen->second != c) {
            r.seen[dir] = c;
            changed = true;
        }
    }
    if (changed) {
        r.changed_in = now;
        r.looked_after = false;
    }
    // However late the next look comes (a cycle may run in between), it still reads the files.
    if (r.looked_after) return false;
    if (now > r.changed_in) r.looked_after = true;
    return true;
}

} // namespace

int outbound_rescan_due(int ignore_interval) {
    time_t now = time(nullptr);
    unsigned interval = g_config.rescan_interval();
    if (!ignore_interval && interval && uint64_t(now - last_scan_time) > interval) return 1;
    if (foreign_rescan_pending) return 1;
    std::vector<std::string> files;
    std::string flag = rescan_flag_name();
    if (!flag.empty()) files.push_back(flag);
    char route[1024];
    if (config_home_path(route, sizeof route, "route.tav")) files.push_back(route);
    const char* out = g_config.outbound_dir();
    switch (kind()) {
    case 11:
        files.push_back(printf_string("%sfidoque.dat", out));
        break;
    case 13:
        if (have_semaphore_dir())
            for (const char* name : {"pxobfat.dat", "pxattach.dat", "pxobmail.dat"})
                files.push_back(printf_string("%s%s", semaphore_dir(), name));
        break;
    case KIND_FILQUEUE:
        files.push_back(printf_string("%sfilqueue.fd", out));
        break;
    case 15:
        files.push_back(printf_string("%sqqueue.dat", out));
        break;
    default:
        break;
    }
    if (!rescan_files_may_have_changed(files)) return 0;
    for (size_t i = 0; i < files.size(); i++)
        if (file_changed_after(files[i].c_str(), last_scan_seen_ns, !flag.empty() && i == 0 ? &own_rescan_touch : nullptr))
            return 1;
    return 0;
}

// What changed since the last scan still counts after the touch: only the interval starts again.
void outbound_rescan_flag_touch() {
    std::string flag = rescan_flag_name();
    if (flag.empty()) return;
    last_scan_time = time(nullptr);
    struct statx before;
    if (statx(AT_FDCWD, flag.c_str(), 0, STATX_MTIME, &before) == 0) {
        int64_t written = stamp_ns(before.stx_mtime);
        if (written >= last_scan_seen_ns && written != own_rescan_touch.written_ns) foreign_rescan_pending = true;
    }
    if (flag_present(flag.c_str()))
        file_set_time(flag.c_str(), last_scan_time);
    else
        file_create_empty(flag.c_str());
    struct statx sx;
    own_rescan_touch = FileTimes{};
    if (statx(AT_FDCWD, flag.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) == 0) {
        own_rescan_touch.written_ns = stamp_ns(sx.stx_mtime);
        if (sx.stx_mask & STATX_BTIME) own_rescan_touch.made_ns = stamp_ns(sx.stx_btime);
    }
}

int outbound_renumbering() {
    std::string flag = renumber_flag_name();
    return !flag.empty() && file_exists(flag.c_str()) ? 1 : 0;
}

// The scan flag carries our number: it is ours, made exclusively and removed only as made.
void scan_flag_create() {
    std::string flag = scan_flag_name();
    if (flag.empty()) return;
    ProcessLockGuard g(LOCK_OUTBOUND_ACCESS);
    if (!flag_owned(&scan_flag)) flag_create(&scan_flag, flag.c_str(), 0);
}

void scan_flag_remove() {
    std::string flag = scan_flag_name();
    if (flag.empty()) return;
    ProcessLockGuard g(LOCK_OUTBOUND_ACCESS);
    if (flag_owned(&scan_flag))
        flag_remove(&scan_flag);
    else
        file_delete(flag.c_str()); // left by an earlier run of ours
}
