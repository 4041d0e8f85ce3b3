// The gateway's hand-off of one complete mail through an open SMTP client session, until the mail
// sender takes over.
#pragma once

#include "mail/smtp/smtp.h"

#include <string>
#include <vector>

struct SmtpMail {
    std::string helo;   // the name given in EHLO
    std::string sender; // the envelope sender, a bare address (local@domain)
    std::vector<std::string> recipients;
    std::string text; // the RFC 822 text, LF or CR LF line ends
};

// 1 when the server took the mail (every recipient accepted and the text answered with 2xx), 0
// otherwise; the session's last reply code and its log tell why. Unsafe addresses are refused by the
// client before anything of the envelope is sent.
int smtp_send_mail(SmtpClientSession* session, const SmtpMail& mail);
// The text as it goes after DATA: CR LF line ends, leading dots doubled; the end of the text is the
// client's.
std::string smtp_data_text(const std::string& text);
