// fidoque.dat and qqueue.dat: other mailers' outbounds kept as fixed-size records. The scan reads the
// whole file at once and patches it only through checked after-send writes, so a file its owner
// rewrites or compacts meanwhile is never written over with our view of it.
#include "mailer/outbound/recqueue.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/util.h"
#include "core/record/image.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/bare_names.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <vector>

namespace {

// Turns the records of two foreign queue files into entries of our send queue, and appends records
// to those files for the attach calls. A scan loads its file whole and passes the bytes to the
// image function, which walks the fixed-size records, queues the names or requests in them and
// adds a closing patch to the resulting entry. The scan itself leaves the file as it was; the
// patch, applied after sending, marks or clears the record so that a later scan passes it over.
const uint32_t MSG_FIDOQUE_VERSION = 404;

// Name lists queued from a record's text: blank-separated, blanked once sent, the entry kept open for
// the record's closing patch.
const uint32_t LIST_FLAGS = QC_NO_ROUTE | QC_KEEP_TQ_OPEN | QC_ADDRESS | QC_LIST;

// The closing patch of a record: written only while the file still holds the record as read (blanks
// over the names we sent count as the record; anything else means its owner moved it).
void add_record_patch(QueueEntry* entry, const char* list_file, uint32_t offset, const uint8_t* as_read,
                      const uint8_t* replacement, size_t size, size_t names_at, size_t names_size) {
    // Three parts of equal size share one buffer: the record as read, its replacement, and a mask.
    // For a 128-byte record they start at 0, 128 and 256.
    std::vector<uint8_t> data(as_read, as_read + size);
    data.insert(data.end(), replacement, replacement + size);
    data.resize(3 * size, 0);
    // A 1 in the mask lets that byte have turned into a blank since the scan. Bytes outside the
    // names, and blanks or NULs within them, keep 0 and have to match exactly.
    for (size_t i = names_at; i < names_at + names_size && i < size; i++)
        if (as_read[i] && as_read[i] != ' ') data[2 * size + i] = 1;
    queue_add_action_record(entry, uint8_t(QACTION_REPLACE | QACTION_CLOSE_TQ), list_file, offset, data.data(),
                            uint32_t(data.size()));
}

// A file-request netmail for every line of a request list; the entry of the last one.
QueueEntry* queue_request_list(const std::string& list, const FtnAddress* address, uint32_t flavour) {
    char path[512];
    snprintf(path, sizeof path, "%s", list.c_str());
    expand_path(path, sizeof path);
    std::vector<uint8_t> text;
    if (!file_read_all(path, &text)) return nullptr;
    QueueEntry* last = nullptr;
    std::string line;
    // The added line end flushes a last line that has none of its own.
    text.push_back('\n');
    for (uint8_t c : text) {
        if (c != '\n' && c != '\r') {
            line += char(c);
            continue;
        }
        if (!line.empty()) {
            if (QueueEntry* e = netmail_file_request(line.c_str(), address, flavour)) last = e;
        }
        line.clear();
    }
    // Hangs on the last request that was queued; if none was, the list stays on disk and the
    // caller gets null.
    if (last) queue_add_action_record(last, QACTION_DELETE, path);
    return last;
}

bool only_blanks(const std::string& s) {
    return s.find_first_not_of(' ') == std::string::npos;
}

} // namespace

void fidoque_scan_image(const uint8_t* data, size_t size, const char* list_file) {
    if (size < FidoqueRecord::HEADER) return;
    if (cfg_get16(data) != FidoqueRecord::VERSION) {
        log_write(LOG_ERROR, "%s", main_message(MSG_FIDOQUE_VERSION));
        return;
    }
    // A short tail is left out: in 300 bytes the records at 2 and 130 are read and the 42 bytes
    // from 258 are not.
    for (size_t at = FidoqueRecord::HEADER; at + FidoqueRecord::SIZE <= size; at += FidoqueRecord::SIZE) {
        FidoqueRecord r;
        memcpy(r.bytes, data + at, FidoqueRecord::SIZE);
        std::string path = r.path(), address = r.address();
        if (only_blanks(path) && address.empty()) continue;
        if (r.flags() & (FidoqueRecord::DONE | FidoqueRecord::DONE2)) continue;
        bool request = r.flags() & FidoqueRecord::REQUEST;
        if (request && (!flavour_answers_requests() || (r.flags2() & FidoqueRecord::SKIP_REQUEST))) continue;
        FtnAddress a = parse_address(address.c_str());
        if (!a.zone && !a.net && !a.node) continue;
        fill_address_domain(&a);
        uint32_t flavour = flavour_queue_flags(r.flags() & FidoqueRecord::CRASH, r.flags() & FidoqueRecord::HOLD, false);
        QueueEntry* entry;
        if (request) {
            entry = queue_request_list(path, &a, flavour);
        } else {
            uint32_t mode = 0;
            // A bundle is cut here only when the record asks for deletion; without that flag the
            // mode stays 0 even for a bundle.
            if (r.flags() & FidoqueRecord::DELETE) mode = is_arcmail_bundle_name(path.c_str()) ? QC_TRUNCATE : QC_DELETE;
            entry = queue_files(&a, path.c_str(), nullptr, mode | flavour | LIST_FLAGS, list_file, uint32_t(at));
        }
        if (!entry) continue;
        // Starts as all zeros, so the patch wipes path and address and sets both done bits (0x01
        // and 0x40) in the byte at 105.
        FidoqueRecord done;
        done.set_flags_word(FidoqueRecord::DONE_FLAGS);
        add_record_patch(entry, list_file, uint32_t(at), r.bytes, done.bytes, FidoqueRecord::SIZE, FidoqueRecord::PATH,
                         FidoqueRecord::PATH_SIZE);
    }
}

void fidoque_scan() {
    std::string list = path_join(g_config.outbound_dir(), "fidoque.dat");
    std::vector<uint8_t> data;
    if (!file_read_all(list.c_str(), &data)) return;
    fidoque_scan_image(data.data(), data.size(), list.c_str());
}

int fidoque_attach(const char* path, const FtnAddress* address) {
    // A path that would not fit with its NUL is refused, since set_path would cut it to 79
    // characters and name another file.
    if (strlen(path) >= FidoqueRecord::PATH_SIZE) return 0;
    std::string list = path_join(g_config.outbound_dir(), "fidoque.dat");
    BufferedFile* f = file_open(list.c_str(), "aebs");
    if (!f) return 0;
    bool ok = true;
    // Made here when the other mailer has not made it yet: a file without its version is never read.
    if (file_size(f) == 0) {
        const uint8_t version[2] = {uint8_t(FidoqueRecord::VERSION), 0};
        ok = file_write(version, 1, 2, f) == 2;
    }
    FidoqueRecord r;
    char text[FTN_ADDRESS_TEXT];
    r.set_path(path);
    r.set_address(format_address(text, address));
    // 0xA4 contains the delete bit 0x04 and neither done bit, so our own scan picks the record up
    // as a file to delete after sending.
    r.set_flags_word(FidoqueRecord::ATTACH_FLAGS);
    ok = ok && file_write(r.bytes, 1, FidoqueRecord::SIZE, f) == FidoqueRecord::SIZE;
    // The close stands first in the test so that it runs even after a failed write.
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}

void qqueue_scan_image(const uint8_t* data, size_t size, const char* list_file) {
    for (size_t at = 0; at + QqueueRecord::SIZE <= size; at += QqueueRecord::SIZE) {
        QqueueRecord r;
        memcpy(r.bytes, data + at, QqueueRecord::SIZE);
        if (r.names_length() == 0) continue;
        FtnAddress a = r.address();
        fill_address_domain(&a);
        uint32_t flavour = flavour_queue_flags(r.flags() & QqueueRecord::CRASH, r.flags() & QqueueRecord::HOLD, false);
        bool request = r.type() == QqueueRecord::TYPE_REQUEST;
        // A crash or hold request is taken even when the rule does not answer requests; one
        // without a flavour is not.
        if (!flavour && request && !flavour_answers_requests()) continue;
        std::string names = r.names();
        QueueEntry* entry;
        if (request) {
            entry = netmail_file_request((names + " !" + r.password()).c_str(), &a, flavour);
        } else {
            size_t first_end = names.find(' ');
            std::string first = names.substr(0, first_end);
            uint32_t mode = 0;
            // One mode serves all names of the record: the delete flag wins, and without it the
            // first name decides whether they are cut.
            if (r.flags() & QqueueRecord::DELETE)
                mode = QC_DELETE;
            else if (is_arcmail_bundle_name(first.c_str()))
                mode = QC_TRUNCATE;
            // The names begin at byte 12 of the record, after the length byte at 11; the offset
            // points there so that blanking a sent name leaves the length alone.
            entry = queue_files(&a, names.c_str(), nullptr, mode | flavour | LIST_FLAGS, list_file,
                                uint32_t(at + QqueueRecord::NAMES + 1));
        }
        if (!entry) continue;
        // All zeros gives a names length of 0, which the loop above reads as an empty record.
        const uint8_t zeros[QqueueRecord::SIZE] = {};
        add_record_patch(entry, list_file, uint32_t(at), r.bytes, zeros, QqueueRecord::SIZE, QqueueRecord::NAMES + 1,
                         r.names_length());
    }
}

void qqueue_scan() {
    queue_set_bare_name_dir(g_config.second_mailer_dir());
    std::string list = path_join(g_config.outbound_dir(), "qqueue.dat");
    std::vector<uint8_t> data;
    if (!file_read_all(list.c_str(), &data)) return;
    qqueue_scan_image(data.data(), data.size(), list.c_str());
}

int qqueue_attach(const char* path, const FtnAddress* address) {
    if (strlen(path) >= QqueueRecord::NAMES_MAX) return 0;
    std::string list = path_join(g_config.outbound_dir(), "qqueue.dat");
    BufferedFile* f = file_open(list.c_str(), "aebs");
    if (!f) return 0;
    QqueueRecord r;
    r.set_address(*address);
    r.set_type(QqueueRecord::TYPE_FILES);
    r.set_flags(QqueueRecord::DELETE);
    r.set_names(path);
    bool ok = file_write(r.bytes, 1, QqueueRecord::SIZE, f) == QqueueRecord::SIZE;
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}
