// Gated mail into the file queue: the text as "%x.tvt" in the work directory, its envelope and
// recipients as records of the mail destination's chain, news through the area's destination with
// cross-posting, and the sent marks held until the sender reports the mail accepted.
#include "mail/gateway/gate.h"
#include "mail/gateway/listserv.h"

#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

namespace {

// Passes everything through unchanged and gives queue_files the signature that the operations
// table expects.
QueueEntry* real_queue_files(const void* destination, const char* paths, const char* alias, uint32_t flags,
                             const char* list_file, uint32_t list_offset) {
    return queue_files(destination, paths, alias, flags, list_file, list_offset);
}
const GatewayQueueOps real_ops = {queue_entry_for_mail_address, queue_entry_for_news, real_queue_files};
// The operations in use. Callers copy them under g_lock and call through the copy, so a change by
// gateway_set_queue_ops does not disturb a mail already under way.
GatewayQueueOps g_ops = real_ops;
// Guards g_ops, g_marks and g_articles. Where the queue's lock is needed too, that one is taken
// first; the reverse order could deadlock. The mutex is not recursive, so code that holds it must
// not call gateway_pending_add.
std::mutex g_lock;

// A sent mark that waits for its queue entry: gateway_marks_sent applies it once the mail of
// entry_id is reported as sent.
struct PendingMark {
    GatewayMark mark;
    uint32_t entry_id;
};
std::vector<PendingMark> g_marks;

// A queued news article, remembered so that the same message from another area can join it. path
// is the text file whose Newsgroups line is then edited, and entry_id tells whether the entry is
// still in the queue.
struct Article {
    uint32_t id_check;
    std::string path;
    uint32_t entry_id;
    std::string message_id, subject, from;
};
// Kept per news server, because an article can only be shared between groups of the same server.
// Entries without an area share the null key. Articles stay here after their entry has gone, so
// entry_alive must be asked before path is used.
std::map<const NewsServer*, std::vector<Article>> g_articles;

bool same_place(const GatewayMark& a, const GatewayMark& b) {
    return a.path == b.path && a.offset == b.offset && a.header == b.header && a.subject == b.subject;
}

// Walks the live chain of entries, so the caller must hold the queue's lock.
bool entry_alive(uint32_t id) {
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        if (e->id == id) return true;
    return false;
}

// "local" and "domain" of an address.
void split_address(const std::string& a, std::string* local, std::string* domain) {
    // The last "@" divides, so "a@b@c" gives "a@b" and "c". Without one the whole text is the
    // local part and the domain is empty.
    size_t at = a.rfind('@');
    *local = at == std::string::npos ? a : a.substr(0, at);
    *domain = at == std::string::npos ? "" : a.substr(at + 1);
}

// Returns the path of the new file, or an empty string after removing what was written.
std::string write_text_file(const std::string& text) {
    std::string path;
    if (make_temp_name(path, g_config.work_dir()) < 0) return "";
    BufferedFile* f = file_open(path.c_str(), "wb");
    bool ok = f && file_write(text.data(), 1, text.size(), f) == text.size();
    // The close runs even after a short write, and its result counts, since buffered data may
    // reach the disk only then.
    ok = f && file_close(f) == 0 && ok;
    if (!ok) {
        file_delete(path.c_str());
        return "";
    }
    return path;
}

// The Newsgroups line of an earlier article gets the group, unless it names it already.
bool add_newsgroup(const std::string& path, const std::string& group) {
    // Returns true when the group is named in the line afterwards, whether it was added or stood
    // there already, and false when the file can't be read or replaced or has no such line.
    std::string text;
    {
        BufferedFile* f = file_open(path.c_str(), "rb");
        if (!f) return false;
        char b[8192];
        size_t n;
        while ((n = file_read(b, 1, sizeof b, f)) > 0)
            text.append(b, n);
        file_close(f);
    }
    // The search runs backwards from the blank line that ends the header, so a "Newsgroups: " line
    // in the body is not taken.
    size_t at = text.rfind("\nNewsgroups: ", text.find("\n\n"));
    // The pattern starts with a line break and can't match on the very first line, so that case is
    // tested apart; the + 1 steps over the break.
    size_t start = text.compare(0, 12, "Newsgroups: ") == 0 ? 0 : at == std::string::npos ? at : at + 1;
    if (start == std::string::npos) return false;
    size_t end = text.find('\n', start);
    std::string line = text.substr(start + 12, end - start - 12);
    size_t i = 0;
    // Compares whole names between commas, without regard to case. For "a.b,c.d" i goes 0, 4, 8
    // and the loop ends, as 8 is beyond the length of 7; a group "a" does not match "a.b".
    while (i <= line.size()) {
        size_t c = line.find(',', i);
        if (c == std::string::npos) c = line.size();
        if (strcasecmp(line.substr(i, c - i).c_str(), group.c_str()) == 0) return true;
        i = c + 1;
    }
    // The insertion goes in front of the line's end: "Newsgroups: a.b" becomes "Newsgroups:
    // a.b,c.d".
    text.insert(end, "," + group);
    // The new text is built in a second file beside the article, which then takes its place.
    std::string temp = path + ".new";
    return file_replace_contents(path.c_str(), temp.c_str(), text.data(), text.size()) != 0;
}

// A generated Message-ID no article of the list carries, written into the mail's text.
void renew_message_id(GatewayMail* mail, const FtnMessage* message, const std::vector<Article>& list) {
    std::string id, suffix(1, '@');
    suffix += GATEWAY_FTN_DOMAIN;
    // The time is part of what the id is made from, so each round moves it on by one second until
    // no article in the list has the result.
    for (time_t t = time(nullptr);; t++) {
        id = msgid_to_message_id(nullptr, message, t, 0, suffix);
        bool taken = false;
        for (const Article& a : list)
            taken = taken || a.message_id == id;
        if (!taken) break;
    }
    std::string old_line = "\nMessage-ID: " + mail->message_id + "\n";
    size_t at = mail->text.find(old_line);
    // Replaces the line only if it lies in the header; a quoted header in the body stays as it is.
    if (at != std::string::npos && at < mail->text.find("\n\n"))
        mail->text.replace(at, old_line.size(), "\nMessage-ID: " + id + "\n");
    // The caller stores this id with the article, so later messages are compared with the new one.
    mail->message_id = id;
}

} // namespace

// Null brings the real queue back.
void gateway_set_queue_ops(const GatewayQueueOps* ops) {
    std::lock_guard<std::mutex> g(g_lock);
    g_ops = ops ? *ops : real_ops;
}

bool gateway_pending_has(const GatewayMark& mark) {
    // The queue's lock first, as everywhere: the entries must not change under the walk.
    queue_lock();
    // Declared before the guard below and so destroyed after it: g_lock is released first, then
    // the queue's lock.
    struct Unlock {
        ~Unlock() { queue_unlock(); }
    } unlock;
    std::lock_guard<std::mutex> g(g_lock);
    // A mark counts as pending only while its entry is still in the queue, so a mark whose entry
    // has vanished does not hold its message back for good.
    for (const PendingMark& p : g_marks)
        if (same_place(p.mark, mark) && entry_alive(p.entry_id)) return true;
    return false;
}

// Takes g_lock itself, so it must not be called with that lock held.
void gateway_pending_add(const GatewayMark& mark, uint32_t entry_id) {
    std::lock_guard<std::mutex> g(g_lock);
    g_marks.push_back({mark, entry_id});
}

// Returns the sum of what gateway_apply_mark gives for the entry's marks. With marks for entries
// 7, 9 and 7, a call for 7 applies two and leaves the one for 9.
int gateway_marks_sent(uint32_t entry_id) {
    std::vector<GatewayMark> due;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t i = 0; i < g_marks.size();) {
            if (g_marks[i].entry_id == entry_id) {
                due.push_back(g_marks[i].mark);
                // The next mark slides into place i, so i advances only when nothing was erased.
                g_marks.erase(g_marks.begin() + long(i));
            } else {
                i++;
            }
        }
    }
    int n = 0;
    // The marks are applied after g_lock is released, so the work of applying them does not block
    // other users of the lists.
    for (const GatewayMark& m : due)
        n += gateway_apply_mark(m);
    return n;
}

// Drops the waiting marks without applying them.
void gateway_pending_clear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_marks.clear();
}

void gateway_articles_free() {
    std::lock_guard<std::mutex> g(g_lock);
    g_articles.clear();
}

void gateway_mail_record(const GatewayMail& mail, uint8_t record[MailDestinationBody::FIXED]) {
    // Zeroing first ends the copied name with a null byte and leaves the settings at zero where
    // the mail has no entry.
    memset(record, 0, MailDestinationBody::FIXED);
    // The conditional yields a temporary string in both cases; binding it to the reference keeps
    // it alive until the function ends.
    const std::string& to = mail.recipients.empty() ? std::string() : mail.recipients[0];
    memcpy(record + MailDestinationBody::name_at, to.data(),
           std::min<size_t>(to.size(), MAIL_DESTINATION_NAME - 1));
    NodeMailSettings s{record + MailDestinationBody::settings_at};
    s.set_format(mail.entry && (mail.entry->entry_flags() & 0x01) ? 1 : 0);
    s.set_address(to.c_str());
    // Cut to leave room for the closing null byte.
    std::string subject = mail.subject.substr(0, NodeMailSettings::subject_tag_size - 1);
    s.set_subject_tag(subject.c_str());
    if (mail.entry) {
        s.set_part_limit(mail.entry->destination());
        s.set_account_mask(mail.entry->account_mask());
    }
}

// Returns 1 when the mail is queued or has joined an earlier article, and 0 when it could not be
// queued, in which case its text file is removed. Message may be null; then a clashing Message-ID
// is not renewed.
int gateway_queue_mail(GatewayMail* mail, FtnMessage* message) {
    GatewayQueueOps ops;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ops = g_ops;
    }
    // Only the lookup that this kind of mail needs has to be present.
    if (!ops.queue_files || (mail->news ? !ops.entry_for_news : !ops.entry_for_mail)) return 0;
    // Done before the text is written, and before the queue is locked.
    if (mail->multipart && !gateway_finish_multipart(mail)) return 0;
    const GatewayEntry* entry = mail->entry;
    uint32_t crash = mail->crash ? uint32_t(GATE_QUEUE_AT_ONCE) : 0u;

    // Held from the duplicate check to the pending mark, so the entry that the check found alive
    // can't leave the queue in between.
    queue_lock();
    QueueEntry* qe = nullptr;
    std::string text_path;
    if (mail->news) {
        const NewsServer* server = entry->area ? entry->area->server : nullptr;
        std::lock_guard<std::mutex> g(g_lock);
        std::vector<Article>& list = g_articles[server];
        // The same message in another area of this server: one article naming both groups.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            // The search runs from the newest article back. Where the message has an id of its
            // own, its checksum must agree as well as the Message-ID.
            if (it->message_id != mail->message_id || (mail->has_msgid && it->id_check != mail->id_check))
                continue;
            // Joining needs equal subject and sender, an entry still in the queue and a text file
            // that could be edited. A message without an id of its own never joins; an equal
            // Message-ID then leads to a new one.
            if (mail->has_msgid && it->subject == mail->subject && it->from == mail->from &&
                entry_alive(it->entry_id) && add_newsgroup(it->path, mail->newsgroup)) {
                // Pushed directly because g_lock is held here and gateway_pending_add would lock
                // it again. The mark hangs on the earlier article's entry, since that is what will
                // be sent.
                g_marks.push_back({mail->mark, it->entry_id});
                queue_unlock();
                return 1;
            }
            // Another article under this id: this one gets an id of its own.
            if (message) renew_message_id(mail, message, list);
            // One clash is enough, as renew_message_id checks the new id against the whole list.
            break;
        }
    }
    // Written only now, so that the file carries a Message-ID renewed above.
    text_path = write_text_file(mail->text);
    if (text_path.empty()) {
        queue_unlock();
        return 0;
    }
    if (mail->news) {
        qe = ops.entry_for_news(const_cast<GatewayEntry*>(entry));
    } else {
        uint8_t record[MailDestinationBody::FIXED];
        gateway_mail_record(*mail, record);
        qe = ops.entry_for_mail(record);
    }
    // A null entry from the lookup and a refusal to queue end the same way below.
    QueueEntry* queued =
        qe ? ops.queue_files(qe, text_path.c_str(), nullptr, GATE_QUEUE_TEXT | crash, nullptr, 0) : nullptr;
    if (!queued) {
        queue_unlock();
        file_delete(text_path.c_str());
        return 0;
    }
    if (!mail->news) {
        // The envelope: the sender's local part and domain and the first recipient; then the others.
        std::string local, domain;
        split_address(mail->envelope_sender, &local, &domain);
        std::vector<uint8_t> body(ThreeStringsBody::FIXED, 0);
        for (const std::string* s : {&local, &domain, &mail->recipients[0]}) {
            body.insert(body.end(), s->begin(), s->end());
            body.push_back(0);
        }
        queue_tq_append(queued, QREC_THREE_STRINGS, body.data(), body.size());
        for (size_t i = 1; i < mail->recipients.size(); i++) {
            std::vector<uint8_t> t = queue_body_text(mail->recipients[i].c_str());
            queue_tq_append(queued, QREC_TEXT, t.data(), t.size());
        }
    }
    if (mail->attach_own_files && !mail->news) {
        bool several = mail->attaches.size() > 1;
        for (const std::string& path : mail->attaches) {
            uint32_t kill = mail->attach_kill == 1 ? 0x02 : mail->attach_kill == 2 ? 0x04 : 0;
            // A file that can't be queued is passed over; the mail and its other files still go.
            if (!ops.queue_files(queued, path.c_str(), nullptr, GATE_QUEUE_FILE | kill | crash, nullptr, 0))
                continue;
            // Once the file has gone, its name in the subject becomes blanks.
            size_t slash = path.rfind('/');
            std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
            // Blanks are needed only with several files. In the subject "A.ZIP B.ZIP" the name
            // B.ZIP is found at 6, so five blanks go to subject_offset + 6 in the subject's file.
            // The length stays the same and nothing after it moves.
            size_t at = several ? mail->raw_subject.find(name) : std::string::npos;
            if (at != std::string::npos && !mail->subject_file.empty()) {
                std::string blanks(name.size(), ' ');
                std::vector<uint8_t> a =
                    queue_body_action(QACTION_WRITE, mail->subject_offset + uint32_t(at),
                                      mail->subject_file.c_str(), blanks.data(), uint32_t(blanks.size()));
                queue_tq_append(queued, QREC_ACTION, a.data(), a.size());
            }
        }
    } else if (mail->multipart && mail->attach_kill) {
        // These files are not queued themselves; a delete action for each one is placed in the
        // entry's chain.
        for (const std::string& path : mail->attaches) {
            std::vector<uint8_t> a = queue_body_action(QACTION_DELETE, 0, path.c_str(), nullptr, 0);
            queue_tq_append(queued, QREC_ACTION, a.data(), a.size());
        }
    }
    // Recorded only after the queue has taken the text, so a later message can't join an article
    // that was never queued. The braces release g_lock before gateway_pending_add takes it.
    if (mail->news) {
        std::lock_guard<std::mutex> g(g_lock);
        const NewsServer* server = entry->area ? entry->area->server : nullptr;
        g_articles[server].push_back(
            {mail->id_check, text_path, queued->id, mail->message_id, mail->subject, mail->from});
    }
    gateway_pending_add(mail->mark, queued->id);
    queue_unlock();
    (void)message;
    return 1;
}

// ---- spool pairs of the list server

namespace {
const uint32_t MSG_SPOOL_NOT_QUEUED = 672;
}

void queue_spooled_message_for_transport(uint32_t id, MailingList* list, void* extra) {
    // The list's own entry comes first. Otherwise extra is cast without a check, so it must be a
    // GatewayEntry or null.
    GatewayEntry* entry = list && list->entry ? list->entry : static_cast<GatewayEntry*>(extra);
    std::string dir = g_config.work_dir();
    std::string text_path = spool_text_path(dir.c_str(), id, "msg");
    std::string envelope_path = spool_text_path(dir.c_str(), id, "dlv");
    std::string sender_line, first;
    std::vector<std::string> more;
    bool read = false;
    if (BufferedFile* f = file_open(envelope_path.c_str(), "rb")) {
        std::string line;
        // The first line is the sender and may be empty; without it read stays false and nothing
        // is queued.
        read = listserv_read_line(f, &sender_line, 255);
        while (read && listserv_read_line(f, &line, 255))
            if (!line.empty()) (first.empty() ? first : more.emplace_back()) = line;
        file_close(f);
    }
    std::string subject;
    if (BufferedFile* f = file_open(text_path.c_str(), "rb")) {
        std::string line;
        // The blank line ends the header, so a "Subject:" in the body is not seen. If the header
        // has several, the last one counts.
        while (listserv_read_line(f, &line, 4095) && !line.empty()) {
            if (strncasecmp(line.c_str(), "Subject:", 8) != 0) continue;
            size_t at = line.find_first_not_of(" \t", 8);
            subject = at == std::string::npos ? "" : line.substr(at);
        }
        file_close(f);
    }
    GatewayQueueOps ops;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ops = g_ops;
    }
    // The list server writes SMTP form; the mail channels of the queue double the dots themselves, so
    // the queued text is the plain one.
    bool plain = false;
    {
        std::string temp = text_path + ".new";
        BufferedFile* in = file_open(text_path.c_str(), "rb");
        BufferedFile* out = in ? file_open(temp.c_str(), "wcb") : nullptr;
        plain = out && spool_text_copy_plain(in, out, SPOOL_SOURCE_SMTP);
        // The close comes first in the expression, so the file is closed even if the copy failed.
        // Both files are closed before the replacement below.
        if (out) plain = file_close(out) == 0 && plain;
        if (in) file_close(in);
        plain = plain && file_replace(temp.c_str(), text_path.c_str());
        // On failure the half-made copy is removed and the spool text is left for the clean-up at
        // the end.
        if (!plain) file_delete(temp.c_str());
    }
    bool queued = false;
    if (plain && read && entry && !first.empty() && ops.entry_for_mail && ops.queue_files) {
        GatewayMail mail;
        // This mail serves only to fill the destination record; the text itself goes by its file
        // path.
        mail.entry = entry;
        mail.recipients = {first};
        mail.subject = subject.substr(0, 49);
        uint8_t record[MailDestinationBody::FIXED];
        gateway_mail_record(mail, record);
        queue_lock();
        QueueEntry* qe = ops.entry_for_mail(record);
        if (qe) {
            // The envelope first: the receipt copy that the text's flags ask for takes the entry's records
            // as they stand. An empty sender line stays empty: rejections and reports go without a
            // return path.
            std::string local, domain;
            // The sender line only decides whether there is a return path; its text is not used.
            // For the list "news" the address is made as "news" + "@gate.example" and split again
            // into "news" and "gate.example".
            if (!sender_line.empty()) {
                std::string address = entry->lines[1] + gateway_list_suffix(*entry);
                split_address(address, &local, &domain);
            }
            std::vector<uint8_t> body(ThreeStringsBody::FIXED, 0);
            for (const std::string* s : {&local, &domain, &first}) {
                body.insert(body.end(), s->begin(), s->end());
                body.push_back(0);
            }
            queue_tq_append(qe, QREC_THREE_STRINGS, body.data(), body.size());
            // Further recipients follow the envelope record one by one, the same order that
            // gateway_queue_mail writes.
            for (const std::string& r : more) {
                std::vector<uint8_t> t = queue_body_text(r.c_str());
                queue_tq_append(qe, QREC_TEXT, t.data(), t.size());
            }
            // The text goes as the mail and leaves after sending; the receipt copy keeps it over a flush.
            queued = ops.queue_files(qe, text_path.c_str(), nullptr, GATE_QUEUE_SPOOL_TEXT, nullptr, 0) != nullptr;
        }
        queue_unlock();
    }
    if (!queued) {
        // Nothing may stay behind half: the text would never be sent nor removed.
        log_write(LOG_ERROR, main_message(MSG_SPOOL_NOT_QUEUED), id);
        file_delete(text_path.c_str());
    }
    // The envelope goes in either case: its addresses are in the entry's records by now, or the
    // mail has been given up. The text is left in place only when the queue has taken it.
    file_delete(envelope_path.c_str());
}
