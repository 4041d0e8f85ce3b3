// The duplicate list.
#include "mailer/queue/dupes.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/os/os.h"
#include "mailer/queue/queue_internal.h"

#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Check, append and expiry of this process one at a time: an append never lands between the read
// and the rename of an expiry, and two appends never interleave.
std::mutex dupe_mutex;

std::string dupe_path() {
    return queue_dir_path("dupe.q");
}

// Each day kept adds 86400 seconds, so 30 days give 2592000; the sum is unsigned 32-bit, the width
// of the record's expiry field.
uint32_t expiry_from_now() {
    return uint32_t(clock_now()) + uint32_t(g_config.record_keep_days()) * 86400u;
}

// The whole file, or false when it cannot be opened.
bool read_all(BufferedFile* f, std::vector<uint8_t>* out) {
    out->clear();
    uint8_t buffer[8192];
    size_t n;
    file_seek(f, 0, SEEK_SET);
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    return true;
}

bool read_path(const std::string& path, std::vector<uint8_t>* out) {
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return false;
    read_all(f, out);
    file_close(f);
    return true;
}

bool same(const DupeRecord& r, uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id) {
    return r.crc() == crc && r.node_id() == node_id && !memcmp(r.md5(), md5, DupeRecord::md5_size) &&
           !strcasecmp(r.name().c_str(), name);
}

} // namespace

DupeRecord dupe_record_make(uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id,
                            uint32_t expiry) {
    DupeRecord r;
    r.set_crc(crc);
    memcpy(r.md5(), md5, DupeRecord::md5_size);
    // Twelve characters and the NUL fill the 13-byte field. A longer name leaves the field empty,
    // which tells the parser that a name follows the fixed part.
    if (strlen(name) <= DUPE_SHORT_NAME)
        r.set_short_name(name);
    else
        r.long_name = name;
    r.set_expiry(expiry);
    r.set_node_id(node_id);
    return r;
}

std::vector<uint8_t> dupe_record_image(const DupeRecord& r) {
    std::vector<uint8_t> out(r.bytes, r.bytes + DUPE_RECORD_SIZE);
    // A 20-character name makes 45 + 20 + 1 = 66 bytes; the closing NUL is how the parser finds
    // the start of the next record.
    if (!r.long_name.empty()) {
        out.insert(out.end(), r.long_name.begin(), r.long_name.end());
        out.push_back(0);
    }
    return out;
}

// Walks from the front, since records differ in length, and stops at the first that is not whole.
// With 45 good bytes and 30 more, it returns one record and sets *whole to 45.
std::vector<DupeRecord> dupe_records_parse(const uint8_t* data, size_t size, size_t* whole) {
    std::vector<DupeRecord> out;
    size_t at = 0;
    while (size - at >= DUPE_RECORD_SIZE) {
        DupeRecord r;
        memcpy(r.bytes, data + at, DUPE_RECORD_SIZE);
        size_t next = at + DUPE_RECORD_SIZE;
        if (!memchr(r.bytes + DupeRecord::short_name_at, 0, DupeRecord::short_name_size)) break; // no record
        if (!r.short_name()[0]) {
            // With nothing left after the fixed part the search length is 0 and finds no NUL, so
            // the record counts as torn.
            const void* end = memchr(data + next, 0, size - next);
            if (!end) break; // the long name was cut off
            size_t length = size_t(static_cast<const uint8_t*>(end) - (data + next));
            r.long_name.assign(reinterpret_cast<const char*>(data + next), length);
            next += length + 1;
        }
        out.push_back(std::move(r));
        at = next;
    }
    if (whole) *whole = at;
    return out;
}

int dupe_check(uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id) {
    // The mutex is not recursive: the three functions that take it must not call one another.
    std::lock_guard<std::mutex> g(dupe_mutex);
    std::vector<uint8_t> data;
    if (!read_path(dupe_path(), &data)) return 0;
    // Expiry plays no part here: a record past its time still matches until dupe_queue_expire
    // drops it.
    for (const DupeRecord& r : dupe_records_parse(data.data(), data.size(), nullptr))
        if (same(r, crc, md5, name, node_id)) return 1;
    return 0;
}

int dupe_record_append(uint32_t crc, const uint8_t* md5, const char* name, uint32_t node_id) {
    std::lock_guard<std::mutex> g(dupe_mutex);
    // Unbuffered: the cut and the write go straight to the file.
    BufferedFile* f = file_open(dupe_path().c_str(), "e+Cs");
    if (!f) return 0;
    // A crash during an append leaves part of a record; the next one starts where the whole ones end.
    std::vector<uint8_t> data;
    read_all(f, &data);
    size_t whole = 0;
    dupe_records_parse(data.data(), data.size(), &whole);
    // Cut before writing: a 45-byte record laid over a 60-byte tail would leave 15 stray bytes
    // behind it for the parser to trip on.
    if (whole != data.size()) file_truncate(f, int64_t(whole));
    std::vector<uint8_t> image =
        dupe_record_image(dupe_record_make(crc, md5, name, node_id, expiry_from_now()));
    file_seek(f, int64_t(whole), SEEK_SET);
    bool ok = file_write(image.data(), 1, image.size(), f) == image.size();
    // The call stands left of && so that the sync and the close run even after a failed write.
    ok = file_sync(f) == 0 && ok;
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}

void dupe_queue_expire() {
    std::lock_guard<std::mutex> g(dupe_mutex);
    std::vector<uint8_t> data;
    std::string path = dupe_path();
    if (!read_path(path, &data)) return;
    uint32_t now = uint32_t(clock_now());
    std::vector<uint8_t> kept;
    for (const DupeRecord& r : dupe_records_parse(data.data(), data.size(), nullptr))
        if (r.expiry() > now) {
            std::vector<uint8_t> image = dupe_record_image(r);
            kept.insert(kept.end(), image.begin(), image.end());
        }
    // A torn tail is missing from kept, so the two differ and the list is rewritten even when
    // nothing has expired.
    if (kept == data) return;
    queue_replace_file(path.c_str(), queue_dir_path("dupe.tmp").c_str(), kept.data(), kept.size());
}
