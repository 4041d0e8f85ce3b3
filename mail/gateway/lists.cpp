// The gateway's mailing lists: the list server's callbacks for type-5 and type-6 entries, postings
// gated from echomail, and the daily pass.
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/listserv.h"

#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <strings.h>
#include <sys/stat.h>

// A const at namespace scope has internal linkage by default; the extern declaration in
// listserv.h, included above, is what makes this one visible to other sources.
const char* const RETURN_SENDER_NAME = "Corvane";

std::string gateway_list_suffix(const GatewayEntry& entry) {
    std::string suffix;
    build_gateway_internet_address(suffix, entry, nullptr, "@");
    return suffix;
}

// Draws numbers until one is non-zero and neither half of its spool pair exists in work_dir. A
// leftover .msg or .dlv alone is enough to skip a number, so an old half is never paired with a
// new one.
uint32_t next_spool_message_name(const char* work_dir) {
    for (;;) {
        uint32_t id = next_sequence();
        struct stat st;
        if (id && stat(spool_text_path(work_dir, id, "msg").c_str(), &st) != 0 &&
            stat(spool_text_path(work_dir, id, "dlv").c_str(), &st) != 0)
            return id;
    }
}

// On success the list comes back with its lock held, and the caller must release it with
// unlock_gateway_list. The name is compared without regard to case, and the first matching entry
// wins. Null means that nothing was locked.
MailingList* find_and_lock_gateway_list(const char* name) {
    GatewayRef cfg = gateway_config();
    if (!cfg || !name) return nullptr;
    for (auto& e : cfg->entries) {
        if (e->type() != GATEWAY_MAILING_LIST || !e->list || strcasecmp(e->lines[1].c_str(), name) != 0) continue;
        cs_enter(&e->list->lock);
        return e->list.get();
    }
    return nullptr;
}

void unlock_gateway_list(MailingList* list) {
    // Null is accepted, so the result of a failed find can be passed on unchecked.
    if (list) cs_leave(&list->lock);
}

void print_gateway_lists(BufferedFile* file) {
    GatewayRef cfg = gateway_config();
    if (!cfg) return;
    for (auto& e : cfg->entries)
        if (e->type() == GATEWAY_MAILING_LIST && e->list && !(e->list->list_options() & LIST_HIDDEN))
            file_printf(file, "%s: %s\n", e->lines[1].c_str(), e->lines[0].c_str());
}

int gateway_post_to_list(const GatewayConfig&, GatewayEntry& entry, const GatewayMail& mail) {
    if (!entry.list) return 0;
    std::string work = g_config.work_dir();
    std::string path;
    // Up to here nothing needs cleaning up; after it each path runs through the delete at the end.
    if (make_temp_name(path, work.c_str()) < 0) return 0;
    BufferedFile* f = file_open(path.c_str(), "+cb");
    // The flush comes before the hand-over because the list server gets this same open file. A
    // failed open, short write or failed flush ends in 0, with the list untouched.
    bool ok = f && file_write(mail.text.data(), 1, mail.text.size(), f) == mail.text.size() && file_flush(f) == 0;
    if (ok) {
        std::string suffix = gateway_list_suffix(entry);
        cs_enter(&entry.list->lock);
        // Echomail gated into the list: the entry as the extra argument spares it the poster's tests.
        listserv_distribute_post(nullptr, entry.list.get(), f, work.c_str(), suffix.c_str(), next_spool_message_name,
                                 queue_spooled_message_for_transport, &entry, 0);
        cs_leave(&entry.list->lock);
    }
    if (f) file_close(f);
    file_delete(path.c_str());
    return ok ? 2 : 0;
}

bool gateway_has_maintained_list(const GatewayConfig& cfg) {
    for (auto& e : cfg.entries)
        if (e->type() == GATEWAY_MAILING_LIST && e->list &&
            (!e->list->members.empty() || e->list->reconfirm_days() || e->list->digest_schedule()))
            return true;
    return false;
}

void gateway_list_maintenance_at(time_t now) {
    GatewayRef cfg = gateway_config();
    if (!cfg) return;
    const GatewayEntry* server = nullptr;
    for (auto& e : cfg->entries)
        if (e->type() == GATEWAY_LIST_SERVER) {
            server = e.get();
            break;
        }
    if (!server) return;
    std::string work = g_config.work_dir();
    // The member pass speaks for the list server, with its name and suffix, while each digest
    // below uses the suffix of its own list's entry.
    std::string suffix = gateway_list_suffix(*server);
    // Digest days are judged by the local calendar day, so the time zone decides which weekday now
    // falls on.
    struct tm today;
    localtime_r(&now, &today);
    for (auto& e : cfg->entries) {
        if (e->type() != GATEWAY_MAILING_LIST || !e->list) continue;
        MailingList* list = e->list.get();
        // One lock spans both steps, so the members can't change between the member pass and the
        // digest.
        cs_enter(&list->lock);
        listserv_daily_members(list, work.c_str(), server->lines[1].c_str(), suffix.c_str(), next_spool_message_name,
                               queue_spooled_message_for_transport, now);
        if (listserv_digest_due(list, today))
            listserv_send_digest(list, work.c_str(), gateway_list_suffix(*e).c_str(), next_spool_message_name,
                                 queue_spooled_message_for_transport);
        cs_leave(&list->lock);
    }
}

void gateway_list_maintenance(void*) {
    gateway_list_maintenance_at(clock_now());
}
