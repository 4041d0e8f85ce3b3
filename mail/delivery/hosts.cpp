// The service's shared parts: the options a test replaces, the unreachable-host list, the spool
// directory check and the local list callbacks.
#include "mail/delivery/delivery.h"

#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/smtpd/smtpd.h"
#include "mail/users/users.h"
#include "run/runstate.h"

#include <list>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Shared state sits here behind three separate mutexes, and no function in this file holds two of
// them at once. Options are copied in and out whole. Failed hosts go into a timed list that
// lookups read and an expiry sweep trims. A list opened by name keeps its user record locked until
// the matching close call finds that record again by pointer.
std::mutex options_lock;
DeliveryOptions current_options;

// An entry counts while expires is later than the clock; at that very second it is already over.
struct UnreachableHost {
    std::string host;
    time_t expires;
};
std::mutex unreachable_lock;
std::list<UnreachableHost> unreachable; // newest first

// The users whose lists are open through open_local_list, to be released by their list.
std::mutex lists_lock;
std::vector<MailUserRecord*> open_lists;

} // namespace

// A null pointer puts the default options back.
void delivery_set_options(const DeliveryOptions* options) {
    std::lock_guard<std::mutex> hold(options_lock);
    current_options = options ? *options : DeliveryOptions{};
}

DeliveryOptions delivery_options() {
    std::lock_guard<std::mutex> hold(options_lock);
    return current_options;
}

// Expired entries are passed over here, so the answer is right even before
// expire_unreachable_hosts removes them. Names compare without regard to case.
int host_is_unreachable(const char* host) {
    std::lock_guard<std::mutex> hold(unreachable_lock);
    time_t now = clock_now();
    for (const UnreachableHost& h : unreachable)
        if (h.expires > now && strcasecmp(h.host.c_str(), host) == 0) return 1;
    return 0;
}

void expire_unreachable_hosts() {
    std::lock_guard<std::mutex> hold(unreachable_lock);
    time_t now = clock_now();
    unreachable.remove_if([now](const UnreachableHost& h) { return h.expires <= now; });
}

// Without settings the host is skipped for 60 minutes, so it expires 3600 seconds from now. A host
// marked twice gets two entries, and one live entry is enough for a match.
void mark_host_unreachable(const char* host) {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    unsigned minutes = smtp ? smtp->record.host_skip_minutes() : 60;
    std::lock_guard<std::mutex> hold(unreachable_lock);
    unreachable.push_front({host, clock_now() + time_t(minutes) * 60});
}

void clear_unreachable_hosts() {
    std::lock_guard<std::mutex> hold(unreachable_lock);
    unreachable.clear();
}

int check_spool_directory(const char* path, const char* label) {
    std::string dir = path ? path : "";
    // "/spool//" becomes "/spool", while a lone "/" is kept because the loop stops at one
    // character.
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    struct stat st;
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    log_write(LOG_ERROR, delivery_message(0), label, path ? path : "");
    log_write(LOG_ERROR, "%s", delivery_message(1));
    smtp_log(SMTP_LOG_FAILURE, delivery_message(0), label, path ? path : "");
    smtp_log(SMTP_LOG_FAILURE, "%s", delivery_message(1));
    return 0;
}

// Returns null if the name is no local user, the user is no list, or a stop is requested. On
// success the user record stays locked and owns the list, so the caller must hand the pointer to
// close_local_list and not delete it.
MailingList* open_local_list(const char* name) {
    int index = -1;
    if (resolve_local_address(name, &index) != MAIL_CLASS_USER || index < 0) return nullptr;
    MailUserRecord* user = nullptr;
    // The list is wanted until it is had: the other holder lets go after one delivery or command.
    while (!(user = open_mail_user_at(index, MAIL_USER_LOCK))) {
        if (stop_request) return nullptr;
        wake_wait_for(control_wake(), 500, [] { return stop_request != 0; });
    }
    if (user->user.head.user_type() != MAIL_USER_LIST || !user->user.list) {
        release_mail_user(user);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(lists_lock);
    open_lists.push_back(user);
    return user->user.list.get();
}

void close_local_list(MailingList* list) {
    MailUserRecord* owner = nullptr;
    {
        // The entry is taken out under the lock, but the record is released after the lock is
        // dropped.
        std::lock_guard<std::mutex> hold(lists_lock);
        for (size_t i = 0; i < open_lists.size(); i++)
            if (open_lists[i]->user.list.get() == list) {
                owner = open_lists[i];
                open_lists.erase(open_lists.begin() + long(i));
                break;
            }
    }
    release_mail_user(owner);
}
