// The mail users' daily jobs: mailbox expiry and the upkeep of the local mailing lists.
#include "mail/servers/servers.h"

#include "core/os/os.h"
#include "mail/servers/standins.h"
#include "mail/store/maildrop.h"

#include <ctime>

void expire_user_mailboxes(void*) {
    int64_t now = clock_now();
    for (int i = 0; i < mail_user_count(); i++) {
        std::shared_ptr<MailUserIndexEntry> e = mail_user_entry(i);
        if (!e || (e->type != MAIL_USER_MAILBOX && e->type != MAIL_USER_DOMAIN)) continue;
        MailUserRecord* r = open_mail_user_at(i, MAIL_USER_LOCK);
        if (!r) continue;
        if (r->user.keep_days) {
            std::vector<MailboxIndexEntry> entries;
            int n = read_mailbox_index(r, &entries);
            int64_t keep = int64_t(r->user.keep_days) * 86400;
            bool marked = false;
            for (int k = 0; k < n; k++) {
                MailboxIndexEntry& m = entries[size_t(k)];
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

namespace {

bool digest_day(const MailingList& l) {
    uint8_t schedule = l.digest_schedule();
    if (!schedule) return false;
    struct tm t;
    clock_local_time(&t);
    if (schedule & 0x80) return (l.digest_days() >> (t.tm_mday - 1)) & 1;
    return (schedule >> t.tm_wday) & 1;
}

} // namespace

void run_user_list_maintenance(void*) {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    std::string spool = smtp ? smtp->record.spool_dir() : "";
    std::string server = smtp ? smtp->record.listserv_name() : "";
    std::string domain = smtp && !smtp->local_domains.empty() ? smtp->local_domains[0] : "";
    for (int i = 0; i < mail_user_count(); i++) {
        std::shared_ptr<MailUserIndexEntry> e = mail_user_entry(i);
        if (!e || e->type != MAIL_USER_LIST) continue;
        MailUserRecord* r = open_mail_user_at(i, MAIL_USER_LOCK);
        if (!r) continue;
        MailingList* list = r->user.list.get();
        int64_t now = clock_now();
        if (list && list->reconfirm_days()) {
            int64_t interval = int64_t(list->reconfirm_days()) * 86400;
            for (MailingListMember& m : list->members) {
                unsigned reminders = (m.member_flags() >> 2) & 7;
                bool expired = int64_t(m.confirm_expiry()) < now;
                if ((reminders == 0 && int64_t(m.last_confirmed()) + interval < now) ||
                    ((reminders == 1 || reminders == 2) && expired)) {
                    listserv_send_confirm_request(list, &m, spool.c_str(), server.c_str(), domain.c_str(),
                                                  spool_unique_id, queue_spool_callback);
                    listserv_update_member(list, &m, 2);
                } else if (reminders == 3 && expired) {
                    listserv_send_member_notice(list, &m, spool.c_str(), server.c_str(), domain.c_str(),
                                                spool_unique_id, queue_spool_callback);
                    if (list->list_options2() & 0x02) {
                        listserv_update_member(list, &m, 0);
                    } else {
                        m.set_member_flags(m.member_flags() & ~0x03u);
                        listserv_update_member(list, &m, 2);
                    }
                }
            }
        }
        if (list && digest_day(*list))
            listserv_send_digest(list, spool.c_str(), domain.c_str(), spool_unique_id, queue_spool_callback);
        release_mail_user(r);
    }
}
