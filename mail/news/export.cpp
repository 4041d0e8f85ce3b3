// News export: the queued articles of one news server handed to it through the queue's per-file
// sender: an NNTP POST (line ends and dot stuffing on the way), a message of the SOUP replies packet,
// an article of a UUCP "rnews" job (compressed by the configured packer when asked) or of a ".bag"
// batch. A failed article cuts its output back to where it began; the next article starts a new one.
#include "mail/news/news.h"
#include "mail/news/unpack.h"
#include "mail/news/window.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/uucp/uucp.h"
#include "mailer/queue/records.h"
#include "mailer/queue/send.h"
#include "run/runstate.h"
#include "run/tasks.h"
#include "run/winserver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

enum {
    MSG_UNPACK_FAILED = 386,
    MSG_NO_POSTING = 595,
    MSG_POST_REFUSED = 596,
    MSG_REJECTED = 664,
    MSG_DUPLICATE = 646,
};

constexpr size_t SEND_BUFFER = 4096;

std::atomic<uint32_t> g_job_counter{0};

std::string text_of(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

struct ExportState {
    NewsServer* server = nullptr;
    int type = 0;
    NntpSession* session = nullptr;
    char buffer[SEND_BUFFER];
    size_t used = 0;
    bool line_start = true;
    // File outputs.
    BufferedFile* out = nullptr;
    std::string out_path;
    int64_t article_start = 0;
    // UUCP: the job, and with a packer the data file it will get.
    std::string data_path, command_path, execute_path;
    std::string packer;
    char pack_kind = 0; // 'g' gzip, 'c' compress
    int sent = 0;
};

std::string directory_of_server(const NewsServer* s) {
    switch (s->source_type()) {
    case NEWS_SOUP: {
        std::string d = text_of(s->soup_directory(), s->soup_directory_size);
        return path_with_separator(d.empty() ? text_of(s->host(), s->host_size) : d);
    }
    case NEWS_UUCP: {
        std::string d = text_of(s->uucp_directory(), s->uucp_directory_size);
        return path_with_separator(d.empty() ? text_of(s->host(), s->host_size) : d);
    }
    default: return path_with_separator(text_of(s->bag_output(), s->bag_output_size));
    }
}

UucpSpool spool_of(const NewsServer* server) {
    UucpSpool spool;
    spool.directory = directory_of_server(server);
    spool.job_system = text_of(server->uucp_system(), server->uucp_system_size);
    spool.peer_system = text_of(server->uucp_peer(), server->uucp_peer_size);
    spool.grade = server->uucp_grade() ? char(server->uucp_grade()) : 'M';
    spool.scheme = uint8_t(server->uucp_naming());
    return spool;
}

// The packer of the configured archivers for the server's compression: the first whose extension is
// "gz" (gzip) or "z" (compress) and whose list mark is empty or a blank.
std::string find_packer(int compression, char* kind) {
    const char* want = compression == 1 ? "gz" : compression == 2 ? "z" : nullptr;
    if (!want) return "";
    const CommandList& list = g_config.lists[CMD_LIST_PACK];
    for (unsigned i = 0; i < list.count && i < list.slots(); i++) {
        const uint8_t* e = list.entry(i);
        std::string ext = text_of(reinterpret_cast<const char*>(e + 80), 4);
        uint8_t mark = e[84];
        std::string command = text_of(reinterpret_cast<const char*>(e), 80);
        if (strcasecmp(ext.c_str(), want) == 0 && (mark == 0 || mark == ' ') && !command.empty()) {
            *kind = compression == 1 ? 'g' : 'c';
            return command;
        }
    }
    return "";
}

bool write_all(BufferedFile* f, const void* data, size_t n) {
    return file_write(data, 1, n, f) == n;
}

bool copy_file_into(const char* from, BufferedFile* to) {
    BufferedFile* in = file_open(from, "rbCs");
    if (!in) return false;
    char buffer[8192];
    bool ok = true;
    for (size_t n; (n = file_read(buffer, 1, sizeof buffer, in)) > 0;)
        if (!write_all(to, buffer, n)) ok = false;
    file_close(in);
    return ok;
}

// Closes the output; a UUCP job with a packer gets its data file now: "#! gunbatch" or "#! cunbatch"
// and the packed batch, or the plain batch when packing fails.
void finish_output(ExportState* s) {
    if (!s->out) return;
    file_close(s->out);
    s->out = nullptr;
    if (s->type == NEWS_UUCP && !s->packer.empty()) {
        std::string packed;
        std::string work = path_with_separator(g_config.work_dir());
        bool ok = make_temp_name(packed, work.c_str()) >= 0;
        if (ok) file_delete(packed.c_str());
        int rc = ok ? news_unpack(s->packer.c_str(), s->out_path.c_str(), packed.c_str(), UINT64_MAX) : UNPACK_CANNOT_RUN;
        BufferedFile* data = rc == UNPACK_OK ? file_open(s->data_path.c_str(), "cwCssb") : nullptr;
        if (data) {
            char head[32];
            int n = snprintf(head, sizeof head, "#! %cunbatch\n", s->pack_kind);
            bool written = write_all(data, head, size_t(n)) && copy_file_into(packed.c_str(), data);
            if (file_close(data) != 0 || !written) rc = UNPACK_FAILED;
        }
        if (rc == UNPACK_OK && data) {
            file_delete(s->out_path.c_str());
        } else {
            log_write(LOG_ERROR, main_message(MSG_UNPACK_FAILED), rc);
            file_replace(s->out_path.c_str(), s->data_path.c_str());
        }
        if (!packed.empty()) file_delete(packed.c_str());
    }
    s->out_path.clear();
}

int begin_soup(ExportState* s, uint32_t length) {
    if (!s->out) {
        std::string dir = directory_of_server(s->server);
        std::lock_guard<CriticalSection> g(s->server->lock);
        std::string replies = dir + "replies";
        BufferedFile* r = file_open(replies.c_str(), "wbeCssb");
        if (!r) return SEND_ABORTED;
        int n = 0;
        for (;; n++) {
            s->out_path = dir + std::to_string(n) + ".msg";
            // A new file: the number is ours once it exists.
            if ((s->out = file_open(s->out_path.c_str(), "n+bCssb"))) break;
            if (n > 99999) break;
        }
        bool ok = s->out != nullptr;
        if (ok) {
            std::string line = std::to_string(n) + "\tnews\tBn\n";
            ok = file_seek(r, 0, SEEK_END) >= 0 && write_all(r, line.data(), line.size());
        }
        if (file_close(r) != 0) ok = false;
        if (!ok) {
            if (s->out) {
                file_close(s->out);
                s->out = nullptr;
                file_delete(s->out_path.c_str());
            }
            return SEND_ABORTED;
        }
    }
    s->article_start = file_tell(s->out);
    uint8_t bytes[4];
    soup_length_put(bytes, length);
    return write_all(s->out, bytes, 4) ? SEND_OK : SEND_ABORTED;
}

int begin_bag_file(ExportState* s) {
    std::string dir = directory_of_server(s->server);
    for (int tries = 0; tries < 1000; tries++) {
        char name[32];
        snprintf(name, sizeof name, "%lx.bag", (unsigned long)next_sequence());
        s->out_path = dir + name;
        if ((s->out = file_open(s->out_path.c_str(), "n+bCssb"))) return SEND_OK;
        if (errno != EEXIST) break;
    }
    return SEND_ABORTED;
}

int begin_uucp_job(ExportState* s) {
    UucpSpool spool = spool_of(s->server);
    UucpJobNames names;
    std::lock_guard<CriticalSection> g(s->server->lock);
    uint32_t counter = g_job_counter.load() ? g_job_counter.load() : (uint32_t(time(nullptr)) & 0xFFFF);
    if (!uucp_job_name(&spool, &names, &counter)) return SEND_ABORTED;
    g_job_counter = (counter + 1) & 0xFFFF ? (counter + 1) & 0xFFFF : 1;
    s->command_path = spool.directory + names.command;
    s->execute_path = spool.directory + names.execute;
    s->data_path = spool.directory + names.data;
    std::string command = uucp_command_file_text(&names, spool.job_system.c_str());
    std::string execute = uucp_execute_file_text(&names, "uucp", spool.job_system.c_str(), "rnews");
    auto make = [](const std::string& path, const std::string& text) {
        BufferedFile* f = file_open(path.c_str(), "wnbCs");
        if (!f) return false;
        bool ok = write_all(f, text.data(), text.size());
        if (file_close(f) != 0) ok = false;
        if (!ok) file_delete(path.c_str());
        return ok;
    };
    if (!make(s->command_path, command)) return SEND_ABORTED;
    if (!make(s->execute_path, execute)) {
        file_delete(s->command_path.c_str());
        return SEND_ABORTED;
    }
    s->packer = find_packer(int(s->server->compression()), &s->pack_kind);
    if (!s->packer.empty()) {
        std::string work = path_with_separator(g_config.work_dir());
        s->out_path.clear();
        if (make_temp_name(s->out_path, work.c_str()) >= 0) s->out = file_open(s->out_path.c_str(), "wcbCs");
    } else {
        s->out_path = s->data_path;
        s->out = file_open(s->out_path.c_str(), "wnbCs");
    }
    if (!s->out) {
        file_delete(s->command_path.c_str());
        file_delete(s->execute_path.c_str());
        return SEND_ABORTED;
    }
    return SEND_OK;
}

int export_begin(void*, QueueRecord* sent_file, void* argument) {
    ExportState* s = static_cast<ExportState*>(argument);
    uint64_t length = sent_file->current_part_length;
    if (s->type == NEWS_NNTP) {
        if (nntp_connect(s->session, s->server) < 0) return SEND_ABORTED;
        int rc = nntp_post(s->session);
        if (rc == NNTP_NO_POSTING) {
            log_write(LOG_ERROR, main_message(MSG_NO_POSTING), s->session->host.c_str());
            return SEND_ABORTED;
        }
        if (rc != 0) {
            if (rc != NNTP_LOST)
                log_write(LOG_ERROR, main_message(MSG_POST_REFUSED), s->session->host.c_str(), s->session->line);
            return SEND_ABORTED;
        }
        s->used = 0;
        s->line_start = true;
        return SEND_OK;
    }
    if (s->type == NEWS_SOUP) return begin_soup(s, uint32_t(length));
    if (!s->out) {
        int rc = s->type == NEWS_UUCP ? begin_uucp_job(s) : begin_bag_file(s);
        if (rc != SEND_OK) return rc;
    }
    // A batch is a feed: its articles must carry a Path, which a server's reader adds to a POST but a
    // news system refuses to do for what it is fed. The gateway's articles have none.
    static const char path_line[] = "Path: not-for-mail\n";
    s->article_start = file_tell(s->out);
    char head[40];
    int n = snprintf(head, sizeof head, "#! rnews %llu\n", (unsigned long long)(length + sizeof path_line - 1));
    return write_all(s->out, head, size_t(n)) && write_all(s->out, path_line, sizeof path_line - 1) ? SEND_OK
                                                                                                     : SEND_ABORTED;
}

int flush(ExportState* s) {
    if (!s->used) return 0;
    int rc = nntp_send_raw(s->session, s->buffer, s->used);
    s->used = 0;
    return rc;
}

int export_write(const void* data, size_t count, void* argument) {
    ExportState* s = static_cast<ExportState*>(argument);
    if (s->type != NEWS_NNTP) return write_all(s->out, data, count) ? SEND_OK : SEND_FAILED;
    const char* p = static_cast<const char*>(data);
    for (size_t i = 0; i < count; i++) {
        char c = p[i];
        bool doubled = c == '\n' || (c == '.' && s->line_start);
        if (s->used == SEND_BUFFER || (doubled && s->used + 1 >= SEND_BUFFER))
            if (flush(s) != 0) return SEND_ABORTED;
        if (c == '\n') {
            s->buffer[s->used++] = '\r';
            s->buffer[s->used++] = '\n';
            s->line_start = true;
            continue;
        }
        if (c == '.' && s->line_start) s->buffer[s->used++] = '.';
        s->buffer[s->used++] = c;
        s->line_start = false;
    }
    return flush(s) == 0 ? SEND_OK : SEND_ABORTED;
}

int export_end(void*, QueueRecord*, void* argument) {
    ExportState* s = static_cast<ExportState*>(argument);
    if (s->type != NEWS_NNTP) {
        s->sent++;
        return SEND_OK;
    }
    int rc = nntp_post_end(s->session);
    switch (rc) {
    case NNTP_OK: s->sent++; return SEND_OK;
    // Refused for good, or there already: the article leaves the queue without being counted.
    case NNTP_REJECTED: log_write(LOG_ERROR, main_message(MSG_REJECTED), s->session->line); return SEND_OK;
    case NNTP_DUPLICATE: log_write(LOG_ERROR, main_message(MSG_DUPLICATE), s->session->line); return SEND_OK;
    case NNTP_POST_FAILED:
    case NNTP_UNEXPECTED: return SEND_FAILED;
    default: return SEND_ABORTED;
    }
}

// After a failed begin or write (or end): the file output is cut back to where the article began
// and closed, so the next article begins a new one.
void export_abort(int, QueueRecord*, void* argument) {
    ExportState* s = static_cast<ExportState*>(argument);
    if (s->type == NEWS_NNTP || !s->out) return;
    file_flush(s->out);
    file_truncate(s->out, s->article_start);
    finish_output(s);
}

} // namespace

int news_export_entries(QueueEntry* entry, NntpSession** session, ConsoleWindow* window) {
    if (!entry || !entry->node || !entry->node->news_server) return 0;
    // The server must belong to the configuration loaded now (an entry may outlive the one it was made in).
    GatewayRef cfg = gateway_config();
    if (std::none_of(cfg->servers.begin(), cfg->servers.end(),
                     [&](const auto& s) { return s.get() == entry->node->news_server; }))
        return 0;
    ExportState s;
    s.server = entry->node->news_server;
    s.type = int(s.server->source_type());
    if (s.type == NEWS_NNTP) {
        if (!*session) {
            *session = new NntpSession;
            nntp_options_from_config(*session);
        }
        (*session)->window = window;
        s.session = *session;
    }
    SendCallbacks callbacks = {export_begin, export_write, export_end, export_abort, &s};
    QueueEntry* e = entry;
    for (int more = queue_next_entry(PICK_AT_CURSOR | PICK_BY_NEWS_SERVER | PICK_IGNORE_MARKS, &e, s.server); more;) {
        int outcome = queue_send_entry(e, window, NEWS_EXPORT_PROGRESS_ROW, &callbacks, nullptr);
        // The server has the article (or refused it for good): its FTN messages are done with.
        if (outcome == OUTCOME_ALL_SENT) gateway_marks_sent(e->id);
        queue_entry_done(e, outcome);
        more = queue_next_same_destination(&e);
    }
    finish_output(&s);
    news_counter += uint32_t(s.sent);
    return s.sent;
}

void news_export_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    QueueEntry* entry = static_cast<QueueEntry*>(*r->argument);
    if (winserver_connect_if_used(1)) {
        NntpSession* session = static_cast<NntpSession*>(*r->connection);
        news_export_entries(entry, &session, news_export_window(task_window_slot(r), task_line(r)));
        *r->connection = session;
        winserver_disconnect_if_used();
    }
    task_finish(r);
}
