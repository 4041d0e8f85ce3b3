// Local delivery: one spooled message to one local user, into the mailbox store, to the user's
// program, or to the user's mailing list.
#include "mail/delivery/delivery.h"

#include "core/file/file.h"
#include "core/os/util.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/store.h"
#include "mail/users/users.h"

#include <cstring>
#include <strings.h>

// The options come back by value, so each call gets a copy of its own.
DeliveryOptions delivery_options();

namespace {

// The first %s takes the one argument deliver_to_mailbox passes. The last is not among those
// arguments: the message text goes to delivery_return_mail separately. A new %s before it needs
// another argument in the call.
const char RETURN_QUOTA[] = "A copy of your message is being returned to you.\r\nYour message would cause %s to "
                            "exceed their mailbox quota.\r\n\r\n%s\r\n";
const char RETURN_NO_USER[] = "A copy of your message is being returned to you.\r\nThe address you sent it to (%s) "
                              "does not exist.\r\n\r\n%s\r\n";

// Returns a copy of the path, because the snapshot it is read from is let go on return. Without
// settings the path is empty.
std::string spool_dir() {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    return smtp ? std::string(smtp->record.spool_dir()) : std::string();
}

// The user's command line split into words; "%msg%" and "%dlv%" become the paths inside their word,
// whatever the paths hold, and the program runs with no shell.
int run_program(const MailUserRecord* user, const std::string& msg, const std::string& dlv) {
    std::vector<std::string> words;
    const std::string& line = user->user.data1;
    // The loop moves on only through at = end at its foot, so end must be set on every round.
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            at++;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            end++;
        // Blanks at the end of the line leave end equal to at; without this test they would add an
        // empty argument.
        if (end > at) {
            std::string w = line.substr(at, end - at);
            // After each replacement the search goes on behind the inserted path, so a path that
            // contains its own placeholder cannot keep the loop running for ever.
            for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"%msg%", &msg}, {"%dlv%", &dlv}})
                for (size_t p = 0; (p = w.find(name, p)) != std::string::npos; p += value->size())
                    w.replace(p, strlen(name), *value);
            words.push_back(w);
        }
        at = end;
    }
    // An empty command line gives a code other than 0, so deliver keeps the recipient.
    if (words.empty()) return -1;
    // These pointers point into words, which must not change until the program has run. The list
    // ends with a null pointer, as argv requires.
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    RunLimits limits;
    limits.seconds = delivery_options().program_seconds;
    return run_argv_limited(argv.data(), nullptr, limits, RUN_NO_ERRORS);
}

// The mail the user already holds, in KB as the quota counts it.
uint64_t held_bytes(const MailUserRecord* user) {
    std::vector<MailboxIndexEntry> entries;
    read_mailbox_index(user, &entries);
    uint64_t sum = 0;
    // Mail marked as deleted does not count against the quota, even while its index entry is still
    // there.
    for (const MailboxIndexEntry& e : entries)
        if (!e.deleted()) sum += e.size();
    return sum;
}

// The list server's distribution is not here yet: the posting waits in the queue.
int distribute_to_list(const char*, MailUserRecord*, const std::string&) {
    // A negative result makes deliver return 0, which keeps the recipient in the envelope.
    return -1;
}

int deliver(const char* sender, const char* name, uint32_t id, const char* recipient, int depth);

// Takes over the locked user record and releases it on every path, so the caller must not touch it
// afterwards. Returns 1 when the recipient is finished with, stored or not, and 0 when it has to
// stay queued.
int deliver_to_mailbox(const char* sender, MailUserRecord* user, uint32_t id, const char* recipient) {
    std::string dir = spool_dir();
    std::string msg = spool_pair_path(dir.c_str(), id, "msg");
    std::vector<uint8_t> text;
    if (!file_read_all(msg.c_str(), &text)) {
        smtp_log(SMTP_LOG_REFUSED, delivery_message(2), msg.c_str());
        release_mail_user(user);
        return 0;
    }
    // This points into the user record, so the log lines that use it must come before the release.
    const char* name = user->user.name.c_str();
    uint32_t quota = user->user.quota_kb;
    // A quota of 0 means no limit, and mail with an empty sender is let in over the quota because
    // nobody could be told. The division rounds down: with a quota of 100, a total of 103423 bytes
    // gives 100 and fits, 103424 gives 101 and is returned.
    if (quota && *sender && quota < (held_bytes(user) + text.size()) / 1024) {
        // The name is copied because the record is released before the return mail is made.
        std::string held_name = user->user.name;
        release_mail_user(user);
        // If the return cannot be queued the recipient stays, so the message is not lost without
        // word to the sender.
        if (!delivery_return_mail(dir.c_str(), sender, RETURN_QUOTA, {held_name}, text.data(), text.size())) {
            smtp_log(SMTP_LOG_FAILURE, "%s", delivery_message(37));
            return 0;
        }
        smtp_log(SMTP_LOG_FAILURE, delivery_message(38), held_name.c_str());
        return 1;
    }
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    int kind = smtp ? smtp->record.storage_kind() : 0;
    if (kind > 3) {
        // Kinds 4 to 7 keep nothing, by the configuration's choice.
        release_mail_user(user);
        return 1;
    }
    StoreFailure why;
    int r = mailbox_store_message(user, kind, sender, recipient, text.data(), text.size(), nullptr, &why);
    if (r == 1) {
        release_mail_user(user);
        return 1;
    }
    // A negative result is final and is answered as an unknown user. With an empty sender there is
    // nobody to tell, and the recipient is dropped.
    if (r < 0) {
        smtp_log(SMTP_LOG_FAILURE, delivery_message(42), recipient, name);
        release_mail_user(user);
        if (!*sender) return 1;
        if (delivery_return_mail(dir.c_str(), sender, RETURN_NO_USER, {recipient}, text.data(), text.size())) return 1;
        smtp_log(SMTP_LOG_FAILURE, "%s", delivery_message(37));
        return 0;
    }
    // What is left is a failure that may pass. The reason only selects the log text; in each case
    // the recipient stays queued.
    switch (why.message) {
    case STORE_FAILED_DIRECTORY:
    case STORE_FAILED_INDEX: smtp_log(SMTP_LOG_FAILURE, delivery_message(why.message), why.path.c_str()); break;
    case STORE_FAILED_OPEN: smtp_log(SMTP_LOG_REFUSED, delivery_message(4), why.path.c_str(), name); break;
    default: smtp_log(SMTP_LOG_REFUSED, delivery_message(5), why.path.c_str()); break;
    }
    release_mail_user(user);
    return 0;
}

// Opens the user with a lock and picks the way of delivery by its type. Returns 1 to take the
// recipient off the envelope and 0 to keep it. depth is 0 for a call from outside and 1 for the
// postmaster's turn, which stops a second diversion.
int deliver(const char* sender, const char* name, uint32_t id, const char* recipient, int depth) {
    MailUserRecord* user = open_mail_user(name, MAIL_USER_LOCK);
    // A user that cannot be opened now keeps the recipient for another attempt.
    if (!user) return 0;
    std::string dir = spool_dir();
    switch (user->user.head.user_type()) {
    case MAIL_USER_ALIAS:
    case MAIL_USER_FORWARD:
    // Nothing is stored for these types. classify follows forwards and relays itself before it
    // would call deliver_local.
    case MAIL_USER_RELAY: release_mail_user(user); return 1;
    case MAIL_USER_LIST: {
        int r = distribute_to_list(sender, user, spool_pair_path(dir.c_str(), id, "msg"));
        // Compared before the release, since the name belongs to the record.
        bool postmaster = strcasecmp(user->user.name.c_str(), "postmaster") == 0;
        release_mail_user(user);
        if (r < 0) return 0;
        // A posting the list cannot take goes to the postmaster, unless that is the list itself.
        if (r == 1 && !postmaster && depth == 0) return deliver(sender, "postmaster", id, "postmaster", depth + 1);
        return 1;
    }
    case MAIL_USER_PROGRAM: {
        std::string msg = spool_pair_path(dir.c_str(), id, "msg"), dlv = spool_pair_path(dir.c_str(), id, "dlv");
        // The record stays locked while the program runs; program_seconds limits how long that can
        // last.
        int code = run_program(user, msg, dlv);
        std::string held_name = user->user.name;
        release_mail_user(user);
        if (code == 0) return 1;
        // Only a clean end delivers: anything else (75 is the sendmail "try again") keeps the recipient.
        if (code == RUN_TIMED_OUT)
            smtp_log(SMTP_LOG_FAILURE, delivery_message(44), held_name.c_str(), delivery_options().program_seconds);
        else
            smtp_log(SMTP_LOG_FAILURE, delivery_message(43), held_name.c_str(), code);
        return 0;
    }
    case MAIL_USER_MAILBOX:
    // The record passes to deliver_to_mailbox, which releases it.
    case MAIL_USER_DOMAIN: return deliver_to_mailbox(sender, user, id, recipient);
    default: release_mail_user(user); return 1;
    }
}

} // namespace

// A null sender becomes the empty one, so the code below can test *sender without a null check.
int deliver_local(const char* sender, const char* name, uint32_t id, const char* recipient) {
    return deliver(sender ? sender : "", name, id, recipient, 0);
}
