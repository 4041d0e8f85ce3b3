// The files-by-e-mail send task. The queue's per-file driver reads each file in blocks and calls the
// four steps below; the encoded text gathers in a private temporary file and goes out, cut into
// mails, once the file is read whole. Only the channel's acceptance of a mail's end counts.
#include "mail/sender/sender.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/stats.h"
#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "mail/gateway/gate.h"
#include "mail/mime/codecs.h"
#include "mail/transport/delivery.h"
#include "mail/transport/mailfile.h"
#include "mailer/outbound/busy.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"
#include "mailer/queue/send.h"
#include "run/tasks.h"
#include "run/winserver.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum : uint32_t {
    MSG_STOPPED_BY_OPERATOR = 120,
    MSG_NO_TEXT = 374,
    MSG_MAILING = 375,
    MSG_EMAIL_LABEL = 377,
    MSG_FTN_LABEL = 378,
    MSG_MAILING_RECEIPT = 383,
};

enum : uint32_t { WORK_DIRECTORY_ABOVE = 1000000 }; // texts larger than this go to the work directory

// The display is renewed and the keys are looked at once in 50 lines, so an operator's stop can
// take that many lines to be noticed.
enum : int { PROGRESS_ROW = 5, LINES_PER_UPDATE = 50, PROGRESS_BAR_COLOUR = 5 };

// Null unless a caller sets it. Only the pointer is kept, so what it points to must outlive the
// tasks that read it.
std::atomic<const MailFileTaskSeams*> seams{nullptr};

// The fields have a fixed width and may fill it without a closing NUL, so the length is bounded by
// the width.
std::string config_text(const char* field, size_t width) {
    size_t n = strnlen(field, width);
    return std::string(field, n);
}

// An empty field stays empty; a separator added to it would turn "not set" into the root
// directory.
std::string directory_with_separator(const char* field, size_t width) {
    std::string d = config_text(field, width);
    if (!d.empty() && d.back() != '/' && d.back() != '\\') d += '/';
    return d;
}

uint8_t colour(int index) {
    return g_config.colours()[index];
}

// Gives nothing for a missing node and for one whose send block is too short to hold the settings.
// Callers then go on with no address, mask 0 and part limit 0.
std::optional<NodeMailSettings> settings_of(NodeRecord* node) {
    if (!node || node->send.bytes.size() < NodeMailSettings::size) return std::nullopt;
    return node->send.mail_send();
}

// The sending account: the lowest account of the node's mask.
const MailAccount* account_of(NodeRecord* node) {
    std::optional<NodeMailSettings> m = settings_of(node);
    uint32_t mask = m ? m->account_mask() : 0;
    // Must come before the bit count, since __builtin_ctz is undefined for 0. A mask of binary
    // 1100 gives bit 2 and so the third account. If that bit lies past the list there is no
    // account; the higher bits are not tried.
    if (!mask) return nullptr;
    size_t bit = size_t(__builtin_ctz(mask));
    return bit < g_config.accounts.size() ? &g_config.accounts[bit] : nullptr;
}

// One line of the file whole, its line end dropped: false at the end of the file.
bool read_whole_line(BufferedFile* f, std::string& line) {
    line.clear();
    char piece[4096];
    bool any = false;
    while (file_read_line(piece, sizeof piece, f)) {
        any = true;
        size_t n = strlen(piece);
        bool ended = n > 0 && (piece[n - 1] == '\n' || piece[n - 1] == '\r');
        if (ended) n--;
        line.append(piece, n);
        // A piece shorter than the buffer without a line end is the file's last line (or ends at a NUL).
        if (ended || n + 1 < sizeof piece) break;
    }
    // An empty line also returns true, with empty text, so false can only mean that nothing was
    // left to read.
    return any;
}

// May be called again at any time, because handle and name are cleared once dealt with. Delivery,
// a failed part and the end of an entry all call it, and whichever comes first does the work.
void close_text(MailFileSender* s) {
    if (s->encoder.text) {
        file_close(s->encoder.text);
        s->encoder.text = nullptr;
    }
    if (!s->text_name.empty()) {
        file_delete(s->text_name.c_str());
        s->text_name.clear();
    }
}

// The flag is cleared after writing, so one record is written once, though this is called at a
// change of node and again at the end of the task.
void history_write_open(MailFileSender* s) {
    if (!s->history_open) return;
    s->history.set_duration(uint32_t(clock_now() - s->history.start_time));
    history_write(g_config.send_history_file(), &s->history);
    s->history_open = false;
}

// A node without an address matches only a record whose address is all zeros.
bool same_address(const HistoryRecord& h, const NodeRecord* node) {
    if (!node || node->addresses.empty()) return h.zone() == 0 && h.net() == 0 && h.node() == 0 && h.point() == 0;
    const FtnAddress& a = node->addresses[0];
    return h.zone() == a.zone && h.net() == a.net && h.node() == a.node && h.point() == a.point;
}

// The three strings of a private destination's entry: sender user, sender domain, recipient.
void take_envelope(MailFileSender* s, QueueEntry* e) {
    // Cleared first, so that no pointer from the entry before stays behind. The new ones point
    // into the queue record and are not copied, so they hold only as long as that record does.
    for (int i = 0; i < 3; i++)
        s->envelope[i] = nullptr;
    if (!e || !e->index) return;
    for (QueueRecord* r = e->index->chain; r; r = r->next)
        if (r->type() == QREC_THREE_STRINGS && r->strings[0] && r->strings[1] && r->strings[2]) {
            for (int i = 0; i < 3; i++)
                s->envelope[i] = r->strings[i];
            return;
        }
}

int send_open(void* window, QueueRecord* file, void* argument) {
    return mailfile_prepare(window, file, static_cast<MailFileSender*>(argument));
}
// The encoder reports trouble with a nonzero result, which becomes SEND_FAILED here.
int send_write(const void* data, size_t count, void* argument) {
    auto* s = static_cast<MailFileSender*>(argument);
    return encode_part_lines(static_cast<const uint8_t*>(data), count, &s->encoder) ? SEND_FAILED : SEND_OK;
}
int send_close(void* window, QueueRecord* file, void* argument) {
    auto* s = static_cast<MailFileSender*>(argument);
    // 1 fails the file; 2 fails it and stops the parts of it that are left (SEND_ABORTED).
    int outcome = mailfile_deliver_parts(window, file, s);
    // A joined text goes out with the next file's mail: the file counts only when that mail does.
    return outcome == 0 && s->mark == 1 ? SEND_HELD : outcome;
}
// Hands on a failure whatever the first argument says, so the text is dropped and a join in
// progress is marked as failed.
void send_notice(int, QueueRecord* file, void* argument) {
    mailfile_close_part(1, file, static_cast<MailFileSender*>(argument));
}

// Returns null without a slot or an active console, and the send then runs with no display. A
// window already in the slot is used again, so the labels are drawn once.
ConsoleWindow* task_window(void** slot, int line) {
    if (!slot || !console_active()) return nullptr;
    if (*slot) return static_cast<ConsoleWindow*>(*slot);
    const int rules[] = {4, 8};
    ConsoleWindow* w = task_window_create(line, rules, 2);
    if (!w) return nullptr;
    window_text_at(w, 2, 3, main_message(MSG_EMAIL_LABEL), 76, colour(3));
    window_text_at(w, 3, 3, main_message(MSG_FTN_LABEL), 76, colour(3));
    window_flush(w);
    *slot = w;
    return w;
}

// Passes the open file's lines on, counting them against the budget (0: none). -1 a line could not
// be passed, -2 the operator stopped it, else the lines passed.
long copy_lines(MailFileSender* s, BufferedFile* from, char* buffer, long* used, uint32_t* budget, bool limited,
                ConsoleWindow* view, ProgressLine* progress, long* counted) {
    MailChannel* c = s->channel;
    std::string line;
    long lines = 0;
    // The budget is tested before the read. The other way round, the first line past a part's
    // limit would be taken from the file and be missing from the next part.
    while ((!limited || *budget > 0) && read_whole_line(from, line)) {
        long u = mailfile_put_line(c, buffer, line.c_str(), *used, c->type);
        if (u < 0) return -1;
        *used = u;
        lines++;
        if (limited) (*budget)--;
        // The two bytes stand for the line end that the reader dropped.
        progress->done += line.size() + 2;
        // The counter belongs to the caller and runs on through header, text and later parts. It
        // rises without a window too, but a stop can only be seen with one.
        if (++*counted % LINES_PER_UPDATE == 0 && view) {
            if (progress_update(view, progress) == PROGRESS_ABORT) return -2;
        }
    }
    return lines;
}

} // namespace

void mailfile_set_seams(const MailFileTaskSeams* s) {
    seams = s;
}

// For a multi-destination entry the first address still to be served goes to *to and the rest are
// returned; with A already sent and B and C open, *to is B and the list holds C. With to null, B
// joins the list as well. Any other entry returns its text records and leaves *to empty.
std::vector<std::string> mailfile_recipients(QueueEntry* e, QueueRecord* file, std::string* to) {
    std::vector<std::string> further;
    if (to) to->clear();
    if (!e || !e->index) return further;
    bool first = true;
    for (QueueRecord* r = e->index->chain; r; r = r->next) {
        if (e->flags & QE_MULTI) {
            if (r->type() != QREC_DESTINATION_REF || !r->ref_node) continue;
            size_t part = file ? file->current_part : 0;
            // A destination with no state for this part counts as not sent. One that was sent is
            // passed over unless it is marked for sending again.
            uint8_t state = r->part_status && part < r->part_status_count ? r->part_status[part] : 0;
            if ((state & PART_SENT) && !(state & PART_RESEND)) continue;
            std::optional<NodeMailSettings> m = settings_of(r->ref_node);
            if (!m) continue;
            std::string address = config_text(m->address(), NodeMailSettings::address_size);
            if (address.empty()) continue;
            if (first && to)
                *to = address;
            else
                further.push_back(address);
            first = false;
        } else if (r->type() == QREC_TEXT && r->text && *r->text) {
            further.push_back(r->text);
        }
    }
    return further;
}

int mailfile_prepare(void* window, QueueRecord* file, MailFileSender* s) {
    ConsoleWindow* view = static_cast<ConsoleWindow*>(window);
    NodeRecord* node = s->entry ? s->entry->node : nullptr;
    if (view) {
        std::optional<NodeMailSettings> m = settings_of(node);
        // The address starts one column after the label and takes 75 less the label's length, so
        // it ends where the label's own field of 76 ends: a label of 10 gives column 14 and width
        // 65, both ending at 79.
        int left = 75 - int(strlen(main_message(MSG_EMAIL_LABEL)));
        std::string to = m ? config_text(m->address(), NodeMailSettings::address_size) : "";
        window_text_at(view, 2, 4 + int(strlen(main_message(MSG_EMAIL_LABEL))), to.c_str(), left, colour(4));
        char address[FTN_ADDRESS_TEXT] = "";
        if (node && !node->addresses.empty()) format_address(address, &node->addresses[0]);
        window_text_at(view, 3, 4 + int(strlen(main_message(MSG_FTN_LABEL))), address,
                       75 - int(strlen(main_message(MSG_FTN_LABEL))), colour(4));
        window_flush(view);
    }
    s->encoder.bytes_left = uint32_t(file->current_part_length);
    s->alphabet = mailfile_alphabet(s->entry, file);
    s->encoder.alphabet = s->alphabet;
    // Mark 2 means that a file joined before this one has failed. The shared text is gone, so this
    // file must fail too.
    if (s->mark == 2) return 1;
    if (s->mark == 1) return 0; // the text of the file before goes on with this one
    // Reset only for a new text; a joined file returned above, and its lines add to those already
    // counted, from which the number of parts is worked out.
    s->encoder.line_count = 0;
    // A size of exactly 1000000 still goes to the temporary directory. Directory and field width
    // are chosen by the same test and must stay paired.
    const char* dir = file->sent_size() > WORK_DIRECTORY_ABOVE ? g_config.work_dir() : g_config.temp_dir();
    size_t width = file->sent_size() > WORK_DIRECTORY_ABOVE ? GeneralConfig::work_dir_size : GeneralConfig::temp_dir_size;
    std::string name;
    // The text holds the file's contents: readable by its owner only, from the start.
    if (make_private_temp_name(name, directory_with_separator(dir, width).c_str()) < 0 ||
        !(s->encoder.text = file_open(name.c_str(), "c+bCs"))) {
        if (!name.empty()) file_delete(name.c_str());
        log_write(LOG_ERROR, main_message(MSG_NO_TEXT), name.empty() ? dir : name.c_str());
        return 1;
    }
    s->text_name = name;
    // Drawn once for each new text; files joined to it return earlier and keep the numbers of the
    // first.
    mailfile_draw_numbers(s);
    return 0;
}

void mailfile_close_part(int failed, QueueRecord*, MailFileSender* s) {
    if (!failed) return;
    close_text(s);
    // Only a join in progress is marked, so that the files still to come in it are refused by
    // prepare and deliver.
    if (s->mark) s->mark = 2;
}

int mailfile_deliver_parts(void* window, QueueRecord* file, MailFileSender* s) {
    if (s->mark == 2) return 1;
    // The text stays open and nothing is sent yet. Mark 1 makes prepare go on with the same text
    // and makes send_close report the file as held.
    if (mailfile_joins_next(file)) {
        s->mark = 1;
        return 0;
    }
    s->mark = 0;
    if (!s->encoder.text) return 2;
    MailChannel* c = s->channel;
    ConsoleWindow* view = static_cast<ConsoleWindow*>(window);
    int protocol = mailfile_protocol(s->entry);
    int outcome = 0;
    if (!mailfile_is_notice(file) && !mailfile_is_complete(file)) {
        // The trailer is written before the flush, the size and the part count below, since its
        // lines must be counted in all of them.
        int lines = mailfile_write_trailer(s, file, s->encoder.text);
        if (lines < 0) outcome = 2;
        else s->encoder.line_count += uint32_t(lines);
    }
    NodeRecord* node = s->entry ? s->entry->node : nullptr;
    // The open record belongs to another address, so it is written and a new one begun before this
    // file's size is added.
    if (s->history_open && !same_address(s->history, node)) {
        history_write_open(s);
        history_record_fill(&s->history, g_config.task_number(), node);
        s->history_open = true;
    }
    if (s->history_open) s->history.add_sent(file->sent_size());
    // The recipients of this file: the destinations of a multi-destination entry still to have it.
    std::string to;
    std::vector<std::string> further = mailfile_recipients(s->entry, file, &to);
    // These point into the strings of "further", and to_address points into "to". Neither may
    // change until both pointers are cleared at the end. A null closes the list.
    std::vector<const char*> further_list;
    for (const std::string& r : further)
        further_list.push_back(r.c_str());
    further_list.push_back(nullptr);
    s->to_address = to.empty() ? nullptr : to.c_str();
    s->further = further_list.data();

    BufferedFile* header = nullptr;
    std::string header_name;
    std::vector<char> buffer(MAILFILE_PART_BUFFER);
    uint32_t total = 0;
    uint32_t parts = 1;
    std::optional<NodeMailSettings> m = settings_of(node);
    uint32_t limit = m ? m->part_limit() : 0;
    if (outcome == 0) {
        // Flushed first, so that buffered text is counted in the size, then wound back to be read
        // from its start.
        file_flush(s->encoder.text);
        total = uint32_t(file_size(s->encoder.text));
        if (file_seek(s->encoder.text, 0, SEEK_SET) < 0) outcome = 2;
        // Only these two protocols are cut into several mails; with the others the text goes out
        // as one, whatever the limit.
        if (protocol == MAILFILE_PLAIN || protocol == MAILFILE_FIDS) parts = mailfile_part_count(protocol, s->encoder.line_count, limit);
        if (make_private_temp_name(header_name, directory_with_separator(g_config.temp_dir(), GeneralConfig::temp_dir_size).c_str()) < 0) {
            log_write(LOG_ERROR, main_message(MSG_NO_TEXT), g_config.temp_dir());
            header_name.clear();
            outcome = 2;
        }
    }
    bool split = protocol == MAILFILE_PLAIN || protocol == MAILFILE_FIDS;
    std::string id;
    ProgressLine progress;
    progress.check_keys = 1;
    progress.total_known = 1;
    progress.bar_colour = colour(PROGRESS_BAR_COLOUR);
    long counted = 0;
    // The text is opened once and never wound back in here, so each part goes on where the one
    // before stopped. The header is written anew for each part under the same name.
    for (uint32_t part = 1; outcome == 0 && part <= parts; part++) {
        header = file_open(header_name.c_str(), "c+bCs");
        if (!header) {
            outcome = 2;
            break;
        }
        int header_lines = 0;
        // A complete file gets no header of ours, and its header file stays empty. For other files
        // 0 lines means that writing failed.
        if (!mailfile_is_complete(file)) {
            header_lines = mailfile_write_headers(s, id, file, int(part), int(parts), header);
            if (header_lines == 0) {
                outcome = 2;
                break;
            }
        }
        file_flush(header);
        uint32_t size = uint32_t(file_size(header)) + total;
        int rc = mail_open_delivery(s, file, size, header, c);
        // The result is passed on as the outcome, so the channel decides here whether only this
        // file fails or its remaining parts are stopped too.
        if (rc != MAIL_DELIVERY_READY) {
            outcome = rc;
            break;
        }
        // From here on the mail is open on the channel, so a failure must also abandon the
        // delivery.
        if (file_seek(header, 0, SEEK_SET) < 0) {
            mail_delivery_abandon(c);
            outcome = 2;
            break;
        }
        bool limited = split && limit > 0;
        // The limit counts text lines only, so the header's are added: a limit of 100 with 8
        // header lines gives 108, of which the first copy uses 8 and leaves 100 for the text.
        // Limit 0 means no limit.
        uint32_t budget = limit + uint32_t(header_lines);
        if (view) {
            progress_draw_box(view, &progress, PROGRESS_ROW);
            // A split text shows the number of its mail; otherwise the file's own part is shown,
            // which counts from 0.
            unsigned number = split ? part : unsigned(file->current_part + 1);
            const char* name = file->send_name ? file->send_name : "";
            progress.total = size;
            progress.done = 0;
            progress_start(view, &progress, main_message(mailfile_is_receipt(file) ? MSG_MAILING_RECEIPT : MSG_MAILING),
                           name, number, (unsigned long)size);
        }
        long used = 0;
        // Header and text go through the same buffer with shared fill and budget, so the second
        // copy carries on exactly where the first ended.
        long r = copy_lines(s, header, buffer.data(), &used, &budget, limited, view, &progress, &counted);
        file_close(header);
        // Set to null so that the clean-up after the loop does not close it a second time.
        header = nullptr;
        file_delete(header_name.c_str());
        if (r >= 0) r = copy_lines(s, s->encoder.text, buffer.data(), &used, &budget, limited, view, &progress, &counted);
        if (r == -2) log_write(LOG_ERROR, "%s", main_message(MSG_STOPPED_BY_OPERATOR));
        if (r >= 0 && mailfile_put_line(c, buffer.data(), nullptr, used, c->type) < 0) r = -1;
        if (r < 0) {
            // Given up inside the mail: the session is closed, so the server drops what it has of it.
            mail_delivery_abandon(c);
            outcome = 2;
            break;
        }
        if (mailfile_finish_part(s, c) != 0) {
            outcome = 2;
            break;
        }
    }
    // Packed for the gateway: the packet leaves with this file, or the file stays queued.
    if (outcome == 0 && c && c->packet && mail_delivery_close_packet(c, 0) != 0) outcome = 2;
    if (outcome == 0 && view) progress_complete(view, &progress);
    // Comes after the packet is closed, so the gateway's entry is marked only when nothing can
    // fail any more.
    if (outcome == 0 && mailfile_is_complete(file) && s->entry) gateway_marks_sent(s->entry->id);
    // Still open only if the loop was left between opening the header and the end of its copy.
    if (header) file_close(header);
    if (!header_name.empty()) file_delete(header_name.c_str());
    // Done on success and failure alike, so another attempt starts with a text of its own.
    close_text(s);
    s->to_address = nullptr;
    s->further = nullptr;
    return outcome;
}

// Serves the first entry and those that follow it for the same accounts, and returns how many were
// handed to the queue's driver, whether or not they succeeded. An entry whose node is busy is not
// counted.
int mailfile_send_entries(QueueEntry* first, void** window_slot, int line, void** kept_session) {
    if (!first || !first->node) return 0;
    const MailAccount* account = account_of(first->node);
    if (!account) return 0;
    std::optional<NodeMailSettings> m = settings_of(first->node);
    // Held as uintptr_t because it travels to queue_next_entry in a pointer argument; it is never
    // dereferenced here.
    uintptr_t mask = m ? m->account_mask() : 0;
    const MailFileTaskSeams* seam = seams.load();

    MailFileSender s;
    MailChannel channel;
    s.account = account;
    s.channel = &channel;
    ConsoleWindow* view = task_window(window_slot, line);
    int type = int(account->transport_type());
    SmtpClientSession* own = nullptr;
    if (type == 0 || type == 12) {
        // The session stays in the kind slot for the next task of the phase; the kind's cleanup ends it.
        SmtpClientSession* session = kept_session ? static_cast<SmtpClientSession*>(*kept_session) : nullptr;
        // A new session goes into the caller's slot if there is one and outlives this call.
        // Without a slot it is "own" and has to be ended and deleted below.
        if (!session) {
            session = new SmtpClientSession;
            smtpc_options_from_config(&session->options);
            if (kept_session)
                *kept_session = session;
            else
                own = session;
        }
        // Set on every call, because a kept session may still hold the window of an earlier task.
        session->connect = seam ? seam->smtp_connect : nullptr;
        session->window = view;
        channel.smtp = session;
        // The session belongs to the slot or to this function, so the channel must not free it.
        channel.owns_smtp = false;
    }
    if (seam) {
        channel.smtp_connect = seam->smtp_connect;
        channel.pop3_connect = seam->pop3_connect;
    }
    SendCallbacks callbacks = {send_open, send_write, send_close, send_notice, &s};
    NodeRecord* busy_node = nullptr;
    NodeRecord* previous = nullptr;
    int served = 0;
    QueueEntry* e = first;
    // The first pick starts at the given entry. Later ones follow only while the entry just
    // handled has QE_SAME_AS_NEXT set, so e is still read after queue_entry_done. A "continue"
    // passes through the same test.
    for (int more = queue_next_entry(PICK_BY_ACCOUNTS | PICK_AT_CURSOR, &e, reinterpret_cast<const void*>(mask));
         more; more = (e->flags & QE_SAME_AS_NEXT) && queue_next_entry(PICK_BY_ACCOUNTS, &e, reinterpret_cast<const void*>(mask))) {
        // Busy flags and history record belong to a node, so entries in a row for one node share
        // them, and both are closed before the next node's are opened.
        if (e->node != previous) {
            if (busy_node) {
                busy_flags_release(busy_node);
                busy_node = nullptr;
            }
            history_write_open(&s);
            previous = e->node;
            if (!busy_flags_take(e->node)) {
                queue_entry_done(e, OUTCOME_ALL_FAILED);
                // Forgotten on purpose: the next entry of this node then tries for the flags again
                // and is not sent without them.
                previous = nullptr;
                continue;
            }
            busy_node = e->node;
            history_record_fill(&s.history, g_config.task_number(), e->node);
            s.history_open = true;
        }
        s.entry = e;
        // A join never reaches from one entry into the next.
        s.mark = 0;
        take_envelope(&s, e);
        int outcome = queue_send_entry(e, view, PROGRESS_ROW, &callbacks, nullptr);
        close_text(&s); // a join the entry's last file asked for has nothing to go with: it stays queued
        queue_entry_done(e, outcome);
        served++;
    }
    if (busy_node) busy_flags_release(busy_node);
    history_write_open(&s);
    // The channel still points to the session, so it is ended before an own session is quit and
    // deleted.
    mail_delivery_end_task(&channel);
    if (own) {
        smtpc_quit(own);
        delete own;
    }
    return served;
}

void mailfile_send_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    QueueEntry* entry = static_cast<QueueEntry*>(*r->argument);
    // Queued files may lie in the WinServer store: the thread logs in for the task and out after it.
    if (winserver_connect_if_used(1)) {
        mailfile_send_entries(entry, task_window_slot(r), task_line(r), r->connection);
        winserver_disconnect_if_used();
    }
    // Runs even when the log-in failed and nothing was sent, so the task is reported as ended
    // either way.
    task_finish(r);
}
