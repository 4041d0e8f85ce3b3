// What a gated entry's queue chain holds for the mail sender: the complete-mail file, the envelope
// sender of its three-strings record and every recipient (that record's, then the text records').
#pragma once

#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct QueuedMail {
    std::string text_path;
    std::string sender; // local@domain
    std::vector<std::string> recipients;
    std::string text;
};

// The mail of the chain, or false when it holds none.
inline bool queued_mail_of(const QueueRecord* chain, QueuedMail* mail) {
    *mail = QueuedMail{};
    for (const QueueRecord* r = chain; r; r = r->next) {
        if (r->type() == QREC_FILE_TO_SEND && r->path && mail->text_path.empty() && (r->file_flags() & QF_CALLER))
            mail->text_path = r->path;
        else if (r->type() == QREC_THREE_STRINGS && r->strings[0] && r->strings[1] && r->strings[2]) {
            mail->sender = std::string(r->strings[0]) + "@" + r->strings[1];
            mail->recipients.push_back(r->strings[2]);
        } else if (r->type() == QREC_TEXT && r->text && !mail->recipients.empty()) {
            mail->recipients.push_back(r->text);
        }
    }
    if (mail->text_path.empty() || mail->recipients.empty()) return false;
    std::ifstream in(mail->text_path, std::ios::binary);
    if (!in) return false;
    mail->text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The same for an entry, from its .tq.
inline bool queued_mail_of_entry(const QueueEntry* entry, QueuedMail* mail) {
    QueueRecord* chain = queue_chain_load(queue_file_name(entry->id, "tq").c_str());
    bool ok = chain && queued_mail_of(chain, mail);
    queue_chain_free(chain);
    return ok;
}
