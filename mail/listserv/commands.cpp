// Command requests to the list server's address: one reply per request, the commands echoed with their
// answers.
#include "mail/listserv/listserv.h"
#include "mail/listserv/listserv_internal.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/os/os.h"
#include "mail/mime/rfc822.h"

#include <cstdarg>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

// Turns a mail to the list server into commands, runs them and spools a reply.
// listserv_process_commands reads the header to settle who is asking and to drop mail that must
// not be answered, opens the reply, then gives the subject and the body lines to run_line, which
// picks a handler from the words table. The handlers share one Request, holding the requester, the
// callbacks, the open reply and a password that counts only for lines after it. They get a list
// through find, give it back through release, and keep list->members in step with what
// listserv_update_member stores.
std::string format_message(uint32_t n, ...) {
    va_list args;
    va_start(args, n);
    char text[2048];
    // The format is looked up at run time, so nothing checks the arguments: callers must pass them
    // in the types and order the text expects, strings as c_str(). Text beyond 2047 characters is
    // cut.
    vsnprintf(text, sizeof text, main_message(n), args);
    va_end(args);
    return text;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Returns false only when the input ends before a byte is read. A blank line returns true with an
// empty text, which is how the header loop meets the end of the header. The rest of an overlong
// line is read and dropped, so it never turns up as a line of its own.
bool listserv_read_line(BufferedFile* f, std::string* line, size_t max) {
    line->clear();
    int c = file_getc(f);
    if (c < 0) return false;
    while (c >= 0 && c != '\n') {
        // Gathers up to max + 1 bytes, leaving room for a CR after a full line: with max 5,
        // "hello\r\n" gathers six bytes, loses the CR and stays "hello", while "hello!" is cut to
        // "hello" below.
        if (line->size() < max + 1) line->push_back(char(c));
        c = file_getc(f);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > max) line->resize(max);
    return true;
}

namespace {

std::string trimmed_value(const std::string& line, size_t from) {
    size_t a = line.find_first_not_of(" \t", from);
    if (a == std::string::npos) return "";
    // This search needs no test of its own: a nonblank character was found at a, so b is at least
    // a.
    size_t b = line.find_last_not_of(" \t");
    return line.substr(a, b - a + 1);
}

} // namespace

// Judges one header line. Any Auto-Submitted value except "no" marks the mail as automatic, while
// Precedence does so only for the three values listed.
bool listserv_automatic_header(const std::string& line) {
    if (starts_with_nocase(line, "Auto-Submitted:")) {
        // 15 is the length of "Auto-Submitted:", as 11 below is that of "Precedence:"; change the
        // number with the text.
        std::string v = trimmed_value(line, 15);
        // Cuts off parameters and comments, so "no; x=1" and "no (typed)" both still compare as
        // "no".
        size_t semi = v.find_first_of(" \t;(");
        if (semi != std::string::npos) v.resize(semi);
        return strcasecmp(v.c_str(), "no") != 0;
    }
    if (starts_with_nocase(line, "Precedence:")) {
        std::string v = trimmed_value(line, 11);
        return strcasecmp(v.c_str(), "bulk") == 0 || strcasecmp(v.c_str(), "list") == 0 ||
               strcasecmp(v.c_str(), "junk") == 0;
    }
    return false;
}

// An empty address counts as a daemon, since there is nobody to answer. Without an '@' the whole
// text is taken as the local part.
bool listserv_daemon_address(const std::string& address) {
    if (address.empty()) return true;
    size_t at = address.find('@');
    std::string local = address.substr(0, at);
    return strcasecmp(local.c_str(), "mailer-daemon") == 0;
}

namespace {

enum Action { SUBSCRIBE, UNSUBSCRIBE, LIST, HELP, CONFIRM, PASSWORD, USERS, DIGEST, UNDIGEST };

struct Word {
    const char* word;
    Action action;
};
// run_line compares these as prefixes and takes the first match; no word here begins another, so
// the order is free until one is added that does. The trailing blank makes a command need a
// separator, so "subscribe" alone is no command. "list", "index" and "help" have none and also
// match longer words, such as "listing".
const Word words[] = {
    {"add ", SUBSCRIBE},   {"subscribe ", SUBSCRIBE}, {"join ", SUBSCRIBE},        {"get ", SUBSCRIBE},
    {"leave ", UNSUBSCRIBE}, {"unjoin ", UNSUBSCRIBE}, {"unsubscribe ", UNSUBSCRIBE}, {"drop ", UNSUBSCRIBE},
    {"list", LIST},        {"index", LIST},           {"help", HELP},              {"confirm ", CONFIRM},
    {"password ", PASSWORD}, {"users ", USERS},       {"remove ", UNSUBSCRIBE},   {"digest ", DIGEST},
    {"undigest ", UNDIGEST},
};

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            i++;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            i++;
        // Trailing blanks leave start at the end of the text, and this test keeps them from adding
        // an empty word.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool same_text(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Exact and in constant time for texts of one length.
bool same_secret(const std::string& a, const std::string& b) {
    // The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both
    // texts.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Matches without regard to case. The pointer leads into list->members, so adding or erasing a
// member makes it invalid.
MailingListMember* find_member(MailingList* list, const std::string& address) {
    for (MailingListMember& m : list->members)
        if (same_text(m.text2, address)) return &m;
    return nullptr;
}

// The state of one request message. The C strings are borrowed from the caller and must outlive
// it. log, find, release and print may be null and are tested before use.
struct Request {
    const char* server_name = "";
    const char* domain = "";
    std::string suffix;
    const char* spool_dir = "";
    uint32_t log_level = 0;
    SpoolQueueCallback queue = nullptr;
    SpoolIdCallback next_id = nullptr;
    ListPrintCallback print = nullptr;
    ListLogCallback log = nullptr;
    ListFindCallback find = nullptr;
    ListReleaseCallback release = nullptr;
    void* extra = nullptr;
    std::string requester;
    std::string password;
    bool password_given = false;
    BufferedFile* reply = nullptr;
    uint32_t reply_id = 0;

    template <class... A> void log_text(uint32_t n, A... args) {
        if (log) log(log_level, main_message(n), args...);
    }
    template <class... A> void answer(uint32_t n, A... args) {
        // The finished text goes in as an argument of "%s", so a percent sign from a list name or
        // address is not read as a format again.
        spool_text_printf(reply, "%s\r\n", format_message(n, args...).c_str());
    }
};

// Builds an entry that is active at once, with flags taken from the list's options for newcomers.
// subscribe uses it for additions by an administrator, and confirm borrows only its flags.
MailingListMember new_member(const MailingList* list, const std::string& address, uint32_t now) {
    MailingListMember m;
    m.set_subscribed(now);
    m.set_last_confirmed(now);
    uint8_t flags = 0;
    if (list->list_options() & LIST_NEW_MAY_POST) flags |= MEMBER_MAY_POST;
    if (list->list_options() & LIST_NEW_RECEIVE) flags |= MEMBER_RECEIVES;
    if (list->list_options2() & LIST2_NEW_DIGEST) flags |= MEMBER_DIGEST;
    m.set_member_flags(flags);
    m.text2 = address;
    return m;
}

// Copies a file named by the list into an open text; false when it cannot be opened.
bool copy_named_file(const std::string& name, BufferedFile* out) {
    if (name.empty()) return false;
    BufferedFile* f = file_open(name.c_str(), "rb");
    if (!f) return false;
    spool_text_copy(f, out, SPOOL_SOURCE_PLAIN);
    file_close(f);
    return true;
}

// Does nothing when the list names no owner or the message cannot be begun; the command itself has
// been carried out by then and is not undone.
void owner_notice(Request& r, MailingList* list, const std::string& subject, const std::string& text) {
    const std::string& owner = list->lines[LIST_TEXT_OWNER];
    if (owner.empty()) return;
    BufferedFile* f = nullptr;
    uint32_t id = listserv_begin_message(owner.c_str(), &f, subject.c_str(), r.spool_dir, r.server_name, r.domain,
                                         r.next_id);
    if (!id) return;
    spool_text_printf(f, "%s\r\n", text.c_str());
    spool_write_envelope(owner.c_str(), list, f, id, r.spool_dir, r.server_name, r.domain, r.queue, r.extra);
}

void send_message(Request& r, MailingList* list, const std::string& to, const std::string& subject,
                  const std::string& text, const std::string& file) {
    BufferedFile* f = nullptr;
    uint32_t id =
        listserv_begin_message(to.c_str(), &f, subject.c_str(), r.spool_dir, r.server_name, r.domain, r.next_id);
    if (!id) return;
    // The list's own file takes precedence; the text given is used when no file is named or it
    // cannot be opened.
    if (file.empty() || !copy_named_file(file, f)) spool_text_printf(f, "%s\r\n", text.c_str());
    spool_write_envelope(to.c_str(), list, f, id, r.spool_dir, r.server_name, r.domain, r.queue, r.extra);
}

bool is_administrator(const Request& r, const MailingList* list) {
    // All conditions must hold: the list allows such commands, a password line came earlier in
    // this message, the requester is extra[0] in any case of letters, and the password equals
    // extra[1] exactly. has_extra is tested before extra is indexed. The empty tests mean that a
    // list with no address or no password set has no administrator.
    return (list->list_options2() & LIST2_ADMIN_COMMANDS) && r.password_given && list->has_extra() &&
           !list->extra[0].empty() && same_text(r.requester, list->extra[0]) && !list->extra[1].empty() &&
           same_secret(r.password, list->extra[1]);
}

// A self-subscription: the entry waits, without posting or receiving, for the confirmation that only
// the address's own mailbox can give.
void subscribe_self(Request& r, MailingList* list, const std::string& name) {
    if (!(list->list_options2() & LIST2_OPEN_SUBSCRIPTION)) return r.answer(MSG_LS_CLOSED, name.c_str());
    // Finds waiting entries as well as active ones, so asking again before confirming gets this
    // answer and no new code.
    if (find_member(list, r.requester)) return r.answer(MSG_LS_MEMBER_ALREADY, name.c_str());
    uint32_t now = uint32_t(clock_now());
    MailingListMember m;
    m.set_subscribed(now);
    m.set_confirm_code(listserv_new_code());
    m.set_confirm_expiry(now + LISTSERV_CODE_SECONDS);
    // Sets a request bit and nothing else; confirm later replaces the flags and clears the
    // MEMBER_REQUESTS bits.
    m.set_member_flags(uint8_t(1u << MEMBER_REQUESTS_SHIFT));
    m.text2 = r.requester;
    // The last argument selects the change: 1 adds, 0 removes and 2 rewrites an entry. When
    // adding, a result of 2 is answered as already a member and 0 as refused, so 2 has to be told
    // apart from other nonzero results.
    int added = listserv_update_member(list, &m, 1);
    if (added == 2) return r.answer(MSG_LS_MEMBER_ALREADY, name.c_str());
    if (!added) return r.answer(MSG_LS_NOT_PERMITTED);
    // Kept in memory too: a second "subscribe" of the same request finds it.
    list->members.push_back(m);
    // The reply goes to the address itself and carries the request: a stranger who names somebody
    // else's address sends that address this one mail and nothing more.
    r.answer(MSG_LS_JOIN_TEXT, r.requester.c_str(), listserv_list_name(list).c_str(), r.server_name, r.suffix.c_str(),
             listserv_list_name(list).c_str(), m.confirm_code());
    r.log_text(MSG_LS_PENDING_LOG, r.requester.c_str(), name.c_str());
}

void subscribe(Request& r, const std::vector<std::string>& args) {
    if (args.empty()) return;
    // The list name is the last word. "subscribe news" is one word and concerns the requester,
    // while with an address in front, args[0] is the person to add and the requester must be the
    // administrator.
    const std::string& name = args.back();
    bool self = args.size() == 1;
    std::string address = self ? r.requester : args[0];
    MailingList* list = r.find ? r.find(name.c_str()) : nullptr;
    if (!list) return r.answer(MSG_LS_SUBSCRIBE_NO_LIST, name.c_str());
    // The branches below all run on to the release at the end. An early return among them would
    // keep the list from being given back.
    if (self) {
        subscribe_self(r, list, name);
    } else if (!is_administrator(r, list)) {
        r.answer(MSG_LS_NOT_PERMITTED);
        r.log_text(MSG_LS_ADD_REFUSED_LOG, r.requester.c_str(), name.c_str());
    } else if (find_member(list, address)) {
        r.answer(MSG_LS_ADD_MEMBER_ALREADY, address.c_str(), name.c_str());
        r.log_text(MSG_LS_ADD_MEMBER_ALREADY, address.c_str(), name.c_str());
    } else {
        MailingListMember m = new_member(list, address, uint32_t(clock_now()));
        int added = listserv_update_member(list, &m, 1);
        if (added == 2) {
            r.answer(MSG_LS_ADD_MEMBER_ALREADY, address.c_str(), name.c_str());
        } else if (added) {
            // Added in memory only after the stored change succeeded, so later lines of the same
            // message see the new member and a refused one leaves no trace.
            list->members.push_back(m);
            send_message(r, list, address, format_message(MSG_LS_ADDED_SUBJECT, name.c_str()),
                         format_message(MSG_LS_ADDED_TEXT, name.c_str()), list->lines[LIST_TEXT_WELCOME]);
            r.log_text(MSG_LS_SUBSCRIBED, address.c_str(), name.c_str());
            r.answer(MSG_LS_SUBSCRIBED, address.c_str(), name.c_str());
            spool_text_printf(r.reply, "\r\n");
            owner_notice(r, list, format_message(MSG_LS_JOINED_SUBJECT, name.c_str()),
                         format_message(MSG_LS_JOINED_TEXT, address.c_str(), name.c_str()));
        } else {
            r.answer(MSG_LS_NOT_PERMITTED);
        }
    }
    if (r.release) r.release(list);
}

void remove_from_memory(MailingList* list, const std::string& address) {
    for (size_t i = 0; i < list->members.size(); i++)
        if (same_text(list->members[i].text2, address)) {
            // Erasing shifts the later entries and invalidates pointers from find_member, so the
            // loop stops here and unsubscribe does not use m again after this call.
            list->members.erase(list->members.begin() + long(i));
            return;
        }
}

void unsubscribe(Request& r, const std::vector<std::string>& args) {
    if (args.empty()) return;
    const std::string& name = args.back();
    bool self = args.size() == 1;
    std::string address = self ? r.requester : args[0];
    MailingList* list = r.find ? r.find(name.c_str()) : nullptr;
    if (!list) return r.answer(MSG_LS_LEAVE_NO_LIST, name.c_str());
    MailingListMember* m = find_member(list, address);
    if (self) {
        // A missing entry and a removal that was not stored get the same answer. The copy in
        // memory is erased only once the removal is stored.
        if (m && listserv_update_member(list, m, 0)) {
            remove_from_memory(list, address);
            r.log_text(MSG_LS_LEFT_LOG, address.c_str(), name.c_str());
            r.answer(MSG_LS_LEFT, name.c_str());
            owner_notice(r, list, format_message(MSG_LS_LEFT_SUBJECT, name.c_str()),
                         format_message(MSG_LS_LEFT_TEXT, address.c_str(), name.c_str()));
        } else {
            r.answer(MSG_LS_NOT_MEMBER, name.c_str());
        }
    } else if (!is_administrator(r, list)) {
        r.answer(MSG_LS_NOT_PERMITTED);
        r.log_text(MSG_LS_REMOVE_REFUSED_LOG, r.requester.c_str(), name.c_str());
    } else if (m && listserv_update_member(list, m, 0)) {
        remove_from_memory(list, address);
        r.log_text(MSG_LS_LEFT_LOG, address.c_str(), name.c_str());
        r.answer(MSG_LS_REMOVED, address.c_str(), name.c_str());
        owner_notice(r, list, format_message(MSG_LS_LEFT_SUBJECT, name.c_str()),
                     format_message(MSG_LS_REMOVED_OWNER, address.c_str(), name.c_str()));
        send_message(r, list, address, format_message(MSG_LS_REMOVED_SUBJECT, name.c_str()),
                     format_message(MSG_LS_REMOVED_TEXT, name.c_str()), "");
    } else {
        r.answer(MSG_LS_REMOVE_NOT_MEMBER, address.c_str(), name.c_str());
        r.log_text(MSG_LS_REMOVE_NOT_MEMBER, address.c_str(), name.c_str());
    }
    if (r.release) r.release(list);
}

// Takes the list name first and the code second, as in "confirm news 12345", unlike subscribe,
// where the name comes last. The requester must already have an entry, either waiting or active.
void confirm(Request& r, const std::vector<std::string>& args) {
    if (args.size() < 2) return r.answer(MSG_LS_CONFIRM_USAGE);
    const std::string& name = args[0];
    MailingList* list = r.find ? r.find(name.c_str()) : nullptr;
    if (!list) return r.answer(MSG_LS_CONFIRM_NO_LIST, name.c_str());
    MailingListMember* m = find_member(list, r.requester);
    char* end = nullptr;
    unsigned long code = strtoul(args[1].c_str(), &end, 10);
    if (!m) {
        r.answer(MSG_LS_CONFIRM_NOT_MEMBER, name.c_str());
    } else if (m->confirm_code() != 0 && end && !*end && code == m->confirm_code()) {
        // Asked before the flags and the code are changed, since it judges the entry as it stands.
        // An active member who confirms only has the code cleared and the confirmation time
        // renewed, without welcome or owner notice.
        bool joining = listserv_member_pending(*m);
        uint32_t now = uint32_t(clock_now());
        if (joining) {
            // The subscription takes effect now, with the flags the list gives new members.
            MailingListMember fresh = new_member(list, m->text2, now);
            m->set_member_flags(fresh.member_flags());
            m->set_subscribed(now);
        }
        m->set_member_flags(uint8_t(m->member_flags() & ~MEMBER_REQUESTS));
        m->set_confirm_code(0);
        m->set_last_confirmed(now);
        listserv_update_member(list, m, 2);
        r.log_text(MSG_LS_CONFIRMED_LOG, r.requester.c_str(), name.c_str());
        r.answer(MSG_LS_CONFIRMED, name.c_str());
        if (joining) {
            // The built-in welcome is used only when the list names no file; a named file that
            // cannot be opened adds nothing to the reply.
            if (!copy_named_file(list->lines[LIST_TEXT_WELCOME], r.reply) && list->lines[LIST_TEXT_WELCOME].empty())
                r.answer(MSG_LS_WELCOME, name.c_str());
            r.log_text(MSG_LS_SUBSCRIBED, r.requester.c_str(), name.c_str());
            owner_notice(r, list, format_message(MSG_LS_JOINED_SUBJECT, name.c_str()),
                         format_message(MSG_LS_JOINED_TEXT, r.requester.c_str(), name.c_str()));
        }
    } else {
        r.log_text(MSG_LS_WRONG_CODE_LOG, r.requester.c_str(), name.c_str());
        r.answer(MSG_LS_WRONG_CODE, name.c_str());
    }
    if (r.release) r.release(list);
}

std::string local_time_text(uint32_t t) {
    time_t tt = time_t(t);
    struct tm tm;
    // Gives the server's local time, and fills the caller's struct instead of the static one that
    // localtime shares.
    localtime_r(&tt, &tm);
    char text[81];
    strftime(text, sizeof text, "%B %d %Y, %T", &tm);
    return text;
}

void users(Request& r, const std::vector<std::string>& args) {
    if (args.empty()) return;
    const std::string& name = args[0];
    MailingList* list = r.find ? r.find(name.c_str()) : nullptr;
    // An unknown list and a requester who is not its administrator get the same answer. The list
    // may therefore be null at the end, which is why the release there tests it.
    if (!list || !is_administrator(r, list)) {
        r.answer(MSG_LS_NOT_PERMITTED);
        // The list name comes before the requester here and in the log call below, the reverse of
        // the refusal logs in subscribe and unsubscribe.
        r.log_text(MSG_LS_USERS_REFUSED_LOG, name.c_str(), r.requester.c_str());
    } else {
        r.answer(MSG_LS_USERS, listserv_list_description(list).c_str());
        for (const MailingListMember& m : list->members) {
            spool_text_printf(r.reply, "%s\r\n", m.text2.c_str());
            if (!m.text1.empty()) r.answer(MSG_LS_USER_NAME, m.text1.c_str());
            // A last_post of 0 stands for a member who has never posted.
            std::string posted = m.last_post() ? local_time_text(m.last_post()) : main_message(MSG_LS_NEVER);
            r.answer(MSG_LS_USER_TIMES, local_time_text(m.subscribed()).c_str(), posted.c_str());
        }
        spool_text_printf(r.reply, "\r\n");
        r.log_text(MSG_LS_USERS_LOG, name.c_str(), r.requester.c_str());
    }
    if (list && r.release) r.release(list);
}

void digest(Request& r, const std::vector<std::string>& args, bool on) {
    if (args.empty()) return;
    const std::string& name = args[0];
    MailingList* list = r.find ? r.find(name.c_str()) : nullptr;
    // Looks for the member only when the list exists and has a digest schedule, so a null m after
    // the first test below means just that the requester is not a member.
    MailingListMember* m = list && list->digest_schedule() ? find_member(list, r.requester) : nullptr;
    if (!list || !list->digest_schedule()) {
        r.answer(MSG_LS_NO_DIGEST, name.c_str());
    } else if (!m) {
        r.answer(MSG_LS_DIGEST_NOT_MEMBER, name.c_str());
    } else if (on == bool(m->member_flags() & MEMBER_DIGEST)) {
        r.answer(on ? MSG_LS_DIGEST_ALREADY : MSG_LS_NOT_DIGEST, name.c_str());
    } else {
        m->set_member_flags(uint8_t(on ? m->member_flags() | MEMBER_DIGEST : m->member_flags() & ~MEMBER_DIGEST));
        listserv_update_member(list, m, 2);
        r.answer(on ? MSG_LS_DIGEST_ON : MSG_LS_UNDIGESTED, name.c_str());
    }
    if (list && r.release) r.release(list);
}

void help(Request& r) {
    char path[600];
    // Either failure, no path or no readable file, leads to the short built-in answer. The request
    // is logged in both cases.
    if (!config_home_path(path, sizeof path, "listserv.txt") || !copy_named_file(path, r.reply))
        r.answer(MSG_LS_NO_HELP);
    r.log_text(MSG_LS_HELP_LOG, r.requester.c_str());
}

void list_lists(Request& r) {
    r.answer(MSG_LS_LISTS);
    if (r.print) {
        // The callback writes plain lines; they reach the reply in SMTP form.
        std::string path = spool_text_path(r.spool_dir, r.reply_id, "lst");
        BufferedFile* scratch = file_open(path.c_str(), "c+b");
        if (scratch) {
            r.print(scratch);
            // Goes back to the start, because print has just written the file and the copy has to
            // begin with its first line.
            file_seek(scratch, 0, 0);
            spool_text_copy(scratch, r.reply, SPOOL_SOURCE_PLAIN);
            file_close(scratch);
            file_delete(path.c_str());
        }
    }
    r.log_text(MSG_LS_LISTS_LOG, r.requester.c_str());
}

// True when the line held a command.
bool run_line(Request& r, const std::string& line) {
    // An empty line is neither echoed nor counted as a command. Other lines are echoed even when
    // no command matches them.
    if (line.empty()) return false;
    // The password is masked in the echo, so the reply does not carry it through the mail again.
    bool is_password = starts_with_nocase(line, "password ");
    spool_text_printf(r.reply, ">> %s\r\n", is_password ? "password ********" : line.c_str());
    for (const Word& w : words) {
        if (!starts_with_nocase(line, w.word)) continue;
        std::vector<std::string> args = split_words(line.substr(strlen(w.word)));
        switch (w.action) {
        case SUBSCRIBE:
        case UNSUBSCRIBE:
            // With an address, "to" and a list name, the middle word is dropped and two remain.
            // Three words with another middle word stay as they are, and the handlers read only
            // the first and the last.
            if (args.size() == 3 && same_text(args[1], w.action == SUBSCRIBE ? "to" : "from")) args.erase(args.begin() + 1);
            // Keeps the first and the last word: an address, "Ann", "Lee" and "news" become the
            // address and "news", so a person's name may stand between them.
            if (args.size() > 3) args.erase(args.begin() + 1, args.end() - 1);
            w.action == SUBSCRIBE ? subscribe(r, args) : unsubscribe(r, args);
            break;
        case LIST:
            list_lists(r);
            break;
        case HELP:
            help(r);
            break;
        case CONFIRM:
            confirm(r, args);
            break;
        case PASSWORD:
            // Only stored here, and a later password line replaces it. The answer is the same for
            // a right or wrong one, since the check is made by is_administrator against the list
            // each command names.
            r.password = args.empty() ? "" : args[0];
            r.password_given = true;
            r.answer(MSG_LS_PASSWORD);
            break;
        case USERS:
            users(r, args);
            break;
        case DIGEST:
            digest(r, args, true);
            break;
        case UNDIGEST:
            digest(r, args, false);
            break;
        }
        return true;
    }
    return false;
}

} // namespace

void listserv_process_commands(const char* sender, BufferedFile* request, const char* server_name, const char* domain,
                               const char* spool_dir, uint32_t log_level, int help_flag, SpoolQueueCallback queue,
                               SpoolIdCallback next_id, ListPrintCallback print, ListLogCallback log,
                               ListFindCallback find, ListReleaseCallback release, void* extra) {
    Request r;
    r.server_name = server_name ? server_name : "";
    r.domain = domain ? domain : "";
    r.suffix = spool_address_suffix(domain);
    r.spool_dir = spool_dir;
    r.log_level = log_level;
    r.queue = queue;
    r.next_id = next_id;
    r.print = print;
    r.log = log;
    r.find = find;
    r.release = release;
    r.extra = extra;
    // An empty sender ends the request here, while a null one goes on and relies on the From
    // header for an address.
    if (sender && !*sender) return r.log_text(MSG_LS_EMPTY_SENDER);
    if (!request || file_seek(request, 0, 0) < 0) return;
    r.requester = sender ? sender : "";
    // The server's own address, in lower case because the X-Listserv line is lowered before the
    // search.
    std::string own = std::string(r.server_name) + r.suffix;
    for (char& c : own)
        c = char(tolower(static_cast<unsigned char>(c)));
    std::string line, subject;
    bool from_taken = false, automatic = false;
    // Stops after the blank line that ends the header, leaving the file at the first body line,
    // where the command loop goes on.
    while (listserv_read_line(request, &line, LISTSERV_LINE_MAX) && !line.empty()) {
        // The first From line that yields an address replaces the sender; one that yields none
        // leaves the way open for a later one.
        if (!from_taken && starts_with_nocase(line, "From: ")) {
            std::string a = line.substr(6);
            rfc822_first_address(a);
            if (!a.empty()) {
                r.requester = a;
                from_taken = true;
            }
        } else if (starts_with_nocase(line, "Subject: ")) {
            subject = line.substr(9);
        } else if (starts_with_nocase(line, "Mailing-list:")) {
            return r.log_text(MSG_LS_LIST_MAIL);
        } else if (starts_with_nocase(line, "X-Listserv:")) {
            std::string lower = line;
            for (char& c : lower)
                c = char(tolower(static_cast<unsigned char>(c)));
            if (lower.find(own) != std::string::npos) return r.log_text(MSG_LS_OWN_REPLY);
        } else if (listserv_automatic_header(line)) {
            // Only noted, not acted on, because the From line may still follow and the log entry
            // names the requester.
            automatic = true;
        }
    }
    if (r.requester.empty()) return r.log_text(MSG_LS_NO_REPLY_ADDRESS);
    // Nothing answers a machine: an auto-responder or a bounce answered would answer back.
    if (automatic || listserv_daemon_address(r.requester)) return r.log_text(MSG_LS_AUTOMATIC, r.requester.c_str());
    r.log_text(MSG_LS_REQUEST_FROM, r.requester.c_str());

    // An id of 0 means that none could be had; no file is opened then and the request ends with a
    // log entry.
    r.reply_id = next_id ? next_id(spool_dir) : 0;
    std::string text_path = spool_text_path(spool_dir, r.reply_id, "msg");
    r.reply = r.reply_id ? file_open(text_path.c_str(), "n+bCs") : nullptr;
    if (!r.reply) {
        if (log) log(log_level, main_message(MSG_LS_NO_REPLY_FILE), r.requester.c_str(), spool_dir);
        return;
    }
    write_date_and_message_id(r.reply, r.reply_id, r.suffix.c_str());
    // Must be written before any command runs, since the handlers append to this same file.
    // X-Listserv holds the address that the header loop looks for, so a reply that comes back here
    // is dropped, and Auto-Submitted tells other programs not to answer it.
    spool_text_printf(r.reply,
                      "From: %s <%s%s>\r\nTo: %s\r\nSubject: %s\r\nX-Listserv: %s%s\r\nAuto-Submitted: auto-replied\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n",
                      main_message(MSG_LS_DISPLAY_NAME), server_name, r.suffix.c_str(), r.requester.c_str(),
                      main_message(MSG_LS_REPLY_SUBJECT), server_name, r.suffix.c_str());
    bool any = false;
    // The subject is run first, as a command line like those of the body, so a password given
    // there holds for the body.
    if (!subject.empty()) any = run_line(r, subject);
    while (listserv_read_line(request, &line, LISTSERV_LINE_MAX))
        any = run_line(r, line) || any;
    // help_flag adds the help text when neither the subject nor the body held a command.
    if (!any && help_flag) help(r);
    // Comes last, once all answers are in the reply. It passes no list, because one message may
    // name several.
    spool_write_envelope(r.requester.c_str(), nullptr, r.reply, r.reply_id, spool_dir, server_name, domain, queue, extra);
}
