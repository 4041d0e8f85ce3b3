// The incoming spool: a mail for the other program's user, as a ".txt" and ".wrk" pair.
#include "mail/transport/spool.h"
#include "mail/transport/spool_internal.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool free_text(const char* s) {
    return !strpbrk(s, "\r\n");
}

int fail(const std::string& path) {
    log_write(LOG_ERROR, main_message(594), path.c_str());
    return 1;
}

// The whole message from its start; 1 copied.
int copy_all(BufferedFile* from, BufferedFile* to) {
    if (file_tell(from) != 0 && file_seek(from, 0, 0) < 0) return 0;
    char buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, from)) > 0)
        if (file_write(buffer, 1, n, to) != n) return 0;
    return 1;
}

} // namespace

SpoolHooks spool_hooks{};

void spool_set_hooks(const SpoolHooks* h) {
    spool_hooks = h ? *h : SpoolHooks{};
}

int mail_spool_add(BufferedFile* message, const char* sender, const MailAccount* account) {
    char directory[CONFIG_PATH_SIZE + 1] = {};
    strncpy(directory, g_config.fetch_mail_dir(), CONFIG_PATH_SIZE);
    expand_path(directory, sizeof directory);
    char user[GeneralConfig::spool_user_size + 1] = {};
    strncpy(user, g_config.spool_user(), GeneralConfig::spool_user_size);
    return mail_spool_add_to(directory, user, message, sender, account);
}

int mail_spool_add_to(const char* directory, const char* local_user, BufferedFile* message, const char* sender,
                      const MailAccount* account) {
    std::string dir = directory ? directory : "";
    if (!message || !sender || !account) return fail(dir);
    std::string domain(account->domain(), strnlen(account->domain(), MailAccount::domain_size));
    // The envelope is read line by line by the other program: a line end in the sender would give it
    // lines of the sender's choosing.
    if (!free_text(sender) || !free_text(local_user) || !free_text(domain.c_str())) return fail(dir);

    // The lowest free number: the ".txt" is created exclusively, so a writer beside us moves on.
    std::string txt, wrk;
    BufferedFile* out = nullptr;
    for (int n = 0; n < 100000 && !out; n++) {
        txt = dir + std::to_string(n) + ".txt";
        wrk = dir + std::to_string(n) + ".wrk";
        if (file_exists(wrk.c_str())) continue; // an envelope whose text is gone still names n
        out = file_open(txt.c_str(), "wnbCs");
        if (!out && errno != EEXIST) return fail(txt);
        if (out && file_exists(wrk.c_str())) { // its envelope came meanwhile
            file_close(out);
            file_delete(txt.c_str());
            out = nullptr;
        }
    }
    if (!out) return fail(dir);
    bool copied = copy_all(message, out);
    if (file_sync(out) != 0) copied = false;
    if (file_close(out) != 0) copied = false;
    if (!copied) {
        file_delete(txt.c_str());
        return fail(txt);
    }
    // The envelope is written under a name of its own and renamed in last: the other program never
    // sees half of it, nor a ".wrk" before its whole ".txt".
    std::string temp;
    if (make_temp_name(temp, dir.c_str()) < 0) {
        file_delete(txt.c_str());
        return fail(wrk);
    }
    BufferedFile* env = file_open(temp.c_str(), "wcbCs");
    bool written = env && file_printf(env, "From: %s\nTo: %s@%s\n", sender, local_user, domain.c_str()) &&
                   file_sync(env) == 0;
    if (env && file_close(env) != 0) written = false;
    if (!written || !file_rename(temp.c_str(), wrk.c_str())) {
        file_delete(temp.c_str());
        file_delete(txt.c_str());
        return fail(wrk);
    }
    if (spool_hooks.mail_arrived) spool_hooks.mail_arrived();
    return 0;
}
