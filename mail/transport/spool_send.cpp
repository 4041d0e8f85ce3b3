// The outgoing spool: each "n.wrk" envelope with its "n.txt" message sent by SMTP through the first
// account of the run's send mask.
#include "mail/transport/spool.h"
#include "mail/smtp/account_fields.h"
#include "mail/transport/spool_internal.h"

#include "core/config/config.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mail/smtp/smtp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum : uint32_t {
    MSG_ABORTED = 146,
    MSG_NO_ACCOUNT = 507,
    MSG_NOT_SMTP = 508,
    MSG_TITLE = 509,
    MSG_TO = 510,
    MSG_FROM = 511,
    MSG_SENDING = 512,
    MSG_SENT = 513,
    MSG_RECIPIENT_TOO_LONG = 618,
};

// Envelope lines the other program writes are at most this long; a longer recipient is refused
// whole rather than cut into another address.
constexpr size_t ENVELOPE_LINE_MAX = 255;
// Text goes to the server in batches of this size.
constexpr size_t BATCH = 65536;

std::string text_of(const uint8_t* p, size_t width) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

struct Window {
    ConsoleWindow* window = nullptr;
    ProgressLine progress;
};

uint8_t colour(int index) {
    return g_config.colours()[index];
}

void label_value(Window& w, int row, uint32_t label, const std::string& value) {
    if (!w.window) return;
    int column = 3 + int(strlen(main_message(label))) + 1;
    if (column < 79) window_text_at(w.window, row, column, value.c_str(), 79 - column, colour(4));
    window_flush(w.window);
}

// The envelope: the first line (the other program's host) is not used, the second is the sender as
// it knows it, every further line one recipient. 0 when a recipient is too long.
int read_envelope(const std::string& path, std::string& sender, std::vector<std::string>& recipients) {
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return 0;
    int ok = 1;
    char piece[ENVELOPE_LINE_MAX + 2];
    std::string line;
    int number = 0;
    for (;;) {
        char* p = file_read_line(piece, sizeof piece, f);
        if (p) line += p;
        bool end = !p || (!line.empty() && (line.back() == '\n' || line.back() == '\r'));
        if (!end) {
            if (line.size() > ENVELOPE_LINE_MAX) ok = 0; // goes on to the line's end, refused
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (!p && line.empty()) break;
        number++;
        if (line.size() > ENVELOPE_LINE_MAX) ok = 0;
        if (number == 2) sender = line;
        if (number >= 3 && !line.empty()) recipients.push_back(line);
        line.clear();
        if (!p) break;
    }
    file_close(f);
    return ok;
}

enum : int { TEXT_SENT, TEXT_FAILED, TEXT_ABORTED };

// The message as SMTP text: every line whole, ended by CR LF, a leading "." doubled so that no line
// of the text ends the data and nothing after it is read as a command.
int send_text(SmtpClientSession* session, BufferedFile* text, Window& w) {
    std::string batch;
    batch.reserve(BATCH + 8192);
    char piece[8192];
    bool line_start = true;
    uint32_t lines = 0;
    while (char* p = file_read_line(piece, sizeof piece, text)) {
        size_t n = strlen(p);
        bool ends = n && (p[n - 1] == '\n' || p[n - 1] == '\r');
        size_t body = ends ? n - 1 : n;
        if (line_start && body && p[0] == '.') batch += '.';
        batch.append(p, body);
        if (ends) {
            batch += "\r\n";
            if (++lines % 10 == 0) {
                if (progress_update(w.window, &w.progress) == PROGRESS_ABORT) return TEXT_ABORTED;
            }
        }
        line_start = ends;
        w.progress.done += n;
        if (batch.size() >= BATCH) {
            if (smtpc_send_text(session, batch.data(), batch.size()) != 0) return TEXT_FAILED;
            batch.clear();
        }
    }
    // A last line without its end still ends with CR LF: the dot line follows it alone.
    if (!line_start) batch += "\r\n";
    if (!batch.empty() && smtpc_send_text(session, batch.data(), batch.size()) != 0) return TEXT_FAILED;
    return TEXT_SENT;
}

} // namespace

int mail_spool_send(void** window_slot, int line) {
    uint32_t mask = g_config.mail_out_accounts();
    size_t count = std::min<size_t>(g_config.accounts.size(), 32);
    int first = -1;
    for (size_t i = 0; i < count && first < 0; i++)
        if (mask >> i & 1) first = int(i);
    if (first < 0) {
        log_write(LOG_ERROR, "%s", main_message(MSG_NO_ACCOUNT));
        return 0;
    }
    const MailAccount& account = g_config.accounts[size_t(first)];
    if (account.transport_type() != 0) {
        log_write(LOG_ERROR, "%s", main_message(MSG_NOT_SMTP));
        return 0;
    }
    char dir[CONFIG_PATH_SIZE + 1] = {};
    strncpy(dir, g_config.send_mail_dir(), CONFIG_PATH_SIZE);
    expand_path(dir, sizeof dir);
    FindRecord found;
    std::string pattern = std::string(dir) + "*.wrk";
    if (find_first(pattern.c_str(), 0xA7, &found) != 0) {
        find_close(&found);
        return 0;
    }
    std::vector<std::string> pairs;
    do
        pairs.push_back(found.name);
    while (find_next(&found) == 0);
    find_close(&found);

    Window w;
    if (window_slot) {
        if (!*window_slot) {
            const int separators[] = {3, 7};
            ConsoleWindow* cw = task_window_create(line, separators, 2);
            if (cw) {
                window_text_at(cw, 2, 3, main_message(MSG_TITLE), 76, colour(3));
                window_text_at(cw, 4, 3, main_message(MSG_TO), 76, colour(3));
                window_text_at(cw, 5, 3, main_message(MSG_FROM), 76, colour(3));
                window_flush(cw);
                *window_slot = cw;
            }
        }
        w.window = static_cast<ConsoleWindow*>(*window_slot);
    }
    if (w.window) progress_draw_box(w.window, &w.progress, 8);

    SmtpClientSession session;
    smtpc_options_from_config(&session.options);
    session.window = w.window;
    std::string host = text_of(reinterpret_cast<const uint8_t*>(account.server()), MailAccount::server_size);
    std::string user = text_of(reinterpret_cast<const uint8_t*>(account.from_user()), MailAccount::from_user_size);
    std::string domain = text_of(reinterpret_cast<const uint8_t*>(account.domain()), MailAccount::domain_size);
    MailAccountTransport t = mail_account_transport(&account);
    std::string login = mail_account_text(t.login_user(), t.login_user_size);
    std::string password = mail_account_text(t.login_password(), t.login_password_size);
    int rc = smtpc_open(&session, host.c_str(), domain.c_str(), login.c_str(), password.c_str());
    explicit_bzero(password.data(), password.size());
    if (rc != SMTPC_OK) {
        smtpc_quit(&session);
        return 0;
    }
    int sent = 0;
    for (const std::string& name : pairs) {
        std::string wrk = dir + name;
        std::string base = wrk.substr(0, wrk.size() - 3); // up to and including the dot
        std::string sender;
        std::vector<std::string> recipients;
        int ok = read_envelope(wrk, sender, recipients);
        label_value(w, 2, MSG_TITLE, name);
        label_value(w, 4, MSG_TO, recipients.empty() ? "" : recipients[0]);
        label_value(w, 5, MSG_FROM, sender);
        if (!ok) {
            log_write(LOG_ERROR, main_message(MSG_RECIPIENT_TOO_LONG), name.c_str());
            continue;
        }
        if (recipients.empty()) continue;
        BufferedFile* text = file_open((base + "txt").c_str(), "rbCs");
        if (!text) continue; // the other program has not written it (yet)
        std::vector<const char*> further;
        for (size_t i = 1; i < recipients.size(); i++)
            further.push_back(recipients[i].c_str());
        further.push_back(nullptr);
        rc = smtpc_envelope(&session, user.c_str(), domain.c_str(), recipients[0].c_str(), further.data());
        if (rc != SMTPC_OK) {
            file_close(text);
            if (rc == SMTPC_LOST) break;
            continue; // refused: both files stay for the next run
        }
        w.progress.total = uint64_t(file_size(text));
        w.progress.total_known = 1;
        w.progress.check_keys = 1;
        progress_start(w.window, &w.progress, main_message(MSG_SENDING), name.c_str());
        int r = send_text(&session, text, w);
        file_close(text);
        if (r == TEXT_ABORTED) {
            log_write(LOG_ERROR, "%s", main_message(MSG_ABORTED));
            // Inside the data every command would be read as text: the connection is dropped.
            net_close(&session.conn);
            break;
        }
        if (r != TEXT_SENT) break;
        rc = smtpc_end_data(&session);
        if (rc != SMTPC_OK) {
            if (rc == SMTPC_LOST) break;
            continue;
        }
        progress_complete(w.window, &w.progress);
        log_write(LOG_STEP, main_message(MSG_SENT), name.c_str(), recipients[0].c_str());
        file_delete((base + "txt").c_str());
        file_delete(wrk.c_str());
        sent++;
        if (spool_hooks.mail_sent) spool_hooks.mail_sent();
    }
    smtpc_quit(&session);
    return sent;
}
