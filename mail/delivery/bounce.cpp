// Returned mail: a multipart/mixed message from the mailer daemon to the sender with the reason and the
// original attached, made by the list server's return-mail writer, written as a new spool pair with the
// null sender (so that it is never returned in turn) and queued.
#include "mail/delivery/delivery.h"

#include "core/file/file.h"
#include "core/os/casepath.h"
#include "mail/listserv/spool_text.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/users/users.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string first_local_domain() {
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    return smtp && !smtp->local_domains.empty() ? smtp->local_domains[0] : std::string();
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

bool sync_path(const std::string& path) {
    int fd = open(file_sys_path(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

} // namespace

uint32_t delivery_return_mail(const char* spool_dir, const char* sender, const char* text_format,
                              const std::vector<std::string>& args, const char* original) {
    if (!sender || !*sender || strpbrk(sender, "\r\n")) return 0;
    BufferedFile* source = file_open(original, "rbCs");
    if (!source) return 0;
    std::string separator, closing;
    BufferedFile* text = nullptr;
    uint32_t id = mail_return_with_original(sender, "mailer-daemon", first_local_domain().c_str(), "Returned message",
                                            &separator, &closing, &text, spool_dir, spool_unique_id);
    if (!id) {
        file_close(source);
        return 0;
    }
    std::vector<std::string> values = args;
    values.push_back(separator);
    bool ok = spool_text_write(text, fill(text_format, values)) == 1;
    ok = mail_copy_with_trailer(source, text, closing, SPOOL_SOURCE_SMTP) == 1 && ok;
    file_close(source);
    std::string msg = spool_pair_path(spool_dir, id, "msg"), dlv = spool_pair_path(spool_dir, id, "dlv");
    ok = ok && sync_path(msg);
    BufferedFile* envelope = ok ? file_open(dlv.c_str(), "nw") : nullptr;
    if (envelope) {
        std::string e = std::string("\n") + sender + "\n";
        ok = file_write(e.data(), 1, e.size(), envelope) == e.size() && file_sync(envelope) == 0;
        if (file_close(envelope) != 0) ok = false;
    }
    if (!envelope || !ok) {
        if (envelope) file_delete(dlv.c_str());
        file_delete(msg.c_str());
        return 0;
    }
    file_sync_parent(msg.c_str());
    delivery_state_track(id);
    return id;
}
