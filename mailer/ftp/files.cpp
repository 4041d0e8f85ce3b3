// The file commands of the script language: fetching, deleting, flag files, waiting, the local
// directory. Remote names come from the server and are never trusted as local paths.
#include "mailer/ftp/script.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/progress.h"
#include "core/crypto/cipher.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/queue/received.h"
#include "mailer/queue/send.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The number picks the format text, so the arguments passed must fit that text in count and type.
void log_message(uint32_t level, int message, ...) {
    va_list args;
    va_start(args, message);
    log_vwrite(level, main_message(uint32_t(message)), args);
    va_end(args);
}

// Null lists or an empty pattern list let every name through; the exceptions count only once there
// is a pattern.
bool matches(const char* name, const PatternLists* lists) {
    return !lists || lists->patterns.empty() || script_match(name, *lists);
}

// A walk that entered these entries would circle in the same directory or climb out of it.
bool dot_name(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// "in/a.zip" gives "a.zip"; a name ending in a slash gives an empty string.
const char* base_name(const char* name) {
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

bool has_wildcard(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

// The FTP record of the side that moves files by FTP: the send side first, as flag files belong to it.
uint8_t node_ftp_flags(NodeRecord* node, bool send_first) {
    // Without a node no flag bit is set, so callers get the plain behaviour.
    if (!node) return 0;
    if (send_first && node->send_kind() == 3)
        if (auto s = node->send.ftp()) return s->ftp_flags();
    if (node->poll_kind() == 3)
        if (auto s = node->poll.ftp()) return s->ftp_flags();
    if (!send_first && node->send_kind() == 3)
        if (auto s = node->send.ftp()) return s->ftp_flags();
    return 0;
}

// Opens the next name of a free temporary file in dir, or null.
BufferedFile* temp_file(const std::string& dir, std::string* path) {
    // On success the caller owns both the open file and its path, and has to close the one and
    // delete or rename the other.
    if (make_temp_name(*path, dir.c_str()) < 0) return nullptr;
    BufferedFile* f = file_open(path->c_str(), "c+b");
    if (!f) file_delete(path->c_str());
    return f;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Callers append names to the result directly, so it must end in a slash. script_lcd stores
// local_dir that way; default_dir has to follow the same form.
std::string script_local_dir(FtpScriptContext* context) {
    return context->local_dir.empty() ? context->default_dir : context->local_dir;
}

// A directory that already exists gives -1 like other failures, as mkdir refuses it.
int script_local_mkdir(FtpScriptContext* context, const char* name) {
    if (!ftp_safe_local_name(name)) return -1;
    std::string path = script_local_dir(context) + name;
    return mkdir(path.c_str(), 0755) == 0 ? 0 : -1;
}

// Gives 1 when the file stands under its final name, -1 when this file failed or was skipped, -2
// when the whole run is to stop. The data are received into a part file, summed on the way,
// checked against the announced size and then moved into place.
int script_fetch_file(FtpScriptContext* ctx, const char* directory, const char* name, NodeRecord* node,
                      TransferContext* transfer, StreamCipher* cipher) {
    // A caller without a transfer context gets a scratch one, so the code below can fill it
    // without null checks.
    TransferContext own;
    if (!transfer) transfer = &own;
    transfer->name = base_name(name);
    // The path stays empty on each failing return and is set just before success.
    transfer->path.clear();
    const char* local_name = base_name(name);
    if (!ftp_safe_local_name(local_name)) {
        log_message(LOG_ERROR, 663, name);
        return -1;
    }
    bool mirror = ctx->flags & SCRIPT_MIRROR_FETCH;
    std::string dir = ctx->local_dir.empty() ? std::string(directory) : ctx->local_dir;
    // Counts attempts, so files that are skipped or fail below are included.
    ctx->fetched++;
    // Key result 1 gives up this file alone; 2 returns -2, which get_next_file turns into the
    // abort flag.
    switch (script_poll_keys(ctx->window)) {
    case 1:
        log_message(LOG_ERROR, 147);
        return -1;
    case 2:
        return -2;
    }
    int64_t size = ftp_size(ctx->conn, name);
    // Kilobytes to bytes: 500 becomes 512000. Zero means no limit.
    uint64_t limit = uint64_t(ctx->max_fetch_kb) << 10;
    if (limit && size >= 0 && uint64_t(size) > limit) {
        log_message(LOG_DETAIL, 154, name);
        return -1;
    }
    // The data goes into a file of its own (the resume directory, or a temporary name beside the
    // target) and takes the real name only when complete: nothing half-fetched is ever seen.
    // Enciphered data start over: a restart inside a cipher block could not be deciphered.
    bool resume = ctx->resume && !mirror && !cipher;
    std::string part;
    int64_t offset = 0;
    BufferedFile* f = nullptr;
    if (resume) {
        char id[32];
        // The node number in hex names the resume directory, so equal file names from different
        // nodes do not share a part file. No node gives "0".
        snprintf(id, sizeof id, "%lx", node ? (unsigned long)node->node_id() : 0ul);
        std::string rdir = script_work_dir(ctx) + id;
        mkdir(rdir.c_str(), 0700);
        part = path_join(rdir, local_name);
        struct stat st;
        // The restart point is rounded down to a whole kilobyte: a part of 5000 bytes resumes at
        // 4096, and the last 904 bytes are fetched again.
        if (stat(part.c_str(), &st) == 0) offset = int64_t(st.st_size) & ~int64_t(1023);
        f = file_open(part.c_str(), "e+b");
    } else {
        f = temp_file(dir, &part);
    }
    if (!f) return -1;
    int rc = ftp_retr(ctx->conn, name, offset);
    if (rc < 0) {
        file_close(f);
        // With an offset there is a part worth keeping for the next attempt; without one the file
        // is removed.
        if (offset == 0) file_delete(part.c_str());
        log_message(LOG_ERROR, 157, name);
        return -1;
    }
    if (rc != 1) offset = 0; // restart refused: the whole file comes again
    // The sums cover the whole file: the part kept from before first.
    uint32_t crc = CRC32_START;
    Md5Context md5, plain;
    // md5 is started by transfer_md5_start, while plain starts bare. When a password is set, both
    // run side by side over the same data.
    transfer_md5_start(transfer, &md5);
    // The duplicate list keys on the data alone.
    bool keyed = !transfer->md5_password.empty();
    md5_init(&plain);
    // The sender enciphers in blocks of SEND_BLOCK bytes and the scrambler starts again at each: the
    // data are read in exactly those blocks (a receive gives a whole block unless the data end).
    std::vector<char> block(cipher ? size_t(SEND_BLOCK) : size_t(8192));
    // Stays 1 while all is well. A failure sets -1 and falls through to the shared closing steps,
    // so the file and the data connection are finished on those paths too.
    int result = 1;
    if (offset > 0) {
        file_seek(f, 0, 0);
        int64_t left = offset;
        while (left > 0) {
            // With 8192-byte blocks an offset of 20480 is read as 8192, 8192 and 4096; reading
            // past the offset would put bytes into the sums that the server sends again.
            size_t want = size_t(left < int64_t(block.size()) ? left : int64_t(block.size()));
            size_t got = file_read(block.data(), 1, want, f);
            // The part ended before the length stat gave, so the sums cannot be completed and the
            // receive loop is not entered.
            if (got == 0) {
                result = -1;
                break;
            }
            crc = crc32_update(block.data(), got, crc);
            md5_update(&md5, block.data(), got);
            if (keyed) md5_update(&plain, block.data(), got);
            left -= int64_t(got);
        }
    }
    // New data must start exactly at the offset. After a refused restart that is 0, and the old
    // part is overwritten from its beginning.
    file_seek(f, offset, 0);
    ConsoleWindow* window = static_cast<ConsoleWindow*>(ctx->window);
    ProgressLine progress;
    // The kept part is handed over as the base, apart from what this connection brings.
    progress.base = uint64_t(offset);
    progress.total = size >= 0 ? uint64_t(size) : 0;
    progress.total_known = size >= 0;
    progress.check_keys = 1;
    progress.bar_colour = g_config.colours()[5];
    progress_draw_box(window, &progress, 4);
    if (size >= 0)
        progress_start(window, &progress, main_message(16), local_name, (unsigned long)size);
    else
        progress_start(window, &progress, main_message(156), local_name);
    bool stopped = false;
    uint64_t received = 0;
    while (result == 1) {
        // A result of 0 passes through the sums without effect and leaves by the short block test
        // at the end of the loop.
        long n = ftp_data_recv(ctx->conn, block.data(), block.size());
        if (n < 0) {
            result = -1;
            break;
        }
        // Deciphering comes before writing and summing, so the file and both sums hold the plain
        // data.
        if (n > 0 && cipher) cipher_decrypt(cipher, reinterpret_cast<uint8_t*>(block.data()), size_t(n));
        // A failed write lets this round finish; the loop condition then ends the transfer.
        if (n > 0 && file_write(block.data(), 1, size_t(n), f) != size_t(n)) result = -1;
        crc = crc32_update(block.data(), size_t(n), crc);
        md5_update(&md5, block.data(), size_t(n));
        if (keyed) md5_update(&plain, block.data(), size_t(n));
        received += uint64_t(n);
        ctx->bytes_received += uint32_t(n);
        progress.done += uint64_t(n);
        // Without a window no key is looked at during the transfer.
        int key = window ? progress_update(window, &progress) : PROGRESS_GO_ON;
        if (key != PROGRESS_GO_ON) {
            log_message(LOG_ERROR, key == PROGRESS_ABORT ? 146 : 147);
            // An abort makes the result -2 further down; another key gives up this file alone.
            stopped = key == PROGRESS_ABORT;
            result = -1;
            break;
        }
        // A server that gives no size (or a false one) must not fill the disk.
        if (limit && uint64_t(offset) + received > limit) {
            log_message(LOG_DETAIL, 154, name);
            result = -1;
            break;
        }
        // A short block marks the end of the data. A file of exactly 16384 bytes takes two full
        // blocks of 8192 and then one of 0.
        if (size_t(n) < block.size()) break;
    }
    // Cut at the end of the new data, so nothing of an older, longer file stays behind it.
    if (file_truncate(f, file_tell(f)) != 0) result = -1;
    // Buffered data may reach the disk just now, so a failing close spoils the file as a failing
    // write does.
    if (file_close(f) != 0) result = -1;
    // Done after failed and stopped transfers as well, so the data connection is not left open
    // before the next command.
    if (ftp_data_finish(ctx->conn) < 0) result = -1;
    // Fewer bytes than announced is a failure, more is accepted. With an offset of 4096 and a size
    // of 10000, at least 5904 new bytes are needed.
    if (result == 1 && size >= 0 && uint64_t(offset) + received < uint64_t(size)) result = -1;
    md5_final(transfer->md5, &md5);
    // Without a password one sum serves both purposes and is copied.
    if (keyed)
        md5_final(transfer->content_md5, &plain);
    else
        memcpy(transfer->content_md5, transfer->md5, sizeof transfer->md5);
    transfer->content_md5_known = true;
    transfer->crc = crc;
    // The length of the whole file, including the part kept from before.
    transfer->size = uint32_t(uint64_t(offset) + received);
    if (result != 1) {
        log_message(LOG_ERROR, 157, name);
        // A part in the resume directory stays for the next attempt; a temporary one is of no
        // further use.
        if (!resume) file_delete(part.c_str());
        return stopped ? -2 : -1;
    }
    progress_complete(window, &progress);
    std::string target = dir + local_name;
    // A mirror fetch replaces the existing target and gives it the remote time. Otherwise a free
    // name gets a plain rename, and a taken name or a failed rename goes to file_move_or_copy.
    if (mirror) {
        if (!file_replace(part.c_str(), target.c_str())) {
            file_delete(part.c_str());
            return -1;
        }
        file_set_dos_time(target.c_str(), ctx->mirror_date, ctx->mirror_time);
    } else if (!file_exists(target) && file_rename(part.c_str(), target.c_str())) {
    } else if (file_move_or_copy(part.c_str(), target) != 1) {
        // The part goes here even when resuming, since it was complete and its move failed.
        file_delete(part.c_str());
        return -1;
    }
    // From here on the path tells the receiver where the finished file lies.
    transfer->path = target;
    return 1;
}

namespace {

// One level of a get command in the received-file pass: the names of its listing (or its one name)
// handed out phase by phase.
struct GetPass {
    FtpScriptContext* ctx = nullptr;
    const PatternLists* lists = nullptr; // null: every name (levels below the command's own)
    NodeRecord* node = nullptr;
    std::string dir;
    std::vector<std::string> names;
    // Points into the caller's pattern list, which must outlive the pass.
    const std::string* single = nullptr; // one name fetched without a listing
    bool single_done = false;
    // Starts at -1, so the first request differs from it and sets the cursor.
    int phase = -1;
    // Index of the next name to look at in the current phase.
    size_t at = 0;
    bool remove = false;
    // Shared by the phases, so a manifest taken in phase 0 is not fetched again as data.
    // script_get later treats the names missing here as possible directories.
    std::set<std::string> fetched;
};

// Gives 1 for a fetched file, 0 when the phase has no more names, -1 for a failed one. The cursor
// has already moved on by then, so the next call continues behind the failure.
int get_next_file(int phase, const char*, TransferContext* transfer, void*, StreamCipher* cipher, void* argument) {
    GetPass* g = static_cast<GetPass*>(argument);
    if (g->ctx->flags & SCRIPT_ABORT) return 0;
    // Each phase walks the whole listing from its start.
    if (phase != g->phase) {
        g->phase = phase;
        g->at = 0;
    }
    std::string name;
    if (g->single) {
        // A single name is handed out in phase 2 alone, whatever its extension.
        if (phase != 2 || g->single_done) return 0;
        // Set before the fetch, so a failed file is not asked for again.
        g->single_done = true;
        name = *g->single;
    } else {
        // Manifests and receipt reports whatever the patterns; the data by the patterns.
        static const PatternLists mft{{"*.mft"}, {}}, rpt{{"*.rpt"}, {}};
        const PatternLists* wanted = phase == 0 ? &mft : phase == 1 ? &rpt : g->lists;
        for (;;) {
            if (g->at >= g->names.size()) return 0;
            const std::string& n = g->names[g->at++];
            // For "*.zip" and a listing of a.zip and a.mft, phase 0 yields a.mft and phase 2
            // yields a.zip.
            if (dot_name(n.c_str()) || g->fetched.count(n) || !matches(n.c_str(), wanted)) continue;
            name = n;
            break;
        }
    }
    // The context may be used for several files, and an identifier of the previous one must not
    // stick to this one.
    transfer->transport_id.clear();
    int r = script_fetch_file(g->ctx, g->dir.c_str(), name.c_str(), g->node, transfer, cipher);
    // The flag ends this pass at the next call and also stops the directory walk in script_get.
    if (r == -2) g->ctx->flags |= SCRIPT_ABORT;
    if (r == 1) {
        g->fetched.insert(name);
        // The remote copy goes only after the local file has its final name, and keep_remote
        // overrides the command.
        if (g->remove && !g->ctx->keep_remote) ftp_dele(g->ctx->conn, name.c_str());
    }
    return r == 1 ? 1 : -1;
}

} // namespace

// Depth 0 stays in the current remote directory; 1 is the top level of a recursive command, and
// deeper values come from the recursion. Mode bit 1 rebuilds the tree locally, bit 2 removes what
// was fetched. Gives the number of files, or the negative result of the listing.
int script_get(FtpScriptContext* ctx, const PatternLists* lists, NodeRecord* node, int depth, int mode) {
    // Put back on each return, since the code below may clear or change the local directory.
    std::string saved = ctx->local_dir;
    // Without the local tree everything lands in the default directory; deeper levels inherit the
    // cleared value.
    if (!(mode & 1) && depth <= 1) ctx->local_dir.clear();
    GetPass g;
    g.ctx = ctx;
    g.lists = lists;
    g.node = node;
    g.dir = script_local_dir(ctx);
    g.remove = mode & 2;
    int count = 0;
    // A plain name such as "daily.zip" is fetched without a listing; "*.zip", a second pattern or
    // an exception needs one.
    if (depth == 0 && lists && lists->patterns.size() == 1 && lists->excepts.empty() &&
        !has_wildcard(lists->patterns[0])) {
        g.single = &lists->patterns[0];
        count = receive_files(node, nullptr, &g, get_next_file, nullptr);
        ctx->local_dir = saved;
        return count;
    }
    bool file_failed = false;
    int rc = script_list(ctx, script_work_dir(ctx), true, &g.names, &file_failed);
    if (file_failed) log_message(LOG_ERROR, 158);
    if (rc < 0) {
        ctx->local_dir = saved;
        return rc;
    }
    count = receive_files(node, nullptr, &g, get_next_file, nullptr);
    const std::vector<std::string>& names = g.names;
    const std::set<std::string>& fetched = g.fetched;
    bool remove = g.remove;
    if (depth >= 1 && !(ctx->flags & SCRIPT_ABORT)) {
        std::vector<std::string> candidates;
        // A listing of bare names does not tell files from directories, so what was not fetched is
        // tried as a directory.
        for (auto& n : names)
            if (!fetched.count(n)) candidates.push_back(n);
        // Returns how many directories the server let us into; zero makes the caller fall back on
        // the long listing.
        auto enter_all = [&](const std::vector<std::string>& list) {
            int entered = 0;
            for (auto& cand : list) {
                if (ctx->flags & SCRIPT_ABORT) break;
                if (dot_name(cand.c_str())) continue;
                // The patterns choose at the command's own level; below it the whole content is
                // taken.
                if (depth == 1 && !matches(cand.c_str(), lists)) continue;
                if (!ftp_safe_local_name(base_name(cand.c_str()))) {
                    log_message(LOG_ERROR, 663, cand.c_str());
                    continue;
                }
                std::string back;
                // The full path is noted before entering, as it is the way back. Without it the
                // directory is not entered.
                if (!ftp_pwd(ctx->conn, &back)) continue;
                // A refused change of directory is the test for a name that is no directory.
                if (ftp_cwd(ctx->conn, cand.c_str()) != 0) continue;
                // Counted before the local side is prepared, so a local failure does not set off
                // the second listing.
                entered++;
                bool local = mode & 1;
                // The local directory must move in step with the remote one; if it cannot, the
                // remote side steps back out.
                if (local && (script_local_mkdir(ctx, base_name(cand.c_str())) != 0 ||
                              !script_lcd(ctx, base_name(cand.c_str())))) {
                    ftp_cwd(ctx->conn, back.c_str());
                    continue;
                }
                int r = script_get(ctx, nullptr, node, depth + 1, mode);
                if (r > 0) count += r;
                // Pairs with the script_lcd before the recursion; the next candidate needs the
                // parent again.
                if (local) script_lcd(ctx, "..");
                ftp_cwd(ctx->conn, back.c_str());
                // Done from the parent, after the content has been fetched. The result is ignored,
                // so a directory the server keeps does not stop the walk.
                if (remove) ftp_rmd(ctx->conn, cand.c_str());
            }
            return entered;
        };
        if (enter_all(candidates) == 0) {
            // Some servers leave directories out of NLST: take them from LIST.
            std::vector<std::string> lines, more;
            if (script_list(ctx, script_work_dir(ctx), false, &lines, &file_failed) >= 0) {
                time_t now = time(nullptr);
                for (auto& l : lines) {
                    MirrorRecord rec;
                    if (!ftp_parse_list_line(l.c_str(), 0, &rec, now)) continue;
                    std::string n = rec.name();
                    // A link line such as "logs -> /var/logs" is cut down to "logs".
                    size_t arrow = n.find(" -> ");
                    if (arrow != std::string::npos) n.resize(arrow);
                    // A leading "d" marks a directory in a Unix-style listing; other lines are
                    // passed over.
                    if (!fetched.count(n) && l[0] == 'd') more.push_back(n);
                }
            }
            enter_all(more);
        }
    }
    ctx->local_dir = saved;
    return count;
}

// Gives the number of files deleted; directories are removed but not counted. Each name is first
// tried as a file and, in a recursive command, then as a directory.
int script_delete(FtpScriptContext* ctx, const PatternLists* lists, int depth) {
    std::vector<std::string> names;
    // Plain names go straight to the server; a wildcard, missing lists or a deeper level needs the
    // listing.
    bool wild = !lists || depth > 1;
    if (lists)
        for (auto& p : lists->patterns)
            if (has_wildcard(p)) wild = true;
    if (wild) {
        bool file_failed = false;
        int rc = script_list(ctx, script_work_dir(ctx), true, &names, &file_failed);
        if (file_failed) {
            log_message(LOG_ERROR, 158);
            return -1;
        }
        if (rc < 0) return rc;
    } else {
        names = lists->patterns;
    }
    int count = 0;
    for (auto& name : names) {
        if (!matches(name.c_str(), depth > 1 ? nullptr : lists)) continue;
        int rc = ftp_dele(ctx->conn, name.c_str());
        if (rc == 0) {
            count++;
            continue;
        }
        if (dot_name(name.c_str())) continue;
        if (depth > 1 && rc == FTP_REFUSED) continue;
        // Without recursion the first failure ends the command with its code; names deleted before
        // it stay deleted.
        if (depth == 0) return rc;
        std::string back;
        if (!ftp_pwd(ctx->conn, &back)) continue;
        if (ftp_cwd(ctx->conn, name.c_str()) != 0) continue;
        int r = script_delete(ctx, nullptr, depth + 1);
        if (r > 0) count += r;
        ftp_cwd(ctx->conn, back.c_str());
        // The directory has been worked through and left by now, as RMD is sent from its parent.
        ftp_rmd(ctx->conn, name.c_str());
    }
    return count;
}

// Gives the number of files deleted. Directories are entered only when recursive is set, and are
// neither matched against the patterns below the top level nor counted.
int script_ldel(FtpScriptContext* ctx, const PatternLists* lists, const char* location, int recursive) {
    std::string dir = script_local_dir(ctx);
    // The names are gathered before anything is deleted, so the search does not run over a
    // directory that changes under it.
    std::vector<std::pair<std::string, bool>> entries;
    FindRecord record;
    std::string pattern = dir + "*";
    if (find_first(pattern.c_str(), FIND_ALL, &record) == 0) {
        do {
            entries.emplace_back(record.name, (record.attributes & DOS_ATTR_DIRECTORY) != 0);
        } while (find_next(&record) == 0);
        find_close(&record);
    }
    int count = 0;
    for (auto& [name, directory] : entries) {
        if (dot_name(name.c_str()) || !matches(name.c_str(), lists)) continue;
        std::string path = dir + name;
        if (!directory) {
            if (file_delete(path.c_str())) count++;
            continue;
        }
        if (!recursive) continue;
        // The recursion takes its directory from the context, hence the step in here and the step
        // out after it.
        if (!script_lcd(ctx, name.c_str())) continue;
        count += script_ldel(ctx, nullptr, location, recursive);
        script_lcd(ctx, "..");
        // rmdir takes empty directories only, so a file that could not be deleted shows up here as
        // a logged failure.
        if (rmdir(path.c_str()) != 0) {
            log_message(LOG_ERROR, 162, location ? location : "");
            log_message(LOG_ERROR, 163, path.c_str());
        }
    }
    return count;
}

// Gives 1 on success and 0 on refusal, with local_dir unchanged in that case. A null or empty name
// goes back to the default directory.
int script_lcd(FtpScriptContext* ctx, const char* directory) {
    if (!directory || !*directory) {
        ctx->local_dir.clear();
        return 1;
    }
    char path[1024];
    std::string d = directory;
    for (auto& ch : d)
        if (ch == '\\') ch = '/';
    // An absolute name stands alone; another is taken from the current local directory.
    if (d[0] == '/')
        snprintf(path, sizeof path, "%s", d.c_str());
    else
        snprintf(path, sizeof path, "%s%s", script_local_dir(ctx).c_str(), d.c_str());
    if (!file_expand_path(path, sizeof path)) return 0;
    if (!is_directory(path)) return 0;
    // Drop "." and fold ".." into the name before it (never above the root).
    std::vector<std::string> parts;
    std::string p = path;
    size_t start = 0;
    // "/in/mail/../new" leaves "in" and "new", stored as "/in/new/". Double slashes give empty
    // parts, which are dropped.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = "/";
    for (auto& part : parts)
        out += part + "/";
    // The length includes the closing slash; a longer path is refused before the context is
    // touched.
    if (out.size() > 255) return 0;
    ctx->local_dir = out;
    return 1;
}

// Uploads a flag file through a local temporary file, which is removed whether or not the upload
// worked.
int script_create(FtpScriptContext* ctx, const char* name, NodeRecord* node) {
    std::string path;
    BufferedFile* f = temp_file(script_temp_dir(ctx), &path);
    if (!f) {
        log_message(LOG_ERROR, 158);
        return -1;
    }
    int64_t length = 0;
    // Flag bit 0x10 asks for an empty file. Otherwise the file holds one byte, the first letter of
    // its name.
    if (!(node_ftp_flags(node, true) & 0x10) && name[0]) {
        file_putc(uint8_t(name[0]), f);
        length = 1;
    }
    // The byte must be out of the buffer and the position back at the start before the upload
    // reads the file.
    file_flush(f);
    file_seek(f, 0, 0);
    int rc = ftp_put_from_file(ctx->conn, name, f, length);
    file_close(f);
    file_delete(path.c_str());
    return rc;
}

// Deletes matching flags older than the set age. It gives -1 when the listing fails, otherwise 0,
// even if a flag could not be deleted.
int script_check_flags(FtpScriptContext* ctx, const PatternLists& lists) {
    std::vector<std::string> names;
    bool file_failed = false;
    int rc = script_list(ctx, script_temp_dir(ctx), true, &names, &file_failed);
    if (file_failed) {
        log_message(LOG_ERROR, 158);
        return -1;
    }
    if (rc < 0) return -1;
    // Without an age nothing counts as stale.
    if (ctx->stale_flag_hours == 0) return 0;
    // An age of 6 hours puts the limit 21600 seconds back; a flag exactly at the limit stays.
    time_t limit = time(nullptr) - time_t(ctx->stale_flag_hours) * 3600;
    for (auto& name : names) {
        if (!script_match(name.c_str(), lists)) continue;
        int64_t t = ftp_mdtm(ctx->conn, name.c_str());
        // This reply ends the pass, while a flag whose time is unknown is left alone and the next
        // one is tried.
        if (t == FTP_UNEXPECTED) break;
        if (t <= 0) continue;
        if (t < limit) ftp_dele(ctx->conn, name.c_str());
    }
    return 0;
}

namespace {

// Waits while found() reports a flag: 0 when it went, negative when the run must end.
template <typename Found>
int wait_while(FtpScriptContext* ctx, Found found) {
    using Clock = std::chrono::steady_clock;
    bool seen = false;
    Clock::time_point deadline{};
    for (;;) {
        // The argument is true until a flag has been seen, so the callback reports it once and not
        // at each poll. No flag on the first look returns 0 at once.
        int r = found(!seen);
        if (r <= 0) return r;
        if (!seen) {
            seen = true;
            // The time runs from the first sighting, on a clock that changes of the system time do
            // not move. Zero minutes means waiting without a deadline.
            if (ctx->flag_wait_minutes) deadline = Clock::now() + std::chrono::minutes(ctx->flag_wait_minutes);
        }
        if (ctx->flag_wait_minutes && Clock::now() >= deadline) {
            log_message(LOG_STEP, 195);
            return -1;
        }
        // Key result 2 alone ends the wait; 1 has no file to skip here.
        if (script_poll_keys(ctx->window) == 2) return -2;
        yield_sleep(ctx->wait_poll_ms, 0);
    }
}

} // namespace

int script_wait(FtpScriptContext* ctx, const PatternLists& lists, const char* location) {
    return wait_while(ctx, [&](bool first) {
        int r = script_remote_exists(ctx, lists);
        // An unanswered question must not pass for a vanished flag, so the wait ends with an
        // error.
        if (r < 0) {
            log_message(LOG_ERROR, 196, location ? location : "");
            return -1;
        }
        if (r == 1 && first) log_message(LOG_CONSOLE, 194);
        return r;
    });
}

// The directory is searched afresh at each poll. This callback gives 0 or 1, so a negative result
// comes from the deadline or the keys.
int script_lwait(FtpScriptContext* ctx, const PatternLists& lists) {
    return wait_while(ctx, [&](bool first) {
        FindRecord record;
        std::string pattern = script_local_dir(ctx) + "*";
        int r = 0;
        if (find_first(pattern.c_str(), FIND_FILES | 0x07, &record) == 0) {
            do {
                if (!(record.attributes & DOS_ATTR_DIRECTORY) && script_match(record.name, lists)) {
                    if (first) log_message(LOG_CONSOLE, 197, record.name);
                    r = 1;
                    // One matching file is enough to keep waiting; the search is closed below on
                    // this way out too.
                    break;
                }
            } while (find_next(&record) == 0);
            find_close(&record);
        }
        return r;
    });
}

