// The mail server editor and the mail user editor.
#include "tavcfg/mailserver.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/servers.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/mailserver.h"
#include "core/console/widgets.h"
#include "core/os/os.h"

#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// Text numbers in the message file, looked up through cfg_message or handed to ask_question. Two
// of the texts serve as printf formats: MSG_DAMAGED takes a file name and MSG_REMINDERS an int, so
// a rewording must keep the matching conversion.
enum : uint32_t {
    MSG_RELAY_ALLOWED = 55,
    MSG_RELAY_REFUSED = 56,
    MSG_MEMBERS = 58,
    MSG_DELETE_USER = 59,
    MSG_NAME_TAKEN = 61,
    MSG_POSTMASTER = 63,
    MSG_USERS = 64,
    MSG_LOCAL_DOMAINS = 269,
    MSG_REMINDERS = 270,
    MSG_DROP_MEMBER = 271,
    MSG_MEMBER_ADDRESS = 272,
    MSG_RECONFIRM = 273,
    MSG_DNS_SERVERS = 274,
    MSG_ALIAS_SELF = 276,
    MSG_ALIAS_UNKNOWN = 277,
    MSG_USERS_CHANGED = 2426,
    MSG_SET_PASSWORD = 2427,
    MSG_DAMAGED = 2424,
};

// Option bits of a list (option byte one, option byte two), as the list server reads them.
enum : uint8_t {
    // LIST_REPLY_TO, LIST_SENDER and LIST_FROM are not switched one by one: edit_list_options
    // packs them into a single choice, and does the same with LIST2_ENVELOPE and
    // LIST2_FROM_HEADER.
    LIST_NON_MEMBERS_POST = 0x01,
    LIST_HIDDEN = 0x02,
    LIST_REPLY_TO = 0x04,
    LIST_SENDER = 0x08,
    LIST_FROM = 0x10,
    LIST_ACCEPTED = 0x20,
    LIST_NEW_POST = 0x40,
    LIST_NEW_RECEIVE = 0x80,
    LIST2_OPEN = 0x01,
    LIST2_REMOVE_UNCONFIRMED = 0x02,
    LIST2_ENVELOPE = 0x04,
    LIST2_FROM_HEADER = 0x08,
    LIST2_ADMIN = 0x10,
    LIST2_NEW_DIGEST = 0x20,
};
// Indexes into MailingList::lines; edit_mail_user binds each of these lines to the list form.
enum : size_t { LIST_ERRORS = 0, LIST_OWNER = 1, LIST_MODERATOR = 2, LIST_WELCOME = 3, LIST_ARCHIVE = 4,
                LIST_PROLOGUE = 5, LIST_EPILOGUE = 6 };

// State of one editing session, living on the stack of edit_mail_server. The forms change cfg and
// users in memory as they go, and nothing reaches the disk before save_mail_files.
struct MailEditor {
    MailServerConfig cfg;
    std::vector<MailUserEntry> users;
    // Stamp the user file had when read, or the time the user list was last opened; the save
    // writes a later one.
    uint32_t users_stamp = 0;
    // Identity of mailuser.tav at load time, compared again at save time to notice that the file
    // changed in between.
    ConfigFileIdentity loaded;
};
// Set while edit_mail_server runs and null otherwise. The server forms and the mail user editor
// use it unchecked; the mailing list forms don't touch it and so can be opened from elsewhere.
MailEditor* editor = nullptr;

// Clearing the window pointer lets the same descriptor run another screen, as edit_mail_user does
// after a change of type.
void close_form(ScreenDescriptor* d) {
    if (d->window) window_close(d->window);
    d->window = nullptr;
    screen_free(d);
}

// Receives the text typed into the items that a form reads itself instead of binding to a
// variable. The descriptor keeps only a pointer to it, so it has to stay in place for as long as
// the descriptor runs screens.
struct WorkArea {
    char text[1025] = {};
    void attach(ScreenDescriptor* d) {
        d->work_area = text;
        d->work_size = sizeof text;
    }
};

// Gives a screen a directory check it can call on the text being typed. The first word carries the
// text's address, and 1025 is the size of the WorkArea buffer.
ScreenVar validate_dir_call() {
    return sv_call([](ScreenWord text, ScreenWord, ScreenWord) {
        return (ScreenWord)validate_directory(reinterpret_cast<char*>(text), 1025);
    });
}

// Wraps a form without arguments so that a screen can open it as a subform while its own
// screen_run is still going. The subform finds its data through the editor pointer.
ScreenVar form_call(void (*f)()) {
    return sv_call([f](ScreenWord, ScreenWord, ScreenWord) {
        f();
        return ScreenWord(0);
    });
}

uint32_t now() {
    return uint32_t(clock_now());
}

// Ignores case, so "Postmaster" has the same protection and the same place at the head of the
// list.
bool is_postmaster(const std::string& name) {
    return strcasecmp(name.c_str(), "postmaster") == 0;
}

// --- The three text lists of the SMTP server ---

int edit_list_text(ConsoleWindow* w, int row, std::string* entry, const char* filter) {
    // Works on a copy, so a cancelled or blanked line leaves the old text alone. The result is 0
    // only when the entry was empty before and still is, which marks a new row that got no text;
    // an old row blanked out returns 1 and keeps what it had.
    std::string text = *entry;
    if (!server_edit_line(w, row, 1, &text, 100, 40, filter) || text.empty()) return entry->empty() ? 0 : 1;
    *entry = text;
    return 1;
}

void edit_text_list(std::vector<std::string>* list, const char* title, int most, uint32_t flags, bool patterns) {
    RecordListCallbacks<std::string> cb;
    cb.format = [](const std::string* s) {
        char line[300];
        snprintf(line, sizeof line, "%-32s", s ? s->c_str() : "");
        return std::string(line);
    };
    // Patterns may also hold brackets, ^, * and ?, which plain names and addresses may not.
    const char* filter = patterns ? "[]^*?123456789abcd0efghijklmnopqrstuvwxyz-.:" : "123456789abcd0efghijklmnopqrstuvwxyz-.:";
    cb.edit = [filter](ConsoleWindow* w, int row, std::string* s) { return edit_list_text(w, row, s, filter); };
    cb.confirm_delete = [](int, const std::string*) { return 1; };
    cb.less = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; };
    // A line of text has no name or id to make unique, so a duplicate needs no adjustment.
    cb.copy = [](std::string*, const std::string*) {};
    ConsoleWindow* w = open_window(5, 19, 18, 62, title);
    if (!w) return;
    window_set_region(w, 2, 2, 14, 44);
    if (list->empty()) flags |= 0x30000;
    int n = edit_record_list(w, list, (int)list->size(), most, flags, cb);
    // The list editor can leave a spare empty record at the end; cutting the vector to the
    // returned count keeps it out of the configuration.
    list->resize((size_t)n);
    window_close(w);
}

// --- The forms of mail.tav ---

void edit_pop3_log() {
    Pop3ServerSettings& p = editor->cfg.pop3;
    ScreenDescriptor d;
    // Indexed by the item number screen_run returns; zero marks an item that is no log bit. Item
    // numbers and variable positions are separate numberings: 0x4000 is item 8 but the ninth
    // variable. With a mask of 0x0300, item 4 flips 0x0200 and leaves 0x0100.
    static const uint16_t mask_of[13] = {0, 0, 0x0100, 0, 0x0200, 0x0800, 0x1000, 0x2000, 0x4000, 0x0400, 0x8000, 0, 0};
    for (;;) {
        uint16_t mask = uint16_t(p.log_mask()), trim = uint16_t(p.log_trim_kb());
        auto bit = [&](uint16_t b) { return sv_int((mask & b) != 0); };
        ScreenVars vars = {sv_text(p.log_file_buffer(), 256), bit(0x0100), bit(0x0200), bit(0x0800), bit(0x1000),
                           bit(0x2000), bit(0x0400), bit(0x8000), bit(0x4000), sv_u16(&trim),
                           sv_int(p.reverse_lookup()), sv_int(display_condition_b()), sv_int(p.log_crlf())};
        int r = screen_run(64, &d, vars);
        // Stored before the exit test, so a number typed just before leaving the form is not lost.
        p.set_log_trim_kb(trim);
        if (r <= 0) break;
        if (r < 13 && mask_of[r]) p.set_log_mask(mask ^ mask_of[r]);
        if (r == 3) p.set_reverse_lookup(p.reverse_lookup() ^ 1);
        if (r == 12) p.set_log_crlf(p.log_crlf() ^ 1);
    }
    close_form(&d);
}

void edit_pop3_settings() {
    Pop3ServerSettings& p = editor->cfg.pop3;
    // Entering the form renews the stamp: tavw reconfigures the server after the save.
    p.set_stamp(now());
    ScreenDescriptor d;
    for (;;) {
        // The screen writes through pointers to 16-bit numbers, so the settings are copied out
        // here and put back after each run. That happens before the exit test: the form has no
        // cancel of its own, and changes are dropped only by not saving at the main screen.
        uint16_t port = uint16_t(p.port()), idle = uint16_t(p.idle_minutes()), sessions = uint16_t(p.max_sessions());
        ScreenVars vars = {sv_u16(&port), sv_u16(&idle), sv_u16(&sessions), form_call(edit_pop3_log),
                           sv_int(display_condition_a()), sv_string(&editor->cfg.listen)};
        int r = screen_run(49, &d, vars);
        p.set_port(port);
        p.set_idle_minutes(idle);
        p.set_max_sessions(sessions);
        if (r <= 0) break;
    }
    close_form(&d);
}

void edit_smtp_log() {
    SmtpServerSettings& s = editor->cfg.smtp;
    ScreenDescriptor d;
    // Same scheme as in the POP3 log form, with other bits at other items. Item 8 is zero here
    // because it stands for the whole low byte and is handled separately below.
    static const uint16_t mask_of[14] = {0, 0, 0x0100, 0, 0x0400, 0x0800, 0x2000, 0x1000, 0, 0x4000, 0x8000, 0x0200, 0, 0};
    for (;;) {
        uint16_t mask = uint16_t(s.log_mask()), trim = uint16_t(s.log_trim_kb());
        auto bit = [&](uint16_t b) { return sv_int((mask & b) != 0); };
        ScreenVars vars = {sv_text(s.log_file_buffer(), 256), bit(0x0100), bit(0x0400), bit(0x0800), bit(0x2000),
                           bit(0x1000), sv_int((mask & 0xFF) != 0), bit(0x0200), bit(0x4000), bit(0x8000),
                           sv_u16(&trim), sv_int(s.reverse_lookup()), sv_int(display_condition_b()),
                           sv_int(s.log_crlf())};
        int r = screen_run(63, &d, vars);
        s.set_log_trim_kb(trim);
        if (r <= 0) break;
        if (r < 14 && mask_of[r]) s.set_log_mask(mask ^ mask_of[r]);
        // Flips all eight low bits together: 0x0100 becomes 0x01FF and then 0x0100 again. The form
        // shows the switch as on when any of the eight is set.
        if (r == 8) s.set_log_mask(mask ^ 0x00FF);
        if (r == 3) s.set_reverse_lookup(s.reverse_lookup() ^ 1);
        if (r == 13) s.set_log_crlf(s.log_crlf() ^ 1);
    }
    close_form(&d);
}

void edit_smtp_delivery() {
    SmtpServerSettings& s = editor->cfg.smtp;
    ScreenDescriptor d;
    WorkArea work;
    work.attach(&d);
    for (;;) {
        char threads[8];
        // Shown as a count and stored as the count less one, so a stored 3 appears as 4.
        snprintf(threads, sizeof threads, "%u", s.delivery_threads_less_one() + 1);
        std::string shown = format_retry_schedule(editor->cfg.retry_minutes);
        char schedule[1025];
        // Both texts are rebuilt from the settings each round, which puts the stored schedule back
        // on display after a refused one.
        snprintf(schedule, sizeof schedule, "%s", shown.c_str());
        uint16_t skip = uint16_t(s.host_skip_minutes()), tmail = uint16_t(s.timeout_mail()),
                 trcpt = uint16_t(s.timeout_rcpt()), tdata = uint16_t(s.timeout_data()),
                 tend = uint16_t(s.timeout_end());
        ScreenVars vars = {sv_text(threads, sizeof threads), sv_u16(&skip), sv_u16(&tmail), sv_u16(&trcpt),
                           sv_u16(&tdata), sv_u16(&tend), sv_text(schedule, sizeof schedule),
                           sv_int(s.answer_vrfy()), sv_int(s.answer_expn())};
        int r = screen_run(84, &d, vars);
        s.set_host_skip_minutes(skip);
        s.set_timeout_mail(tmail);
        s.set_timeout_rcpt(trcpt);
        s.set_timeout_data(tdata);
        s.set_timeout_end(tend);
        if (r <= 0) break;
        if (r == 1) {
            // Text without a number reads as 0 and so ends up as one thread; 300 is held at 256
            // and stored as 255.
            long n = strtol(work.text, nullptr, 10);
            // The byte holds the number less one: 1 to 256 threads.
            s.set_delivery_threads_less_one(uint32_t(n < 1 ? 0 : n > 256 ? 255 : n - 1));
        }
        if (r == 6) s.set_answer_vrfy(s.answer_vrfy() ^ 1);
        if (r == 7) s.set_answer_expn(s.answer_expn() ^ 1);
        if (r == 9) {
            std::vector<uint16_t> minutes;
            // A refused text leaves the stored schedule as it was, and the parser's result is
            // itself the number of the message to show.
            int refused = parse_retry_schedule(work.text, &minutes);
            if (refused) {
                message_box_wait_key("%s", cfg_message((uint32_t)refused));
                d.flags |= SCREEN_REEDIT;
            } else {
                editor->cfg.retry_minutes = minutes;
            }
        }
    }
    close_form(&d);
}

void edit_smtp_filters() {
    SmtpServerSettings& s = editor->cfg.smtp;
    ScreenDescriptor d;
    for (;;) {
        ScreenVars vars = {sv_int(s.check_sender_domain()), sv_int(s.dnsbl_check()), sv_text(s.dnsbl_zone_buffer(), 40),
                           sv_int(s.relay_needs_auth()), sv_int(s.auth_needs_relay_permission())};
        int r = screen_run(38, &d, vars);
        if (r <= 0) break;
        // The item numbers don't follow the order of the variables: the dnsbl switch is the second
        // variable but item 4.
        if (r == 1) s.set_check_sender_domain(s.check_sender_domain() ^ 1);
        if (r == 2) s.set_relay_needs_auth(s.relay_needs_auth() ^ 1);
        if (r == 3) s.set_auth_needs_relay_permission(s.auth_needs_relay_permission() ^ 1);
        if (r == 4) s.set_dnsbl_check(s.dnsbl_check() ^ 1);
    }
    close_form(&d);
}

void edit_smtp_settings() {
    MailServerConfig& c = editor->cfg;
    SmtpServerSettings& s = c.smtp;
    // As in the POP3 form, opening is enough to renew the stamp, even when nothing is changed
    // afterwards.
    s.set_stamp(now());
    ScreenDescriptor d;
    WorkArea work;
    work.attach(&d);
    for (;;) {
        uint16_t port = uint16_t(s.port()), idle = uint16_t(s.idle_minutes()), sessions = uint16_t(s.max_sessions());
        int32_t relay = int32_t(s.relay_permission());
        // The last variable, listen, is the very string the POP3 form edits, so a change made in
        // one form shows in the other.
        ScreenVars vars = {sv_u16(&port),
                           sv_u16(&idle),
                           sv_u16(&sessions),
                           sv_text(s.spool_dir_buffer(), 256),
                           validate_dir_call(),
                           sv_int_ref(&relay),
                           sv_int(s.smart_host_only()),
                           sv_text(s.smart_host_buffer(), 256),
                           sv_text(s.listserv_name_buffer(), 80),
                           form_call(edit_smtp_log),
                           form_call(edit_smtp_delivery),
                           sv_int(s.listserv_name()[0] != 0),
                           sv_int(s.listserv_flag()),
                           form_call(edit_smtp_filters),
                           sv_int(display_condition_a()),
                           sv_string(&c.listen)};
        int r = screen_run(48, &d, vars);
        s.set_port(port);
        s.set_idle_minutes(idle);
        s.set_max_sessions(sessions);
        if (r <= 0) break;
        if (r == 9) edit_text_list(&c.local_domains, cfg_message(MSG_LOCAL_DOMAINS), 50, 0x2EC0000, false);
        // One stored list serves both meanings, and only the title follows the permission: 1 shows
        // it as the allowed hosts, any other value as the refused ones. Changing the permission
        // keeps the patterns but turns their sense around.
        if (r == 13)
            edit_text_list(&c.relay_patterns, cfg_message(s.relay_permission() == 1 ? MSG_RELAY_ALLOWED : MSG_RELAY_REFUSED),
                           255, 0x3EC0000, true);
        if (r == 15) edit_text_list(&c.dns_servers, cfg_message(MSG_DNS_SERVERS), 50, 0x2EC0000, false);
        if (r == 11) s.set_listserv_flag(s.listserv_flag() ^ 1);
        // 0, 1, 2 and round: an open relay (3) is never made here, a stored one goes to 1.
        if (r == 12) s.set_relay_permission(uint32_t((relay + 1) % 3));
        if (r == 14) s.set_smart_host_only(s.smart_host_only() ^ 1);
    }
    close_form(&d);
}

void edit_mail_store() {
    MailStoreSettings& m = editor->cfg.store;
    SmtpServerSettings& s = editor->cfg.smtp;
    m.set_stamp(now());
    ScreenDescriptor d;
    WorkArea work;
    work.attach(&d);
    for (;;) {
        // The storage kind belongs to the SMTP settings although it is chosen in this form. It
        // cycles through 0 to 3 and the UUCP scheme through 0 to 2, so a kind of 3 goes back to 0.
        int32_t kind = int32_t(s.storage_kind()), scheme = int32_t(m.uucp_scheme());
        ScreenVars vars = {sv_text(m.index_dir_buffer(), 256), validate_dir_call(), sv_int_ref(&kind),
                           sv_text(m.user_dir_buffer(), 256), sv_text(m.uucp_spool_buffer(), 256),
                           sv_text(m.numbered_dir_buffer(), 256), sv_text(m.ka9q_outgoing_buffer(), 256),
                           sv_text(m.mailbox_dir_buffer(), 256), sv_text(m.uucp_system_buffer(), 50),
                           sv_int_ref(&scheme)};
        int r = screen_run(61, &d, vars);
        if (r <= 0) break;
        if (r == 2) s.set_storage_kind(uint32_t((kind + 1) % 4));
        if (r == 6) m.set_uucp_scheme(uint32_t((scheme + 1) % 3));
    }
    close_form(&d);
}

// --- Mail users ---

std::vector<MailUserEntry>& users() {
    return editor->users;
}

// The list editor keeps a spare empty record behind the users: an empty name is nobody's.
const MailUserEntry* user_named(const std::string& name, const MailUserEntry* except) {
    if (name.empty()) return nullptr;
    // The exception is recognised by its address, not its name, so it must point at the record
    // inside users(); a pointer to a copy would make the record clash with itself.
    for (const MailUserEntry& e : users())
        if (&e != except && strcasecmp(e.u.name.c_str(), name.c_str()) == 0) return &e;
    return nullptr;
}

// The id from the name; raised past any other user's, so two users never share a mailbox index.
void give_mailbox_id(MailUserEntry* entry) {
    uint32_t id = mail_user_mailbox_id(entry->u.name.c_str());
    // Zero counts as taken because it means that no id has been given yet. At most the other
    // users' ids and zero can be in the way, so one try more than there are users is enough. If
    // the name yields 500 while others hold 500 and 501, the result is 502; an id that wraps past
    // the top to 0 moves on to 1.
    for (size_t tries = 0; tries <= users().size(); tries++) {
        bool taken = id == 0;
        for (const MailUserEntry& e : users())
            if (&e != entry && e.u.head.mailbox_id() == id) taken = true;
        if (!taken) break;
        id++;
    }
    entry->u.head.set_mailbox_id(id);
}

std::string member_time(uint32_t t) {
    // Zero stands for a time that was never set and shows as blank instead of as a date in 1970.
    if (!t) return "";
    time_t when = time_t(t);
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, "%r %b %d, %Y", &local);
    return text;
}

// Edits the member in place and returns 1 to keep it or 0 to have the list drop it.
int edit_list_member(ConsoleWindow*, int, MailingListMember* m) {
    // Both texts empty and no joining time mark a new record, so it starts as subscribed and
    // confirmed now, with the first two switches on. A stored member fails this test and keeps its
    // times.
    if (m->text1.empty() && m->text2.empty() && m->subscribed() == 0) {
        m->set_subscribed(now());
        m->set_last_confirmed(now());
        m->set_member_flags(0x03);
    }
    ScreenDescriptor d;
    int result = 1;
    for (;;) {
        // Bits 0x01, 0x02, 0x20 and 0x40 are switches, and the three bits of 0x1C between them
        // count reminders from 0 to 7. For example 0x2B means both low switches on, two reminders
        // and 0x20 on.
        uint8_t f = uint8_t(m->member_flags());
        unsigned reminders = (f >> 2) & 7;
        std::string joined = member_time(m->subscribed()), second = member_time(m->last_post());
        char confirmed[80];
        // While reminders are counted, their number takes the place of the last confirmation time.
        if (reminders)
            snprintf(confirmed, sizeof confirmed, cfg_message(MSG_REMINDERS), (int)reminders);
        else
            snprintf(confirmed, sizeof confirmed, "%s", member_time(m->last_confirmed()).c_str());
        std::string confirmed_text = confirmed;
        ScreenVars vars = {sv_string(&m->text1), sv_string(&m->text2), sv_int(f & 1), sv_int((f >> 1) & 1),
                           sv_string(&joined), sv_string(&second), sv_string(&confirmed_text),
                           sv_int((f >> 6) & 1), sv_int((f >> 5) & 1)};
        int r = screen_run(62, &d, vars);
        if (r == 3) m->set_member_flags(f ^ 0x01);
        if (r == 4) m->set_member_flags(f ^ 0x02);
        if (r == 5) m->set_member_flags(f ^ 0x40);
        if (r == 6) m->set_member_flags(f ^ 0x20);
        if (r == 7 && ask_question(MSG_RECONFIRM) == 1) {
            // Sets the reminder count to zero and leaves the four switches alone, so the next
            // round shows the new confirmation time.
            m->set_member_flags(f & ~0x1Cu);
            m->set_last_confirmed(now());
        }
        if (r > 0) continue;
        // Closing the form normally is accepted only with text2 filled in; without it the
        // questions below decide.
        if (r < 0 || !m->text2.empty()) break;
        // With console input closed no one could answer, and asking again would loop for good, so
        // the incomplete member is dropped.
        if (!console_input_open()) {
            result = 0;
            break;
        }
        // 1 drops the member, 0 explains that the address is needed and reopens the form, and a
        // negative answer reopens it without a message.
        int answer = ask_question(MSG_DROP_MEMBER);
        if (answer == 1) {
            result = 0;
            break;
        }
        if (answer == 0) message_box_wait_key("%s", cfg_message(MSG_MEMBER_ADDRESS));
    }
    close_form(&d);
    return result;
}

void edit_list_members(MailingList* list) {
    RecordListCallbacks<MailingListMember> cb;
    cb.format = [](const MailingListMember* m) {
        if (!m) return std::string();
        // Shows text1 if there is one and text2 otherwise. The sort below goes by text2 alone, so
        // the visible column need not look sorted.
        return (m->text1.empty() ? m->text2 : m->text1).substr(0, 34);
    };
    cb.edit = edit_list_member;
    cb.confirm_delete = [](int, const MailingListMember*) { return 1; };
    cb.less = [](const MailingListMember& a, const MailingListMember& b) {
        return strcasecmp(a.text2.c_str(), b.text2.c_str()) < 0;
    };
    ConsoleWindow* w = open_window(4, 20, 20, 60, cfg_message(MSG_MEMBERS));
    if (!w) return;
    window_set_region(w, 2, 2, 16, 40);
    int n = edit_record_list(w, &list->members, (int)list->members.size(), 5000, 0x1EC0000, cb);
    // Removes the spare record that the list editor may have left behind the members.
    list->members.resize((size_t)n);
    window_close(w);
}

void edit_list_admin(MailingList* list) {
    ScreenDescriptor d;
    for (;;) {
        ScreenVars vars = {sv_int((list->list_options2() & LIST2_ADMIN) != 0), sv_string(&list->extra[0]),
                           sv_string(&list->extra[1]), sv_int(show_secrets)};
        int r = screen_run(85, &d, vars);
        if (r <= 0) break;
        // The two texts are edited in place, so any positive result is taken as the one switch of
        // this form.
        list->set_list_options2(list->list_options2() ^ LIST2_ADMIN);
    }
    close_form(&d);
}

// Edits the list directly, without a scratch copy: the switches and numbers are written back each
// round. A caller that wants to be able to discard them has to pass a copy.
void edit_list_options(MailingList* l, int listserver, int mail_server = 1) {
    ScreenDescriptor d;
    for (;;) {
        uint8_t o1 = uint8_t(l->list_options()), o2 = uint8_t(l->list_options2());
        char days[24];
        snprintf(days, sizeof days, "%s", format_event_days(uint8_t(l->digest_schedule()), l->digest_days(), 20).c_str());
        uint8_t volume = uint8_t(l->digest_volume()), schedule = uint8_t(l->digest_schedule());
        uint16_t issue = uint16_t(l->digest_issue()), reconfirm = uint16_t(l->reconfirm_days());
        // The screen takes one number for each group of headers, and its bits are not those of the
        // option bytes: Reply-To counts 1, From 2 and Sender 4, so Reply-To with Sender is 5. For
        // the poster test the envelope counts 1 and the From header 2, so both make 3.
        int32_t header = (o1 & LIST_REPLY_TO ? 1 : 0) + (o1 & LIST_FROM ? 2 : 0) + (o1 & LIST_SENDER ? 4 : 0);
        int32_t poster = (o2 & LIST2_ENVELOPE ? 1 : 0) + (o2 & LIST2_FROM_HEADER ? 2 : 0);
        auto b = [](uint8_t v, uint8_t bit) { return sv_int((v & bit) != 0); };
        ScreenVars vars = {sv_text(days, sizeof days), b(o2, LIST2_NEW_DIGEST), b(o1, LIST_NEW_POST),
                           b(o1, LIST_NEW_RECEIVE), b(o1, LIST_HIDDEN), b(o2, LIST2_OPEN), sv_byte(&volume),
                           sv_u16(&issue), b(o1, LIST_ACCEPTED), b(o1, LIST_NON_MEMBERS_POST), sv_int(listserver),
                           sv_u16(&reconfirm), b(o2, LIST2_REMOVE_UNCONFIRMED), sv_int_ref(&header), sv_int(mail_server),
                           sv_int_ref(&poster), sv_byte(&schedule)};
        int r = screen_run(93, &d, vars);
        if (r == 1) {
            // The day editor works on copies, which are stored as soon as it returns; the text of
            // the days is rebuilt from them in the next round.
            uint32_t month_days = l->digest_days();
            edit_event_days(&schedule, &month_days);
            l->set_digest_schedule(schedule);
            l->set_digest_days(month_days);
        }
        l->set_digest_volume(volume);
        l->set_digest_issue(issue);
        l->set_reconfirm_days(reconfirm);
        // Maps an item number to the option byte and the bit it flips. The new value is made from
        // the bytes read at the top of the round, which is sound because one result matches at
        // most one row.
        static const struct {
            int result;
            bool two;
            uint8_t bit;
        } toggles[] = {{2, true, LIST2_NEW_DIGEST}, {3, false, LIST_NEW_POST},  {4, false, LIST_NEW_RECEIVE},
                       {5, false, LIST_HIDDEN}, {6, true, LIST2_OPEN},      {9, false, LIST_ACCEPTED},
                       {10, false, LIST_NON_MEMBERS_POST},    {12, true, LIST2_REMOVE_UNCONFIRMED}};
        for (const auto& t : toggles)
            if (r == t.result) {
                if (t.two) l->set_list_options2(o2 ^ t.bit);
                else l->set_list_options(o1 ^ t.bit);
            }
        // The header choice runs 1 to 7: at least one header names the list.
        if (r == 13) header = header % 7 + 1;
        if (r == 14) poster = poster % 3 + 1;
        // Runs on leaving too, so a list stored with no header or no poster test comes out with
        // choice 1 in that group. Only the bits of the two groups are cleared and set again; the
        // other options in both bytes stay.
        if (r == 13 || r == 14 || r <= 0) {
            if (header < 1) header = 1;
            if (poster < 1) poster = 1;
            o1 = uint8_t(l->list_options() & ~(LIST_REPLY_TO | LIST_FROM | LIST_SENDER));
            o1 |= (header & 1 ? LIST_REPLY_TO : 0) | (header & 2 ? LIST_FROM : 0) | (header & 4 ? LIST_SENDER : 0);
            l->set_list_options(o1);
            o2 = uint8_t(l->list_options2() & ~(LIST2_ENVELOPE | LIST2_FROM_HEADER));
            o2 |= (poster & 1 ? LIST2_ENVELOPE : 0) | (poster & 2 ? LIST2_FROM_HEADER : 0);
            l->set_list_options2(o2);
        }
        if (r <= 0) break;
    }
    close_form(&d);
}

std::unique_ptr<MailingList> new_mailing_list() {
    auto l = std::make_unique<MailingList>();
    // A fresh list already meets the minimum that edit_list_options enforces, with one header bit
    // (Reply-To) and one poster bit (the envelope).
    l->set_list_options(LIST_REPLY_TO | LIST_ACCEPTED | LIST_NEW_POST | LIST_NEW_RECEIVE);
    l->set_list_options2(LIST2_OPEN | LIST2_ENVELOPE);
    l->set_digest_volume(1);
    l->set_digest_issue(1);
    return l;
}

// The type screen: the chosen type, or -1 for Esc.
int choose_type(int current) {
    ScreenDescriptor d;
    // Types count from 0 and the screen's choices from 1, so type 2 is shown as choice 3 and
    // choice 3 returns 2. A result of 0 or above 8 counts as no choice.
    int32_t selection = current + 1;
    int r = screen_run(66, &d, {sv_int_ref(&selection)});
    close_form(&d);
    return r > 0 && r <= 8 ? r - 1 : -1;
}

// The screen and the item numbers of each type's form: name check (0: none), change of type.
struct TypeForm {
    int screen;
    int name_item;
    int change_item;
};
// Indexed by the user type, so the rows must stay in the order of the type numbers. Type 3 runs
// screen 47, checks the name at item 1 and changes the type at item 13.
const TypeForm type_forms[8] = {
    {46, 1, 8}, {67, 1, 3}, {68, 1, 3}, {47, 1, 13}, {70, 0, 4}, {69, 1, 3}, {76, 1, 9}, {83, 0, 3},
};

// Returns 1 to keep the entry and 0 to have the list drop it. The flags in the head, the second
// text, the days and the quota are changed in the entry at once, while the name, the two data
// texts and the mailing list wait in local copies until the loop ends.
int edit_mail_user(ConsoleWindow*, int, MailUserEntry* entry) {
    MailUserText& u = entry->u;
    const std::string original = u.name;
    // An empty name marks a new record. Its type is asked first because the type decides which
    // form to open, and backing out here drops the record.
    if (u.name.empty()) {
        int type = choose_type(0);
        if (type < 0) return 0;
        u.head.set_user_type(uint32_t(type));
        u.second.clear();
    }
    // Scratch copies, stored into the entry only when the form is accepted.
    std::string data1 = u.data1, data2 = u.data2;
    // Made for every type, so that a user turned into a list in this form has one to edit. The
    // copy also survives a change to another type and back while the form is open.
    std::unique_ptr<MailingList> list = new_mailing_list();
    if (u.list) copy_mailing_list(*u.list, list.get(), true);
    char name[256];
    snprintf(name, sizeof name, "%s", u.name.c_str());
    ScreenDescriptor d;
    WorkArea work;
    work.attach(&d);
    for (;;) {
        int type = int(u.head.user_type());
        // Looked up anew each round because the type can change inside the loop.
        const TypeForm& form = type_forms[type];
        std::string quota = std::to_string(u.quota_kb);
        uint16_t keep = u.keep_days;
        ScreenVars vars;
        // Each screen expects its variables in its own order: the name comes first for the other
        // types but seventh for a list.
        switch (type) {
        case MAIL_USER_MAILBOX:
            vars = {sv_text(name, sizeof name), sv_string(&u.second), sv_string(&data1), sv_int(u.head.login_off()),
                    sv_string(&data2), sv_int(show_secrets), sv_u16(&keep), sv_string(&quota)};
            break;
        case MAIL_USER_ALIAS:
        case MAIL_USER_FORWARD:
        case MAIL_USER_PROGRAM:
            vars = {sv_text(name, sizeof name), sv_string(&data1)};
            break;
        case MAIL_USER_LIST:
            vars = {sv_string(&list->lines[LIST_WELCOME]), sv_string(&list->lines[LIST_ARCHIVE]), validate_dir_call(),
                    sv_string(&list->lines[LIST_MODERATOR]), sv_string(&list->lines[LIST_ERRORS]),
                    sv_string(&list->lines[LIST_OWNER]), sv_text(name, sizeof name), sv_string(&u.second),
                    sv_string(&list->lines[LIST_PROLOGUE]), sv_string(&list->lines[LIST_EPILOGUE])};
            break;
        case MAIL_USER_RELAY:
            vars = {sv_text(name, sizeof name), sv_string(&data1), sv_int(u.head.any_client())};
            break;
        case MAIL_USER_DOMAIN:
            vars = {sv_text(name, sizeof name), sv_string(&u.second), sv_string(&data1), sv_int(u.head.login_off()),
                    sv_string(&data2), sv_int(show_secrets), sv_int(u.head.subdomains()), sv_u16(&keep),
                    sv_string(&quota)};
            break;
        default:
            vars = {sv_text(name, sizeof name), sv_int(u.head.refuse_sender())};
            break;
        }
        int r = screen_run(form.screen, &d, vars);
        u.keep_days = keep;
        // Skips the checks below and goes on to store what the form holds. Closed input must end
        // the loop here, since a question could not be answered and the form would come up again
        // without end.
        if (r < 0 || (r == 0 && !console_input_open())) break;
        if (r == 0) {
            if (type == MAIL_USER_ALIAS && strcasecmp(data1.c_str(), name) == 0) {
                message_box_wait_key("%s", cfg_message(MSG_ALIAS_SELF));
                continue;
            }
            if (!name[0]) {
                // The postmaster stays: its name cannot be blanked away.
                if (is_postmaster(original)) {
                    message_box_wait_key("%s", cfg_message(MSG_POSTMASTER));
                    snprintf(name, sizeof name, "%s", original.c_str());
                    continue;
                }
                // A blanked name is how a user is deleted from inside the form. Only 1 confirms
                // it; any other answer reopens the form with the name still blank.
                if (ask_question(MSG_DELETE_USER) != 1) continue;
                close_form(&d);
                return 0;
            }
            break;
        }
        // A name reaches the local copy only if no other user has it, ignoring case; otherwise the
        // former name stays. Retyping the user's own name in different case is let through.
        if (r == form.name_item && form.name_item) {
            if (strcasecmp(work.text, name) != 0 && user_named(work.text, entry))
                message_box_wait_key("%s", cfg_message(MSG_NAME_TAKEN));
            else
                snprintf(name, sizeof name, "%.255s", work.text);
            continue;
        }
        if (r == form.change_item) {
            int t = choose_type(type);
            if (t >= 0 && t != type) {
                u.head.set_user_type(uint32_t(t));
                // The open window belongs to the old type's screen, so it is closed before the
                // next round runs the new one. The texts typed so far are kept and appear in the
                // new form where it uses them.
                close_form(&d);
            }
            continue;
        }
        // Item numbers mean different things on different screens, so each result is read together
        // with the type.
        switch (type) {
        case MAIL_USER_MAILBOX:
        case MAIL_USER_DOMAIN:
            if (r == 4) u.head.set_login_off(u.head.login_off() ^ 1);
            if (r == 6) {
                // Too large a quota is held at the top of 32 bits instead of wrapping: 5000000000
                // becomes 4294967295. Text without a number gives 0.
                unsigned long q = strtoul(work.text, nullptr, 10);
                u.quota_kb = q > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(q);
            }
            if (type == MAIL_USER_DOMAIN && r == 8) u.head.set_subdomains(u.head.subdomains() ^ 1);
            break;
        case MAIL_USER_ALIAS:
            if (r == 2) {
                data1 = work.text;
                // Only a warning: the target is kept, so an alias can be entered before the user
                // it points to.
                if (!user_named(data1, nullptr)) message_box_wait_key("%s", cfg_message(MSG_ALIAS_UNKNOWN));
            }
            break;
        case MAIL_USER_LIST:
            if (r == 10) edit_list_members(list.get());
            if (r == 11) edit_list_admin(list.get());
            if (r == 12) edit_list_options(list.get(), editor->cfg.smtp.listserv_name()[0] != 0);
            break;
        case MAIL_USER_RELAY:
            if (r == 3) u.head.set_any_client(u.head.any_client() ^ 1);
            break;
        case MAIL_USER_REFUSED:
            if (r == 2) u.head.set_refuse_sender(u.head.refuse_sender() ^ 1);
            break;
        default:
            break;
        }
    }
    close_form(&d);
    // The name goes in first because give_mailbox_id below derives the id from it.
    u.name = name;
    int type = int(u.head.user_type());
    u.data1 = data1;
    // Only mailboxes and domains use the second data text; the other types have it blanked so that
    // nothing is left over from an earlier type.
    u.data2 = type == MAIL_USER_MAILBOX || type == MAIL_USER_DOMAIN ? data2 : "";
    if (type == MAIL_USER_LIST) {
        // Without a digest schedule the members' 0x40 flag is cleared, even if it was switched on
        // just now in edit_list_member.
        if (list->digest_schedule() == 0)
            for (MailingListMember& m : list->members) m.set_member_flags(m.member_flags() & ~0x40u);
        u.list = std::move(list);
    } else {
        // Here a user that is no longer a list finally loses its members and options.
        u.list.reset();
    }
    // An id is given only when there is none yet, so a renamed user keeps the id, and with it the
    // mailbox, made from the old name.
    if ((type == MAIL_USER_MAILBOX || type == MAIL_USER_DOMAIN) && u.head.mailbox_id() == 0) give_mailbox_id(entry);
    // The missing password is only pointed out; the user is kept all the same.
    if ((type == MAIL_USER_MAILBOX || type == MAIL_USER_DOMAIN) && u.data1.empty())
        message_box_wait_key("%s", cfg_message(MSG_SET_PASSWORD));
    return u.name.empty() ? 0 : 1;
}

// Adjusts a duplicate that the list editor has made of a user: it needs a name of its own and an
// id of its own.
void copy_mail_user(MailUserEntry* copy, const MailUserEntry* source) {
    for (int i = 1;; i++) {
        // Tries 1, 2, 3 and so on behind the source's name until one is free: a copy of "ann"
        // becomes "ann1", or "ann2" if "ann1" exists. The search ends because the users are finite
        // in number.
        std::string name = source->u.name + std::to_string(i);
        if (!user_named(name, copy)) {
            copy->u.name = name;
            break;
        }
    }
    copy->u.head.set_mailbox_id(0);
    if (copy->u.list && source->u.list) copy_mailing_list(*source->u.list, copy->u.list.get(), false);
    int type = int(copy->u.head.user_type());
    // Mailboxes and domains need an id that no other user has; for the other types the plain value
    // from the name will do, without a check for clashes.
    if (type == MAIL_USER_MAILBOX || type == MAIL_USER_DOMAIN) give_mailbox_id(copy);
    else copy->u.head.set_mailbox_id(mail_user_mailbox_id(copy->u.name.c_str()));
}

void edit_mail_users() {
    RecordListCallbacks<MailUserEntry> cb;
    cb.format = [](const MailUserEntry* e) { return e ? e->u.name.substr(0, 29) : std::string(); };
    cb.edit = edit_mail_user;
    // Closes the other way to lose the postmaster, next to the blanked name that edit_mail_user
    // refuses.
    cb.confirm_delete = [](int, const MailUserEntry* e) {
        if (is_postmaster(e->u.name)) {
            message_box_wait_key("%s", cfg_message(MSG_POSTMASTER));
            return 0;
        }
        return 1;
    };
    cb.less = compare_mail_users;
    cb.copy = copy_mail_user;
    ConsoleWindow* w = open_window(4, 21, 24, 58, cfg_message(MSG_USERS));
    if (!w) return;
    window_set_region(w, 2, 2, 17, 34);
    uint32_t flags = 0x3E40000 | (users().empty() ? 0x10000 : 0);
    int n = edit_record_list(w, &users(), (int)users().size(), 65535, flags, cb);
    // Cuts off the spare empty record, which would otherwise be saved as a user without a name.
    users().resize((size_t)n);
    window_close(w);
}

// Returns -1 if the operator backs out at the question, with the users intact for further editing;
// otherwise it returns the result of the write, after a message if that failed.
int save_mail_files() {
    MailUserFile file;
    file.stamp = editor->users_stamp;
    // The texts are moved, not copied, so the editor's entries are hollow from here on. Any path
    // that returns to the editor has to move them back first.
    for (MailUserEntry& e : users()) file.users.push_back(std::move(e.u));
    bool carry = true;
    // Asks only if the file existed at load time and is a different one now, which means something
    // else wrote it during the session.
    if (editor->loaded.present && !(config_home_file_identity("mailuser.tav") == editor->loaded)) {
        int answer = ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(MSG_USERS_CHANGED));
        if (answer < 0 && !console_input_open()) answer = 1; // no one to ask: tavw's counts stay
        if (answer < 0) {
            // The file's users were filled in the same order, so equal indexes belong together.
            for (size_t i = 0; i < file.users.size(); i++) users()[i].u = std::move(file.users[i]);
            return -1;
        }
        carry = answer == 1;
    }
    // The stamp is renewed by every save, so tavw loads the users again.
    file.stamp = now() > editor->users_stamp ? now() : editor->users_stamp + 1;
    int ok = save_mail_server_pair(editor->cfg, &file, editor->loaded, carry);
    if (!ok) show_write_failure("mail.tav / mailuser.tav");
    return ok;
}

} // namespace

// This and the next two functions open the list forms to other editors. They work only on the list
// passed in and need no running edit_mail_server.
void edit_mailing_list_members(MailingList* list) {
    edit_list_members(list);
}
void edit_mailing_list_admin(MailingList* list) {
    edit_list_admin(list);
}
void edit_mailing_list_options(MailingList* list, int listserver, int mail_server) {
    edit_list_options(list, listserver, mail_server);
}

// Written out because the entry owns its mailing list through a pointer, so an assignment has to
// build a second list. A member added to MailUserText must be added here as well, or duplicated
// and shifted records lose it.
MailUserEntry& MailUserEntry::operator=(const MailUserEntry& other) {
    // Without this test a self-assignment would reset the list below and then find nothing left to
    // copy.
    if (this == &other) return *this;
    u.head = other.u.head;
    u.name = other.u.name;
    u.second = other.u.second;
    u.keep_days = other.u.keep_days;
    u.quota_kb = other.u.quota_kb;
    u.data1 = other.u.data1;
    u.data2 = other.u.data2;
    u.offset = other.u.offset;
    u.list.reset();
    if (other.u.list) {
        u.list = std::make_unique<MailingList>();
        copy_mailing_list(*other.u.list, u.list.get(), true);
    }
    return *this;
}

// Puts the postmaster ahead of the others and sorts the rest by name without regard to case. Two
// spellings of postmaster compare as equal, which keeps the order consistent for sorting.
bool compare_mail_users(const MailUserEntry& a, const MailUserEntry& b) {
    bool pa = is_postmaster(a.u.name), pb = is_postmaster(b.u.name);
    if (pa != pb) return pa;
    return strcasecmp(a.u.name.c_str(), b.u.name.c_str()) < 0;
}

// Reads minutes separated by spaces. Returns 0 on success, 296 for something that is no number or
// is below 10, and 297 for too short a total. The output is written only on success, so "30 60 x"
// gives 296 and changes nothing.
int parse_retry_schedule(const char* text, std::vector<uint16_t>* minutes) {
    std::vector<uint16_t> values;
    unsigned long sum = 0;
    for (const char* p = text; *p;) {
        while (*p == ' ') p++;
        if (!*p) break;
        char* end;
        unsigned long v = strtoul(p, &end, 10);
        // No digit was taken, as at the comma in "30,60"; stopping here also keeps the loop from
        // standing still.
        if (end == p) return 296;
        p = end;
        if (v < 10) return 296;
        // Held to 16 bits before it is added up, so the total tested below is that of the stored
        // values.
        if (v > 0xFFFF) v = 0xFFFF;
        values.push_back(uint16_t(v));
        sum += v;
    }
    // "1000 2000 4000" adds up to exactly 7000 and passes; "10 60 240" makes 310 and is refused,
    // as is an empty text with its total of 0.
    if (sum < 7000) return 297;
    *minutes = values;
    return 0;
}

std::string format_retry_schedule(const std::vector<uint16_t>& minutes) {
    std::string t;
    for (uint16_t m : minutes) {
        std::string piece = std::to_string(m) + " ";
        // Stops before a number that would not fit whole, so the text never ends in half a number
        // and fits the 1025 bytes of the form's buffer. The space after the last number does no
        // harm, as the parser skips it.
        if (t.size() + piece.size() > 1023) break;
        t += piece;
    }
    return t;
}

// Loads both files into a session on the stack, runs the main screen and saves on request. Ignores
// its three words and returns 0 whatever happened.
ScreenWord edit_mail_server(ScreenWord, ScreenWord, ScreenWord) {
    MailEditor ed;
    editor = &ed;
    // Negative means a damaged file, which is reported, and zero gives the defaults without a
    // message. In both cases mailuser.tav is not read and the session starts with just a
    // postmaster.
    int loaded = load_mail_server_config(&ed.cfg);
    if (loaded < 0) message_box_wait_key(cfg_message(MSG_DAMAGED), "mail.tav");
    if (loaded <= 0) {
        mail_server_defaults(&ed.cfg, now());
    } else {
        if (ed.cfg.tail_damaged) message_box_wait_key(cfg_message(MSG_DAMAGED), "mail.tav");
        // The POP3 settings' user count comes first; the SMTP count stands in when that one is
        // zero.
        size_t limit = ed.cfg.pop3.user_count() ? ed.cfg.pop3.user_count() : ed.cfg.smtp.user_count();
        MailUserFile file;
        // Also records the identity of the file in ed.loaded, which save_mail_files compares
        // later. Users that could be read from a damaged file are kept after the message.
        int users_read = load_mail_users_locked(limit, &file, &ed.loaded);
        if (users_read < 0 || file.damaged) message_box_wait_key(cfg_message(MSG_DAMAGED), "mailuser.tav");
        ed.users_stamp = file.stamp;
        for (MailUserText& u : file.users) ed.users.emplace_back(std::move(u));
    }
    // Together with the refusals to delete or blank the postmaster, this makes sure the user list
    // has at least one entry.
    if (ed.users.empty()) {
        MailUserText postmaster;
        mail_user_postmaster(&postmaster, nullptr);
        ed.users.emplace_back(std::move(postmaster));
    }
    ScreenDescriptor d;
    for (;;) {
        ScreenVars vars = {form_call(edit_pop3_settings), form_call(edit_smtp_settings), form_call(edit_mail_store)};
        int r = screen_run(45, &d, vars);
        // The three server forms open from inside screen_run; the user list is opened here, after
        // the screen has returned item 4.
        if (r == 4) {
            ed.users_stamp = now();
            edit_mail_users();
        }
        if (r > 0) continue;
        // A negative result leaves at once and drops the changes without asking.
        if (r < 0) break;
        int answer = ask_save_question();
        // A negative answer returns to the screen, and so does backing out of the save; an answer
        // other than 1 leaves without writing.
        if (answer < 0) continue;
        if (answer == 1 && save_mail_files() < 0) continue;
        break;
    }
    close_form(&d);
    // The session object goes away on return, so the pointer must not outlive it.
    editor = nullptr;
    return 0;
}
