// File requests: request lines, the internal processor with its limits and accounting, the external
// processor through SRIF, and received "*.REQ" files.
#include "mailer/freq/freq.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/file/safe_name.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/wildcard.h"
#include "core/record/image.h"
#include "mailer/packet/message.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Turns a request line into files queued for the requester. freq_request_line picks a processor:
// the internal one parses the line, loads the requester's account, applies the limits file,
// searches aliases and then directories, queues what fits and writes an answer text if something
// was missing or refused; the external one runs a configured program and queues what its response
// list names. A FreqRequest carries the state of one line, including the queue entry that later
// files join. The accounting lock spans loading and saving an account. Received request files and
// request messages both end up in freq_request_line.
enum : uint32_t {
    MSG_REQUEST = 125,
    MSG_SENDING = 126,
    MSG_FILES_LIMIT = 127,
    MSG_KB_LIMIT = 128,
    MSG_DENIED = 129,
    MSG_DENIED_TEXT = 130,
    MSG_NOT_FOUND = 131,
    MSG_NOT_FOUND_TEXT = 132,
    MSG_NO_HELP = 133,
    MSG_REFUSED_FILES = 134,
    MSG_REFUSED_FILES_TEXT = 135,
    MSG_REFUSED_KB = 136,
    MSG_REFUSED_KB_TEXT = 137,
    MSG_NO_RESPONSE_LIST = 643,
    MSG_PER_DAY = 648,
    MSG_PER_SESSION = 649,
};

const ConfigField freq_account_list[] = {FREQ_ACCOUNT_FIELDS(CF_TABLE_ENTRY)};

// The file queue itself: by the requester's first address, into the entry of an earlier file, or for
// a requester without addresses by a mail destination record of its name and e-mail settings.
// Answers go with a copy in the entry's .rq: an entry of files only made here is no outbound's, and
// the next flush would drop it, the files never sent and the answer texts left in the work directory.
QueueEntry* queue_files_for(NodeRecord* node, QueueEntry* entry, const char* path, uint32_t flags) {
    flags |= FREQ_QUEUE_KEEP;
    // The first file of an answer goes by address or mail record; took_entry then sets this flag
    // so that the rest join the same entry. The flag without an entry yields null, which callers
    // treat as not queued.
    if (flags & FREQ_QUEUE_ENTRY) return entry ? queue_files(entry, path, nullptr, flags) : nullptr;
    if (!node) return nullptr;
    if (flags & FREQ_QUEUE_BY_ADDRESS)
        return node->addresses.empty() ? nullptr : queue_files(&node->addresses[0], path, nullptr, flags);
    // The zeroed record holds the name in its first MAIL_DESTINATION_NAME bytes and the mail
    // settings right after it. A longer name is cut to leave room for its NUL, and settings that
    // are too short leave zeros.
    uint8_t record[MAIL_DESTINATION_NAME + NodeMailSettings::size] = {};
    snprintf(reinterpret_cast<char*>(record), MAIL_DESTINATION_NAME, "%s", node->name.c_str());
    if (node->send.bytes.size() >= NodeMailSettings::size)
        memcpy(record + MAIL_DESTINATION_NAME, node->send.bytes.data(), NodeMailSettings::size);
    return queue_files(record, path, nullptr, flags);
}

// Atomic because freq_set_queue may swap the function while other threads are answering; queue_one
// loads it once per file.
std::atomic<FreqQueueFile> queue_hook{queue_files_for};
std::atomic<int> processor_seconds{300};
// Find-or-create of a "freq.tav" record and its write-back form one step for one requester at a
// time: two threads answering the same requester would otherwise make two records or lose counts.
std::recursive_mutex accounting_lock;

// The start directory is depth 0 and depth 16 is still searched, so a recursive search covers at
// most 17 levels.
const int MAX_DEPTH = 16;

// Kept per thread, so one session marked unproven does not change how the sessions on other
// threads are treated.
thread_local bool unproven_session = false;

// Decides whether the protected lists are searched and whether the external processor sees SECURE.
// A node marked as protected still counts as unprotected while its session is unproven.
bool protected_requester(const NodeRecord* node) {
    return node && node->is_protected() && !unproven_session;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a])))
        a++;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1])))
        b--;
    return s.substr(a, b - a);
}

std::string accounting_path() {
    char path[600];
    if (!config_home_path(path, sizeof path, "freq.tav")) return std::string();
    return path;
}

// The day of the year, 0 to 365, as stored in the first two bytes of the accounting file.
uint16_t today() {
    struct tm t;
    clock_local_time(&t);
    return uint16_t(t.tm_yday);
}

// Both tests are needed: callers read addresses[0], so the vector must hold an element, and
// address_count() must be nonzero as well.
bool has_addresses(const NodeRecord* node) {
    return node && !node->addresses.empty() && node->address_count();
}

// The name that stands for a requester without a node id.
std::string requester_name(NodeRecord* node) {
    // Used as the key text of accounting records whose node id is 0, so its form must stay stable:
    // another spelling would miss the stored record and begin a new one.
    if (has_addresses(node)) {
        char text[FTN_ADDRESS_TEXT];
        return format_address_domain(text, &node->addresses[0]);
    }
    if (node) {
        if (auto mail = node->send.mail_send()) return mail->address();
    }
    return std::string();
}

// What the limits file's patterns are matched against.
std::string requester_key(NodeRecord* node) {
    if (node && node->node_id() && has_addresses(node)) {
        char text[FTN_ADDRESS_TEXT];
        return format_address(text, select_aka_for(&node->addresses[0]));
    }
    if (node) {
        if (auto mail = node->send.mail_send()) return mail->address();
    }
    return std::string();
}

// expand_path rewrites its buffer in place, so the configured text is copied first. Text beyond
// CONFIG_LINE_MAX characters is cut.
std::string expanded(const char* configured) {
    char path[CONFIG_LINE_MAX + 1];
    snprintf(path, sizeof path, "%s", configured);
    expand_path(path, sizeof path);
    return path;
}

struct FreqRequest {
    NodeRecord* node = nullptr;
    uint32_t files_limit = 0;
    uint32_t kb_limit = 0;
    // Says how the next file is queued. It starts as destination_flags() and becomes
    // FREQ_QUEUE_ENTRY once a file has been queued.
    uint32_t flags = 0;
    uint32_t extra_flags = 0;
    QueueEntry* entry = nullptr;
    // Counts the files turned away by the kilobyte limit, not the kilobytes they hold.
    uint32_t refused_kb = 0;
    uint32_t refused_files = 0;
    FreqLine line;
    // Set once a file has really been queued; a match that was refused or could not be queued
    // leaves it false.
    bool found = false;
    bool all_matches = false;
    FreqAccountEntry account;
};

QueueEntry* queue_one(FreqRequest& r, const char* path, uint32_t flags) {
    FreqQueueFile hook = queue_hook.load();
    return hook(r.node, r.entry, path, flags);
}

// Remembers the entry so that later files of the same answer join it. A null entry changes
// nothing, so one failed file does not lose the destination of the others.
void took_entry(FreqRequest& r, QueueEntry* e) {
    if (!e) return;
    r.entry = e;
    r.flags = r.extra_flags | FREQ_QUEUE_ENTRY;
}

void attach_file(FreqRequest& r, const std::string& path, const struct stat& st) {
    // A time of 0 switches the check off; freq_parse_time also returns 0 for a text it cannot
    // read, so a malformed time does not hold back the file.
    if (r.line.update_time) {
        time_t t = st.st_mtime;
        if (uint32_t(t) == r.line.update_time) return;
        if (!r.line.update_older && uint32_t(t) < r.line.update_time) return;
    }
    // Rounds down: 1535 bytes count as 1 KB and 1023 bytes as 0, so a tiny file uses up the file
    // count but no kilobytes.
    uint32_t kb = uint32_t(uint64_t(st.st_size) / 1024);
    // A limit of 0 means no limit. The count includes files from earlier requests in the same
    // account: with a limit of 5 and 5 already sent, the next match is refused.
    if (r.files_limit && r.account.files() >= r.files_limit) {
        log_write(LOG_STEP, main_message(MSG_FILES_LIMIT), path.c_str());
        r.refused_files++;
        return;
    }
    // The sum is made in 64 bits so that it cannot wrap around. Reaching the limit exactly is
    // allowed: with 90 KB used of 100, a 10 KB file passes and an 11 KB file is refused, while a
    // smaller later match may still fit.
    if (r.kb_limit && uint64_t(r.account.kilobytes()) + kb > r.kb_limit) {
        log_write(LOG_STEP, main_message(MSG_KB_LIMIT), path.c_str());
        r.refused_kb++;
        return;
    }
    log_write(LOG_FILES, main_message(MSG_SENDING), path.c_str(), unsigned(kb));
    QueueEntry* e = queue_one(r, path.c_str(), r.flags);
    // A file that could not be queued is not charged to the account and leaves found unset, so the
    // search goes on.
    if (!e) return;
    took_entry(r, e);
    r.found = true;
    r.account.set_files(r.account.files() + 1);
    r.account.set_kilobytes(r.account.kilobytes() + kb);
}

// Tells the search loops to stop at the first queued file unless all matches are wanted. Refused
// files do not count as found, so the search continues past them.
bool done(const FreqRequest& r) {
    return r.found && !r.all_matches;
}

// Files of one directory whose names match the pattern (DOS style, any case), and with recursion
// the same in every real subdirectory (links to directories are not followed).
void search_directory(FreqRequest& r, const std::string& dir, const std::string& pattern, bool recursive,
                      int depth) {
    // The directory text must end in a separator, because entry names are appended to it directly.
    // Overlong paths and too deep levels are passed over silently.
    if (dir.size() + pattern.size() > 510 || depth > MAX_DEPTH) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> files, subdirs;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + e->d_name;
        struct stat st;
        // lstat sees a link as a link, so a link to a directory never gets into subdirs. It may
        // still match by name, and the stat further down then drops it because its target is no
        // regular file.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive) subdirs.push_back(path + "/");
        } else if (dos_name_match(e->d_name, pattern.c_str())) {
            files.push_back(path);
        }
    }
    // Closed before the recursion starts, so deep trees do not hold one open directory per level.
    closedir(d);
    // readdir has no fixed order; sorting makes it predictable which file is sent first and which
    // ones meet the limits.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        struct stat st;
        // stat follows links here, so a link to a regular file is sent with the size and time of
        // its target. Entries that vanished since the listing are skipped.
        if (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        attach_file(r, f, st);
        if (done(r)) return;
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& s : subdirs) {
        if (s.size() > 512) continue;
        search_directory(r, s, pattern, true, depth + 1);
        if (done(r)) return;
    }
}

// An alias path with wildcards: the files it names (directories excluded).
void attach_pattern(FreqRequest& r, const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    search_directory(r, dir, pattern, false, 0);
}

// A file that cannot be opened gives no lines, so callers treat a missing list like an empty one.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    if (path.empty()) return lines;
    BufferedFile* f = file_open(path.c_str(), "rb");
    if (!f) return lines;
    char buf[CONFIG_LINE_MAX + 1];
    while (file_read_line_trimmed(buf, f))
        lines.push_back(buf);
    file_close(f);
    return lines;
}

// Alias lists: "name path [!password]". Returns the other request name an alias pointed at, if any.
std::string search_aliases(FreqRequest& r, const std::vector<std::string>& lists) {
    std::string other;
    for (const std::string& list : lists) {
        for (const std::string& raw : read_lines(list)) {
            std::vector<std::string> words;
            char* save = nullptr;
            // The tokenizer needs writable text and raw is const, so it works on a copy.
            std::string copy = raw;
            for (char* w = text_tokenize(copy.data(), " \t", &save); w;
                 w = text_tokenize(nullptr, " \t", &save))
                words.push_back(w);
            // A line needs a name and a path. Names compare without regard to case, and several
            // lines with the same name are tried in turn.
            if (words.size() < 2 || strcasecmp(words[0].c_str(), r.line.name.c_str()) != 0) continue;
            // A third word such as "!secret" closes the alias to requests without that password,
            // compared in any case. Lines without one are open to whoever may use the list.
            if (words.size() > 2 && words[2][0] == '!') {
                if (r.line.password.empty() || strcasecmp(words[2].c_str() + 1, r.line.password.c_str()) != 0)
                    continue;
            }
            std::string path = words[1];
            // A target without any slash is not a path but another name to request. The first such
            // name is kept for a later directory search, while the remaining alias lines are still
            // read.
            if (path.find('\\') == std::string::npos && path.find('/') == std::string::npos) {
                if (other.empty()) other = path;
                continue;
            }
            attach_pattern(r, expanded(path.c_str()));
            if (done(r)) return other;
        }
    }
    return other;
}

// Directory lists: "directory [!password]", "*" at the end for the subdirectories too.
void search_directories(FreqRequest& r, const std::vector<std::string>& lists, const std::string& name) {
    // The name comes from the requester, or from an alias target, and is joined to directory paths
    // below, so a name that freq_name_is_safe rejects ends the search before any list is read.
    if (!freq_name_is_safe(name.c_str())) return;
    for (const std::string& list : lists) {
        for (const std::string& raw : read_lines(list)) {
            std::string line = raw, password;
            // With "/pub/files* !secret" the password is "secret" and the line left over is
            // "/pub/files*". The blank before the mark is required, so a directory name may
            // contain '!' itself.
            size_t bang = line.find(" !");
            if (bang != std::string::npos) {
                password = trim(line.substr(bang + 2));
                line = line.substr(0, bang);
            }
            line = trim(line);
            if (line.empty()) continue;
            if (!password.empty() &&
                (r.line.password.empty() || strcasecmp(password.c_str(), r.line.password.c_str()) != 0))
                continue;
            // The star must be the last character once the password has been taken off; it is
            // removed before the path is expanded.
            bool recursive = line.back() == '*';
            if (recursive) line.pop_back();
            search_directory(r, path_with_separator(expanded(line.c_str())), name, recursive, 0);
            if (done(r)) return;
        }
    }
}

// An empty text is no number, so callers do not pass it to strtoul and get 0.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// Applies every matching rule of the limits file; returns the pattern of a denying rule, if any.
std::string apply_limits(FreqRequest& r, const std::string& key) {
    // Without a configured limits file the limits from the configuration stay as they are and
    // nobody is denied.
    const char* file = g_config.freq_limits_file();
    if (!*file) return std::string();
    std::string path = expanded(file);
    for (const std::string& raw : read_lines(path)) {
        std::vector<std::string> words;
        char* save = nullptr;
        std::string copy = raw;
        for (char* w = text_tokenize(copy.data(), " \t", &save); w; w = text_tokenize(nullptr, " \t", &save))
            words.push_back(w);
        if (words.empty() || words[0][0] == ';') continue;
        if (!wildcard_match(key.c_str(), words[0].c_str())) continue;
        // A pattern alone on its line denies the request, and reading stops there. Its text is
        // returned so that the answer can name the rule.
        if (words.size() == 1) return words[0];
        // Starts from the limits in force, so a rule with one number changes just the file limit.
        // After "* 5 500" and "* 20" the result is 20 files and 500 KB.
        uint32_t numbers[2] = {r.files_limit, r.kb_limit};
        int count = 0, per_day = -1;
        bool bad = false;
        for (size_t i = 1; i < words.size(); i++) {
            const char* w = words[i].c_str();
            // At most two numbers are taken, files and then kilobytes, and they must come before
            // the period word. In "* d 10" the 10 follows the period, so the whole rule is passed
            // over.
            if (all_digits(w) && count < 2 && per_day < 0) {
                numbers[count++] = uint32_t(strtoul(w, nullptr, 10));
            } else if (tolower(static_cast<unsigned char>(w[0])) == 'd' && per_day < 0) {
                per_day = 1;
            } else if (tolower(static_cast<unsigned char>(w[0])) == 's' && per_day < 0) {
                per_day = 0;
            } else {
                bad = true;
                break;
            }
        }
        // A rule that does not parse is not applied: it neither denies nor sets limits.
        if (bad) {
            log_write(LOG_ERROR, "%s: rule \"%s\" not understood; passed over", path.c_str(), raw.c_str());
            continue;
        }
        // Set after the complete rule has parsed, so a bad word at the end leaves no half-applied
        // limits. Later matching rules override earlier ones.
        r.files_limit = numbers[0];
        r.kb_limit = numbers[1];
        if (per_day >= 0) r.account.set_per_day(uint32_t(per_day));
    }
    return std::string();
}

// The line as the log may show it: the name and the update part, the password as "!***".
std::string shown_line(const FreqLine& l) {
    std::string s = l.name;
    // The comma keeps both appends under the if. A request for A.ZIP with the mark '+' and time
    // 1700000000 shows as "A.ZIP +1700000000".
    if (l.has_update) s += l.update_older ? " -" : " +", s += std::to_string(l.update_time);
    if (!l.password.empty()) s += " !***";
    return s;
}

// While a .req is answered, its names that find nothing are gathered into one answer text.
struct NotFoundBatch {
    std::vector<std::string> requests;
    FreqRequest first; // whose destination the text goes to
};
// Points to a local of freq_answer_req_file while that function reads its lines and is null
// otherwise. It is per thread, so requests answered at the same time elsewhere are not mixed in.
thread_local NotFoundBatch* not_found_batch = nullptr;

void copy_help_text(BufferedFile* f) {
    std::string help = expanded(g_config.freq_help_file());
    BufferedFile* h = *g_config.freq_help_file() ? file_open(help.c_str(), "rb") : nullptr;
    if (h) {
        file_copy_rest(h, f);
        file_close(h);
    } else {
        log_write(LOG_ERROR, main_message(MSG_NO_HELP), help.c_str());
    }
}

void write_response(FreqRequest& r, const std::string& denied_by) {
    // Just plain misses are gathered. Denials and refusals still get a text of their own, because
    // they name a rule or limit that belongs to a single request.
    if (not_found_batch && denied_by.empty() && !r.found && !r.refused_files && !r.refused_kb) {
        log_write(LOG_STEP, "%s", main_message(MSG_NOT_FOUND));
        // Keeps a copy of the first miss, including its destination flags and queue entry, because
        // r belongs to the caller and is gone when the joint text is queued.
        if (not_found_batch->requests.empty()) not_found_batch->first = r;
        not_found_batch->requests.push_back(shown_line(r.line));
        return;
    }
    std::string name;
    if (make_temp_name(name, g_config.work_dir()) < 0) return;
    BufferedFile* f = file_open(name.c_str(), "wbcCs");
    if (!f) return;
    std::string request = shown_line(r.line);
    const char* period = main_message(r.account.per_day() ? MSG_PER_DAY : MSG_PER_SESSION);
    if (!denied_by.empty()) {
        log_write(LOG_STEP, main_message(MSG_DENIED), denied_by.c_str());
        file_printf(f, main_message(MSG_DENIED_TEXT), denied_by.c_str(), request.c_str());
    } else {
        // This text and the refusal texts exclude each other, but one answer can report refusals
        // by both limits.
        if (!r.found && !r.refused_files && !r.refused_kb) {
            log_write(LOG_STEP, "%s", main_message(MSG_NOT_FOUND));
            file_printf(f, main_message(MSG_NOT_FOUND_TEXT), request.c_str());
            copy_help_text(f);
        }
        if (r.refused_files) {
            log_write(LOG_STEP, "%s", main_message(MSG_REFUSED_FILES));
            file_printf(f, main_message(MSG_REFUSED_FILES_TEXT), unsigned(r.refused_files), period,
                        unsigned(r.files_limit));
        }
        if (r.refused_kb) {
            log_write(LOG_STEP, "%s", main_message(MSG_REFUSED_KB));
            file_printf(f, main_message(MSG_REFUSED_KB_TEXT), unsigned(r.refused_kb), period,
                        unsigned(r.kb_limit));
        }
    }
    // A failed close means the text may be incomplete, so it is deleted and not queued.
    if (file_close(f)) {
        file_delete(name.c_str());
        return;
    }
    took_entry(r, queue_one(r, name.c_str(), r.flags | FREQ_QUEUE_PLAIN | FREQ_QUEUE_DELETE | r.extra_flags));
}

// The destination flags of a requester: by address, or by its e-mail record.
uint32_t destination_flags(NodeRecord* node) {
    // A requester with addresses is queued by the first one, others by a mail record; the at-once
    // setting applies to mail alone.
    if (has_addresses(node)) return FREQ_QUEUE_BY_ADDRESS;
    return FREQ_QUEUE_BY_MAIL | (g_config.freq_mail_at_once() ? uint32_t(FREQ_QUEUE_AT_ONCE) : 0u);
}

std::string tvt_name(const char* directory) {
    std::string name;
    if (make_temp_name(name, directory) < 0) return std::string();
    return name;
}

} // namespace

const ConfigFieldTable freq_account_table = {"FREQ_ACCOUNT_FIELDS", freq_account_list,
                                             sizeof freq_account_list / sizeof freq_account_list[0],
                                             FREQ_ACCOUNT_SIZE};

void freq_set_unproven_session(int unproven) {
    unproven_session = unproven != 0;
}

void freq_set_processor_time_limit(int seconds) {
    processor_seconds = seconds;
}

// A null function puts queue_files_for back, so queue_one always has something to call.
void freq_set_queue(FreqQueueFile queue_file) {
    queue_hook = queue_file ? queue_file : queue_files_for;
}

// Accepts plain digits as seconds since 1970 or six numbers joined by colons, from year to second,
// in local time. Anything else gives 0, which stands for no time.
uint32_t freq_parse_time(const char* text) {
    std::string t = trim(text);
    if (t.empty()) return 0;
    if (all_digits(t.c_str())) return uint32_t(strtoul(t.c_str(), nullptr, 10));
    int v[6] = {};
    int n = 0;
    const char* p = t.c_str();
    while (n < 6) {
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
        char* end;
        v[n++] = int(strtol(p, &end, 10));
        p = end;
        if (*p == ':')
            p++;
        else
            break;
    }
    // All six numbers are required and nothing may follow them, so "24:1:2" and "24:1:2:3:4:5x"
    // both give 0.
    if (n != 6 || *p) return 0;
    // Years 0 to 79 fall in the 2000s, 80 to 100 count from 1900, and larger ones are taken as
    // written: 24 gives 2024, 99 gives 1999, 100 gives 2000.
    int year = v[0] < 80 ? 2000 + v[0] : v[0] <= 100 ? 1900 + v[0] : v[0];
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    // A negative value lets mktime find out whether daylight saving time applied on that date; 0
    // would shift summer times by an hour.
    tm.tm_isdst = -1;
    time_t r = mktime(&tm);
    return r < 0 ? 0 : uint32_t(r);
}

// Cuts the line at each blank followed by a mark. "FILE.ZIP !secret +1700000000" has marks at 8
// and 16, which gives the name FILE.ZIP, the password from 10 up to 16, and then the time. Returns
// 0 when no name is left.
int freq_parse_line(const char* line, FreqLine* out) {
    *out = FreqLine{};
    std::string s = line ? line : "";
    std::vector<size_t> marks;
    for (size_t i = 0; i + 1 < s.size(); i++)
        if (s[i] == ' ' && strchr("+-!|", s[i + 1])) marks.push_back(i);
    size_t name_end = marks.empty() ? s.size() : marks[0];
    out->name = trim(s.substr(0, name_end));
    for (size_t k = 0; k < marks.size(); k++) {
        // Skips the blank and the mark; the part runs up to the next mark or the end of the line.
        // If a mark is repeated, the last one wins.
        size_t from = marks[k] + 2;
        size_t to = k + 1 < marks.size() ? marks[k + 1] : s.size();
        std::string part = s.substr(from, to - from);
        char kind = s[marks[k] + 1];
        if (kind == '+' || kind == '-') {
            out->has_update = true;
            out->update_time = freq_parse_time(part.c_str());
            out->update_older = kind == '-';
        } else {
            // Trailing blanks alone are dropped, so blanks right after the mark stay part of the
            // password.
            while (!part.empty() && isspace(static_cast<unsigned char>(part.back())))
                part.pop_back();
            out->password = part;
        }
    }
    return !out->name.empty();
}

int freq_name_is_safe(const char* name) {
    return file_name_is_safe(name, SAFE_NAME_WILDCARDS) ? 1 : 0;
}

// Finds the requester's record in freq.tav or appends a new one. The file is two bytes for the day
// and then fixed-size records; a record with key 0 is followed by a NUL-terminated name that
// identifies the requester. Returns 0 when the file cannot be used, and the entry should then not
// be relied on.
int freq_accounting_find(NodeRecord* node, FreqAccountEntry* entry) {
    std::lock_guard<std::recursive_mutex> g(accounting_lock);
    *entry = FreqAccountEntry{};
    uint32_t key = node ? node->node_id() : 0;
    std::string name = key ? std::string() : requester_name(node);
    std::string path = accounting_path();
    if (path.empty()) return 0;
    BufferedFile* f = file_open(path.c_str(), "+b");
    if (!f) {
        f = file_open(path.c_str(), "+bc");
        if (!f) return 0;
        uint8_t day[2] = {uint8_t(today()), uint8_t(today() >> 8)};
        file_write(day, 1, 2, f);
    }
    int64_t size = file_size(f);
    if (size < 2) { // a file cut short: start it again for today
        file_seek(f, 0, 0);
        uint8_t day[2] = {uint8_t(today()), uint8_t(today() >> 8)};
        file_write(day, 1, 2, f);
        size = 2;
    }
    int64_t pos = 2;
    file_seek(f, pos, 0);
    // Reads whole records only; a cut-off tail ends the search.
    while (pos + int64_t(FREQ_ACCOUNT_SIZE) <= size) {
        FreqAccountEntry e;
        if (file_read(e.bytes, 1, FREQ_ACCOUNT_SIZE, f) != FREQ_ACCOUNT_SIZE) break;
        pos += FREQ_ACCOUNT_SIZE;
        std::string stored;
        if (e.key() == 0) {
            int c;
            // Stops at the NUL as well as at the end of the file, so a name cut short cannot loop.
            while ((c = file_getc(f)) > 0)
                stored += char(c);
            pos += int64_t(stored.size()) + 1;
        }
        // A nonzero key is enough on its own. With key 0 the names decide, compared without regard
        // to case.
        if (e.key() == key && (key || strcasecmp(stored.c_str(), name.c_str()) == 0)) {
            *entry = e;
            // pos already stands behind the record and its name, so both lengths come off again.
            // For the first record with the name "Al", pos is 2 + FREQ_ACCOUNT_SIZE + 3 and the
            // offset becomes 2.
            entry->set_own_offset(uint32_t(pos - FREQ_ACCOUNT_SIZE - (key ? 0 : int64_t(stored.size()) + 1)));
            file_close(f);
            return 1;
        }
    }
    file_seek(f, 0, 2);
    int64_t end = file_size(f);
    entry->set_key(key);
    entry->set_own_offset(uint32_t(end));
    // Nodes and other requesters have separate settings for whether counts last a day or a
    // session; a matching limits rule may change it later.
    entry->set_per_day(key ? g_config.freq_per_day_nodes() : g_config.freq_per_day_others());
    file_write(entry->bytes, 1, FREQ_ACCOUNT_SIZE, f);
    // Writes the NUL too, since the reader relies on it to find the next record.
    if (!key) file_write(name.c_str(), 1, name.size() + 1, f);
    int failed = file_close(f);
    return failed ? 0 : 1;
}

// Overwrites the fixed part at the offset that freq_accounting_find noted. The size does not
// change, so a name stored behind it stays intact. Returns 0 if seeking, writing or closing fails.
int freq_accounting_save(const FreqAccountEntry* entry) {
    std::lock_guard<std::recursive_mutex> g(accounting_lock);
    std::string path = accounting_path();
    BufferedFile* f = path.empty() ? nullptr : file_open(path.c_str(), "+b");
    if (!f) return 0;
    int ok = file_seek(f, entry->own_offset(), 0) >= 0 &&
             file_write(entry->bytes, 1, FREQ_ACCOUNT_SIZE, f) == FREQ_ACCOUNT_SIZE;
    if (file_close(f)) ok = 0;
    return ok;
}

// Removes the per-session accounts and keeps the per-day ones of today; if the stored day is not
// today, the whole file goes and the next lookup starts a new one.
void freq_accounting_purge() {
    std::lock_guard<std::recursive_mutex> g(accounting_lock);
    std::string path = accounting_path();
    if (path.empty()) return;
    BufferedFile* f = file_open(path.c_str(), "rb");
    if (!f) return;
    std::vector<uint8_t> data(size_t(std::max<int64_t>(file_size(f), 0)));
    size_t got = file_read(data.data(), 1, data.size(), f);
    file_close(f);
    data.resize(got);
    if (data.size() < 2 || cfg_get16(data.data()) != today()) {
        file_delete(path.c_str());
        return;
    }
    std::vector<uint8_t> kept(data.begin(), data.begin() + 2);
    size_t pos = 2;
    while (pos + FREQ_ACCOUNT_SIZE <= data.size()) {
        FreqAccountEntry e;
        memcpy(e.bytes, data.data() + pos, FREQ_ACCOUNT_SIZE);
        pos += FREQ_ACCOUNT_SIZE;
        size_t name_from = pos;
        if (e.key() == 0) {
            while (pos < data.size() && data[pos])
                pos++;
            // A name at the end of the file may lack its NUL, so the position is held to the data
            // size.
            pos = std::min(pos + 1, data.size());
        }
        if (!e.per_day()) continue;
        // Dropped records move the later ones forward, so each kept record gets its new offset. If
        // the first of two is dropped, the second now begins at 2.
        e.set_own_offset(uint32_t(kept.size()));
        kept.insert(kept.end(), e.bytes, e.bytes + FREQ_ACCOUNT_SIZE);
        kept.insert(kept.end(), data.begin() + long(name_from), data.begin() + long(pos));
    }
    char temp[600];
    if (config_home_path(temp, sizeof temp, "freq.tmp"))
        file_replace_contents(path.c_str(), temp, kept.data(), kept.size());
}

int freq_internal(const char* line, NodeRecord* node) {
    FreqRequest r;
    r.node = node;
    r.flags = destination_flags(node);
    // Lets one search stage go on after a hit. A file found through an alias still keeps the
    // directory lists from being searched.
    r.all_matches = g_config.freq_all_matches();
    freq_parse_line(line, &r.line);
    bool secure = protected_requester(node);
    std::vector<std::string> aliases, dirs;
    if (*g_config.freq_public_aliases()) aliases.push_back(expanded(g_config.freq_public_aliases()));
    if (secure && *g_config.freq_protected_aliases())
        aliases.push_back(expanded(g_config.freq_protected_aliases()));
    if (*g_config.freq_public_dirs()) dirs.push_back(expanded(g_config.freq_public_dirs()));
    if (secure && *g_config.freq_protected_dirs()) dirs.push_back(expanded(g_config.freq_protected_dirs()));

    // Held from loading the account to saving it, so a purge on another thread cannot move the
    // record and make own_offset stale. The lock is recursive because the find and save functions
    // take it again.
    std::lock_guard<std::recursive_mutex> g(accounting_lock);
    // On failure the entry may be partly filled, so a fresh one replaces it and the request is
    // still answered, without a stored account.
    if (!freq_accounting_find(node, &r.account)) r.account = FreqAccountEntry{};
    bool has_id = node && node->node_id();
    r.files_limit = has_id ? g_config.freq_files_limit_nodes() : g_config.freq_files_limit_others();
    r.kb_limit = g_config.freq_kb_limit();
    std::string denied = apply_limits(r, requester_key(node));
    if (denied.empty()) {
        log_write(LOG_STEP, main_message(MSG_REQUEST), shown_line(r.line).c_str());
        std::string other = search_aliases(r, aliases);
        // The order is alias paths, then directories under the requested name, then directories
        // under the name an alias pointed to; each step runs only if the ones before queued
        // nothing.
        if (!r.found) search_directories(r, dirs, r.line.name);
        if (!r.found && !other.empty()) search_directories(r, dirs, other);
    }
    if (!denied.empty() || !r.found || r.refused_files || r.refused_kb) write_response(r, denied);
    // Real records start at offset 2, behind the day, so 0 means there is no record to write back.
    if (r.account.own_offset()) freq_accounting_save(&r.account);
    // Tells whether the request was denied or limited: a name that simply was not found still
    // returns 1.
    return denied.empty() && !r.refused_files && !r.refused_kb ? 1 : 0;
}

int freq_external(const char* line, NodeRecord* node) {
    std::vector<FtnAddress> addresses;
    if (has_addresses(node)) addresses = node->addresses;
    char first[FTN_ADDRESS_TEXT] = "0:0/0";
    if (!addresses.empty()) format_address(first, &addresses[0]);
    std::string request = tvt_name(g_config.temp_dir());
    std::string response = tvt_name(g_config.work_dir());
    std::string srif = tvt_name(g_config.temp_dir());
    // Called on each return path from here on. The names are set one after another, so empty ones
    // are skipped.
    auto cleanup = [&] {
        for (const std::string* p : {&request, &response, &srif})
            if (!p->empty()) file_delete(p->c_str());
    };
    if (request.empty() || response.empty() || srif.empty()) {
        cleanup();
        return 0;
    }
    if (BufferedFile* f = file_open(request.c_str(), "cwbCs")) {
        file_printf(f, "%s\n", line);
        file_close(f);
    }
    std::string name = node ? node->name : std::string();
    // Changes the copy used for %o; the Sysop line of the SRIF file keeps the blanks.
    for (char& c : name)
        if (c == ' ') c = '_';
    bool secure = protected_requester(node);
    // The template is split into words first; every value goes into its own word and no shell
    // reads the result, so a node name like "x;rm -rf ~" stays one argument.
    std::vector<std::string> words;
    bool uses_srif = false;
    {
        std::string copy = g_config.freq_command();
        char* save = nullptr;
        for (char* w = text_tokenize(copy.data(), " \t", &save); w;
             w = text_tokenize(nullptr, " \t", &save)) {
            std::string out;
            for (const char* p = w; *p; p++) {
                // A percent sign at the end of a word has no letter behind it and is copied as it
                // is.
                if (p[0] != '%' || !p[1]) {
                    out += *p;
                    continue;
                }
                switch (tolower(static_cast<unsigned char>(p[1]))) {
                case 'a':
                    out += first;
                    break;
                case 'b':
                    out += std::to_string(long(g_config.freq_speed()));
                    break;
                case 'o':
                    out += name;
                    break;
                case 'r':
                    out += request;
                    break;
                case 's':
                    out += srif;
                    uses_srif = true;
                    break;
                case 't':
                    out += response;
                    break;
                case 'x':
                    out += secure ? "SECURE" : "UNSECURE";
                    break;
                case 'z':
                    out += "OTHER";
                    break;
                // Unknown letters keep their percent sign, so "%q" reaches the program unchanged.
                default:
                    out += p[0], out += p[1];
                }
                p++;
            }
            words.push_back(out);
        }
    }
    if (words.empty()) {
        cleanup();
        return 0;
    }
    // The SRIF file is written just when the template names it with %s, and before the program
    // starts.
    if (uses_srif) {
        if (BufferedFile* f = file_open(srif.c_str(), "cwbCs")) {
            file_printf(f, "Sysop %s\n", node ? node->name.c_str() : "");
            file_printf(f, "AKA %s\n", first);
            for (size_t i = 1; i < addresses.size(); i++) {
                char a[FTN_ADDRESS_TEXT];
                file_printf(f, "AKA %s\n", format_address(a, &addresses[i]));
            }
            file_printf(f, "Baud %li\n", long(g_config.freq_speed()));
            file_printf(f, "Time -1\n");
            file_printf(f, "RequestList %s\n", request.c_str());
            file_printf(f, "ResponseList %s\n", response.c_str());
            // The shared ending completes both words: "P" gives PROTECTED and "UNP" gives
            // UNPROTECTED. The status line below does the same with LISTED and UNLISTED, and a
            // temporary node counts as UNLISTED.
            file_printf(f, "RemoteStatus %sROTECTED\n", secure ? "P" : "UNP");
            file_printf(f, "SystemStatus %sISTED\n", node && !node->temporary() ? "L" : "UNL");
            file_close(f);
        }
    }
    // Holds pointers into the strings of words, so words must not change until the program has
    // ended.
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    int rc = run_argv_limited(argv.data(), nullptr, RunLimits{.seconds = processor_seconds.load()}, RUN_NO_ERRORS);
    // Negative results alone are failures here. A program that ran and returned a nonzero exit
    // code still gets its response list read.
    if (rc < 0) {
        if (rc == RUN_TIMED_OUT)
            log_write(LOG_ERROR, "The request processor %s did not end within %i s", words[0].c_str(),
                      processor_seconds.load());
        else
            log_write(LOG_ERROR, "Cannot run the request processor %s", words[0].c_str());
        cleanup();
        return 0;
    }
    BufferedFile* f = file_open(response.c_str(), "rbCs");
    if (!f) {
        log_write(LOG_ERROR, main_message(MSG_NO_RESPONSE_LIST), response.c_str());
        cleanup();
        return 0;
    }
    FreqRequest r;
    r.node = node;
    r.flags = destination_flags(node);
    char buf[CONFIG_LINE_MAX + 1];
    while (file_read_line_trimmed(buf, f)) {
        // A line needs its mark character and at least one more character for the path.
        if (!buf[0] || !buf[1]) continue;
        // A copy for each line, so the delete flag of a '=' or '?' file does not carry over to the
        // next one.
        uint32_t flags = r.flags;
        if (buf[0] == '=' || buf[0] == '?') flags |= FREQ_QUEUE_DELETE;
        std::string path = expanded(trim(buf + 1).c_str());
        if (buf[0] == '-') rescan_list_add(path.c_str());
        // The first file queued creates the entry and later ones join it. No limits or accounting
        // apply on this path.
        took_entry(r, queue_one(r, path.c_str(), flags));
    }
    file_close(f);
    cleanup();
    return 1;
}

int freq_request_line(const char* line, NodeRecord* node) {
    if (g_config.freq_external()) return freq_external(line, node);
    return freq_internal(line, node);
}

int freq_packet_callback(FtnMessage* message, const FtnAddress* origin, void* cookie) {
    // Takes only messages without an area that carry the request attribute; 0 leaves others to the
    // caller.
    if (!message || message->area || !(message->attributes & ATTR_FREQ)) return 0;
    if (!is_own_aka(&message->destination)) return 0;
    NodeRecord* node = nullptr;
    for (NodeRecord& n : g_nodes.nodes) {
        for (const FtnAddress& a : n.addresses)
            if (origin && address_compare(&a, origin) == 0) {
                node = &n;
                break;
            }
        if (node) break;
    }
    // A sender whose address is not in the node list falls back to the node the caller passed as
    // cookie; without either the message is not answered.
    if (!node) node = static_cast<NodeRecord*>(cookie);
    if (!node) return 0;
    std::string subject = trim(message->header.subject());
    if (!subject.empty()) freq_request_line(subject.c_str(), node);
    return g_config.freq_delete_answered() ? 1 : 0;
}

// Answers each non-empty line of a received request file and returns how many were handled,
// including those that found nothing.
int freq_answer_req_file(const char* path, NodeRecord* node) {
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    char buf[256];
    bool high = false;
    int answered = 0;
    NotFoundBatch batch;
    not_found_batch = &batch;
    while (file_read_line_trimmed(buf, f)) {
        for (const unsigned char* p = reinterpret_cast<unsigned char*>(buf); *p; p++)
            if (*p >= 0x80) high = true;
        // A byte of 0x80 or above ends the reading. Lines before it have been answered already,
        // and the file is then kept whatever the delete setting says.
        if (high) break;
        std::string line = trim(buf);
        if (line.empty()) continue;
        freq_request_line(line.c_str(), node);
        answered++;
    }
    // Cleared before the joint text is written, because batch is a local and the pointer must not
    // outlive it.
    not_found_batch = nullptr;
    file_close(f);
    // One text for every name that found nothing, the help once at its end.
    std::string name;
    // Stays null when nothing was gathered, so no temporary name is made for an empty text.
    BufferedFile* t = batch.requests.empty() || make_temp_name(name, g_config.work_dir()) < 0
                          ? nullptr
                          : file_open(name.c_str(), "wbcCs");
    if (t) {
        for (const std::string& request : batch.requests)
            file_printf(t, main_message(MSG_NOT_FOUND_TEXT), request.c_str());
        copy_help_text(t);
        if (file_close(t))
            file_delete(name.c_str());
        else
            queue_one(batch.first, name.c_str(),
                      batch.first.flags | FREQ_QUEUE_PLAIN | FREQ_QUEUE_DELETE | batch.first.extra_flags);
    }
    if (!high && g_config.freq_delete_answered()) file_delete(path);
    return answered;
}
