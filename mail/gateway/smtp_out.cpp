// One SMTP dialogue for a gated mail: greeting, EHLO (HELO when refused), MAIL FROM, RCPT TO for each
// recipient, DATA with the text dot-stuffed in CR LF, QUIT. A step table drives it: each state sends
// its command and names the replies that lead on.
#include "mail/gateway/smtp_out.h"

#include "core/log/log.h"

#include <cstring>

namespace {

enum State { S_GREETING, S_EHLO, S_HELO, S_MAIL, S_RCPT, S_DATA, S_BODY, S_QUIT, S_DONE, S_FAILED };

struct Dialogue {
    NetConnection* conn;
    const SmtpMail& mail;
    int32_t timeout;
    std::string buffer;
    size_t next_recipient = 0;
    size_t accepted = 0;
    std::string* last_reply;
};

// One whole reply (its last line's code), or -1 when the connection failed or timed out.
int read_reply(Dialogue& d) {
    Deadline deadline = deadline_make(d.timeout);
    std::string text;
    while (true) {
        size_t e = d.buffer.find('\n');
        if (e == std::string::npos) {
            if (d.buffer.size() > 65536) return -1;
            char b[4096];
            long n = net_recv(d.conn, b, sizeof b, deadline);
            if (n <= 0) return -1;
            d.buffer.append(b, size_t(n));
            continue;
        }
        std::string line = d.buffer.substr(0, e);
        d.buffer.erase(0, e + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line + "\n";
        if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0]))) return -1;
        if (line.size() > 3 && line[3] == '-') continue;
        if (d.last_reply) *d.last_reply = text;
        return atoi(line.substr(0, 3).c_str());
    }
}

bool send_text(Dialogue& d, const std::string& s) {
    return net_send_all(d.conn, s.data(), s.size(), deadline_make(d.timeout)) == 0;
}

// The text in CR LF with every line that begins with "." doubled, ended by ".".
std::string data_text(const std::string& text) {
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
    return out + ".\r\n";
}

using Step = State (*)(Dialogue& d, int code);

State on_greeting(Dialogue& d, int code) {
    if (code != 220) return S_FAILED;
    return send_text(d, "EHLO " + d.mail.helo + "\r\n") ? S_EHLO : S_FAILED;
}
State on_ehlo(Dialogue& d, int code) {
    if (code / 100 != 2) return send_text(d, "HELO " + d.mail.helo + "\r\n") ? S_HELO : S_FAILED;
    return send_text(d, "MAIL FROM:<" + d.mail.sender + ">\r\n") ? S_MAIL : S_FAILED;
}
State on_helo(Dialogue& d, int code) {
    if (code / 100 != 2) return S_FAILED;
    return send_text(d, "MAIL FROM:<" + d.mail.sender + ">\r\n") ? S_MAIL : S_FAILED;
}
State next_rcpt(Dialogue& d) {
    if (d.next_recipient < d.mail.recipients.size())
        return send_text(d, "RCPT TO:<" + d.mail.recipients[d.next_recipient++] + ">\r\n") ? S_RCPT
                                                                                           : S_FAILED;
    if (!d.accepted) return S_FAILED;
    return send_text(d, "DATA\r\n") ? S_DATA : S_FAILED;
}
State on_mail(Dialogue& d, int code) {
    if (code / 100 != 2) return S_FAILED;
    return next_rcpt(d);
}
State on_rcpt(Dialogue& d, int code) {
    if (code / 100 == 2)
        d.accepted++;
    else
        log_write(LOG_STEP, "SMTP: recipient %s refused", d.mail.recipients[d.next_recipient - 1].c_str());
    return next_rcpt(d);
}
State on_data(Dialogue& d, int code) {
    if (code != 354) return S_FAILED;
    return send_text(d, data_text(d.mail.text)) ? S_BODY : S_FAILED;
}
State on_body(Dialogue& d, int code) {
    if (code / 100 != 2) return S_FAILED;
    send_text(d, "QUIT\r\n");
    return S_QUIT;
}

const Step steps[] = {on_greeting, on_ehlo, on_helo, on_mail, on_rcpt, on_data, on_body};

} // namespace

std::string smtp_data_text(const std::string& text) {
    return data_text(text);
}

int smtp_send_mail(NetConnection* conn, const SmtpMail& mail, int32_t timeout, std::string* last_reply) {
    if (mail.recipients.empty()) return 0;
    for (const std::string* s : {&mail.sender, &mail.helo})
        if (s->find_first_of("\r\n<>") != std::string::npos) return 0;
    for (const std::string& r : mail.recipients)
        if (r.empty() || r[0] == '-' || r.find_first_of("\r\n<> \t") != std::string::npos) return 0;
    Dialogue d{conn, mail, timeout, {}, 0, 0, last_reply};
    State s = S_GREETING;
    bool accepted = false;
    while (s < S_QUIT) {
        int code = read_reply(d);
        if (code < 0) break;
        State was = s;
        s = steps[s](d, code);
        if (was == S_BODY && s == S_QUIT) accepted = true;
    }
    if (accepted) read_reply(d); // the answer to QUIT changes nothing
    return accepted ? 1 : 0;
}
