// TavFix requests and commands.
#include "mailer/tavfix/tavfix.h"

#include "core/config/config.h"
#include "core/config/node_transport.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>
#include <vector>

namespace {

enum : int { TAVFIX_SECTION = 10 };
// The longest piece of a request line, the rule count at which no further From rule is added, and
// the characters of an address that such a rule takes.
enum : size_t { REQUEST_LINE_MAX = 255, RULES_MAX = 250, RULE_TEXT_MAX = 49 };
// Neither a stored nor a given password reaches the log; this stands in their place.
const char PASSWORD_MASK[] = "********";

// Section 10 is loaded by its first user and freed by its last.
std::mutex section_lock;
// The number of living SectionUse objects, changed only under section_lock.
int section_users = 0;
MessageTable section;

// Uses may nest: tavfix_request holds one and tavfix_command adds its own, so the count goes 1, 2,
// 1 and the table stays loaded until the request is done.
struct SectionUse {
    SectionUse() {
        std::lock_guard<std::mutex> hold(section_lock);
        if (section_users++ == 0) lang_load_section(TAVFIX_SECTION, &section);
    }
    ~SectionUse() {
        std::lock_guard<std::mutex> hold(section_lock);
        if (--section_users == 0) lang_free_section(&section);
    }
};

// Call it only while a SectionUse lives, since the table is loaded and freed with those.
const char* msg(int n) {
    return lang_message(&section, TAVFIX_SECTION, uint32_t(n));
}

// Formats twice: the first pass only measures, the second writes into a string of that length. A
// va_list is used up by one pass, hence the copy. A formatting error gives an empty string.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::mutex mailer_lock;
TavFixMailer installed_mailer;

void send_netmail(const TavFixNetmail& mail) {
    TavFixMailer m;
    {
        // Held only for the copy, so a slow write does not block other senders and may itself call
        // tavfix_set_mailer. With no write function installed the mail is dropped.
        std::lock_guard<std::mutex> hold(mailer_lock);
        m = installed_mailer;
    }
    if (m.write) m.write(m.user, &mail);
}

std::string first_address_text(const NodeRecord* node) {
    char text[FTN_ADDRESS_TEXT] = "";
    if (!node->addresses.empty()) format_address(text, &node->addresses[0]);
    return text;
}

// A password block that is not loaded counts as no password.
bool has_tavfix_password(const NodeRecord* node) {
    return node->loaded(SUB_PASSWORD) && !node->passwords.texts[NODE_PASSWORD_TAVFIX].empty();
}

// A netmail to the node from the own AKA that its first address gets.
TavFixNetmail notice_for(const NodeRecord* node, int subject) {
    TavFixNetmail mail;
    mail.to_name = node->name;
    mail.subject = msg(subject);
    mail.attributes = TAVFIX_NOTICE_ATTRIBUTES;
    // A node without addresses leaves origin and destination at their defaults.
    if (!node->addresses.empty()) {
        mail.destination = node->addresses[0];
        mail.origin = *select_aka_for(&node->addresses[0]);
    }
    return mail;
}

// ---- Status and help ----

int table_index_of(const NodeRecord* node) {
    // Compares places in memory and not contents, so node must be the table's own record; a copy
    // gives -1.
    for (size_t i = 0; i < g_nodes.nodes.size(); i++)
        if (&g_nodes.nodes[i] == node) return int(i);
    return -1;
}

void status_packing(NodeRecord* node, std::string* text) {
    int index = table_index_of(node);
    // The record is paged in only when it was not loaded already, and only then is it paged out
    // again at the end, after the text has been built from it.
    bool paged = !node->loaded(SUB_PACKING) && index >= 0;
    if (paged && !page_node_record88(unsigned(index), 1)) return;
    if (!node->loaded(SUB_PACKING)) return;
    const NodePackingRecord& p = node->packing;
    // Copied with a length limit, since a template that fills its field need not end in a zero
    // byte.
    std::string name(p.name_template(), strnlen(p.name_template(), p.name_template_size));
    *text += format(msg(11), name.c_str());
    *text += p.archive_limit_kb() ? format("%iK.\r", int(p.archive_limit_kb())) : std::string(msg(12));
    if (paged) page_node_record88(unsigned(index), 0);
}

void status_mail(const NodeRecord* node, const NodeMailSettings& m, std::string* text) {
    uint32_t mask = m.account_mask();
    // The highest set bit names the account: mask 5 (binary 101) has 29 leading zeros, so the
    // index is 31 - 29 = 2. Mask 0 is handled apart because __builtin_clz is undefined for it.
    unsigned index = mask ? 31 - unsigned(__builtin_clz(mask)) : 0;
    // An index beyond the configured accounts gives null, and user and domain are then shown as
    // empty text.
    const MailAccount* account = index < g_config.accounts.size() ? &g_config.accounts[index] : nullptr;
    unsigned protocol = m.style();
    std::string protocol_name =
        protocol <= MAIL_PROTOCOL_TRANSX ? msg(int(protocol)) : format("%u", protocol);
    *text += format(msg(15), m.address(), account ? account->from_user() : "",
                    account ? account->domain() : "", protocol_name.c_str(), msg(54 + int(m.encoding())));
    unsigned mode = node->receipt_mode();
    bool tracks = node->tracks_receipts();
    bool receipts = protocol == MAIL_PROTOCOL_FTN || protocol == MAIL_PROTOCOL_ALLFIX ||
                    protocol == MAIL_PROTOCOL_TRANSX || mode != 0 || tracks;
    // Below, modes 0, 1 and 2 pick messages 17, 18 and 19, and a higher mode is shown like 2. The
    // yes or no settings use 17 and 18 in the same way.
    if (!receipts) return;
    *text += format(msg(16), msg(17 + int(mode < 2 ? mode : 2)));
    if (mode != 0)
        *text += format("%-.20s  : %i %s\r", msg(protocol == MAIL_PROTOCOL_TRANSX ? 20 : 21),
                        int(node->partial_retry_hours()), msg(23));
    *text += format(msg(22), msg(17 + tracks));
    if (tracks)
        *text += format("%-.20s   : %i %s\r%-.20s   : %s\r", msg(protocol == MAIL_PROTOCOL_TRANSX ? 21 : 25),
                        int(node->receipt_hours()), msg(23), msg(24), msg(17 + node->resend_on_timeout()));
}

void send_status(NodeRecord* node) {
    TavFixNetmail mail = notice_for(node, 7);
    std::string& text = mail.text;
    text += format(msg(8), msg(17 + has_tavfix_password(node)), first_address_text(node).c_str(),
                   msg(node->has_packing() ? 10 : 9));
    if (node->has_packing()) status_packing(node, &text);
    text += msg(13);
    unsigned kind = node->send_kind();
    // Must come before the views below, which read the bytes of the send record. All three views
    // are tried, but kind decides which one is used; when none fits, a bare line end closes the
    // text.
    if (kind) load_node_send_record(node);
    std::optional<NodeFtpSettings> ftp = node->send.ftp();
    std::optional<NodeBinkpSettings> binkp = cfg_view<NodeBinkpSettings>(node->send.bytes);
    std::optional<NodeMailSettings> mail_record = node->send.mail_send();
    if (kind == NODE_KIND_DIRLINK)
        text += msg(14);
    else if (kind == NODE_KIND_FTP && ftp)
        text += format(msg(26), ftp->host());
    else if (kind == NODE_KIND_BINKP && binkp)
        text += format(msg(27), binkp->hosts());
    else if (kind == NODE_KIND_MAIL && mail_record)
        status_mail(node, *mail_record, &text);
    else
        text += "\r";
    send_netmail(mail);
}

// Mails the help file as it stands. If the file cannot be opened, the failure is logged and no
// mail goes out.
void send_help(NodeRecord* node) {
    char path[600] = "tavfix.txt";
    BufferedFile* f = config_home_path(path, sizeof path, "tavfix.txt") ? file_open(path, "rCs") : nullptr;
    if (!f) {
        log_write(LOG_ERROR, msg(43), path);
        return;
    }
    TavFixNetmail mail = notice_for(node, 7);
    char buffer[8192];
    for (size_t n; (n = file_read(buffer, 1, sizeof buffer, f)) > 0;)
        mail.text.append(buffer, n);
    file_close(f);
    send_netmail(mail);
}

// ---- Commands ----

struct Context {
    // The node is the one being changed; reply may be null, and then say() drops its text.
    NodeRecord* node;
    TavFixNetmail* reply;
    void say(const std::string& text) const {
        if (reply) reply->text += text;
    }
};

// Fails for a node that is not sent to by mail or whose record does not give a view. On success
// the setters of m are what the commands use to change the send record.
bool mail_record(Context& c, NodeMailSettings* m) {
    if (c.node->send_kind() != NODE_KIND_MAIL) return false;
    load_node_send_record(c.node);
    std::optional<NodeMailSettings> record = c.node->send.mail_send();
    if (record) *m = *record;
    return record.has_value();
}

// Marks the send record when a change left it other than it was.
struct SendRecordEdit {
    // Create it after mail_record has loaded the record and before the first setter. The bytes are
    // compared when the scope ends, so a command that sets the values already there, or refuses
    // its argument, marks nothing.
    NodeRecord* node;
    std::vector<uint8_t> before;
    explicit SendRecordEdit(NodeRecord* n) : node(n), before(n->send.bytes) {}
    ~SendRecordEdit() {
        if (node->send.bytes != before) node->mark_changed(SUB_SEND);
    }
};

void cmd_pause(Context& c, const char*) {
    // A repeated pause changes and marks nothing; resume below is guarded in the same way and
    // answers only when the node really was paused.
    if (c.node->news_or_paused()) return;
    c.node->set_news_or_paused(true);
    c.node->mark_slot_changed();
}

void cmd_resume(Context& c, const char*) {
    if (!c.node->news_or_paused()) return;
    c.node->set_news_or_paused(false);
    c.node->mark_slot_changed();
    c.say(msg(6));
}

// One request asking many times gets one netmail.
bool first_of_request(Context& c, uint8_t bit) {
    // Without a reply there is no place to remember the bit, so each such command is answered.
    // Status uses bit 1 and help bit 2.
    if (!c.reply) return true;
    if (c.reply->notices_sent & bit) return false;
    c.reply->notices_sent |= bit;
    return true;
}

void cmd_status(Context& c, const char*) {
    if (first_of_request(c, 1)) send_status(c.node);
}

void cmd_help(Context& c, const char*) {
    if (first_of_request(c, 2)) send_help(c.node);
}

// The node's incoming rules get a From rule for the new address, closing the list's last group.
void append_from_rule(NodeRecord* node, const char* address) {
    if (node->poll_kind() != NODE_KIND_MAIL || !load_node_poll_record(node)) return;
    std::optional<NodeMailPollSettings> poll = node->poll.mail_poll();
    if (!poll) return;
    std::vector<MatchRule>& rules = node->poll.rules;
    // A list that already has 250 rules is left as it is, without a word in the reply.
    if (rules.size() >= RULES_MAX) return;
    // The old last rule now joins the new one. A single rule with chaining 2 becomes 1, followed
    // by the new rule with 2.
    if (!rules.empty()) rules.back().set_chaining(1);
    std::string text(address, strnlen(address, RULE_TEXT_MAX));
    MatchRule rule = make_match_rule(0, text.c_str()); // field From, not negated
    rule.set_comparison(1);                            // the address occurs in the field
    rule.set_chaining(2);                              // closes its group: a match ends the list
    rules.push_back(rule);
    // The count stored in the poll record has to follow the length of the rule list.
    poll->set_rule_count(uint32_t(rules.size()));
    node->mark_changed(SUB_POLL);
}

void cmd_email(Context& c, const char* arg) {
    NodeMailSettings m{};
    // Compared without regard to case, so an address that differs only in case changes nothing and
    // adds no rule.
    if (!*arg || !mail_record(c, &m) || strcasecmp(m.address(), arg) == 0) return;
    cfg_set_text_cut(m.address_buffer(), m.address_size, arg);
    c.node->mark_changed(SUB_SEND);
    // Uses the address as stored, after any cut to the field size, so the rule matches what the
    // record holds.
    append_from_rule(c.node, m.address());
    c.say(format(msg(28), m.address()));
}

void cmd_transport(Context& c, const char* arg) {
    NodeMailSettings m{};
    if (!mail_record(c, &m)) return;
    SendRecordEdit edit(c.node);
    c.say("%TRANSPORT: ");
    // Read before the style changes; the branches below use it to decide whether the old encoding
    // may stay.
    unsigned e = m.encoding();
    if (strcasecmp(arg, "SEAT") == 0) {
        m.set_style(MAIL_PROTOCOL_FTN);
        // Only these two encodings are replaced under SEAT; the others are kept.
        if (e == MAIL_ENCODING_XX || e == MAIL_ENCODING_TRANSX) {
            m.set_encoding(MAIL_ENCODING_UU);
            m.set_wide_alphabet(0);
        }
        c.say(msg(29));
    } else if (strcasecmp(arg, "TransX") == 0) {
        m.set_style(MAIL_PROTOCOL_TRANSX);
        m.set_encoding(MAIL_ENCODING_TRANSX);
        m.set_wide_alphabet(0);
        m.set_subject_tag("");
        c.say(msg(30));
    } else if (strcasecmp(arg, "ALLFIX") == 0 || strcasecmp(arg, "FIDS") == 0) {
        bool allfix = strcasecmp(arg, "ALLFIX") == 0;
        m.set_style(allfix ? MAIL_PROTOCOL_ALLFIX : MAIL_PROTOCOL_FIDS);
        m.set_encoding(MAIL_ENCODING_UU);
        m.set_wide_alphabet(0);
        c.say(msg(allfix ? 31 : 32));
    } else if (strcasecmp(arg, "NONE") == 0) {
        m.set_style(MAIL_PROTOCOL_PLAIN);
        // The TransX encoding stays for plain mail only with the wide alphabet, the pair that
        // "%encoding Tav" sets; without it UU takes its place.
        if (e == MAIL_ENCODING_TRANSX && !m.wide_alphabet()) m.set_encoding(MAIL_ENCODING_UU);
        c.say(msg(33));
    } else {
        c.say(format(msg(34), arg));
    }
}

void cmd_encoding(Context& c, const char* arg) {
    NodeMailSettings m{};
    if (!mail_record(c, &m)) return;
    SendRecordEdit edit(c.node);
    c.say("%ENCODING: ");
    unsigned p = m.style();
    // These three protocols refuse MIME and XXencode below; TransX refuses UUENCODE as well.
    bool headers_only_uu = p == MAIL_PROTOCOL_FIDS || p == MAIL_PROTOCOL_ALLFIX || p == MAIL_PROTOCOL_TRANSX;
    auto set = [&](unsigned encoding, bool own, int reply) {
        m.set_encoding(encoding);
        m.set_wide_alphabet(own);
        c.say(msg(reply));
    };
    if (strcasecmp(arg, "UUENCODE") == 0) {
        if (p == MAIL_PROTOCOL_TRANSX)
            c.say(msg(35));
        else
            set(MAIL_ENCODING_UU, false, 36);
    } else if (strcasecmp(arg, "MIME") == 0 || strcasecmp(arg, "Base64") == 0) {
        if (headers_only_uu)
            c.say(msg(37));
        else
            set(MAIL_ENCODING_BASE64, false, 38);
    } else if (strcasecmp(arg, "XXencode") == 0) {
        if (headers_only_uu)
            c.say(msg(37));
        else if (p == MAIL_PROTOCOL_FTN)
            c.say(msg(39));
        else
            set(MAIL_ENCODING_XX, false, 40);
    } else if (strcasecmp(arg, "TransX") == 0) {
        if (p != MAIL_PROTOCOL_TRANSX)
            c.say(msg(41));
        else
            set(MAIL_ENCODING_TRANSX, false, 42);
    } else if (strcasecmp(arg, "Tav") == 0) {
        // Tav shares the encoding value of TransX and differs from it by the wide alphabet flag,
        // so it is accepted only for the plain protocol.
        if (p != MAIL_PROTOCOL_PLAIN)
            c.say(msg(52));
        else
            set(MAIL_ENCODING_TRANSX, true, 53);
    }
}

void cmd_password(Context& c, const char* arg) {
    NodeRecord* n = c.node;
    if (!n->loaded(SUB_PASSWORD)) n->passwords = NodePasswordBlock{};
    const std::string* t = n->passwords.texts;
    // The flags and the first three texts are handed back as they were; only the fourth takes the
    // argument.
    if (node_set_passwords(n, n->passwords.flags, t[0].c_str(), t[1].c_str(), t[2].c_str(), arg))
        c.say(msg(44));
}

void cmd_site(Context& c, const char* arg) {
    unsigned kind = c.node->send_kind();
    if (!*arg || (kind != NODE_KIND_FTP && kind != NODE_KIND_BINKP)) return;
    load_node_send_record(c.node);
    // The host field leads both records, 60 characters each.
    static_assert(NodeFtpSettings::host_at == NodeBinkpSettings::hosts_at);
    static_assert(NodeFtpSettings::host_size == NodeBinkpSettings::hosts_size);
    // An FTP record is edited through the Binkp view too. That holds only for the host field,
    // whose place and size the asserts above compare; touch no other field through this view here.
    std::optional<NodeBinkpSettings> record = cfg_view<NodeBinkpSettings>(c.node->send.bytes);
    if (!record || strcasecmp(record->hosts(), arg) == 0) return;
    cfg_set_text_cut(record->hosts_buffer(), record->hosts_size, arg);
    c.node->mark_changed(SUB_SEND);
    c.say(format(msg(45), record->hosts()));
}

void cmd_subject(Context& c, const char* arg) {
    NodeMailSettings m{};
    if (!mail_record(c, &m) || m.style() == MAIL_PROTOCOL_TRANSX || strcasecmp(m.subject_tag(), arg) == 0)
        return;
    // The prefix "subject" has no trailing space, so a bare "%subject" gets here with an empty
    // argument and clears the tag.
    cfg_set_text_cut(m.subject_tag_buffer(), m.subject_tag_size, arg);
    c.node->mark_changed(SUB_SEND);
    c.say(format(msg(46), m.subject_tag()));
}

struct Command {
    // A trailing space in the prefix makes the blank after the word a must: "%email" alone matches
    // nothing.
    const char* prefix;
    bool needs_password; // changes the node: never for a node without a TavFix password
    void (*run)(Context&, const char* argument);
};

// Matched by prefix, in this order.
const Command commands[] = {
    {"pause", true, cmd_pause},     {"resume", true, cmd_resume},        {"status", false, cmd_status},
    {"email ", true, cmd_email},    {"transport ", true, cmd_transport}, {"encoding ", true, cmd_encoding},
    {"help", false, cmd_help},      {"password ", true, cmd_password},   {"site ", true, cmd_site},
    {"subject", true, cmd_subject},
};

// The day's counts of each claimed sender. The origin of a request is whatever its writer put
// there, so the caps hold per address and day, whoever it really was.
struct SenderDay {
    // No real day has the number -1, so a new entry is set up by day_of on first use.
    long day = -1;
    unsigned commands = 0, refusals = 0;
    bool told_commands = false, told_refusals = false;
};
std::mutex counts_lock;
// Keyed by the origin address as text and guarded by counts_lock.
std::map<std::string, SenderDay> counts;

long today() {
    time_t now = clock_now();
    struct tm t;
    localtime_r(&now, &t);
    // A year takes 400 numbers, more than its days, so no two days collide: 31 December 2024 is
    // 124 * 400 + 365 = 49965 and the next day is 50000.
    return long(t.tm_year) * 400 + t.tm_yday;
}

// The caller must hold counts_lock for as long as it uses the reference. A new day resets the
// counts and the told flags together.
SenderDay& day_of(const std::string& sender) {
    SenderDay& d = counts[sender];
    long now = today();
    if (d.day != now) d = SenderDay{now};
    return d;
}

// 1 when the sender may have one more of them today; the first refusal past the cap is logged.
bool take_command(const std::string& sender) {
    std::lock_guard<std::mutex> hold(counts_lock);
    SenderDay& d = day_of(sender);
    if (d.commands < TAVFIX_COMMANDS_PER_DAY) {
        d.commands++;
        return true;
    }
    if (!d.told_commands) {
        d.told_commands = true;
        log_write(LOG_ERROR, "TavFix: %s sent more than %u commands today; the rest are not executed",
                  sender.c_str(), unsigned(TAVFIX_COMMANDS_PER_DAY));
    }
    return false;
}

// Refusals have a cap of their own and do not use up the sender's commands.
bool take_refusal(const std::string& sender) {
    std::lock_guard<std::mutex> hold(counts_lock);
    SenderDay& d = day_of(sender);
    if (d.refusals < TAVFIX_REFUSALS_PER_DAY) {
        d.refusals++;
        return true;
    }
    if (!d.told_refusals) {
        d.told_refusals = true;
        log_write(LOG_ERROR, "TavFix: %s gave a wrong password more than %u times today; not answered",
                  sender.c_str(), unsigned(TAVFIX_REFUSALS_PER_DAY));
    }
    return false;
}

} // namespace

void tavfix_reset_counts() {
    std::lock_guard<std::mutex> hold(counts_lock);
    // Also what shrinks the map: day_of resets an entry on a new day but does not remove it.
    counts.clear();
}

void tavfix_set_mailer(const TavFixMailer& mailer) {
    std::lock_guard<std::mutex> hold(mailer_lock);
    installed_mailer = mailer;
}

// The first node with the address wins. The pointer leads into g_nodes.nodes, so it lasts only
// while that table is not rebuilt.
NodeRecord* tavfix_node_for(const FtnAddress* address) {
    for (NodeRecord& node : g_nodes.nodes)
        for (const FtnAddress& a : node.addresses)
            if (address_compare(&a, address) == 0) return &node;
    return nullptr;
}

// Reply must be null or point to a TavFixNetmail, as it is cast without a check.
void tavfix_command(const char* line, NodeRecord* node, void* reply) {
    if (!line || line[0] != '%' || !node) return;
    SectionUse use;
    const char* text = line + 1;
    const Command* command = nullptr;
    for (const Command& c : commands)
        if (strncasecmp(text, c.prefix, strlen(c.prefix)) == 0) {
            command = &c;
            break;
        }
    // The command is looked up before logging so that its argument can be masked: "%password abc"
    // is logged as "%password ********".
    if (command && command->run == cmd_password)
        log_write(LOG_STEP, msg(5),
                  format("%%%.*s%s", int(strlen(command->prefix)), text, PASSWORD_MASK).c_str());
    else
        log_write(LOG_STEP, msg(5), line);
    if (!command) return;

    std::unique_lock<CriticalSection> hold;
    // Held to the end of the function, over both the password check and the change. A node without
    // a lock runs without one.
    if (node->lock) hold = std::unique_lock<CriticalSection>(*node->lock);
    Context c{node, static_cast<TavFixNetmail*>(reply)};
    if (command->needs_password && !has_tavfix_password(node)) {
        // The answer names only the command word: "%email a@b" is reported as "%email".
        std::string word(line, strcspn(line, " \t"));
        c.say(format(msg(58), word.c_str()));
        return;
    }
    const char* argument = text + strlen(command->prefix);
    while (*argument == ' ')
        argument++;
    command->run(c, argument);
}

// Returns 0 for a message that is not addressed to TavFix at one of our own addresses. Otherwise
// the result is the remove setting, whether the sender was unknown, refused or served.
int tavfix_request(const TavFixRequest* r) {
    if (!r->to_name || strcasecmp(r->to_name, "TavFix") != 0 || !is_own_aka(&r->destination)) return 0;
    SectionUse use;
    char address[FTN_ADDRESS_TEXT];
    NodeRecord* node = tavfix_node_for(&r->origin);
    if (!node) {
        log_write(LOG_MAJOR, msg(51), format_address(address, &r->origin));
        return g_config.remove_tavfix_requests();
    }
    log_write(LOG_MAJOR, msg(47), first_address_text(node).c_str());
    TavFixNetmail reply;
    reply.to_name = node->name;
    reply.subject = msg(48);
    reply.attributes = TAVFIX_REPLY_ATTRIBUTES;
    reply.origin = *select_aka_for(&r->origin);
    reply.destination = r->origin;

    bool refused;
    {
        // The hold ends with this block, before tavfix_command takes the same lock for each line.
        std::unique_lock<CriticalSection> hold;
        if (node->lock) hold = std::unique_lock<CriticalSection>(*node->lock);
        // A node without a password is not refused here; tavfix_command then turns down its
        // changing commands one by one. The subject is compared without regard to case, and a
        // missing one counts as empty.
        refused = has_tavfix_password(node) && strcasecmp(node->passwords.texts[NODE_PASSWORD_TAVFIX].c_str(),
                                                          r->subject ? r->subject : "") != 0;
    }
    std::string sender = format_address(address, &r->origin);
    if (refused) {
        log_write(LOG_ERROR, msg(49), sender.c_str(), PASSWORD_MASK, PASSWORD_MASK);
        // Replies go to the real node: a flood of forged requests must not become a flood of mail.
        if (!take_refusal(sender)) return g_config.remove_tavfix_requests();
        reply.text += msg(50);
    } else {
        // Lines end in CR (FTN), LF or CR LF; a longer line is taken in pieces, as a line reader would.
        const char* p = r->text;
        // The text ends at its length or at the first zero byte, whichever comes first.
        const char* end = r->text + strnlen(r->text, r->text_length);
        while (p < end) {
            size_t n = 0;
            // At 255 characters the piece ends without a line end, so a line of 300 is handled as
            // 255 and then 45.
            while (p + n < end && p[n] != '\r' && p[n] != '\n' && n < REQUEST_LINE_MAX)
                n++;
            std::string line(p, n);
            p += n;
            if (p < end && *p == '\r') p++;
            if (p < end && *p == '\n') p++;
            // Only lines that start with '%' count against the cap. Once it is reached the rest of
            // the request is skipped, but the reply with the answers so far still goes out.
            if (line[0] == '%' && !take_command(sender)) break;
            tavfix_command(line.c_str(), node, &reply);
        }
    }
    send_netmail(reply);
    return g_config.remove_tavfix_requests();
}
