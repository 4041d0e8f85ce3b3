// put and the LPUT family: the queue's sender drives the upload through these callbacks.
#include "mailer/ftp/script.h"

#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/queue/send.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The message number selects the format text, and the arguments must match it.
void log_message(uint32_t level, int message, ...) {
    va_list args;
    va_start(args, message);
    log_vwrite(level, main_message(uint32_t(message)), args);
    va_end(args);
}

// One state serves all files of a put: put_open writes the name and the later callbacks use it to
// delete what was left on the server.
struct PutState {
    FtpScriptContext* ctx;
    std::string name; // as sent, after the case rule
};

bool stou(const FtpScriptContext* ctx) {
    return ctx->send_flags & 0x20;
}

// Bits 6 and 7 of the flags are the case rule: 0x40 gives 1 and upper case, 0x80 gives 2 and lower
// case, 0 leaves the name alone. With 0x40, "out/Pack.zip" is sent as "PACK.ZIP".
std::string remote_name(const FtpScriptContext* ctx, const char* name) {
    std::string n = name ? name : "";
    size_t slash = n.find_last_of('/');
    if (slash != std::string::npos) n = n.substr(slash + 1);
    int rule = (ctx->send_flags >> 6) & 3;
    for (auto& c : n)
        c = char(rule == 1 ? toupper(uint8_t(c)) : rule >= 2 ? tolower(uint8_t(c)) : c);
    return n;
}

int put_open(void* window, QueueRecord* file, void* argument) {
    PutState* s = static_cast<PutState*>(argument);
    FtpScriptContext* ctx = s->ctx;
    // Cleared before the attempt, so that after a refused STOR or STOU put_notice finds no open
    // upload and deletes nothing on the server.
    ctx->flags &= uint8_t(~SCRIPT_UPLOAD_OPEN);
    s->name = remote_name(ctx, file->send_name ? file->send_name : file->path);
    int64_t size = file->current_part_length;
    int rc = stou(ctx) ? ftp_stou(ctx->conn, s->name.c_str(), size) : ftp_stor(ctx->conn, s->name.c_str(), size);
    if (rc < 0) {
        if (rc == FTP_REFUSED)
            log_message(LOG_ERROR, 148, s->name.c_str());
        else if (rc == FTP_NAME_REFUSED)
            log_message(LOG_ERROR, 149, s->name.c_str());
        else
            log_message(LOG_ERROR, 150, s->name.c_str(), rc);
        return SEND_FAILED;
    }
    ctx->flags |= SCRIPT_UPLOAD_OPEN;
    // The keys are read with the upload already marked open, so when the operator skips or aborts
    // here, a NOTICE_PART_FAILED that follows closes the data connection and removes the started
    // file.
    switch (script_poll_keys(window)) {
    case 1:
        log_message(LOG_ERROR, 147);
        return SEND_FAILED;
    case 2:
        return SEND_ABORTED;
    }
    return SEND_OK;
}

// Zero is success. A short send counts as a failure, and its bytes are not added to bytes_sent.
int put_write(const void* data, size_t n, void* argument) {
    PutState* s = static_cast<PutState*>(argument);
    if (ftp_data_send(s->ctx->conn, data, n) != long(n)) return 1;
    s->ctx->bytes_sent += uint32_t(n);
    return 0;
}

void remove_partial(PutState* s) {
    // With STOU the server chooses the name, so s->name may be that of some other file there and
    // must not be deleted.
    if (stou(s->ctx)) return;
    if (ftp_dele(s->ctx->conn, s->name.c_str()) != 0) log_message(LOG_ERROR, 151);
}

int put_close(void*, QueueRecord*, void* argument) {
    PutState* s = static_cast<PutState*>(argument);
    int rc = ftp_data_finish(s->ctx->conn);
    // The flag goes before remove_partial, so that a later failure notice does not finish and
    // delete the same upload a second time.
    s->ctx->flags &= uint8_t(~SCRIPT_UPLOAD_OPEN);
    if (rc >= 0) return SEND_OK;
    if (rc == FTP_LOCAL_WRITE)
        log_message(LOG_ERROR, 152);
    else
        log_message(LOG_ERROR, 153, rc);
    remove_partial(s);
    return SEND_FAILED;
}

// Cleans up an upload that put_open started and put_close did not reach. The data connection may
// be gone already, so it is finished only when it is still there.
void put_notice(int kind, QueueRecord*, void* argument) {
    PutState* s = static_cast<PutState*>(argument);
    if (kind == NOTICE_PART_FAILED && (s->ctx->flags & SCRIPT_UPLOAD_OPEN)) {
        if (s->ctx->conn->data) ftp_data_finish(s->ctx->conn);
        s->ctx->flags &= uint8_t(~SCRIPT_UPLOAD_OPEN);
        remove_partial(s);
    }
}

// Without a node of send kind 3 and its FTP settings the flags are 0: plain STOR, and names sent
// as they are.
uint8_t send_flags_of(NodeRecord* node) {
    if (node && node->send_kind() == 3)
        if (auto f = node->send.ftp()) return f->ftp_flags();
    return 0;
}

} // namespace

int script_put(FtpScriptContext* ctx, const PatternLists& lists, void* entry, NodeRecord* node,
               ScriptResult* result) {
    QueueEntry* e = static_cast<QueueEntry*>(entry);
    if (!e) return 0;
    // The flags stay in the context after this call, where remote_name reads them for script_lput
    // as well.
    ctx->send_flags = send_flags_of(node ? node : e->node);
    PutState state{ctx, {}};
    SendCallbacks callbacks{put_open, put_write, put_close, put_notice, &state};
    // The arrays end with a null pointer and point into the strings of lists, which must not
    // change while the queue is sending.
    std::vector<const char*> include, exclude;
    for (auto& p : lists.patterns)
        include.push_back(p.c_str());
    if (include.empty()) include.push_back("*");
    include.push_back(nullptr);
    for (auto& p : lists.excepts)
        exclude.push_back(p.c_str());
    exclude.push_back(nullptr);
    SendPatterns patterns{include.data(), exclude.data()};
    int status = 0;
    // Goes through the queue entries for the same destination. Each outcome replaces the one
    // before it, and OUTCOME_SOME_FAILED ends the loop with -1.
    for (QueueEntry* cur = e; cur;) {
        int outcome = queue_send_entry(cur, ctx->window, 4, &callbacks, &patterns);
        result->queue_outcome = uint32_t(outcome);
        if (outcome == OUTCOME_SOME_FAILED) {
            status = -1;
            break;
        }
        if (!queue_next_same_destination(&cur)) break;
    }
    return status;
}

// Local files go straight to the server; they leave no records in the entry's lists.
int script_lput(FtpScriptContext* ctx, const PatternLists* lists, void* entry, const char* location, int depth,
                int remove) {
    std::string dir = script_local_dir(ctx);
    (void)entry;
    // The directory is read to its end first, because the loop below deletes files and the
    // recursion changes the local directory.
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
        // Below the first directory lists is null, so a directory that matched is uploaded whole.
        if (lists && !lists->patterns.empty() && !script_match(name.c_str(), *lists)) continue;
        std::string path = dir + name;
        if (directory) {
            if (!depth) continue;
            // MKD also fails when the directory exists already, so just a lost connection ends the
            // upload; whether the directory can be used is decided by the CWD that follows.
            int rc = ftp_mkd(ctx->conn, name.c_str());
            if (rc == FTP_NO_CONTROL || rc == FTP_CONNECTION) return rc;
            std::string back;
            if (!ftp_pwd(ctx->conn, &back) || ftp_cwd(ctx->conn, name.c_str()) != 0) {
                log_message(LOG_ERROR, 162, location ? location : "");
                log_message(LOG_ERROR, 165, name.c_str());
                continue;
            }
            if (!script_lcd(ctx, name.c_str())) {
                ftp_cwd(ctx->conn, back.c_str());
                continue;
            }
            int r = script_lput(ctx, nullptr, entry, location, depth + 1, remove);
            // Both sides return to this directory before r is looked at, so an error leaves by the
            // same way as a success.
            ftp_cwd(ctx->conn, back.c_str());
            script_lcd(ctx, "..");
            if (r < 0) return r;
            count += r;
            // rmdir fails when something is still inside, such as files held back by keep_local or
            // one that could not be opened; that is logged and the upload goes on.
            if (remove && rmdir(path.c_str()) != 0) {
                log_message(LOG_ERROR, 162, location ? location : "");
                log_message(LOG_ERROR, 166, path.c_str());
            }
            continue;
        }
        BufferedFile* f = file_open(path.c_str(), "rCs");
        if (!f) continue;
        int64_t size = file_size(f);
        std::string sent = remote_name(ctx, name.c_str());
        int rc = ftp_put_from_file(ctx->conn, sent.c_str(), f, size);
        file_close(f);
        // A failed upload ends this directory with the count reached so far and not with a
        // negative code, so a calling level adds that count and goes on with its next entry.
        if (rc != 0) return count;
        count++;
        log_message(LOG_FILES, 167, ctx->conn->host.c_str(), name.c_str(), (unsigned long)size);
        if (remove && !ctx->keep_local) file_delete(path.c_str());
    }
    return count;
}
