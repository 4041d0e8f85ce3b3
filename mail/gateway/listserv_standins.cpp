// Stand-ins until the list server is built: the mail is logged and stays with the caller, never
// reported as consumed.
#include "core/log/log.h"
#include "mail/gateway/listserv.h"

int listserv_distribute_post(const char* sender, MailingList*, const char* file) {
    log_write(LOG_MAJOR, "List posting from %s (%s) kept: no list server", sender, file);
    return 1;
}

int listserv_process_commands(const char* sender, const char* file, const char* entry_name) {
    log_write(LOG_MAJOR, "List-server mail from %s to %s (%s) kept: no list server", sender, entry_name, file);
    return 1;
}
