// queue_files and the small appenders: everything that is to leave the system enters the queue here.
#include "mailer/queue/queueing.h"

#include "run/locks.h"
#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "mailer/queue/bare_names.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/usecount.h"

#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

// Read from two sides: queue_file_flags_for walks it, and the header exports it with its size. A
// caller flag with no line here, such as QC_LIST or QC_KEEP_TQ_OPEN, steers the queueing only and
// never reaches a file record.
const CallerFlagMapping queue_caller_flag_map[] = {
    {QC_DELETE, QF_DELETE},   {QC_TRUNCATE, QF_TRUNCATE},   {QC_MAIL_CLASS, QF_MAIL_PACKET},
    {QC_HELD, QF_HELD},       {QC_BUNDLE, QF_BUNDLE},       {QC_PACKET, QF_PACKET},
    {QC_PLAIN, QF_PLAIN},     {QC_TEMPORARY, QF_TEMPORARY}, {QC_REFRESH, QF_REFRESH},
    {QC_PASSED, QF_CALLER},   {QC_AFTER_RECEIPT, QF_AFTER_RECEIPT}, {QC_AT_ONCE, QF_AT_ONCE},
    {QC_JOIN, QF_JOIN},
};
// An extern array of unknown bound has no sizeof for its users, so the count is exported beside
// it.
const size_t queue_caller_flag_map_size = sizeof queue_caller_flag_map / sizeof queue_caller_flag_map[0];

// Translates by OR-ing together the file flag of each mapping whose caller bit is set, so the two
// numberings stay independent. QC_DELETE | QC_LIST (0x03) gives QF_DELETE alone, because QC_LIST
// has no mapping.
uint32_t queue_file_flags_for(uint32_t caller) {
    uint32_t f = 0;
    for (const CallerFlagMapping& m : queue_caller_flag_map)
        if (caller & m.caller) f |= m.file;
    return f;
}

namespace {

// Message numbers for main_message. The first text is formatted with the entry id only, the second
// with the entry id and a file name, so the arguments at the log calls must keep that order.
const uint32_t MSG_NO_TQ = 433;
const uint32_t MSG_NO_RQ = 691;

// One e-mail file queued in this scan that a later destination with the same settings may share.
struct MergeCandidate {
    // Taken when the file was queued; it decides how many part bytes each destination reference
    // gets.
    uint32_t size = 0;
    std::string path;
    std::string send_name;
    uint8_t bits = 0; // 0-2 protocol, 3-4 encoding, 5 resend on time-out, 6 receipt tracking, 7 merged
    uint8_t receipt_hours = 0;
    uint32_t account_mask = 0;
    uint32_t part_length = 0;
    QueueEntry* entry = nullptr;
    uint32_t record_offset = 0;
};
// Bit 7 records progress and is no setting, so merge_find masks it out with 0x7F. Otherwise a
// candidate would stop matching once its second destination had joined.
enum : uint8_t { MERGED = 0x80 };

// Held from the lookup until the merge is finished, since merge_find hands out a pointer into the
// vector and a push_back by another thread could move the elements.
std::mutex merge_lock;
std::vector<MergeCandidate> merge_table; // under merge_lock

// Carries DOS date and time whichever way the file was found, so a stat result and a directory
// search result look alike to queue_files.
struct FoundFile {
    std::string path;
    uint16_t dos_date, dos_time;
    uint32_t size;
};

// The entry has a file to send at once: a send-at-once candidate, and the cycle is asked for such a run.
void entry_at_once(QueueEntry* e) {
    // The hook is called only for a node that has a send kind and is neither news nor paused, and
    // only if one is installed. The entry flag is set in every case.
    if (e->node && e->node->send_kind() != NODE_KIND_NONE && !e->node->news_or_paused() &&
        queue_hooks().send_at_once_request)
        queue_hooks().send_at_once_request();
    e->flags |= QE_AT_ONCE;
}

// The files a token names: the literal name when it exists (a name such as "a[1].zip" is itself, not a
// pattern), otherwise the matches of the directory search; directories are passed over.
std::vector<FoundFile> find_files(const std::string& token) {
    std::vector<FoundFile> out;
    char expanded[1024];
    snprintf(expanded, sizeof expanded, "%s", token.c_str());
    expand_path(expanded, sizeof expanded);
    struct stat st;
    // A WinServer path skips the stat and goes straight to the search below.
    if (!is_winserver_path(expanded) && stat(expanded, &st) == 0) {
        // A literal name that exists but is not a regular file ends the lookup with nothing; it is
        // not tried as a pattern afterwards.
        if (!S_ISREG(st.st_mode)) return out;
        FoundFile f{expanded, 0, 0, uint32_t(st.st_size)};
        time_to_dos(st.st_mtime, &f.dos_date, &f.dos_time);
        out.push_back(f);
        return out;
    }
    std::string dir = expanded;
    size_t slash = dir.find_last_of("/\\"); // a WinServer path keeps its backslashes
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    FindRecord r;
    if (find_first(expanded, FIND_ALL, &r) != 0) return out;
    do {
        // In a do-while loop, continue still evaluates the condition, so find_next moves on past
        // the directory.
        if (r.attributes & DOS_ATTR_DIRECTORY) continue;
        out.push_back({dir + r.name, r.dos_date, r.dos_time, uint32_t(r.size)});
    } while (find_next(&r) == 0);
    find_close(&r);
    return out;
}

// The .tq of an entry for appending: the one it holds open, else opened here (the caller closes it
// unless it is the kept one). The append header is found when the entry holds none yet.
BufferedFile* open_tq(QueueEntry* e, const char* mode) {
    // A kept handle wins over a fresh open, so that appends go through one buffer and one file
    // position. The mode matters only when the file is opened here.
    BufferedFile* f = e->kept_tq ? e->kept_tq : file_open(queue_file_name(e->id, "tq").c_str(), mode);
    if (!f) return nullptr;
    static const QueueRecordHeader none{};
    // An all-zero append header means that the end of the chain is not known yet. An empty file
    // leaves it zero, which starts a new chain; otherwise the last header is looked up, so the
    // next append can link to it. If that lookup fails, the caller gets null and no handle to
    // close.
    if (!memcmp(e->append_header.bytes, none.bytes, QUEUE_HEADER_SIZE) && file_size(f) > 0 &&
        !queue_chain_last_header(f, &e->append_header)) {
        if (f != e->kept_tq) file_close(f);
        return nullptr;
    }
    return f;
}

// Counterpart of open_tq: the handle an entry keeps belongs to the entry and stays open, and null
// is accepted.
void close_unless_kept(QueueEntry* e, BufferedFile* f) {
    if (f && f != e->kept_tq) file_close(f);
}

// Node settings the merge compares.
struct MailShape {
    uint8_t bits;
    uint8_t hours;
    uint32_t mask;
    uint32_t part_length;
};

// Packs the settings in the layout of MergeCandidate::bits so that they compare as one byte. Style
// 1 and encoding 2 give 1 | 2 << 3 = 0x11; resend on time-out makes it 0x31, and receipt tracking
// 0x71. A node without mail settings keeps zero for style, encoding, mask and part length.
MailShape shape_of(NodeRecord* n) {
    MailShape s{};
    std::optional<NodeMailSettings> m = n->send.mail_send();
    if (m) {
        s.bits = uint8_t((m->style() & 7) | (m->encoding() & 3) << 3);
        s.mask = m->account_mask();
        s.part_length = m->part_limit();
    }
    if (n->resend_on_timeout()) s.bits |= 0x20;
    if (n->tracks_receipts()) s.bits |= 0x40;
    s.hours = n->receipt_hours();
    return s;
}

// Decides whether a file may share one sending with other destinations. A blocking flag, a missing
// node or node id, a send kind other than mail, packing, or a session password rules it out. The
// answer covers this destination alone; whether two of them fit together is settled by merge_find.
bool may_merge(NodeRecord* n, uint32_t flags) {
    const uint32_t blocking = QC_RECEIPT_COPY | QC_MAIL_CLASS | QC_HELD | QC_NO_RECORD | QC_BUNDLE | QC_PACKET |
                              QC_TEMPORARY | QC_AFTER_RECEIPT | QC_AT_ONCE;
    if ((flags & blocking) || !n || !n->node_id() || n->send_kind() != NODE_KIND_MAIL || n->has_packing())
        return false;
    if ((n->passwords.flags & 1) || !n->passwords.texts[NODE_PASSWORD_SESSION].empty()) return false;
    std::optional<NodeMailSettings> m = n->send.mail_send();
    // Without mail settings the protocol counts as 0, which passes the test below.
    unsigned protocol = m ? m->style() : 0;
    return protocol != 2 && protocol != 3 && protocol != 4;
}

// The fixed part is followed by one byte for each part of the file, all zero at first. The bits
// here are numbered differently from MailShape::bits: 1 for receipt tracking and 2 for resend on
// time-out, so a shape with 0x60 becomes 3.
std::vector<uint8_t> destination_ref_body(uint32_t node_id, uint8_t bits, uint8_t hours, size_t parts) {
    std::vector<uint8_t> b(DestinationRefBody::FIXED + parts, 0);
    DestinationRefBody v{b.data()};
    v.set_node_id(node_id);
    v.set_bits(bits);
    v.set_receipt_hours(hours);
    return b;
}

// Rounds up without adding to size first, so a size near the 32-bit limit cannot overflow: 250
// bytes in parts of 100 give 2 + 1 = 3, and 200 bytes give 2. A part length of 0 means unsplit and
// counts as one part; an empty file with a part length gives 0.
size_t part_count(uint32_t size, uint32_t part_length) {
    if (part_length == 0) return 1;
    return size / part_length + (size % part_length ? 1 : 0);
}

// Call it with merge_lock held and drop the pointer before the table changes. The name sent is
// compared without regard to case, unlike the path, and each setting that shape_of collects must
// be equal, because one mail with one set of settings will serve all its destinations.
MergeCandidate* merge_find(const std::string& path, const std::string& send_name, const MailShape& s) {
    for (MergeCandidate& c : merge_table) {
        // Paths compare exactly: on this system "A.zip" and "a.zip" are two files.
        if (c.path != path || strcasecmp(c.send_name.c_str(), send_name.c_str()) != 0) continue;
        if (c.receipt_hours != s.hours || (c.bits & 0x7F) != s.bits || c.account_mask != s.mask ||
            c.part_length != s.part_length)
            continue;
        return &c;
    }
    return nullptr;
}

// Moves the candidate's file (its record and the records that belong to it, up to the next file) from
// its entry into a new multi-destination entry, leaving dead records behind.
QueueEntry* make_multi_entry(MergeCandidate* c) {
    // The new node below gets the sending settings the candidates share, but not the identity of
    // the first destination; that one is named by a reference record of its own.
    QueueEntry* old = c->entry;
    NodeRecord* first = old->node;
    QueueEntry* t = queue_entry_get(nullptr, 0);
    NodeRecord* n = queue_private_node_new();
    n->set_kinds(NODE_KIND_NONE, NODE_KIND_MAIL);
    n->set_tracks_receipts((c->bits & 0x40) != 0);
    n->set_resend_on_timeout((c->bits & 0x20) != 0);
    n->set_receipt_hours(c->receipt_hours);
    // Takes only the mail settings at the front of the send bytes, and only if the first node has
    // that many.
    if (first->send.bytes.size() >= NodeMailSettings::size)
        n->send.bytes.assign(first->send.bytes.begin(), first->send.bytes.begin() + NodeMailSettings::size);
    n->set_send_mark(first->send_mark());
    t->node = n;
    t->flags |= QE_SENDABLE;
    // t is just the template for the insert. It and its lock are freed by hand, its node is not
    // freed here, and the work goes on with the entry returned.
    QueueEntry* e = queue_entry_insert(t);
    delete t->append_lock;
    delete t;
    BufferedFile* to = file_open(queue_file_name(e->id, "tq").c_str(), "c+bCs");
    BufferedFile* from = open_tq(old, "+bCs");
    if (!to || !from) {
        if (to) file_close(to);
        close_unless_kept(old, from);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(*old->append_lock);
    uint32_t at = c->record_offset;
    bool first_record = true;
    // The file's record may stand at offset 0; a next offset of 0 ends the chain after it.
    while (first_record || at) {
        if (file_seek(from, at, 0) < 0) break;
        QueueRecord* r = queue_record_read(from);
        if (!r) break;
        // The next file record ends the group. In a chain of file A, action, file B, the first two
        // records move and B stays with the old entry.
        if (!first_record && r->type() == QREC_FILE_TO_SEND) {
            queue_record_free(r);
            break;
        }
        queue_record_append(&e->append_header, to, r->type(), r->body.data(), r->body.size(), false);
        // The candidate has to follow its record to the new .tq, since the old offset means
        // nothing there.
        if (first_record) c->record_offset = e->append_header.own();
        // Dead in the old chain: it keeps its link and carries nothing.
        r->header.set_type_length(QREC_DEAD, 0);
        queue_record_write_header(&r->header, from);
        // The old entry holds a copy of its last header in memory. If that very record has just
        // gone dead, the copy must say so too, or it would still describe a live record.
        if (old->append_header.own() == r->header.own()) old->append_header = r->header;
        // The link is read before the record is freed; the dead header still carries it.
        at = r->header.next();
        first_record = false;
        queue_record_free(r);
    }
    close_unless_kept(old, from);
    e->flags |= QE_MULTI;
    size_t parts = part_count(c->size, c->part_length);
    // The first destination had no reference while the file was its own, so it gets one here,
    // before merge_into appends the one for the destination that joins.
    std::vector<uint8_t> ref = destination_ref_body(first->node_id(), uint8_t((c->bits & 0x40 ? 1 : 0) | (c->bits & 0x20 ? 2 : 0)),
                                                    c->receipt_hours, parts);
    queue_record_append(&e->append_header, to, QREC_DESTINATION_REF, ref.data(), ref.size(), false);
    file_close(to);
    c->entry = e;
    return e;
}

// Adds one more destination to a queued file and returns the entry that now sends it, or null if
// the shared entry could not be made. The first merge builds that entry; later ones only append a
// reference. For three equal nodes the chain becomes the file, then references to the first,
// second and third.
QueueEntry* merge_into(MergeCandidate* c, QueueEntry* e) {
    // The same file queued again for the entry that already holds it adds nothing.
    if (c->entry == e) return e;
    if (!(c->bits & MERGED) && !make_multi_entry(c)) return nullptr;
    // Must be read after make_multi_entry, which points the candidate at the new entry.
    QueueEntry* m = c->entry;
    MailShape s = shape_of(e->node);
    std::vector<uint8_t> ref = destination_ref_body(e->node->node_id(), uint8_t((s.bits & 0x40 ? 1 : 0) | (s.bits & 0x20 ? 2 : 0)),
                                                    s.hours, part_count(c->size, c->part_length));
    queue_tq_append(m, QREC_DESTINATION_REF, ref.data(), ref.size());
    c->bits |= MERGED;
    // The mark only ever gets switched on: one destination that has it is enough for the shared
    // entry.
    if (e->node->send_mark()) m->node->set_send_mark(true);
    return m;
}

// An alias replaces the name outright; without one the last component of the path is sent.
std::string send_name_of(const std::string& path, const char* alias) {
    return alias ? std::string(alias) : std::string(path_base_name(path.c_str()));
}

struct Token {
    std::string text;
    uint32_t offset; // in the list
};

// Splits only under QC_LIST and only when there is a blank. Offsets count from the start of the
// string, so runs of blanks keep them right: "a.zip  b.zip" gives offsets 0 and 7. The caller's
// flags are changed for a single name, so later tests of QC_LIST see the outcome.
std::vector<Token> split_tokens(const char* paths, uint32_t* flags) {
    std::vector<Token> out;
    if (!(*flags & QC_LIST) || !strchr(paths, ' ')) {
        *flags &= ~QC_LIST; // a single name: no list patch
        out.push_back({paths, 0});
        return out;
    }
    for (const char* p = paths; *p;) {
        while (*p == ' ')
            p++;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ')
            p++;
        out.push_back({std::string(start, size_t(p - start)), uint32_t(start - paths)});
    }
    return out;
}

// Resolves the destination pointer by the kind flag, address first, then entry, then mail record;
// the pointer is cast without a check, so flag and type must agree. A mail record gets a newly
// inserted entry on every call.
QueueEntry* entry_for(const void* destination, uint32_t flags) {
    if (flags & QC_ADDRESS) {
        int mode = (flags & QC_MAIL_CLASS ? QUEUE_GET_MAIL_CLASS : 0) | (flags & QC_NO_ROUTE ? QUEUE_GET_NO_ROUTE : 0);
        return queue_entry_get(static_cast<const FtnAddress*>(destination), mode);
    }
    if (flags & QC_ENTRY) return static_cast<QueueEntry*>(const_cast<void*>(destination));
    if (flags & QC_MAIL_RECORD) {
        QueueEntry* t = queue_entry_get(nullptr, flags & QC_MAIL_CLASS ? QUEUE_GET_MAIL_CLASS : 0);
        t->node = node_from_mail_record(static_cast<const uint8_t*>(destination));
        QueueEntry* e = queue_entry_insert(t);
        delete t->append_lock;
        delete t;
        return e;
    }
    return nullptr;
}

} // namespace

void queue_merge_table_free() {
    // clear alone keeps the vector's capacity, so shrink_to_fit asks for the memory back as well.
    std::lock_guard<std::mutex> g(merge_lock);
    merge_table.clear();
    merge_table.shrink_to_fit();
}

size_t queue_merge_table_size() {
    std::lock_guard<std::mutex> g(merge_lock);
    return merge_table.size();
}

// Works name by name: find the files, get the entry at the first hit, open the .rq and .tq, then
// for each file either merge it or append its record, and count its use. Names that match nothing
// are skipped. A non-null result means that an entry was reached, not that every file was
// recorded.
QueueEntry* queue_files(const void* destination, const char* paths, const char* alias, uint32_t flags,
                        const char* list_file, uint32_t list_offset) {
    // Callers always name the kind of destination; without one nothing can be queued.
    if (!(flags & (QC_ADDRESS | QC_ENTRY | QC_MAIL_RECORD)) || !paths) return nullptr;
    std::vector<Token> tokens = split_tokens(paths, &flags);
    QueueEntry* e = nullptr;
    BufferedFile* tq = nullptr;
    uint32_t file_flags = queue_file_flags_for(flags);
    for (const Token& t : tokens) {
        std::string token = queue_bare_name_path(t.text.c_str());
        std::vector<FoundFile> files = find_files(token);
        if (files.empty()) continue;
        // The entry is fetched only once a file is found, so a call that matches nothing creates
        // none. All later names share it.
        if (!e) {
            e = entry_for(destination, flags);
            if (!e) return nullptr;
        }
        // Recursive, because queue_add_action_record takes the same lock again when the merged
        // entry is this one. It is held for one name at a time.
        std::lock_guard<std::recursive_mutex> g(*e->append_lock);
        // The receipt copy and its index record.
        BufferedFile* rq = nullptr;
        // Stays all zero for a new .rq, so the first append starts the chain there.
        QueueRecordHeader rq_last;
        if (flags & QC_RECEIPT_COPY) {
            rq = file_open(queue_file_name(e->id, "rq").c_str(), "e+bCs");
            if (rq && !e->index) {
                // The index record is created while the node counts as tracking receipts; the
                // node's own setting is put back straight afterwards.
                bool tracked = e->node->tracks_receipts();
                e->node->set_tracks_receipts(true);
                queue_idx_create(e);
                e->node->set_tracks_receipts(tracked);
                e->index->add_flags(QI_THIS_RUN | QI_NO_RECEIPT_WAIT);
                queue_idx_rewrite(e->index);
                if (flags & QC_MAIL_RECORD) {
                    queue_record_append(&rq_last, rq, QREC_MAIL_DESTINATION, destination, MailDestinationBody::FIXED,
                                        true);
                } else if (flags & QC_COPY_TQ) {
                    QueueRecord* chain = queue_chain_load(queue_file_name(e->id, "tq").c_str());
                    for (QueueRecord* r = chain; r; r = r->next) {
                        // Each record is written at the offset it has in the .tq, so the links
                        // between the headers hold in the copy as well. The last header copied
                        // becomes the one the next append continues from.
                        if (file_seek(rq, r->header.own(), 0) < 0) break;
                        file_write(r->header.bytes, 1, QUEUE_HEADER_SIZE, rq);
                        if (!r->body.empty()) file_write(r->body.data(), 1, r->body.size(), rq);
                        rq_last = r->header;
                    }
                    file_flush(rq);
                    // Flush first, then sync: the buffered bytes have to reach the system before
                    // they can be forced to disk.
                    file_sync(rq);
                    queue_chain_free(chain);
                }
            } else if (rq && !queue_chain_last_header(rq, &rq_last)) {
                file_close(rq);
                rq = nullptr;
            }
            // The caller asked for a copy that outlives a flush or a crash: without it the files are not
            // queued at all, so that the caller keeps them, rather than queued in a .tq that a flush drops.
            if (!rq) {
                log_write(LOG_ERROR, main_message(MSG_NO_RQ), static_cast<unsigned long>(e->id), t.text.c_str());
                continue;
            }
        }
        // Opened for the first name that needs it and reused for the following ones. If it fails,
        // the remaining names are not tried.
        if (!tq) {
            tq = open_tq(e, "e+bCs");
            if (!tq) {
                if (rq) file_close(rq);
                log_write(LOG_ERROR, main_message(MSG_NO_TQ), static_cast<unsigned long>(e->id));
                break;
            }
            if (flags & QC_MAIL_RECORD)
                queue_record_append(&e->append_header, tq, QREC_MAIL_DESTINATION, destination,
                                    MailDestinationBody::FIXED, false);
        }
        // A node that sends at once turns the caller's request into one. The change lasts for the
        // later names too, and since QC_AT_ONCE blocks merging, such files keep to their own
        // entry.
        if (e->node->send_at_once()) {
            flags |= QC_AT_ONCE;
            file_flags |= QF_AT_ONCE;
        }
        if (flags & QC_AT_ONCE) entry_at_once(e);
        if (!(flags & (QC_HELD | QC_NO_RECORD))) e->flags |= QE_SENDABLE;
        for (const FoundFile& f : files) {
            std::vector<uint8_t> body = queue_body_file_to_send(file_flags, f.dos_date, f.dos_time,
                                                                uint32_t(dos_to_time(f.dos_date, f.dos_time)),
                                                                f.size, f.path.c_str(), alias);
            bool merging = !(flags & QC_NO_RECORD) && may_merge(e->node, flags);
            if (merging) {
                std::lock_guard<std::mutex> m(merge_lock);
                MailShape s = shape_of(e->node);
                std::string name = send_name_of(f.path, alias);
                if (MergeCandidate* c = merge_find(f.path, name, s)) {
                    // Closed before merging because an action record may go to this same .tq
                    // through a handle of its own. Clearing the pointer keeps the closed handle
                    // from being used again.
                    close_unless_kept(e, tq);
                    tq = nullptr;
                    QueueEntry* into = merge_into(c, e);
                    if (into && (flags & QC_LIST) && list_file) {
                        // Three stretches as long as the name: the name, blanks, zero bytes. A
                        // five-letter name at offset 6 of a string that starts at 100 in the list
                        // gives 15 bytes for offset 106.
                        std::string patch = t.text + std::string(t.text.size(), ' ') + std::string(t.text.size(), '\0');
                        queue_add_action_record(into, QACTION_REPLACE, list_file, list_offset + t.offset, patch.data(),
                                                uint32_t(patch.size()));
                    }
                    // The multi-destination entry sends the file once for all: it keeps the one use count.
                    tq = open_tq(e, "e+bCs");
                    continue;
                }
            }
            if (!(flags & QC_NO_RECORD)) {
                if (!tq) tq = open_tq(e, "e+bCs");
                if (!tq) continue;
                // The durable copy first: a file is in the .tq only once its copy is safe.
                if (rq && !queue_record_append(&rq_last, rq, QREC_FILE_TO_SEND, body.data(), body.size(), true)) {
                    log_write(LOG_ERROR, main_message(MSG_NO_RQ), static_cast<unsigned long>(e->id), f.path.c_str());
                    continue;
                }
                if (!queue_record_append(&e->append_header, tq, QREC_FILE_TO_SEND, body.data(), body.size(), false))
                    continue;
                // Still true here means that no candidate matched, so this file becomes one for
                // the destinations that follow.
                if (merging) {
                    std::lock_guard<std::mutex> m(merge_lock);
                    MailShape s = shape_of(e->node);
                    MergeCandidate c;
                    c.size = f.size;
                    c.path = f.path;
                    c.send_name = send_name_of(f.path, alias);
                    c.bits = s.bits;
                    c.receipt_hours = s.hours;
                    c.account_mask = s.mask;
                    c.part_length = s.part_length;
                    c.entry = e;
                    // The append has just made this the header of the file record, so its own
                    // offset is where that record starts.
                    c.record_offset = e->append_header.own();
                    merge_table.push_back(c);
                }
                if (rq) {
                    // After sending, this action overwrites the first two body bytes of the .rq
                    // record, low byte first, with the low 16 file flags plus QF_SENT. File flags
                    // 0x20100 give QF_SENT and 0x01; the bit above 16 is not part of the mark.
                    uint16_t mark = uint16_t(file_flags | QF_SENT);
                    uint8_t data[2] = {uint8_t(mark), uint8_t(mark >> 8)};
                    std::vector<uint8_t> a = queue_body_action(QACTION_WRITE, rq_last.own() + QUEUE_HEADER_SIZE,
                                                               queue_file_name(e->id, "rq").c_str(), data, 2);
                    queue_record_append(&e->append_header, tq, QREC_ACTION, a.data(), a.size(), false);
                }
            }
            // Neither our temporary file nor one refreshed before sending: another program's, which
            // may still be written to after this scan.
            bool foreign = !(flags & (QC_TEMPORARY | QC_REFRESH));
            // Deleting wins over cutting when the caller gives both flags.
            action_list_add(f.path.c_str(), flags & QC_DELETE ? USE_DELETE : flags & QC_TRUNCATE ? USE_TRUNCATE : USE_ATTACH,
                            foreign);
            if (flags & QC_TEMPORARY) rescan_list_add(f.path.c_str());
            if (e->index) {
                // Counted for each file and written out at once, so the index on disk keeps step
                // with memory.
                e->index->set_queued(uint32_t(e->index->queued() + 1));
                if (flags & QC_MAIL_CLASS) e->index->add_flags(QI_MAIL_CLASS);
                queue_idx_rewrite(e->index);
            }
        }
        if (rq) file_close(rq);
        if ((flags & QC_LIST) && list_file && tq && !(flags & QC_NO_RECORD)) {
            // The name as queued, then its blanks: a list rewritten by its owner meanwhile is left alone.
            std::string patch = t.text + std::string(t.text.size(), ' ') + std::string(t.text.size(), '\0');
            std::vector<uint8_t> a =
                queue_body_action(QACTION_REPLACE, list_offset + t.offset, list_file, patch.data(), uint32_t(patch.size()));
            queue_record_append(&e->append_header, tq, QREC_ACTION, a.data(), a.size(), false);
        }
    }
    if (e && tq) {
        // Under QC_KEEP_TQ_OPEN the entry takes over the handle, and later appends find it through
        // open_tq. Otherwise the entry's pointer is cleared before the close, so it never refers
        // to a closed file.
        if ((flags & QC_KEEP_TQ_OPEN) && !(flags & QC_NO_RECORD)) {
            e->kept_tq = tq;
            e->flags |= QE_TQ_OPEN;
        } else {
            if (tq == e->kept_tq) e->kept_tq = nullptr;
            file_close(tq);
            e->flags &= ~QE_TQ_OPEN;
        }
    }
    return (flags & QC_NO_RECORD) ? nullptr : e;
}

void queue_add_action_record(QueueEntry* e, uint8_t action, const char* path, uint32_t offset, const void* data,
                             uint32_t length) {
    std::lock_guard<std::recursive_mutex> g(*e->append_lock);
    BufferedFile* f = open_tq(e, "+bCs");
    if (!f) {
        log_write(LOG_ERROR, main_message(MSG_NO_TQ), static_cast<unsigned long>(e->id));
        return;
    }
    char expanded[1024];
    snprintf(expanded, sizeof expanded, "%s", path);
    expand_path(expanded, sizeof expanded);
    std::vector<uint8_t> b = queue_body_action(action, offset, expanded, data, length);
    queue_record_append(&e->append_header, f, QREC_ACTION, b.data(), b.size(), false);
    // A kept .tq stays open after the append unless the action carries QACTION_CLOSE_TQ; a handle
    // opened just for this call is closed either way.
    if (f != e->kept_tq)
        file_close(f);
    else if (action & QACTION_CLOSE_TQ)
        queue_entry_close_tq(e);
}

// Walks the chain from offset 0 and compares expanded paths, the form in which find_files hands
// them to the record.
int queue_file_at_once(QueueEntry* e, const char* path) {
    char expanded[1024];
    snprintf(expanded, sizeof expanded, "%s", path);
    expand_path(expanded, sizeof expanded);
    std::lock_guard<std::recursive_mutex> g(*e->append_lock);
    BufferedFile* f = open_tq(e, "+bCs");
    if (!f) return 0;
    int found = 0;
    int64_t at = 0;
    // The count bounds the walk at 100000 records, whatever the links say.
    for (int guard = 0; !found && guard < 100000; guard++) {
        if (file_seek(f, at, 0) < 0) break;
        QueueRecord* r = queue_record_read(f);
        if (!r) break;
        if (r->type() == QREC_FILE_TO_SEND && r->path && strcmp(r->path, expanded) == 0) {
            found = 1;
            // A record that already has the flag counts as found without being written. Otherwise
            // the result of the rewrite decides, and a 0 lets the search go on to the next record.
            if (!(r->file_flags() & QF_AT_ONCE)) {
                r->set_file_flags(r->file_flags() | QF_AT_ONCE);
                found = queue_record_rewrite(r, f);
            }
        }
        uint32_t next = r->header.next();
        // A chain only leads forward; anything else is its end.
        bool more = next > r->header.own();
        queue_record_free(r);
        if (!more) break;
        at = next;
    }
    if (f != e->kept_tq) file_close(f);
    if (found) entry_at_once(e);
    return found;
}

// Leading blanks are dropped before the text is stored.
void queue_add_text_record(QueueEntry* e, const char* text) {
    std::vector<uint8_t> b = queue_body_text(skip_space(text));
    queue_tq_append(e, QREC_TEXT, b.data(), b.size());
}

// Makes a new entry whose .tq starts with the destination record, so the address is on disk before
// any file is queued.
QueueEntry* queue_entry_for_mail_address(const uint8_t* record) {
    QueueEntry* t = queue_entry_get(nullptr, 0);
    t->node = node_from_mail_record(record);
    QueueEntry* e = queue_entry_insert(t);
    delete t->append_lock;
    delete t;
    queue_tq_append(e, QREC_MAIL_DESTINATION, record, MailDestinationBody::FIXED);
    return e;
}

QueueEntry* queue_entry_for_news(GatewayEntry* gateway_entry) {
    QueueEntry* t = queue_entry_get(nullptr, 0);
    {
        // The area's lock covers only the building of the node; the insert runs without it.
        std::lock_guard<CriticalSection> g(gateway_entry->lock);
        t->node = node_for_news_area(gateway_entry);
    }
    // Cleared before the insert, so the entry never appears in the queue with the setting still
    // on.
    t->node->set_news_or_paused(0);
    QueueEntry* e = queue_entry_insert(t);
    delete t->append_lock;
    delete t;
    return e;
}
