// The received-file dispatcher, the fetch passes of receive_files, and the receipt reports a node
// sends back.
#include "mailer/queue/received.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/stats.h"
#include "core/crypto/cipher.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/wildcard.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/records.h"

#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Receives files from other nodes and applies the receipts they send back. receive_files calls a
// transport's fetch callback in phases, so that manifests are known before the data files they
// announce are checked, and passes each kept data file to handle_received_file, which drops
// duplicates and hands the rest to the hooks. Receipts run the other way: receipt_report_read
// feeds lines to receipt_apply_line, which picks the queue.idx record and lets apply_to_rq or
// apply_to_destination mark the .rq chain. Those two change the index record in memory; the caller
// writes it back after they succeed.
ReceivedHooks current_hooks() {
    return queue_hooks().received;
}

// MailerKind 13 is the mailer that keeps its packets and TIC files in directories of its own.
bool winserver_mailer() {
    return g_config.mailer_kind() == 13;
}

// The match is by address, so the pointer has to be an element of g_nodes.nodes; a copy of a
// record, however equal, gives -1.
int node_index(const NodeRecord* node) {
    for (size_t i = 0; i < g_nodes.nodes.size(); i++)
        if (&g_nodes.nodes[i] == node) return int(i);
    return -1;
}

bool is_packet_name(const char* name) {
    return wildcard_match(name, "*.PKT") || wildcard_match(name, "*.P2K");
}

// Moves a file into a directory under its own name; an existing file of that name is never
// replaced (the file stays where it is).
void move_into(const std::string& path, const char* directory) {
    // Nothing is put between the two parts, so the directory has to end in its separator: "/in/"
    // and "a.pkt" give "/in/a.pkt".
    std::string target = std::string(directory) + path_base_name(path.c_str());
    file_rename(path.c_str(), target.c_str());
}

} // namespace

// Both marks are needed before a message is dropped: the subject must begin with the notice's 21
// characters and the text with its 13, each without regard to case. A letter that merely quotes
// the subject stays.
int filter_files_sent_notice(FtnMessage* m) {
    std::string subject = m->header.subject();
    if (strncasecmp(subject.c_str(), "Fido2Int - Files sent", 21) || m->text_length < 13) return 0;
    char first[15] = {};
    if (file_seek(m->file, m->text_start, SEEK_SET) < 0) return 0;
    size_t n = file_read(first, 1, 14, m->file);
    // At most 14 bytes were read into 15, so the terminator fits after a full read as well as a
    // short one.
    first[n] = 0;
    if (strncasecmp(first, "--- Fido2Int ", 13)) return 0;
    log_write(LOG_STEP, "%s", main_message(234));
    return 1;
}

// With the mailer that keeps its own directories even a protected node's files land in the plain
// inbound first; handle_received_file moves the packets and bundles on once it is done with them.
const char* received_destination(const NodeRecord* node) {
    if (node && node->is_protected() && !winserver_mailer()) return g_config.secure_inbound_dir();
    return g_config.inbound_dir();
}

namespace {

// The duplicate list's key: the MD5 of the data alone, whichever transport brought the file.
const uint8_t* content_digest(TransferContext* c) {
    if (c->content_md5_known) return c->content_md5;
    // The transport's sum starts with the session password when there is one, so the same file
    // would get another digest under each password. Without a password that sum already covers the
    // data alone and the file need not be read again.
    if (c->md5_password.empty()) return c->md5;
    Md5Context md5;
    md5_init(&md5);
    if (BufferedFile* f = file_open(c->path.c_str(), "rbCs")) {
        uint8_t buffer[8192];
        size_t n;
        while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
            md5_update(&md5, buffer, n);
        file_close(f);
    }
    md5_final(c->content_md5, &md5);
    // handle_received_file asks twice, for the test and for the record; the second answer comes
    // from the context, so it does not depend on what the hooks did to the file in between.
    c->content_md5_known = true;
    return c->content_md5;
}

} // namespace

// A duplicate is deleted before anything is handed on. The moves come last because the hooks and
// the packet scan are given c->path.
int handle_received_file(TransferContext* c, int flags) {
    ReceivedHooks h = current_hooks();
    if (h.files_arrived) h.files_arrived();
    uint32_t node_id = c->node ? c->node->node_id() : 0;
    const char* name = c->name.c_str();
    bool dupe_test = g_config.dupe_check() && !(flags & RECEIVED_NO_DUPE_TEST);
    if (dupe_test && dupe_check(c->crc, content_digest(c), name, node_id)) {
        log_write(LOG_FILES, main_message(235), name);
        file_delete(c->path.c_str());
        return 0;
    }
    // Only mail bundles are unpacked: an archive that a file echo distributes stays as it came.
    if ((flags & RECEIVED_UNPACK_AND_COUNT) && c->node && c->node->unpack_received() &&
        is_arcmail_bundle_name(name) && h.archive_type && h.archive_unpack) {
        int type = h.archive_type(c->path.c_str());
        if (type >= 1 && type <= 10)
            h.archive_unpack(c->path.c_str(), type, received_destination(c->node), c->node);
    }
    if (is_packet_name(name)) {
        int requests = g_config.file_requests_on();
        int tavfix = g_config.tavfix_on();
        if ((requests || tavfix) && h.scan_packet)
            h.scan_packet(c->path.c_str(), (c->flags & TC_ANSWER_REQUESTS) ? c->node : nullptr, c->node,
                          requests, tavfix);
        if (flags & RECEIVED_FILTER_NOTICES)
            pkt_scan_messages(
                c->path.c_str(),
                [](FtnMessage* m, const FtnAddress*, void*) { return filter_files_sent_notice(m); }, 0,
                nullptr);
    }
    if (wildcard_match(name, "*.REQ") && g_config.file_requests_on() && h.answer_request)
        h.answer_request(c->path.c_str(), c->node);
    if (flags & RECEIVED_UNPACK_AND_COUNT)
        stats_received(c->size, c->node && !c->node->temporary() ? node_index(c->node) : -1);
    // The record goes in once the file has been handed on: a file lost in a crash before this point
    // is taken again when it is sent again.
    if (dupe_test) dupe_record_append(c->crc, content_digest(c), name, node_id);
    if (winserver_mailer()) {
        const char* inbound = g_config.inbound_dir();
        const char* secure = g_config.secure_inbound_dir();
        // When both directories are the same, ignoring case, there is nothing to move. With secure
        // equal to inbound a packet falls to the second test and fails it, since its name is not a
        // *.TIC.
        if (strcasecmp(secure, inbound) && (is_packet_name(name) || is_arcmail_bundle_name(name)))
            move_into(c->path, secure);
        else if (strcasecmp(g_config.tic_dir(), inbound) && wildcard_match(name, "*.TIC"))
            move_into(c->path, g_config.tic_dir());
    }
    return 1;
}

// One context serves the whole run: the node and session password stay, the per-file fields are
// reset before every fetch. The result counts files given to the dispatcher, including one it then
// deletes as a duplicate.
int receive_files(NodeRecord* node, void* transport, void* argument, ReceiveFetch fetch, ReceiveAfter after) {
    TransferContext c;
    c.node = node;
    // The sums start with the session password, as the sender's do.
    if (node && node->node_id() && node->loaded(SUB_PASSWORD))
        c.md5_password = node->passwords.texts[NODE_PASSWORD_SESSION];
    int accepted = 0;
    const char* directory = received_destination(node);
    char label[FTN_ADDRESS_TEXT];
    // The order matters: manifest_check_file in phase 2 depends on the records that phase 0 has
    // read.
    for (int phase = 0; phase < 3; phase++) {
        if (phase == 0 && (!node || node->receipt_mode() == 0)) continue;
        if (phase == 1 && (!node || !node->tracks_receipts())) continue;
        for (;;) {
            c.name.clear();
            c.path.clear();
            c.transport_id.clear();
            c.size = 0;
            c.crc = 0xFFFFFFFFu;
            memset(c.md5, 0, sizeof c.md5);
            // Left set, this would make content_digest answer for the new file with the previous
            // one's digest.
            c.content_md5_known = false;
            StreamCipher cipher;
            bool ciphered = phase == 2 && node_file_cipher(node, &cipher);
            int got = fetch(phase, directory, &c, transport, ciphered ? &cipher : nullptr, argument);
            // Freed before the result is looked at, so the last fetch, which brings nothing,
            // releases its cipher too.
            if (ciphered) cipher_free(&cipher);
            if (got == 0) break;
            yield_sleep(1, 2);
            if (phase == 0) {
                manifest_file_read(c.path.c_str(), node ? node->node_id() : 0);
            } else if (phase == 1) {
                receipt_report_read(c.path.c_str(), node);
            } else {
                bool keep = true;
                // For a node that wants receipts the manifest check alone decides, even after a
                // negative fetch: a file whose CRC differs from the announced one fails there, and
                // one that no manifest names is kept. Other nodes have no such check, so a
                // negative fetch means deletion.
                if (node && node->receipt_mode() != 0)
                    keep = manifest_check_file(&c) == 1;
                else if (got < 0)
                    keep = false;
                if (!keep) {
                    if (!c.path.empty()) file_delete(c.path.c_str());
                } else {
                    const char* who = node && !node->addresses.empty()
                                          ? format_address(label, &node->addresses[0])
                                      : node ? node->name.c_str()
                                             : "";
                    char size[24];
                    snprintf(size, sizeof size, "%lu", static_cast<unsigned long>(c.size));
                    log_write(LOG_FILES, main_message(32), who, c.name.c_str(), size);
                    accepted++;
                    handle_received_file(&c, RECEIVED_UNPACK_AND_COUNT);
                }
            }
            // Called after a positive fetch in any phase, whether or not the file was kept, and
            // never for a negative one.
            if (got > 0 && after) after(argument, &c);
        }
    }
    manifest_merge_current();
    return accepted;
}

// A file without the heading is closed and left in place. A real report is deleted after one
// reading, whatever its lines achieved, and the end line may be missing, since the loop also stops
// at the end of the file.
int receipt_report_read(const char* path, NodeRecord* node) {
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    char line[512];
    if (!file_read_line(line, f) || strncmp(line, "Qorv receipt", 12)) {
        file_close(f);
        return 0;
    }
    while (file_read_line(line, f)) {
        size_t n = strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = 0;
        if (!strncasecmp(line, "end", 3)) break;
        // receipt_line_parse knows more styles, but in a report just the id= lines are applied.
        if (!strncasecmp(line, "id=", 3)) receipt_apply_line(line, node);
    }
    file_close(f);
    file_delete(path);
    return 1;
}

namespace {

// Marks the sent-file record of the receipt in the .rq; 1 applied.
int apply_to_rq(QueueIndexRecord* index, const ReceiptLine& r) {
    std::string rq_name = queue_file_name(index->id(), "rq");
    BufferedFile* rq = file_open(rq_name.c_str(), "+bCs");
    if (!rq) return 0;
    QueueRecord* chain = queue_chain_load(rq_name.c_str());
    int applied = 0;
    bool positive = r.status == RECEIPT_POSITIVE;
    for (QueueRecord* rec = chain; rec && !applied; rec = rec->next) {
        if (rec->type() != QREC_SENT_FILE) continue;
        uint32_t part = r.part;
        bool match = rec->file_id() == r.file_id;
        // An Allfix receipt can carry the part as an offset on the file id: for file id 0xBEEF a
        // receipt naming 0xBEF1 matches at k = 2 and speaks for part 2.
        if (!match && r.style == RECEIPT_ALLFIX)
            for (uint32_t k = 0; k <= rec->part_count() && !match; k++)
                if (rec->file_id() + k == r.file_id) {
                    match = true;
                    part = k;
                }
        if (!match) continue;
        uint32_t file_flags = rec->file_flags();
        // A Trans- line names the file only: a copy already confirmed leaves it to an older one.
        if (r.style == RECEIPT_TRANS && (file_flags & QF_CLOSED)) continue;
        bool whole_style = r.style != RECEIPT_ALLFIX;
        if (rec->part_count() > 1 && rec->part_status) {
            for (size_t k = 0; k < rec->part_status_count; k++) {
                // Receipts number parts from 1, part_status from 0: part 3 touches part_status[2]
                // alone. Part 0 outside the Allfix style stands for the whole file and touches
                // them all.
                if (!(part == 0 && whole_style) && k + 1 != part) continue;
                if (positive)
                    rec->part_status[k] = uint8_t((rec->part_status[k] | PART_CONFIRMED) & ~PART_RESEND);
                else
                    rec->part_status[k] |= PART_RESEND;
            }
            bool all = true;
            for (size_t k = 0; k < rec->part_status_count; k++)
                all = all && (rec->part_status[k] & PART_CONFIRMED);
            if (!positive) {
                rec->set_file_flags(file_flags | QF_RESEND);
                index->add_flags(QI_RESEND);
            } else if (all && !(file_flags & QF_CLOSED)) {
                rec->set_file_flags((file_flags | QF_CLOSED) & ~QF_RESEND);
                index->set_confirmed(uint32_t(index->confirmed() + 1));
            }
        } else if (positive) {
            if (!(file_flags & QF_CLOSED)) {
                rec->set_file_flags((file_flags | QF_CLOSED) & ~QF_RESEND);
                index->set_confirmed(uint32_t(index->confirmed() + 1));
            }
        } else if (!(file_flags & QF_RESEND)) {
            rec->set_file_flags(file_flags | QF_RESEND);
            index->add_flags(QI_RESEND);
            index->set_deadline(0);
        }
        // The .rq reaches the disk before the caller rewrites queue.idx, and a failed write or
        // sync counts as not applied.
        applied = queue_record_rewrite(rec, rq) && file_sync(rq) == 0;
    }
    queue_chain_free(chain);
    file_close(rq);
    return applied;
}

} // namespace

namespace {

// A receipt for a file of a multi-destination entry: it confirms (or asks again for) the part of the
// reference of the node that sent it, and the file closes once every reference has every part
// confirmed. 1 when the entry holds the file and a reference of the node, else 0.
int apply_to_destination(QueueIndexRecord* index, const ReceiptLine& r, uint32_t node_id) {
    std::string rq_name = queue_file_name(index->id(), "rq");
    BufferedFile* rq = file_open(rq_name.c_str(), "+bCs");
    if (!rq) return 0;
    QueueRecord* chain = queue_chain_load(rq_name.c_str());
    QueueRecord* file = nullptr;
    QueueRecord* own = nullptr;
    std::vector<QueueRecord*> refs;
    for (QueueRecord* rec = chain; rec; rec = rec->next) {
        if (rec->type() == QREC_SENT_FILE) {
            if (file) break; // the references of the matching file end at the next file
            if (rec->file_id() == r.file_id && !(r.style == RECEIPT_TRANS && (rec->file_flags() & QF_CLOSED)))
                file = rec;
            continue;
        }
        if (file && rec->type() == QREC_DESTINATION_REF) {
            refs.push_back(rec);
            if (rec->ref_node_id() == node_id) own = rec;
        }
    }
    int applied = 0;
    if (file && own && own->part_status_count) {
        bool positive = r.status == RECEIPT_POSITIVE;
        for (size_t k = 0; k < own->part_status_count; k++) {
            if (r.part && k + 1 != r.part) continue;
            if (positive)
                own->part_status[k] = uint8_t((own->part_status[k] | PART_CONFIRMED) & ~PART_RESEND);
            else
                own->part_status[k] |= PART_RESEND;
        }
        uint32_t flags = file->file_flags();
        // Every reference counts, not just the sender's: with two nodes and two parts all four
        // marks must be confirmed, so the first node's receipt leaves the file open.
        bool all = true;
        for (QueueRecord* ref : refs)
            for (size_t k = 0; k < ref->part_status_count; k++)
                all = all && (ref->part_status[k] & PART_CONFIRMED);
        if (!positive) {
            file->set_file_flags(flags | QF_RESEND);
            index->add_flags(QI_RESEND);
            index->set_deadline(0);
        } else if (all && !(flags & QF_CLOSED)) {
            file->set_file_flags((flags | QF_CLOSED) & ~QF_RESEND);
            index->set_confirmed(uint32_t(index->confirmed() + 1));
        }
        applied = queue_record_rewrite(own, rq) && queue_record_rewrite(file, rq) && file_sync(rq) == 0;
    }
    queue_chain_free(chain);
    file_close(rq);
    return applied;
}

} // namespace

// Tries records from the newest back. The mark ends as '+' when one was updated, '?' when a
// candidate was found but not updated, and '-' when the line was matched to none.
int receipt_apply_line(const char* line, NodeRecord* node) {
    ReceiptLine r;
    if (!receipt_line_parse(line, &r)) {
        log_write(LOG_ERROR, main_message(225), line);
        return 0;
    }
    uint32_t node_id = node ? node->node_id() : 0;
    std::vector<QueueIndexRecord> records;
    queue_idx_read_all(&records);
    char mark = '-';
    // A Trans- line names no queue id: only the newest unconfirmed record of the node that holds the
    // file is confirmed, so a file sent every week never confirms an older copy.
    for (size_t i = records.size(); i-- > 0;) {
        QueueIndexRecord& x = records[i];
        if (x.flags() & (QI_FINISHED | QI_DEAD)) continue;
        if (r.has_queue_id && x.id() != r.queue_id) continue;
        if (x.flags() & QI_MULTI) {
            // An entry for several destinations: the receipt speaks for its sender's reference only.
            if (!node_id) {
                log_write(LOG_ERROR, "%s", main_message(226));
                log_write(LOG_ERROR, "%s", main_message(227));
                mark = '?';
                break;
            }
            if (apply_to_destination(&x, r, node_id)) {
                mark = '+';
                queue_idx_rewrite(&x);
                break;
            }
            // A queue id names one entry, so the search ends here; a Trans- line goes on to older
            // entries.
            if (r.has_queue_id) {
                mark = '?';
                break;
            }
            continue;
        }
        // Only the entry's own node can confirm it. The '?' is set before the attempt and stays if
        // no older entry takes the receipt.
        if (x.node_id() != node_id) continue;
        mark = '?';
        if (apply_to_rq(&x, r)) {
            mark = '+';
            queue_idx_rewrite(&x);
            break;
        }
        if (r.has_queue_id) break;
    }
    std::string id(line);
    log_write(LOG_RECEIPT, "%s %s (%c)", main_message(232), id.c_str(), mark);
    if (mark == '?')
        log_write(LOG_DETAIL, "%s %s", main_message(228),
                  main_message(r.status == RECEIPT_POSITIVE   ? 229
                               : r.status == RECEIPT_NEGATIVE ? 230
                                                              : 231));
    if (mark != '+') {
        log_write(LOG_DETAIL, "%s", main_message(233));
        return r.mark_m ? 1 : 0;
    }
    return 0;
}
