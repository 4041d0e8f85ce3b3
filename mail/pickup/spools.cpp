// Readers of the spools that other programs put mail for this system in: the jobs of a UUCP spool and
// the envelope pairs of a KA9Q queue. A job or pair leaves only when every recipient of ours in it
// was consumed; one that also names others is rewritten without ours, beside itself, and renamed over.
#include "mail/pickup/store.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mail/pickup/classify.h"
#include "mail/smtp/account_fields.h"
#include "mail/uucp/uucp.h"
#include "run/runstate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        c = char(tolower((unsigned char)c));
    return s;
}

std::string trimmed(const std::string& line) {
    size_t e = line.size();
    while (e > 0 && (line[e - 1] == '\n' || line[e - 1] == '\r' || line[e - 1] == ' ' || line[e - 1] == '\t'))
        e--;
    size_t b = 0;
    while (b < e && (line[b] == ' ' || line[b] == '\t'))
        b++;
    return line.substr(b, e - b);
}

// Every recipient is taken when the account takes its recipients from a header pattern and the run
// asked for a mail poll.
bool take_every_recipient(const MailAccount* account) {
    return account->has_line1() && (action_word.load() & ACTION_MAIL_POLL);
}

// A recipient equals one of our addresses as a whole: "xbob@dom" is not "bob@dom".
bool recipient_is_ours(const std::string& recipient, const std::string& own, const std::string& own_bang,
                       const std::string& user) {
    if (recipient.find('@') != std::string::npos) return !own.empty() && address_list_holds(recipient.c_str(), own.c_str());
    if (recipient.find('!') != std::string::npos) return !own_bang.empty() && strcasecmp(recipient.c_str(), own_bang.c_str()) == 0;
    return !user.empty() && strcasecmp(recipient.c_str(), user.c_str()) == 0;
}

std::vector<std::string> read_lines(const std::string& path, bool* ok) {
    std::vector<std::string> lines;
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    *ok = f != nullptr;
    if (!f) return lines;
    std::string line;
    while (pickup_read_line(f, line, 4096))
        lines.push_back(line);
    file_close(f);
    return lines;
}

// Writes lines into a new file beside path and renames it over path.
int rewrite_lines(const std::string& directory, const std::string& path, const std::vector<std::string>& lines) {
    std::string temp;
    BufferedFile* f = pickup_new_store_file(directory, temp);
    if (!f) return 0;
    for (const std::string& l : lines)
        if (file_write(l.data(), 1, l.size(), f) != l.size()) {
            pickup_drop_file(f, temp);
            return 0;
        }
    return pickup_replace_store(f, temp, path);
}

struct Recipient {
    size_t line;     // index of its line
    std::string text;
    bool taken = false;
    bool done = false;
};

// Offers the message once per taken recipient, the recipient as the context's current one. False
// after a stop.
bool offer_each(PickupContext* context, BufferedFile* message, std::vector<Recipient>& recipients, uint32_t* number,
                const char* log_format, const std::string& a, const std::string& b) {
    for (Recipient& r : recipients) {
        if (!r.taken) continue;
        log_write(LOG_DETAIL, log_format, a.c_str(), b.c_str());
        context->current = const_cast<char*>(r.text.c_str());
        pickup_show_current(context, ++*number, a);
        int result = pickup_dispatch(context, message, *number, 1);
        context->current = nullptr;
        if (pickup_consumed(result)) r.done = true;
        if (result == -1) return false;
    }
    return true;
}

} // namespace

void pickup_uucp_spool(PickupContext* context) {
    const MailAccount* account = context->account;
    MailAccountTransport t = mail_account_transport(account);
    UucpSpool spool;
    spool.directory = pickup_store_path(account, true);
    spool.job_system = mail_account_text(t.uucp_system(), t.uucp_system_size);
    spool.peer_system = mail_account_text(t.uucp_peer(), t.uucp_peer_size);
    spool.scheme = uint8_t(t.uucp_scheme());
    log_write(0x140, main_message(294), spool.directory.c_str());
    pickup_show_store_at(context, 295, spool.directory);
    if (spool.directory.empty()) return;
    std::string user = account->from_user(), domain = account->domain();
    std::string own = user.empty() ? "" : lower(user + "@" + domain);
    std::string own_bang = lower(spool.peer_system + "!" + spool.job_system + "." + domain + "!" + user);
    bool every = take_every_recipient(account);
    UucpScan scan;
    std::string data_name, execute_name;
    uint32_t number = 0;
    bool go_on = true;
    while (go_on && uucp_scan_execute_files(&spool, &data_name, &execute_name, &scan, 1)) {
        std::string execute_path = spool.directory + execute_name, data_path = spool.directory + data_name;
        bool ok;
        std::vector<std::string> lines = read_lines(execute_path, &ok);
        if (!ok) continue;
        // "C rmail a b": each word a recipient.
        std::vector<Recipient> recipients;
        for (size_t i = 0; i < lines.size(); i++) {
            if (strncmp(lines[i].c_str(), "C rmail ", 8) != 0) continue;
            std::string rest = trimmed(lines[i].substr(8));
            size_t p = 0;
            while (p < rest.size()) {
                size_t e = rest.find_first_of(" \t", p);
                std::string word = rest.substr(p, e == std::string::npos ? std::string::npos : e - p);
                if (!word.empty()) {
                    Recipient r{.line = i, .text = word};
                    r.taken = every || recipient_is_ours(word, own, own_bang, user);
                    recipients.push_back(r);
                }
                p = e == std::string::npos ? rest.size() : rest.find_first_not_of(" \t", e);
                if (p == std::string::npos) break;
            }
        }
        if (std::none_of(recipients.begin(), recipients.end(), [](const Recipient& r) { return r.taken; })) continue;
        BufferedFile* data = file_open(data_path.c_str(), "rbCssw");
        if (!data) continue;
        go_on = offer_each(context, data, recipients, &number, main_message(297), data_name, execute_name);
        file_close(data);
        size_t done = size_t(std::count_if(recipients.begin(), recipients.end(), [](const Recipient& r) { return r.done; }));
        if (done == 0) continue;
        if (done == recipients.size()) {
            // The execute file first: without it the package never runs the job on a half-gone spool.
            if (file_delete(execute_path.c_str())) file_delete(data_path.c_str());
            continue;
        }
        // Each "C rmail" line keeps the recipients that are left.
        std::vector<std::string> rewritten;
        for (size_t i = 0; i < lines.size(); i++) {
            bool rmail = false;
            std::string words;
            for (const Recipient& r : recipients)
                if (r.line == i) {
                    rmail = true;
                    if (!r.done) words += " " + r.text;
                }
            if (!rmail) {
                rewritten.push_back(lines[i]);
            } else if (!words.empty()) {
                std::string end = lines[i].size() >= 2 && lines[i].compare(lines[i].size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
                rewritten.push_back("C rmail" + words + end);
            }
        }
        rewrite_lines(spool.directory, execute_path, rewritten);
    }
    uucp_scan_close(&scan);
}

void pickup_ka9q_queue(PickupContext* context) {
    const MailAccount* account = context->account;
    std::string dir = pickup_store_path(account, true);
    log_write(0x140, main_message(298), dir.c_str());
    pickup_show_store_at(context, 299, dir);
    if (dir.empty()) return;
    std::string user = account->from_user(), domain = account->domain();
    std::string own = user.empty() ? "" : lower(user + "@" + domain);
    bool every = take_every_recipient(account);
    std::vector<std::string> envelopes;
    FindRecord find{};
    for (int found = find_first((dir + "*.wrk").c_str(), FIND_FILES, &find) == 0; found; found = find_next(&find) == 0)
        envelopes.push_back(find.name);
    find_close(&find);
    std::sort(envelopes.begin(), envelopes.end());
    uint32_t number = 0;
    for (const std::string& name : envelopes) {
        std::string envelope_path = dir + name;
        std::string base = name.substr(0, name.size() - 4);
        std::string text_path = dir + base + ".txt";
        bool ok;
        std::vector<std::string> lines = read_lines(envelope_path, &ok);
        if (!ok) continue;
        // The writers differ: "From:" and "To:" lines are known by their names; bare lines by their
        // place (the first names the sender, or with three or more the host and then the sender).
        size_t bare = 0;
        for (const std::string& l : lines)
            if (strncasecmp(l.c_str(), "From:", 5) != 0 && strncasecmp(l.c_str(), "To:", 3) != 0) bare++;
        std::vector<Recipient> recipients;
        size_t bare_seen = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            std::string text;
            if (strncasecmp(lines[i].c_str(), "From:", 5) == 0) continue;
            if (strncasecmp(lines[i].c_str(), "To:", 3) == 0) {
                text = trimmed(lines[i].substr(3));
            } else {
                bare_seen++;
                if (bare_seen == 1 || (bare >= 3 && bare_seen == 2)) continue;
                text = trimmed(lines[i]);
            }
            if (text.empty()) continue;
            Recipient r{.line = i, .text = text};
            r.taken = every || recipient_is_ours(text, own, "", user);
            recipients.push_back(r);
        }
        if (std::none_of(recipients.begin(), recipients.end(), [](const Recipient& r) { return r.taken; })) continue;
        BufferedFile* message = file_open(text_path.c_str(), "rbCssw");
        if (!message) continue;
        bool go_on = offer_each(context, message, recipients, &number, main_message(300), base + ".txt", "");
        file_close(message);
        size_t done = size_t(std::count_if(recipients.begin(), recipients.end(), [](const Recipient& r) { return r.done; }));
        if (done == recipients.size()) {
            // The envelope first: the other program acts on a pair only while it is there.
            if (file_delete(envelope_path.c_str())) file_delete(text_path.c_str());
        } else if (done > 0) {
            std::vector<std::string> rewritten;
            for (size_t i = 0; i < lines.size(); i++) {
                bool gone = false;
                for (const Recipient& r : recipients)
                    if (r.line == i && r.done) gone = true;
                if (!gone) rewritten.push_back(lines[i]);
            }
            rewrite_lines(dir, envelope_path, rewritten);
        }
        if (!go_on) break;
    }
}
