// The gateway's own SMTP hand-off of one complete mail, until the mail sender takes over: one
// dialogue per mail over any connection.
#pragma once

#include "core/net/connection.h"

#include <cstdint>
#include <string>
#include <vector>

struct SmtpMail {
    std::string helo;   // the name given in EHLO
    std::string sender; // the envelope sender, a bare address (local@domain)
    std::vector<std::string> recipients;
    std::string text; // the RFC 822 text, LF or CR LF line ends
};

// 1 when the server took the mail (at least one recipient accepted and the text answered with 2xx),
// 0 otherwise. Addresses with line ends, brackets or blanks (or a recipient led by "-") are refused
// before anything is sent. timeout: hundredths of a second for each reply. last_reply (may be null)
// gets the last reply's text.
int smtp_send_mail(NetConnection* conn, const SmtpMail& mail, int32_t timeout, std::string* last_reply);
// The text as it goes after DATA: CR LF line ends, leading dots doubled, the closing dot line.
std::string smtp_data_text(const std::string& text);
