// The delivery channels: one open step per transport type, one line path, one finish step. The
// table below holds what differs by type in the line path; the open steps hold the file layouts.
#include "mail/transport/delivery.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/record/record.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/casepath.h"
#include "core/os/os.h"
#include "mail/pop3/pop3c.h"
#include "mail/smtp/account_fields.h"
#include "mail/transport/mailfile.h"
#include "mail/uucp/uucp.h"
#include "mailer/outbound/scan.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

// These numbers go to main_message, which supplies the text that the log calls use as their format
// or as their argument.
enum : uint32_t {
    MSG_CANNOT_OPEN = 15,
    MSG_NO_MAIL_NAME = 371,
    MSG_SERVER_NOT_RUNNING = 372,
    MSG_LINE_END_IN = 514,
};

// Transport types run from 0 to 12. The count bounds both the rule table and the range checks, so
// a new type needs a larger count, a row in the table and a case in mail_open_delivery.
enum : int { TYPE_COUNT = 13 };

// What the line path does by type.
struct TypeRule {
    // Put after each line in place of the line end the line came with, which mailfile_put_line
    // strips first.
    const char* line_end;
    bool dots;  // a leading dot is doubled
    bool smtp;  // the lines go to the SMTP session
};
// Indexed by transport type, so the order of the rows matters. Type 11 doubles leading dots like
// the SMTP types 0 and 12, but its lines go to a file.
const TypeRule type_rules[TYPE_COUNT] = {
    {"\r\n", true, true}, {"\n", false, false},  {"\r", false, false},   {"\r", false, false}, {"\n", false, false},
    {"\n", false, false}, {"\r\n", false, false}, {"\r\n", false, false}, {"\r\n", false, false},
    {"\r\n", false, false}, {"\n", false, false}, {"\r\n", true, false}, {"\r\n", true, true},
};
const TypeRule unknown_type = {"\n", false, false};

// A type outside the table, such as -1 or 13, gets the plain rule with a bare newline and no dot
// doubling instead of a read past the array.
const TypeRule& rule_of(int type) {
    return type >= 0 && type < TYPE_COUNT ? type_rules[type] : unknown_type;
}

// The entry that Eudora's "OUT.TOC" gets for each mail (218 bytes, little-endian).
#define EUDORA_TOC_ENTRY_FIELDS(X)                                                                           \
    X(mbx_offset, 0, U32, 0, 0)                                                                              \
    X(length, 4, U32, 0, 0)                                                                                  \
    X(time, 8, U32, 0, 0)                                                                                    \
    X(seven, 12, U16, 0, 0)                                                                                  \
    X(flags_432, 14, U16, 0, 0)                                                                              \
    X(three, 16, U16, 0, 0)                                                                                  \
    X(date_text, 18, BYTES, 32, 0)                                                                           \
    X(node_name, 50, BYTES, 32, 0)                                                                           \
    X(reserved_82, 82, BYTES, 32, 0)                                                                         \
    X(subject, 114, BYTES, 64, 0)                                                                            \
    X(marks, 178, BYTES, 8, 0)                                                                               \
    X(reserved_186, 186, BYTES, 12, 0)                                                                       \
    X(one, 198, U32, 0, 0)                                                                                   \
    X(reserved_202, 202, BYTES, 16, 0)

// The bytes start as zero, so the reserved fields and the unused tail of a text field go to the
// disk as zeros. The last field starts at 202 and takes 16 bytes, which makes the 218.
struct EudoraTocEntry {
    static constexpr size_t size = 218;
    uint8_t bytes[size] = {};
    EUDORA_TOC_ENTRY_FIELDS(CF_ACCESSOR)
};

// The head of "OUT.TOC" that the channel counts in.
#define EUDORA_TOC_HEAD_FIELDS(X)                                                                            \
    X(mails_added, 72, U16, 0, 0)                                                                            \
    X(mails_finished, 102, U16, 0, 0)

// Holds just the part of the head up to the end of the second count, 102 + 2 = 104 bytes. It is
// read, changed and written back whole, so the bytes around the two counts keep their values.
struct EudoraTocHead {
    static constexpr size_t size = 104;
    uint8_t bytes[size] = {};
    EUDORA_TOC_HEAD_FIELDS(CF_ACCESSOR)
};

// Holds the pointer and not a copy, so the hooks structure must outlive the deliveries that use
// it. Null means that no hooks are set, and type 11 then refuses mail.
std::atomic<const MailDeliveryHooks*> delivery_hooks{nullptr};

// The log-in before SMTP: one at a time in the whole process.
std::recursive_mutex pop3_before_smtp_lock;

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The result holds at most 2047 characters; vsnprintf cuts longer text and still ends it with a
// null.
std::string format(const char* f, ...) {
    char b[2048];
    va_list a;
    va_start(a, f);
    vsnprintf(b, sizeof b, f, a);
    va_end(a);
    return b;
}

// A channel without a log function of its own falls back to the general log_write.
ProtoLogFunction log_of(const MailChannel* c) {
    return c->log ? c->log : log_write;
}

// A configured directory expanded, ending with the separator; "" when it does not fit.
std::string directory_of(const char* field, size_t width) {
    char path[1024];
    snprintf(path, sizeof path, "%s", mail_account_text(field, width).c_str());
    // The callers take the empty result as a failure and give up before they touch a file.
    if (!expand_path(path, sizeof path)) return "";
    std::string d = path;
    // Callers append file names directly, so "/mail/out" has to become "/mail/out/".
    if (!d.empty() && d.back() != '/') d += '/';
    return d;
}

bool has_line_end(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// The text under a new name (mode "n": a name another writer took is not written over), on the disk.
bool write_text_file(const std::string& path, const std::string& text, const char* mode = "wcbCs") {
    BufferedFile* f = file_open(path.c_str(), mode);
    if (!f) return false;
    // The sync makes the text reach the disk before a caller renames the file or lets another
    // program find it.
    bool ok = file_write(text.data(), 1, text.size(), f) == text.size() && file_sync(f) == 0;
    // The close stands first in the expression so that it also runs after a failed write. On false
    // the file may be left behind, partly written, for the caller to delete.
    return file_close(f) == 0 && ok;
}

// A temporary file in the directory (a name no other program scans for) holding the text.
bool temporary_with(const std::string& directory, const std::string& text, std::string* temp) {
    if (make_temp_name(*temp, directory.c_str()) < 0) return false;
    if (write_text_file(*temp, text)) return true;
    // The partly written file is removed and the name emptied, so a caller that finds a name in
    // temp knows there is still a file to delete.
    file_delete(temp->c_str());
    temp->clear();
    return false;
}

// The clock is read once, at construction, so a date and a time formatted from the same object
// cannot fall on different sides of midnight.
struct Tm {
    struct tm tm {};
    Tm() { clock_local_time(&tm); }
    std::string str(const char* f) const {
        char b[128];
        strftime(b, sizeof b, f, &tm);
        return b;
    }
    // Minutes east of UTC, negative to the west: a tm_gmtoff of 19800 seconds gives 330.
    long offset_minutes() const { return tm.tm_gmtoff / 60; }
};

// What one mail is made of, gathered once.
struct Mail {
    // The object lives on the stack of mail_open_delivery. What the finish step needs later must
    // be copied into the channel, as open_eudora does with the subject and the node name.
    MailFileSender* sender;
    QueueRecord* file;
    const MailAccount* account;
    MailAccountTransport fields{nullptr};
    int type = 0;
    uint32_t size = 0;
    std::string subject, recipient, user, domain, sender_address, node_name, tag;
    std::vector<std::string> further;
    // Points into the strings of further, so further must not change once this list is filled. The
    // null at the end lets the SMTP envelope call take it as a plain array.
    std::vector<const char*> further_list; // null-ended
};

std::string subject_from_header(BufferedFile* header) {
    // The header is read from its start wherever the caller left the position; without a header
    // the subject is empty and gather chooses a substitute.
    if (!header || file_seek(header, 0, SEEK_SET) < 0) return "";
    char line[81];
    // A line longer than the buffer arrives in pieces. Only a piece that follows a newline counts
    // as a line start, so "Subject: " in the middle of a long line is not taken for the field.
    bool line_start = true;
    while (file_read_line(line, header)) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        // The nine characters compared include the colon and the blank, and upper and lower case
        // are equal. The first match ends the search.
        if (line_start && strncasecmp(line, "Subject: ", 9) == 0) {
            std::string s = line + 9;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            return s;
        }
        line_start = whole;
    }
    return "";
}

bool gather(MailFileSender* sender, QueueRecord* file, uint32_t size, BufferedFile* header, MailChannel* c, Mail& m) {
    m.sender = sender;
    m.file = file;
    m.account = sender->account;
    m.fields = mail_account_transport(m.account);
    m.type = int(m.account->transport_type());
    m.size = size;
    // A sender may have no queue entry, or an entry without a node; the tag, the node name and the
    // node's address then stay empty.
    NodeRecord* node = sender->entry ? sender->entry->node : nullptr;
    std::optional<NodeMailSettings> settings;
    // A send record shorter than the settings structure is treated as absent, so no field is read
    // past its end.
    if (node && node->send.bytes.size() >= NodeMailSettings::size) settings = node->send.mail_send();
    m.tag = settings ? mail_account_text(settings->subject_tag(), NodeMailSettings::subject_tag_size) : "";
    // An address given by the sender goes before the one in the node settings. With neither, the
    // recipient is empty and the mail is refused below.
    m.recipient = sender->to_address ? sender->to_address
                  : settings         ? mail_account_text(settings->address(), NodeMailSettings::address_size)
                                     : "";
    m.node_name = node ? node->name : "";
    m.user = mail_account_text(m.account->from_user(), MailAccount::from_user_size);
    m.domain = mail_account_text(m.account->domain(), MailAccount::domain_size);
    // A private node's entry may carry its own envelope: sender user, sender domain, recipient.
    if (node && node->node_id() == 0 && sender->envelope[0] && sender->envelope[1] && sender->envelope[2]) {
        // The three parts are taken together or not at all, so a sender from the envelope is not
        // mixed with a recipient from the node settings.
        m.user = sender->envelope[0];
        m.domain = sender->envelope[1];
        m.recipient = sender->envelope[2];
        if (settings) settings->set_address(m.recipient.c_str());
    }
    // Joined after the envelope override, so the address agrees with the user and domain that go
    // to the SMTP envelope.
    m.sender_address = m.user + "@" + m.domain;
    for (const char* const* r = sender->further; r && *r; r++)
        m.further.push_back(*r);
    // A second loop, because growing the vector above can move its strings and would leave
    // pointers taken earlier dangling.
    for (const std::string& r : m.further)
        m.further_list.push_back(r.c_str());
    m.further_list.push_back(nullptr);
    // A complete mail file does not have its header searched and goes straight to the substitute
    // subjects below.
    if (!mailfile_is_complete(file)) m.subject = subject_from_header(header);
    // The substitute depends on the protocol: "Receipt" or "Transport" for MAILFILE_TRANS, "Ftn
    // Mail Transport - " and the tag for MAILFILE_FTN, and the bare tag for the others.
    if (m.subject.empty()) {
        int protocol = mailfile_protocol(sender->entry);
        if (protocol == MAILFILE_TRANS)
            m.subject = mailfile_is_receipt(file) ? "Receipt" : "Transport";
        else
            m.subject = std::string(protocol == MAILFILE_FTN ? "Ftn Mail Transport - " : "") + m.tag;
    }
    // Addresses go into envelopes, index lines and command lines: a line end would start one of its own.
    bool bad = has_line_end(m.recipient) || has_line_end(m.sender_address) || m.recipient.empty();
    // One bad further recipient refuses the whole mail, because the recipients share one envelope
    // or command line.
    for (const std::string& r : m.further)
        bad = bad || has_line_end(r) || r.empty();
    if (bad) {
        log_of(c)(LOG_ERROR, main_message(MSG_LINE_END_IN), "recipient or sender address");
        return false;
    }
    // A line end in the subject does not stop the mail: the subject is dropped, and no substitute
    // is chosen a second time.
    if (has_line_end(m.subject)) m.subject.clear();
    return true;
}

void cannot_create(MailChannel* c, const std::string& path) {
    log_of(c)(LOG_ERROR, main_message(MSG_CANNOT_OPEN), path.c_str());
}

// ---- types 0 and 12

int open_smtp(Mail& m, MailChannel* c) {
    // The session stays in the channel for the later mails of the task. Setting owns_smtp here is
    // what makes mail_delivery_end_task delete it; a session the caller put there is left alone.
    if (!c->smtp) {
        c->smtp = new SmtpClientSession;
        c->owns_smtp = true;
        smtpc_options_from_config(&c->smtp->options);
        c->smtp->connect = c->smtp_connect;
        c->smtp->log = c->log;
    }
    MailAccount* account = const_cast<MailAccount*>(m.account);
    if (m.type == 0 && account->pop3_before_send()) {
        // Held over the test, the log-in and the quit, and released before the SMTP session is
        // opened.
        std::lock_guard<std::recursive_mutex> held(pop3_before_smtp_lock);
        // Tested under the lock, so a thread that waited sees the state the thread before it left
        // and need not log in again.
        if (!account->pop3_logged_in()) {
            Pop3ClientSession pop3;
            pop3c_options_from_config(&pop3.options);
            pop3.connect = c->pop3_connect;
            pop3.log = c->log;
            Pop3Account login;
            pop3c_account_of(account, &login);
            if (pop3c_login(&pop3, &login) != 0) return MAIL_DELIVERY_FAILED;
            pop3c_quit(&pop3);
        }
    }
    MailAccountTransport& t = m.fields;
    std::string hosts, user, password;
    // Type 0 uses the account's main SMTP hosts and log-in, type 12 the second set; the steps
    // after that are the same for both.
    if (m.type == 0) {
        hosts = mail_account_text(t.smtp_hosts(), t.smtp_hosts_size);
        user = mail_account_text(t.login_user(), t.login_user_size);
        password = mail_account_text(t.login_password(), t.login_password_size);
    } else {
        hosts = mail_account_text(t.second_host(), t.second_host_size);
        user = mail_account_text(t.second_user(), t.second_user_size);
        password = mail_account_text(t.second_password(), t.second_password_size);
    }
    // Called for every mail, also when the session object has already served an earlier one.
    if (smtpc_open(c->smtp, hosts.c_str(), m.domain.c_str(), user.c_str(), password.c_str()) != SMTPC_OK)
        return MAIL_DELIVERY_FAILED;
    int rc = smtpc_envelope(c->smtp, m.user.c_str(), m.domain.c_str(), m.recipient.c_str(), m.further_list.data());
    if (rc == SMTPC_OK) return MAIL_DELIVERY_READY;
    // A refusal is kept apart from a failure, so the caller can tell recipients that were turned
    // down from a connection or protocol that broke.
    return rc == SMTPC_REFUSED ? MAIL_DELIVERY_ALL_REFUSED : MAIL_DELIVERY_FAILED;
}

// ---- type 1

int open_uucp(Mail& m, MailChannel* c) {
    MailAccountTransport& t = m.fields;
    UucpSpool spool;
    spool.directory = directory_of(t.directory(), t.directory_size);
    spool.job_system = mail_account_text(t.uucp_system(), t.uucp_system_size);
    spool.peer_system = mail_account_text(t.uucp_peer(), t.uucp_peer_size);
    // An unset grade, or another value not above the blank, becomes 'M', since the grade has to be
    // a printable character.
    spool.grade = t.uucp_grade() > ' ' ? char(t.uucp_grade()) : 'M';
    spool.scheme = uint8_t(t.uucp_scheme());
    if (spool.directory.empty()) return MAIL_DELIVERY_FAILED;
    // Recipients become words of the command the other side runs.
    std::string command = "rmail " + m.recipient;
    // Each recipient is tested before anything is created in the spool. One that fails stops the
    // mail, since they all stand in the same command.
    bool safe = uucp_recipient_acceptable(m.recipient.c_str());
    for (const std::string& r : m.further) {
        safe = safe && uucp_recipient_acceptable(r.c_str());
        command += " " + r;
    }
    if (!safe) {
        log_of(c)(LOG_ERROR, main_message(MSG_LINE_END_IN), "recipient address");
        return MAIL_DELIVERY_FAILED;
    }
    // The entry's id is merely the starting number. uucp_job_name gets a pointer to the counter
    // and may move it on.
    uint32_t counter = m.sender->entry ? m.sender->entry->id : 0;
    UucpJobNames names;
    BufferedFile* data = nullptr;
    // The data file is taken exclusively: a writer that found the same number free moves on.
    for (int tries = 0; tries < 100 && !data; tries++, counter++) {
        if (!uucp_job_name(&spool, &names, &counter)) break;
        data = file_open((spool.directory + names.data).c_str(), "wnbCs");
        // An existing file means the number is taken and the next one is tried. Another error,
        // such as a missing directory, would repeat with each number, so the loop ends.
        if (!data && errno != EEXIST) break;
    }
    if (!data) {
        cannot_create(c, spool.directory + names.data);
        return MAIL_DELIVERY_FAILED;
    }
    // Recorded before the temporary files are made, so that when one of the later steps fails the
    // abandon closes and deletes the data file.
    c->file = data;
    c->file_path = spool.directory + names.data;
    std::string xqt_temp, cmd_temp;
    if (!temporary_with(spool.directory,
                        uucp_execute_file_text(&names, m.user.c_str(), spool.job_system.c_str(), command.c_str()),
                        &xqt_temp) ||
        !temporary_with(spool.directory, uucp_command_file_text(&names, spool.job_system.c_str()), &cmd_temp)) {
        // The name is not yet in rename_from, where the abandon would find it, so the execute
        // file's temporary is deleted here.
        if (!xqt_temp.empty()) file_delete(xqt_temp.c_str());
        cannot_create(c, spool.directory + names.command);
        return MAIL_DELIVERY_FAILED;
    }
    // The execute file first, the command file last: the package acts once the command file is there.
    c->rename_from[0] = xqt_temp;
    c->rename_to[0] = spool.directory + names.execute;
    c->rename_from[1] = cmd_temp;
    c->rename_to[1] = spool.directory + names.command;
    // A mail that is not complete gets the "From ... remote from" style separator line here, ahead
    // of the lines from mailfile_put_line.
    if (!mailfile_is_complete(m.file)) {
        Tm now;
        char stamp[32]; // ctime's 24 characters
        strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &now.tm);
        long offset = now.offset_minutes();
        // The remainder of a negative number is negative in C++, so it is turned round to keep a
        // second minus sign out of the text: an offset of -210 minutes gives -3 and 30, printed as
        // "-330".
        long minutes = offset < 0 ? -offset % 60 : offset % 60;
        std::string from = format("From %s@%s %s %+i%02li remote %s\n", m.user.c_str(), m.domain.c_str(), stamp,
                                  int(offset / 60), minutes, spool.job_system.c_str());
        if (file_write(from.data(), 1, from.size(), data) != from.size()) return MAIL_DELIVERY_FAILED;
    }
    return MAIL_DELIVERY_READY;
}

// ---- types 2 and 3

uint32_t ftn_attributes(const MailAccountTransport& t) {
    // Private and local are set on each message; the account's settings can add to them but not
    // take them away.
    uint32_t a = ATTR_PRIVATE | ATTR_LOCAL;
    if (t.attribute_kill_sent()) a |= ATTR_KILL;
    if (t.attribute_crash()) a |= ATTR_CRASH;
    if (t.attribute_extended()) a |= 0x100000;
    return a;
}

// The FTN message header of the mail, and the "To:" line when the to-name is "UUCP".
bool ftn_header(Mail& m, int form, BufferedFile* f, BufferedFile* text) {
    MailAccountTransport& t = m.fields;
    // The to-name field of an FTN message holds 35 characters and a null. A recipient of 36
    // characters is therefore addressed to "UUCP", and the full address goes into the first line
    // of the text.
    bool to_uucp = m.recipient.size() > 35 || t.to_uucp();
    uint32_t attributes = ftn_attributes(t);
    FtnAddress own = address_load(g_config.mail_address());
    FtnAddress gateway = address_load(t.gateway_address());
    if (!msg_write_header(form, f, m.user.c_str(), to_uucp ? "UUCP" : m.recipient.c_str(), &attributes,
                          m.tag.c_str(), nullptr, &own, &gateway, nullptr))
        return false;
    if (!to_uucp) return true;
    std::string to = "To: " + m.recipient + "\r";
    // The header and the text may go to different files: for a P2K packet the header is already in
    // the packet while the "To:" line starts the separate text file.
    return file_write(to.data(), 1, to.size(), text) == to.size();
}

int open_stored_message(Mail& m, MailChannel* c) {
    uint32_t number = 0;
    BufferedFile* f = netmail_create_next(&number);
    if (!f) {
        cannot_create(c, ftn_settings().netmail_dir);
        return MAIL_DELIVERY_FAILED;
    }
    c->file = f;
    // netmail_create_next hands out the open file and its number; the path is rebuilt from them so
    // that an abandoned message can be deleted.
    c->file_path = ftn_settings().netmail_dir + std::to_string(number) + ".msg";
    return ftn_header(m, FORM_MSG, f, f) ? MAIL_DELIVERY_READY : MAIL_DELIVERY_FAILED;
}

bool open_packet(Mail& m, MailChannel* c) {
    MailAccountTransport& t = m.fields;
    std::string dir = directory_of(t.directory(), t.directory_size);
    if (dir.empty()) return false;
    // Kind and gateway are kept in the channel because the packet is closed and attached after the
    // mail that opened it is gone. Later mails of the task join the same packet.
    c->packet_kind = int(t.packet_kind());
    c->gateway = address_load(t.gateway_address());
    // Filled under a name no mailer scans, renamed to its own when the task ends.
    std::string temp;
    if (make_temp_name(temp, dir.c_str()) < 0) {
        cannot_create(c, dir);
        return false;
    }
    BufferedFile* f = file_open(temp.c_str(), "+cb");
    if (!f) {
        file_delete(temp.c_str());
        cannot_create(c, temp);
        return false;
    }
    FtnAddress own = address_load(g_config.mail_address());
    std::string password = mail_account_text(t.packet_password(), t.packet_password_size);
    // An empty password is passed as null, the way to say that the packet has none.
    if (!pkt_write_header(f, c->packet_kind, &own, &c->gateway, password.empty() ? nullptr : password.c_str())) {
        file_close(f);
        file_delete(temp.c_str());
        return false;
    }
    // Set once the header is written. Until then the channel knows nothing of the packet, and the
    // error paths above must close and delete it themselves.
    c->packet = f;
    c->packet_temp = temp;
    // Only the directory for now; mail_delivery_close_packet adds the file name.
    c->packet_final = dir;
    return true;
}

int open_packed_message(Mail& m, MailChannel* c) {
    if (!c->packet && !open_packet(m, c)) return MAIL_DELIVERY_FAILED;
    c->mbx_offset = uint32_t(file_tell(c->packet)); // where this message starts, for an abandon
    if (c->packet_kind == PKT_P2K) {
        // The P2K writer takes the text whole at the end: the lines gather in a file of their own.
        std::string temp;
        BufferedFile* text = nullptr;
        // Made in the directory of the packet, which is the part of packet_temp before its file
        // name.
        if (make_temp_name(temp, c->packet_temp.substr(0, path_name_offset(c->packet_temp)).c_str()) >= 0)
            text = file_open(temp.c_str(), "+cb");
        if (!text) return MAIL_DELIVERY_FAILED;
        c->file = text;
        c->file_path = temp;
        return ftn_header(m, FORM_P2K, c->packet, text) ? MAIL_DELIVERY_READY : MAIL_DELIVERY_FAILED;
    }
    // The same handle as the packet, which is how task_file knows that an abandon has to shorten
    // the file and not delete it.
    c->file = c->packet;
    return ftn_header(m, FORM_PACKED, c->packet, c->packet) ? MAIL_DELIVERY_READY : MAIL_DELIVERY_FAILED;
}

// ---- type 4

int open_ka9q(Mail& m, MailChannel* c) {
    std::string dir = directory_of(m.fields.mailbox_dir(), m.fields.mailbox_dir_size);
    if (dir.empty()) return MAIL_DELIVERY_FAILED;
    std::string sequence = dir + "sequence.seq";
    // Without a sequence file the search begins at the entry's id.
    long n = m.sender->entry ? long(m.sender->entry->id) : 0;
    bool have_sequence = false;
    if (BufferedFile* s = file_open(sequence.c_str(), "rbCs")) {
        char line[64];
        // The file holds the last number used, so "41" makes the search begin at 42.
        if (file_read_line(line, s)) n = atol(line) + 1;
        file_close(s);
        have_sequence = true;
    }
    BufferedFile* text = nullptr;
    for (int tries = 0; tries < 100000 && !text; tries++, n++) {
        // Numbers stay within eight digits; after 99999999 the search goes on at 0.
        if (n > 99999999 || n < 0) n = 0;
        // A number whose ".wrk" file exists is still in use by another job, even when its ".txt"
        // name is free.
        if (file_exists(format("%s%li.wrk", dir.c_str(), n).c_str())) continue;
        text = file_open(format("%s%li.txt", dir.c_str(), n).c_str(), "wnbCs");
        if (!text && errno != EEXIST) break;
    }
    // The loop's step has run once more after the successful open, so one is taken off to get back
    // the number of the file.
    n--;
    if (!text) {
        cannot_create(c, dir + "*.txt");
        return MAIL_DELIVERY_FAILED;
    }
    c->file = text;
    c->file_path = format("%s%li.txt", dir.c_str(), n);
    // The sequence file is updated if it was there but is not created. The number is used up at
    // this point, even if the mail is abandoned later.
    if (have_sequence) {
        std::string number = format("%li\n", n);
        file_replace_contents(sequence.c_str(), (dir + "sequence.tvt").c_str(), number.data(), number.size());
    }
    size_t at = m.recipient.find('@');
    std::string envelope = (at == std::string::npos ? m.recipient : m.recipient.substr(at + 1)) + "\n" +
                           m.sender_address + "\n" + m.recipient + "\n";
    for (const std::string& r : m.further)
        envelope += r + "\n";
    // The other program acts on the pair once its ".wrk" is there: it comes at the finish.
    std::string temp;
    if (!temporary_with(dir, envelope, &temp)) {
        cannot_create(c, format("%s%li.wrk", dir.c_str(), n));
        return MAIL_DELIVERY_FAILED;
    }
    c->rename_from[0] = temp;
    c->rename_to[0] = format("%s%li.wrk", dir.c_str(), n);
    return MAIL_DELIVERY_READY;
}

// ---- type 5

int open_soup(Mail& m, MailChannel* c) {
    // One message file collects the mails of the whole task, so the name is sought for the first
    // mail only.
    if (!c->soup) {
        std::string dir = directory_of(m.fields.directory(), m.fields.directory_size);
        if (dir.empty()) return MAIL_DELIVERY_FAILED;
        uint32_t n = m.sender->entry ? m.sender->entry->id : 0;
        for (int tries = 0; tries < 1000 && !c->soup; tries++, n++) {
            c->soup = file_open(format("%s%lx.msg", dir.c_str(), (unsigned long)n).c_str(), "wnbCs");
            if (!c->soup && errno != EEXIST) break;
        }
        if (!c->soup) {
            cannot_create(c, dir + "*.msg");
            return MAIL_DELIVERY_FAILED;
        }
        n--;
        c->soup_replies = dir + "REPLIES";
        // Kept until the end of the task: REPLIES gets one line for the file, not one for each
        // mail in it.
        c->soup_line = format("%lX mail u\r\n", (unsigned long)n);
    }
    c->file = c->soup;
    // The start of this mail, taken before its head line, so an abandon removes the head line as
    // well and leaves the earlier mails whole.
    c->mbx_offset = uint32_t(file_tell(c->soup));
    // The number tells the reader how many bytes of article follow. It is written before the text,
    // so size must be the length of the text with this type's line ends.
    std::string head = format("#! rnews %li\n", long(m.size));
    return file_write(head.data(), 1, head.size(), c->soup) == head.size() ? MAIL_DELIVERY_READY
                                                                           : MAIL_DELIVERY_FAILED;
}

// ---- types 6, 7 and 8

int open_pmmail(Mail& m, MailChannel* c) {
    std::string dir = directory_of(m.fields.mailbox_dir(), m.fields.mailbox_dir_size);
    if (dir.empty()) return MAIL_DELIVERY_FAILED;
    uint32_t n = (m.sender->entry ? m.sender->entry->id : 0) + 1;
    // The loop relies on reset_mail having emptied c->file. Names are hexadecimal: an entry with
    // id 41 starts at 42 and tries "2a.msg".
    for (int tries = 0; tries < 1000 && !c->file; tries++, n++) {
        c->file_path = format("%s%lx.msg", dir.c_str(), (unsigned long)n);
        c->file = file_open(c->file_path.c_str(), "wnbCs");
        if (!c->file && errno != EEXIST) break;
    }
    n--;
    // After a failure file_path still names the last try, perhaps another writer's file. The
    // abandon deletes a file of this type only if c->file is open, so that one is kept.
    if (!c->file) {
        cannot_create(c, dir + "*.msg");
        return MAIL_DELIVERY_FAILED;
    }
    Tm now;
    const char sep = char(0xDE);
    std::string line = "1";
    line += sep;
    line += mailfile_is_notice(m.file) ? "0" : "1";
    // The node name falls back to the recipient so that its column is not empty. The size is in
    // whole units of 1024 bytes, rounded down: 2500 bytes give "2K".
    line += sep + now.str("%y-%m-%d") + sep + now.str("%H:%M:%S") + sep + m.subject + sep + m.recipient + sep +
            (m.node_name.empty() ? m.recipient : m.node_name) + sep + m.sender_address + sep +
            mail_account_text(g_config.sysop_name(), GeneralConfig::sysop_name_size) + sep +
            format("%luK", (unsigned long)(m.size >> 10)) + sep + format("%lX.msg", (unsigned long)n) + sep + "\r\n";
    // Only kept here. mailfile_finish_part appends the line once the message file is synced and
    // closed, so the index does not name a mail that failed.
    c->index_path = dir + "FOLDER.BAG";
    c->index_line = line;
    return MAIL_DELIVERY_READY;
}

int open_post(Mail& m, MailChannel* c) {
    std::string dir = directory_of(m.fields.mailbox_dir(), m.fields.mailbox_dir_size);
    if (dir.empty()) return MAIL_DELIVERY_FAILED;
    std::string sysop = mail_account_text(g_config.sysop_name(), GeneralConfig::sysop_name_size);
    std::string from = sysop + " <" + m.sender_address + ">";
    std::string head = std::string("\x05\x01") + m.recipient + "\x0D\x07" + "\x05\x0B" + from + "\r\n" +
                       "\x05\x31" + from + "\r\n" + "\x05\x0F" + m.subject + "\r\n" + "\r\n";
    // Written whole under a temporary name; the finish gives it the first free "n.POP".
    std::string temp;
    // Opened again for appending, so that the lines of the mail follow the head just written.
    if (!temporary_with(dir, head, &temp) || !(c->file = file_open(temp.c_str(), "wabCs"))) {
        // Without an open c->file the abandon would not find this file, so it is deleted here.
        if (!temp.empty()) file_delete(temp.c_str());
        cannot_create(c, dir + "*.POP");
        return MAIL_DELIVERY_FAILED;
    }
    c->file_path = temp;
    // A directory in this field tells the finish step that the temporary file still needs its
    // final name.
    c->pending_directory = dir;
    return MAIL_DELIVERY_READY;
}

int open_mr2(Mail& m, MailChannel* c) {
    std::string dir = directory_of(m.fields.directory(), m.fields.directory_size);
    if (dir.empty()) return MAIL_DELIVERY_FAILED;
    // The search starts from the clock and not from the entry's id, and moves up by one for each
    // name that is taken.
    uint32_t n = uint32_t(clock_now()) + 1;
    for (int tries = 0; tries < 100000 && !c->file; tries++, n++) {
        c->file_path = format("%s%lx.out", dir.c_str(), (unsigned long)n);
        c->file = file_open(c->file_path.c_str(), "wnbCs");
        if (!c->file && errno != EEXIST) break;
    }
    n--;
    if (!c->file) {
        cannot_create(c, dir + "*.out");
        return MAIL_DELIVERY_FAILED;
    }
    Tm now;
    c->index_path = dir + "MR2I.OUT";
    // The empty string printed with a width of 16 gives a column of 16 blanks. The character 0x01
    // separates the addresses and the subject.
    c->index_line = format("%35lx OUT  %12lu %s%16s%s\x01%s\x01\x01%s\r\n", (unsigned long)n, (unsigned long)m.size,
                           now.str("%y/%m/%d %H:%M").c_str(), "", m.sender_address.c_str(), m.subject.c_str(),
                           m.recipient.c_str());
    return MAIL_DELIVERY_READY;
}

// ---- type 9

int open_eudora(Mail& m, MailChannel* c) {
    std::string dir = directory_of(m.fields.directory(), m.fields.directory_size);
    if (dir.empty()) return MAIL_DELIVERY_FAILED;
    c->toc_path = dir + "OUT.TOC";
    BufferedFile* toc = file_open(c->toc_path.c_str(), "+bCs");
    if (!toc) {
        cannot_create(c, c->toc_path);
        return MAIL_DELIVERY_FAILED;
    }
    // Opened just to see that it can be: a mailbox without a usable index is refused before text
    // goes into OUT.MBX. eudora_enter opens it again.
    file_close(toc);
    // OUT.MBX stays open for the whole task, and the mails are appended one after the other.
    if (!c->mbx) {
        c->mbx = file_open((dir + "OUT.MBX").c_str(), "a+bCs");
        if (!c->mbx) {
            cannot_create(c, dir + "OUT.MBX");
            return MAIL_DELIVERY_FAILED;
        }
    }
    c->file = c->mbx;
    file_seek(c->mbx, 0, SEEK_END);
    // Serves two purposes: the index entry points to it, and an abandon cuts the mailbox back to
    // it.
    c->mbx_offset = uint32_t(file_tell(c->mbx));
    Tm now;
    std::string separator = now.str("From ???@??? %a %b %d %T %Y\r\n");
    // The separator line counts as part of the mail in the index, so its length is kept for the
    // entry.
    c->mbx_separator = uint32_t(separator.size());
    c->mail_size = m.size;
    c->subject = m.subject;
    c->node_name = m.node_name;
    return file_write(separator.data(), 1, separator.size(), c->mbx) == separator.size() ? MAIL_DELIVERY_READY
                                                                                         : MAIL_DELIVERY_FAILED;
}

// The entry and both counts go in when the mail is whole in OUT.MBX.
bool eudora_enter(MailChannel* c) {
    // The text must be on the disk before the index names it.
    if (file_sync(c->mbx) != 0) return false;
    BufferedFile* toc = file_open(c->toc_path.c_str(), "+bCs");
    if (!toc) return false;
    EudoraTocHead head;
    bool ok = file_read(head.bytes, 1, head.size, toc) == head.size;
    EudoraTocEntry e;
    e.set_mbx_offset(c->mbx_offset);
    // With English day and month names the separator has 39 bytes, so a mail of 1000 bytes is
    // entered with a length of 1039.
    e.set_length(c->mail_size + c->mbx_separator);
    e.set_time(uint32_t(clock_now()));
    e.set_seven(7);
    e.set_flags_432(432);
    e.set_three(3);
    Tm now;
    long offset = now.offset_minutes();
    std::string date = now.str("%I:%M %p %m/%d/%y ") +
                       format("%+03i%02li", int(offset / 60), offset < 0 ? -offset % 60 : offset % 60);
    // At most 31 of the 32 bytes are filled, so the zero the entry starts with still ends the
    // text. The subject is held to 63 of 64 for the same reason.
    memcpy(e.date_text(), date.data(), std::min(date.size(), size_t(31)));
    memcpy(e.node_name(), c->node_name.data(), std::min(c->node_name.size(), e.node_name_size));
    memcpy(e.subject(), c->subject.data(), std::min(c->subject.size(), size_t(63)));
    memset(e.marks(), 0xFF, e.marks_size);
    e.set_one(1);
    // A head that could not be read whole leaves the index untouched.
    if (ok) {
        head.set_mails_added(head.mails_added() + 1u);
        // The first count goes out together with the entry and the second in a write of its own
        // afterwards. A stop in between leaves the first count one ahead of the second.
        ok = file_seek(toc, 0, SEEK_SET) >= 0 && file_write(head.bytes, 1, head.size, toc) == head.size &&
             file_seek(toc, 0, SEEK_END) >= 0 && file_write(e.bytes, 1, e.size, toc) == e.size;
        head.set_mails_finished(head.mails_finished() + 1u);
        ok = ok && file_seek(toc, 0, SEEK_SET) >= 0 && file_write(head.bytes, 1, head.size, toc) == head.size;
    }
    return file_close(toc) == 0 && ok;
}

// ---- type 10

std::string first_free_mail_name(const std::string& dir) {
    // Two hexadecimal digits give the names "MAIL.$01" to "MAIL.$FF". The answer is only a look at
    // the moment; the name is taken later, by the rename in the finish step.
    for (int n = 1; n <= 255; n++) {
        std::string path = format("%sMAIL.$%02X", dir.c_str(), n);
        if (!file_exists(path.c_str())) return path;
    }
    return "";
}

int open_nett(Mail& m, MailChannel* c) {
    std::string dir = directory_of(m.fields.directory(), m.fields.directory_size);
    if (dir.empty()) return MAIL_DELIVERY_FAILED;
    // Tested early, so that a full directory fails the mail before its text is written. The finish
    // step searches again, as names can be taken in the meantime.
    if (first_free_mail_name(dir).empty()) {
        log_of(c)(LOG_ERROR, "%s", main_message(MSG_NO_MAIL_NAME));
        return MAIL_DELIVERY_FAILED;
    }
    std::string head = m.recipient;
    // With further recipients B and C after A, the head has the lines "A/CC", "B," and "C",
    // followed by the subject. The missing comma after the last one ends the list.
    if (!m.further.empty()) {
        head += "/CC\n";
        for (size_t i = 0; i < m.further.size(); i++)
            head += (i ? ",\n" : "") + m.further[i];
    }
    head += "\n" + m.subject + "\n";
    std::string temp;
    if (!temporary_with(dir, head, &temp) || !(c->file = file_open(temp.c_str(), "wabCs"))) {
        if (!temp.empty()) file_delete(temp.c_str());
        cannot_create(c, dir + "MAIL.$nn");
        return MAIL_DELIVERY_FAILED;
    }
    c->file_path = temp;
    c->pending_directory = dir;
    return MAIL_DELIVERY_READY;
}

// ---- type 11

int open_own_spool(Mail& m, MailChannel* c) {
    // Loaded once, so the tests and the calls below work on the same hooks even if another thread
    // sets new ones.
    const MailDeliveryHooks* h = delivery_hooks.load();
    if (!h || !h->smtp_server_running || !h->smtp_server_running() || !h->spool_directory || !h->spool_new_id) {
        log_of(c)(LOG_ERROR, "%s", main_message(MSG_SERVER_NOT_RUNNING));
        return MAIL_DELIVERY_FAILED;
    }
    std::string dir = h->spool_directory();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string envelope = m.sender_address + "\n" + m.recipient + "\n";
    for (const std::string& r : m.further)
        envelope += r + "\n";
    // The envelope stays under the server's in-progress name until the text is whole; its id is the
    // pair's own only once that name could be made new.
    uint32_t id = 0;
    std::string env;
    for (int tries = 0; tries < 100 && env.empty(); tries++) {
        id = h->spool_new_id(dir.c_str());
        env = format("%s%lx.env", dir.c_str(), (unsigned long)id);
        if (write_text_file(env, envelope, "wnbCs")) break;
        // errno is read at once, because the delete that may follow can change it.
        bool taken = errno == EEXIST;
        // A name that was not taken by another writer may stand for our own unfinished file, which
        // has to go. A name that was taken belongs to someone else and is left alone.
        if (!taken) file_delete(env.c_str());
        env.clear();
        if (!taken) break;
    }
    if (env.empty()) {
        cannot_create(c, format("%s%lx.dlv", dir.c_str(), (unsigned long)id));
        return MAIL_DELIVERY_FAILED;
    }
    c->file_path = format("%s%lx.msg", dir.c_str(), (unsigned long)id);
    // No exclusive mode is needed here: the envelope file already claims the id for this pair.
    c->file = file_open(c->file_path.c_str(), "wcbCs");
    if (!c->file) {
        file_delete(env.c_str());
        cannot_create(c, c->file_path);
        return MAIL_DELIVERY_FAILED;
    }
    c->rename_from[0] = env;
    c->rename_to[0] = format("%s%lx.dlv", dir.c_str(), (unsigned long)id);
    // Set last, when both files exist. From here on the abandon deletes the ".msg" file by this
    // id, even after the finish step has closed it.
    c->spool_id = id;
    return MAIL_DELIVERY_READY;
}

// Sends or writes what the buffer holds.
int pass_on(MailChannel* c, const char* data, size_t n) {
    // An empty buffer counts as passed on, so a flush with nothing in it succeeds without a look
    // at the file or the session.
    if (n == 0) return 0;
    if (rule_of(c->type).smtp) return c->smtp && smtpc_send_text(c->smtp, data, n) == 0 ? 0 : -1;
    return c->file && file_write(data, 1, n, c->file) == n ? 0 : -1;
}

// Forgets the mail without closing or deleting anything, so the callers must have dealt with its
// files. The packet, the reply file, the mailbox and the SMTP session belong to the task and stay.
void reset_mail(MailChannel* c) {
    c->file = nullptr;
    c->file_path.clear();
    for (int i = 0; i < 2; i++) {
        c->rename_from[i].clear();
        c->rename_to[i].clear();
    }
    c->index_path.clear();
    c->index_line.clear();
    c->pending_directory.clear();
    c->spool_id = 0;
}

// True when the mail's file is one that the task's other mails share.
bool task_file(const MailChannel* c) {
    return c->file && (c->file == c->packet || c->file == c->soup || c->file == c->mbx);
}

bool append_line(const std::string& path, const std::string& line) {
    BufferedFile* f = file_open(path.c_str(), "ea+bCs");
    if (!f) return false;
    bool ok = file_write(line.data(), 1, line.size(), f) == line.size();
    return file_close(f) == 0 && ok;
}

} // namespace

void mail_delivery_set_hooks(const MailDeliveryHooks* hooks) {
    delivery_hooks = hooks;
}

int mail_open_delivery(MailFileSender* sender, QueueRecord* file, uint32_t size, BufferedFile* header,
                       MailChannel* c) {
    if (!sender || !sender->account || !file || !c) return MAIL_DELIVERY_FAILED;
    // A mail the caller left unfinished is dropped, not left half-written beside the new one.
    if (c->file || !c->rename_from[0].empty()) mail_delivery_abandon(c);
    reset_mail(c);
    Mail m;
    // Set after the abandon above, which still works by the type of the mail before.
    c->type = int(sender->account->transport_type());
    if (!gather(sender, file, size, header, c, m)) return MAIL_DELIVERY_FAILED;
    int rc = MAIL_DELIVERY_FAILED;
    switch (m.type) {
    case 0:
    case 12: rc = open_smtp(m, c); break;
    case 1: rc = open_uucp(m, c); break;
    case 2: rc = open_stored_message(m, c); break;
    case 3: rc = open_packed_message(m, c); break;
    case 4: rc = open_ka9q(m, c); break;
    case 5: rc = open_soup(m, c); break;
    case 6: rc = open_pmmail(m, c); break;
    case 7: rc = open_post(m, c); break;
    case 8: rc = open_mr2(m, c); break;
    case 9: rc = open_eudora(m, c); break;
    case 10: rc = open_nett(m, c); break;
    case 11: rc = open_own_spool(m, c); break;
    default: break; // no such type
    }
    // The SMTP types are left out because their abandon closes the connection; after a failed open
    // the session stays in the channel as it is.
    if (rc == MAIL_DELIVERY_FAILED && m.type != 0 && m.type != 12) mail_delivery_abandon(c);
    return rc;
}

// Returns the new fill of the buffer, which the caller passes back as used with the next line, or
// -1 on failure. A null line writes out what is held and returns 0; it is needed after the last
// line.
long mailfile_put_line(MailChannel* c, char* buffer, const char* line, long used, int type) {
    if (!c || !buffer || used < 0) return -1;
    const TypeRule& rule = rule_of(type);
    size_t length = 0;
    if (line) {
        length = strlen(line);
        // One newline and then one carriage return are taken off, so the text is the same
        // whichever end it had: "abc" with CR LF has length 3 and goes out for type 2 as "abc"
        // with CR.
        if (length && line[length - 1] == '\n') length--;
        if (length && line[length - 1] == '\r') length--;
    }
    // The limit covers the text alone. The dot and the line end can add three bytes, so the buffer
    // must have room for MAILFILE_PART_QUEUED + 3.
    if (!line || size_t(used) + length > MAILFILE_PART_QUEUED) {
        if (pass_on(c, buffer, size_t(used)) != 0) return -1;
        used = 0;
        if (!line) return 0;
    }
    // For types 0, 11 and 12 ".x" becomes "..x", since in SMTP a line with a single dot ends the
    // text.
    bool dot = rule.dots && length > 0 && line[0] == '.';
    size_t end = strlen(rule.line_end);
    // Such a line has also met the condition above, so the buffer was just written out and the
    // order of the lines is kept.
    if (length > MAILFILE_PART_QUEUED) {
        // Longer than the buffer holds: straight through, whole.
        if ((dot && pass_on(c, ".", 1) != 0) || pass_on(c, line, length) != 0 || pass_on(c, rule.line_end, end) != 0)
            return -1;
        return 0;
    }
    if (dot) buffer[used++] = '.';
    memcpy(buffer + used, line, length);
    used += long(length);
    memcpy(buffer + used, rule.line_end, end);
    return used + long(end);
}

// Returns 0 when the mail is delivered and 1 when not. The caller must have passed the null line
// to mailfile_put_line first, or the last lines are still in its buffer.
int mailfile_finish_part(MailFileSender* sender, MailChannel* c) {
    if (!c) return 1;
    int type = c->type;
    if (type == 0 || type == 12) return c->smtp ? smtpc_end_data(c->smtp) : 1;
    if (type < 0 || type >= TYPE_COUNT) return 1;
    bool ok = true;
    switch (type) {
    case 3:
        if (c->packet_kind == PKT_P2K) {
            // The gathered text is copied behind the header that already stands in the packet. The
            // text file is then closed and deleted whether or not the copy worked, and a failed
            // copy leads to the abandon, which cuts the packet back.
            ok = c->file && file_seek(c->file, 0, SEEK_SET) >= 0 && msg_copy_body(c->file, c->packet, FORM_P2K, 0);
            if (c->file) file_close(c->file);
            file_delete(c->file_path.c_str());
            c->file = nullptr;
        } else {
            ok = file_putc(0, c->packet) >= 0; // the end of the packed message; the packet stays open
        }
        break;
    // The file stays open for the next mail; it is synced and closed when the task ends.
    case 5: ok = file_flush(c->soup) == 0; break;
    case 9: ok = eudora_enter(c); break;
    default:
        // On the disk before anything names it.
        if (c->file) ok = file_sync(c->file) == 0 && file_close(c->file) == 0;
        c->file = nullptr;
        break;
    }
    // Index 0 goes before index 1, and a failure stops the rest. For type 1 the command file
    // therefore does not appear without its execute file.
    for (int i = 0; ok && i < 2; i++)
        if (!c->rename_from[i].empty()) {
            ok = file_rename(c->rename_from[i].c_str(), c->rename_to[i].c_str()) == 1;
            // A name already renamed is cleared, so a later abandon does not try to delete it.
            if (ok) c->rename_from[i].clear();
        }
    if (ok && !c->pending_directory.empty()) {
        std::string target;
        if (type == 10) {
            // The first free name, taken by the rename itself: no other writer's file is replaced.
            for (int tries = 0; tries < 255 && ok; tries++) {
                target = first_free_mail_name(c->pending_directory);
                if (target.empty()) {
                    log_of(c)(LOG_ERROR, "%s", main_message(MSG_NO_MAIL_NAME));
                    ok = false;
                } else if (file_rename(c->file_path.c_str(), target.c_str()) == 1) {
                    break;
                }
            }
        } else {
            // Starts from the clock and tries the next number whenever the rename does not
            // succeed, giving up after 100000 tries.
            uint32_t n = uint32_t(clock_now()) + 1;
            for (int tries = 0;; tries++, n++) {
                if (tries == 100000) {
                    ok = false;
                    break;
                }
                target = format("%s%lX.POP", c->pending_directory.c_str(), (unsigned long)n);
                if (file_rename(c->file_path.c_str(), target.c_str()) == 1) break;
            }
        }
        if (ok) c->file_path = target;
    }
    // Last of the steps that can fail, so the index line appears when the message already has its
    // place.
    if (ok && !c->index_path.empty()) ok = append_line(c->index_path, c->index_line);
    if (!ok) {
        mail_delivery_abandon(c);
        return 1;
    }
    // Reported only after the rename to ".dlv", and before reset_mail sets the id back to 0.
    if (type == 11) {
        const MailDeliveryHooks* h = delivery_hooks.load();
        if (h && h->delivery_track) h->delivery_track(c->spool_id);
        if (sender) sender->sequence = c->spool_id;
    }
    reset_mail(c);
    return 0;
}

void mail_delivery_abandon(MailChannel* c) {
    if (!c) return;
    if (task_file(c)) {
        // The task's file loses what this mail added.
        file_flush(c->file);
        file_truncate(c->file, c->mbx_offset);
        file_seek(c->file, 0, SEEK_END);
    } else if (c->file) {
        file_close(c->file);
        if (!c->file_path.empty()) file_delete(c->file_path.c_str());
    }
    // For P2K the mail's own file holds only the text; its header is already in the packet and is
    // cut off here. For the other kind c->file is the packet and the first branch has done it.
    if (c->type == 3 && c->packet && c->file != c->packet) file_truncate(c->packet, c->mbx_offset);
    if ((c->type == 0 || c->type == 12) && c->smtp) {
        // Inside DATA nothing but the end of the text can be sent: the server drops a mail cut off.
        net_close(&c->smtp->conn);
        smtpc_quit(c->smtp);
    }
    for (int i = 0; i < 2; i++)
        if (!c->rename_from[i].empty()) file_delete(c->rename_from[i].c_str());
    // The finish step empties c->file before the rename, so after a failed rename this is the line
    // that removes the text file.
    if (c->type == 11 && c->spool_id) file_delete(c->file_path.c_str());
    reset_mail(c);
}

// Returns 0 when there is no packet or it got its place, and 1 when the packet was dropped.
// keep_unattached decides what happens to a good packet that cannot be attached.
int mail_delivery_close_packet(MailChannel* c, int keep_unattached) {
    if (!c || !c->packet) return 0;
    // Two zero bytes end a packet of the classic kind; P2K gets none.
    bool ok = c->packet_kind == PKT_P2K || file_write("\0\0", 1, 2, c->packet) == 2;
    // The call stands before "&& ok", so that the sync and the close also run after an earlier
    // failure.
    ok = file_sync(c->packet) == 0 && ok;
    ok = file_close(c->packet) == 0 && ok;
    c->packet = nullptr;
    std::string final_path;
    for (int tries = 0; ok && tries < 1000; tries++) {
        final_path = format("%s%lx.%s", c->packet_final.c_str(), (unsigned long)unique_id_next(),
                            c->packet_kind == PKT_P2K ? "p2k" : "pkt");
        if (file_rename(c->packet_temp.c_str(), final_path.c_str()) == 1) break;
        // Emptied after each failed rename, so an empty name after the loop means that no try
        // succeeded or that the packet was not written whole.
        final_path.clear();
    }
    if (final_path.empty()) {
        log_of(c)(LOG_ERROR, main_message(MSG_CANNOT_OPEN), c->packet_temp.c_str());
        file_delete(c->packet_temp.c_str());
        return 1;
    }
    // The attach is tried in both modes. With keep_unattached set, a failure leaves the packet
    // under its final name and still returns 0.
    if (!outbound_attach_file(final_path.c_str(), &c->gateway) && !keep_unattached) {
        // Its mails stay queued: the packet must not leave later as well.
        log_of(c)(LOG_ERROR, main_message(MSG_CANNOT_OPEN), final_path.c_str());
        file_delete(final_path.c_str());
        return 1;
    }
    return 0;
}

void mail_delivery_end_task(MailChannel* c) {
    if (!c) return;
    // The task's mails are already reported as finished, so the packet is kept even if it cannot
    // be attached.
    mail_delivery_close_packet(c, 1);
    if (c->soup) {
        bool ok = file_sync(c->soup) == 0;
        ok = file_close(c->soup) == 0 && ok;
        c->soup = nullptr;
        // The reply packet is announced once its message file is whole.
        if (ok) append_line(c->soup_replies, c->soup_line);
    }
    if (c->mbx) {
        // eudora_enter has synced the mailbox for each mail it entered, so a plain close is
        // enough.
        file_close(c->mbx);
        c->mbx = nullptr;
    }
    // Only a session that open_smtp made is ended here; one from the caller stays open and remains
    // the caller's to delete.
    if (c->smtp && c->owns_smtp) {
        smtpc_quit(c->smtp);
        delete c->smtp;
        c->smtp = nullptr;
        c->owns_smtp = false;
    }
}
