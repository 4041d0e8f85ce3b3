// Delivery of one queued message: every recipient of its envelope classified and delivered locally,
// handed on, returned, or grouped by the host it goes to; one SMTP transaction per host with all of
// that host's recipients; then the envelope rewritten with what stays, or the pair removed.
#include "mail/delivery/delivery.h"

#include "core/config/mailserver.h"
#include "core/file/file.h"
#include "core/net/deadline.h"
#include "core/os/os.h"
#include "mail/smtp/proto.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/users/users.h"
#include "run/runstate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

DeliveryOptions delivery_options();
int delivery_host_is_ours(const char* host, uint16_t port);

namespace {

const char RETURN_NO_USER[] = "A copy of your message is being returned to you.\r\nThe address you sent it to (%s) "
                              "does not exist.\r\n\r\n%s\r\n";
const char RETURN_NO_PATH[] = "A copy of your message is being returned to you.\r\nThe mailer could not determine a "
                              "path to the recipient.\r\n\r\n%s\r\n";
// The arguments must come in this order: recipient, server, reply line.
const char RETURN_REJECTED[] = "A copy of your message is being returned to you.\r\nThe address you sent it to (%s) "
                               "was rejected at the server.\r\n\r\nServer: %s\r\nMessage: %s\r\n\r\n%s\r\n";
const char RETURN_UNREACHABLE[] = "A copy of your message is being returned to you.\r\nThe destination host %s was "
                                  "unreachable after 5 days of trying.\r\n\r\n%s\r\n";
// The count is passed as text, since the arguments of a return are strings.
const char RETURN_LOOP[] = "A copy of your message is being returned to you.\r\nIt has passed through %s mail "
                           "servers: it is caught in a mail loop.\r\n\r\n%s\r\n";

// One remote recipient and the hosts to try for it, in order. hosts must hold at least one name,
// because sorting and grouping read hosts[0] unchecked; the places that add a group make sure of
// it.
struct Group {
    std::string recipient;
    std::vector<std::string> hosts;
    // Accepted by a server or returned to the sender: the recipient leaves the envelope.
    bool done = false;
    // Had its turn in this attempt, with or without success. Tried but not done means it waits for
    // the next attempt.
    bool tried = false;
};

// The state of one attempt at one message. classify fills kept and groups, deliver_remote marks
// the groups, and deliver_spool_message writes the envelope from what is left.
struct Delivery {
    uint32_t id = 0;
    std::string dir;
    std::shared_ptr<const SmtpSnapshot> smtp;
    DeliveryOptions options;
    std::string sender;
    std::vector<uint8_t> text;
    // Recipients that stay in the envelope.
    std::vector<std::string> kept;
    std::vector<Group> groups;
    bool return_failed = false;
};

// Asked between recipients, groups and hosts, so a stop takes effect after the current one and the
// envelope can still be rewritten.
bool ending() {
    return stop_request != 0 || delivery_state != SERVER_RUNNING;
}

std::string domain_of_smtp(const SmtpSnapshot& smtp) {
    return smtp.local_domains.empty() ? std::string() : smtp.local_domains[0];
}

// A returned message; true when it was made or there is nobody to return it to.
bool give_back(Delivery& d, const char* format, const std::vector<std::string>& args) {
    // An empty sender marks mail that must not be answered, such as a return itself. Reporting
    // true lets the recipient go, where false would keep it in the queue.
    if (d.sender.empty()) return true;
    if (delivery_return_mail(d.dir.c_str(), d.sender.c_str(), format, args, d.text.data(), d.text.size())) return true;
    smtp_log(SMTP_LOG_FAILURE, "%s", delivery_message(37));
    d.return_failed = true;
    return false;
}

// The address either gets its return or stays in the envelope, so a failed return is tried again
// with the next attempt.
void give_back_or_keep(Delivery& d, const std::string& address, const char* format,
                       const std::vector<std::string>& args) {
    if (!give_back(d, format, args)) d.kept.push_back(address);
}

// The "Received:" lines of the header.
int received_lines(const std::vector<uint8_t>& text) {
    int n = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = i;
        while (e < text.size() && text[e] != '\n')
            e++;
        size_t len = e - i;
        // The CR is left out of the length, so a line of only CR LF counts as empty and ends the
        // header.
        if (len && text[e - 1] == '\r') len--;
        if (len == 0) break; // the end of the header
        // Only the start of a line is compared, without regard to case. A folded header counts
        // once, as its continuation lines begin with a blank.
        if (len >= 9 && strncasecmp(reinterpret_cast<const char*>(&text[i]), "Received:", 9) == 0) n++;
        i = e + 1;
    }
    return n;
}

// The flag tells a file that could not be read from one that is empty.
std::string read_text_file(const std::string& path, bool* ok) {
    std::string s;
    *ok = file_read_all(path.c_str(), &s) != 0;
    return s;
}

// The MX hosts of a domain through the configured DNS servers in turn. n > 0 with the hosts, or the
// last final answer (-2, -4), or 0 with no hosts when no server gave a final answer (keep it), or 1
// with the bare domain when the last server said there is no MX record.
int exchangers(Delivery& d, const std::string& domain, std::vector<std::string>* hosts) {
    // The pointers lead into the settings snapshot, which d holds for the whole attempt.
    std::vector<const char*> locals;
    for (const std::string& l : d.smtp->local_domains)
        locals.push_back(l.c_str());
    const std::vector<std::string>& servers = d.smtp->dns_servers;
    for (size_t i = 0; i < servers.size(); i++) {
        const char* server = servers[i].c_str();
        char** list = nullptr;
        int n;
        std::vector<std::string> found;
        // A resolver set in the options takes the place of the DNS query and is asked once per
        // server in the same way.
        if (d.options.mx) {
            n = d.options.mx(domain.c_str(), server, &found);
        } else {
            n = dns_resolve(domain.c_str(), server, &list, int(locals.size()), locals.data(), 0);
            for (int k = 0; k < n; k++)
                found.push_back(list[k]);
            // The names were copied into found above, so the resolver's list can go.
            if (n > 0) dns_free_list(list, n);
        }
        if (n > 0) {
            *hosts = found;
            return n;
        }
        switch (n) {
        case DNS_NO_MX:
            // One server's word that there is no MX is checked with the next. With two servers,
            // the first answer (0 + 1 is not 2) moves on; the second (1 + 1 is 2) settles it, and
            // mail goes to the domain's own name, as SMTP provides for a domain without MX
            // records.
            if (i + 1 == servers.size()) {
                hosts->push_back(domain);
                return 1;
            }
            break;
        case DNS_SERVER_FAILURE:
            smtp_log(SMTP_LOG_FAILURE, delivery_message(15), domain.c_str());
            // The mark makes route_by_mx keep further recipients of this domain without asking DNS
            // again. The loop still goes on to the next server.
            mark_host_unreachable(domain.c_str());
            break;
        case DNS_NO_ANSWER:
            smtp_log(SMTP_LOG_FAILURE, delivery_message(14), server);
            smtp_log(SMTP_LOG_FAILURE, delivery_message(15), domain.c_str());
            mark_host_unreachable(domain.c_str());
            break;
        case DNS_OTHER_ERROR: smtp_log(SMTP_LOG_FAILURE, delivery_message(16), server, domain.c_str()); break;
        case DNS_NO_SUCH_NAME:
        // These two are final whichever server gives them, so the remaining servers are not asked.
        case DNS_LOCAL_BEST: return n;
        default: break;
        }
    }
    // Also reached when no DNS server is configured; the recipient is then kept.
    return 0;
}

// A remote recipient by the domain's MX hosts, skipping hosts that are this system itself.
void route_by_mx(Delivery& d, const std::string& address) {
    // The last "@" counts, so an "@" in the part before it does not split the address wrongly.
    size_t at = address.rfind('@');
    if (at == std::string::npos || at + 1 >= address.size()) return; // no domain: nowhere to send it
    std::string domain = address.substr(at + 1);
    // Looked up before DNS, so a domain that failed a moment ago costs no new wait for each of its
    // recipients.
    if (host_is_unreachable(domain.c_str())) {
        smtp_log(SMTP_LOG_REFUSED, delivery_message(33), domain.c_str());
        d.kept.push_back(address);
        return;
    }
    smtp_log(SMTP_LOG_REFUSED, delivery_message(12), domain.c_str());
    std::vector<std::string> hosts;
    int n = exchangers(d, domain, &hosts);
    // The domain does not exist, so more attempts would not help, and the sender is told at once.
    if (n == DNS_NO_SUCH_NAME) {
        give_back_or_keep(d, address, RETURN_NO_USER, {address});
        return;
    }
    if (n == DNS_LOCAL_BEST) {
        smtp_log(SMTP_LOG_FAILURE, delivery_message(17), domain.c_str());
        give_back_or_keep(d, address, RETURN_NO_PATH, {});
        return;
    }
    // No server gave a final answer, which may be a passing fault; nothing is returned yet.
    if (n == 0) {
        d.kept.push_back(address);
        return;
    }
    uint16_t port = d.options.client.port;
    std::vector<std::string> others;
    for (const std::string& h : hosts) {
        // Sending to a host that is this system would bring the message straight back into this
        // queue. The port is part of the test.
        if (delivery_host_is_ours(h.c_str(), port)) {
            smtp_log(SMTP_LOG_FAILURE, delivery_message(41), h.c_str());
            continue;
        }
        others.push_back(h);
    }
    // Every host was our own, although the address did not resolve as local. Without this return
    // the group would have no hosts[0].
    if (others.empty()) {
        give_back_or_keep(d, address, RETURN_NO_PATH, {});
        return;
    }
    smtp_log(SMTP_LOG_REFUSED, delivery_message(13), domain.c_str(), others[0].c_str());
    d.groups.push_back(Group{address, others});
}

// Reads data1 of the user at an index, copied before the record is released. A record that cannot
// be opened gives an empty string, and the callers then keep the recipient.
std::string user_data(int index) {
    MailUserRecord* r = open_mail_user_at(index, MAIL_USER_READ);
    std::string s = r ? r->user.data1 : std::string();
    release_mail_user(r);
    return s;
}

// One recipient line of the envelope.
void classify(Delivery& d, const std::string& line) {
    std::string address = line;
    // Only a forward comes round again; every other class returns.
    for (int hops = 0;; hops++) {
        // split_source_route gets a writable buffer, so it works on a copy and address keeps its
        // full form for the kept list.
        std::string copy = address;
        char* route = nullptr;
        char* plain = nullptr;
        split_source_route(copy.data(), &route, &plain);
        std::string a = plain ? plain : "";
        int index = -1;
        int cls = resolve_local_address(a.c_str(), &index);
        switch (cls) {
        case MAIL_CLASS_NOT_LOCAL:
            // With a smart host every remote recipient gets that one host, and no DNS query is
            // made.
            if (d.smtp->record.smart_host_only()) {
                smtp_log(SMTP_LOG_REFUSED, delivery_message(11), a.c_str());
                d.groups.push_back(Group{a, {d.smtp->record.smart_host()}});
            } else {
                route_by_mx(d, a);
            }
            return;
        case MAIL_CLASS_USER:
            smtp_log(SMTP_LOG_REFUSED, delivery_message(9), a.c_str());
            // After a forward, address is the target and not the line from the envelope, so a kept
            // recipient starts from the target next time.
            if (!deliver_local(d.sender.c_str(), a.c_str(), d.id, a.c_str())) d.kept.push_back(address);
            return;
        case MAIL_CLASS_NO_USER:
            smtp_log(SMTP_LOG_REFUSED, delivery_message(18), a.c_str());
            give_back_or_keep(d, address, RETURN_NO_USER, {a});
            return;
        case MAIL_CLASS_LISTSERV:
            // The list server's command processor is not here yet: the request waits in the queue.
            smtp_log(SMTP_LOG_REFUSED, delivery_message(48), (unsigned long)d.id, a.c_str());
            d.kept.push_back(address);
            return;
        case MAIL_CLASS_RELAY:
        case MAIL_CLASS_RELAY_ANY: {
            std::string host = user_data(index);
            smtp_log(SMTP_LOG_REFUSED, delivery_message(8), a.c_str(), host.c_str());
            // An empty host must not become a group, since later code compares hosts[0] as a name.
            if (host.empty()) d.kept.push_back(address);
            else d.groups.push_back(Group{a, {host}});
            return;
        }
        case MAIL_CLASS_FORWARD: {
            std::string to = user_data(index);
            smtp_log(SMTP_LOG_REFUSED, delivery_message(34), a.c_str(), to.c_str());
            if (to.empty()) {
                d.kept.push_back(address);
                return;
            }
            // hops counts the forwards already followed. If the limit were 3, three would be
            // followed (3 > 3 is false) and the fourth, with 4 > 3, ends the chain. This is what
            // stops two users who forward to each other.
            if (hops + 1 > DELIVERY_FORWARD_HOPS) {
                smtp_log(SMTP_LOG_FAILURE, delivery_message(40), line.c_str(), int(DELIVERY_FORWARD_HOPS));
                // The return names the address from the envelope, the one the sender may
                // recognise, not the last target in the chain.
                give_back_or_keep(d, line, RETURN_NO_USER, {line});
                return;
            }
            // The target is resolved from the start and may be local, remote or another forward.
            address = to;
            continue;
        }
        case MAIL_CLASS_DOMAIN: {
            std::shared_ptr<MailUserIndexEntry> e = mail_user_entry(index);
            smtp_log(SMTP_LOG_REFUSED, delivery_message(10), a.c_str());
            // The mailbox is that of the domain's entry, while a, the address written to, is
            // passed along as the recipient.
            if (!e || !deliver_local(d.sender.c_str(), e->name.c_str(), d.id, a.c_str())) d.kept.push_back(address);
            return;
        }
        // A class not handled above keeps the recipient instead of losing it.
        default: d.kept.push_back(address); return;
        }
    }
}

// A configured 0 means not set, so the caller's fallback applies.
uint32_t seconds_or(uint16_t configured, uint32_t fallback) {
    return configured ? configured : fallback;
}

bool is_2yz(int code) {
    return code >= 200 && code < 300;
}

// One host for the group at i and the following groups of that host: MAIL, the RCPTs, DATA, the text.
// True when a transaction was had with the host (whatever its outcome); false when it could not be
// reached.
bool transaction(Delivery& d, size_t i, const std::string& host) {
    SmtpClientSession s;
    s.options = d.options.client;
    s.connect = d.options.connect;
    s.log = smtp_log;
    std::string domain = domain_of_smtp(*d.smtp);
    // A host that cannot be opened is marked, so later groups skip it, and false sends the caller
    // on to the next host of this group.
    if (smtpc_open(&s, host.c_str(), domain.c_str(), "", "") != SMTPC_OK) {
        smtpc_quit(&s);
        mark_host_unreachable(host.c_str());
        return false;
    }
    const SmtpServerSettings& r = d.smtp->record;
    uint32_t allowance = s.options.allowance;
    // Sends one command and reads its reply. True means only that the connection still stands; the
    // callers must look at s.last_code themselves. The deadline takes hundredths of a second,
    // hence the 100, while the reply takes whole seconds: 10 + 300 becomes 31000 and 310.
    auto send = [&](uint32_t seconds, const char* format, const char* arg) {
        if (proto_send_command(&s.conn, s.log, 0, deadline_make(int32_t((allowance + seconds) * 100)), format, arg) != 0)
            return false;
        smtpc_read_reply(&s, allowance + seconds);
        return s.conn != nullptr;
    };
    d.groups[i].tried = true;
    // The order matters: the sender is checked before it is put into a command line, and the code
    // is read only after a reply. When MAIL fails, only group i counts as tried; the others of
    // this host get a transaction of their own.
    if (!smtp_address_acceptable(d.sender.data(), d.sender.size()) ||
        !send(seconds_or(r.timeout_mail(), 300), "MAIL FROM:<%s>", d.sender.c_str()) || !is_2yz(s.last_code)) {
        smtpc_quit(&s);
        return true;
    }
    std::vector<size_t> accepted;
    // Collects the recipients for one copy of the text. Group i is taken whichever of its hosts
    // this is, but a later group joins only if this host is its first choice and it has not been
    // tried.
    for (size_t j = i; j < d.groups.size(); j++) {
        Group& g = d.groups[j];
        if (g.done || (j > i && (g.tried || strcasecmp(g.hosts[0].c_str(), host.c_str()) != 0))) continue;
        g.tried = true;
        // An address that cannot stand in a command is passed over. It is tried but not done, so
        // it stays in the envelope.
        if (!smtp_address_acceptable(g.recipient.data(), g.recipient.size())) continue;
        if (!send(seconds_or(r.timeout_rcpt(), 300), "RCPT TO:<%s>", g.recipient.c_str())) break;
        int code = s.last_code;
        if (is_2yz(code)) {
            accepted.push_back(j);
        } else if (code >= 500 && code < 600) {
            // Refused for good (postfix refuses relaying with 554 5.7.1): returned at once.
            smtp_log(SMTP_LOG_FAILURE, delivery_message(32), g.recipient.c_str(), host.c_str(), s.line);
            // If the return cannot be made the group stays open, and the recipient is kept for the
            // next attempt.
            if (give_back(d, RETURN_REJECTED, {g.recipient, host, s.line})) g.done = true;
        } else {
            // Neither accepted nor refused for good, such as a 452 for too many recipients. This
            // group waits for the next attempt, and those accepted before it still get the text
            // below.
            smtp_log(SMTP_LOG_FAILURE, delivery_message(46), (unsigned long)d.id, g.recipient.c_str(), host.c_str(),
                     s.line);
            break; // the next groups of this host are tried on their own
        }
    }
    // DATA is sent only if at least one recipient was accepted, and only 354 allows the text to
    // follow.
    if (!accepted.empty() && send(seconds_or(r.timeout_data(), 120), "%s", "DATA") && s.last_code == 354) {
        bool sent = true;
        // The text goes out in pieces of 2048 bytes, the last one shorter: 5000 bytes make 2048,
        // 2048 and 904. A failed piece ends the loop and leaves sent false.
        for (size_t at = 0; sent && at < d.text.size(); at += 2048)
            sent = smtpc_send_text(&s, d.text.data() + at, std::min<size_t>(2048, d.text.size() - at)) == 0;
        s.options.end_seconds = seconds_or(r.timeout_end(), 600);
        // The server takes the message over only with a 2yz reply to the end of the data. Until
        // then nobody is marked done, so a connection lost in the text keeps all accepted
        // recipients.
        if (sent && smtpc_end_data(&s) == SMTPC_OK && is_2yz(s.last_code))
            for (size_t j : accepted)
                d.groups[j].done = true;
    }
    smtpc_quit(&s);
    // The host answered, so the caller does not go on to another host, even if nothing was
    // delivered.
    return true;
}

void deliver_remote(Delivery& d) {
    // Sorting by first host, without regard to case, brings the groups of one host together. The
    // stable sort keeps the envelope's order among them.
    std::stable_sort(d.groups.begin(), d.groups.end(), [](const Group& a, const Group& b) {
        return strcasecmp(a.hosts[0].c_str(), b.hosts[0].c_str()) < 0;
    });
    for (size_t i = 0; i < d.groups.size() && !ending(); i++) {
        // This group was already served, or refused, in the transaction of an earlier one.
        if (d.groups[i].done || d.groups[i].tried) continue;
        for (const std::string& host : d.groups[i].hosts) {
            if (ending()) return;
            if (host_is_unreachable(host.c_str())) {
                smtp_log(SMTP_LOG_REFUSED, delivery_message(33), host.c_str());
                continue;
            }
            // The first host that can be reached settles this attempt; the later ones are only for
            // a host that cannot be opened.
            if (transaction(d, i, host)) break;
        }
        // Also covers a group none of whose hosts could be reached. It is not done, so it goes
        // back into the envelope.
        d.groups[i].tried = true;
    }
}

// The sender takes the first line even when empty; leaving that line out would turn the first
// recipient into the sender on the next read.
std::string envelope_text(const Delivery& d, const std::vector<std::string>& recipients) {
    std::string s = d.sender + "\n";
    for (const std::string& r : recipients)
        s += r + "\n";
    return s;
}

// The new text goes through a ".tmp" file beside the envelope; remove_pair clears away one that
// was left behind.
bool rewrite_envelope(const Delivery& d, const std::vector<std::string>& recipients) {
    std::string path = spool_pair_path(d.dir.c_str(), d.id, "dlv");
    std::string text = envelope_text(d, recipients);
    return file_replace_contents(path.c_str(), (path + ".tmp").c_str(), text.data(), text.size()) == 1;
}

// Removes the pair together with its status file and temporary files. Results are not looked at,
// since some of these files need not exist.
void remove_pair(const Delivery& d) {
    for (const char* e : {"msg", "dlv", "sts", "dlv.tmp", "sts.tmp"})
        unlink(file_sys_path(spool_pair_path(d.dir.c_str(), d.id, e).c_str()).c_str());
}

// Returns the minutes for step i and sets count to the number of steps. An index past the end
// gives the last step: with 5, 30 and 60 configured, i = 1 gives 30 and i = 7 gives 60, with count
// 3. The built-in table has 24 steps.
uint16_t schedule_step(const SmtpSnapshot& smtp, size_t i, size_t* count) {
    if (!smtp.retry_minutes.empty()) {
        *count = smtp.retry_minutes.size();
        return smtp.retry_minutes[std::min(i, smtp.retry_minutes.size() - 1)];
    }
    *count = 24;
    return default_retry_minutes[std::min<size_t>(i, 23)];
}

// A message that cannot be read or returned now: its next attempt goes to the last step of the schedule
// instead of the next second, logged once.
void postpone(Delivery& d, uint16_t failures, uint32_t* next_attempt) {
    size_t count = 0;
    // size_t(-1) is the largest index there is, so schedule_step always picks the last step.
    uint16_t last = schedule_step(*d.smtp, size_t(-1), &count);
    *next_attempt = uint32_t(clock_now() + time_t(last) * 60);
    // failures is written back as it came, so a postponed attempt does not bring the message
    // closer to being given up.
    spool_retry_write(d.dir.c_str(), d.id, *next_attempt, failures);
    smtp_log(SMTP_LOG_FAILURE, delivery_message(45), (unsigned long)d.id);
}

} // namespace

// Returns 1 when the message is finished and its pair removed, 0 when it stays queued. On a stop
// or without settings, failures and next_attempt are left alone.
int deliver_spool_message(uint32_t id, uint16_t* failures, uint32_t* next_attempt) {
    Delivery d;
    d.id = id;
    // One snapshot serves the whole attempt, so settings replaced meanwhile do not mix with the
    // ones in use.
    d.smtp = mail_smtp_settings();
    if (!d.smtp) return 0;
    d.dir = d.smtp->record.spool_dir();
    d.options = delivery_options();
    smtp_log(SMTP_LOG_REFUSED, delivery_message(7), (unsigned long)id);
    std::string msg = spool_pair_path(d.dir.c_str(), id, "msg"), dlv = spool_pair_path(d.dir.c_str(), id, "dlv");
    if (!file_read_all(msg.c_str(), &d.text)) {
        smtp_log(SMTP_LOG_FAILURE, delivery_message(30), msg.c_str());
        postpone(d, *failures, next_attempt);
        return 0;
    }
    bool ok = false;
    std::string envelope = read_text_file(dlv, &ok);
    if (!ok) {
        smtp_log(SMTP_LOG_FAILURE, delivery_message(31), dlv.c_str());
        postpone(d, *failures, next_attempt);
        return 0;
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < envelope.size();) {
        size_t nl = envelope.find('\n', at);
        std::string l = envelope.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        // The last line may lack its newline; it has been added already, and there is nothing
        // behind it.
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    // The first line is the sender even when empty, which marks mail that gets no return. At most
    // 255 characters of it are used.
    d.sender = lines.empty() ? "" : lines[0].substr(0, 255);
    std::vector<std::string> recipients;
    for (size_t i = 1; i < lines.size(); i++)
        if (!lines[i].empty()) recipients.push_back(lines[i]);

    // Checked before any recipient is handled, so a looping message is neither delivered nor sent
    // on once more.
    int hops = received_lines(d.text);
    if (hops >= DELIVERY_MAX_RECEIVED) {
        smtp_log(SMTP_LOG_FAILURE, delivery_message(39), (unsigned long)id, hops);
        // With an empty sender give_back reports true, and the message is removed without a
        // return.
        if (!give_back(d, RETURN_LOOP, {std::to_string(hops)})) {
            postpone(d, *failures, next_attempt);
            return 0;
        }
        remove_pair(d);
        return 1;
    }

    // done counts the recipients classified, so after a stop those from this index on are still
    // untouched.
    size_t done = 0;
    for (; done < recipients.size() && !ending(); done++)
        classify(d, recipients[done]);
    if (done < recipients.size() || ending()) {
        // Stopped: what is delivered leaves the envelope, everything else stays for the next start.
        std::vector<std::string> rest = d.kept;
        // No transaction has run yet, so every group goes back. With five recipients and a stop
        // after two, the new envelope holds what is left of those two and then the other three.
        for (const Group& g : d.groups)
            rest.push_back(g.recipient);
        rest.insert(rest.end(), recipients.begin() + long(done), recipients.end());
        rewrite_envelope(d, rest);
        return 0;
    }
    deliver_remote(d);
    if (ending()) {
        std::vector<std::string> rest = d.kept;
        // Groups already accepted or returned are left out, so they do not get the message again
        // after the restart.
        for (const Group& g : d.groups)
            if (!g.done) rest.push_back(g.recipient);
        rewrite_envelope(d, rest);
        return 0;
    }
    for (const Group& g : d.groups)
        if (!g.done) d.kept.push_back(g.recipient);
    if (d.kept.empty()) {
        smtp_log(SMTP_LOG_REFUSED, delivery_message(47), (unsigned long)id);
        remove_pair(d);
        return 1;
    }
    size_t count = 0;
    // The step is taken with the count before this attempt is added, so the first failure uses
    // step 0.
    uint16_t minutes = schedule_step(*d.smtp, *failures, &count);
    // With 24 steps, attempts 1 to 24 each raise the count by one. The 25th finds 24 and, if
    // someone is still left, gives the message up.
    if (*failures >= count) {
        smtp_log(SMTP_LOG_FAILURE, delivery_message(19), (unsigned long)id, d.kept[0].c_str());
        // One return is made for the message, naming the first recipient left.
        if (give_back(d, RETURN_UNREACHABLE, {d.kept[0]})) {
            remove_pair(d);
            return 1;
        }
        rewrite_envelope(d, d.kept);
        postpone(d, *failures, next_attempt);
        return 0;
    }
    if (!rewrite_envelope(d, d.kept)) smtp_log(SMTP_LOG_FAILURE, delivery_message(5), dlv.c_str());
    for (const std::string& k : d.kept)
        smtp_log(SMTP_LOG_REFUSED, delivery_message(48), (unsigned long)id, k.c_str());
    *next_attempt = uint32_t(clock_now() + time_t(minutes) * 60);
    *failures = uint16_t(*failures + 1);
    // The count and the time of the next attempt go to the spool directory as well as to the
    // caller, so both hold the same values.
    spool_retry_write(d.dir.c_str(), id, *next_attempt, *failures);
    return 0;
}
