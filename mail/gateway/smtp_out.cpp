// One gated mail as an envelope and a text over the client session.
#include "mail/gateway/smtp_out.h"

// Rewrites a mail's text for the DATA phase and passes the mail to the client session in three
// steps, envelope, text and end of data, where a failure at one step skips those after it.
std::string smtp_data_text(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40 + 8);
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find('\n', at);
        size_t end = e == std::string::npos ? text.size() : e;
        size_t len = end - at;
        if (len && text[at + len - 1] == '\r') len--;
        if (len && text[at] == '.') out += '.';
        out.append(text, at, len);
        out += "\r\n";
        at = e == std::string::npos ? text.size() : e + 1;
    }
    return out;
}

int smtp_send_mail(SmtpClientSession* session, const SmtpMail& mail) {
    if (mail.recipients.empty()) return 0;
    std::vector<const char*> further;
    for (size_t i = 1; i < mail.recipients.size(); i++)
        further.push_back(mail.recipients[i].c_str());
    // The first recipient goes as an argument of its own; the rest follow as a null-ended list
    // that borrows its strings from mail.
    further.push_back(nullptr);
    if (smtpc_envelope(session, mail.sender.c_str(), "", mail.recipients[0].c_str(), further.data()) != SMTPC_OK)
        return 0;
    std::string data = smtp_data_text(mail.text);
    if (smtpc_send_text(session, data.data(), data.size()) != 0) return 0;
    return smtpc_end_data(session) == SMTPC_OK ? 1 : 0;
}
