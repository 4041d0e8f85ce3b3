// News import: the articles of one news server, gated into the echo areas their newsgroups map to.
// Each source hands out one article at a time with three callbacks (next, done, put back). An
// article leaves its source only once it was gated or refused for good: a batch keeps what was put
// back in a rest file that replaces it, and an NNTP area's high-water mark passes an article only
// when it is done; a kept article ends its area's listing for this poll just before it.
#include "mail/news/news.h"
#include "mail/news/unpack.h"
#include "mail/news/window.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/file/safe_name.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"
#include "mail/mime/header_list.h"
#include "mail/pickup/decode.h"
#include "mail/uucp/uucp.h"
#include "run/runstate.h"
#include "run/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

namespace {

enum {
    MSG_AREA_TO_NAME = 208,
    MSG_NEW_ARTICLES = 600,
    MSG_NO_UNPACKER = 614,
    MSG_TOO_BIG = 658,
    MSG_DAMAGED = 659,
    MSG_UNPACK_FAILED = 386,
    MSG_UNSAFE_NAME = 612,
    MSG_REFUSED_BY_RULES = 610,
};

constexpr size_t LINE = 512;         // batch and header lines: 511 characters
constexpr size_t LISTING_LINE = 2048;
constexpr int64_t SMALL_ARTICLE = 100000; // articles up to this size go to the temporary directory
constexpr uint64_t DEFAULT_UNPACK_LIMIT = uint64_t(256) << 20;

std::atomic<NewsGateFunction> g_gate{nullptr};
std::atomic<uint64_t> g_unpack_limit{DEFAULT_UNPACK_LIMIT};
std::atomic<SmtpConnectFunction> g_connect{nullptr};
std::atomic<int> g_retry_ms{1000}; // between tries to open a SOUP areas file

// The news state shared by the tasks of a poll phase: the listing of each area and the directory
// scan of each batch server. The module lock guards the maps; an area's lock its listing and mark,
// a server's lock its scan.
std::recursive_mutex g_news_lock;

enum : int { LISTING_NONE = 0, LISTING_READY = 1, LISTING_DONE = 2 };
struct AreaListing {
    int state = LISTING_NONE;
    int readers = 0;
    std::string path;
    BufferedFile* file = nullptr;
    int64_t kept_floor = INT64_MAX; // a kept article holds the mark below itself
};
std::map<const NewsArea*, AreaListing> g_listings;

struct ServerScan {
    bool finished = false;
    bool started = false;
    FindRecord find{};
    UucpScan uucp{};
    BufferedFile* areas = nullptr;
    BufferedFile* new_areas = nullptr;
    std::string areas_path, new_areas_path;
    bool new_areas_used = false;
};
std::map<const NewsServer*, ServerScan> g_scans;

AreaListing& listing_of(const NewsArea* area) {
    std::lock_guard<std::recursive_mutex> g(g_news_lock);
    return g_listings[area];
}
ServerScan& scan_of(const NewsServer* server) {
    std::lock_guard<std::recursive_mutex> g(g_news_lock);
    return g_scans[server];
}

std::string text_of(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Copies n bytes between open files: true when all were read and written.
bool copy_bytes(BufferedFile* from, BufferedFile* to, int64_t n) {
    char buffer[8192];
    while (n > 0) {
        size_t want = size_t(std::min<int64_t>(n, int64_t(sizeof buffer)));
        size_t got = file_read(buffer, 1, want, from);
        if (got == 0) return false;
        if (file_write(buffer, 1, got, to) != got) return false;
        n -= int64_t(got);
    }
    return true;
}

int default_gate(const char* path, int entry_number, NewsArticleInfo* info, bool* refused) {
    std::string sender = info->from, subject = info->subject;
    // Without a recipient the gateway writes netmail to the sysop: an article goes to its area's all.
    std::string to = info->fido_to.empty() ? main_message(MSG_AREA_TO_NAME) : info->fido_to;
    const RuleList* matched = nullptr;
    int rc = rfc822_to_ftn_message(path, entry_number, to.c_str(), sender, subject, nullptr, info->date.c_str(),
                                   nullptr, &matched);
    *refused = matched != nullptr;
    return rc;
}

// ---- the task window: the server and area, a separator, the article's From and Subject

void show(ConsoleWindow* w, int row, const std::string& text) {
    if (!w) return;
    // Blanks to the full width: nothing of a longer value before stays.
    window_text_at(w, row, NEWS_VALUE_COLUMN, text.c_str(), NEWS_VALUE_WIDTH, g_config.colours()[4]);
    window_flush(w);
}

// ---- one article and its source

struct Article {
    BufferedFile* file = nullptr; // positioned at the article's first byte
    int64_t start = 0, length = 0;
    NewsArticleInfo info;
    int64_t number = -1; // NNTP
};

struct Batch {
    BufferedFile* file = nullptr;
    std::string path;
    BufferedFile* rest = nullptr;
    std::string rest_path;
    bool binary = false;
    bool all_taken = true;
    bool damaged = false;
    bool rest_failed = false;
    int64_t start = 0, end = 0;
};

// A file of the task emptied for each article: two files made and deleted an article cost more than
// the article (the file system's inode allocation and discard).
struct Scratch {
    std::string path;
    BufferedFile* file = nullptr;
};

void scratch_drop(Scratch* sc) {
    if (sc->file) file_close(sc->file);
    sc->file = nullptr;
    if (!sc->path.empty()) file_delete(sc->path.c_str());
    sc->path.clear();
}

BufferedFile* scratch_empty(Scratch* sc, const std::string& dir) {
    if (sc->file && file_truncate(sc->file, 0) == 0) return sc->file;
    scratch_drop(sc);
    if (make_temp_name(sc->path, dir.c_str()) < 0 || !(sc->file = file_open(sc->path.c_str(), "+bcCs"))) {
        scratch_drop(sc);
        return nullptr;
    }
    return sc->file;
}

struct ImportState {
    GatewayRef cfg;
    NewsServer* server = nullptr;
    GatewayEntry* entry = nullptr;      // the task's own
    GatewayEntry* area_entry = nullptr; // NNTP: the area being read
    ConsoleWindow* window = nullptr;    // its Alt+T ends a wait
    bool reading = false;               // counted among its listing's readers
    NntpSession* session = nullptr;
    Batch batch;
    bool single = false; // UUCP: the data file is one article
    std::string data_name, execute_name;
    std::string saved_areas_line; // SOUP
    std::vector<uint8_t> mask;
    Scratch fetched; // NNTP: the article as the server sent it
    Scratch text;    // the article decoded for the gateway (articles up to SMALL_ARTICLE)
    int (*next)(ImportState*, Article*) = nullptr;
    void (*done)(ImportState*, Article*) = nullptr;
    void (*put_back)(ImportState*, Article*) = nullptr;
};

// ---- batches

// The rest file beside the batch: what is written back replaces the batch at its end.
bool batch_open(Batch* b, const std::string& path, bool binary) {
    b->file = file_open(path.c_str(), "rbCssb");
    if (!b->file) return false;
    b->path = path;
    b->rest_path.clear();
    if (make_temp_name(b->rest_path, directory_of(path).c_str()) < 0 ||
        !(b->rest = file_open(b->rest_path.c_str(), "wcCssb"))) {
        file_close(b->file);
        b->file = nullptr;
        if (!b->rest_path.empty()) file_delete(b->rest_path.c_str());
        return false;
    }
    b->binary = binary;
    b->all_taken = true;
    b->damaged = b->rest_failed = false;
    b->start = b->end = 0;
    return true;
}

void rest_write(Batch* b, const void* data, size_t n) {
    if (file_write(data, 1, n, b->rest) != n) b->rest_failed = true;
}

// Ends a batch: taken whole, it goes; with articles written back, the rest file replaces it. A
// damaged batch, or one whose rest could not be written, stays as it was. true when it was removed
// or replaced.
bool batch_close(Batch* b, bool* replaced) {
    *replaced = false;
    if (b->file) file_close(b->file);
    b->file = nullptr;
    bool rest_ok = b->rest && file_close(b->rest) == 0 && !b->rest_failed;
    b->rest = nullptr;
    if (b->damaged || !rest_ok) {
        if (b->damaged) log_write(LOG_ERROR, main_message(MSG_DAMAGED), b->path.c_str());
        file_delete(b->rest_path.c_str());
        return false;
    }
    if (b->all_taken) {
        file_delete(b->rest_path.c_str());
        file_delete(b->path.c_str());
        return true;
    }
    *replaced = file_replace(b->rest_path.c_str(), b->path.c_str()) == 1;
    if (!*replaced) file_delete(b->rest_path.c_str());
    return *replaced;
}

} // namespace

uint32_t soup_length_get(const uint8_t b[4]) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
void soup_length_put(uint8_t b[4], uint32_t n) {
    b[0] = uint8_t(n >> 24);
    b[1] = uint8_t(n >> 16);
    b[2] = uint8_t(n >> 8);
    b[3] = uint8_t(n);
}

int news_scan_headers(BufferedFile* f, const GatewayConfig& cfg, std::vector<uint8_t>* mask, NewsArticleInfo* info,
                      int64_t end) {
    *info = NewsArticleInfo{};
    mask->assign(cfg.entries.size(), 0);
    bool newsgroups = false, subject = false, in_groups = false;
    std::vector<std::string> groups;
    char line[LINE];
    struct Field {
        const char* name;
        std::string* value;
        bool seen;
    } fields[] = {{"Subject:", &info->subject, false},
                  {"From:", &info->from, false},
                  {"Date:", &info->date, false},
                  {"Message-ID:", &info->message_id, false},
                  {"X-Fido-To:", &info->fido_to, false}};
    auto add_groups = [&](const char* p) {
        std::string g;
        for (;; p++) {
            if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
                if (!g.empty()) groups.push_back(g);
                g.clear();
                if (*p == 0) break;
            } else {
                g += *p;
            }
        }
    };
    while ((end < 0 || file_tell(f) < end) && file_read_line_trimmed(line, sizeof line, f)) {
        if (line[0] == 0 || (line[0] == '\r' && line[1] == 0)) break;
        if ((line[0] == ' ' || line[0] == '\t')) {
            if (in_groups) add_groups(line);
            continue;
        }
        in_groups = false;
        if (strncasecmp(line, "Newsgroups:", 11) == 0) {
            newsgroups = in_groups = true;
            add_groups(line + 11);
            continue;
        }
        for (Field& fd : fields) {
            size_t n = strlen(fd.name);
            if (fd.seen || strncasecmp(line, fd.name, n) != 0) continue;
            fd.seen = true;
            const char* v = line + n;
            while (*v == ' ' || *v == '\t')
                v++;
            *fd.value = v;
            while (!fd.value->empty() && (fd.value->back() == '\r' || fd.value->back() == '\n'))
                fd.value->pop_back();
            if (fd.value == &info->subject) subject = true;
        }
    }
    int result = int(newsgroups) + int(subject);
    if (result != 2) return result;
    for (size_t i = 0; i < cfg.entries.size(); i++) {
        const GatewayEntry& e = *cfg.entries[i];
        if (e.type() != GATEWAY_NEWS_AREA || !e.area || !gateway_entry_takes_internet(e)) continue;
        for (const std::string& g : groups)
            if (strcasecmp(g.c_str(), e.area->line1.c_str()) == 0) (*mask)[i] = 1;
    }
    return result;
}

bool news_message_id_from_ftn(const char* message_id) {
    if (!message_id) return false;
    const char* open = strchr(message_id, '<');
    const char* close = open ? strchr(open, '>') : nullptr;
    const char* at = open ? strchr(open, '@') : nullptr;
    if (!open || !close || !at || at > close) return false;
    std::string local(open + 1, at), domain(at + 1, close);
    // The gateway's own forms: "NOMSGID_" and "MSGID_" ids, the ids it makes for messages without a
    // MSGID, and "serial@[pP.]fF.nN.zZ.domain" from an FTN MSGID.
    if (strncasecmp(local.c_str(), "NOMSGID", 7) == 0 || strncasecmp(local.c_str(), "MSGID_", 6) == 0) return true;
    if (local.find(".tavgate.") != std::string::npos) return true;
    FtnAddress a{};
    bool ftn_domain = domain.size() > 1 && strchr("fFpP", domain[0]) && isdigit((unsigned char)domain[1]);
    return ftn_domain && parse_ftn_domain_address(domain.c_str(), &a) >= 0 && a.zone != 0;
}

namespace {

// The next article of an open text or binary batch: 1 delivered (the file at its first byte), 0 at
// its end or when it proves damaged. Articles without Newsgroups and Subject, and lines between
// articles, go to the rest file as they are.
int batch_next(ImportState* s, Article* a) {
    Batch* b = &s->batch;
    int64_t size = file_size(b->file);
    if (file_seek(b->file, b->end, SEEK_SET) < 0) return 0;
    for (;;) {
        int64_t length = -1;
        if (b->binary) {
            uint8_t bytes[4];
            size_t got = file_read(bytes, 1, 4, b->file);
            if (got == 0) return 0;
            if (got < 4) {
                b->damaged = true;
                return 0;
            }
            length = soup_length_get(bytes);
        } else {
            char line[LINE];
            if (!file_read_line(line, sizeof line, b->file)) return 0;
            if (strncasecmp(line, "#! rnews", 8) != 0) {
                size_t n = strlen(line);
                rest_write(b, line, n);
                if (n == 0 || line[n - 1] != '\n') rest_write(b, "\n", 1);
                continue;
            }
            const char* p = line + 8;
            while (*p == ' ' || *p == '\t')
                p++;
            if (!isdigit((unsigned char)*p)) {
                b->damaged = true;
                return 0;
            }
            length = 0;
            for (; isdigit((unsigned char)*p); p++)
                if ((length = length * 10 + (*p - '0')) > size) break;
        }
        int64_t start = file_tell(b->file);
        // A length that runs past the end of the file makes the batch bad: nothing is read past it.
        if (length < 0 || start < 0 || length > size - start) {
            b->damaged = true;
            return 0;
        }
        b->start = start;
        b->end = start + length;
        int found = news_scan_headers(b->file, *s->cfg, &s->mask, &a->info, b->end);
        if (found == 2) {
            file_seek(b->file, start, SEEK_SET);
            a->file = b->file;
            a->start = start;
            a->length = length;
            return 1;
        }
        // Not for the gateway: back into the rest as it was.
        if (b->binary) {
            uint8_t bytes[4];
            soup_length_put(bytes, uint32_t(length));
            rest_write(b, bytes, 4);
        } else {
            char head[40];
            int n = snprintf(head, sizeof head, "#! rnews %lld\n", (long long)length);
            rest_write(b, head, size_t(n));
        }
        file_seek(b->file, start, SEEK_SET);
        if (!copy_bytes(b->file, b->rest, length)) b->rest_failed = true;
        b->all_taken = false;
        file_seek(b->file, b->end, SEEK_SET);
    }
}

void batch_put_back(ImportState* s, Article*) {
    Batch* b = &s->batch;
    if (b->binary) {
        uint8_t bytes[4];
        soup_length_put(bytes, uint32_t(b->end - b->start));
        rest_write(b, bytes, 4);
    } else {
        char head[40];
        int n = snprintf(head, sizeof head, "#! rnews %lld\n", (long long)(b->end - b->start));
        rest_write(b, head, size_t(n));
    }
    if (file_seek(b->file, b->start, SEEK_SET) < 0 || !copy_bytes(b->file, b->rest, b->end - b->start))
        b->rest_failed = true;
    b->all_taken = false;
}

void nothing(ImportState*, Article*) {}

// ---- .BAG

int bag_next(ImportState* s, Article* a) {
    for (;;) {
        if (s->batch.file) {
            if (batch_next(s, a)) return 1;
            std::lock_guard<CriticalSection> g(s->server->lock);
            bool replaced;
            batch_close(&s->batch, &replaced);
        }
        std::lock_guard<CriticalSection> g(s->server->lock);
        ServerScan& scan = scan_of(s->server);
        if (scan.finished) return 0;
        std::string pattern = text_of(s->server->bag_input(), s->server->bag_input_size);
        if (pattern.empty()) pattern = text_of(s->server->host(), s->server->host_size);
        int found = scan.started ? find_next(&scan.find) : find_first(pattern.c_str(), FIND_FILES, &scan.find);
        scan.started = true;
        // Our own rest files lie beside the batches; a wildcard that takes them too passes over them.
        while (found == 0 && dos_name_match(scan.find.name, "*.tvt"))
            found = find_next(&scan.find);
        if (found != 0) {
            scan.finished = true;
            find_close(&scan.find);
            return 0;
        }
        batch_open(&s->batch, directory_of(pattern) + scan.find.name, false);
    }
}

// ---- SOUP

std::string soup_directory(const NewsServer* server) {
    std::string d = text_of(server->soup_directory(), server->soup_directory_size);
    if (d.empty()) d = text_of(server->host(), server->host_size);
    return path_with_separator(d);
}

void soup_finish_areas(ServerScan& scan) {
    scan.finished = true;
    if (scan.areas) file_close(scan.areas);
    scan.areas = nullptr;
    if (!scan.new_areas) return;
    bool ok = file_close(scan.new_areas) == 0;
    scan.new_areas = nullptr;
    if (ok && scan.new_areas_used) {
        file_replace(scan.new_areas_path.c_str(), scan.areas_path.c_str());
    } else if (ok) {
        file_delete(scan.new_areas_path.c_str());
        file_delete(scan.areas_path.c_str());
    } else {
        file_delete(scan.new_areas_path.c_str());
    }
}

// One retry period: false when it ended early at the abort key or the program's stop. A key wakes
// the wait (the console notifies the control wake); the key itself is read outside its lock.
bool retry_wait(ConsoleWindow* window) {
    Wake* w = control_wake();
    uint64_t seen;
    {
        std::lock_guard<std::mutex> g(w->lock);
        seen = w->notified;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_retry_ms.load());
    for (;;) {
        if (stop_request != 0 || net_abort_key_pressed(window)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        wake_wait_notified(w, int(left.count()) + 1, &seen);
    }
}

int soup_next(ImportState* s, Article* a) {
    std::string dir = soup_directory(s->server);
    for (;;) {
        if (s->batch.file) {
            if (batch_next(s, a)) return 1;
            std::lock_guard<CriticalSection> g(s->server->lock);
            ServerScan& scan = scan_of(s->server);
            std::string msg = s->batch.path;
            bool all = s->batch.all_taken && !s->batch.damaged && !s->batch.rest_failed;
            bool replaced;
            bool gone = batch_close(&s->batch, &replaced);
            if (all && gone) {
                std::string idx = msg.substr(0, msg.size() - 3) + "idx";
                file_delete(idx.c_str());
            } else if (scan.new_areas) {
                // The message file stays (its rest, or as it was): so does its areas line.
                std::string line = s->saved_areas_line + "\n";
                if (file_write(line.data(), 1, line.size(), scan.new_areas) == line.size()) scan.new_areas_used = true;
            }
        }
        std::unique_lock<CriticalSection> g(s->server->lock);
        ServerScan& scan = scan_of(s->server);
        if (scan.finished) return 0;
        bool opened_here = false;
        if (!scan.areas) {
            scan.areas_path = dir + "areas";
            // The packer may hold the areas file a moment: ten tries, a second apart. The server's
            // lock is let go for each wait (its other tasks go on), so the scan is looked at again.
            bool exists = file_exists(scan.areas_path), aborted = false;
            for (int tries = 0; exists && tries < 10; tries++) {
                if (tries > 0) {
                    g.unlock();
                    aborted = !retry_wait(s->window);
                    g.lock();
                    if (aborted || scan.finished || scan.areas) break;
                }
                scan.areas = file_open(scan.areas_path.c_str(), "+bCssb");
                if ((opened_here = scan.areas != nullptr)) break;
            }
            if (scan.finished || (aborted && scan.areas)) return 0;
            if (!scan.areas) {
                scan.finished = true;
                return 0;
            }
        }
        if (opened_here) {
            scan.new_areas_path.clear();
            if (make_temp_name(scan.new_areas_path, dir.c_str()) < 0 ||
                !(scan.new_areas = file_open(scan.new_areas_path.c_str(), "c+bCssb"))) {
                file_close(scan.areas);
                scan.areas = nullptr;
                scan.finished = true;
                return 0;
            }
        }
        char line[256];
        bool opened = false;
        while (!opened && file_read_line_trimmed(line, sizeof line, scan.areas)) {
            if (!line[0]) continue;
            std::string text = line;
            size_t t1 = text.find('\t'), t2 = t1 == std::string::npos ? t1 : text.find('\t', t1 + 1);
            std::string prefix = text.substr(0, t1);
            char type = t2 == std::string::npos ? 0 : text[t2 + 1];
            // A prefix names a message file of this directory: a plain name, nothing else.
            if ((type == 'u' || type == 'B') && file_name_is_safe(prefix.c_str()) &&
                batch_open(&s->batch, dir + prefix + ".msg", type != 'u')) {
                s->saved_areas_line = text;
                opened = true;
                break;
            }
            text += "\n";
            if (file_write(text.data(), 1, text.size(), scan.new_areas) == text.size()) scan.new_areas_used = true;
        }
        if (!opened) {
            soup_finish_areas(scan);
            return 0;
        }
    }
}

// ---- UUCP

UucpSpool spool_of(const NewsServer* server) {
    UucpSpool spool;
    std::string d = text_of(server->uucp_directory(), server->uucp_directory_size);
    if (d.empty()) d = text_of(server->host(), server->host_size);
    spool.directory = path_with_separator(d);
    spool.job_system = text_of(server->uucp_system(), server->uucp_system_size);
    spool.peer_system = text_of(server->uucp_peer(), server->uucp_peer_size);
    spool.grade = server->uucp_grade() ? char(server->uucp_grade()) : 'M';
    spool.scheme = uint8_t(server->uucp_naming());
    return spool;
}

std::string unpack_command(int type) {
    const CommandList& list = g_config.lists[CMD_LIST_UNPACK];
    if (unsigned(type) >= list.slots()) return "";
    return text_of(reinterpret_cast<const char*>(list.entry(unsigned(type))), 80);
}

// A compressed data file ("#! cunbatch" or "#! gunbatch" and the data): unpacked in place. true when
// it now holds the plain batch; false leaves it as it was (logged).
bool uucp_unpack(const std::string& data_path, BufferedFile* data) {
    int64_t body = file_tell(data);
    uint8_t sig[2] = {};
    size_t got = file_read(sig, 1, 2, data);
    int type = 0;
    if (got == 2 && sig[0] == 0x1F && sig[1] == 0x8B) type = 9;       // gzip
    if (got == 2 && sig[0] == 0x1F && sig[1] == 0x9D) type = 10;      // compress
    if (got == 2 && sig[0] == 'P' && sig[1] == 'K') type = 9;         // zip, taken as gzip
    std::string command = type ? unpack_command(type) : "";
    while (!command.empty() && command.back() == ' ')
        command.pop_back();
    if (command.empty()) {
        log_write(LOG_ERROR, main_message(MSG_NO_UNPACKER), data_path.c_str());
        return false;
    }
    std::string packed, plain;
    std::string work = path_with_separator(g_config.work_dir());
    if (make_temp_name(packed, work.c_str()) < 0) return false;
    BufferedFile* p = file_open(packed.c_str(), "c+Cssb");
    bool ok = p && file_seek(data, body, SEEK_SET) >= 0 && copy_bytes(data, p, file_size(data) - body);
    if (p && file_close(p) != 0) ok = false;
    // The plain batch is made beside the data file and replaces it by rename only once whole.
    std::string dir = directory_of(data_path);
    if (ok && make_temp_name(plain, dir.c_str()) >= 0) {
        file_delete(plain.c_str());
        int rc = news_unpack(command.c_str(), packed.c_str(), plain.c_str(), g_unpack_limit.load());
        if (rc == UNPACK_TOO_BIG) {
            log_write(LOG_ERROR, main_message(MSG_TOO_BIG), data_path.c_str(), (unsigned long)g_unpack_limit.load());
            ok = false;
        } else if (rc != UNPACK_OK) {
            log_write(LOG_ERROR, main_message(MSG_UNPACK_FAILED), rc);
            ok = false;
        }
    } else {
        ok = false;
    }
    file_delete(packed.c_str());
    if (ok) ok = file_replace(plain.c_str(), data_path.c_str()) == 1;
    if (!ok && !plain.empty()) file_delete(plain.c_str());
    return ok;
}

void uucp_done(ImportState* s, Article*) {
    if (!s->single) return;
    UucpSpool spool = spool_of(s->server);
    if (s->batch.file) file_close(s->batch.file);
    s->batch.file = nullptr;
    file_delete(s->batch.path.c_str());
    file_delete((spool.directory + s->execute_name).c_str());
    s->single = false;
}

void uucp_put_back(ImportState* s, Article* a) {
    if (!s->single) return batch_put_back(s, a);
    if (s->batch.file) file_close(s->batch.file);
    s->batch.file = nullptr;
    s->single = false;
}

int uucp_next(ImportState* s, Article* a) {
    UucpSpool spool = spool_of(s->server);
    for (;;) {
        if (s->batch.file && !s->single) {
            if (batch_next(s, a)) return 1;
            std::lock_guard<CriticalSection> g(s->server->lock);
            bool all = s->batch.all_taken && !s->batch.damaged && !s->batch.rest_failed;
            bool replaced;
            bool gone = batch_close(&s->batch, &replaced);
            // Taken whole, the job goes; with a rest it runs again next time.
            if (gone && all) file_delete((spool.directory + s->execute_name).c_str());
        }
        if (s->single && s->batch.file) {
            file_close(s->batch.file);
            s->batch.file = nullptr;
            s->single = false;
        }
        std::lock_guard<CriticalSection> g(s->server->lock);
        ServerScan& scan = scan_of(s->server);
        if (scan.finished) return 0;
        if (!uucp_scan_execute_files(&spool, &s->data_name, &s->execute_name, &scan.uucp, 0)) {
            scan.finished = true;
            return 0;
        }
        // The data file's name comes from the other system: a plain name without a character any shell
        // gives a meaning, or nothing is read.
        if (!file_name_is_safe(s->data_name.c_str()) ||
            s->data_name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-+=@,%") !=
                std::string::npos) {
            log_write(LOG_ERROR, main_message(MSG_UNSAFE_NAME), s->data_name.c_str());
            continue;
        }
        std::string path = spool.directory + s->data_name;
        BufferedFile* f = file_open(path.c_str(), "rbCssb");
        auto stop = [&] {
            if (f) file_close(f);
            uucp_scan_close(&scan.uucp);
            scan.finished = true;
            return 0;
        };
        if (!f) return stop();
        char line[LINE] = "";
        file_read_line(line, sizeof line, f);
        if (strncasecmp(line, "#! rnews ", 9) == 0) {
            file_close(f);
            if (!batch_open(&s->batch, path, false)) return stop();
            continue;
        }
        if (strncmp(line, "#! ", 3) == 0) {
            bool compressed = strchr("cgzCGZ", line[3]) && line[3] && strncasecmp(line + 4, "unbatch", 7) == 0;
            if (!compressed || !uucp_unpack(path, f)) return stop();
            file_close(f);
            if (!batch_open(&s->batch, path, false)) return stop();
            continue;
        }
        // No batch line: the data file is one article.
        file_seek(f, 0, SEEK_SET);
        if (news_scan_headers(f, *s->cfg, &s->mask, &a->info) != 2) return stop();
        file_seek(f, 0, SEEK_SET);
        s->batch = Batch{};
        s->batch.file = f;
        s->batch.path = path;
        s->single = true;
        a->file = f;
        a->start = 0;
        a->length = file_size(f);
        return 1;
    }
}

// ---- NNTP

bool area_polled(const GatewayEntry& e, const NewsServer* server) {
    return e.type() == GATEWAY_NEWS_AREA && e.area && e.area->server == server && e.area->node &&
           e.area->node->poll_mark() && gateway_entry_takes_internet(e);
}

int32_t mark_of(const NewsArea* area) {
    return int32_t(area->state.high_water());
}
void set_mark(NewsArea* area, int64_t mark) {
    if (area->state.area_options() & 0x01) return; // keep the mark
    area->state.set_high_water(uint32_t(int32_t(std::clamp<int64_t>(mark, INT32_MIN, INT32_MAX))));
    area->changed = true;
}

// Leaves the area's listing: the last reader of a finished listing deletes it.
void leave_area(ImportState* s) {
    if (!s->area_entry) return;
    NewsArea* area = s->area_entry->area.get();
    std::lock_guard<CriticalSection> g(area->lock);
    AreaListing& l = listing_of(area);
    if (s->reading) l.readers--;
    s->reading = false;
    if (l.state == LISTING_DONE && l.readers <= 0 && l.file) {
        file_close(l.file);
        l.file = nullptr;
        file_delete(l.path.c_str());
    }
    s->area_entry = nullptr;
}

// The next area of the server: one marked for polling and not yet listed, else one whose listing is
// ready (to share it), else none.
GatewayEntry* next_area(ImportState* s) {
    std::lock_guard<CriticalSection> g(s->server->lock);
    for (int pass = 0; pass < 2; pass++)
        for (auto& e : s->cfg->entries) {
            if (!area_polled(*e, s->server)) continue;
            std::lock_guard<CriticalSection> ga(e->area->lock);
            int state = listing_of(e->area.get()).state;
            if (state == (pass == 0 ? LISTING_NONE : LISTING_READY)) return e.get();
        }
    return nullptr;
}

// The rule lists A that may refuse an article on its header: the template's, then the gateway's
// unless the template replaces them.
std::vector<const RuleList*> header_rules(const GatewayConfig& cfg, const GatewayEntry& e) {
    std::vector<const RuleList*> lists;
    const GatewayOverride* t = e.has_override() ? e.override_block.get() : nullptr;
    if (t)
        for (const RuleList& r : t->rules1)
            if (r.kind() != 2) lists.push_back(&r);
    if (!t || !t->replaces_rules_a())
        for (const RuleList& r : cfg.rules1)
            if (r.kind() != 2) lists.push_back(&r);
    return lists;
}

// Fetches the article into the file: whole, or with rules its header first and its body only when
// no rule refuses it. 1 refused by a rule (nothing more fetched), else nntp_fetch's result.
int fetch_article(ImportState* s, GatewayEntry* e, Article* a, const char* number) {
    std::vector<const RuleList*> rules = header_rules(*s->cfg, *e);
    if (rules.empty()) return nntp_fetch(s->session, a->file, 0, number);
    int rc = nntp_fetch(s->session, a->file, 1, number);
    if (rc != 0) return rc;
    file_flush(a->file);
    file_seek(a->file, 0, SEEK_SET);
    HeaderList header = read_header_list(a->file);
    lowercase_header_list(header);
    for (const RuleList* r : rules)
        if (match_rules(r->rules.size(), r->rules.data(), header.first, 0)) {
            log_write(LOG_STEP, main_message(MSG_REFUSED_BY_RULES), int(r->kind()));
            return 1;
        }
    file_seek(a->file, 0, SEEK_END);
    if (file_write("\r\n", 1, 2, a->file) != 2) return NNTP_NOT_STORED;
    return nntp_fetch(s->session, a->file, 2, number);
}

void nntp_done(ImportState* s, Article* a) {
    NewsArea* area = s->area_entry ? s->area_entry->area.get() : nullptr;
    if (area && a->number >= 0) {
        std::lock_guard<CriticalSection> g(area->lock);
        AreaListing& l = listing_of(area);
        if (a->number > mark_of(area) && a->number <= l.kept_floor) set_mark(area, a->number);
    }
}

void nntp_put_back(ImportState* s, Article* a) {
    NewsArea* area = s->area_entry ? s->area_entry->area.get() : nullptr;
    if (!area || a->number < 0) return;
    std::lock_guard<CriticalSection> g(area->lock);
    AreaListing& l = listing_of(area);
    // The article comes again at the next poll: the mark stays below it, and this poll reads no more
    // of the area (whatever another task gated after it may come again, as a duplicate).
    l.kept_floor = std::min(l.kept_floor, a->number - 1);
    if (mark_of(area) > a->number - 1 || mark_of(area) < 0) set_mark(area, a->number - 1);
    l.state = LISTING_DONE;
}

// The fetched article file stays with the task for the next article.
void close_article(Article* a) {
    a->file = nullptr;
}

int nntp_next(ImportState* s, Article* a) {
    for (;;) {
        if (!s->area_entry) {
            s->area_entry = next_area(s);
            if (!s->area_entry) return 0;
        }
        GatewayEntry* e = s->area_entry;
        NewsArea* area = e->area.get();
        const char* group = area->line1.c_str();
        {
            std::unique_lock<CriticalSection> g(area->lock);
            AreaListing& l = listing_of(area);
            if (l.state == LISTING_NONE) {
                l.path.clear();
                std::string work = path_with_separator(g_config.work_dir());
                if (make_temp_name(l.path, work.c_str()) < 0 || !(l.file = file_open(l.path.c_str(), "+bcCs"))) {
                    l.state = LISTING_DONE;
                    return 0;
                }
                int32_t mark = mark_of(area);
                int rc = s->session ? nntp_overview(s->session, l.file, group, &mark) : NNTP_LOST;
                if (mark != mark_of(area)) set_mark(area, mark);
                if (rc <= 0) {
                    l.state = LISTING_DONE;
                    file_close(l.file);
                    l.file = nullptr;
                    file_delete(l.path.c_str());
                    if (rc < 0 && rc != NNTP_NO_GROUP) {
                        s->area_entry = nullptr;
                        return 0;
                    }
                    s->area_entry = nullptr;
                    continue;
                }
                file_seek(l.file, 0, SEEK_SET);
                l.state = LISTING_READY;
                log_write(LOG_STEP, main_message(MSG_NEW_ARTICLES), unsigned(rc), group);
            }
            if (l.state == LISTING_DONE) {
                g.unlock();
                leave_area(s);
                continue;
            }
            if (!s->reading) {
                l.readers++;
                s->reading = true;
            }
        }
        if (!s->session || s->session->group != area->line1) {
            if (!s->session || nntp_group(s->session, group) != 0) {
                leave_area(s);
                return 0;
            }
        }
        char line[LISTING_LINE];
        {
            std::lock_guard<CriticalSection> g(area->lock);
            AreaListing& l = listing_of(area);
            bool end = l.state == LISTING_DONE || !l.file || !file_read_line_trimmed(line, sizeof line, l.file) ||
                       line[0] == '.';
            if (end) {
                l.state = LISTING_DONE;
                line[0] = 0;
            }
        }
        if (!line[0]) {
            leave_area(s);
            continue;
        }
        size_t digits = strspn(line, "0123456789");
        if (digits == 0 || digits > 10 || (line[digits] && line[digits] != '\t' && line[digits] != ' ')) continue;
        std::string number(line, digits);
        // Overview fields after the number: Subject, From, Date, Message-ID.
        std::vector<std::string> fields;
        if (line[digits] == '\t') {
            const char* p = line + digits + 1;
            while (fields.size() < 4) {
                const char* tab = strchr(p, '\t');
                fields.emplace_back(p, tab ? size_t(tab - p) : strlen(p));
                if (!tab) break;
                p = tab + 1;
            }
        }
        a->number = strtoll(number.c_str(), nullptr, 10);
        if (!(a->file = scratch_empty(&s->fetched, path_with_separator(g_config.work_dir())))) {
            nntp_put_back(s, a);
            return 0;
        }
        int rc = fetch_article(s, e, a, number.c_str());
        if (rc == NNTP_NO_ARTICLE || rc == 1) {
            // Gone from the server, or refused by a rule on its header: passed for good.
            close_article(a);
            nntp_done(s, a);
            continue;
        }
        if (rc != 0) {
            close_article(a);
            nntp_put_back(s, a);
            if (rc == NNTP_NOT_STORED) continue;
            leave_area(s);
            return 0;
        }
        file_flush(a->file);
        file_seek(a->file, 0, SEEK_SET);
        if (fields.size() == 4) {
            a->info = NewsArticleInfo{fields[0], fields[1], fields[2], fields[3], ""};
            // X-Fido-To only the header has.
            std::vector<uint8_t> scratch;
            NewsArticleInfo header;
            news_scan_headers(a->file, *s->cfg, &scratch, &header);
            a->info.fido_to = header.fido_to;
            s->mask.assign(s->cfg->entries.size(), 0);
        } else if (news_scan_headers(a->file, *s->cfg, &s->mask, &a->info) != 2) {
            close_article(a);
            nntp_done(s, a);
            continue;
        }
        for (size_t i = 0; i < s->cfg->entries.size(); i++)
            if (s->cfg->entries[i].get() == e) s->mask[i] = 1;
        a->start = 0;
        a->length = file_size(a->file);
        file_seek(a->file, 0, SEEK_SET);
        return 1;
    }
}

void nntp_article_done(ImportState* s, Article* a) {
    close_article(a);
    nntp_done(s, a);
}
void nntp_article_put_back(ImportState* s, Article* a) {
    close_article(a);
    nntp_put_back(s, a);
}

// The article decoded into out for the gateway: its header as it came (without the transfer
// encoding its body loses here), the empty line, then the text of its parts as the decoder writes it
// under the entry's attachment mode. 1 done, 0 a part's file could not be made, -1 not written.
int decode_article(ImportState* s, Article* a, BufferedFile* out) {
    if (file_seek(a->file, a->start, SEEK_SET) < 0) return -1;
    int64_t end = a->start + a->length;
    bool ok = true, dropping = false, line_ended = true, header_ended = false;
    std::string line;
    auto put = [&] {
        // The transfer encoding goes with its continuation lines.
        if (line[0] != ' ' && line[0] != '\t') dropping = strncasecmp(line.c_str(), "Content-Transfer-Encoding:", 26) == 0;
        if (!dropping) {
            ok = ok && file_write(line.data(), 1, line.size(), out) == line.size();
            line_ended = line.back() == '\n';
        }
        line.clear();
    };
    for (int64_t at = a->start; at < end;) {
        int c = file_getc(a->file);
        if (c < 0) break;
        at++;
        line.push_back(char(c));
        if (c != '\n') continue;
        if ((header_ended = line == "\n" || line == "\r\n")) break;
        put();
    }
    if (!line.empty() && line != "\n" && line != "\r\n") put();
    if (!line_ended) ok = ok && file_write("\n", 1, 1, out) == 1;
    ok = ok && file_write("\n", 1, 1, out) == 1;
    if (!ok) return -1;
    // A header that runs to the article's end has no body (the decoder would read its header on
    // past the window).
    if (!header_ended) return file_flush(out) == 0 ? 1 : -1;

    const GatewayEntry* e = s->area_entry ? s->area_entry : s->entry;
    MailDecodeState d;
    // The header went above as it came; the decoder writes the text alone.
    d.run_flags = RUN_ONLY_EMPTY | RUN_NO_HEADERS;
    d.gateway_flags = uint8_t((e->attachment_mode() & GATE_MODE) | GATE_GATEWAY | GATE_PARTIAL_EMBEDDED);
    d.sender = e->area ? e->area->node : nullptr;
    d.inbound = path_with_separator(g_config.inbound_dir());
    d.window_start = a->start;
    d.window_length = a->length;
    char text[PART_LINE_MAX + 1] = {};
    if (file_seek(a->file, a->start, SEEK_SET) < 0) return -1;
    parse_mime_body(a->file, out, text, &d);
    decode_state_release(&d);
    if (file_flush(out) != 0) return -1;
    return (d.gateway_flags & GATE_NOT_CREATED) ? 0 : 1;
}

// Gates one article into every entry of the mask. 1 taken (done), 0 kept (put back), -1 kept and the
// source should stop (no article file could be made).
int gate_article(ImportState* s, Article* a, int* imported) {
    bool small = a->length <= SMALL_ARTICLE;
    Scratch large;
    Scratch* sc = small ? &s->text : &large;
    BufferedFile* out = scratch_empty(sc, path_with_separator(small ? g_config.temp_dir() : g_config.work_dir()));
    if (!out) return -1;
    const std::string path = sc->path;
    int decoded = decode_article(s, a, out);
    if (decoded < 0) {
        scratch_drop(sc);
        return -1;
    }
    int taken = 0;
    bool keep = decoded == 0;
    if (keep) {
        // A part's file could not be made: the article comes again.
    } else if (news_message_id_from_ftn(a->info.message_id.c_str())) {
        // Made by a gateway from an FTN message: the FTN side has it already.
        taken = 1;
    } else {
        NewsGateFunction gate = g_gate.load() ? g_gate.load() : default_gate;
        for (size_t i = 0; i < s->mask.size() && !keep; i++) {
            if (!s->mask[i]) continue;
            NewsArticleInfo info = a->info;
            if (s->cfg->entries[i]->area) show(s->window, NEWS_ROW_AREA, s->cfg->entries[i]->area->line1);
            bool refused = false;
            int rc = gate(path.c_str(), int(i) + 1, &info, &refused);
            if (rc == 0) {
                (*imported)++;
                taken = 1;
            } else if (rc == 2 || (rc == 1 && !refused)) {
                keep = true;
            } else {
                taken = 1;
            }
        }
    }
    scratch_drop(&large);
    return keep ? 0 : taken;
}

} // namespace

int news_import_server(GatewayEntry* entry, NntpSession** session, ConsoleWindow* window) {
    ImportState s;
    s.cfg = gateway_config();
    if (!s.cfg || !entry || !entry->area || !entry->area->server) return 0;
    s.server = entry->area->server;
    s.entry = entry;
    s.window = window;
    switch (s.server->source_type()) {
    case NEWS_NNTP:
        s.next = nntp_next;
        s.done = nntp_article_done;
        s.put_back = nntp_article_put_back;
        if (!*session) {
            *session = new NntpSession;
            nntp_options_from_config(*session);
            (*session)->connect = g_connect.load();
        }
        (*session)->window = window;
        s.session = *session;
        if (nntp_connect(s.session, s.server) < 0) return 0;
        // The task's own area first, unless another task has it already.
        {
            std::lock_guard<CriticalSection> g(entry->area->lock);
            if (listing_of(entry->area.get()).state != LISTING_DONE && area_polled(*entry, s.server))
                s.area_entry = entry;
        }
        break;
    case NEWS_SOUP:
        s.next = soup_next;
        s.done = nothing;
        s.put_back = batch_put_back;
        break;
    case NEWS_UUCP:
        s.next = uucp_next;
        s.done = uucp_done;
        s.put_back = uucp_put_back;
        break;
    case NEWS_BAG:
        s.next = bag_next;
        s.done = nothing;
        s.put_back = batch_put_back;
        break;
    default: return 0;
    }
    std::string shown = text_of(s.server->display_name(), s.server->display_name_size);
    if (s.server->source_type() == NEWS_NNTP) shown = nntp_server_hosts(s.server);
    else if (s.server->source_type() == NEWS_SOUP) shown = soup_directory(s.server);
    else if (s.server->source_type() == NEWS_UUCP) shown = spool_of(s.server).directory;
    else shown = text_of(s.server->bag_input(), s.server->bag_input_size);
    show(window, NEWS_ROW_SERVER, shown);
    int imported = 0;
    for (;;) {
        Article a;
        if (!s.next(&s, &a)) break;
        show(window, NEWS_ROW_FROM, a.info.from);
        show(window, NEWS_ROW_SUBJECT, a.info.subject);
        int taken = gate_article(&s, &a, &imported);
        if (taken == 1) {
            s.done(&s, &a);
        } else {
            s.put_back(&s, &a);
            show(window, NEWS_ROW_AREA, "");
        }
        if (taken < 0) {
            // No article file: stop here; what the source holds stays for the next poll.
            if (s.batch.file) {
                s.batch.all_taken = false;
                // The rest of the batch stays as it is.
                int64_t at = s.batch.end;
                int64_t size = file_size(s.batch.file);
                if (file_seek(s.batch.file, at, SEEK_SET) >= 0 && !copy_bytes(s.batch.file, s.batch.rest, size - at))
                    s.batch.rest_failed = true;
                std::lock_guard<CriticalSection> g(s.server->lock);
                bool replaced;
                if (s.single) {
                    file_close(s.batch.file);
                    s.batch.file = nullptr;
                } else {
                    batch_close(&s.batch, &replaced);
                }
            }
            break;
        }
    }
    leave_area(&s);
    scratch_drop(&s.fetched);
    scratch_drop(&s.text);
    news_counter += uint32_t(imported);
    return imported;
}

void news_import_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    GatewayEntry* entry = static_cast<GatewayEntry*>(*r->argument);
    NntpSession* session = static_cast<NntpSession*>(*r->connection);
    news_import_server(entry, &session, news_import_window(task_window_slot(r), task_line(r)));
    *r->connection = session;
    task_finish(r);
}

void news_poll_begin() {
    std::lock_guard<std::recursive_mutex> g(g_news_lock);
    for (auto& [area, l] : g_listings) {
        if (l.file) file_close(l.file);
        if (!l.path.empty()) file_delete(l.path.c_str());
    }
    g_listings.clear();
    for (auto& [server, scan] : g_scans) {
        if (scan.started && !scan.finished) find_close(&scan.find);
        uucp_scan_close(&scan.uucp);
        if (scan.areas) file_close(scan.areas);
        if (scan.new_areas) {
            file_close(scan.new_areas);
            file_delete(scan.new_areas_path.c_str());
        }
    }
    g_scans.clear();
}

void news_set_gate_function(NewsGateFunction gate) {
    g_gate = gate;
}
void news_set_unpack_limit(uint64_t bytes) {
    g_unpack_limit = bytes ? bytes : DEFAULT_UNPACK_LIMIT;
}
void news_set_connect_function(SmtpConnectFunction connect) {
    g_connect = connect;
}
void news_set_retry_period(int ms) {
    g_retry_ms = ms > 0 ? ms : 1000;
}
