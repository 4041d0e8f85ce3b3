// Postings to a list: the poster's rights, rejections and moderation, the copy to the members with the
// list's headers, the monthly archive and the digest files; and the digest itself.
#include "mail/listserv/listserv.h"
#include "mail/listserv/listserv_internal.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mail/mime/rfc822.h"

#include <cstring>
#include <strings.h>

namespace {

bool same_text(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The result points into list->members, so it holds only while that vector is not resized. The
// first match wins. An empty address finds nobody, so a posting without a usable address cannot
// match a member whose address is empty.
MailingListMember* find_member(MailingList* list, const std::string& address) {
    if (address.empty()) return nullptr;
    for (MailingListMember& m : list->members)
        if (same_text(m.text2, address)) return &m;
    return nullptr;
}

std::string first_address(const std::string& text) {
    std::string a = text;
    rfc822_first_address(a);
    return a;
}

void remove_pair(const char* spool_dir, uint32_t id) {
    file_delete(spool_text_path(spool_dir, id, "msg").c_str());
    file_delete(spool_text_path(spool_dir, id, "dlv").c_str());
}

// The envelope of a pair whose text is complete: sender line, then one line per recipient.
bool write_envelope(const char* spool_dir, uint32_t id, const std::string& sender,
                    const std::vector<std::string>& recipients) {
    std::string path = spool_text_path(spool_dir, id, "dlv");
    BufferedFile* f = file_open(path.c_str(), "n+bCs");
    if (!f) return false;
    // The order of the operands matters here and in the loop: with ok on the right, the remaining
    // lines are still written after a failure, and the failure is kept. Data still in the buffer
    // may fail only at the close, so its result counts too.
    bool ok = file_printf(f, "%s\n", sender.c_str());
    for (const std::string& r : recipients)
        ok = file_printf(f, "%s\n", r.c_str()) && ok;
    ok = file_close(f) == 0 && ok;
    if (!ok) file_delete(path.c_str());
    return ok;
}

int source_form(uint32_t flags) {
    return flags & LISTSERV_POST_SMTP_FORM ? SPOOL_SOURCE_SMTP : SPOOL_SOURCE_PLAIN;
}

// A returned message with the posting attached, sent with an empty envelope sender so that two list
// servers can never answer each other's rejections.
void return_posting(MailingList* list, BufferedFile* posting, const char* spool_dir, const char* domain,
                    SpoolIdCallback next_id, SpoolQueueCallback queue, void* extra, uint32_t flags,
                    const std::string& to, const std::vector<std::string>& recipients, const std::string& subject,
                    const std::string& text) {
    std::string separator, closing;
    BufferedFile* f = nullptr;
    uint32_t id = mail_return_with_original(to.c_str(), listserv_list_name(list).c_str(), domain, subject.c_str(),
                                            &separator, &closing, &f, spool_dir, next_id);
    if (!id) return;
    spool_text_printf(f, "%s\r\n\r\n%s", text.c_str(), separator.c_str());
    // The envelope is tried only after the text was copied whole. Queueing comes last, so the
    // callback is told of a pair only when both its files are complete; on a failure both are
    // deleted.
    if (!mail_copy_with_trailer(posting, f, closing, source_form(flags)) ||
        !write_envelope(spool_dir, id, "", recipients)) {
        remove_pair(spool_dir, id);
        return;
    }
    if (queue) queue(id, list, extra);
}

// Gives one file per month of local time: a configured text of "arch" becomes "arch2026.12" in
// December 2026. The tail is joined without a separator, so a text that names a directory must end
// in a slash.
std::string archive_path(const MailingList* list, time_t now) {
    struct tm tm;
    localtime_r(&now, &tm);
    char tail[32];
    snprintf(tail, sizeof tail, "%i.%02i", tm.tm_year + 1900, tm.tm_mon + 1);
    return list->lines[LIST_TEXT_ARCHIVE] + tail;
}

const char* const separator_line = "\n\n====================\n\n";

} // namespace

// Returns 2 when the posting was rejected or passed to the moderator, 1 for a delivery report with
// no address to go to, and 0 otherwise, which includes a dropped loop and a spool file that could
// not be opened. The order of the steps matters: delivery reports leave before any rights are
// tested, and loops are dropped before anybody could be answered.
int listserv_distribute_post(const char* sender, MailingList* list, BufferedFile* posting, const char* spool_dir,
                             const char* domain, SpoolIdCallback next_id, SpoolQueueCallback queue, void* extra,
                             uint32_t flags) {
    if (!list || !posting) return 0;
    bool digest_sending = flags & LISTSERV_DIGEST_SENDING;
    int form = source_form(flags);
    const std::string& errors = list->lines[LIST_TEXT_ERRORS];
    std::string list_address = listserv_list_address(list, domain);

    // A delivery report goes to the error address as it is.
    if (sender && !*sender && !digest_sending) {
        // Only an empty sender marks a delivery report. A null sender means that none is known,
        // and such a posting goes on below with the address of its From line.
        if (errors.empty()) return 1;
        uint32_t id = next_id ? next_id(spool_dir) : 0;
        std::string path = spool_text_path(spool_dir, id, "msg");
        BufferedFile* f = id ? file_open(path.c_str(), "n+bCs") : nullptr;
        if (!f) return 0;
        bool ok = file_seek(posting, 0, 0) >= 0 && spool_text_copy(posting, f, form);
        ok = file_close(f) == 0 && ok;
        if (ok && write_envelope(spool_dir, id, "", {errors})) {
            if (queue) queue(id, list, extra);
        } else {
            remove_pair(spool_dir, id);
        }
        return 0;
    }

    // The header as received: lines of at most 2047 characters kept whole, continuations joined.
    file_seek(posting, 0, 0);
    std::vector<std::string> header;
    std::string line, from_address, subject_value;
    bool has_subject = false, automatic = false, looped = false;
    while (listserv_read_line(posting, &line, 1u << 20) && !line.empty()) {
        if ((line[0] == ' ' || line[0] == '\t') && !header.empty()) {
            // A folded field becomes one element with its line break inside, for example "Subject:
            // long\r\n thread", so it can be tested, replaced or written as a whole and keeps its
            // folding.
            header.back() += "\r\n" + line;
            continue;
        }
        header.push_back(line);
    }
    for (const std::string& h : header) {
        if (from_address.empty() && starts_with_nocase(h, "From:")) from_address = first_address(h.substr(5));
        if (starts_with_nocase(h, "Subject:")) {
            size_t a = h.find_first_not_of(" \t", 8);
            subject_value = a == std::string::npos ? "" : h.substr(a);
            has_subject = true;
        }
        // A posting may carry one such line for each list it went through, so they are all
        // compared. Blanks around the name and the case of its letters do not matter:
        // "Mailing-list: NEWS" stops at the list news.
        if (starts_with_nocase(h, "Mailing-list:")) {
            size_t a = h.find_first_not_of(" \t", 13);
            std::string v = a == std::string::npos ? "" : h.substr(a);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.pop_back();
            if (same_text(v, listserv_list_name(list))) looped = true;
        }
        if (listserv_automatic_header(h)) automatic = true;
    }
    // A posting that went through this list already: a list among its own members, or two lists
    // subscribed to each other, would circulate it for ever.
    if (looped && !digest_sending) {
        log_write(LOG_STEP, main_message(MSG_LS_POST_LOOP), listserv_list_name(list).c_str());
        return 0;
    }
    std::string by_from = (list->list_options2() & LIST2_POSTER_BY_FROM) ? from_address : "";

    // The poster.
    std::string poster = sender ? sender : "";
    MailingListMember* member = nullptr;
    // The envelope sender is looked up first, and the From address only if that found nobody. Each
    // lookup depends on its own option; with both off, even a subscribed poster counts as a
    // non-member.
    if ((list->list_options2() & LIST2_POSTER_BY_ENVELOPE) && sender) member = find_member(list, sender);
    if (!member && !by_from.empty()) member = find_member(list, by_from);
    if (!sender || !*sender) poster = by_from.empty() ? from_address : by_from;

    // Skipping the tests also skips what lies between them: the time of the last posting is not
    // noted and the moderator is not asked.
    bool skip_tests = digest_sending || (list->entry && extra);
    if (!skip_tests) {
        std::string description = listserv_list_description(list);
        std::string name = listserv_list_name(list);
        // Rejections answer people, never machines (and never an address that is none).
        bool answerable = !automatic && !listserv_daemon_address(poster);
        // This test comes first, so a stranger writing to a closed list is told that only members
        // may post, not that the list takes no postings. The result is 2 even when no rejection is
        // sent, and the owner gets no copy then either.
        if (!member && !(list->list_options() & LIST_NON_MEMBERS_POST)) {
            std::vector<std::string> to = {poster};
            if (!list->lines[LIST_TEXT_OWNER].empty()) to.push_back(list->lines[LIST_TEXT_OWNER]);
            if (answerable)
                return_posting(list, posting, spool_dir, domain, next_id, queue, extra, flags, poster, to,
                               format_message(MSG_LS_REJECT_SUBJECT, description.c_str()),
                               format_message(MSG_LS_REJECT_NON_MEMBER, name.c_str()));
            return 2;
        }
        bool accepts = list->list_options() & LIST_ACCEPTS_POSTINGS;
        // A member is judged by the member's own flag even on a list open to non-members, so one
        // without MEMBER_MAY_POST is refused where a stranger would pass.
        bool may = accepts && (member ? (member->member_flags() & MEMBER_MAY_POST) != 0
                                      : (list->list_options() & LIST_NON_MEMBERS_POST) != 0);
        if (!may) {
            if (answerable)
                return_posting(list, posting, spool_dir, domain, next_id, queue, extra, flags, poster, {poster},
                               format_message(MSG_LS_REJECT_SUBJECT, description.c_str()),
                               format_message(accepts ? MSG_LS_REJECT_MAY_NOT : MSG_LS_REJECT_CLOSED, name.c_str()));
            return 2;
        }
        if (member) {
            // A posting shows that the address is in use, so the count of unanswered confirmation
            // requests goes back to zero. Action 2 rewrites the member's record on file. This
            // happens before the moderator is asked, so a posting that is held counts as well.
            member->set_last_post(uint32_t(clock_now()));
            member->set_member_flags(uint8_t(member->member_flags() & ~MEMBER_REQUESTS));
            listserv_update_member(list, member, 2);
        }
        const std::string& moderator = list->lines[LIST_TEXT_MODERATOR];
        if (!moderator.empty() && !same_text(poster, moderator)) {
            return_posting(list, posting, spool_dir, domain, next_id, queue, extra, flags, moderator, {moderator},
                           format_message(MSG_LS_MODERATE_SUBJECT, description.c_str()),
                           format_message(MSG_LS_MODERATE_TEXT, name.c_str(), poster.c_str()));
            return 2;
        }
    }

    // The list's own header lines.
    const std::vector<std::string> received = header;
    std::string suffix = spool_address_suffix(domain);
    const std::string& description = listserv_list_description(list);
    // Replaces the last field of that name where it stands, continuation lines included, and
    // appends a new line if there is none.
    auto set_field = [&](const char* field, const std::string& value) {
        std::string replacement = std::string(field) + " " + value;
        for (auto it = header.rbegin(); it != header.rend(); ++it)
            if (starts_with_nocase(*it, (std::string(field) + " ").c_str())) {
                *it = replacement;
                return;
            }
        header.push_back(replacement);
    };
    std::string named = "\"" + description + "\" <" + listserv_list_name(list) + suffix + ">";
    if (list->list_options() & LIST_SET_FROM) set_field("From:", named);
    if (list->list_options() & LIST_SET_REPLY_TO) set_field("Reply-To:", listserv_list_name(list) + suffix);
    if (list->list_options() & LIST_SET_SENDER) set_field("Sender:", named);
    // This is the line that the loop test above looks for when the posting comes back. It is
    // appended and not set, so the lines of other lists stay and can stop the posting there too.
    header.push_back("Mailing-list: " + listserv_list_name(list));

    uint32_t id = next_id ? next_id(spool_dir) : 0;
    std::string text_path = spool_text_path(spool_dir, id, "msg");
    BufferedFile* out = id ? file_open(text_path.c_str(), "n+bCs") : nullptr;
    if (!out) return 0;
    bool ok = true;
    for (const std::string& h : header)
        ok = spool_text_printf(out, "%s\r\n", h.c_str()) && ok;
    ok = spool_text_printf(out, "\r\n") && ok;
    // A prologue or epilogue that is not configured or cannot be opened is left out and is no
    // failure; one that breaks off while it is copied is.
    auto copy_file = [&](const std::string& name) {
        if (name.empty()) return;
        BufferedFile* f = file_open(name.c_str(), "rb");
        if (!f) return;
        ok = spool_text_copy(f, out, SPOOL_SOURCE_PLAIN) && ok;
        file_close(f);
    };
    copy_file(list->lines[LIST_TEXT_PROLOGUE]);
    ok = spool_text_copy(posting, out, form) && ok; // the body: the header was read up to its empty line
    copy_file(list->lines[LIST_TEXT_EPILOGUE]);
    ok = file_close(out) == 0 && ok;

    std::vector<std::string> recipients;
    MailingListMember* poster_member = find_member(list, poster);
    for (const MailingListMember& m : list->members) {
        if (!(m.member_flags() & MEMBER_RECEIVES)) continue;
        // Digest members get only digests and the others only single postings, so nobody receives
        // the same text both ways.
        if (bool(m.member_flags() & MEMBER_DIGEST) != digest_sending) continue;
        if (&m == poster_member && (m.member_flags() & MEMBER_NO_OWN_COPY)) continue;
        recipients.push_back(m.text2);
    }
    // Failed deliveries return to the envelope sender: to the error address if there is one,
    // otherwise to the list, where the branch for delivery reports above ends them with result 1.
    // Having no recipients is no error; the pair is removed, and the archive and the digest files
    // are still written.
    if (ok && !recipients.empty() && write_envelope(spool_dir, id, errors.empty() ? list_address : errors, recipients)) {
        if (queue) queue(id, list, extra);
    } else {
        remove_pair(spool_dir, id);
        if (!ok) return 0;
    }
    // A digest must not reach the code below, or it would be archived and collected into the next
    // digest.
    if (digest_sending) return 0;

    time_t now = clock_now();
    if (!list->lines[LIST_TEXT_ARCHIVE].empty()) {
        BufferedFile* a = file_open(archive_path(list, now).c_str(), "ea+b");
        if (a) {
            file_printf(a, "%s", separator_line);
            file_seek(posting, 0, 0);
            spool_text_copy_plain(posting, a, form);
            file_close(a);
        }
    }
    if (list->digest_schedule()) {
        std::string base = listserv_digest_base(list, spool_dir);
        BufferedFile* d = file_open((base + ".dig").c_str(), "ea+b");
        if (d) {
            file_printf(d, "%s", separator_line);
            for (const std::string& h : received)
                if (starts_with_nocase(h, "Date:") || starts_with_nocase(h, "From:") ||
                    starts_with_nocase(h, "Reply-To:") || starts_with_nocase(h, "Subject:"))
                    file_printf(d, "%s\n", h.c_str());
            file_printf(d, "\n\n");
            file_seek(posting, 0, 0);
            std::string skip;
            // Reads past the header, of which only the chosen fields were written above, so that
            // the copy below starts with the body.
            while (listserv_read_line(posting, &skip, 1u << 20) && !skip.empty()) {
            }
            // The digest is sent through the same writer later: the body is kept unstuffed here.
            spool_text_copy_plain(posting, d, form);
            file_close(d);
        }
        BufferedFile* x = file_open((base + ".idx").c_str(), "ea+b");
        if (x) {
            file_printf(x, "  %s:  %s\n", has_subject && !subject_value.empty() ? subject_value.c_str() : "---",
                        poster.empty() ? "---" : poster.c_str());
            file_close(x);
        }
    }
    return 0;
}

// Returns 1 when no posting is waiting, 2 when the message file cannot be opened and 0 after the
// digest was handed on. On 1 and 2 nothing was deleted or counted up, so waiting postings stay for
// the next call.
int listserv_send_digest(MailingList* list, const char* spool_dir, const char* domain, SpoolIdCallback next_id,
                         SpoolQueueCallback queue) {
    std::string base = listserv_digest_base(list, spool_dir);
    std::string dig = base + ".dig", idx = base + ".idx", pst = base + ".pst";
    if (!file_exists(dig.c_str())) return 1;
    BufferedFile* p = file_open(pst.c_str(), "c+b");
    if (!p) return 2;
    std::string suffix = spool_address_suffix(domain);
    const std::string& description = listserv_list_description(list);
    const std::string& name = listserv_list_name(list);
    std::string rule(50, '*');
    // The last part of the base path is read as a hexadecimal number for the message id. Without a
    // slash, rfind gives npos, and npos + 1 is 0, so the whole text is read.
    write_date_and_message_id(p, uint32_t(strtoul(base.substr(base.rfind('/') + 1).c_str(), nullptr, 16)),
                              suffix.c_str());
    spool_text_printf(p, "From: %s <%s%s>\r\nTo: %s <%s%s>\r\nSubject: %s %s\r\n\r\n%s\r\n\r\n", description.c_str(),
                      name.c_str(), suffix.c_str(), description.c_str(), name.c_str(), suffix.c_str(),
                      main_message(MSG_LS_DIGEST_SUBJECT), description.c_str(), rule.c_str());
    time_t now = clock_now();
    struct tm tm;
    localtime_r(&now, &tm);
    char date[80];
    strftime(date, sizeof date, "%A, %B %d, %Y", &tm);
    spool_text_printf(p, "%s\r\n%s\r\n\r\n%s\r\n", format_message(MSG_LS_DIGEST_HEAD, description.c_str(),
                                                                   unsigned(list->digest_volume()),
                                                                   unsigned(list->digest_issue()), date)
                                                        .c_str(),
                      rule.c_str(), main_message(MSG_LS_DIGEST_CONTENTS));
    // Raised only after the heading was written, so the heading shows the current number and the
    // file gets the next one: issue 41 is sent and 42 stored. After 65535 it goes on with 0.
    list->set_digest_issue(uint16_t(list->digest_issue() + 1));
    // The index goes first because it follows the contents heading. Each file is deleted once it
    // was read, so the next posting starts a new one. Both hold plain text, and the copy adds the
    // line ends and doubled dots of the SMTP form.
    for (const std::string& part : {idx, dig}) {
        BufferedFile* f = file_open(part.c_str(), "rb");
        if (f) {
            spool_text_copy(f, p, SPOOL_SOURCE_PLAIN);
            file_close(f);
            file_delete(part.c_str());
        }
    }
    file_flush(p);
    // The message is in SMTP form already: it is distributed as such.
    listserv_distribute_post(nullptr, list, p, spool_dir, domain, next_id, queue, nullptr,
                             LISTSERV_DIGEST_SENDING | LISTSERV_POST_SMTP_FORM);
    file_close(p);
    file_delete(pst.c_str());

    // The issue number on file, at the list record's offset + 38.
    std::string path = listserv_member_file_path(list);
    BufferedFile* f = path.empty() ? nullptr : file_open(path.c_str(), "+b");
    if (f) {
        // Only two bytes change, but the range locked covers the whole file, which keeps out
        // others who take the same lock. The sync comes before the unlock so that the next holder
        // finds the new number on file.
        if (file_lock_range_wait(f, 0, uint64_t(1) << 62) == 0) {
            uint8_t issue[2] = {uint8_t(list->digest_issue() & 0xFF), uint8_t(list->digest_issue() >> 8)};
            if (file_seek(f, list->record_offset + 38, 0) >= 0) file_write(issue, 1, 2, f);
            file_sync(f);
            file_unlock_range(f, 0, uint64_t(1) << 62);
        }
        file_close(f);
    }
    return 0;
}
