// The reader of a mail user's own mailbox on this system: every message of the user's index is offered
// (without its mbox "From " line, as POP3 would hand it), the consumed ones are marked deleted, and the
// maildrop's commit removes them and rewrites the index.
#include "mail/pickup/store.h"

#include "core/config/mailusers.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/smtp/account_fields.h"
#include "mail/store/maildrop.h"
#include "mail/store/store.h"
#include "mail/users/users.h"

#include <string>
#include <vector>

namespace {

// The message from its "From " line to its end: a file of its own (kinds 0 to 2), or up to the next
// "From " line after an empty one in the mailbox file (kind 3). The "From " line itself stays out.
bool copy_message(BufferedFile* in, BufferedFile* out, bool mailbox_file) {
    std::string line;
    bool first = true, after_empty = false;
    while (pickup_read_line(in, line, size_t(1) << 30)) {
        if (first) {
            first = false;
            if (line.rfind("From ", 0) == 0) continue;
        } else if (mailbox_file && after_empty && line.rfind("From ", 0) == 0) {
            break;
        }
        after_empty = line == "\n" || line == "\r\n";
        if (file_write(line.data(), 1, line.size(), out) != line.size()) return false;
    }
    return file_flush(out) == 0;
}

} // namespace

void pickup_own_mailbox(PickupContext* context) {
    if (!mail_users_loaded()) {
        log_write(LOG_ERROR, "%s", main_message(326));
        return;
    }
    MailAccountTransport t = mail_account_transport(context->account);
    std::string name = mail_account_text(t.smtp_hosts(), t.smtp_hosts_size);
    MailUserRecord* user = open_mail_user(name.c_str(), MAIL_USER_LOCK);
    if (!user) {
        log_write(LOG_ERROR, main_message(324), name.c_str());
        return;
    }
    pickup_show_store_at(context, 325, name);
    log_write(LOG_STEP, "%s", main_message(317));
    std::vector<MailboxIndexEntry> entries;
    read_mailbox_index(user, &entries);
    bool consumed = false;
    std::string work = path_with_separator(g_config.work_dir());
    for (size_t i = 0; i < entries.size(); i++) {
        BufferedFile* message = maildrop_open_message(user, &entries[i]);
        if (!message) continue;
        std::string path;
        BufferedFile* copy = pickup_temp_message(path, work);
        bool ok = copy && copy_message(message, copy, entries[i].storage_kind() == STORE_MAILBOX_FILE);
        file_close(message);
        if (ok) pickup_show_current(context, uint32_t(i + 1), path);
        int r = ok ? pickup_dispatch(context, copy, uint32_t(i + 1), 1) : 0;
        if (copy) pickup_drop_file(copy, path);
        if (!copy) log_write(LOG_ERROR, "%s", main_message(290));
        if (pickup_consumed(r)) {
            entries[i].set_deleted(1);
            consumed = true;
        }
        if (r == -1 || !copy) break;
    }
    if (consumed) maildrop_commit(int(entries.size()), entries.data(), user, nullptr);
    release_mail_user(user);
}
