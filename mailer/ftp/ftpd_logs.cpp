// Trimming the FTP server's logs and viewing the transfer log.
#include "mailer/ftp/ftpd_logs.h"

#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "mailer/ftp/ftpd_users.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Trims the FTP server's two logs and shows the tail of the transfer log on the console. The
// viewer takes the server lock, finds the offsets of the last lines, reads each line again from
// its offset and makes a row of display text and two name lists; F1 and F2 then open the upload or
// download names of the chosen row. Appending a session, trimming the transfer log and reading it
// for the viewer hold the same lock, so a reader does not meet a half-written line.
enum : uint32_t { LOG_FLAG_TRANSFER_LOG = 0x01, KEY_F2 = KEY_F1 + 0x100 };

// Start offsets of the last count lines of the file, in file order; a line feed at the very end
// starts no line.
std::vector<int64_t> last_line_starts(BufferedFile* f, unsigned count) {
    // Only the offsets are kept, so memory grows with count and not with the log. A count of 0
    // would make the modulo below divide by zero; the caller opens no file then.
    std::vector<int64_t> ring(count);
    size_t kept = 0, next = 0;
    int64_t offset = 0;
    bool line_start = true;
    char block[4096];
    size_t n;
    while ((n = file_read(block, 1, sizeof block, f)) > 0) {
        for (size_t i = 0; i < n; i++, offset++) {
            if (line_start) {
                ring[next] = offset;
                next = (next + 1) % count;
                kept = std::min<size_t>(kept + 1, count);
            }
            line_start = block[i] == '\n';
        }
    }
    std::vector<int64_t> starts;
    // Once the ring is full, next is its oldest slot. With count 3 and lines at 0, 10, 20 and 30
    // the ring holds 30, 10, 20 and next is 1, so the slots are read as 1, 2, 0 and give 10, 20,
    // 30.
    for (size_t i = 0; i < kept; i++)
        starts.push_back(ring[(next + count - kept + i) % count]);
    return starts;
}

// Empty parts are kept, so field positions hold: "a,,b" gives three parts, and an empty text gives
// one empty part.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t to = text.find(at, from);
        parts.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 1;
    }
}

bool row_of(const std::string& line, FtpViewerRow* row) {
    std::vector<std::string> f = split(line, ',');
    // Commas inside the name lists add fields after the fifth. That is harmless here, as the lists
    // are taken from the split at ";" and the log-out time is cut at its first ";".
    if (f.size() < 5) return false;
    std::vector<std::string> lists = split(line, ';');
    std::string logout = f[4].substr(0, f[4].find(';'));
    time_t in = ftpd_parse_log_time(f[3].c_str()), out = ftpd_parse_log_time(logout.c_str());
    // A stamp that does not parse, or a log-out before the log-in, shows as 0:00. From 08:00:00 to
    // 08:02:05 is 125 seconds, printed as 2:05.
    long seconds = in >= 0 && out >= in ? long(out - in) : 0;
    char text[256];
    // Both forms fill 33 columns for the user. An e-mail of 17 characters takes 19 with its
    // brackets and is padded with 31 - 17 = 14 blanks, so the address column stays in line.
    if (f[1] == "-")
        snprintf(text, sizeof text, "%-19s %-33.33s %-16s %li:%.2li", f[3].c_str(), f[0].c_str(), f[2].c_str(),
                 seconds / 60, seconds % 60);
    else
        snprintf(text, sizeof text, "%-19s [%.31s]%*s %-16s %li:%.2li", f[3].c_str(), f[1].c_str(),
                 int(31 - std::min<size_t>(31, f[1].size())), "", f[2].c_str(), seconds / 60, seconds % 60);
    row->text = text;
    if (row->text.size() > 76) row->text.resize(76);
    row->uploads = lists.size() > 1 ? lists[1] : "";
    row->downloads = lists.size() > 2 ? lists[2] : "";
    return true;
}

} // namespace

void ftpd_daily_log_trim(void*) {
    const FtpServerConfig& head = ftpd_server.head;
    {
        // The two logs have different writers and so different locks. This one is released before
        // the server lock is taken, so the two are not held together here.
        std::lock_guard<std::recursive_mutex> hold(ftpd_log_lock());
        if (head.ftp_log()[0]) log_trim_file(head.ftp_log(), head.ftp_log_keep_kb());
    }
    std::lock_guard<CriticalSection> hold(ftpd_server.lock);
    if (head.transfer_log()[0]) log_trim_file(head.transfer_log(), head.transfer_log_keep_kb());
}

time_t ftpd_parse_log_time(const char* text) {
    struct tm t {};
    char end;
    // The seventh conversion catches trailing text: a good stamp converts six items, while one
    // more character makes it seven and the stamp is refused.
    if (sscanf(text, "%2d:%2d:%2d %2d/%2d/%2d%c", &t.tm_hour, &t.tm_min, &t.tm_sec, &t.tm_mon, &t.tm_mday, &t.tm_year,
               &end) != 6)
        return -1;
    // tm_year counts from 1900, so 26 becomes 126 for 2026, while 99 stays 99 for 1999.
    t.tm_year += t.tm_year == 99 ? 0 : 100;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return mktime(&t);
}

int ftpd_transfer_log_rows(const char* path, unsigned count, std::vector<FtpViewerRow>* rows) {
    rows->clear();
    BufferedFile* f = count ? file_open(path, "rbCs") : nullptr;
    if (!f) return 0;
    std::vector<int64_t> starts = last_line_starts(f, count);
    char line[2050];
    for (int64_t start : starts) {
        // The count is of lines, not rows: a line that cannot be read or has too few fields uses
        // up its place and no older line is fetched for it.
        if (file_seek(f, start, SEEK_SET) < 0 || !file_read_line_trimmed(line, 2049, f)) continue;
        FtpViewerRow row;
        if (row_of(line, &row)) rows->push_back(row);
    }
    file_close(f);
    return 1;
}

std::vector<std::string> ftpd_viewer_names(const std::string& list) {
    std::vector<std::string> names;
    if (list.empty()) return names;
    for (std::string& n : split(list, ',')) {
        if (n.size() > 76) n.resize(76);
        if (!n.empty()) names.push_back(n);
    }
    return names;
}

void ftpd_transfer_log_viewer(void*) {
    if (!console_active()) return;
    const FtpServerConfig& head = ftpd_server.head;
    std::vector<FtpViewerRow> rows;
    bool readable = false;
    if ((head.log_flags() & LOG_FLAG_TRANSFER_LOG) && head.viewer_sessions()) {
        ConsoleWindow* busy = window_create(10, 20, 14, 60, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 10);
        if (busy) {
            window_goto(busy, 2, 2);
            window_puts(busy, ftpd_message(22), 37);
            window_flush(busy);
        }
        // Held for the reading alone and released before the list waits for keys, so sessions can
        // end and write their lines while the viewer is open.
        std::lock_guard<CriticalSection> hold(ftpd_server.lock);
        readable = ftpd_transfer_log_rows(head.transfer_log(), head.viewer_sessions(), &rows);
        if (busy) window_close(busy);
    }
    if (!readable) {
        message_box_wait_key("%s", ftpd_message(30));
        return;
    }
    if (rows.empty()) return;
    ConsoleWindow* w = window_create(1, 1, 25, 80, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 10);
    if (!w) return;
    window_goto(w, 2, 2);
    window_printf(w, "%-19.19s %-33.33s %-16.16s %s", ftpd_message(23), ftpd_message(24), ftpd_message(25),
                  ftpd_message(26));
    for (int row : {3, 23}) {
        window_goto(w, row, 1);
        window_put_repeat(w, '-', 78);
    }
    window_goto(w, 24, 12);
    window_puts(w, ftpd_message(27), 66);
    window_set_region(w, 4, 2, 22, 79);
    // The list box gets pointers into the row texts, so rows must not change while the window is
    // open.
    std::vector<const char*> items;
    for (const FtpViewerRow& r : rows)
        items.push_back(r.text.c_str());
    // The selection counts from 1, so starting at the number of items puts the bar on the newest
    // session.
    ListBoxState state{int32_t(items.size()), 0};
    for (;;) {
        KeyEvent key = list_box_select(w, LIST_ARRAY | LIST_F1_ENDS, int(items.size()), &state, nullptr, items.data());
        uint32_t code = key_code(key);
        if (code == KEY_ESC) break;
        if ((code != KEY_F1 && code != KEY_F2) || state.selected < 1 || state.selected > int(rows.size())) continue;
        const FtpViewerRow& r = rows[size_t(state.selected - 1)];
        std::vector<std::string> names = ftpd_viewer_names(code == KEY_F1 ? r.uploads : r.downloads);
        if (names.empty()) {
            message_box_wait_key("%s", ftpd_message(code == KEY_F1 ? 28 : 29));
            continue;
        }
        ConsoleWindow* list = window_create(5, 1, 20, 80, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 10);
        if (!list) continue;
        std::vector<const char*> texts;
        for (const std::string& n : names)
            texts.push_back(n.c_str());
        ListBoxState names_state{1, 0};
        while (key_code(list_box_select(list, LIST_ARRAY | LIST_VIEW_ONLY, int(texts.size()), &names_state, nullptr,
                                        texts.data())) != KEY_ESC) {
        }
        window_close(list);
    }
    window_close(w);
}
