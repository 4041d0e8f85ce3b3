// The send side of the file queue: the walk over an entry's records, the send of one file through the
// transport's callbacks, the marks, the after-send actions and the end of an entry.
#include "mailer/queue/send.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/stats.h"
#include "core/console/progress.h"
#include "core/crypto/cipher.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/wildcard.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/usecount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Numbers of texts fetched with main_message. Several of them are used as printf formats, so the
// arguments at each call must keep the order and types that the text expects.
const uint32_t MSG_CANNOT_OPEN = 118;
const uint32_t MSG_MAIL_PACKET = 376;
const uint32_t MSG_SENDING_PART = 440; // with 441 or 442
const uint32_t MSG_BY_MAIL = 441;
const uint32_t MSG_AS_FILE = 442;
const uint32_t MSG_SENDING = 443;
const uint32_t MSG_ENDED_BY_OPERATOR = 146;
const uint32_t MSG_SKIPPED_BY_OPERATOR = 147;
// The colour-table entry of the progress bars.
const int PROGRESS_BAR_COLOUR = 5;
const uint32_t MSG_REFUSED = 439;
const uint32_t MSG_PARTS = 444;
const uint32_t MSG_SEND_COUNT = 445;
const uint32_t MSG_SENT_LINE = 446;
const uint32_t MSG_ALSO_TO = 447;
const uint32_t MSG_SENT_TO = 448;
const uint32_t MSG_POSTED_TO = 607;
const uint32_t MSG_CANNOT_DELETE = 640;
const uint32_t MSG_CANNOT_WRITE = 642;
const uint32_t MSG_RECORD_CHANGED = 657;
const uint32_t MSG_LEFT_FOR_LATER = 644;

// Indexed by tm_wday, which counts from Sunday as 0; the two letters start the extension of a
// bundle name.
const char* const weekday_letters[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};


// An entry without a .tq is worked from its .rq: nothing is copied there again, and
// queue_entry_done marks it done whatever the outcome was.
bool entry_has_tq(const QueueEntry* e) {
    return e->flags & QE_HAS_TQ;
}

// Null both for an entry without an index slot and for a slot whose .rq is not open, so callers
// test the result before they use it.
BufferedFile* entry_rq(QueueEntry* e) {
    return e->index ? e->index->rq : nullptr;
}

// An entry without a slot reads as having no flags set, which saves the callers a null test before
// each QI_ check.
uint32_t index_flags(const QueueEntry* e) {
    return e->index ? e->index->flags() : 0;
}

// 0 stands for a node without mail settings; queue_next_file does not split files for that value.
unsigned mail_protocol(NodeRecord* n) {
    std::optional<NodeMailSettings> m = n->send.mail_send();
    return m ? m->style() : 0;
}

// The position follows from the address, so the record must live in g_nodes.nodes itself: the
// third node gives 2, a record held elsewhere or a null pointer gives -1.
int node_index(const NodeRecord* n) {
    const std::vector<NodeRecord>& t = g_nodes.nodes;
    if (t.empty() || n < t.data() || n >= t.data() + t.size()) return -1;
    return int(n - t.data());
}

// The file-to-send body with another alias (null: none).
void set_alias(QueueRecord* r, const char* alias) {
    // The path is copied out before the body is replaced. The new body has the layout of any
    // file-to-send body: the fixed part, the path with its NUL, then the alias with its NUL if
    // there is one.
    std::string path = r->path ? r->path : "";
    std::vector<uint8_t> b(r->body.begin(), r->body.begin() + FileToSendBody::FIXED);
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
    if (alias) {
        b.insert(b.end(), alias, alias + strlen(alias));
        b.push_back(0);
    }
    r->body = b;
    r->header.set_type_length(QREC_FILE_TO_SEND, b.size());
    // Parsed again so that path and send_name refer to the new body and not to the one just
    // replaced.
    queue_record_parse(r);
}

// Where the data of a sent-file record from the .rq start.
uint64_t data_offset(const QueueRecord* r) {
    // The data follow the header and the body directly. A record at 100 with a 10-byte header and
    // a body of 54 bytes has its data at 164.
    return uint64_t(r->header.own()) + QUEUE_HEADER_SIZE + r->header.length();
}

// Appends a record to the .rq behind the last one appended in this walk.
bool rq_append(QueueEntry* e, uint8_t type, const std::vector<uint8_t>& body, QueueRecordHeader* out) {
    // Keeps the last appended header in rq_last so that the next record can be linked to it.
    // rq_appended tells whether that header is valid for this preparation of the entry;
    // queue_entry_prepare clears it. With out given, the caller gets the new record's header, and
    // with it its place in the file.
    BufferedFile* rq = entry_rq(e);
    if (!rq) return false;
    if (!e->rq_appended) {
        e->rq_last = QueueRecordHeader{};
        // A chain already in the file (a copy being resent) goes on from its end.
        if (file_size(rq) > 0 && !queue_chain_last_header(rq, &e->rq_last)) return false;
    }
    if (!queue_record_append(&e->rq_last, rq, type, body.data(), body.size(), true)) return false;
    e->rq_appended = true;
    if (out) *out = e->rq_last;
    return true;
}

bool names_mail(const char* name) {
    // Goes by the name alone. The caller also looks at QF_PACKET and QF_BUNDLE, since such files
    // get their outgoing name only when they are about to be sent.
    return wildcard_match(name, "*.pkt") || is_arcmail_bundle_name(name);
}

// Sent-file record given up: closed, no longer to be resent, counted as confirmed.
void give_up(QueueEntry* e, QueueRecord* r) {
    r->set_file_flags((r->file_flags() | QF_CLOSED) & ~QF_RESEND);
    if (BufferedFile* rq = entry_rq(e)) queue_record_rewrite(r, rq);
    if (e->index) {
        // mark_file raises the queued count for each file copied to the .rq. A record that will
        // not be sent again has to raise the confirmed count, or the two could not meet.
        e->index->set_confirmed(uint32_t(e->index->confirmed() + 1));
        queue_idx_rewrite(e->index);
    }
}

std::string destination_text(QueueEntry* e, const NodeRecord* n) {
    // The first address is preferred, then the mail address for a node reached by mail, and the
    // node's name when neither exists.
    char text[FTN_ADDRESS_TEXT] = "";
    if (!n->addresses.empty()) return format_address(text, &n->addresses[0]);
    if (n->send_kind() == NODE_KIND_MAIL) {
        std::optional<NodeMailSettings> m = const_cast<NodeRecord*>(n)->send.mail_send();
        if (m) return m->address();
    }
    (void)e;
    return n->name;
}

void log_sent(const char* label, const std::string& destination, const QueueRecord* item) {
    char count[64] = "", parts[64] = "";
    // mark_file logs before it raises the send count, so the number is that of the earlier sends:
    // a first send leaves this text empty. The part text likewise appears only from two parts on.
    if (item->send_count()) snprintf(count, sizeof count, main_message(MSG_SEND_COUNT), unsigned(item->send_count()));
    if (item->part_count() >= 2) snprintf(parts, sizeof parts, main_message(MSG_PARTS), unsigned(item->part_count()));
    const char* name = (item->file_flags() & QF_MAIL_PACKET) ? main_message(MSG_MAIL_PACKET) : item->send_name;
    log_write(LOG_FILES, main_message(MSG_SENT_LINE), label, destination.c_str(), count, name ? name : "", parts,
              static_cast<unsigned long>(item->current_part_length));
}

// The file's size and write time now, to tell whether it changed while it was sent.
bool file_unchanged(const QueueRecord* item) {
    uint64_t size;
    int64_t mtime;
    // Size and time are compared with those taken when send_file opened the file, and the size
    // also with the one in the record, so a file that changed between the two does not pass
    // either. A missing file counts as changed.
    if (!item->path || !file_info(item->path, &size, &mtime)) return false;
    // The record keeps the low 32 bits of the size: a file of 4 GiB and more is the same by those.
    return size == item->opened_size && mtime == item->opened_mtime && uint32_t(size) == item->sent_size();
}

} // namespace

int queue_combine_outcome(int outcome, int result) {
    // Folds one file's result into the entry's outcome. Sent, failed, sent runs from nothing
    // through all sent to some failed and stays there; failed, then sent, runs through all failed
    // to some failed. Results other than SEND_OK, an abort included, count as failures.
    if (result == SEND_OK) return outcome == OUTCOME_NOTHING ? OUTCOME_ALL_SENT
                                  : outcome == OUTCOME_ALL_FAILED ? OUTCOME_SOME_FAILED
                                                                  : outcome;
    return outcome == OUTCOME_NOTHING ? OUTCOME_ALL_FAILED : outcome == OUTCOME_ALL_SENT ? OUTCOME_SOME_FAILED : outcome;
}

uint32_t queue_split_parts(uint32_t size, uint32_t* part_length) {
    // A length of 0 means no limit. Here and for a limit that the file does not exceed, the length
    // is set to the whole size, so that parts times length still covers the file.
    if (*part_length == 0 || *part_length >= size) {
        *part_length = size;
        return 1;
    }
    uint32_t parts = 0;
    for (;;) {
        // Rounds up: 1000 bytes in parts of 300 make 3 full parts and a rest, so 4. When that is
        // more than SEND_PARTS_MAX the length is doubled, here to 600 with 2 parts, and the caller
        // gets the enlarged length back.
        parts = size / *part_length + (size % *part_length ? 1 : 0);
        if (parts <= SEND_PARTS_MAX) return parts;
        *part_length *= 2;
    }
}

std::string queue_bundle_name(const FtnAddress* own, const FtnAddress* d, NodeRecord* node, int weekday) {
    // The counter belongs to one weekday. On the first bundle of another day it starts again at 0.
    if (int(node->bundle_weekday()) != weekday) {
        node->set_bundle_weekday(unsigned(weekday));
        node->set_bundle_counter(0);
    }
    // Runs from 0 to 35 and then starts over, giving the last character 0 to 9 and A to Z. A
    // stored value past 35 is taken as 0, so the character stays in that range.
    unsigned c = node->bundle_counter();
    if (c > 35) c = 0;
    node->set_bundle_counter(c >= 35 ? 0 : c + 1);
    node->set_slot_changed(1);
    char name[32];
    // The eight digits are own net minus destination net and own node minus destination node, each
    // cut to 16 bits, so a negative difference wraps: 1 minus 2 gives FFFF. From 5020/100 to
    // 5020/35 on a Tuesday with counter 11 the name is 00000041.TUB.
    snprintf(name, sizeof name, "%04hX%04hX.%s%c", static_cast<unsigned short>(uint16_t(own->net - d->net)),
             static_cast<unsigned short>(uint16_t(own->node - d->node)), weekday_letters[weekday % 7],
             c < 10 ? char('0' + c) : char('A' + c - 10));
    return name;
}

// Gives packets and bundles the name they travel under by setting the record's alias; the file on
// disk keeps its own. Other records are left alone, as is a bundle without a node.
void queue_name_outgoing(QueueRecord* r, NodeRecord* node) {
    uint32_t flags = r->file_flags();
    std::string name;
    if (flags & QF_PACKET) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm lt;
        localtime_r(&tv.tv_sec, &lt);
        // Hundredths of a second since local midnight: 01:00:00.50 gives 360050. Added to the file
        // time, they make names differ for packets with the same time that are sent at different
        // moments of the day.
        uint32_t hundredths = uint32_t((lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) * 100 + tv.tv_usec / 10000);
        char b[32];
        snprintf(b, sizeof b, "%08lx.%s", static_cast<unsigned long>(r->file_time() + hundredths),
                 node && node->packet_kind() == 3 ? "p2k" : "pkt");
        name = b;
    } else if ((flags & QF_BUNDLE) && node) {
        // A node without addresses is treated as the all-zero address, so that a bundle still gets
        // a name.
        FtnAddress none{};
        const FtnAddress* d = node->addresses.empty() ? &none : &node->addresses[0];
        const FtnAddress* own = select_aka_for(d);
        time_t now = time(nullptr);
        struct tm lt;
        localtime_r(&now, &lt);
        name = queue_bundle_name(own, d, node, lt.tm_wday);
    } else {
        return;
    }
    set_alias(r, name.c_str());
}

void queue_record_refresh(QueueRecord* r) {
    // Takes date, time and size from the disk just before the send, as the file may have changed
    // since it was queued. If it cannot be found the recorded values stay, and QF_REFRESH with
    // them.
    uint64_t size;
    int64_t mtime;
    if (!r->path || !file_info(r->path, &size, &mtime)) return;
    uint16_t date, tm;
    time_to_dos(time_t(mtime), &date, &tm);
    r->set_u16(FileToSendBody::dos_date_at, date);
    r->set_u16(FileToSendBody::dos_time_at, tm);
    r->set_u32(FileToSendBody::time_at, uint32_t(mtime));
    r->set_u32(FileToSendBody::size_at, uint32_t(size));
    r->set_file_flags(r->file_flags() & ~QF_REFRESH);
}

// Turns a file-to-send record into the sent-file record that the transport works with. The result
// is a new object marked QF_BUILT, which mark_file deletes once the file is settled; the queued
// record f stays in the chain.
QueueRecord* queue_sent_file_from_record(QueueRecord* f, QueueEntry* e) {
    bool named = (f->file_flags() & (QF_PACKET | QF_BUNDLE)) != 0;
    if (named) queue_name_outgoing(f, e->node);
    // Has to come before the fields are copied below, since size and times are taken from f.
    queue_record_refresh(f);
    const char* name = f->send_name ? f->send_name : path_base_name(f->path);
    QueueRecord* s = new QueueRecord;
    std::vector<uint8_t> b(SentFileBody::FIXED, 0);
    SentFileBody v{b.data()};
    v.set_flags(f->file_flags() | QF_BUILT);
    if (f->file_flags() & QF_HASHES) {
        memcpy(v.md5(), f->md5(), v.md5_size);
        v.set_crc(f->content_crc());
    }
    v.set_size(f->file_size());
    // The id is made from the outgoing name and not from the content, so two files sent under one
    // name share it.
    v.set_file_id(crc32_update(name, strlen(name), 0xFFFFFFFF));
    v.set_dos_date(f->dos_date());
    v.set_dos_time(f->dos_time());
    v.set_time(f->file_time());
    // One part as long as the file, until queue_next_file splits it for a mail transport with a
    // part limit.
    v.set_parts(1);
    v.set_part_length(f->file_size());
    // The length plus one takes the closing NUL along: "c.zip" makes a body of 47 + 6 = 53 bytes.
    b.insert(b.end(), name, name + strlen(name) + 1);
    s->body = b;
    s->header.set_type_length(QREC_SENT_FILE, b.size());
    // A sent-file body carries the name but no path, so the place to read from is kept beside it.
    s->built_path = f->path ? f->path : "";
    queue_record_parse(s);
    // A generated name is used once: the next send names the file afresh.
    if (named) set_alias(f, nullptr);
    return s;
}

// Carries out one after-send record on the file it names. It returns nothing: a failure is logged
// or passed over and does not change the result of the send. Both callers run it only after the
// file that the action belongs to was marked as sent.
void queue_apply_action(const QueueRecord* r) {
    if (!r->path) return;
    // The state before our own write, so that a counted file we patch is still known as queued.
    struct stat before;
    const struct stat* had = stat(r->path, &before) == 0 ? &before : nullptr;
    switch (r->action()) {
    case QACTION_DELETE_UNCHANGED:
        if (!had) return; // gone already
        // The time is compared in nanoseconds, seconds times 1000000000 plus the rest, so a
        // rewrite within the same second that leaves the size alone still shows where the file
        // system keeps such times.
        if (!queue_unchanged_matches(r->data, r->action_length(), uint64_t(before.st_size),
                                     uint64_t(before.st_mtim.tv_sec) * 1000000000ull + uint64_t(before.st_mtim.tv_nsec))) {
            log_write(LOG_MAJOR, "%s changed since it was queued; it is kept.", r->path);
            return;
        }
        [[fallthrough]];
    case QACTION_DELETE:
        // Tries up to five times with a pause between, for a file that another process holds for a
        // moment. A file that is already gone counts as deleted; the error is logged only after
        // the fifth try.
        for (int i = 0; i < 5; i++) {
            // A WinServer path is deleted in its store, never as a local name.
            if (is_winserver_path(r->path) ? file_delete(r->path) || file_name_absent(r->path)
                                           : unlink(r->path) == 0 || errno == ENOENT)
                return;
            yield_sleep(500, 0);
        }
        log_write(LOG_ERROR, main_message(MSG_CANNOT_DELETE), r->path);
        return;
    case QACTION_WRITE:
        for (int i = 0; i < 5; i++) {
            BufferedFile* f = file_open(r->path, "wCs");
            if (!f) {
                yield_sleep(200, 0);
                continue;
            }
            // The offset may be at most the file's size: at 100 in a file of 100 bytes the data
            // are appended, while at 101 a gap would arise, so nothing is written.
            bool ok = file_size(f) >= int64_t(r->action_offset()) && file_seek(f, r->action_offset(), 0) >= 0 && r->data &&
                      file_write(r->data, 1, r->action_length(), f) == r->action_length();
            // The file is closed even after a failed write, and the close counts as well, since
            // buffered data may fail only there.
            ok = file_close(f) == 0 && ok;
            if (ok) {
                action_list_note_own_write(r->path, had);
                return;
            }
            break; // a seek or write that fails will not do better on a second try
        }
        log_write(LOG_ERROR, main_message(MSG_CANNOT_WRITE), r->path);
        return;
    case QACTION_MARK_SENT: {
        if (!r->data || !r->action_length()) return;
        BufferedFile* f = file_open(r->path, "+bCs");
        if (!f) return; // gone: nothing left to mark
        std::vector<uint8_t> now(r->action_length());
        // The bytes on file must still be the ones recorded. If they are, the first one is
        // overwritten with a tilde; if not, the file has moved on and is left alone without a
        // message.
        bool same = file_seek(f, r->action_offset(), 0) >= 0 &&
                    file_read(now.data(), 1, now.size(), f) == now.size() && memcmp(now.data(), r->data, now.size()) == 0;
        bool ok = !same || (file_seek(f, r->action_offset(), 0) >= 0 && file_write("~", 1, 1, f) == 1);
        ok = file_close(f) == 0 && ok;
        if (!ok) log_write(LOG_ERROR, main_message(MSG_CANNOT_WRITE), r->path);
        if (ok && same) action_list_note_own_write(r->path, had);
        return;
    }
    case QACTION_REPLACE: {
        // The data are three blocks of equal length: the expected bytes, their replacement and a
        // tolerance for each byte. With a length of 12, n is 4 and the blocks start at 0, 4 and 8.
        uint32_t n = r->action_length() / 3;
        if (!r->data || !n) return;
        BufferedFile* f = file_open(r->path, "+bCs");
        if (!f) return; // gone: nothing left to patch
        std::vector<uint8_t> now(n);
        const uint8_t* want = r->data;
        const uint8_t* blank_ok = r->data + 2 * n; // 1 a blank matches, 2 anything does
        bool same = file_seek(f, r->action_offset(), 0) >= 0 && file_read(now.data(), 1, n, f) == n;
        for (uint32_t i = 0; same && i < n; i++)
            same = now[i] == want[i] || blank_ok[i] == 2 || (blank_ok[i] == 1 && now[i] == ' ');
        // Nothing is written unless every byte passed the comparison, so a record that changed is
        // never patched in part. The seek is needed because the read moved the position.
        bool ok = same && file_seek(f, r->action_offset(), 0) >= 0 && file_write(r->data + n, 1, n, f) == n;
        ok = file_close(f) == 0 && ok;
        if (!same)
            log_write(LOG_ERROR, main_message(MSG_RECORD_CHANGED), r->path, r->action_offset());
        else if (!ok)
            log_write(LOG_ERROR, main_message(MSG_CANNOT_WRITE), r->path);
        else
            action_list_note_own_write(r->path, had); // a packet whose attach names we blanked is still as queued
        return;
    }
    // The file is not touched here. The use count is told that this use is over and what is wanted
    // for the file, since other entries may still hold it.
    case QACTION_RELEASE_DELETE:
        action_list_release(r->path, USE_DELETE);
        return;
    case QACTION_RELEASE_TRUNCATE:
        action_list_release(r->path, USE_TRUNCATE);
        return;
    default:
        return;
    }
}

// Gets an entry ready for the walk: makes sure that it has an index slot, settles whether its
// files are copied to the .rq and opens that file. The two prepared marks have different readers:
// send_file calls the open callback only with the one in the slot, and queue_next_same_destination
// uses the one in the entry to avoid a second preparation.
void queue_entry_prepare(QueueEntry* e) {
    if (!e->index) queue_idx_create(e);
    e->index->add_flags(QI_PREPARED);
    e->flags |= QE_PREPARED;
    NodeRecord* n = e->node;
    // Copies are kept for nodes that track receipts, and not for mail-class entries. An entry with
    // a .tq writes its files to the .rq as they go; one without is already read from there, so the
    // copy flag must be off or its data would be queued twice.
    if (n && n->tracks_receipts() && !(e->flags & QE_MAIL_CLASS)) {
        if (entry_has_tq(e))
            e->index->add_flags(QI_COPY_DATA);
        else
            e->index->set_flags(e->index->flags() & ~QI_COPY_DATA);
        unsigned kind = n->send_kind();
        if ((kind == NODE_KIND_FTP || kind == NODE_KIND_DIRLINK) && queue_hooks().manifest_write)
            queue_hooks().manifest_write(e);
        // A .tq entry normally starts its .rq with the first mode. With rq_resume, set by
        // queue_entry_done when only passed-over files were missing, it is opened like that of an
        // entry without a .tq, whose records are already in the file and still needed.
        if (!e->index->rq)
            e->index->rq = file_open(queue_file_name(e->id, "rq").c_str(),
                                     entry_has_tq(e) && !e->rq_resume ? "c+bCs" : "e+bCs");
    }
    // Good for one preparation. Clearing rq_appended makes the first append look up the end of the
    // chain in the file again.
    e->rq_resume = false;
    e->rq_appended = false;
}

// Finds the next entry that fits mode and key, marks it busy and returns 1 with its records loaded
// and the entry prepared; 0 with a null cursor means that there is none. An entry obtained here
// stays busy until queue_entry_done, and until then it is not picked again.
int queue_next_entry(int mode, QueueEntry** cursor, const void* key) {
    const QueueHooks& h = queue_hooks();
    QueueEntry* e = nullptr;
    for (;;) {
        queue_lock();
        // The search starts at the cursor's entry with PICK_AT_CURSOR, otherwise behind it, and at
        // the head of the queue when the cursor is null. After a refusal e is already set and the
        // search goes on from there.
        if (!e)
            e = (mode & PICK_AT_CURSOR) && *cursor ? *cursor : *cursor ? (*cursor)->next : queue_first_entry();
        bool at_once_run = h.send_at_once_run && h.send_at_once_run();
        for (; e; e = e->next) {
            if (e->flags & (QE_DONE | QE_BUSY) || !e->node) continue;
            bool marked = (mode & PICK_IGNORE_MARKS) || e->node->send_mark() || (at_once_run && (e->flags & QE_AT_ONCE));
            if (!marked) continue;
            // What key holds depends on mode: for the kind and the account mask it is a number in
            // the pointer's value, for the address it points to an FtnAddress, and for the record
            // and the news server only the pointer itself is compared.
            if ((mode & PICK_BY_KIND) && e->node->send_kind() != unsigned(reinterpret_cast<uintptr_t>(key))) continue;
            if ((mode & PICK_BY_ADDRESS) &&
                (e->node->addresses.empty() ||
                 address_compare(&e->node->addresses[0], static_cast<const FtnAddress*>(key)) != 0))
                continue;
            if (mode & PICK_BY_ACCOUNTS) {
                std::optional<NodeMailSettings> m = e->node->send.mail_send();
                if (e->node->send_kind() != NODE_KIND_MAIL || !m ||
                    !(m->account_mask() & uint32_t(reinterpret_cast<uintptr_t>(key))))
                    continue;
            }
            if ((mode & PICK_BY_RECORD) && &e->node->send != key) continue;
            if ((mode & PICK_BY_NEWS_SERVER) && e->node->news_server != key) continue;
            break;
        }
        if (!e) {
            queue_unlock();
            *cursor = nullptr;
            return 0;
        }
        // Set while the lock is still held, so that no other task can choose the same entry. The
        // hook, the packing and the loading then run without the lock.
        e->flags |= QE_BUSY | QE_TAKEN;
        queue_unlock();
        if (h.accept_entry && !h.accept_entry(e)) {
            char text[FTN_ADDRESS_TEXT] = "?";
            if (!e->node->addresses.empty()) format_address(text, &e->node->addresses[0]);
            log_write(LOG_ERROR, main_message(MSG_LEFT_FOR_LATER), text);
            // The hook refused the entry: both marks come off under the lock, so that a later
            // search can take it, and this search continues with the one behind it.
            queue_lock();
            e->flags &= ~(QE_BUSY | QE_TAKEN);
            e = e->next;
            queue_unlock();
            if (!e) {
                *cursor = nullptr;
                return 0;
            }
            continue;
        }
        break;
    }
    // Packing runs before the records are loaded, so that the chain reflects whatever the hook did
    // to the entry.
    if (e->node->has_packing() && !(e->flags & QE_MAIL_CLASS) && entry_has_tq(e) && h.pack_entry) h.pack_entry(e);
    if (!e->index) queue_idx_create(e);
    queue_records_load(e);
    queue_entry_prepare(e);
    *cursor = e;
    return 1;
}

// Steps through entries linked as one destination. For A, B and C the cursor moves to B and to C
// with 1; the next call returns 0 and puts it back on A, so that the group can be walked again.
int queue_next_same_destination(QueueEntry** cursor) {
    QueueEntry* e = *cursor;
    if (!e) return 0;
    if ((e->flags & QE_SAME_AS_NEXT) && e->next) {
        e = e->next;
        // Entries reached through the link did not pass queue_next_entry, so they are loaded and
        // prepared here, but once only: a second walk over the group finds the mark set.
        if (!(e->flags & QE_PREPARED)) {
            if (!e->index) queue_idx_create(e);
            queue_records_load(e);
            queue_entry_prepare(e);
        }
        *cursor = e;
        return 1;
    }
    if (e->flags & QE_SAME_AS_PREVIOUS) {
        while (e->previous && (e->flags & QE_SAME_AS_PREVIOUS))
            e = e->previous;
        *cursor = e;
    }
    return 0;
}

// A walk that can be resumed: each call goes on behind the record where the last one stopped and
// returns the next file to send, or null at the end. In between, the caller sends the file and
// marks it, and the next call then meets the actions behind that file and applies them if the mark
// said it went. The position and the marks are kept in the entry, so there is one walk per entry
// at a time.
QueueRecord* queue_next_file(QueueEntry* e, int mode, const SendPatterns* patterns) {
    if (!e->index) return nullptr;
    const QueueHooks& h = queue_hooks();
    QueueRecord* r;
    if (!e->walk_open) {
        e->walk_open = true;
        // While walk_skip is not 0, records other than files and actions are not copied to the
        // .rq. A caller that handles the actions itself starts with it set.
        e->walk_skip = mode & WALK_CALLER_ACTIONS;
        e->walk_caller_actions = (mode & WALK_CALLER_ACTIONS) != 0;
        e->walk_left = false;
        e->walk_file = nullptr;
        e->walk_file_sent = false;
        r = e->index->chain;
    } else {
        // Continues behind the last record looked at. If the chain ended there, r is null and the
        // loop below closes the walk.
        r = e->cursor ? e->cursor->next : nullptr;
    }
    bool copy = (index_flags(e) & QI_COPY_DATA) != 0;
    for (; r; r = r->next) {
        e->cursor = r;
        uint8_t type = r->type();
        if (type == QREC_FILE_TO_SEND || type == QREC_SENT_FILE) {
            // Set for passed-over files too, and before the tests: the actions behind such a file
            // must see it as not sent and not inherit the mark of the file before it.
            e->walk_file = r;
            e->walk_file_sent = false;
            uint32_t flags = r->file_flags();
            // 5: sent and not to be sent again; 6: sent too often.
            if ((flags & QF_SENT) && !(flags & QF_RESEND)) continue;
            if (type == QREC_SENT_FILE && (flags & QF_CLOSED)) continue;
            // Only a sent-file record counts its sends (a file-to-send record has its path there).
            if (type == QREC_SENT_FILE && (flags & QF_RESEND) && r->send_count() > g_config.resend_limit() + 1) {
                // With a resend limit of 3, a record with a count of 4 is sent once more and one
                // with 5 ends here. Closing it keeps later walks from looking at it again.
                give_up(e, r);
                continue;
            }
            // Holds and patterns see the name as queued. The generated name of a packet or bundle
            // is made only after these tests, so a file that is passed over uses up no bundle
            // counter.
            const char* name = r->send_name ? r->send_name : path_base_name(r->path ? r->path : "");
            bool skip = false;
            if (!(mode & WALK_IGNORE_HOLDS) && type == QREC_FILE_TO_SEND) {
                if (flags & QF_HELD) skip = true;
                bool mail = names_mail(name) || (flags & (QF_PACKET | QF_BUNDLE));
                if (mail && h.holds_mail && h.holds_mail()) skip = true;
                if (!mail && h.holds_files && h.holds_files()) skip = true;
            }
            if (!skip && type == QREC_FILE_TO_SEND && h.send_at_once_run && h.send_at_once_run() && !(flags & QF_AT_ONCE))
                skip = true;
            if (!skip && patterns && !match_pattern_lists(name, patterns->include, patterns->exclude)) skip = true;
            // The file stays in the chain unsent. walk_left tells queue_entry_done that the entry
            // still has something to send, even if the other files went.
            if (skip) {
                e->walk_skip = 1;
                e->walk_left = true;
                continue;
            }
            QueueRecord* item;
            if (type == QREC_FILE_TO_SEND) {
                item = queue_sent_file_from_record(r, e);
                NodeRecord* n = e->node;
                unsigned protocol = n ? mail_protocol(n) : 0;
                if (n && n->send_kind() == NODE_KIND_MAIL && protocol != 0 && protocol != 2) {
                    std::optional<NodeMailSettings> m = n->send.mail_send();
                    uint32_t length = m ? m->part_limit() : 0;
                    // A file that fits the limit stays whole. With a limit of 400, one of 1000
                    // bytes becomes 3 parts, of 400, 400 and 200.
                    if (length && length < item->sent_size()) {
                        uint32_t parts = queue_split_parts(item->sent_size(), &length);
                        item->set_u16(SentFileBody::parts_at, parts);
                        item->set_u32(SentFileBody::part_length_at, length);
                        // One status byte for each part goes behind the name, 0 for not yet sent.
                        // The body has grown, so the length in the header is set anew and the
                        // record is parsed again to find the bytes.
                        item->body.insert(item->body.end(), parts, 0);
                        item->header.set_type_length(QREC_SENT_FILE, item->body.size());
                        queue_record_parse(item);
                    }
                    if (protocol == 4) item->set_u32(SentFileBody::file_id_at, 0);
                }
                // The record is written to the .rq before the data, which send_file then adds at
                // the end. The item takes over the header with its place in the file, because
                // mark_file later rewrites the record there.
                if (copy && !(flags & QF_CONTROL)) {
                    QueueRecordHeader at;
                    if (rq_append(e, QREC_SENT_FILE, item->body, &at)) item->header = at;
                }
            } else {
                // From the .rq: its data follow it there. A copy cut short by a crash can never be sent:
                // given up, once, instead of failing every cycle.
                BufferedFile* rq = entry_rq(e);
                // The file must reach to the end of the data: with data at 164 and a size of 1000
                // it needs at least 1164 bytes.
                if (!rq || uint64_t(file_size(rq)) < data_offset(r) + r->sent_size()) {
                    log_write(LOG_ERROR, main_message(MSG_CANNOT_OPEN), r->send_name ? r->send_name : "?");
                    give_up(e, r);
                    continue;
                }
                item = r;
            }
            e->item_record = item;
            return item;
        }
        if (type == QREC_ACTION) {
            // Only the actions of the file they follow, and only once it went in this walk: a file passed
            // over keeps its own for the send that takes it, and those of the files after it still apply.
            if (!e->walk_caller_actions && !g_config.no_after_send_actions() && e->walk_file_sent) queue_apply_action(r);
            continue;
        }
        // Texts and destination references, for example, come here. They go along into the .rq in
        // chain order, so that the copy can be walked like the original; dead records are dropped.
        if (type != QREC_DEAD && copy && e->walk_skip == 0) rq_append(e, type, r->body, nullptr);
    }
    // The end of the walk clears the position, so the next call starts over at the head of the
    // chain.
    e->cursor = nullptr;
    e->walk_open = false;
    e->item_record = nullptr;
    return nullptr;
}

namespace {

// went: a part of the file went out (its close took it). Nothing is sent after a failed part, so it
// was the first part sent here: the one that carried any held text.
int send_file(QueueRecord* s, QueueEntry* e, void* window, int progress_row, const SendCallbacks* cb, bool* went) {
    // Opens the source, hashes a split file ahead of time, then takes the parts in turn: open
    // callback, data block by block through the write callback, close callback. A nonzero answer
    // from open or write fails the part. A failure is told through the notice callback, and the
    // result covers all the parts.
    NodeRecord* n = e->node;
    // The progress line in the task's window; with it the operator skips the file (Alt+S) or ends the
    // transfer (Alt+T).
    ConsoleWindow* view = static_cast<ConsoleWindow*>(window);
    ProgressLine progress;
    progress.check_keys = 1;
    progress.total_known = 1;
    progress.bar_colour = g_config.colours()[PROGRESS_BAR_COLOUR];
    progress_draw_box(view, &progress, progress_row);
    // A built item is read from its file on disk; any other item comes from the .rq, where its
    // data lie behind its record.
    bool built = s->file_flags() & QF_BUILT;
    bool plain = s->file_flags() & QF_PLAIN;
    bool from_rq = !built;
    int result = SEND_OK;
    // The node's cipher, when the entry belongs to a configured node that encrypts. The data of a copy in
    // the .rq went out enciphered and are sent as they are.
    bool encipher = !plain && !from_rq && (e->flags & QE_CONFIGURED) && n;
    std::vector<uint8_t> buffer(SEND_BLOCK);
    int fd = -1;
    BufferedFile* rq = entry_rq(e);
    uint64_t source_at = 0;
    if (built) {
        // Read through our own descriptor: the data go straight into the one buffer.
        struct stat st;
        fd = file_open_descriptor(s->built_path.c_str(), "rCssw", &st);
        if (fd < 0) {
            log_write(LOG_ERROR, main_message(MSG_CANNOT_OPEN), s->built_path.c_str());
            result = SEND_FAILED;
        } else {
            s->opened_size = uint64_t(st.st_size);
            s->opened_mtime = st.st_mtime;
        }
    } else {
        source_at = data_offset(s);
    }
    uint64_t size = s->sent_size();
    // The record keeps the low 32 bits of a size: a file of 4 GiB and more goes as long as it was
    // opened, when that agrees with them.
    if (fd >= 0 && uint32_t(s->opened_size) == s->sent_size()) size = s->opened_size;
    uint16_t parts = s->part_count() ? s->part_count() : 1;
    uint64_t part_length = s->part_length() ? s->part_length() : size;
    bool hashes_known = s->file_flags() & QF_HASHES;
    // Hashes are worked out only where they are used, for receipt copies and for mail, and not
    // when the record already carries them.
    bool want_hashes = !hashes_known && !(s->file_flags() & (QF_PLAIN | QF_HASHES)) &&
                       ((index_flags(e) & QI_COPY_DATA) || (n && n->send_kind() == NODE_KIND_MAIL));
    const std::string* password = (e->flags & QE_CONFIGURED) && n ? &n->passwords.texts[NODE_PASSWORD_SESSION] : nullptr;
    Md5Context md5;
    auto md5_start = [&] {
        md5_init(&md5);
        // The session password is fed in ahead of the data, so the digest depends on it as well
        // and is not the plain MD5 of the file.
        if (password && !password->empty()) md5_update(&md5, password->data(), password->size());
    };
    uint32_t whole_crc = 0xFFFFFFFF;
    bool hash_during = want_hashes;
    if (want_hashes && parts >= 2 && fd >= 0) {
        // A split file gets its whole-file hashes before the first part; each part its own CRC.
        md5_start();
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
            whole_crc = crc32_update(buffer.data(), size_t(got), whole_crc);
            md5_update(&md5, buffer.data(), size_t(got));
        }
        uint8_t digest[16];
        md5_final(digest, &md5);
        if (mail_protocol(n) == 4) memset(digest, 0, 4);
        memcpy(s->body.data() + SentFileBody::md5_at, digest, 16);
        s->set_u32(SentFileBody::crc_at, whole_crc);
        s->set_file_flags(s->file_flags() | QF_HASHES);
        // Hashing read the file to its end; the parts start from the beginning again.
        lseek(fd, 0, SEEK_SET);
        hash_during = false;
    }
    // Only data read from disk are copied to the .rq. An item that comes from there already has
    // its data in it.
    bool copy = (index_flags(e) & QI_COPY_DATA) && !(s->file_flags() & QF_CONTROL) && rq && built;
    // The part CRC serves receipts, split files and mail transports; a plain transfer to a session peer
    // does without it and moves at the speed of the disk.
    bool part_crc_wanted = want_hashes || parts >= 2 || (index_flags(e) & QI_COPY_DATA) ||
                           (n && n->send_kind() == NODE_KIND_MAIL);
    uint32_t crc = 0xFFFFFFFF;
    bool held = false;
    for (uint16_t part = 0; part < parts && result != SEND_ABORTED; part++) {
        uint64_t offset = uint64_t(part) * part_length;
        // The last part takes whatever is left: 1000 bytes in 3 parts of 400 start at 0, 400 and
        // 800, and the last is 200 long. A single part therefore gets the whole size, even beyond
        // 32 bits.
        uint64_t length = part + 1 == parts ? size - offset : part_length;
        if (parts >= 2 && s->part_status && part < s->part_status_count &&
            (s->part_status[part] & PART_SENT) && !(s->part_status[part] & PART_RESEND)) {
            // The disk file is read straight on, so a part that went earlier has to be stepped
            // over. The .rq needs no such step, as its position is worked out from the offset for
            // each part.
            if (fd >= 0) lseek(fd, off_t(offset) + length, SEEK_SET);
            continue;
        }
        s->current_part = part;
        s->current_part_length = length;
        if (parts >= 2 || part == 0) crc = 0xFFFFFFFF;
        if (part == 0 && hash_during) md5_start();
        int r = result;
        if (index_flags(e) & QI_PREPARED) {
            int code = cb->open ? cb->open(window, s, cb->argument) : 0;
            if (code) {
                log_write(LOG_ERROR, main_message(MSG_REFUSED), s->send_name ? s->send_name : "");
                if (cb->notice) cb->notice(NOTICE_REFUSED, s, cb->argument);
                // An abort ends the loop over the parts. With any other refusal the failure stays
                // in result, and the parts that follow are not sent.
                result = code == SEND_ABORTED ? SEND_ABORTED : SEND_FAILED;
                continue;
            }
        }
        // Something failed before, so no data go out for this part, but the transport is still
        // told about it.
        if (r != SEND_OK) {
            if (cb->notice) cb->notice(NOTICE_PART_FAILED, s, cb->argument);
            continue;
        }
        const char* shown = (s->file_flags() & QF_MAIL_PACKET) ? main_message(MSG_MAIL_PACKET)
                            : s->send_name                     ? s->send_name
                                                               : "";
        const char* how = main_message(n && n->send_kind() == NODE_KIND_MAIL ? MSG_BY_MAIL : MSG_AS_FILE);
        progress.total = length;
        progress.base = 0;
        if (parts >= 2)
            progress_start(view, &progress, main_message(MSG_SENDING_PART), how, shown, unsigned(part + 1),
                           unsigned(parts), (unsigned long)length);
        else
            progress_start(view, &progress, main_message(MSG_SENDING), how, shown, (unsigned long)length);
        StreamCipher cipher{};
        // The cipher is set up anew for each part, so the bytes of one part do not depend on
        // whether earlier parts were sent in this call.
        bool ciphered = encipher && node_file_cipher(n, &cipher);
        uint64_t left = length;
        uint64_t at = source_at + offset;
        while (left && result == SEND_OK) {
            yield_sleep(1, 3);
            size_t want = left < buffer.size() ? size_t(left) : buffer.size();
            ssize_t got;
            if (fd >= 0) {
                got = read(fd, buffer.data(), want);
            } else {
                got = file_seek(rq, int64_t(at), 0) >= 0 ? ssize_t(file_read(buffer.data(), 1, want, rq)) : -1;
            }
            // A file shorter than recorded ends as failed; it never makes us loop on nothing.
            if (got <= 0) {
                result = SEND_FAILED;
                break;
            }
            at += uint64_t(got);
            // The order matters: CRC and hashes are taken over the plain data, then the buffer is
            // enciphered in place, and the copy and the transport both get the enciphered bytes.
            // That is why data read back from the .rq are not enciphered again.
            if (part_crc_wanted) crc = crc32_update(buffer.data(), size_t(got), crc);
            if (hash_during) {
                whole_crc = crc32_update(buffer.data(), size_t(got), whole_crc);
                md5_update(&md5, buffer.data(), size_t(got));
            }
            if (ciphered) cipher_encrypt(&cipher, buffer.data(), size_t(got));
            if (copy && file_seek(rq, 0, SEEK_END) >= 0) file_write(buffer.data(), 1, size_t(got), rq);
            int code = cb->write ? cb->write(buffer.data(), size_t(got), cb->argument) : 0;
            if (code) result = code == SEND_ABORTED ? SEND_ABORTED : SEND_FAILED;
            left -= uint64_t(got);
            progress.done += uint64_t(got);
            // The operator's keys are looked at after each block while all is well. A skip fails
            // this file, an abort ends the send.
            int key = view && result == SEND_OK ? progress_update(view, &progress) : PROGRESS_GO_ON;
            if (key == PROGRESS_SKIP) {
                log_write(LOG_ERROR, "%s", main_message(MSG_SKIPPED_BY_OPERATOR));
                result = SEND_FAILED;
            } else if (key == PROGRESS_ABORT) {
                log_write(LOG_ERROR, "%s", main_message(MSG_ENDED_BY_OPERATOR));
                result = SEND_ABORTED;
            }
        }
        if (result == SEND_OK) progress_complete(view, &progress);
        if (copy) file_flush(rq);
        if (ciphered) cipher_free(&cipher);
        if (result == SEND_OK) {
            // Without a computed CRC, the recorded one is used if there is one, otherwise 0. A
            // split file reports the CRC of the part just sent. For a single part whose hashes are
            // known the recorded value wins, since data read from the .rq may be enciphered and
            // would give another CRC.
            s->part_crc = !part_crc_wanted ? (hashes_known ? s->sent_crc() : 0) : parts >= 2 || !hashes_known ? crc : s->sent_crc();
            // The hashes are complete only with the last part. They are stored before the close
            // callback, so that it sees them in the record.
            if (hash_during && part + 1 == parts) {
                uint8_t digest[16];
                md5_final(digest, &md5);
                // The split file's branch above treats the digest in the same way; the two must
                // stay alike.
                if (n && mail_protocol(n) == 4) memset(digest, 0, 4);
                memcpy(s->body.data() + SentFileBody::md5_at, digest, 16);
                s->set_u32(SentFileBody::crc_at, whole_crc);
                s->set_file_flags(s->file_flags() | QF_HASHES);
            }
            int status = cb->close ? cb->close(window, s, cb->argument) : 0;
            // The transport keeps the data to send them with the next file. That is no failure,
            // but the file has not gone yet either, so neither went nor the part mark is set.
            if (status == SEND_HELD) {
                held = true;
                status = SEND_OK;
            }
            if (status > result) result = status == SEND_ABORTED ? SEND_ABORTED : status ? SEND_FAILED : SEND_OK;
            if (result == SEND_OK && !held) *went = true;
            // Remembered for each part, so that a later send of this record leaves out the parts
            // that already went.
            if (parts >= 2 && result == SEND_OK && !held && s->part_status && part < s->part_status_count)
                s->part_status[part] |= PART_SENT;
        }
        if (result != SEND_OK && cb->notice) cb->notice(NOTICE_PART_FAILED, s, cb->argument);
    }
    if (fd >= 0) close(fd);
    // A failure outweighs the hold: the caller keeps the file for the next one only if all of it
    // was taken.
    return held && result == SEND_OK ? SEND_HELD : result;
}

} // namespace

int queue_send_file(QueueRecord* s, QueueEntry* e, void* window, int progress_row, const SendCallbacks* cb) {
    bool went = false;
    return send_file(s, e, window, progress_row, cb, &went);
}

namespace {

// Marks the send item of the file record file (the walk's, or one held back for a join).
int mark_file(QueueRecord* item, QueueEntry* e, QueueRecord* file, int result) {
    // Read before the flags change, because it decides at the end whether the item is deleted. A
    // successful send is logged and counted, the queued record is marked and its use released, and
    // the record in the .rq is brought up to date; a failure leaves all of these as they were.
    bool built = item->file_flags() & QF_BUILT;
    if (result == SEND_OK && built && !file_unchanged(item)) {
        // Grown, cut or rewritten while it went: sent again later rather than deleted or cut now.
        log_write(LOG_ERROR, "%s changed while it was sent; it goes again later", item->built_path.c_str());
        result = SEND_FAILED;
    }
    if (result == SEND_OK) {
        NodeRecord* n = e->node;
        uint32_t flags = item->file_flags();
        if (e->flags & QE_MULTI) {
            bool first = true;
            for (QueueRecord* r = e->index->chain; r; r = r->next) {
                if (r->type() == QREC_DESTINATION_REF) {
                    uint8_t* st = r->part_status && item->current_part < r->part_status_count
                                      ? r->part_status + item->current_part
                                      : nullptr;
                    // This destination already had the part in an earlier send and is not to get
                    // it again, so it is neither logged nor counted a second time.
                    if (st && (*st & PART_SENT) && !(*st & PART_RESEND)) continue;
                    std::string to = r->ref_node ? destination_text(e, r->ref_node) : std::string("?");
                    log_sent(main_message(first ? MSG_SENT_TO : MSG_ALSO_TO), to, item);
                    first = false;
                    if (r->ref_node) stats_sent(item->current_part_length, node_index(r->ref_node));
                    if (st && entry_rq(e)) {
                        *st = uint8_t((*st | PART_SENT) & ~PART_RESEND);
                        // Without a .tq the chain was read from the .rq, so the record can be
                        // written back to its place there.
                        if (!entry_has_tq(e)) queue_record_rewrite(r, entry_rq(e));
                    }
                } else if (r->type() == QREC_TEXT && r->text) {
                    log_sent(main_message(MSG_ALSO_TO), r->text, item);
                }
            }
        } else if (n && n->send_kind() == NODE_KIND_NEWS) {
            log_sent(main_message(MSG_POSTED_TO), n->name, item);
        } else if (n) {
            log_sent(main_message(MSG_SENT_TO), destination_text(e, n), item);
            if (e->flags & QE_CONFIGURED) stats_sent(item->current_part_length, node_index(n));
        }
        if (file && file->type() == QREC_FILE_TO_SEND) {
            uint32_t ff = file->file_flags();
            // A file to be deleted or cut only after the receipt keeps its use for now. The others
            // release it here, and the test for QF_SENT keeps a record marked twice from releasing
            // it twice.
            bool waits = (ff & QF_AFTER_RECEIPT) && (ff & (QF_DELETE | QF_TRUNCATE));
            if (!(ff & QF_SENT) && !waits && file->path)
                action_list_release(file->path, ff & QF_DELETE ? USE_DELETE : ff & QF_TRUNCATE ? USE_TRUNCATE : USE_ATTACH);
            file->set_file_flags(ff | QF_SENT);
        }
        // A held file settled here is not the one at which the walk stands, so it must not release
        // the actions of that one.
        if (file == e->walk_file) e->walk_file_sent = true;
        BufferedFile* rq = entry_rq(e);
        bool control = flags & QF_CONTROL;
        if (rq && ((index_flags(e) & QI_COPY_DATA) || !built)) {
            // The record on file must not carry QF_BUILT, which says that the data are on disk and
            // not in the .rq. The flag is put back on the item in memory after the write.
            item->set_file_flags((item->file_flags() | QF_SENT) & ~(QF_RESEND | QF_BUILT));
            item->set_u8(SentFileBody::sends_at, uint8_t(item->send_count() + 1));
            // The fixed part and, for a split file, the name and its part status.
            QueueRecord copy = *item;
            // The fixed part is all that changed in an unsplit record, so the name behind it is
            // left alone on file.
            if (copy.part_count() < 2) {
                copy.body.resize(SentFileBody::FIXED);
                std::vector<uint8_t> header_only(copy.header.bytes, copy.header.bytes + QUEUE_HEADER_SIZE);
                // Only the 47 fixed bytes are rewritten; the header stays as on file.
                int64_t pos = file_tell(rq);
                if (file_seek(rq, int64_t(copy.header.own()) + QUEUE_HEADER_SIZE, 0) >= 0) {
                    file_write(copy.body.data(), 1, SentFileBody::FIXED, rq);
                    file_flush(rq);
                }
                // The position is put back, since others use the same open file.
                file_seek(rq, pos, 0);
            } else {
                // A split record is written whole, because its part marks lie behind the name at
                // the end of the body.
                int64_t pos = file_tell(rq);
                if (file_seek(rq, int64_t(copy.header.own()) + QUEUE_HEADER_SIZE, 0) >= 0) {
                    file_write(copy.body.data(), 1, copy.body.size(), rq);
                    file_flush(rq);
                }
                file_seek(rq, pos, 0);
            }
            if (built) item->set_file_flags(item->file_flags() | QF_BUILT);
            // Counts the files for which a receipt can come. A mail packet is counted as confirmed
            // at once, so it does not keep the entry waiting.
            if ((index_flags(e) & QI_COPY_DATA) && entry_has_tq(e) && !control) {
                e->index->set_queued(uint32_t(e->index->queued() + 1));
                if (flags & QF_MAIL_PACKET) e->index->set_confirmed(uint32_t(e->index->confirmed() + 1));
            }
        }
        if (rq && !control) {
            // queue_entry_done works out the deadline for the receipts from this time. Control
            // files do not move it.
            e->index->set_last_sent(uint32_t(time(nullptr)));
            queue_idx_rewrite(e->index);
        }
    }
    // The item ends here: after a mark the caller must not touch a built one, and the entry's
    // pointer to it is cleared so that it does not dangle. Items from the .rq belong to the chain
    // and stay.
    if (built) {
        if (e->item_record == item) e->item_record = nullptr;
        queue_record_free(item);
    }
    return result;
}

// A file whose data the transport holds for the next file's mail, with its after-send records.
struct HeldFile {
    // The item is kept alive until settle_held marks it. file and actions point into the entry's
    // chain, so a held file must be settled before queue_entry_done frees the records.
    QueueRecord* item;
    QueueRecord* file;
    std::vector<const QueueRecord*> actions;
};

HeldFile hold_file(QueueRecord* item, QueueEntry* e) {
    // Called before the walk moves on, while walk_file is still the held file. Its actions are the
    // action records up to the next file record or the end of the chain.
    HeldFile h{item, e->walk_file, {}};
    // The walk passes the held file's after-send records without applying them (it is not sent yet).
    for (const QueueRecord* r = h.file ? h.file->next : nullptr;
         r && r->type() != QREC_FILE_TO_SEND && r->type() != QREC_SENT_FILE; r = r->next)
        if (r->type() == QREC_ACTION) h.actions.push_back(r);
    return h;
}

// The held files share the result of the file that carried them.
int settle_held(std::vector<HeldFile>& held, QueueEntry* e, int result, int outcome) {
    // With nothing held, the outcome comes back unchanged, so the caller need not test for it.
    for (HeldFile& h : held) {
        // An abort of the carrying file counts as a plain failure for the held ones. The result of
        // the mark is used from here on, since a held file that changed in the meantime still
        // fails.
        int r = mark_file(h.item, e, h.file, result == SEND_OK ? SEND_OK : SEND_FAILED);
        outcome = queue_combine_outcome(outcome, r);
        // The walk went past these records while the file was not yet sent and will not meet them
        // again, so they are applied here, under the same conditions as in queue_next_file.
        if (r == SEND_OK && !e->walk_caller_actions && !g_config.no_after_send_actions())
            for (const QueueRecord* a : h.actions)
                queue_apply_action(a);
    }
    held.clear();
    return outcome;
}

} // namespace

int queue_mark_file(QueueRecord* item, QueueEntry* e, int result) {
    return mark_file(item, e, e->walk_file, result);
}

// Ends the work on an entry: closes its files, decides from the outcome which of .tq and .rq are
// deleted, stores the slot and finally gives the entry free. Whoever took it through
// queue_next_entry has to come here, or it stays busy.
void queue_entry_done(QueueEntry* e, int outcome) {
    if (e->node) e->node->set_called_this_cycle(1);
    if (queue_hooks().entry_clean) queue_hooks().entry_clean(e);
    // Files the walk passed over (held ones, say, which go only when the node calls us) are still to be
    // sent: the entry ends as one whose other files went or failed, and keeps its .tq for that send.
    bool left = e->walk_left && entry_has_tq(e) && (outcome == OUTCOME_ALL_SENT || outcome == OUTCOME_NOTHING);
    if (left) outcome = outcome == OUTCOME_ALL_SENT ? OUTCOME_SOME_FAILED : OUTCOME_ALL_FAILED;
    bool done_outcome = outcome == OUTCOME_ALL_SENT || outcome == OUTCOME_NOTHING;
    bool keep_chain = false;
    if (QueueIndexRecord* x = e->index) {
        // Closed before anything below can delete the .rq.
        if (x->rq) file_close(x->rq);
        x->rq = nullptr;
        // Set once, when the entry is complete: the last send plus the node's receipt hours.
        // 0x6B2F4F00 with 24 hours gives 0x6B30A080. A deadline that is already there is kept, and
        // the entry is then waiting rather than to be resent.
        if (done_outcome && x->deadline() == 0 && e->node) {
            x->set_flags((x->flags() | QI_WAITING) & ~QI_RESEND);
            x->set_deadline(x->last_sent() + uint32_t(e->node->receipt_hours()) * 3600);
        }
        if (entry_has_tq(e)) {
            if (done_outcome) {
                // The .tq is closed before it is deleted, and only when nothing in it is left to
                // send.
                queue_entry_close_tq(e);
                file_delete(queue_file_name(e->id, "tq").c_str());
            }
            // No file of this copy went out, so no receipt can come for it and the .rq is not
            // kept.
            if ((outcome == OUTCOME_NOTHING || outcome == OUTCOME_ALL_FAILED) && (x->flags() & QI_COPY_DATA))
                file_delete(queue_file_name(e->id, "rq").c_str());
            else if (x->flags() & (QI_THIS_RUN | QI_COPY_DATA))
                queue_idx_rewrite(x);
            // The marks of the sent files live in the loaded chain only. A receipt copy with a failed file
            // in it is made anew (the whole entry goes again); one that only lacks the files left goes on.
            keep_chain = outcome == OUTCOME_SOME_FAILED && (!(x->flags() & QI_COPY_DATA) || left);
            e->rq_resume = keep_chain && (x->flags() & QI_COPY_DATA);
        } else {
            queue_idx_rewrite(x);
        }
    }
    queue_lock();
    // An entry without a .tq is done for this run even after a failure; its slot was stored above.
    if (done_outcome || !entry_has_tq(e)) e->flags |= QE_DONE;
    if (!keep_chain) queue_records_free(e);
    e->cursor = nullptr;
    e->walk_open = false;
    e->walk_left = false;
    e->walk_file = nullptr;
    // Taken off last and still under the lock: from here on another task may pick the entry and
    // must find the walk reset.
    e->flags &= ~QE_BUSY;
    queue_unlock();
}

int queue_send_entry(QueueEntry* e, void* window, int progress_row, const SendCallbacks* cb,
                     const SendPatterns* patterns) {
    // Sends the files of one entry in chain order and returns the combined outcome, which the
    // caller passes to queue_entry_done. Each turn takes a file from the walk, sends it and
    // settles it before the walk goes on, as the actions behind it depend on its mark.
    int outcome = OUTCOME_NOTHING;
    // Files joined into the next file's mail: sent only once that mail is.
    std::vector<HeldFile> held;
    for (;;) {
        QueueRecord* item = queue_next_file(e, 0, patterns);
        // A join with no file after it went nowhere.
        if (!item) return settle_held(held, e, SEND_FAILED, outcome);
        yield_sleep(1, 2);
        bool went = false;
        int result = send_file(item, e, window, progress_row, cb, &went);
        if (result == SEND_HELD) {
            // Not marked yet, so the walk goes past its actions; they are kept with it for
            // settle_held.
            held.push_back(hold_file(item, e));
            continue;
        }
        // The held files went in this file's first mail, even when a later part of it failed.
        outcome = settle_held(held, e, went ? SEND_OK : SEND_FAILED, outcome);
        outcome = queue_combine_outcome(outcome, result);
        queue_mark_file(item, e, result);
    }
}
