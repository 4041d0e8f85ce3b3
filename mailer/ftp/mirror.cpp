// MIRROR, RMIRROR, UPDATE and RUPDATE: both sides listed into record files, sorted by name, walked
// side by side. LIST times are the server's local time and are compared with local mtimes in local
// time; FTP gives no zone, so a server in another zone shifts every comparison by the difference.
#include "mailer/ftp/script.h"

#include "core/file/file.h"
#include "core/file/sort.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/queue/received.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// The text behind the message number is the format string, so the arguments must fit that text in
// number and type.
void log_message(uint32_t level, int message, ...) {
    va_list args;
    va_start(args, message);
    log_vwrite(level, main_message(uint32_t(message)), args);
    va_end(args);
}

// The name up to a link's " -> ".
std::string key_of(const MirrorRecord& r) {
    // "latest -> v2/pack.zip" gives "latest". Matching, sorting and the walk use this key, so a
    // link is paired with a local file of its own name, whatever it points to.
    std::string n = r.name();
    size_t arrow = n.find(" -> ");
    if (arrow != std::string::npos) n.resize(arrow);
    return n;
}

// The sort hands over raw record bytes, which are copied into records first. The order must stay
// that of mirror_compare, because the walk in script_mirror relies on both files being sorted by
// it.
int compare_records(const void* a, const void* b) {
    MirrorRecord ra, rb;
    memcpy(ra.bytes, a, MirrorRecord::size);
    memcpy(rb.bytes, b, MirrorRecord::size);
    return mirror_compare(ra, rb);
}

// No list, or a list without patterns, takes every name; the excepts are then not looked at
// either.
bool matches(const std::string& name, const PatternLists* lists) {
    return !lists || lists->patterns.empty() || script_match(name.c_str(), *lists);
}

// The column where the field in front of the size begins: past three groups of columns that some
// line marks and the gaps after them. -1 when the lines have no such column.
int find_size_column(const std::vector<std::string>& lines) {
    // With the single line "-rw-r--r-- 1 bob staff 100" the groups are columns 0-9, 11 and 13-15,
    // and the result is 17, where "staff" begins. With several lines a column counts as a gap when
    // it is blank in all of them.
    bool marked[81] = {};
    for (auto& l : lines) {
        if (strncasecmp(l.c_str(), "total", 5) == 0) continue; // not an entry
        for (size_t c = 0; c < 80 && c < l.size(); c++)
            if (l[c] != ' ') marked[c] = true;
        if (l.size() < 80) marked[l.size()] = true;
    }
    int c = 0;
    for (int group = 0; group < 3; group++) {
        while (c < 80 && marked[c])
            c++;
        while (c < 80 && !marked[c])
            c++;
    }
    return c >= 80 ? -1 : c;
}

// A temporary file of fixed-size records that belongs to this object: the destructor closes and
// deletes it, so each early return of script_mirror cleans up.
struct RecordFile {
    std::string path;
    BufferedFile* file = nullptr;
    bool open(const std::string& dir) {
        if (make_temp_name(path, dir.c_str()) < 0) return false;
        file = file_open(path.c_str(), "c+bCs");
        // The destructor deletes the file when it was opened, so a name whose open failed has to
        // be removed here.
        if (!file) file_delete(path.c_str());
        return file != nullptr;
    }
    ~RecordFile() {
        if (file) file_close(file);
        if (file) file_delete(path.c_str());
    }
    bool next(MirrorRecord* r) { return file_read(r->bytes, MirrorRecord::size, 1, file) == 1; }
};

// One named file in the received-file pass: data phase only, deciphered as the node's files are.
struct MirrorFetch {
    // name points to the caller's string, which must live until receive_files returns. done makes
    // the callback deliver one file and then report that there is no more.
    FtpScriptContext* ctx;
    NodeRecord* node;
    const std::string* name;
    bool done;
};

int mirror_next_file(int phase, const char*, TransferContext* transfer, void*, StreamCipher* cipher, void* argument) {
    MirrorFetch* m = static_cast<MirrorFetch*>(argument);
    if (phase != 2 || m->done) return 0;
    m->done = true;
    int r = script_fetch_file(m->ctx, script_local_dir(m->ctx).c_str(), m->name->c_str(), m->node, transfer, cipher);
    // -2 from the fetch becomes SCRIPT_ABORT in the context, which ends the walk here and the
    // command loop in script_run; another failure costs this one file.
    if (r == -2) m->ctx->flags |= SCRIPT_ABORT;
    return r == 1 ? 1 : -1;
}

// The remote date and time and SCRIPT_MIRROR_FETCH are handed over through the context, and the
// flag is set just for this one transfer. The result is 1 or 0 and not negative, so the caller can
// add it to its count and a failed file does not stop the walk.
int fetch(NodeRecord* node, FtpScriptContext* ctx, const MirrorRecord& remote, const std::string& name) {
    ctx->mirror_date = remote.dos_date();
    ctx->mirror_time = remote.dos_time();
    ctx->fetched = 0;
    ctx->flags |= SCRIPT_MIRROR_FETCH;
    MirrorFetch m{ctx, node, &name, false};
    int got = receive_files(node, nullptr, &m, mirror_next_file, nullptr);
    ctx->flags &= uint8_t(~SCRIPT_MIRROR_FETCH);
    return got > 0 ? 1 : 0;
}

} // namespace

int mirror_compare(const MirrorRecord& a, const MirrorRecord& b) {
    return strcasecmp(key_of(a).c_str(), key_of(b).c_str());
}

// Returns the number of files fetched or a negative code. Direction 0 stays in this directory; a
// positive one descends without deleting; a negative one descends, deletes local extras and takes
// the patterns along. Its size grows by one per level. Column 0 means that the size column is
// found from the listing.
int script_mirror(NodeRecord* node, FtpScriptContext* ctx, int column, const PatternLists* lists, int direction) {
    std::string work = script_work_dir(ctx);
    std::vector<std::string> lines;
    bool file_failed = false;
    int rc = script_list(ctx, work, false, &lines, &file_failed);
    if (file_failed) {
        log_message(LOG_ERROR, 159);
        return -4;
    }
    if (rc < 0) {
        log_message(LOG_DETAIL, 160);
        return rc;
    }
    // Deleting local extras is only safe when the listing shows the whole remote directory.
    bool may_delete = direction < 0 && rc == 0;
    bool entries = false;
    for (auto& l : lines)
        if (strncasecmp(l.c_str(), "total", 5) != 0) entries = true;
    // An empty directory has no lines to measure, so it goes on with column 0 and does not fail
    // with -50.
    if (column == 0 && entries) {
        column = find_size_column(lines);
        if (column < 0) {
            log_message(LOG_ERROR, 161);
            return -50;
        }
    }
    RecordFile remote, local;
    if (!remote.open(work) || !local.open(work)) {
        log_message(LOG_ERROR, 159);
        return -4;
    }
    time_t now = time(nullptr);
    for (auto& l : lines) {
        MirrorRecord r;
        if (!ftp_parse_list_line(l.c_str(), column, &r, now)) {
            // A line that cannot be read may name a file that exists on the server. Its local copy
            // would look like an extra, so nothing is deleted in this directory; the "total" line
            // is no entry and does not count.
            if (strncasecmp(l.c_str(), "total", 5) != 0) may_delete = false;
            continue;
        }
        std::string key = key_of(r);
        if (key == "." || key == "..") continue;
        if (!ftp_safe_local_name(key.c_str())) {
            log_message(LOG_ERROR, 663, key.c_str());
            continue;
        }
        if (!matches(key, lists)) continue;
        file_write(r.bytes, MirrorRecord::size, 1, remote.file);
    }
    std::string dir = script_local_dir(ctx);
    FindRecord found;
    std::string pattern = dir + "*";
    if (find_first(pattern.c_str(), FIND_ALL, &found) == 0) {
        do {
            if (!matches(found.name, lists)) continue;
            MirrorRecord r;
            r.set_file_size(uint32_t(found.size));
            r.set_dos_date(found.dos_date);
            r.set_dos_time(found.dos_time);
            r.set_name(found.name);
            r.set_is_directory((found.attributes & DOS_ATTR_DIRECTORY) ? 1 : 0);
            file_write(r.bytes, MirrorRecord::size, 1, local.file);
        } while (find_next(&found) == 0);
        find_close(&found);
    }
    if (!sort_record_file(remote.file, MirrorRecord::size, compare_records, work.c_str()) ||
        !sort_record_file(local.file, MirrorRecord::size, compare_records, work.c_str())) {
        log_message(LOG_ERROR, 159);
        return -4;
    }
    file_seek(remote.file, 0, 0);
    file_seek(local.file, 0, 0);
    int result = 0, final_result = 0;
    MirrorRecord lr, rr;
    bool has_l = local.next(&lr), has_r = remote.next(&rr);
    // The caller has already changed the remote directory; this changes the local one and comes
    // back. A code from -1 to -255 lands in result and stops this walk too, while one below -255
    // is kept in final_result and returned after the remaining names are done.
    auto descend = [&](const std::string& name) {
        if (!script_lcd(ctx, name.c_str())) return;
        int r = script_mirror(node, ctx, column, direction < 0 ? lists : nullptr,
                              direction < 0 ? direction - 1 : direction + 1);
        if (r >= 0)
            result += r;
        else if (r >= -255)
            result = r;
        else
            final_result = r;
        script_lcd(ctx, "..");
    };
    while (result >= 0 && (has_l || has_r) && !(ctx->flags & SCRIPT_ABORT)) {
        // A merge of two sorted lists: a negative order is a name found locally only, a positive
        // one a name found remotely only. An exhausted side makes the rest of the other side
        // unmatched.
        int order = !has_r ? -1 : !has_l ? 1 : mirror_compare(lr, rr);
        if (order < 0) {
            if (may_delete) {
                std::string path = dir + lr.name();
                if (!lr.is_directory()) {
                    file_delete(path.c_str());
                } else if (script_lcd(ctx, lr.name())) {
                    // rmdir takes empty directories only, so the contents go first, with no
                    // pattern list.
                    script_ldel(ctx, nullptr, "", 1);
                    script_lcd(ctx, "..");
                    rmdir(path.c_str());
                }
            }
            has_l = local.next(&lr);
            continue;
        }
        std::string name = key_of(rr);
        if (order > 0) {
            int got = fetch(node, ctx, rr, name);
            result += got;
            std::string back;
            // A name that could not be fetched may be a directory, and CWD is the test. The way
            // back is the path from PWD and not "..", which after a link could lead to the parent
            // of its target.
            if (!got && direction != 0 && ftp_pwd(ctx->conn, &back) && ftp_cwd(ctx->conn, name.c_str()) == 0) {
                if (script_local_mkdir(ctx, name.c_str()) != 0)
                    result = -5;
                else
                    descend(name);
                ftp_cwd(ctx->conn, back.c_str());
            }
            has_r = remote.next(&rr);
            continue;
        }
        if (lr.is_directory()) {
            std::string back;
            if (direction != 0 && ftp_pwd(ctx->conn, &back) && ftp_cwd(ctx->conn, name.c_str()) == 0) {
                descend(lr.name());
                ftp_cwd(ctx->conn, back.c_str());
            }
        } else if (rr.dos_date() > lr.dos_date() ||
                   (rr.dos_date() == lr.dos_date() && rr.dos_time() > lr.dos_time()) ||
                   rr.file_size() != lr.file_size()) {
            // Fetched when the remote file is newer or the sizes differ. A newer local file of
            // equal size stays; one of another size is replaced.
            result += fetch(node, ctx, rr, name);
        }
        has_l = local.next(&lr);
        has_r = remote.next(&rr);
    }
    return final_result ? final_result : result;
}

// The direction is 1 or 0 and so never negative: an update fetches but deletes nothing local.
// Below the first directory script_mirror drops the pattern list, so subdirectories are taken
// whole.
int script_update(NodeRecord* node, FtpScriptContext* context, const PatternLists& lists, int recursive) {
    return script_mirror(node, context, 0, &lists, recursive ? 1 : 0);
}
