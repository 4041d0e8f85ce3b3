// The WinServer mailer's queue files. The scan reads them under the WinServer system's lock of byte 0;
// our in-use mark and the after-send mark are single writes, each made only where the record still is
// the one we read (the WinServer system reuses deleted records).
#include "mailer/outbound/pxqueue.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/deadline.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/wildcard.h"
#include "core/record/image.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <poll.h>
#include <strings.h>

namespace {

// Turns the fixed-size records of two queue files into queue entries and later marks those records
// as the entries are taken and sent. pxqueue_scan reads a file whole under the lock, queues what
// each record names, and hangs a PxQueueItem with the record's offset and image on the entry.
// pxqueue_entry_accept sets IN_USE through these items, the queued action marks the record after
// sending, and pxqueue_list_clean takes IN_USE away and drops finished items. The lock is not held
// between these steps, so the image is what tells whether a record is still the same one.
const uint32_t MSG_WAIT_LOCK = 427;
const uint32_t MSG_LOCK_TIMEOUT = 429;
const uint32_t MSG_RECORD_CHANGED = 657;

// 6000 hundredths are one minute. Each file gets a deadline of its own, so a scan can wait twice
// this long.
int lock_wait_hundredths = 6000;

// The record still stands where we read it: every byte but the deleted mark and the flags word, which
// the WinServer system and our own marks change.
bool same_record(const std::vector<uint8_t>& as_read, const uint8_t* now, size_t flags_at) {
    for (size_t i = 0; i < as_read.size(); i++) {
        // Skips bytes 0-3 in both layouts, then 29-32 of a mail record or 12-15 of an attach
        // record.
        if (i < 4 || (i >= flags_at && i < flags_at + 4)) continue;
        if (as_read[i] != now[i]) return false;
    }
    return true;
}

// Reads the record an item stands for and, while it is still that record, gives its flags.
bool item_flags(BufferedFile* f, const PxQueueItem* item, uint32_t* flags) {
    PxRecord r(item->file == 1);
    // A short read, as after the file was cut, counts as a record that is gone.
    if (file_seek(f, item->offset, 0) < 0 || file_read(r.bytes.data(), 1, r.size(), f) != r.size()) return false;
    // The comparison needs a full-size image; an item without one is accepted as it stands.
    if (item->as_read.size() == r.size() && !same_record(item->as_read, r.bytes.data(), r.flags_at())) return false;
    *flags = r.flags();
    return true;
}

// Writes only the four flag bytes, leaving the rest of the record as it is in the file. It checks
// nothing itself, so callers run item_flags first and build the new value from the flags just
// read.
bool write_flags(BufferedFile* f, const PxQueueItem* item, uint32_t flags) {
    PxRecord r(item->file == 1);
    uint8_t b[4];
    cfg_put32(b, flags);
    return file_seek(f, item->offset + r.flags_at(), 0) >= 0 && file_write(b, 1, 4, f) == 4 && file_flush(f) == 0;
}

// The whole file, read under the lock of its first byte.
bool read_locked(const std::string& path, std::vector<uint8_t>* out, bool* logged_wait) {
    BufferedFile* f = file_open(path.c_str(), "+bCs");
    if (!f) return false;
    Deadline d = deadline_make(lock_wait_hundredths);
    // The lock is tried before the deadline is looked at, so even a wait of 0 makes one attempt.
    // Later attempts are 100 ms apart.
    while (file_lock_range(f, 0, 1) != 0) {
        // The caller passes the same flag for both files, so one scan writes this line once at
        // most.
        if (!*logged_wait) log_write(LOG_CONSOLE, "%s", main_message(MSG_WAIT_LOCK));
        *logged_wait = true;
        if (deadline_expired(d)) {
            log_write(LOG_STEP, main_message(MSG_LOCK_TIMEOUT), path.c_str());
            file_close(f);
            return false;
        }
        sleep_ms(100);
    }
    int64_t size = file_size(f);
    out->assign(size > 0 ? size_t(size) : 0, 0);
    size_t got = size > 0 && file_seek(f, 0, 0) >= 0 ? file_read(out->data(), 1, out->size(), f) : 0;
    // Cut to what was really read, so that a short read does not leave zero bytes that would pass
    // for records.
    out->resize(got);
    file_unlock_range(f, 0, 1);
    file_close(f);
    return true;
}

// The after-send mark: the record as read, deleted and done, written while it is still that record.
void add_done_patch(QueueEntry* entry, const std::string& path, uint32_t offset, const PxRecord& r) {
    PxRecord done = r;
    done.set_u32(PxRecord::DELETED, PxRecord::DELETED_MARK);
    done.set_u32(r.flags_at(), r.flags() | PxRecord::DONE);
    // Three parts, each one record long: the image as read, the image to write, and a mask with
    // marks at the deleted word and the flags. For a mail record that is 3 * 133 = 399 bytes with
    // marks at 266-269 and 295-298, the same fields same_record skips.
    std::vector<uint8_t> data = r.bytes;
    data.insert(data.end(), done.bytes.begin(), done.bytes.end());
    data.resize(3 * r.size(), 0);
    for (size_t i = 0; i < 4; i++) data[2 * r.size() + i] = data[2 * r.size() + r.flags_at() + i] = 2;
    queue_add_action_record(entry, uint8_t(QACTION_REPLACE | QACTION_CLOSE_TQ), path.c_str(), offset, data.data(),
                            uint32_t(data.size()));
}

// Puts the item at the front, so the list runs from the last record to the first. The item belongs
// to the entry's list until pxqueue_list_clean or pxqueue_list_free deletes it.
void push_item(QueueEntry* entry, uint32_t offset, uint8_t file, const PxRecord& r) {
    PxQueueItem* item = new PxQueueItem;
    item->offset = offset;
    item->file = file;
    item->as_read = r.bytes;
    item->next = static_cast<PxQueueItem*>(entry->mailer_list);
    entry->mailer_list = item;
}

// The queue flags of a record, or false when it is passed over.
bool record_flags(const PxRecord& r, uint32_t* out) {
    uint32_t f = r.flags();
    uint32_t q;
    if (f & PxRecord::IN_USE)
        q = QC_NO_RECORD;
    else
        q = flavour_queue_flags(f & (PxRecord::CRASH | PxRecord::CRASH2), f & PxRecord::HOLD, false);
    // Tested before DIRECT is added, so a record with REQUEST and DIRECT (0x84) is still passed
    // over when q is zero and requests are not answered.
    if (!q && (f & PxRecord::REQUEST) && !flavour_answers_requests()) return false;
    if (f & PxRecord::DIRECT) q |= QC_NO_ROUTE;
    *out = q;
    return true;
}

// Markers 0x1234 and 0 are both accepted, anything else is foreign. Either the done flag or the
// deleted word alone is enough to skip a record.
bool passed_over(const PxRecord& r) {
    return (r.marker() != PxRecord::MARKER && r.marker() != 0) || (r.flags() & PxRecord::DONE) ||
           r.deleted() == PxRecord::DELETED_MARK;
}

void scan_file(int file, bool* logged_wait) {
    std::string path = pxqueue_file_path(file);
    std::vector<uint8_t> data;
    if (!read_locked(path, &data, logged_wait)) return;
    PxRecord r(file == 1);
    // An incomplete record at the end is ignored: a mail file of 300 bytes gives records at 0 and
    // 133, and its last 34 bytes are not looked at.
    for (size_t at = 0; at + r.size() <= data.size(); at += r.size()) {
        memcpy(r.bytes.data(), data.data() + at, r.size());
        if (passed_over(r)) continue;
        uint32_t flags;
        if (!record_flags(r, &flags)) continue;
        FtnAddress a = r.address();
        fill_address_domain(&a);
        uint32_t f = r.flags();
        if (file == 0) {
            std::string name = path_join(g_config.second_mailer_dir(), r.mail_name());
            // DELETE wins when a record carries both DELETE and TRUNCATE.
            uint32_t mode = (f & PxRecord::DELETE) ? QC_DELETE : (f & PxRecord::TRUNCATE) ? uint32_t(QC_TRUNCATE) : 0;
            QueueEntry* e = queue_files(&a, name.c_str(), nullptr, mode | flags | QC_KEEP_TQ_OPEN | QC_ADDRESS);
            if (!e) continue;
            add_done_patch(e, path, uint32_t(at), r);
            push_item(e, uint32_t(at), 0, r);
            continue;
        }
        std::string paths = r.attach_paths(), tag = r.attach_tag();
        // Only a real "TIC" tag: an empty tag would match any comparison over its length.
        bool tic = tag.size() == 3 && strcasecmp(tag.c_str(), "TIC") == 0;
        QueueEntry* e = nullptr;
        char* save = nullptr;
        for (char* p = text_tokenize(paths.data(), " ", &save); p; p = text_tokenize(nullptr, " ", &save)) {
            uint32_t mode = 0;
            // In a TIC record only the *.TIC file is deleted regardless of the flags. With "x.tic
            // x.zip" and neither DELETE nor TRUNCATE set, x.tic is deleted and x.zip is kept.
            if ((f & PxRecord::DELETE) || (tic && wildcard_match(path_base_name(p), "*.TIC")))
                mode = QC_DELETE;
            else if (f & PxRecord::TRUNCATE)
                mode = QC_TRUNCATE;
            // The first path that is queued finds its entry by address; later paths go to that
            // same entry, so one after-send mark covers the whole record.
            QueueEntry* got = queue_files(e ? static_cast<const void*>(e) : &a, p, nullptr,
                                          mode | flags | QC_KEEP_TQ_OPEN | (e ? QC_ENTRY : QC_ADDRESS));
            if (got) e = got;
        }
        if (!e) continue;
        add_done_patch(e, path, uint32_t(at), r);
        push_item(e, uint32_t(at), 1, r);
    }
}

} // namespace

std::string pxqueue_file_path(int file) {
    const char* name = file == 0 ? "pxobmail.dat" : g_config.use_winserver() ? "pxobfat.dat" : "pxattach.dat";
    return path_join(g_config.semaphore_dir(), name);
}

void pxqueue_set_lock_wait(int hundredths) {
    lock_wait_hundredths = hundredths;
}

void pxqueue_scan() {
    bool logged_wait = false;
    scan_file(0, &logged_wait);
    scan_file(1, &logged_wait);
}

int pxqueue_attach(const char* path, const FtnAddress* address) {
    BufferedFile* f = file_open(pxqueue_file_path(1).c_str(), "aebs");
    if (!f) return 0;
    PxRecord r(true);
    r.set_address(*address);
    r.set_u32(PxRecord::ATTACH_FLAGS, PxRecord::ATTACH_WRITTEN);
    r.set_counted(PxRecord::ATTACH_PATH, 255, path);
    r.set_u16(PxRecord::ATTACH_TASK, g_config.task_number());
    r.set_counted(PxRecord::ATTACH_TAG, 3, "TAV");
    r.set_u16(PxRecord::ATTACH_MARKER, PxRecord::MARKER);
    bool ok = file_write(r.bytes.data(), 1, r.size(), f) == r.size();
    // The close stands on the left of && so that it runs even after a failed write; a failed close
    // also makes the result 0.
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}

// All or nothing: 1 means that every record of the list now carries our IN_USE mark, and an empty
// list gives 1 too. The first record that has changed, is in use or can't be written ends the
// loop, and the marks made so far are taken back.
int pxqueue_entry_accept(void* first) {
    BufferedFile* files[2] = {nullptr, nullptr};
    std::vector<PxQueueItem*> marked;
    bool ok = true;
    for (PxQueueItem* i = static_cast<PxQueueItem*>(first); i && ok; i = i->next) {
        // Each file is opened at most once, when the first item needs it, and stays open for the
        // undoing below.
        BufferedFile*& f = files[i->file & 1];
        if (!f) f = file_open(pxqueue_file_path(i->file & 1).c_str(), "+bCs");
        uint32_t flags = 0;
        if (!f || !item_flags(f, i, &flags)) {
            if (f) log_write(LOG_ERROR, main_message(MSG_RECORD_CHANGED), pxqueue_file_path(i->file & 1).c_str(), i->offset);
            ok = false;
        } else if ((flags & PxRecord::IN_USE) || flags == 0) {
            ok = false;
        } else if (write_flags(f, i, flags | PxRecord::IN_USE)) {
            marked.push_back(i);
        } else {
            ok = false;
        }
    }
    if (!ok)
        for (PxQueueItem* i : marked) {
            uint32_t flags;
            // The flags are read again, so only the IN_USE bit is removed and a record that
            // changed meanwhile is not touched.
            if (item_flags(files[i->file & 1], i, &flags)) write_flags(files[i->file & 1], i, flags & ~uint32_t(PxRecord::IN_USE));
        }
    for (BufferedFile* f : files)
        if (f) file_close(f);
    return ok ? 1 : 0;
}

void pxqueue_list_clean(void** list) {
    BufferedFile* mail = file_open(pxqueue_file_path(0).c_str(), "+bCs");
    std::string attach_path = path_join(g_config.semaphore_dir(), "pxattach.dat");
    BufferedFile* attach = file_open(attach_path.c_str(), "+bCs");
    if (!attach) attach = file_open(path_join(g_config.semaphore_dir(), "pxobfat.dat").c_str(), "+bCs");
    // Both files must open; otherwise the list and the records stay as they are.
    if (mail && attach) {
        // link points at the pointer that leads to the current item, so removing the first item
        // updates the caller's list head without a special case.
        PxQueueItem** link = reinterpret_cast<PxQueueItem**>(list);
        while (PxQueueItem* i = *link) {
            BufferedFile* f = i->file ? attach : mail;
            uint32_t flags = 0;
            // A record no longer ours (reused by the WinServer system) is dropped untouched.
            bool ours = item_flags(f, i, &flags);
            if (ours && (flags & PxRecord::IN_USE)) {
                flags &= ~uint32_t(PxRecord::IN_USE);
                write_flags(f, i, flags);
            }
            // An item stays only while its record is ours and not done, so an unsent entry can be
            // accepted again.
            if (!ours || (flags & PxRecord::DONE)) {
                *link = i->next;
                delete i;
                continue;
            }
            link = &i->next;
        }
    }
    if (mail) file_close(mail);
    if (attach) file_close(attach);
}

// Frees memory only: no file is touched, and the caller's pointer must be reset by the caller.
void pxqueue_list_free(void* first) {
    PxQueueItem* i = static_cast<PxQueueItem*>(first);
    while (i) {
        PxQueueItem* next = i->next;
        delete i;
        i = next;
    }
}
