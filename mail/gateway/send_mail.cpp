// The hand-off of a gated mail entry until the mail sender takes over: the complete text of the
// entry's chain, its envelope and recipients, one SMTP dialogue to the entry's account's host[:port];
// on acceptance the FTN messages behind it are marked sent and the text is deleted.
#include "mail/gateway/gate.h"
#include "mail/gateway/smtp_out.h"

#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "mailer/queue/records.h"

#include <cstdlib>
#include <cstring>

namespace {

bool read_file(const char* path, std::string* out) {
    BufferedFile* f = file_open(path, "rb");
    if (!f) return false;
    char b[8192];
    size_t n;
    while ((n = file_read(b, 1, sizeof b, f)) > 0)
        out->append(b, n);
    file_close(f);
    return true;
}

} // namespace

int gateway_mail_from_chain(const QueueRecord* chain, SmtpMail* mail, std::string* text_path) {
    mail->recipients.clear();
    text_path->clear();
    for (const QueueRecord* r = chain; r; r = r->next) {
        if (r->type() == QREC_FILE_TO_SEND && r->path && text_path->empty() && (r->file_flags() & QF_CALLER))
            *text_path = r->path;
        else if (r->type() == QREC_THREE_STRINGS && r->strings[0] && r->strings[1] && r->strings[2]) {
            mail->sender = std::string(r->strings[0]) + "@" + r->strings[1];
            mail->recipients.push_back(r->strings[2]);
        } else if (r->type() == QREC_TEXT && r->text && !mail->recipients.empty()) {
            mail->recipients.push_back(r->text);
        }
    }
    if (text_path->empty() || mail->recipients.empty()) return 0;
    mail->text.clear();
    return read_file(text_path->c_str(), &mail->text) ? 1 : 0;
}

int gateway_send_entry(QueueEntry* entry, const char* host_port, const char* helo) {
    QueueRecord* chain = queue_chain_load(queue_file_name(entry->id, "tq").c_str());
    // A text queued with a receipt copy (the list server's) may stand only in the copy by now.
    if (!chain) chain = queue_chain_load(queue_file_name(entry->id, "rq").c_str());
    SmtpMail mail;
    std::string text_path;
    int ok = chain && gateway_mail_from_chain(chain, &mail, &text_path);
    queue_chain_free(chain);
    if (!ok) return 0;
    mail.helo = helo && *helo ? helo : "localhost";
    SmtpClientSession session;
    smtpc_options_from_config(&session.options);
    int sent = smtpc_open(&session, host_port ? host_port : "", mail.helo.c_str(), "", "") == SMTPC_OK &&
               smtp_send_mail(&session, mail);
    smtpc_quit(&session);
    if (!sent) {
        log_write(LOG_ERROR, "SMTP: %s did not take the mail for %s", host_port ? host_port : "",
                  mail.recipients[0].c_str());
        return 0;
    }
    log_write(LOG_FILES, "SMTP: mail for %s taken by %s", mail.recipients[0].c_str(), host_port);
    gateway_marks_sent(entry->id);
    file_delete(text_path.c_str());
    entry->flags |= QE_DONE;
    return 1;
}

int gateway_send_mail_entry(QueueEntry* entry) {
    // The account named by the lowest bit of the destination's account mask gives host and name.
    uint32_t mask = 0;
    if (entry->node)
        if (auto s = entry->node->send.mail_send()) mask = s->account_mask();
    int bit = mask ? __builtin_ctz(mask) : -1;
    if (bit < 0 || size_t(bit) >= g_config.accounts.size()) return 0;
    const MailAccount& account = g_config.accounts[size_t(bit)];
    std::string host(account.server(), strnlen(account.server(), 60));
    std::string helo(account.domain(), strnlen(account.domain(), 60));
    if (host.empty()) return 0;
    return gateway_send_entry(entry, host.c_str(), helo.c_str());
}
