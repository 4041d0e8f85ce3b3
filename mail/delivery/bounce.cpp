// Returned mail: a multipart/mixed message from the mailer daemon to the sender with the reason and the
// original attached, written as a new spool pair with the null sender (so that it is never returned in
// turn) and queued.
#include "mail/delivery/delivery.h"

#include "core/file/file.h"
#include "core/os/os.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/users/users.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace {

std::string first_local_domain() {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    return smtp && !smtp->local_domains.empty() ? smtp->local_domains[0] : std::string();
}

long thread_number() {
    return long(uint64_t(pthread_self()) & 0x3FF);
}

// The format with each "%s" replaced by the next of values (nothing else of it is a conversion).
std::string fill(const char* format, const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            if (next < values.size()) out += values[next++];
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The head of the returned message up to its text part (the stand-in of the list server's return-mail
// writer until that is built); separator and closing as that writer hands them back.
std::string return_head(uint32_t id, const char* recipient, const std::string& domain, std::string* separator,
                        std::string* closing) {
    time_t now = clock_now();
    char boundary[64];
    snprintf(boundary, sizeof boundary, "%ld.%ld.%" PRIx32, long(int32_t(now)), thread_number(), id);
    struct tm tm {};
    localtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
    char head[1024];
    snprintf(head, sizeof head,
             "Date: %s\r\nMessage-Id: <%ld.%ld.%ld.tavsmtp@%s>\r\nFrom: mailer-daemon@%s\r\nTo: %s\r\n"
             "Subject: Returned message\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
             "boundary=\"%s\"\r\n\r\n--%s\r\nContent-Type: text/plain\r\n\r\n",
             date, long(int32_t(now)), long(int32_t(id)), thread_number(), domain.c_str(), domain.c_str(), recipient,
             boundary, boundary);
    *separator = std::string("--") + boundary + "\r\nContent-Type: message/rfc822\r\n";
    *closing = std::string("--") + boundary + "--";
    return head;
}

int write_file_new(const std::string& path, const std::string& data) {
    BufferedFile* f = file_open(path.c_str(), "nw");
    if (!f) return 0;
    bool ok = file_write(data.data(), 1, data.size(), f) == data.size() && file_sync(f) == 0;
    if (file_close(f) != 0) ok = false;
    if (!ok) file_delete(path.c_str());
    return ok ? 1 : 0;
}

} // namespace

uint32_t delivery_return_mail(const char* spool_dir, const char* sender, const char* text_format,
                              const std::vector<std::string>& args, const uint8_t* original, size_t size) {
    if (!sender || !*sender || strpbrk(sender, "\r\n")) return 0;
    uint32_t id = spool_unique_id(spool_dir);
    std::string separator, closing;
    std::string text = return_head(id, sender, first_local_domain(), &separator, &closing);
    std::vector<std::string> values = args;
    values.push_back(separator);
    text += fill(text_format, values);
    text.append(reinterpret_cast<const char*>(original), size);
    if (size && !(size >= 2 && original[size - 2] == '\r' && original[size - 1] == '\n')) text += "\r\n";
    text += closing + "\r\n";
    std::string msg = spool_pair_path(spool_dir, id, "msg"), dlv = spool_pair_path(spool_dir, id, "dlv");
    if (!write_file_new(msg, text)) return 0;
    if (!write_file_new(dlv, std::string("\n") + sender + "\n")) {
        file_delete(msg.c_str());
        return 0;
    }
    file_sync_parent(msg.c_str());
    delivery_state_track(id);
    return id;
}
