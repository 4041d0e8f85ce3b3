// decode_incoming_email: one accepted mail becomes the files, segments, netmail, file requests and
// remote-control requests it carries.
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_internal.h"

#include "core/config/config.h"
#include "core/config/stats.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/gateway/to_ftn.h"
#include "mail/mime/header_list.h"
#include "mail/pickup/classify.h"
#include "mail/pickup/dispatch.h"
#include "mail/pickup/pickup.h"
#include "mail/pickup/task.h"
#include "mailer/packet/message.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/received.h"
#include "mailer/tavfix/tavfix.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

const char* header_value(const HeaderList& list, const char* name) {
    const char* found = nullptr;
    for (const HeaderField* f = list.first; f; f = f->next) // newest first: the first one wins
        if (strcasecmp(f->name, name) == 0) found = f->value;
    return found;
}

// Help texts and other automatic answers do not go to a null or daemon sender, nor to mail that says
// it was sent automatically or in bulk (RFC 3834).
bool no_automatic_answer(const IncomingClassification* c) {
    std::string reply = lower(c->reply_address);
    if (reply.empty() || reply.compare(0, 13, "mailer-daemon") == 0 || reply.compare(0, 10, "postmaster") == 0)
        return true;
    if (const char* a = header_value(c->headers, "Auto-Submitted:"))
        if (lower(a).compare(0, 2, "no") != 0) return true;
    if (const char* p = header_value(c->headers, "Precedence:")) {
        std::string v = lower(p);
        if (v.find("bulk") != std::string::npos || v.find("list") != std::string::npos ||
            v.find("junk") != std::string::npos)
            return true;
    }
    return false;
}

BufferedFile* make_text_file(std::string* path, bool large) {
    const char* dir = large ? g_config.work_dir() : g_config.temp_dir();
    if (make_temp_name(*path, dir) < 0) return nullptr;
    chmod(path->c_str(), 0600);
    BufferedFile* f = file_open(path->c_str(), "+bCs");
    if (!f) file_delete(path->c_str());
    return f;
}

// The answer of a remote-control mail, written by TavFix's commands into memory.
TavFixNetmail tavfix_answer;

// 1 written; 0 when the netmail could not be made (the mail is then kept for the next pickup).
int write_text_netmail(MailDecodeState* s, IncomingClassification* c, BufferedFile* text) {
    NodeRecord* node = s->sender;
    bool configured = s->sender_flags & SENDER_CONFIGURED;
    std::string from = configured ? node->name : c->reply_address;
    FtnAddress origin{}, destination{};
    const FtnAddress* own = nullptr;
    if (configured && !node->addresses.empty()) {
        origin = node->addresses[0];
        own = select_aka_for(&origin);
    } else {
        origin = g_config.akas.empty() ? FtnAddress{} : g_config.akas[0];
    }
    destination = own ? *own : (g_config.akas.empty() ? FtnAddress{} : g_config.akas[0]);
    std::string kludges;
    if (!configured && !c->reply_address.empty()) kludges = "\x01REPLYADDR " + c->reply_address + "\r";
    // The text with its kludge line first, through one temporary file.
    std::string path;
    BufferedFile* body = make_text_file(&path, false);
    if (!body) return 0;
    file_write(kludges.data(), 1, kludges.size(), body);
    file_seek(text, 0, 0);
    char buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, text)) > 0)
        file_write(buffer, 1, n, body);
    std::string subject = c->subject.substr(0, 71);
    ftn_blank_controls(subject);
    std::string to = g_config.sysop_name();
    ftn_blank_controls(from);
    char date[20];
    msg_date_text(time(nullptr), date);
    int ok = decode_write_netmail(s, body, from.substr(0, 35).c_str(), to.substr(0, 35).c_str(), subject.c_str(),
                                  date, 0x40000001u, &origin, &destination, nullptr);
    file_close(body);
    file_delete(path.c_str());
    return ok;
}

// The mail's header as the gateway reads it: the lines as they came, but for the transfer encoding
// and the type of the whole, which the decoded text it gets as its body no longer has; the text
// part's type stands in their place. Bounded as the header list is.
bool write_gateway_header(BufferedFile* in, int64_t at, bool skip_from, BufferedFile* out, const std::string& type) {
    if (file_seek(in, at, 0) < 0) return false;
    char piece[4096];
    bool ok = true, line_start = true, first = true, keep = true, dropping = false, ended = true;
    size_t total = 0;
    while (file_read_line(piece, in)) {
        size_t n = strlen(piece);
        if (line_start) {
            if (first && skip_from) {
                keep = false; // the mailbox "From " line
            } else {
                if (strcmp(piece, "\n") == 0 || strcmp(piece, "\r\n") == 0) break;
                if (piece[0] != ' ' && piece[0] != '\t')
                    dropping = strncasecmp(piece, "Content-Transfer-Encoding:", 26) == 0 ||
                               strncasecmp(piece, "Content-Type:", 13) == 0;
                keep = !dropping;
            }
            first = false;
        }
        line_start = n && piece[n - 1] == '\n';
        if (!keep || total >= HEADER_TOTAL_MAX) continue;
        ok = ok && file_write(piece, 1, n, out) == n;
        total += n;
        ended = line_start;
    }
    if (!ended) ok = ok && file_write("\n", 1, 1, out) == 1;
    std::string tail = type.empty() ? "\n" : "Content-Type: " + type + "\n\n";
    return ok && file_write(tail.data(), 1, tail.size(), out) == tail.size();
}

// Hands the decoded text to the gateway as a mail of its own. The dispatch's answer: 0 converted, 1
// dropped by a rule, 2 kept (by a rule, or not written), 3 returned to the sender.
int gate_decoded_text(MailDecodeState* s, IncomingClassification* c, BufferedFile* file, int64_t header_at,
                      bool skip_from, BufferedFile* text, bool large) {
    std::string path;
    BufferedFile* mail = make_text_file(&path, large);
    if (!mail) {
        log_write(LOG_ERROR, main_message(580), path.c_str());
        return 2;
    }
    bool ok = write_gateway_header(file, header_at, skip_from, mail, s->gateway_type);
    file_seek(text, 0, 0);
    char buffer[8192];
    size_t n;
    while (ok && (n = file_read(buffer, 1, sizeof buffer, text)) > 0)
        ok = file_write(buffer, 1, n, mail) == n;
    ok = file_flush(mail) == 0 && ok;
    file_close(mail);
    if (!ok) {
        log_write(LOG_ERROR, main_message(580), path.c_str());
        file_delete(path.c_str());
        return 2;
    }
    std::string sender = c->from, subject = c->subject;
    const RuleList* matched = nullptr;
    int r = rfc822_to_ftn_message(path.c_str(), int(c->gateway_entry), c->recipient.c_str(), sender, subject,
                                  s->stored_paths.empty() ? nullptr : &s->stored_paths, c->date.c_str(), &c->headers,
                                  &matched);
    file_delete(path.c_str());
    // 1 without a refusing list: the gateway could not write it, and the mail waits.
    return r == 1 && !matched ? 2 : r;
}

// The sender's record of the pickup's history: a configured node's is the one with its first
// address, else a new one at the end of the list; a stranger's is a new one at its head, named by
// the From text and the reply address. Without a pickup, the caller's own record.
HistoryRecord* sender_history(PickupContext* context, const IncomingClassification* c, HistoryRecord* own) {
    const NodeRecord* node = c->sender;
    HistoryRecord* record = own;
    if (context) {
        PickupHistory* head = static_cast<PickupHistory*>(context->history);
        PickupHistory* made = new PickupHistory;
        if (node) {
            PickupHistory** at = &head;
            for (; *at; at = &(*at)->next) {
                const HistoryRecord& r = (*at)->record;
                if (!node->addresses.empty() && r.marker() && r.zone() == node->addresses[0].zone &&
                    r.net() == node->addresses[0].net && r.node() == node->addresses[0].node &&
                    r.point() == node->addresses[0].point) {
                    delete made;
                    context->current_history = &(*at)->record;
                    return &(*at)->record;
                }
            }
            *at = made;
        } else {
            made->next = head;
            head = made;
        }
        context->history = head;
        record = &made->record;
    }
    history_record_fill(record, 2, node);
    if (!node) {
        std::string name = c->from.substr(0, HISTORY_NAME_MAX), address = c->reply_address.substr(0, 36);
        ftn_blank_controls(name);
        ftn_blank_controls(address);
        record->set_name(name.c_str());
        record->set_address_length(uint8_t(address.size()));
        memcpy(record->address_area(), address.data(), address.size());
    }
    if (context) context->current_history = record;
    return record;
}

// The mask of the first account of the mask whose group has a group sender; 0 none.
uint32_t first_group_sender(uint32_t mask) {
    for (size_t k = 0; k < g_config.accounts.size() && k < 32; k++)
        if (mask >> k & 1)
            if (uint32_t m = reply_account_mask(&g_config.accounts[k])) return m;
    return 0;
}

} // namespace

void decode_tavfix_line(MailDecodeState* s, const char* line) {
    if (!s->sender || !(s->sender_flags & SENDER_CONFIGURED) || !s->tavfix_reply) return;
    while (*line == ' ')
        line++;
    if (*line != '%') return;
    tavfix_command(line, s->sender, s->tavfix_reply);
}

int decode_incoming_email(BufferedFile* file, IncomingClassification* c) {
    MailDecodeState s;
    std::string text_path;
    int64_t size = file_size(file);
    BufferedFile* text = make_text_file(&text_path, size > 1000000);
    if (!text) {
        log_write(LOG_ERROR, main_message(580), text_path.c_str());
        c->result |= RESULT_KEEP;
        return 0;
    }
    bool ftn_header = c->kind & CLASS_FTN_HEADER;
    int64_t header_at = ftn_header ? 190 : 0;
    file_seek(file, header_at, 0);
    s.pickup = c->context;
    s.home = path_with_separator(config_home_dir());
    s.reply_address = c->reply_address;
    s.no_auto_answer = no_automatic_answer(c);
    HistoryRecord history;
    s.history = sender_history(c->context, c, &history);

    // The sender: a configured node, or a temporary one for the reply address.
    NodeRecord* temporary = nullptr;
    if (c->sender) {
        s.sender = c->sender;
        s.sender_flags |= SENDER_CONFIGURED;
    } else {
        temporary = new NodeRecord;
        init_default_node(temporary);
        temporary->name = c->from.substr(0, 39);
        temporary->send.mail_send()->set_address(c->reply_address.substr(0, 99).c_str());
        s.sender = temporary;
        s.sender_flags |= SENDER_TEMPORARY;
    }
    s.transfer.node = s.sender;

    // Answers to a stranger or to a file request go out through the account that answers for the
    // polled account's group (a file request without one: the first file-request account that has
    // one), under the request's subject. A configured node's stored settings stay: the change is
    // made on the copy that the file-request commands change too.
    bool freq = c->kind & CLASS_FREQ;
    bool answered = freq || !(s.sender_flags & SENDER_CONFIGURED);
    bool answer_account = false;
    if (answered && !c->reply_address.empty()) {
        uint32_t mask = c->context && c->context->account ? reply_account_mask(c->context->account) : 0;
        if (!mask && freq) mask = first_group_sender(g_config.group_mask());
        if (!mask && freq) mask = first_group_sender(g_config.group_mask2());
        NodeRecord* answer = s.sender;
        if ((s.sender_flags & SENDER_CONFIGURED) && s.sender->send.mail_send()) {
            s.answer_node = new NodeRecord(*s.sender);
            s.answer_node->lock = nullptr;
            answer = s.answer_node;
        }
        if (auto m = answer->send.mail_send()) {
            m->set_account_mask(mask);
            m->set_subject_tag(freq ? main_message(256) : c->subject.c_str());
        }
        answer_account = mask != 0;
    }
    if (s.sender_flags & SENDER_CONFIGURED) s.transfer.md5_password = s.sender->passwords.texts[NODE_PASSWORD_SESSION];
    if (ftn_header) s.sender_flags |= SENDER_FTN_HEADER;
    s.inbound = path_with_separator(g_config.inbound_dir());
    if ((s.sender_flags & SENDER_CONFIGURED) && s.sender->is_protected())
        s.secure_inbound = path_with_separator(received_destination(s.sender));

    // Flags. The options of the node's e-mail poll record: bit 0 never write its text as netmail, bit
    // 1 not an empty text, bit 2 not the text of a mail with files, bit 3 leave out the header lines.
    uint8_t options = 0;
    if (s.sender->poll_kind() == NODE_KIND_MAIL && s.sender->loaded(SUB_POLL))
        if (auto poll = s.sender->poll.mail_poll()) options = poll->options();
    if (options & 0x08) s.run_flags |= RUN_NO_HEADERS;
    s.run_flags |= RUN_ONLY_EMPTY;
    bool transport = c->kind & (CLASS_OWN | CLASS_ALLFIX | CLASS_SEAT | CLASS_TRANSX);
    if (s.sender->receipt_mode() != 0 && transport) s.run_flags |= RUN_CHECK_MANIFEST;
    if (freq) {
        s.run_flags |= RUN_FREQ_COMMANDS;
        if (g_config.freq_delete_answered()) s.run_flags |= RUN_NO_NETMAIL;
    }
    s.gateway_flags |= uint8_t(c->result & RESULT_MODE);
    // The gateway gets the mail's header on its own, and the text alone as the body of a mail (its
    // mailing lists and list server send and read it as one).
    if (c->decision & DECIDE_GATEWAY) {
        s.gateway_flags |= GATE_GATEWAY;
        s.run_flags |= RUN_NO_HEADERS;
        s.text_lf = true;
    }
    if (c->context && c->context->account && c->context->account->transport_type() == 12)
        s.gateway_flags |= GATE_SKIP_FROM;
    bool skip_from = s.gateway_flags & GATE_SKIP_FROM;
    // Nothing to answer through: no receipts, so no manifest check either.
    if (answered && !answer_account) s.run_flags &= uint8_t(~RUN_CHECK_MANIFEST);

    // Remote control: only a configured node, and only with its password as the subject's rest.
    tavfix_answer = TavFixNetmail{};
    if (c->decision & DECIDE_TAVFIX) {
        if (!(s.sender_flags & SENDER_CONFIGURED)) {
            log_write(LOG_ERROR, main_message(257), c->reply_address.c_str());
        } else {
            const std::string& password = s.sender->passwords.texts[NODE_PASSWORD_TAVFIX];
            const char* given = c->subject.size() > 6 ? c->subject.c_str() + 6 : "";
            while (*given == ' ')
                given++;
            std::string g = given;
            while (!g.empty() && (g.back() == ' ' || g.back() == '\t'))
                g.pop_back();
            if (password.empty() || strcasecmp(g.c_str(), password.c_str()) != 0) {
                // Only that it was wrong: a near miss of the real password must not reach the log.
                log_write(LOG_ERROR, "%s", main_message(258));
                tavfix_answer.text = std::string(main_message(259)) + "\r";
            } else {
                s.run_flags |= RUN_TAVFIX;
                s.tavfix_reply = &tavfix_answer;
                if (g_config.remove_tavfix_requests()) s.run_flags |= RUN_NO_NETMAIL;
            }
        }
    }

    // The cipher of the node's enciphered parts.
    if ((s.sender_flags & SENDER_CONFIGURED) && node_file_cipher(s.sender, &s.cipher)) s.sender_flags |= SENDER_CIPHER;

    // Decode.
    char line[PART_LINE_MAX + 1];
    line[0] = 0;
    uint32_t freq_accounts = g_config.group_mask() | g_config.group_mask2();
    int account = c->context && c->context->account ? int(c->context->account - g_config.accounts.data()) : -1;
    bool freq_account = account >= 0 && account < 32 && (freq_accounts >> account & 1);
    if (c->kind & CLASS_TRANSX) {
        decode_trans_encoding(file, line, &s, text);
    } else if (freq && !g_config.freq_by_mail()) {
        // File requests by mail are switched off: nothing is answered.
        s.run_flags &= uint8_t(~RUN_FREQ_COMMANDS);
        parse_mime_body(file, text, line, &s);
    } else if (freq && freq_account && strcasecmp(c->subject.c_str(), "freq") != 0) {
        decode_queue_help(&s, QC_PLAIN);
    } else {
        parse_mime_body(file, text, line, &s);
        if (freq && (s.run_flags & RUN_FREQ_COMMANDS) && (s.sender_flags & SENDER_COMMAND_SEEN) &&
            !(s.sender_flags & SENDER_FREQ_GIVEN) && s.freq_result >= 0) {
            log_write(LOG_ERROR, "%s", main_message(255));
            decode_queue_help(&s, QC_PLAIN | QC_RECEIPT_COPY);
        }
    }
    if (s.pending_file) {
        // A part the reader could not finish (it stopped early): nothing half-handled stays.
        file_close(s.pending_file);
        s.pending_file = nullptr;
        if (!s.transfer.path.empty()) file_delete(s.transfer.path.c_str());
    }
    decode_apply_node_changes(&s);

    if (s.gateway_flags & GATE_NOT_CREATED) {
        c->result |= RESULT_KEEP;
        s.run_flags |= RUN_NO_NETMAIL;
    }
    if (!tavfix_answer.text.empty() && (s.sender_flags & SENDER_CONFIGURED)) {
        std::string answer;
        if (make_temp_name(answer, g_config.work_dir()) >= 0) {
            if (BufferedFile* f = file_open(answer.c_str(), "wbCs")) {
                file_write(tavfix_answer.text.data(), 1, tavfix_answer.text.size(), f);
                file_close(f);
            }
            receipt_queue_report(answer.c_str(), s.sender, nullptr, QC_PLAIN | QC_DELETE | QC_RECEIPT_COPY);
        }
    }

    if (s.file_count && (options & 0x04)) {
        log_write(LOG_STEP, "%s", main_message(260));
        s.run_flags |= RUN_NO_NETMAIL;
    }
    if ((s.run_flags & RUN_ONLY_EMPTY) && (options & 0x02)) {
        log_write(LOG_STEP, "%s", main_message(261));
        s.run_flags |= RUN_NO_NETMAIL;
    }
    if (options & 0x01) s.run_flags |= RUN_NO_NETMAIL;

    int result = 0;
    if (!(s.run_flags & RUN_NO_NETMAIL)) {
        if (s.gateway_flags & GATE_GATEWAY) {
            result = gate_decoded_text(&s, c, file, header_at, skip_from, text, size > 1000000);
        } else {
            if (!write_text_netmail(&s, c, text)) c->result |= RESULT_KEEP;
        }
    }
    if (text) file_close(text);
    file_delete(text_path.c_str());
    decode_state_release(&s);
    delete temporary;
    return result;
}
