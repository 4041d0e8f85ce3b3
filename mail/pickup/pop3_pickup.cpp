// The POP3 reader: every waiting message's head (TOP; the whole when the server refuses TOP) is
// offered to the dispatch, which fetches the rest itself when it takes the message; a consumed
// message is deleted on the server. A second pass, when the account asks for one, takes what came
// meanwhile.
#include "mail/pickup/store.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/pop3/pop3c.h"
#include "mail/smtp/account_fields.h"

#include <string>

namespace {

enum { BIG_MESSAGE = 1000000 }; // bytes; larger ones are buffered in the work directory

// 0 the pass went to its end, 1 it stopped early, -1 the connection was lost.
int pop3_pass(PickupContext* context, Pop3ClientSession* session, uint32_t* count_out) {
    const MailAccount* account = context->account;
    uint32_t total = 0;
    int count = pop3c_stat(session, &total);
    *count_out = 0;
    if (count < 0) {
        log_write(LOG_ERROR, "%s", main_message(292));
        return count == POP3C_LOST ? -1 : 1;
    }
    if (count == 0) {
        log_write(LOG_STEP, "%s", main_message(291));
        return 0;
    }
    *count_out = uint32_t(count);
    log_write(LOG_STEP, main_message(289), count, (unsigned long)total, account->name(), account->from_user(),
              account->domain());
    for (int i = 1; i <= count; i++) {
        if (pop3c_list(session, i) != POP3C_OK) return session->conn ? 1 : -1;
        std::string dir = session->message_size > BIG_MESSAGE ? path_with_separator(g_config.work_dir()) : "";
        std::string path;
        BufferedFile* f = pickup_temp_message(path, dir);
        if (!f) {
            log_write(LOG_ERROR, "%s", main_message(290));
            return 1;
        }
        int fetched = pop3c_top(session, i, f);
        if (fetched < 0) {
            pickup_drop_file(f, path);
            log_write(LOG_ERROR, main_message(286), i);
            if (fetched == POP3C_LOST) {
                log_write(LOG_ERROR, "%s", main_message(263));
                return -1;
            }
            continue;
        }
        file_flush(f);
        context->current = session;
        pickup_show_current(context, uint32_t(i), path);
        int result = pickup_dispatch(context, f, uint32_t(i), fetched == 1 ? 1 : 0);
        context->current = nullptr;
        pickup_drop_file(f, path);
        if (result == -1) return session->conn ? 1 : -1;
        if (!pickup_consumed(result)) continue;
        int rc = pop3c_dele(session, i);
        if (rc < 0) {
            log_write(LOG_ERROR, main_message(262), i);
            if (rc == POP3C_LOST) {
                log_write(LOG_ERROR, "%s", main_message(263));
                return -1;
            }
        }
    }
    return 0;
}

} // namespace

void pickup_pop3_account(PickupContext* context) {
    MailAccount* account = const_cast<MailAccount*>(context->account);
    Pop3Account server;
    pop3c_account_of(account, &server);
    std::string name = server.hosts;
    log_write(0x140, main_message(287), name.c_str());
    char shown[128];
    snprintf(shown, sizeof shown, main_message(288), name.c_str());
    pickup_show_store(context, shown);
    for (int pass = 0; pass < 2; pass++) {
        Pop3ClientSession session;
        session.window = static_cast<ConsoleWindow*>(context->window);
        session.connect = pickup_pop3_connect();
        pop3c_options_from_config(&session.options);
        if (pop3c_login(&session, &server) != POP3C_OK) {
            pop3c_quit(&session);
            return;
        }
        uint32_t count = 0;
        int rc = pop3_pass(context, &session, &count);
        // The server commits the deletions at QUIT; without it everything stays for the next time.
        pop3c_quit(&session);
        log_write(0x140, main_message(293), name.c_str());
        if (rc != 0 || count == 0 || !account->second_pop3_pass()) return;
    }
}
