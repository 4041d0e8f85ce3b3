// Dash-named files of the outbound (kind 2). Mail files are sent and deleted; a queue file's lines are
// blanked one by one once what they name was sent, each only while the file still holds that line
// where we read it. The queue file itself belongs to the other mailer and stays.
#include "mailer/outbound/dashfile.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/os/os.h"
#include "mailer/freq/archive.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// A longer line names no file this system can open, and its blanking patch would not fit an
// after-send record.
const size_t LINE_MAX_PATCHED = 1024;

std::string out_dir() {
    return path_with_separator(g_config.outbound_dir());
}

// The value of base-36 digits (0-9, a-z, either case), or -1 when one is not a digit or the value
// does not fit a u16.
long base36(const char* s, size_t n) {
    if (n == 0) return -1;
    long v = 0;
    for (size_t i = 0; i < n; i++) {
        int c = tolower(uint8_t(s[i]));
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
        if (d < 0) return -1;
        v = v * 36 + d;
        if (v > 65535) return -1;
    }
    return v;
}

uint32_t letter_flags(char letter) {
    char c = char(tolower(uint8_t(letter)));
    return flavour_queue_flags(c == 'c' || c == 'i', c == 'h', false);
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') end++;
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

void add_blank_patch(QueueEntry* entry, const std::string& queue_file, size_t offset, const std::string& line) {
    std::vector<uint8_t> data(line.begin(), line.end());
    data.insert(data.end(), line.size(), ' ');
    data.resize(3 * line.size(), 0);
    queue_add_action_record(entry, uint8_t(QACTION_REPLACE | QACTION_CLOSE_TQ), queue_file.c_str(), uint32_t(offset),
                            data.data(), uint32_t(data.size()));
}

// One line of a queue file; entry is the entry its T lines fill from the first one on.
void queue_line(const std::string& queue_file, size_t offset, const std::string& line, const FtnAddress* a,
                QueueEntry** entry) {
    if (line.size() <= 4 || line.size() > LINE_MAX_PATCHED) return;
    std::vector<std::string> w = words_of(line.substr(4));
    if (w.empty()) return;
    char path[512];
    snprintf(path, sizeof path, "%s", w[0].c_str());
    expand_path(path, sizeof path);
    QueueEntry* got = nullptr;
    switch (toupper(uint8_t(line[2]))) {
    case 'T': {
        uint32_t mode = 0;
        if (w.size() > 2) {
            int action = toupper(uint8_t(w[2][0]));
            mode = action == 'K' ? uint32_t(QC_DELETE) : action == 'T' ? uint32_t(QC_TRUNCATE) : 0u;
        }
        const char* alias = w.size() > 1 ? w[1].c_str() : nullptr;
        got = queue_files(*entry ? static_cast<const void*>(*entry) : a, path, alias,
                          mode | letter_flags(line[0]) | QC_KEEP_TQ_OPEN | (*entry ? QC_ENTRY : QC_ADDRESS));
        if (got) *entry = got;
        break;
    }
    case 'F': {
        if (!flavour_answers_requests()) return;
        std::string request = path;
        if (w.size() > 1 && w[1][0] == '!') request += " " + w[1];
        got = netmail_file_request(request.c_str(), a, letter_flags(line[0]));
        break;
    }
    default:
        return;
    }
    if (got) add_blank_patch(got, queue_file, offset, line);
}

void scan_queue_file(const std::string& path, const FtnAddress* a) {
    std::vector<uint8_t> text;
    if (!file_read_all(path.c_str(), &text)) return;
    QueueEntry* entry = nullptr;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] != '\n') continue;
        size_t end = i;
        if (end > start && text[end - 1] == '\r') end--;
        std::string line(text.begin() + long(start), text.begin() + long(end));
        // A NUL ends what a line can name; such a line is left to its owner.
        if (line.find('\0') == std::string::npos) queue_line(path, start, line, a, &entry);
        start = i + 1;
    }
}

void queue_mail_file(const std::string& path, const FtnAddress* a, char letter) {
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return;
    int type = archive_detect_type(f, nullptr);
    file_close(f);
    uint32_t kind = type != ARCHIVE_UNKNOWN ? uint32_t(QC_BUNDLE) : uint32_t(QC_PACKET);
    queue_files(a, path.c_str(), nullptr, kind | QC_ADDRESS | QC_DELETE | letter_flags(letter));
}

} // namespace

int dashfile_parse(const char* name, char* letter, FtnAddress* address) {
    *address = {};
    size_t n = strlen(name);
    if (n < 4 || name[1] != '-') return 0;
    const char* dot = strchr(name + 2, '.');
    if (!dot || dot == name + 2) return 0;
    const char* ext = dot + 1;
    size_t ext_len = strlen(ext);
    long point = -1;
    if (size_t(dot - name) == 7 && strncasecmp(name + 2, "POINT", 5) == 0) {
        point = base36(ext, ext_len);
        if (point < 0 || g_config.akas.empty()) return 0;
        *address = g_config.akas[0];
        address->point = uint16_t(point);
    } else {
        if (dot != name + 8) return 0;
        long zone = base36(name + 2, 3), net = base36(name + 5, 3), node = base36(ext, ext_len);
        if (zone < 0 || net < 0 || node < 0) return 0;
        *address = {0, uint16_t(zone), uint16_t(net), uint16_t(node), 0};
        fill_address_domain(address);
    }
    *letter = char(tolower(uint8_t(name[0])));
    return 1;
}

void dashfile_scan() {
    std::string out = out_dir();
    if (out.empty()) return;
    DIR* d = opendir(out.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        yield_sleep(1, 2);
        char letter;
        FtnAddress a;
        if (!dashfile_parse(name.c_str(), &letter, &a)) continue;
        std::string path = out + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (letter == 'q')
            scan_queue_file(path, &a);
        else
            queue_mail_file(path, &a, letter);
    }
}
