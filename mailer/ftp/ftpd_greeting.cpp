// Greeting and welcome texts, the client's name and the class admission of a log-in.
#include "mailer/ftp/ftpd_greeting.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/net/socket.h"
#include "mailer/ftp/ftpd_session.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

namespace {

// Expands "$name$" variables in text file lines and sends them as reply lines, names a client for
// the log, and counts log-ins per class group. ftpd_admit_login takes a place in class_sessions
// and ftpd_release_login gives it back; the variables read the same counts through
// ftpd_class_sessions. The array is indexed by the FTPD_CLASS_ values and is read and changed only
// under ftpd_server.lock.
unsigned class_sessions[3];

int group_of(uint8_t user_class) {
    return user_class <= FTP_CLASS_ENCIPHERED ? FTPD_CLASS_KNOWN
           : user_class == FTP_CLASS_EMAIL    ? FTPD_CLASS_EMAIL
                                              : FTPD_CLASS_UNKNOWN;
}

std::string dotted(uint32_t a) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return text;
}

std::string now_text(const char* format) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, format, &tm);
    return text;
}

// The value of one variable name (with its closing "$"); false when the name is none of them or
// needs a user the session has not got.
bool variable(const char* name, size_t length, const FtpSession* s, std::string* out) {
    // The length must match as well as the letters, in either case, so "user$" is not taken for
    // "users$".
    auto is = [&](const char* v) { return strlen(v) == length && !strncasecmp(name, v, length); };
    const FtpUser* u = s->base.user;
    // Stays -1 before a user is set, so "$class$" and "$classmax$" are then left in the text as
    // written.
    int own = u ? group_of(u->record.user_class()) : -1;
    unsigned n;
    if (is("user$")) {
        if (!u) return false;
        *out = u->record.name();
        if (u->record.user_class() == FTP_CLASS_EMAIL) *out += " (" + s->base.email + ")";
        return true;
    }
    if (is("time$")) return *out = now_text("%T"), true;
    if (is("date$")) return *out = now_text("%D"), true;
    if (is("ip$")) return *out = dotted(s->client_address), true;
    if (is("known$")) n = ftpd_class_sessions(FTPD_CLASS_KNOWN);
    else if (is("knownmax$")) n = ftpd_class_limit(FTPD_CLASS_KNOWN);
    else if (is("email$")) n = ftpd_class_sessions(FTPD_CLASS_EMAIL);
    else if (is("emailmax$")) n = ftpd_class_limit(FTPD_CLASS_EMAIL);
    else if (is("unknown$")) n = ftpd_class_sessions(FTPD_CLASS_UNKNOWN);
    else if (is("unknownmax$")) n = ftpd_class_limit(FTPD_CLASS_UNKNOWN);
    else if (is("users$")) n = ftpd_class_sessions(0) + ftpd_class_sessions(1) + ftpd_class_sessions(2);
    else if (is("usersmax$")) n = ftpd_class_limit(0) + ftpd_class_limit(1) + ftpd_class_limit(2);
    else if (is("class$") && own >= 0) n = ftpd_class_sessions(own);
    else if (is("classmax$") && own >= 0) n = ftpd_class_limit(own);
    else return false;
    *out = std::to_string(n);
    return true;
}

} // namespace

unsigned ftpd_class_sessions(int group) {
    std::lock_guard<CriticalSection> hold(ftpd_server.lock);
    return group >= 0 && group < 3 ? class_sessions[group] : 0;
}

// Any group other than known or e-mail gets the unknown limit, whereas ftpd_class_sessions answers
// 0 for a group out of range.
unsigned ftpd_class_limit(int group) {
    const FtpServerConfig& h = ftpd_server.head;
    return group == FTPD_CLASS_KNOWN ? h.known_limit() : group == FTPD_CLASS_EMAIL ? h.email_limit() : h.unknown_limit();
}

std::string ftpd_expand_text_variables(const char* line, const FtpSession* s) {
    std::string out;
    for (const char* p = line; *p && out.size() < 511;) {
        if (*p == '$') {
            const char* end = strchr(p + 1, '$');
            std::string value;
            // The length counts the closing "$": for "$ip$" end - p is 3, which covers "ip$".
            if (end && variable(p + 1, size_t(end - p), s, &value)) {
                out += value;
                p = end + 1;
                continue;
            }
        }
        // Without a match only this one character is copied, so a later "$" can still open a
        // variable: in "$5 $ip$" the first "$" stays and "$ip$" is replaced.
        out.push_back(*p++);
    }
    // The loop tests the length before a value is added, so the last value can run past 511.
    if (out.size() > 511) out.resize(511);
    return out;
}

int ftpd_send_text_file(FtpSession* s, const char* configured_path, const char* prefix) {
    if (!configured_path || !*configured_path) return 0;
    char path[600];
    snprintf(path, sizeof path, "%s", configured_path);
    expand_path(path, sizeof path);
    BufferedFile* f = file_open(path, "rCs");
    if (!f) return 0;
    char line[512];
    int r = 0;
    while (r == 0 && file_read_line_trimmed(line, f)) {
        // Control characters of the file would break the reply apart.
        std::string text = ftpd_expand_text_variables(line, s);
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        // A non-zero result ends the loop and is returned once the file is closed.
        r = ftpd_reply(s, "%s%s", prefix, text.c_str());
    }
    file_close(f);
    return r;
}

std::string ftpd_client_text(const FtpSession* s) {
    std::string address = dotted(s->client_address);
    if (!(ftpd_server.head.log_flags() & 0x200)) return address;
    char** names = net_reverse_lookup(htonl(s->client_address));
    if (!names) return address;
    std::string text = std::string(names[0]) + " (" + address + ")";
    // The name was copied into text above; the string and the array are separate allocations.
    free(names[0]);
    free(names);
    return text;
}

int ftpd_admit_login(FtpSession* s) {
    if (!s->base.user) return 0;
    int group = group_of(s->base.user->record.user_class());
    {
        // The place is taken before ftpd_admit_user runs, so two log-ins at once cannot both get
        // the last one. With a limit of 5 and 4 sessions the first makes it 5 and the second is
        // refused.
        std::lock_guard<CriticalSection> hold(ftpd_server.lock);
        if (ftpd_class_limit(group) <= class_sessions[group]) return 0;
        class_sessions[group]++;
    }
    if (ftpd_admit_user(&s->base)) {
        s->counted_class = int8_t(group);
        return 1;
    }
    // The user was refused, so the place taken above is given back; counted_class was not set.
    std::lock_guard<CriticalSection> hold(ftpd_server.lock);
    class_sessions[group]--;
    return 0;
}

void ftpd_release_login(FtpSession* s) {
    // A negative counted_class means nothing is counted for this session, which makes a second
    // call harmless.
    if (s->counted_class < 0) return;
    std::lock_guard<CriticalSection> hold(ftpd_server.lock);
    // The test for zero keeps the unsigned count from wrapping round.
    if (class_sessions[s->counted_class]) class_sessions[s->counted_class]--;
    s->counted_class = -1;
}
