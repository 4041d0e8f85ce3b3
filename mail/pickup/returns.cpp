// Returning a fetched message to its sender: a multipart/mixed reply with an explanation and the
// message, queued in the file queue for the sender's address through the account.
#include "mail/pickup/dispatch.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mail/gateway/gate.h"
#include "mail/pickup/classify.h"
#include "mail/pickup/store.h"
#include "mail/smtp/account_fields.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

namespace {

enum : uint32_t { RETURN_QUEUE_FLAGS = 0x2902A }; // its receipt copy keeps the text over a queue flush

// The search runs through the whole list instead of stopping at a match, and gives null when the
// field is absent. Names are compared with their colon, so a caller passes "precedence:".
const char* field_value(const HeaderList& list, const char* name) {
    const char* found = nullptr;
    for (const HeaderField* f = list.first; f; f = f->next) // newest first: the last one seen is the first
        if (strcasecmp(f->name, name) == 0) found = f->value;
    return found;
}

// Null reads as empty, so an absent field needs no check by the caller. " Bulk\r\n" becomes
// "bulk".
std::string trimmed_lower(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && strchr(" \t\r\n", s.back()))
        s.pop_back();
    size_t b = s.find_first_not_of(" \t");
    s = b == std::string::npos ? "" : s.substr(b);
    for (char& ch : s)
        ch = char(tolower((unsigned char)ch));
    return s;
}

// Why no return goes to this sender, or null when one may.
const char* no_return_reason(const IncomingClassification& c, const std::string& reply) {
    if (reply.empty()) return "no plain reply address";
    std::string local = trimmed_lower(reply.substr(0, reply.find('@')).c_str());
    if (local == "mailer-daemon") return "a mailer daemon";
    std::string auto_submitted = trimmed_lower(field_value(c.headers, "auto-submitted:"));
    // Only the start of the value is compared, so "no" followed by a comment or parameter still
    // lets the return go out.
    if (!auto_submitted.empty() && auto_submitted.rfind("no", 0) != 0) return "automatic mail";
    std::string precedence = trimmed_lower(field_value(c.headers, "precedence:"));
    if (precedence == "bulk" || precedence == "list" || precedence == "junk") return "bulk or list mail";
    std::string return_path = trimmed_lower(field_value(c.headers, "return-path:"));
    // An absent Return-Path gives an empty string here, so only an explicit "<>" stops the return.
    if (return_path == "<>") return "a null sender";
    return nullptr;
}

bool write_text(BufferedFile* f, const std::string& s) {
    return file_write(s.data(), 1, s.size(), f) == s.size();
}

} // namespace

// One bit, by index in g_config.accounts, for the account that sends for this one's group; 0 when
// there is none. A group is a run of neighbouring accounts with the same user and domain, so equal
// accounts with another between them are not joined.
uint32_t reply_account_mask(const MailAccount* account) {
    const std::vector<MailAccount>& all = g_config.accounts;
    // The index comes from the pointer itself, so account must be an element of g_config.accounts
    // and not a copy.
    ptrdiff_t i = account - all.data();
    if (i < 0 || size_t(i) >= all.size()) return 0;
    // An account that is itself a sender wins over earlier ones in its group. The mask has 32
    // bits, and a shift by 32 or more would be undefined, so later accounts give 0.
    if (account->group_sender()) return i < 32 ? 1u << i : 0;
    auto same = [&](size_t a, size_t b) {
        return strcasecmp(all[a].from_user(), all[b].from_user()) == 0 && strcasecmp(all[a].domain(), all[b].domain()) == 0;
    };
    // Backing up to the start of the run makes the answer the first sender in configuration order:
    // with accounts 1 to 3 alike and only 3 sending, asking for 1 or 2 gives 1 << 3 = 8.
    size_t start = size_t(i);
    while (start > 0 && same(start - 1, size_t(i)))
        start--;
    for (size_t k = start; k < all.size() && same(k, size_t(i)); k++)
        if (all[k].group_sender()) return k < 32 ? 1u << k : 0;
    return 0;
}

// A refused sender leaves c->result alone, while a reply that cannot be written sets RESULT_KEEP
// so that the message stays in its store.
void return_email_to_sender(IncomingClassification* c, BufferedFile* file, const MailAccount* account) {
    // Only to a plain address, and never to mail that answers itself: two systems returning each
    // other's mail would otherwise never stop.
    std::string reply = gateway_bare_recipient(c->reply_address);
    // This tests the address as it came; one that is present but has no plain form goes on to
    // no_return_reason and is logged with its reason.
    if (c->reply_address.empty()) {
        log_write(LOG_MAJOR, "%s", main_message(579));
        return;
    }
    if (const char* why = no_return_reason(*c, reply)) {
        log_write(LOG_MAJOR, main_message(763), c->reply_address.c_str(), why);
        return;
    }
    std::string path;
    BufferedFile* out = pickup_temp_message(path, path_with_separator(g_config.work_dir()));
    if (!out) {
        c->result |= RESULT_KEEP;
        return;
    }
    std::string local = account->from_user();
    if (local.empty()) {
        std::string to = gateway_bare_recipient(c->to);
        local = to.substr(0, to.find('@'));
    }
    std::string domain = account->domain();
    MailAccountTransport t = mail_account_transport(account);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char date[80];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
    char boundary[80];
    // "=_" cannot occur in quoted-printable or base64 text, so a body so encoded cannot contain
    // the boundary. The last number counts hundredths of a second.
    snprintf(boundary, sizeof boundary, "=_%lu.%lu.%lu_=", (unsigned long)now, (unsigned long)next_sequence(),
             (unsigned long)(clock_monotonic_ns() / 10000000));
    std::string head;
    // The UUCP envelope line has to be the very first line, ahead of the header.
    if (account->transport_type() == 1)
        head += "From " + local + "@" + domain + " remote " + mail_account_text(t.uucp_system(), t.uucp_system_size) + "\n";
    head += "From: Corvane <" + local + "@" + domain + ">\nTo: " + reply + "\n";
    // The Auto-Submitted field marks the reply as automatic; no_return_reason would itself refuse
    // to answer it. The boundary needs its quotes because it contains "=".
    head += std::string("Subject: ") + main_message(264) + "\nX-Mailer: Corvane 2.26\nDate: " + date +
            "\nAuto-Submitted: auto-replied\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" +
            boundary + "\"\n\n\n";
    head += std::string("--") + boundary + "\nContent-Type: text/plain\n\n";
    // From here ok holds the first failure: later writes are skipped and the cleanup happens in
    // one place.
    bool ok = write_text(out, head);
    // The explanation: the deciding rule's file, else the standard text.
    const RuleList* rule = c->rule;
    // Stays null when there is no rule, its line is empty, or the path does not expand or open;
    // each case ends in the standard text.
    BufferedFile* explanation = nullptr;
    if (rule && !rule->line.empty()) {
        char name[512];
        snprintf(name, sizeof name, "%s", rule->line.c_str());
        if (expand_path(name, sizeof name)) explanation = file_open(name, "rb");
    }
    if (explanation) {
        ok = ok && file_copy_rest(explanation, out) >= 0;
        file_close(explanation);
    } else {
        ok = ok && write_text(out, main_message(265));
    }
    ok = ok && write_text(out, std::string("\n\n--") + boundary + "\nContent-Type: message/rfc822\n\n");
    // The message in whole lines; one with an FTN header from its text on, without kludge lines.
    bool ftn = c->kind & CLASS_FTN_HEADER;
    // Earlier reading may have left the position anywhere, so it is set explicitly.
    file_seek(file, ftn ? 190 : 0, 0);
    bool short_return = rule && (rule->list_options() & 0x01);
    // The message's header passes without a limit. Each empty line then sets 9, each written line
    // takes one off, and at 0 lines are dropped until the next empty one: of 15 lines after an
    // empty line, 1 to 9 remain.
    int left = -1; // lines still allowed after the last empty one; -1 no limit yet
    std::string line;
    bool first = true;
    while (ok && pickup_read_line(file, line, size_t(1) << 30)) {
        if (ftn && !line.empty() && line[0] == '\x01') continue;
        // A mailbox's or spool's "From " envelope line is not part of the message.
        bool envelope = first && !ftn && line.rfind("From ", 0) == 0;
        // Cleared before the skip, so a body line such as "From here on" is never taken for an
        // envelope.
        first = false;
        if (envelope) continue;
        std::string text = line;
        // Every line goes out with a bare newline, whatever ending it had, and a last line without
        // one gains it.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == 0))
            text.pop_back();
        if (short_return) {
            if (text.empty()) {
                left = 9;
            } else if (left == 0) {
                continue;
            } else if (left > 0) {
                left--;
            }
        }
        ok = write_text(out, text + "\n");
    }
    ok = ok && write_text(out, std::string("--") + boundary + "--\n\n");
    if (!ok || file_close(out) != 0) {
        // With ok still true it was the close that failed, so the file must not be closed a second
        // time.
        if (ok) out = nullptr;
        if (out) file_close(out);
        file_delete(path.c_str());
        c->result |= RESULT_KEEP;
        return;
    }
    // Queued for the reply address through this account.
    uint8_t record[MailDestinationBody::FIXED] = {};
    // The record is zeroed and at most one byte less than the name field is copied, which keeps
    // the name terminated.
    memcpy(record + MailDestinationBody::name_at, reply.data(), std::min<size_t>(reply.size(), MAIL_DESTINATION_NAME - 1));
    NodeMailSettings s{record + MailDestinationBody::settings_at};
    s.set_address(reply.c_str());
    std::string subject = std::string(main_message(264)).substr(0, NodeMailSettings::subject_tag_size - 1);
    s.set_subject_tag(subject.c_str());
    ptrdiff_t index = account - g_config.accounts.data();
    s.set_account_mask(index >= 0 && index < 32 ? 1u << index : 0);
    // The lock is held from finding the entry until the envelope record is appended, so the two
    // steps stay together.
    queue_lock();
    QueueEntry* entry = queue_entry_for_mail_address(record);
    QueueEntry* queued = entry ? queue_files(entry, path.c_str(), nullptr, RETURN_QUEUE_FLAGS) : nullptr;
    if (queued) {
        std::vector<uint8_t> body(ThreeStringsBody::FIXED, 0);
        for (const std::string* text : {&local, &domain, &reply}) {
            body.insert(body.end(), text->begin(), text->end());
            body.push_back(0);
        }
        queue_tq_append(queued, QREC_THREE_STRINGS, body.data(), body.size());
    }
    queue_unlock();
    // Without a queue record nothing refers to the temporary file any more.
    if (!queued) file_delete(path.c_str());
}
