// Reading, rewriting and appending queue records.
#include "mailer/queue/records.h"

#include "core/file/file.h"
#include "core/log/log.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"

#include <algorithm>
#include <cstring>

namespace {

// The NUL-terminated text at offset at of the body, or null when the body has none there.
const char* text_at(const std::vector<uint8_t>& body, size_t at, size_t* end) {
    // An offset equal to the body size also counts as no text, so a caller can pass the end of the
    // previous text without checking it first.
    if (at >= body.size()) return nullptr;
    // The search stops at the end of the body, so a text that lost its NUL is reported as absent,
    // not read past the buffer.
    const void* nul = memchr(body.data() + at, 0, body.size() - at);
    if (!nul) return nullptr;
    *end = size_t(static_cast<const uint8_t*>(nul) - body.data()) + 1;
    // end is set only on success and is the offset after the NUL: "Hi" at offset 4 has its NUL at
    // 6 and gives 7, which may equal the body size.
    return reinterpret_cast<const char*>(body.data() + at);
}

// Where the file ends, with anything buffered written out first.
int64_t end_of(BufferedFile* f) {
    if (file_flush(f) != 0) return -1;
    return file_size(f);
}

// Success means the bytes have left the buffer, not that they are synced; a caller that needs that
// calls file_sync itself. The position stays behind the written bytes, which queue_record_rewrite
// relies on.
bool write_at(BufferedFile* f, int64_t at, const void* data, size_t n) {
    return file_seek(f, at, 0) >= 0 && file_write(data, 1, n, f) == n && file_flush(f) == 0;
}

} // namespace

CF_TABLE_DEFINE(queue_record_header_table, QUEUE_RECORD_HEADER_FIELDS, QUEUE_HEADER_SIZE)
CF_TABLE_DEFINE(file_to_send_table, FILE_TO_SEND_FIELDS, FileToSendBody::FIXED)
CF_TABLE_DEFINE(sent_file_table, SENT_FILE_FIELDS, SentFileBody::FIXED)
CF_TABLE_DEFINE(action_body_table, ACTION_FIELDS, ActionBody::FIXED)
CF_TABLE_DEFINE(destination_ref_table, DESTINATION_REF_FIELDS, DestinationRefBody::FIXED)
CF_TABLE_DEFINE(mail_destination_table, MAIL_DESTINATION_FIELDS, MailDestinationBody::FIXED)
CF_TABLE_DEFINE(text_body_table, TEXT_BODY_FIELDS, TextBody::FIXED)
CF_TABLE_DEFINE(three_strings_table, THREE_STRINGS_FIELDS, ThreeStringsBody::FIXED)
CF_TABLE_DEFINE(unchanged_data_table, UNCHANGED_DATA_FIELDS, UnchangedData::FIXED)

int QueueRecordHeader::set_type_length(uint8_t type, size_t length) {
    // The type has four bits and the length twelve. A refused value leaves the header as it was.
    if (length > QUEUE_BODY_MAX || type > 15) return 0;
    // Type 3 with length 60 gives 60 * 16 + 3 = 963; the low four bits return 3 and the shift in
    // length() returns 60.
    set_type_length(uint32_t(length << 4 | type));
    return 1;
}

// A body shorter than a field reads it as 0 and keeps it unwritten.
uint16_t QueueRecord::u16(size_t at) const {
    return at + 2 <= body.size() ? cfg_get16(body.data() + at) : 0;
}
uint32_t QueueRecord::u32(size_t at) const {
    return at + 4 <= body.size() ? cfg_get32(body.data() + at) : 0;
}
void QueueRecord::set_u8(size_t at, uint8_t v) {
    if (at < body.size()) body[at] = v;
}
void QueueRecord::set_u16(size_t at, uint32_t v) {
    if (at + 2 <= body.size()) cfg_put16(body.data() + at, v);
}
void QueueRecord::set_u32(size_t at, uint32_t v) {
    if (at + 4 <= body.size()) cfg_put32(body.data() + at, v);
}
std::string QueueRecord::destination_name() const {
    if (body.size() < MailDestinationBody::FIXED) return {};
    const char* p = reinterpret_cast<const char*>(body.data() + MailDestinationBody::name_at);
    // A name of the full 40 bytes has no NUL, so the length is bounded by the field.
    return std::string(p, strnlen(p, MAIL_DESTINATION_NAME));
}

// The pointers borrow from body and built_path, so this must run again after either changes: a
// resize can move the buffer and leave the old pointers dangling.
void queue_record_parse(QueueRecord* r) {
    r->path = r->send_name = r->text = nullptr;
    r->part_status = nullptr;
    r->part_status_count = 0;
    r->data = nullptr;
    r->ref_node = nullptr;
    r->strings[0] = r->strings[1] = r->strings[2] = nullptr;
    const std::vector<uint8_t>& b = r->body;
    size_t end = 0;
    switch (r->type()) {
    case QREC_TEXT:
        r->text = text_at(b, TextBody::FIXED, &end);
        break;
    case QREC_SENT_FILE:
        r->send_name = text_at(b, SentFileBody::FIXED, &end);
        if (!r->built_path.empty()) r->path = r->built_path.c_str();
        // A file in one part has no status bytes. The count is what the body really holds, not
        // part_count(): with a 5-letter name the bytes start at 47 + 6 = 53, and a body of 56
        // gives 3. Loops over the parts must be bounded by part_status_count.
        if (r->send_name && r->part_count() >= 2 && end < b.size()) {
            r->part_status = r->body.data() + end;
            r->part_status_count = b.size() - end;
        }
        break;
    case QREC_ACTION:
        r->path = text_at(b, ActionBody::FIXED, &end);
        // data stays null when the stored length runs past the body. With the path "/a" the data
        // starts at 17 + 3 = 20, so a length of 16 needs a body of at least 36 bytes.
        if (r->path && (r->action() == QACTION_WRITE || r->action() == QACTION_MARK_SENT || r->action() == QACTION_REPLACE ||
                        r->action() == QACTION_DELETE_UNCHANGED) &&
            end + r->action_length() <= b.size())
            r->data = b.data() + end;
        break;
    case QREC_DESTINATION_REF:
        if (b.size() > DestinationRefBody::FIXED) {
            r->part_status = r->body.data() + DestinationRefBody::FIXED;
            r->part_status_count = b.size() - DestinationRefBody::FIXED;
        }
        // The node is looked up again on each parse and is not owned by the record; freeing the
        // record leaves it alone.
        if (b.size() >= DestinationRefBody::FIXED) r->ref_node = node_find_by_id(r->ref_node_id());
        break;
    case QREC_FILE_TO_SEND:
        r->path = text_at(b, FileToSendBody::FIXED, &end);
        if (r->path && end < b.size()) r->send_name = text_at(b, end, &end);
        break;
    case QREC_THREE_STRINGS: {
        size_t at = ThreeStringsBody::FIXED;
        // The first missing string ends the search, and it and those after it stay null.
        for (const char*& s : r->strings) {
            s = text_at(b, at, &end);
            if (!s) break;
            at = end;
        }
        break;
    }
    default:
        break;
    }
}

QueueRecord* queue_record_read(BufferedFile* f) {
    int64_t at = file_tell(f);
    QueueRecord* r = new QueueRecord;
    // The own offset must equal the position read from. This catches a next offset that lands
    // inside a body or in file data, where the bytes would otherwise be taken for a header.
    if (file_read(r->header.bytes, 1, QUEUE_HEADER_SIZE, f) != QUEUE_HEADER_SIZE ||
        int64_t(r->header.own()) != at) {
        delete r;
        return nullptr;
    }
    // The 12-bit length keeps this allocation at 4095 bytes or less, whatever the file holds.
    r->body.resize(r->header.length());
    if (!r->body.empty() && file_read(r->body.data(), 1, r->body.size(), f) != r->body.size()) {
        delete r;
        return nullptr;
    }
    queue_record_parse(r);
    return r;
}

void queue_record_free(QueueRecord* r) {
    delete r;
}

void queue_chain_free(QueueRecord* first) {
    while (first) {
        QueueRecord* next = first->next;
        delete first;
        first = next;
    }
}

QueueRecord* queue_chain_load(const char* path) {
    BufferedFile* f = file_open(path, "rbCs");
    if (!f) return nullptr;
    QueueRecord* first = nullptr;
    QueueRecord** tail = &first;
    for (QueueRecord* r = queue_record_read(f); r;) {
        *tail = r;
        tail = &r->next;
        uint32_t next = r->header.next();
        if (next == 0) break;
        // The reader has checked that own() is the record's real position, so offsets strictly
        // rise and the walk must end. A record at 120 pointing to 120 or to 60 stops here.
        if (next <= r->header.own()) {
            log_write(LOG_ERROR, "%s: the record at %u points back to %u; the chain ends there.", path,
                      r->header.own(), next);
            break;
        }
        // A failed seek or a torn record ends the chain quietly, and the records loaded so far are
        // still returned.
        r = file_seek(f, next, 0) >= 0 ? queue_record_read(f) : nullptr;
    }
    file_close(f);
    return first;
}

int queue_chain_replace(const char* path, const char* temp, const std::vector<QueueRecord*>& records) {
    BufferedFile* old = file_open(path, "rbCs");
    if (!old) return 0;
    int64_t old_size = file_size(old);
    // The data behind each record in the old file, as (offset, length).
    std::vector<std::pair<uint64_t, uint64_t>> data(records.size(), {0, 0});
    uint64_t total = 0;
    // This pass needs the old offsets in the headers, so it must finish before the writing loop
    // below replaces them.
    for (size_t i = 0; i < records.size(); i++) {
        const QueueRecord* r = records[i];
        total += QUEUE_HEADER_SIZE + r->body.size();
        if (r->type() != QREC_SENT_FILE) continue;
        // The stored length locates the data, because the body in memory may have changed size
        // since it was read. A record at 100 with a stored length of 60 has its data at 100 + 10 +
        // 60 = 170; in an old file of 400 bytes and with a sent size of 500, 230 bytes are kept.
        uint64_t at = uint64_t(r->header.own()) + QUEUE_HEADER_SIZE + r->header.length();
        uint64_t length = old_size > int64_t(at) ? std::min<uint64_t>(uint64_t(old_size) - at, r->sent_size()) : 0;
        data[i] = {at, length};
        total += length;
    }
    // Offsets are 32 bits wide, so a larger result is refused before temp is created.
    if (total > UINT32_MAX) {
        file_close(old);
        return 0;
    }
    BufferedFile* out = file_open(temp, "c+bCs");
    bool ok = out != nullptr;
    uint64_t pos = 0;
    std::vector<uint8_t> buffer(65536);
    for (size_t i = 0; ok && i < records.size(); i++) {
        QueueRecord* r = records[i];
        // The next record starts behind this one's body and its data: from 0, a body of 60 and
        // data of 230 give 10 + 60 + 230 = 300.
        uint64_t end = pos + QUEUE_HEADER_SIZE + r->body.size() + data[i].second;
        // The headers in memory change from here on, even when a later step fails and path keeps
        // its old contents.
        r->header.set_own(uint32_t(pos));
        r->header.set_next(i + 1 < records.size() ? uint32_t(end) : 0);
        // A body that grew beyond 4095 bytes fails here and abandons the whole replacement.
        ok = r->header.set_type_length(r->type(), r->body.size()) &&
             file_write(r->header.bytes, 1, QUEUE_HEADER_SIZE, out) == QUEUE_HEADER_SIZE &&
             file_write(r->body.data(), 1, r->body.size(), out) == r->body.size();
        for (uint64_t done = 0; ok && done < data[i].second;) {
            size_t want = size_t(std::min<uint64_t>(buffer.size(), data[i].second - done));
            ok = file_seek(old, int64_t(data[i].first + done), 0) >= 0 &&
                 file_read(buffer.data(), 1, want, old) == want && file_write(buffer.data(), 1, want, out) == want;
            done += want;
        }
        pos = end;
    }
    file_close(old);
    if (out) {
        // The sync comes before the rename, so the name does not move to contents that may not be
        // on disk. Sync and close stand left of ok so that they run even after an earlier failure.
        ok = file_sync(out) == 0 && ok;
        ok = file_close(out) == 0 && ok;
    }
    if (ok) ok = file_replace(temp, path) == 1;
    // temp is removed only if it was opened here.
    if (!ok && out) file_delete(temp);
    return ok ? 1 : 0;
}

int queue_chain_last_header(BufferedFile* f, QueueRecordHeader* last) {
    *last = QueueRecordHeader{};
    int64_t end = end_of(f);
    if (end <= 0) return end == 0 ? 1 : 0;
    if (file_seek(f, 0, 0) < 0) return 0;
    // Only headers are read; bodies and file data are skipped by seeking. On failure last may hold
    // a header from the middle of the chain, so it must not be used to append.
    for (;;) {
        QueueRecordHeader h;
        if (file_read(h.bytes, 1, QUEUE_HEADER_SIZE, f) != QUEUE_HEADER_SIZE) return 0;
        *last = h;
        if (h.next() == 0) return 1;
        if (h.next() <= h.own() || file_seek(f, h.next(), 0) < 0) return 0;
    }
}

int queue_record_write_header(const QueueRecordHeader* h, BufferedFile* f) {
    return write_at(f, h->own(), h->bytes, QUEUE_HEADER_SIZE) ? 1 : 0;
}

int queue_record_rewrite(const QueueRecord* r, BufferedFile* f) {
    if (!queue_record_write_header(&r->header, f)) return 0;
    if (r->body.empty()) return 1;
    // The body follows the header at the current position. Its size must still match the stored
    // length, since a longer body would overwrite what stands behind the record.
    return file_write(r->body.data(), 1, r->body.size(), f) == r->body.size() && file_flush(f) == 0 ? 1 : 0;
}

int queue_record_append(QueueRecordHeader* last, BufferedFile* f, uint8_t type, const void* body,
                        size_t length, bool durable) {
    QueueRecordHeader h;
    if (!h.set_type_length(type, length)) {
        log_write(LOG_ERROR, "A queue record of %zu bytes is longer than a record can be; it is not written.",
                  length);
        return 0;
    }
    // The record goes at the end of the file, not right behind the last record: that record's file
    // data, or an unreachable tail from a crash, may lie in between.
    int64_t end = end_of(f);
    if (end < 0 || end > int64_t(UINT32_MAX)) return 0;
    h.set_own(uint32_t(end));
    h.set_next(0);
    // Header and body in one write: the record is not linked yet, so nothing reads it before it is whole.
    uint8_t image[QUEUE_HEADER_SIZE + QUEUE_BODY_MAX];
    memcpy(image, h.bytes, QUEUE_HEADER_SIZE);
    if (length) memcpy(image + QUEUE_HEADER_SIZE, body, length);
    if (!write_at(f, end, image, QUEUE_HEADER_SIZE + length)) return 0;
    if (durable && file_sync(f) != 0) return 0;
    // At this point the record is complete in the file but no header points to it yet.
    queue_test_point(QUEUE_POINT_APPENDED);
    // A record at offset 0 starts the chain; any other is linked behind the last one only now that it is
    // whole.
    if (end > 0) {
        // With last at 0 and a file of 40 bytes, last gets next 40, the own offset of the new
        // record. Only last's 10 header bytes are rewritten.
        last->set_next(uint32_t(end));
        if (!queue_record_write_header(last, f)) return 0;
        if (durable && file_sync(f) != 0) return 0;
    }
    *last = h;
    return 1;
}

// Appends n bytes; resize and copy rather than insert at the end, which g++ 12 at -O2 takes for an
// access out of bounds.
static void append_bytes(std::vector<uint8_t>& b, const void* data, size_t n) {
    size_t at = b.size();
    b.resize(at + n);
    if (n) memcpy(b.data() + at, data, n);
}

std::vector<uint8_t> queue_body_file_to_send(uint32_t flags, uint16_t dos_date, uint16_t dos_time,
                                             uint32_t time, uint32_t size, const char* path,
                                             const char* alias) {
    std::vector<uint8_t> b(FileToSendBody::FIXED, 0);
    // The view holds a raw pointer into b, so all fields are set before append_bytes, whose resize
    // can move the buffer.
    FileToSendBody v{b.data()};
    v.set_flags(flags);
    v.set_dos_date(dos_date);
    v.set_dos_time(dos_time);
    v.set_time(time);
    v.set_size(size);
    // The NUL is stored too, because the parser finds the end of the path by it.
    append_bytes(b, path, strlen(path) + 1);
    // A null alias adds nothing and is parsed back as null, while an empty one adds a NUL and
    // comes back as an empty string.
    if (alias) append_bytes(b, alias, strlen(alias) + 1);
    return b;
}

std::vector<uint8_t> queue_body_action(uint8_t action, uint32_t offset, const char* path, const void* data,
                                       uint32_t length) {
    std::vector<uint8_t> b(ActionBody::FIXED, 0);
    // The closing bit is masked off before comparing and storing: 0x12 becomes 2, a write. Actions
    // outside these four store offset and length 0 and ignore data.
    bool write = (action & ~QACTION_CLOSE_TQ) == QACTION_WRITE || (action & ~QACTION_CLOSE_TQ) == QACTION_MARK_SENT ||
                 (action & ~QACTION_CLOSE_TQ) == QACTION_REPLACE || (action & ~QACTION_CLOSE_TQ) == QACTION_DELETE_UNCHANGED;
    ActionBody v{b.data()};
    v.set_action(action & ~QACTION_CLOSE_TQ);
    v.set_offset(write ? offset : 0);
    v.set_length(write ? length : 0);
    append_bytes(b, path, strlen(path) + 1);
    // No size limit is applied here; queue_record_append refuses a body that came out too long.
    if (write && length) append_bytes(b, data, length);
    return b;
}

std::vector<uint8_t> queue_unchanged_data(uint64_t size, uint64_t mtime_ns) {
    std::vector<uint8_t> d(UnchangedData::FIXED, 0);
    UnchangedData v{d.data()};
    v.set_size(size);
    v.set_mtime_ns(mtime_ns);
    return d;
}

bool queue_unchanged_matches(const uint8_t* data, uint32_t length, uint64_t size, uint64_t mtime_ns) {
    // The parser leaves data null for a cut-off record, which then never matches. The exact length
    // is required before the bytes are compared.
    if (!data || length != UnchangedData::FIXED) return false;
    // The given state is encoded the same way as the stored one and compared byte by byte, so both
    // size and write time must be equal.
    return std::equal(data, data + length, queue_unchanged_data(size, mtime_ns).begin());
}

std::vector<uint8_t> queue_body_text(const char* text) {
    // The four slot bytes in front of the text stay zero.
    std::vector<uint8_t> b(TextBody::FIXED, 0);
    append_bytes(b, text, strlen(text) + 1);
    return b;
}
