// The mail users' daily jobs: mailbox expiry and the upkeep of the local mailing lists.
#include "mail/servers/servers.h"

#include "core/os/os.h"
#include "mail/listserv/listserv.h"
#include "mail/servers/standins.h"
#include "mail/store/maildrop.h"

#include <ctime>

// Deletion happens in two steps: over-age messages are only flagged in the copy of the index read
// here, and one maildrop_commit per mailbox then applies the flags while the user's lock is still
// held.
void expire_user_mailboxes(void*) {
    int64_t now = clock_now();
    for (int i = 0; i < mail_user_count(); i++) {
        std::shared_ptr<MailUserIndexEntry> e = mail_user_entry(i);
        if (!e || (e->type != MAIL_USER_MAILBOX && e->type != MAIL_USER_DOMAIN)) continue;
        MailUserRecord* r = open_mail_user_at(i, MAIL_USER_LOCK);
        if (!r) continue;
        // A keep_days of 0 turns expiry off, so that mailbox's index is not even read.
        if (r->user.keep_days) {
            std::vector<MailboxIndexEntry> entries;
            int n = read_mailbox_index(r, &entries);
            // Widened before multiplying: from 24856 days on, the seconds no longer fit in 32
            // signed bits.
            int64_t keep = int64_t(r->user.keep_days) * 86400;
            bool marked = false;
            for (int k = 0; k < n; k++) {
                MailboxIndexEntry& m = entries[size_t(k)];
                // The limit itself still counts as kept: with keep_days 7, a message 604800
                // seconds old stays and one of 604801 goes. Messages already deleted do not set
                // marked, so they alone cause no commit.
                if (!m.deleted() && now - int64_t(m.stored()) > keep) {
                    m.set_deleted(1);
                    marked = true;
                }
            }
            if (marked) maildrop_commit(n, entries.data(), r, nullptr);
        }
        release_mail_user(r);
    }
}

void run_user_list_maintenance(void*) {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    // Without SMTP settings the three strings stay empty and the lists are still served.
    std::string spool = smtp ? smtp->record.spool_dir() : "";
    std::string server = smtp ? smtp->record.listserv_name() : "";
    std::string domain = smtp && !smtp->local_domains.empty() ? smtp->local_domains[0] : "";
    for (int i = 0; i < mail_user_count(); i++) {
        std::shared_ptr<MailUserIndexEntry> e = mail_user_entry(i);
        if (!e || e->type != MAIL_USER_LIST) continue;
        MailUserRecord* r = open_mail_user_at(i, MAIL_USER_LOCK);
        if (!r) continue;
        MailingList* list = r->user.list.get();
        // Read anew for each list, so a run that passes midnight judges the later lists by the new
        // day.
        time_t now = clock_now();
        struct tm today;
        localtime_r(&now, &today);
        if (list) {
            listserv_daily_members(list, spool.c_str(), server.c_str(), domain.c_str(), spool_unique_id,
                                   queue_spool_callback, now);
            if (listserv_digest_due(list, today))
                listserv_send_digest(list, spool.c_str(), domain.c_str(), spool_unique_id, queue_spool_callback);
        }
        // Outside the list check, so a user record without a list is released too.
        release_mail_user(r);
    }
}
