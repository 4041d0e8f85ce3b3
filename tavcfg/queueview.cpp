// The file-queue viewer.
#include "tavcfg/queueview.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/screen.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/os/os.h"
#include "mailer/queue/queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace {

// Shows the waiting entries of the queue index as a list and lets the user change an entry, its
// files and its deadline. queue_viewer reads the index, has queue_view_build turn it into sorted
// entries and hands callbacks to edit_record_list; edit_entry runs the form of a line and
// edit_files the list of its files. The forms change records in memory: edit_files passes them to
// queue_view_rewrite, which copies out marked files and replaces the .rq chain, and then writes
// the index record. queue_view_finish runs last, as it deletes .rq files whose id the compacted
// index lacks.
const uint32_t SENT_AFTER = 0x30000000; // July 1995: an earlier time is no time sent

std::string queue_dir() {
    char dir[400];
    snprintf(dir, sizeof dir, "%s", g_config.queue_dir());
    file_expand_path(dir, sizeof dir);
    return dir;
}

// Zero means no time and gives an empty text. Otherwise it is local time, as in "July 09 at
// 01:05PM", cut after 30 characters.
std::string time_text(uint32_t t) {
    if (!t) return "";
    time_t when = (time_t)t;
    struct tm tm;
    localtime_r(&when, &tm);
    char text[40];
    strftime(text, sizeof text, "%B %d at %I:%M%p", &tm);
    text[30] = 0;
    return text;
}

// Gives "Alpha (2:5020/1)"; a node without addresses keeps its empty brackets, since the buffer
// starts as an empty string.
std::string node_text(const NodeRecord* n) {
    char a[FTN_ADDRESS_TEXT] = "";
    if (!n->addresses.empty()) format_address(a, &n->addresses[0]);
    return n->name + " (" + a + ")";
}

bool has_node(const QueueViewEntry& e) {
    return e.index.node_id() != 0 && e.node;
}

// The first e-mail destination record of a chain, or null.
QueueRecord* mail_destination(QueueRecord* chain) {
    // A body shorter than the fixed part is passed over, so the caller may read the fixed fields
    // of the record it gets. A null chain gives null.
    for (QueueRecord* r = chain; r; r = r->next)
        if (r->type() == QREC_MAIL_DESTINATION && r->body.size() >= MailDestinationBody::FIXED) return r;
    return nullptr;
}

// The text is empty both without a record and when mail_settings gives no value, so the caller
// cannot tell the two cases apart.
std::string mail_address(QueueRecord* r) {
    if (!r) return "";
    std::optional<NodeMailSettings> s = r->mail_settings();
    return s ? s->address() : "";
}

// The vector points at the chain's own records and is valid until queue_chain_free. Its positions
// are what QueueViewFile::record refers to.
std::vector<QueueRecord*> chain_vector(QueueRecord* chain) {
    std::vector<QueueRecord*> v;
    for (QueueRecord* r = chain; r; r = r->next) v.push_back(r);
    return v;
}

// Marks where a file starts in a chain. The records that follow, up to the next one for which this
// is true, go with that file in queue_view_rewrite.
bool is_file(const QueueRecord* r) {
    return r->type() == QREC_SENT_FILE || r->type() == QREC_FILE_TO_SEND;
}

// A sent file has just its stored name, which may hold directories, such as "../x". A file to send
// shows its alias, else the part of its path behind the last slash: "/tmp/y" gives "y".
std::string file_name(const QueueRecord* r) {
    if (r->type() == QREC_SENT_FILE) return r->send_name ? r->send_name : "";
    if (r->send_name) return r->send_name;
    const char* p = r->path ? r->path : "";
    const char* slash = strrchr(p, '/');
    return slash ? slash + 1 : p;
}

// The name for the file form: a file to send shows its alias, else its path.
std::string stored_name(const QueueRecord* r) {
    if (r->type() == QREC_SENT_FILE || r->send_name) return r->send_name ? r->send_name : "";
    return r->path ? r->path : "";
}

// A new name in place of the stored one (the body is rebuilt; the chain's rewrite writes it).
void rename_file(QueueRecord* r, const std::string& name) {
    std::vector<uint8_t>& b = r->body;
    if (r->type() == QREC_SENT_FILE) {
        if (b.size() < SentFileBody::FIXED) return;
        // The part status stands behind the name, so its place moves with the name's length. It is
        // copied out first and put back after the zero byte of the new name.
        std::vector<uint8_t> status(r->part_status, r->part_status + r->part_status_count);
        std::vector<uint8_t> n(b.begin(), b.begin() + SentFileBody::FIXED);
        n.insert(n.end(), name.begin(), name.end());
        n.push_back(0);
        n.insert(n.end(), status.begin(), status.end());
        b.swap(n);
    } else {
        if (b.size() < FileToSendBody::FIXED) return;
        // The new name replaces the alias if there is one, else the path, the same choice that
        // stored_name makes for the form. The other text is kept.
        std::string path = r->path ? r->path : "", alias = r->send_name ? r->send_name : "";
        (r->send_name ? alias : path) = name;
        std::vector<uint8_t> n(b.begin(), b.begin() + FileToSendBody::FIXED);
        n.insert(n.end(), path.begin(), path.end());
        n.push_back(0);
        if (r->send_name) {
            n.insert(n.end(), alias.begin(), alias.end());
            n.push_back(0);
        }
        b.swap(n);
    }
    if (b.size() <= QUEUE_BODY_MAX) r->header.set_type_length(r->type(), b.size());
    // The fields are read from the new body again, so that the next pass of edit_file shows the
    // new name.
    queue_record_parse(r);
}

// One line of the file list, with the name cut to 43 characters. S, A, R and T stand for SENT,
// CLOSED, RESEND and MAIL_PACKET, P for more than one part. A file to send shows dashes for file
// id and parts, and its checksum is 0 unless QF_HASHES is set.
std::string file_line(const QueueRecord* r) {
    char line[200];
    uint32_t f = r->file_flags();
    auto letter = [f](uint32_t bit, char c) { return (f & bit) ? c : '-'; };
    if (r->type() == QREC_SENT_FILE) {
        snprintf(line, sizeof line, "%-43.43s % 8li %08lX %08lX %c%c%c%c%c", file_name(r).c_str(),
                 (long)r->sent_size(), (unsigned long)r->sent_crc(), (unsigned long)r->file_id(),
                 letter(QF_SENT, 'S'), letter(QF_CLOSED, 'A'), letter(QF_RESEND, 'R'), letter(QF_MAIL_PACKET, 'T'),
                 r->part_count() > 1 ? 'P' : '-');
    } else {
        snprintf(line, sizeof line, "%-43.43s % 8li %08lX -------- %c%c%c%c-", file_name(r).c_str(),
                 (long)r->file_size(), (unsigned long)((f & QF_HASHES) ? r->content_crc() : 0), letter(QF_SENT, 'S'),
                 letter(QF_CLOSED, 'A'), letter(QF_RESEND, 'R'), letter(QF_MAIL_PACKET, 'T'));
    }
    return line;
}

// The comma goes in front of each text but the first, so a file without these flags gives an empty
// string. Message 38 is added just for a sent file of two or more parts.
std::string flag_text(const QueueRecord* r) {
    std::string t;
    auto add = [&](uint32_t m) {
        if (!t.empty()) t += ", ";
        t += cfg_message(m);
    };
    uint32_t f = r->file_flags();
    if (f & QF_MAIL_PACKET) add(36);
    if (f & QF_PLAIN) add(37);
    if (r->type() == QREC_SENT_FILE && r->part_count() >= 2) add(38);
    if (f & QF_PACKET) add(39);
    if (f & QF_BUNDLE) add(40);
    return t;
}

// Answer 1 is a yes; whatever else ask_choice returns counts as no.
bool yes(uint32_t question) {
    return ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(question)) == 1;
}

// What the file list and the file form share. The records and the index belong to edit_files and
// its entry. files keeps the files as they were at the start, so that deletions can be found by
// comparison. Once changed is set, the chain and the index record are written after the list
// closes.
struct FileList {
    std::vector<QueueRecord*> chain;
    std::vector<QueueViewFile> files;
    QueueIndexRecord* index;
    bool changed = false;
};

// Form 56; 1 keeps the line.
int edit_file(FileList* l, QueueViewFile* item) {
    QueueRecord* r = l->chain[item->record];
    bool sent = r->type() == QREC_SENT_FILE;
    ScreenDescriptor d;
    char work[1100] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    for (;;) {
        std::string name = stored_name(r), flags = flag_text(r);
        uint32_t f = r->file_flags();
        char size_text[120], sum_text[120];
        unsigned long size = sent ? r->sent_size() : r->file_size();
        if (sent && r->part_count() >= 2)
            snprintf(size_text, sizeof size_text, cfg_message(2445), size, (unsigned)r->part_count(),
                     (unsigned long)r->part_length());
        else
            snprintf(size_text, sizeof size_text, cfg_message(2444), size);
        if (sent)
            snprintf(sum_text, sizeof sum_text, cfg_message(2446), (unsigned long)r->sent_crc(),
                     (unsigned long)r->file_id());
        else
            snprintf(sum_text, sizeof sum_text, cfg_message(2447),
                     (unsigned long)((f & QF_HASHES) ? r->content_crc() : 0));
        std::string sizes = size_text, sums = sum_text;
        ScreenVars vars = {sv_string(&name),
                           sv_int(item->take_out ? 1 : 0),
                           sv_string(&flags),
                           sv_int((f & QF_SENT) ? 1 : 0),
                           sv_int((f & QF_RESEND) ? 1 : 0),
                           sv_int((f & QF_CLOSED) ? 1 : 0),
                           sv_string(&sizes),
                           sv_string(&sums),
                           sv_int(sent ? 1 : 0)};
        int res = screen_run(56, &d, vars);
        if (res <= 0) break;
        // The descriptor and its work area live through all passes of the loop, and this flag
        // marks the form as loaded for the next run. Window and screen are released after the
        // loop.
        d.flags |= SCREEN_LOADED;
        switch (res) {
        case 1:
            // An empty input leaves the name as it is.
            if (work[0]) {
                rename_file(r, work);
                l->changed = true;
            }
            break;
        case 2:
            // Just a sent file has its data stored behind its record, so a file to send cannot be
            // marked. This flips the mark alone; the copy is made in queue_view_rewrite after the
            // list is closed.
            if (sent && yes(item->take_out ? 41 : 42)) {
                item->take_out = !item->take_out;
                l->changed = true;
            }
            break;
        case 4:
            // Each choice goes one step further: neither flag, then SENT, then SENT and RESEND.
            // With both set the user is asked: answer 1 clears SENT, 0 clears RESEND, any other
            // leaves both.
            if (!(f & QF_SENT)) {
                f |= QF_SENT;
            } else if (!(f & QF_RESEND)) {
                f |= QF_RESEND;
            } else {
                int which = ask_choice(cfg_message(43), cfg_message(44), "%s", cfg_message(45));
                if (which == 1) f &= ~QF_SENT;
                if (which == 0) f &= ~QF_RESEND;
            }
            r->set_file_flags(f);
            l->changed = true;
            break;
        case 5:
            // The CLOSED flag of a mail packet cannot be switched by hand; a message is shown
            // instead.
            if (f & QF_MAIL_PACKET) {
                message_box_wait_key("%s", cfg_message(46));
                break;
            }
            r->set_file_flags(f ^ QF_CLOSED);
            // f still holds the flags from before the switch, so a set CLOSED here has just been
            // cleared and the acknowledged count goes down. The count has to follow the flag,
            // because a deletion or take-out lowers it by that same flag.
            if (f & QF_CLOSED)
                l->index->set_confirmed(l->index->confirmed() - 1);
            else
                l->index->set_confirmed(l->index->confirmed() + 1);
            l->changed = true;
            break;
        default: break;
        }
    }
    if (d.window) window_close(d.window);
    screen_free(&d);
    // The index record carries a resend flag of its own. It is added even if nothing was edited in
    // this form; edit_entry then notices it by comparing the record with its earlier bytes.
    if (r->file_flags() & QF_RESEND) l->index->add_flags(QI_RESEND);
    return 1;
}

void edit_files(QueueViewEntry* e) {
    std::string rq = queue_file_name(e->index.id(), "rq");
    QueueRecord* chain = queue_chain_load(rq.c_str());
    if (!chain) return;
    FileList l;
    l.chain = chain_vector(chain);
    l.index = &e->index;
    for (size_t i = 0; i < l.chain.size(); i++)
        if (is_file(l.chain[i])) l.files.push_back(QueueViewFile{i, false, false});
    // The list works on this copy: rows deleted there vanish from shown, while l.files still has
    // them.
    std::vector<QueueViewFile> shown = l.files;
    ConsoleWindow* w = open_window(4, 22, 1, 80, cfg_message(2441));
    if (w) {
        window_close_box(w);
        window_set_region(w, 2, 2, w->height - 1, w->width - 1);
        RecordListCallbacks<QueueViewFile> cb;
        cb.format = [&](const QueueViewFile* f) { return f ? file_line(l.chain[f->record]) : std::string(); };
        cb.edit = [&](ConsoleWindow*, int, QueueViewFile* f) { return edit_file(&l, f); };
        // The counts go down here, at the moment of deletion, and queue_view_rewrite leaves them
        // alone for deleted files. Counting there as well would take each file off twice.
        cb.confirm_delete = [&](int, const QueueViewFile* f) {
            if (!yes(35)) return 0;
            QueueRecord* r = l.chain[f->record];
            e->index.set_queued(e->index.queued() - 1);
            if (r->file_flags() & QF_CLOSED) e->index.set_confirmed(e->index.confirmed() - 1);
            l.changed = true;
            return 1;
        };
        int n = edit_record_list(w, &shown, (int)shown.size(), (int)shown.size(), RECLIST_NO_INSERT | 0xE00000, cb);
        shown.resize((size_t)n);
        window_close(w);
    }
    if (l.changed) {
        // The files no longer listed are the deleted ones.
        std::set<size_t> kept;
        // l.files and shown are brought together by record index. With files 0 and 2 at the start
        // and just 0 left in shown, 2 is marked deleted and 0 passes on its take-out mark.
        for (const QueueViewFile& f : shown) kept.insert(f.record);
        std::vector<QueueViewFile> all;
        for (QueueViewFile f : l.files) {
            f.deleted = !kept.count(f.record);
            for (const QueueViewFile& s : shown)
                if (s.record == f.record) f.take_out = s.take_out;
            all.push_back(f);
        }
        std::vector<std::string> failures;
        char inbound[400];
        snprintf(inbound, sizeof inbound, "%s", g_config.inbound_dir());
        file_expand_path(inbound, sizeof inbound);
        queue_view_rewrite(e->index.id(), l.chain, all, &e->index, inbound, &failures);
        for (const std::string& why : failures) message_box_wait_key("%s", why.c_str());
        // Written after the chain, since queue_view_rewrite lowers the counts for the files it
        // took out.
        queue_idx_rewrite(&e->index);
    }
    // l.chain points into this chain, so it is freed after the rewrite.
    queue_chain_free(chain);
}

// Lists the text records and node references of an entry with several destinations, each cut to 36
// characters; a reference to an unknown node shows message 19. The list is for reading: the box is
// run again until Esc ends it.
void list_destinations(const QueueViewEntry& e) {
    QueueRecord* chain = queue_chain_load(queue_file_name(e.index.id(), "rq").c_str());
    std::vector<std::string> lines;
    for (QueueRecord* r = chain; r; r = r->next) {
        std::string t;
        if (r->type() == QREC_TEXT && r->text) t = r->text;
        if (r->type() == QREC_DESTINATION_REF) {
            NodeRecord* n = node_find_by_id(r->ref_node_id());
            t = n ? node_text(n) : cfg_message(19);
        }
        if (r->type() == QREC_TEXT || r->type() == QREC_DESTINATION_REF) lines.push_back(t.substr(0, 36));
    }
    queue_chain_free(chain);
    if (lines.empty()) return;
    // The items point into the strings of lines, which must stay unchanged until the box is
    // closed.
    std::vector<const char*> items;
    for (const std::string& s : lines) items.push_back(s.c_str());
    // The height is one row for each line, at most 14, plus the border: 3 lines open rows 6 to 10,
    // 20 lines rows 6 to 21.
    ConsoleWindow* w = open_window(6, 6 + 1 + (int)std::min<size_t>(lines.size(), 14), 20, 60, cfg_message(21));
    if (!w) return;
    window_set_region(w, 2, 2, w->height - 1, w->width - 1);
    ListBoxState st{1, 0};
    while (key_code(list_box_select(w, LIST_ARRAY, (int)items.size(), &st, nullptr, items.data())) != KEY_ESC) {}
    window_close(w);
}

// The entry form; 1 keeps the line.
int edit_entry(QueueViewEntry* e, ConsoleWindow* list, int row) {
    // An entry whose node id has no configured node gets no form. Further down, an entry without a
    // node therefore has node id 0.
    if (e->index.node_id() != 0 && !e->node) return 1;
    QueueIndexRecord before = e->index;
    bool multi = e->index.flags() & QI_MULTI;
    bool editable = !has_node(*e) && !multi;
    std::string rq = queue_file_name(e->index.id(), "rq");
    std::string address;
    if (editable) {
        QueueRecord* chain = queue_chain_load(rq.c_str());
        address = mail_address(mail_destination(chain));
        queue_chain_free(chain);
    }
    std::string typed = address;
    ScreenDescriptor d;
    char work[1100] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    // The form depends on how far down the line stands: with the list's top at 5, rows from 4 on
    // get form 54, those above it form 55.
    int form = list->top + row >= 9 ? 54 : 55;
    for (;;) {
        uint32_t sent = e->index.last_sent();
        std::string first = sent > SENT_AFTER ? time_text(sent) : "", second = time_text(e->index.deadline());
        std::string destination = editable ? typed : e->destination;
        char line[120];
        snprintf(line, sizeof line, cfg_message(2443), (unsigned long)e->index.id(), (unsigned)e->index.queued(),
                 (unsigned)e->index.confirmed());
        std::string summary = line;
        ScreenVars vars = {sv_int(0),
                           sv_string(&first),
                           sv_string(&second),
                           sv_string(&destination),
                           sv_int(editable ? 1 : 0),
                           sv_int(multi ? 1 : 0),
                           sv_string(&summary)};
        int r = screen_run(form, &d, vars);
        if (editable) typed = destination;
        if (r <= 0) break;
        d.flags |= SCREEN_LOADED;
        // Moves the deadline to the present moment instead of clearing it, as 0 would mean that
        // there is none.
        if (r == 2 && yes(27)) e->index.set_deadline((uint32_t)clock_now());
        if (r == 3 && multi) list_destinations(*e);
        if (r == 4) edit_files(e);
    }
    if (d.window) window_close(d.window);
    screen_free(&d);
    if (editable && typed != address) {
        // The chain is loaded afresh, because edit_files may have rewritten the .rq since the
        // address was read. The line's destination changes only once the new chain is in place.
        QueueRecord* chain = queue_chain_load(rq.c_str());
        if (QueueRecord* m = mail_destination(chain)) {
            std::optional<NodeMailSettings> s = m->mail_settings();
            if (s) s->set_address(typed.c_str());
            std::vector<QueueRecord*> all = chain_vector(chain);
            std::string temp = queue_file_name(e->index.id(), "tmp");
            if (queue_chain_replace(rq.c_str(), temp.c_str(), all)) e->destination = typed;
        }
        queue_chain_free(chain);
    }
    // Catches changes made in this form, such as the deadline, and a resend flag that edit_file
    // added without any other change. An untouched record is not written.
    if (memcmp(before.bytes, e->index.bytes, QUEUE_INDEX_RECORD_SIZE) != 0) queue_idx_rewrite(&e->index);
    return 1;
}

// Turns a name such as "1A.rq" into 0x1A. It takes 1 to 8 digits, as many as fit into 32 bits; any
// other character, as in "notes.rq", makes it fail and leaves *id untouched.
bool hex_id(const char* name, const char* extension, uint32_t* id) {
    const char* dot = strrchr(name, '.');
    if (!dot || dot == name || strcasecmp(dot + 1, extension) != 0 || dot - name > 8) return false;
    uint32_t v = 0;
    for (const char* p = name; p < dot; p++) {
        int c = (unsigned char)*p;
        int digit = isdigit(c) ? c - '0' : isxdigit(c) ? (tolower(c) - 'a' + 10) : -1;
        if (digit < 0) return false;
        v = v << 4 | (uint32_t)digit;
    }
    *id = v;
    return true;
}

} // namespace

std::string queue_deadline_text(uint32_t deadline, uint32_t now) {
    if (!deadline) return cfg_message(20);
    // Both times become signed before the subtraction, so a past deadline gives a negative number.
    // The divisions cut towards zero: 5000 minutes become 83 hours and then 3 days, -200 minutes
    // become -3 hours.
    long minutes = ((long)deadline - (long)now) / 60;
    uint32_t unit = 31;
    if (labs(minutes) > 90) {
        minutes /= 60;
        unit = 30;
        if (labs(minutes) > 48) {
            minutes /= 24;
            unit = 29;
        }
    }
    char t[40];
    snprintf(t, sizeof t, "% 3li %s", minutes, cfg_message(unit));
    return t;
}

std::string queue_view_line(const QueueViewEntry& e, uint32_t now) {
    char line[200];
    uint32_t f = e.index.flags();
    auto letter = [f](uint32_t bit, char c) { return (f & bit) ? c : '-'; };
    // The destination is cut to 59 characters, which keeps the columns in line. The deadline is
    // padded to 9 but not cut, so a longer text moves the flags to the right.
    snprintf(line, sizeof line, "%-59.59s %-9s O%c%c%c%c", e.destination.c_str(),
             queue_deadline_text(e.index.deadline(), now).c_str(), letter(0x1, 'S'), letter(0x2, 'R'),
             letter(0x4, 'Q'), letter(0x8, 'F'));
    return line;
}

std::vector<QueueViewEntry> queue_view_build(const std::vector<QueueIndexRecord>& records) {
    std::vector<QueueViewEntry> out;
    std::set<uint32_t> ids;
    for (const QueueIndexRecord& r : records) {
        // These records are skipped before their id is noted, so a finished record does not hide a
        // later waiting one of the same id.
        if ((r.flags() & (QI_FINISHED | QI_DEAD)) || r.queued() == 0) continue;
        if (!ids.insert(r.id()).second) continue; // the first record of an id stays
        QueueViewEntry e;
        e.index = r;
        if (r.node_id() != 0) {
            e.node = node_find_by_id(r.node_id());
            e.destination = e.node ? node_text(e.node) : cfg_message(19);
            if (e.node && !e.node->addresses.empty()) e.first_address = e.node->addresses[0];
        } else if (r.flags() & QI_MULTI) {
            e.destination = std::string("(") + cfg_message(18) + ")";
        } else {
            // With no node id and no multi flag the destination stands in the chain itself, so the
            // .rq is loaded just to read its address and name.
            QueueRecord* chain = queue_chain_load(queue_file_name(r.id(), "rq").c_str());
            QueueRecord* m = mail_destination(chain);
            e.destination = mail_address(m);
            if (m) e.mail_name = m->destination_name();
            queue_chain_free(chain);
        }
        out.push_back(e);
    }
    // Entries that compare equal by address, and those without a node, go by the time sent; where
    // that is equal too, the stable sort keeps the index order. A node without addresses sorts as
    // all zeros.
    std::stable_sort(out.begin(), out.end(), [](const QueueViewEntry& a, const QueueViewEntry& b) {
        bool na = has_node(a), nb = has_node(b);
        if (na != nb) return na;
        if (na) {
            const FtnAddress &x = a.first_address, &y = b.first_address;
            if (x.zone != y.zone) return x.zone < y.zone;
            if (x.net != y.net) return x.net < y.net;
            if (x.node != y.node) return x.node < y.node;
            if (x.point != y.point) return x.point < y.point;
        }
        return a.index.last_sent() < b.index.last_sent();
    });
    return out;
}

int queue_take_out(const char* rq_path, const QueueRecord* sent, const char* inbound, std::string* made) {
    std::string name = file_name(sent);
    // The stored name may hold directories with either kind of slash. Just the last part is used,
    // so "../x" is written as "x" directly in the inbound; an empty rest, "." and ".." are
    // refused.
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return 0;
    }
    // The data begins right behind the record. For a record at offset 0 with a 10-byte header and
    // a 52-byte body that is byte 62, and 5 bytes of data need a file of at least 67.
    uint64_t at = uint64_t(sent->header.own()) + QUEUE_HEADER_SIZE + sent->header.length();
    uint64_t size = sent->sent_size();
    BufferedFile* in = file_open(rq_path, "rbCs");
    if (!in) return 0;
    if (file_size(in) < int64_t(at + size)) {
        file_close(in);
        errno = ENODATA; // nothing stored behind the record
        return 0;
    }
    std::string path = inbound;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    // A file of that name stays as it was: the copy takes a free name.
    BufferedFile* out = file_open(path, "wbu");
    if (!out) {
        // Closing the input may change errno, which the caller turns into the message, so it is
        // kept aside and set again.
        int e = errno;
        file_close(in);
        errno = e;
        return 0;
    }
    std::vector<uint8_t> buffer(65536);
    bool ok = file_seek(in, int64_t(at), 0) >= 0;
    // Copies in pieces of at most 65536 bytes: 150000 bytes take two full pieces and one of 18928.
    // A short read or write ends the loop with ok false.
    for (uint64_t done = 0; ok && done < size;) {
        size_t want = size_t(std::min<uint64_t>(buffer.size(), size - done));
        ok = file_read(buffer.data(), 1, want, in) == want && file_write(buffer.data(), 1, want, out) == want;
        done += want;
    }
    int e = errno;
    file_close(in);
    // The calls stand in front of "&& ok" so that they run after a failed copy too. A failed sync
    // or close counts as a failure, because on success the caller drops the data from the queue.
    ok = file_sync(out) == 0 && ok;
    ok = file_close(out) == 0 && ok;
    if (!ok) {
        file_delete(path.c_str());
        // A short read need not set errno; EIO then gives the caller a reason to show.
        errno = e ? e : EIO;
        return 0;
    }
    *made = path;
    return 1;
}

int queue_view_rewrite(uint32_t id, std::vector<QueueRecord*>& chain, const std::vector<QueueViewFile>& files,
                       QueueIndexRecord* index, const char* inbound, std::vector<std::string>* failures) {
    std::string rq = queue_file_name(id, "rq"), temp = queue_file_name(id, "tmp");
    std::vector<bool> leave(chain.size(), false);
    auto drop_from = [&](size_t start) {
        // The file's record and the records after it up to the next file.
        leave[start] = true;
        for (size_t k = start + 1; k < chain.size() && !is_file(chain[k]); k++) leave[k] = true;
    };
    // A file leaves the chain only after its copy was made. If that fails, the reason is collected
    // and the file stays with its counts. Deletion goes first: a file with both marks is not
    // copied.
    for (const QueueViewFile& f : files) {
        if (f.deleted) drop_from(f.record);
        if (f.deleted || !f.take_out) continue;
        const QueueRecord* r = chain[f.record];
        std::string made;
        if (!queue_take_out(rq.c_str(), r, inbound, &made)) {
            char why[600];
            snprintf(why, sizeof why, cfg_message(2442), file_name(r).c_str(), strerror(errno));
            failures->push_back(why);
            continue;
        }
        drop_from(f.record);
        // For files taken out the counts go down here, unlike those of deleted files, which
        // edit_files has lowered already. This changes the record in memory; writing it to the
        // index is left to the caller.
        index->set_queued(index->queued() - 1);
        if (r->file_flags() & QF_CLOSED) index->set_confirmed(index->confirmed() - 1);
    }
    std::vector<QueueRecord*> kept;
    for (size_t i = 0; i < chain.size(); i++)
        if (!leave[i]) kept.push_back(chain[i]);
    return queue_chain_replace(rq.c_str(), temp.c_str(), kept);
}

void queue_view_finish() {
    std::vector<QueueIndexRecord> before;
    if (!queue_idx_read_all(&before)) return; // no index: nothing is compacted, nothing deleted
    queue_idx_compact();
    // Read again, so that the ids come from the index as it is now. If the compaction left the old
    // index in place, its records still keep their .rq files.
    std::vector<QueueIndexRecord> after;
    if (!queue_idx_read_all(&after)) return;
    std::set<uint32_t> named;
    for (const QueueIndexRecord& r : after) named.insert(r.id());
    std::string pattern = queue_dir() + "*.rq";
    FindRecord rec;
    // The names are gathered first and deleted after the search has ended, so the directory does
    // not change during it.
    std::vector<std::string> orphans;
    if (find_first(pattern.c_str(), FIND_FILES, &rec) == 0) {
        do {
            uint32_t id;
            if (hex_id(rec.name, "rq", &id) && !named.count(id)) orphans.push_back(queue_dir() + rec.name);
        } while (find_next(&rec) == 0);
        find_close(&rec);
    }
    for (const std::string& o : orphans) file_delete(o.c_str());
}

int queue_viewer() {
    std::vector<QueueIndexRecord> records;
    bool readable = queue_idx_read_all(&records);
    std::vector<QueueViewEntry> entries = queue_view_build(records);
    ConsoleWindow* w = open_window(5, 24, 1, 80, cfg_message(2440));
    if (w) {
        window_close_box(w);
        window_set_region(w, 2, 2, w->height - 1, w->width - 1);
        // Taken once, so that the lines count their deadlines from the same moment however long
        // the list stays open.
        uint32_t now = (uint32_t)clock_now();
        RecordListCallbacks<QueueViewEntry> cb;
        cb.format = [now](const QueueViewEntry* e) { return e ? queue_view_line(*e, now) : std::string(); };
        cb.edit = [w](ConsoleWindow*, int row, QueueViewEntry* e) { return edit_entry(e, w, row); };
        cb.confirm_delete = [](int, const QueueViewEntry* e) {
            if (!yes(24)) return 0;
            // The index says finished before the record of sent files goes: a crash between leaves
            // a finished entry with its .rq, which the compaction removes.
            QueueIndexRecord r = e->index;
            r.add_flags(QI_FINISHED);
            // If the index cannot be written, 0 keeps the line and the .rq stays.
            if (!queue_idx_rewrite(&r)) return 0;
            file_delete(queue_file_name(r.id(), "rq").c_str());
            return 1;
        };
        int n = edit_record_list(w, &entries, (int)entries.size(), (int)entries.size(),
                                 RECLIST_NO_INSERT | RECLIST_BLANK_NEW | 0xE00000, cb);
        (void)n;
        window_close(w);
    }
    if (readable) queue_view_finish();
    return 0;
}
