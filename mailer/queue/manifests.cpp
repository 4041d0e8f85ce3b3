// Manifest records, the name table of this run's manifests, the check of received files and the
// receipt reports they answer with.
#include "mailer/queue/manifests.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"
#include "mailer/queue/usecount.h"
#include "mailer/queue/index.h"
#include "core/os/util.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// The record files, the name table and the reports of this process, one caller at a time.
std::recursive_mutex manifest_mutex;
// Received name and transfer id of each file the manifests of this run announced.
std::vector<std::pair<std::string, std::string>> name_table;

std::string current_path() {
    return queue_dir_path("curmnfst.q");
}
std::string old_path() {
    return queue_dir_path("manifest.q");
}

// Reads the whole file into out. out is emptied first, so a failed open leaves it empty; an
// existing empty file also gives an empty out but returns true.
bool read_path(const std::string& path, std::vector<uint8_t>* out) {
    out->clear();
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return false;
    uint8_t buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    file_close(f);
    return true;
}

// The whole records of a file as an image (a torn tail dropped).
std::vector<uint8_t> whole_records(const std::string& path, bool* readable) {
    // An unreadable file and a file without records both yield an empty image, so callers that
    // must tell them apart look at *readable, as manifest_merge_current does.
    std::vector<uint8_t> data;
    *readable = read_path(path, &data);
    size_t whole = 0;
    manifest_records_parse(data.data(), data.size(), &whole);
    data.resize(whole);
    return data;
}

// A text shorter than the prefix does not match, because the comparison stops at its NUL.
bool starts_nocase(const char* text, const char* prefix) {
    return !strncasecmp(text, prefix, strlen(prefix));
}

// Strips a run of CR and LF in any mix, so lines ending in LF or CR LF give the same names, CRCs
// and ids.
void trim_line_end(char* line) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = 0;
}

// Appends a whole record at the end of the whole ones of "curmnfst.q" and syncs it.
int append_current(const ManifestRecord& r) {
    BufferedFile* f = file_open(current_path().c_str(), "e+Cs");
    if (!f) return 0;
    std::vector<uint8_t> data;
    uint8_t buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    size_t whole = 0;
    manifest_records_parse(data.data(), data.size(), &whole);
    // Records have no separator; the parser finds the next one purely from the lengths. Bytes of a
    // half-written record left in place would be taken as the head of the new one, so they are cut
    // off before appending.
    if (whole != data.size()) file_truncate(f, int64_t(whole));
    std::vector<uint8_t> image = manifest_record_image(r);
    // The reads left the position at the old end of the file, which may lie behind the cut, so the
    // write position is set explicitly.
    file_seek(f, int64_t(whole), SEEK_SET);
    bool ok = file_write(image.data(), 1, image.size(), f) == image.size();
    // The call stands before "&& ok" so that the sync and the close below run even after a failed
    // write; the result is 1 when write, sync and close all succeeded.
    ok = file_sync(f) == 0 && ok;
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}

// An all-zero digest means "unknown" in a record, so check_in skips the MD5 comparison for it
// instead of reporting a mismatch.
bool digest_zero(const uint8_t* md5) {
    for (int i = 0; i < 16; i++)
        if (md5[i]) return false;
    return true;
}

// Searches one record file for the key; marks the first usable record delivered in place.
// status as manifest_check_file step 3 (3 = nothing found so far).
void check_in(const std::string& path, const TransferContext* c, const std::string& key, bool use_md5,
              int* status, bool* delivered_met) {
    // Opened for update, since a match is marked in the same file. A file that cannot be opened
    // leaves *status as it was, so the result of a file searched earlier stands.
    BufferedFile* f = file_open(path.c_str(), "+Cs");
    if (!f) return;
    std::vector<uint8_t> data;
    uint8_t buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    // Files from a sender without a node record are looked up under node id 0.
    uint32_t node_id = c->node ? c->node->node_id() : 0;
    for (ManifestRecord& r : manifest_records_parse(data.data(), data.size(), nullptr)) {
        if (r.node_id() != node_id || r.id != key) continue;
        // The key may stand in several records, so a mismatch does not end the search; a later
        // record can still match. Once a delivered match was met, a mismatch no longer replaces
        // status 2, and delivered_met carries that rule over from the current file to the old one.
        if (r.crc() != c->crc) {
            if (!*delivered_met) *status = 1;
            continue;
        }
        if (use_md5 && !digest_zero(r.md5()) && memcmp(r.md5(), c->md5, 16)) {
            if (!*delivered_met) *status = 4;
            continue;
        }
        // Remembered but not final: a further matching record that is still undelivered turns the
        // status to 0 and is used up by this file.
        if (r.delivered()) {
            *status = 2;
            *delivered_met = true;
            continue;
        }
        r.set_delivered(1);
        // The parser's offsets count from the start of the file, as the whole file was read. Just
        // the flags byte is rewritten: for a record at offset 50 that is byte 50 + 29 = 79. No
        // length changes, so the records behind it stay where they are.
        file_seek(f, r.offset + int64_t(ManifestRecord::flags_at), SEEK_SET);
        file_write(r.bytes + ManifestRecord::flags_at, 1, 1, f);
        file_sync(f);
        *status = 0;
        break;
    }
    file_close(f);
}

} // namespace

// The length byte is taken from the id itself and not from the stored field, so a record built in
// memory needs no length set. The id must have at most 255 bytes to fit that byte;
// manifest_file_read cuts it to this.
std::vector<uint8_t> manifest_record_image(const ManifestRecord& r) {
    std::vector<uint8_t> out(r.bytes, r.bytes + MANIFEST_RECORD_HEAD);
    out[ManifestRecord::id_length_at] = uint8_t(r.id.size());
    out.insert(out.end(), r.id.begin(), r.id.end());
    return out;
}

std::vector<ManifestRecord> manifest_records_parse(const uint8_t* data, size_t size, size_t* whole) {
    std::vector<ManifestRecord> out;
    size_t at = 0;
    // at never passes size, so the unsigned subtraction cannot wrap. With 60 bytes and a first id
    // of 10 characters, the first record takes 30 + 10 = 40 bytes; the 20 left are less than a
    // head, so the loop ends with one record and *whole = 40.
    while (size - at >= MANIFEST_RECORD_HEAD) {
        ManifestRecord r;
        memcpy(r.bytes, data + at, MANIFEST_RECORD_HEAD);
        size_t length = r.id_length();
        if (size - at - MANIFEST_RECORD_HEAD < length) break; // the id was cut off
        r.id.assign(reinterpret_cast<const char*>(data + at + MANIFEST_RECORD_HEAD), length);
        // Kept so that check_in can patch the record in its file.
        r.offset = int64_t(at);
        out.push_back(std::move(r));
        at += MANIFEST_RECORD_HEAD + length;
    }
    if (whole) *whole = at;
    return out;
}

// The password goes in before any data, so the resulting digest differs from the plain MD5 of the
// file. Without a password both are the same.
void transfer_md5_start(const TransferContext* c, Md5Context* md5) {
    md5_init(md5);
    if (!c->md5_password.empty()) md5_update(md5, c->md5_password.data(), c->md5_password.size());
}

// For queue id 0x12, file id 0xABCD and system id "sys" the result is "000000120000ABCD-sys". The
// fixed width matters: receipt_line_parse splits the first 16 digits into 8 and 8 without a
// separator. A null system id leaves the text ending in "-".
std::string transfer_id_make(uint32_t queue_id, uint32_t file_id, const char* system_id) {
    char text[32];
    snprintf(text, sizeof text, "%08lX%08lX-", static_cast<unsigned long>(queue_id),
             static_cast<unsigned long>(file_id));
    return std::string(text) + (system_id ? system_id : "");
}

namespace {

// Content CRC-32 register and plain MD5 of a file; false when it cannot be read whole.
bool file_hashes(const char* path, uint32_t* crc, uint8_t md5[16]) {
    BufferedFile* f = file_open(path, "rCss");
    if (!f) return false;
    Md5Context m;
    md5_init(&m);
    // The register starts at all ones and is not inverted at the end, the form
    // TransferContext::crc has too; an inverted value would never match on the receiving side.
    uint32_t c = 0xFFFFFFFFu;
    std::vector<uint8_t> block(8192);
    size_t got;
    int64_t total = 0;
    while ((got = file_read(block.data(), 1, block.size(), f)) > 0) {
        c = crc32_update(block.data(), got, c);
        md5_update(&m, block.data(), got);
        total += int64_t(got);
    }
    // A read error ends the loop just like the end of the file, so the bytes read are compared
    // with the file size to tell the two apart.
    bool ok = total == file_size(f);
    file_close(f);
    md5_final(md5, &m);
    *crc = c;
    return ok;
}

} // namespace

void manifest_write(QueueEntry* e) {
    // The files are taken from the chain loaded in the index record, so the chain must be loaded
    // before this call.
    if (!e || !e->index) return;
    char name[32];
    snprintf(name, sizeof name, "%lx.mft", static_cast<unsigned long>(e->id));
    std::string path = std::string(g_config.temp_dir()) + name;
    const char* system_id = g_config.accounts.empty() ? "" : g_config.accounts[0].from_user();
    std::vector<ManifestLine> lines;
    BufferedFile* tq = nullptr;
    for (QueueRecord* r = e->index->chain; r; r = r->next) {
        uint32_t flags = r->file_flags();
        if (r->type() == QREC_SENT_FILE) {
            // Control records are left out because a manifest put into the chain below carries
            // QF_CONTROL itself and must not list itself on a later call.
            if ((flags & QF_MAIL_PACKET) || (flags & QF_CONTROL)) continue;
            // A file already sent is listed again when a resend was asked for.
            if ((flags & QF_SENT) && !(flags & QF_RESEND)) continue;
            if (flags & QF_CLOSED) continue;
            const char* n = r->send_name ? r->send_name : "";
            lines.push_back({n, r->sent_crc(), transfer_id_make(e->id, r->file_id(), system_id)});
        } else if (r->type() == QREC_FILE_TO_SEND && r->path) {
            if (flags & (QF_MAIL_PACKET | QF_SENT | QF_CONTROL)) continue;
            // Hashing reads the whole file, so the result goes into the record body and QF_HASHES
            // marks it as known; a later call then uses the stored CRC.
            if (!(flags & QF_HASHES)) {
                uint32_t crc;
                uint8_t md5[16];
                if (!file_hashes(r->path, &crc, md5)) continue; // gone: the send reports it
                r->set_u32(FileToSendBody::crc_at, crc);
                memcpy(r->body.data() + FileToSendBody::md5_at, md5, 16);
                r->set_file_flags(flags | QF_HASHES);
                // Opened at the first record that needs new hashes and shared by the rest. If it
                // cannot be opened, the hashes still serve from memory for this send.
                if (!tq) tq = file_open(queue_file_name(e->id, "tq").c_str(), "+bCss");
                if (tq) queue_record_rewrite(r, tq);
            }
            const char* n = r->send_name ? r->send_name : path_base_name(r->path);
            // A file not sent before takes the CRC register over its send name as its file id, so
            // the same name gives the same transfer id on a repeated attempt.
            lines.push_back({n, r->content_crc(), transfer_id_make(e->id, crc32_update(n, strlen(n), 0xFFFFFFFFu), system_id)});
        }
    }
    if (tq) file_close(tq);
    // Set even when nothing is left to list, so the flag means that the manifest step was done,
    // not that a manifest exists.
    e->flags |= QE_MANIFEST;
    if (lines.empty()) {
        file_delete(path.c_str());
        return;
    }
    // On failure the chain is untouched, so no record points to a manifest that was not written.
    if (!manifest_text_write(path.c_str(), lines)) return;
    uint64_t size = 0;
    int64_t mtime = 0;
    file_info(path.c_str(), &size, &mtime);
    uint16_t date, tm;
    time_to_dos(time_t(mtime), &date, &tm);
    // In front of the loaded chain only: it is sent first and never copied into the .rq.
    QueueRecord* m = new QueueRecord;
    m->body = queue_body_file_to_send(QF_DELETE | QF_PLAIN | QF_CONTROL, date, tm, uint32_t(mtime), uint32_t(size),
                                      path.c_str(), nullptr);
    // The header's length is taken from the finished body, so the body must be built first; the
    // parse comes last because it works on both.
    m->header.set_type_length(QREC_FILE_TO_SEND, m->body.size());
    queue_record_parse(m);
    // The new record takes over the old chain before it becomes its head, so no record is lost.
    m->next = e->index->chain;
    e->index->chain = m;
    action_list_add(path.c_str(), USE_DELETE);
    rescan_list_add(path.c_str());
}

// One file gives "Manifest", "name=a.zip", "crc=0000ABCD", "id=..." and "end", a line each. The
// order name, crc, id is what manifest_file_read insists on. The text goes through a temporary
// file beside the target.
int manifest_text_write(const char* path, const std::vector<ManifestLine>& lines) {
    std::string text = "Manifest\n";
    char crc[16];
    for (const ManifestLine& l : lines) {
        snprintf(crc, sizeof crc, "%08lX", static_cast<unsigned long>(l.crc));
        text += "name=" + l.name + "\ncrc=" + crc + "\nid=" + l.id + "\n";
    }
    text += "end\n";
    std::string temp = std::string(path) + ".tmp";
    return file_replace_contents(path, temp.c_str(), text.data(), text.size());
}

int manifest_file_read(const char* path, uint32_t node_id) {
    // The mutex is recursive because manifest_add_record, called further down with the lock held,
    // takes it again.
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return 0;
    char line[512];
    if (!file_read_line(line, f) || !starts_nocase(line, "manifest")) {
        file_close(f);
        return 0;
    }
    std::string name, crc_text;
    int step = 0; // 0 looking for name=, 1 crc= expected, 2 id= expected
    while (file_read_line(line, f)) {
        trim_line_end(line);
        if (starts_nocase(line, "end")) break;
        // Accepted in any step: a new name drops an unfinished triple and starts over, so a CRC is
        // never paired with the name of another file.
        if (starts_nocase(line, "name=")) {
            name = line + 5;
            step = 1;
        } else if (step == 1 && starts_nocase(line, "crc=")) {
            crc_text = line + 4;
            step = 2;
        } else if (step == 2 && starts_nocase(line, "id=")) {
            ManifestRecord r;
            r.set_node_id(node_id);
            r.set_crc(uint32_t(strtoul(crc_text.c_str(), nullptr, 16)));
            // The id length is one byte in the record. The name table gets the same shortened id,
            // so looking up by name yields a key that equals the stored one.
            r.id = std::string(line + 3).substr(0, 255);
            // Entered before the record is added and whatever that returns: a manifest received
            // again adds no record, yet this run still needs the way from name to id.
            name_table.emplace_back(name, r.id);
            manifest_add_record(&r);
            step = 0;
        } else {
            step = 0; // an incomplete triple gives nothing
        }
    }
    file_close(f);
    file_delete(path);
    return 1;
}

int manifest_add_record(ManifestRecord* record) {
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    // Both files are searched, because a sender may announce a file again in a later run. A file
    // that does not exist is skipped.
    for (const std::string& path : {old_path(), current_path()}) {
        std::vector<uint8_t> data;
        if (!read_path(path, &data)) continue;
        for (const ManifestRecord& r : manifest_records_parse(data.data(), data.size(), nullptr))
            if (r.node_id() == record->node_id() && r.id == record->id) return 0;
    }
    log_write(LOG_RECEIPT, main_message(212), record->id.c_str());
    // Counted from now, in seconds: with 30 days kept, 30 * 86400 = 2592000 is added.
    // manifest_queue_expire drops the record once the clock reaches this time.
    record->set_expiry(uint32_t(clock_now()) + uint32_t(g_config.record_keep_days()) * 86400u);
    return append_current(*record);
}

int manifest_check_file(TransferContext* c) {
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    c->manifest_id.clear();
    for (const auto& [name, id] : name_table)
        if (!strcasecmp(name.c_str(), c->name.c_str())) {
            c->manifest_id = id;
            break;
        }
    // The manifest id is looked up even when the transport has its own id, but the transport's id
    // then wins as the key and the MD5 is not compared.
    bool use_md5 = c->transport_id.empty();
    std::string key = use_md5 ? c->manifest_id : c->transport_id;
    // 0 matched and now marked delivered, 1 CRC differs, 2 delivered before, 3 no record, 4 MD5
    // differs. An empty key skips the search and stays at 3.
    int status = 3;
    bool delivered_met = false;
    if (!key.empty()) {
        check_in(current_path(), c, key, use_md5, &status, &delivered_met);
        // Any result but 0 goes on to the older records, as a mismatch in this run's file may
        // still be followed by a match there.
        if (status != 0) check_in(old_path(), c, key, use_md5, &status, &delivered_met);
    }
    const char* name = c->name.c_str();
    switch (status) {
    case 0:
        // For a Trans- style file in several parts no receipt is written here; with one part, or
        // in the other styles, it is.
        if ((c->flags & TC_STYLE) != RECEIPT_TRANS || c->parts <= 1) receipt_write(c, RECEIPT_POSITIVE);
        return 1;
    case 1:
        log_write(LOG_ERROR, main_message(221), name);
        receipt_write(c, RECEIPT_NEGATIVE);
        return 0;
    case 2:
        log_write(LOG_FILES, main_message(222), name);
        // The sender is told "received" again, since it would otherwise keep sending a file that
        // is already here; the 0 has the new copy deleted.
        receipt_write(c, RECEIPT_POSITIVE);
        return 0;
    case 4:
        log_write(LOG_ERROR, main_message(224), name);
        receipt_write(c, RECEIPT_NEGATIVE);
        return 0;
    default:
        // An unannounced file is logged and kept, and gets no receipt.
        log_write(LOG_ERROR, main_message(223), name);
        return 1;
    }
}

void manifest_merge_current() {
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    // Emptied before the early return below, so the names are forgotten even when this run wrote
    // no records.
    name_table.clear();
    name_table.shrink_to_fit();
    bool current_readable = false, old_readable = false;
    std::vector<uint8_t> current = whole_records(current_path(), &current_readable);
    // Without a file of this run there is nothing to join, and "manifest.q" is left as it is.
    if (!current_readable) return;
    std::vector<uint8_t> merged = whole_records(old_path(), &old_readable);
    merged.insert(merged.end(), current.begin(), current.end());
    // The merged list is in place before this run's file goes: a crash between the two steps leaves
    // records that are found twice, never records that are lost.
    if (!queue_replace_file(old_path().c_str(), queue_dir_path("mfstmrg.q").c_str(), merged.data(),
                            merged.size())) {
        log_write(LOG_ERROR, main_message(213), old_path().c_str());
        log_write(LOG_ERROR, "%s", main_message(214));
        return; // this run's records stay for the next merge
    }
    file_delete(current_path().c_str());
}

void manifest_queue_expire() {
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    // Merging first lets the expiry work on one file that holds the records of this run too.
    manifest_merge_current();
    std::vector<uint8_t> data;
    if (!read_path(old_path(), &data)) return;
    uint32_t now = uint32_t(clock_now());
    std::vector<uint8_t> kept;
    std::vector<ManifestRecord> records = manifest_records_parse(data.data(), data.size(), nullptr);
    // Records found twice (a merge cut short by a crash) are kept once.
    for (size_t i = 0; i < records.size(); i++) {
        const ManifestRecord& r = records[i];
        if (r.expiry() <= now) continue;
        bool seen = false;
        for (size_t j = 0; j < i && !seen; j++)
            seen = records[j].node_id() == r.node_id() && records[j].id == r.id;
        if (seen) continue;
        std::vector<uint8_t> image = manifest_record_image(r);
        kept.insert(kept.end(), image.begin(), image.end());
    }
    // Saves the rewrite when nothing changed. The comparison is with the raw bytes, so a torn tail
    // alone also counts as a change and is removed by the rewrite.
    if (kept == data) return;
    if (!queue_replace_file(old_path().c_str(), queue_dir_path("mfsttmp.q").c_str(), kept.data(),
                            kept.size()))
        log_write(LOG_ERROR, main_message(215), old_path().c_str());
}

// ---- receipts

std::string receipt_line(uint8_t style, int status, const std::string& id) {
    bool positive = status != RECEIPT_NEGATIVE;
    char text[400];
    switch (style & TC_STYLE) {
    case RECEIPT_FTN:
        if (status == RECEIPT_CANCEL)
            snprintf(text, sizeof text, "Ftn-Cancel: %s\n", id.c_str());
        else if (status == RECEIPT_ERROR)
            snprintf(text, sizeof text, "Ftn-Error: %s\n", id.c_str());
        else
            snprintf(text, sizeof text, "Ftn-Receipt: %s %s\n", id.c_str(), positive ? "Ack" : "Nak");
        break;
    case RECEIPT_ALLFIX:
        snprintf(text, sizeof text, "ALLFIX_%s: %s\n", positive ? "ACK" : "ERR", id.c_str());
        break;
    case RECEIPT_TRANS: {
        std::string key = id;
        // An id ending in "@" loses everything from its last "-" before the CRC is taken: "A-B@"
        // is hashed as "A", while "A-B" is hashed whole.
        if (!key.empty() && key.back() == '@') {
            size_t dash = key.rfind('-');
            if (dash != std::string::npos) key.resize(dash);
        }
        uint32_t crc = crc32_update(key.data(), key.size(), 0xFFFFFFFFu);
        snprintf(text, sizeof text, "Trans-Receipt: %08lX %s\n", static_cast<unsigned long>(crc),
                 positive ? "OK" : "REQ");
        break;
    }
    default:
        snprintf(text, sizeof text, "id=%s %s\n", id.c_str(), positive ? "Ack" : "Nak");
    }
    return text;
}

int receipt_queue_report(const char* path, NodeRecord* node, QueueEntry* entry, uint32_t flags) {
    // These bits tell queue_files what its first argument points to. The caller's are cleared so
    // that exactly the one fitting the destination chosen below is set.
    flags &= ~uint32_t(QC_ADDRESS | QC_ENTRY | QC_MAIL_RECORD);
    if (entry) return queue_files(entry, path, nullptr, flags | QC_ENTRY) ? 1 : 0;
    if (!node) return 0;
    if (!node->addresses.empty()) return queue_files(&node->addresses[0], path, nullptr, flags | QC_ADDRESS) ? 1 : 0;
    if (node->send_kind() != NODE_KIND_MAIL || node->send.bytes.size() < NodeMailSettings::size) return 0;
    uint8_t record[MailDestinationBody::FIXED] = {};
    // The record starts zeroed and at most MAIL_DESTINATION_NAME - 1 characters are copied, so the
    // name always ends in a NUL, even when it is cut.
    memcpy(record + MailDestinationBody::name_at, node->name.data(),
           std::min(node->name.size(), size_t(MAIL_DESTINATION_NAME - 1)));
    memcpy(record + MailDestinationBody::settings_at, node->send.bytes.data(), NodeMailSettings::size);
    return queue_files(record, path, nullptr, flags | QC_MAIL_RECORD) ? 1 : 0;
}

int receipt_write(TransferContext* c, int status) {
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    NodeRecord* node = c->node;
    if (!node) return 0;
    const std::string& id = c->transport_id.empty() ? c->manifest_id : c->transport_id;
    // Mode 1 makes a finished report of its own for each receipt and queues it at once. In the
    // other modes the receipts of an entry gather in one file until receipt_reports_finish closes
    // it.
    bool per_receipt = node->receipt_mode() == 1;
    char name[32];
    std::string path;
    if (per_receipt) {
        // Draws sequence numbers until the name is free, so the receipt does not land in a report
        // that still lies in the work directory.
        for (;;) {
            snprintf(name, sizeof name, "%lx.rpt", static_cast<unsigned long>(next_sequence()));
            path = std::string(g_config.work_dir()) + name;
            if (!file_exists(path.c_str())) break;
        }
    } else {
        // Looked up once and kept in the context, so later receipts with the same context go to
        // the same report. A node without addresses needs the entry set by the caller, else
        // nothing is written.
        if (!c->report_entry && !node->addresses.empty())
            c->report_entry = queue_entry_get(&node->addresses[0], QUEUE_GET_MAIL_CLASS);
        if (!c->report_entry) return 0;
        // The manifest mutex is already held here, and receipt_reports_finish takes the two locks
        // in the same order. Code that needs both must keep to it, or two threads can block each
        // other.
        queue_lock();
        c->report_entry->flags |= QE_BUSY; // not sent before the report is complete
        queue_unlock();
        // Named after the entry's id, which is how receipt_reports_finish finds the file again.
        snprintf(name, sizeof name, "%lx.rpt", static_cast<unsigned long>(c->report_entry->id));
        path = std::string(g_config.work_dir()) + name;
    }
    bool fresh = !file_exists(path.c_str());
    BufferedFile* f = file_open(path.c_str(), fresh ? "wcbCs" : "awbCs");
    if (!f) {
        log_write(LOG_ERROR, main_message(216), path.c_str());
        return 0;
    }
    uint8_t style = c->flags & TC_STYLE;
    // The first line is written once per report. Styles other than the own one get an empty line
    // in its place.
    if (fresh) file_printf(f, "%s\n", style == RECEIPT_OWN ? "Qorv receipt" : "");
    std::string line = receipt_line(style, status, id);
    file_write(line.data(), 1, line.size(), f);
    if (status == RECEIPT_NEGATIVE || status == RECEIPT_POSITIVE)
        log_write(LOG_RECEIPT, "%s %s %s", main_message(217), id.c_str(),
                  main_message(status == RECEIPT_NEGATIVE ? 218 : 219));
    else if (status == RECEIPT_CANCEL)
        log_write(LOG_RECEIPT, main_message(220), id.c_str());
    if (per_receipt) {
        // E-mail destinations get no "end" line, here or in receipt_reports_finish.
        if (node->send_kind() != NODE_KIND_MAIL) file_printf(f, "end\n");
        file_sync(f);
        file_close(f);
        if (auto queue_report = queue_hooks().receipts.queue_report)
            queue_report(path.c_str(), node, c->report_entry, 0x108a);
        return 1;
    }
    file_sync(f);
    file_close(f);
    return 1;
}

void receipt_reports_finish() {
    std::lock_guard<std::recursive_mutex> g(manifest_mutex);
    std::vector<QueueEntry*> busy;
    queue_lock();
    // Both bits must be set. The entries are gathered first so that the queue lock is not held
    // during the file work and the queueing below.
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        if ((e->flags & (QE_MAIL_CLASS | QE_BUSY)) == (QE_MAIL_CLASS | QE_BUSY)) busy.push_back(e);
    queue_unlock();
    for (QueueEntry* e : busy) {
        NodeRecord* node = e->node;
        char name[32];
        snprintf(name, sizeof name, "%lx.rpt", static_cast<unsigned long>(e->id));
        std::string path = std::string(g_config.work_dir()) + name;
        // Reports of mode 1 nodes were already queued by receipt_write. An entry without a report
        // just has its busy flag cleared.
        if (node && node->receipt_mode() != 1 && file_exists(path.c_str())) {
            if (node->send_kind() != NODE_KIND_MAIL)
                if (BufferedFile* f = file_open(path.c_str(), "aw")) {
                    file_printf(f, "end\n");
                    file_sync(f);
                    file_close(f);
                }
            if (auto queue_report = queue_hooks().receipts.queue_report) queue_report(path.c_str(), node, e, 0x10aa);
        }
        queue_lock();
        // Cleared after the report is queued; the other way round the entry could be sent without
        // it.
        e->flags &= uint16_t(~QE_BUSY);
        queue_unlock();
    }
}

int receipt_line_parse(const char* line, ReceiptLine* out) {
    *out = ReceiptLine{};
    const char* p = nullptr;
    if (starts_nocase(line, "id=") || starts_nocase(line, "Ftn-")) {
        out->style = starts_nocase(line, "id=") ? RECEIPT_OWN : RECEIPT_FTN;
        if (out->style == RECEIPT_OWN) {
            p = line + 3;
        } else {
            // Keeps line + 12 inside the string. "Ftn-Receipt:" has exactly 12 characters, so p
            // then stands on the blank before the id.
            if (strlen(line) < 12) return 0;
            p = line + 12;
            while (*p == ' ' || *p == '\t')
                p++;
        }
        char digits[9] = {};
        // A NUL is no hex digit, so a short line is refused at its end and the two copies of 8
        // below stay inside it.
        for (int i = 0; i < 16; i++)
            if (!isxdigit(static_cast<unsigned char>(p[i]))) return 0;
        memcpy(digits, p, 8);
        out->queue_id = uint32_t(strtoul(digits, nullptr, 16));
        memcpy(digits, p + 8, 8);
        out->file_id = uint32_t(strtoul(digits, nullptr, 16));
        out->has_queue_id = true;
        p += 16;
        // Decimal digits directly behind the 16 are the part number: "000000120000ABCD3" gives
        // part 3. strtoul moves p past them, so the mark is looked for behind the number.
        if (isdigit(static_cast<unsigned char>(*p)))
            out->part = uint32_t(strtoul(p, const_cast<char**>(&p), 10));
        if (*p == 'm' || *p == 'M') out->mark_m = true;
        // Passes over the rest of the id, such as "-sys", to the blank before the word. Another
        // word than Ack or Nak leaves the status at -1, so a cancel line returns 0.
        while (*p && *p != ' ' && *p != '\t')
            p++;
        while (*p == ' ' || *p == '\t')
            p++;
        if (!strncasecmp(p, "Ack", 3)) out->status = RECEIPT_POSITIVE;
        if (!strncasecmp(p, "Nak", 3)) out->status = RECEIPT_NEGATIVE;
    } else if (starts_nocase(line, "ALLFIX_")) {
        out->style = RECEIPT_ALLFIX;
        if (strlen(line) < 12) return 0;
        char c = char(toupper(static_cast<unsigned char>(line[7])));
        // The letter behind "ALLFIX_" decides: A for ACK, E for ERR.
        out->status = c == 'A' ? RECEIPT_POSITIVE : c == 'E' ? RECEIPT_NEGATIVE : -1;
        // The writer puts the two ids as 16 digits after ": "; a separator between them is allowed.
        const char* p = line + 11;
        while (*p == ' ' || *p == '\t')
            p++;
        char digits[9] = {};
        size_t n = 0;
        while (n < 8 && isxdigit(static_cast<unsigned char>(p[n])))
            n++;
        if (n != 8) return 0;
        memcpy(digits, p, 8);
        out->queue_id = uint32_t(strtoul(digits, nullptr, 16));
        out->has_queue_id = true;
        p += 8;
        if (*p && !isxdigit(static_cast<unsigned char>(*p))) p++;
        n = 0;
        // Unlike the queue id, the file id may have fewer than 8 digits; with none at all it
        // becomes 0.
        while (n < 8 && isxdigit(static_cast<unsigned char>(p[n])))
            n++;
        memcpy(digits, p, n);
        digits[n] = 0;
        out->file_id = uint32_t(strtoul(digits, nullptr, 16));
    } else if (starts_nocase(line, "Trans-")) {
        out->style = RECEIPT_TRANS;
        const char* blank = strchr(line, ' ');
        if (!blank) return 0;
        char* end = nullptr;
        // This style carries just a CRC of the id, so the value goes into file_id and has_queue_id
        // stays false; the caller has to match it against the CRCs of its own ids.
        out->file_id = uint32_t(strtoul(blank + 1, &end, 16));
        while (end && (*end == ' ' || *end == '\t'))
            end++;
        char c = end ? char(toupper(static_cast<unsigned char>(*end))) : 0;
        out->status = c == 'O' ? RECEIPT_POSITIVE : c == 'R' ? RECEIPT_NEGATIVE : -1;
    }
    // The ids may be filled in even when 0 is returned, so callers must go by the result.
    return out->status >= 0 ? 1 : 0;
}
