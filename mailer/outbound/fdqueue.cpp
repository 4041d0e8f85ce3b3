// FrontDoor's file queue and filqueue.apx. The scans read the whole file at once and never write it;
// the in-use marks, the done marks and the apx headers are single writes, each made only while the
// file still holds the record as we read it (the other mailer packs and rewrites its queue).
#include "mailer/outbound/fdqueue.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/util.h"
#include "core/record/image.h"
#include "mailer/outbound/scan.h"
#include "mailer/packet/message.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <cctype>
#include <ctime>
#include <poll.h>

namespace {

// Numbers main_message turns into log texts. The arguments at each log_write call have to fit the
// text: a path for the first two, a path and the record's offset for the last two.
const uint32_t MSG_FD_BAD_HEADER = 102;
const uint32_t MSG_FD_CANNOT_OPEN = 103;
const uint32_t MSG_BAD_RECORD = 566;
const uint32_t MSG_RECORD_CHANGED = 657;

// A request text longer than this does not fit a request line.
const size_t REQUEST_TEXT_MAX = 253;
// The apx patch checks the header and the start of the string area: enough to know the record
// again, and within the size of an after-send record.
const size_t APX_CHECKED_MAX = 1024;
// Tries at marking an entry's records. The wait comes between tries, so four tries wait three
// times, 750 ms in all at the default of 250.
const int ACCEPT_TRIES = 4;
// Tries at opening the file for cleaning, 100 ms apart, so at most 400 ms of waiting.
const int CLEAN_TRIES = 5;

// A variable and not a constant, so that fdqueue_set_retry_wait can change it.
int retry_wait_ms = 250;

// A checked patch: the new bytes go in only while the file holds the expected ones at the offset.
void add_replace(QueueEntry* entry, uint8_t close_tq, const char* list_file, uint32_t offset,
                 const std::vector<uint8_t>& expected, const std::vector<uint8_t>& replacement) {
    // The data is three parts of equal size: expected bytes, new bytes, zeros. 10 expected bytes
    // make 30 in all. The replacement must be as long as the expected part, or the parts no longer
    // line up.
    std::vector<uint8_t> data = expected;
    data.insert(data.end(), replacement.begin(), replacement.end());
    data.resize(3 * expected.size(), 0);
    queue_add_action_record(entry, uint8_t(QACTION_REPLACE | close_tq), list_file, offset, data.data(),
                            uint32_t(data.size()));
}

// --- filqueue.fd ---

// The done mark: the record as read with our in-use mark on it becomes the record as read, done.
void add_done_patch(QueueEntry* entry, uint8_t close_tq, const char* list_file, uint32_t record_at,
                    const FdQueueRecord& r) {
    // Taken up to strings_end(), so r must have been parsed before. Bytes after the strings are
    // neither checked nor rewritten.
    std::vector<uint8_t> expected(r.bytes.begin(), r.bytes.begin() + long(r.strings_end()));
    std::vector<uint8_t> done = expected;
    // By the time this patch runs, mark_all has set the in-use bit in the file, so the expected
    // word must carry it. The done word is built from the word as read, so one write sets done and
    // drops our mark.
    cfg_put32(expected.data() + FdQueueRecord::FLAGS_WORD, r.flags_word() | FdQueueRecord::WORD_IN_USE);
    cfg_put32(done.data() + FdQueueRecord::FLAGS_WORD, r.flags_word() | FdQueueRecord::WORD_DONE);
    add_replace(entry, close_tq, list_file, record_at, expected, done);
}

// Remembers the record on its entry, so that it can be marked before a session and released after
// it. The item owns a copy of the bytes, since the scanned image is gone by then. Its offset is
// that of the flags word, not of the record; item_record subtracts FLAGS_WORD to get back to the
// start. One entry may collect several items, the newest first.
void push_item(QueueEntry* entry, uint32_t record_at, const FdQueueRecord& r) {
    FdQueueItem* item = new FdQueueItem;
    item->offset = record_at + FdQueueRecord::FLAGS_WORD;
    item->flags_word = r.flags_word();
    item->as_read.assign(r.bytes.begin(), r.bytes.begin() + long(r.strings_end()));
    item->next = static_cast<FdQueueItem*>(entry->mailer_list);
    entry->mailer_list = item;
}

// A record whose time keeps it back: it carries a time that has not come yet.
bool held_back_by_time(const FdQueueRecord& r) {
    // A time equal to now counts as come. Both sides are compared as 64-bit values.
    return (r.flavour() & FdQueueRecord::FLAVOUR_TIMED) && int64_t(r.time()) > int64_t(time(nullptr));
}

// The queue flags of a record, or false when it is passed over.
bool record_flags(const FdQueueRecord& r, uint32_t* out) {
    uint32_t q;
    if (r.kind() & FdQueueRecord::KIND_IN_USE) {
        // A record in use is passed on with QC_NO_RECORD instead of being dropped here; its
        // flavour and time are not looked at.
        q = QC_NO_RECORD;
    } else {
        q = flavour_queue_flags(r.flavour() & FdQueueRecord::FLAVOUR_CRASH, r.flavour() & FdQueueRecord::FLAVOUR_HOLD, false);
        // This and the time check apply only when the flavour gave no flags of its own. A crash or
        // hold record that has such flags is not kept back by its time.
        if (!q && (r.kind() & FdQueueRecord::KIND_REQUEST) && !flavour_answers_requests()) return false;
        if (!q && held_back_by_time(r)) q = QC_NO_RECORD;
    }
    *out = q | QC_NO_ROUTE;
    return true;
}

// Turns one record into queue entries. The kinds are tried in a fixed order, temporary before file
// before request, and the first that matches wins. A record that yields no entry gets neither item
// nor patch, so it stays as it is in the file and the next scan meets it again.
void queue_record(const FdQueueRecord& r, uint32_t record_at, const char* list_file) {
    FtnAddress a = parse_address(r.address().c_str());
    // An address with zone, net and node all zero names no system, whatever its point says.
    if (!a.zone && !a.net && !a.node) return;
    fill_address_domain(&a);
    uint32_t flags;
    if (!record_flags(r, &flags)) return;
    char path[512];
    snprintf(path, sizeof path, "%s", r.path().c_str());
    expand_path(path, sizeof path);
    bool third = r.kind() & FdQueueRecord::KIND_THIRD;
    // Temporary files are queued with deletion after sending but without item or done patch, so
    // nothing in this file writes to their records.
    if (r.kind() & FdQueueRecord::KIND_TEMPORARY) {
        queue_files(&a, path, nullptr, flags | QC_ADDRESS | QC_DELETE);
        return;
    }
    if (r.kind() & FdQueueRecord::KIND_FILE) {
        // Delete takes precedence when the record asks for both delete and cut.
        uint32_t mode = (r.action() & FdQueueRecord::ACTION_DELETE) ? uint32_t(QC_DELETE)
                        : (r.action() & FdQueueRecord::ACTION_CUT)  ? uint32_t(QC_TRUNCATE)
                                                                    : 0u;
        std::string alias = r.third();
        // For a file the third string is the name to send it under, and an empty one counts as
        // none. For a request the same string is the password.
        QueueEntry* e = queue_files(&a, path, third && !alias.empty() ? alias.c_str() : nullptr,
                                    flags | mode | QC_KEEP_TQ_OPEN | QC_ADDRESS);
        if (!e) return;
        // Item and patch belong together. Without the item the in-use mark would not be written,
        // and the patch, which expects that mark, would not match the file.
        push_item(e, record_at, r);
        add_done_patch(e, QACTION_CLOSE_TQ, list_file, record_at, r);
        return;
    }
    if (r.kind() & FdQueueRecord::KIND_REQUEST) {
        // A request that is in use or waiting for its time is left out altogether, so no request
        // text is made for it.
        if (flags & QC_NO_RECORD) return;
        std::string text = r.path(), pw = third ? r.third() : std::string();
        // Checked before " !" is added: at most 252 characters pass, which makes 254 with the
        // separator. A longer text is left out, not cut, since a shortened name or password would
        // ask for something else.
        if (text.size() + pw.size() >= REQUEST_TEXT_MAX) return;
        if (third) text += " !" + pw;
        QueueEntry* e = netmail_file_request(text.c_str(), &a, flags);
        if (!e) return;
        push_item(e, record_at, r);
        // No QACTION_CLOSE_TQ here, unlike for files, because the request was not queued with
        // QC_KEEP_TQ_OPEN.
        add_done_patch(e, 0, list_file, record_at, r);
    }
}

// The record an item stands for, read again: false when it is no longer there as we read it (every
// byte but the flags word compared). flags gets the word as it is now.
bool item_record(BufferedFile* f, const FdQueueItem* item, uint32_t* flags) {
    uint32_t record_at = item->offset - FdQueueRecord::FLAGS_WORD;
    std::vector<uint8_t> now(item->as_read.size());
    // A copy shorter than the fixed part may not contain the flags word, so it is refused before
    // anything is read. A file that has become too short fails at the seek or the read.
    if (now.size() < FdQueueRecord::FIXED || file_seek(f, record_at, 0) < 0 ||
        file_read(now.data(), 1, now.size(), f) != now.size())
        return false;
    // The four bytes of the flags word are left out because marks change them. The caller gets the
    // present word and judges it; on false it is not set.
    for (size_t i = 0; i < now.size(); i++)
        if ((i < FdQueueRecord::FLAGS_WORD || i >= FdQueueRecord::FLAGS_WORD + 4) && now[i] != item->as_read[i]) return false;
    *flags = cfg_get32(now.data() + FdQueueRecord::FLAGS_WORD);
    return true;
}

// Writes four bytes and does not check what stands there, so item_record must have confirmed the
// record on the same open file first. The flush is part of the result, so a mark counts as made
// only once it has left the buffer.
bool write_word(BufferedFile* f, const FdQueueItem* item, uint32_t flags) {
    uint8_t b[4];
    cfg_put32(b, flags);
    return file_seek(f, item->offset, 0) >= 0 && file_write(b, 1, 4, f) == 4 && file_flush(f) == 0;
}

// Takes our mark away again where it still stands.
void unmark(BufferedFile* f, FdQueueItem* item) {
    uint32_t flags;
    // The word must be exactly ours. If the other mailer has changed another bit since, its word
    // stays.
    if (item_record(f, item, &flags) && flags == (item->flags_word | FdQueueRecord::WORD_IN_USE))
        write_word(f, item, item->flags_word);
    item->marked = false;
}

// The two failures are handled differently by fdqueue_entry_accept: MARK_IN_USE is worth another
// try after a wait, MARK_ALTERED ends at once, because the record read by the scan will not come
// back.
enum MarkResult { MARK_OK, MARK_IN_USE, MARK_ALTERED };

// All or nothing: it stops at the first record it cannot mark and takes back the marks on those
// before it, including those left from an earlier accept. A half-marked entry would keep records
// from the other mailer without sending them.
MarkResult mark_all(BufferedFile* f, FdQueueItem* first) {
    std::vector<FdQueueItem*> marked;
    MarkResult result = MARK_OK;
    for (FdQueueItem* i = first; i; i = i->next) {
        uint32_t flags;
        uint32_t ours = i->flags_word | FdQueueRecord::WORD_IN_USE;
        if (!item_record(f, i, &flags)) {
            result = MARK_ALTERED;
        } else if (flags == i->flags_word) {
            // A failed write is treated like a record in use, so that the caller tries again.
            if (!write_word(f, i, ours)) {
                result = MARK_IN_USE;
            } else {
                i->marked = true;
                marked.push_back(i);
                continue;
            }
        } else if (i->marked && flags == ours) {
            marked.push_back(i); // still ours from an earlier accept
            // The word differs from the one read by the in-use bit alone and this item did not set
            // it, so the mark is somebody else's and may go away. Any other difference means the
            // record was altered.
            continue;
        } else if ((flags & ~uint32_t(FdQueueRecord::WORD_IN_USE)) == i->flags_word) {
            result = MARK_IN_USE;
        } else {
            result = MARK_ALTERED;
        }
        // Only an altered record is logged. One in use is an ordinary state while two mailers
        // share the queue.
        if (result == MARK_ALTERED)
            log_write(LOG_ERROR, main_message(MSG_RECORD_CHANGED), fdqueue_file_path().c_str(),
                      unsigned(i->offset - FdQueueRecord::FLAGS_WORD));
        break;
    }
    if (result != MARK_OK)
        for (FdQueueItem* i : marked) unmark(f, i);
    return result;
}

// --- filqueue.apx ---

// The header of a record sent: done and no longer to be sent, written while the record is still there.
void add_apx_patch(QueueEntry* entry, uint8_t close_tq, const char* list_file, uint32_t record_at,
                   const ApxQueueRecord& r) {
    // With at most 1024 bytes checked, the patch data stays within 3 * 1024 = 3072 bytes, however
    // long the message text is.
    size_t n = r.bytes.size() < APX_CHECKED_MAX ? r.bytes.size() : APX_CHECKED_MAX;
    std::vector<uint8_t> expected(r.bytes.begin(), r.bytes.begin() + long(n));
    ApxQueueRecord sent = r;
    // Only the flags word differs between the two parts. Either change alone would make
    // apxqueue_scan_image skip the record from then on.
    sent.set_flags(uint16_t((r.flags() | ApxQueueRecord::DONE) & ~ApxQueueRecord::TO_SEND));
    std::vector<uint8_t> replacement(sent.bytes.begin(), sent.bytes.begin() + long(n));
    add_replace(entry, close_tq, list_file, record_at, expected, replacement);
}

// The record's message text, as a stored message in the work directory packed for its destination.
// The message takes a free number of its own: another scan's file request uses the work directory too.
void pack_attach_message(const ApxQueueRecord& r, const FtnAddress* origin, const FtnAddress* dest,
                         const std::string& file) {
    std::string work = path_with_separator(g_config.work_dir());
    uint32_t number = 0;
    std::string path;
    BufferedFile* f = work_message_create(&path, &number);
    if (!f) return;
    // Names the record does not carry are filled in: the configured sysop as sender, "Sysop" as
    // recipient.
    std::string from = r.has(ApxQueueRecord::ORIGIN_NAME) ? r.string(ApxQueueRecord::ORIGIN_NAME) : std::string(g_config.sysop_name());
    std::string to = r.has(ApxQueueRecord::DESTINATION_NAME) ? r.string(ApxQueueRecord::DESTINATION_NAME) : std::string("Sysop");
    std::string text = r.string(ApxQueueRecord::TEXT);
    uint32_t attributes = ATTR_PRIVATE | ATTR_FILE | ATTR_KILL;
    char subject[512];
    // The subject of an attach message names the file, here without its directory.
    snprintf(subject, sizeof subject, "%s", path_base_name(file.c_str()));
    bool ok = msg_write_header(FORM_MSG, f, from.c_str(), to.c_str(), &attributes, subject, nullptr, origin, dest, nullptr) &&
              file_write(text.c_str(), 1, text.size() + 1, f) == text.size() + 1;
    FtnMessage m{};
    // The message just written is read back to fill m for packing. Flushing and going back to the
    // start must come first, as the same handle is used for both.
    ok = ok && file_flush(f) == 0 && file_seek(f, 0, 0) >= 0 && msg_read_header(f, &m, FORM_MSG);
    file_close(f);
    if (ok) {
        // The full addresses from the record replace those read back from the header, so packing
        // goes by the addresses the file itself was queued with.
        m.origin = *origin;
        m.destination = *dest;
        m.number = number;
        msg_pack_into_outbound(&m, work.c_str(), 0);
    }
    // Both steps also run after a failure: m starts zeroed, so it can be released unfilled, and
    // the work message must not stay behind in the directory.
    msg_release(&m);
    file_delete(path.c_str());
}

// Attach is tried before request. Unlike filqueue.fd records, these get no item and no in-use
// mark, so their patch expects the bytes exactly as scanned.
void queue_apx_record(const ApxQueueRecord& r, uint32_t record_at, const char* list_file) {
    FtnAddress origin = r.origin(), dest = r.destination();
    fill_address_domain(&origin);
    fill_address_domain(&dest);
    std::string file = r.string(ApxQueueRecord::FILE_NAME);
    if (file.empty()) return;
    QueueEntry* e = nullptr;
    uint8_t close_tq = 0;
    if (r.flags() & ApxQueueRecord::ATTACH) {
        uint32_t mode = (r.flags() & ApxQueueRecord::DELETE) ? uint32_t(QC_DELETE) : 0u;
        e = queue_files(&dest, file.c_str(), nullptr, QC_NO_ROUTE | QC_KEEP_TQ_OPEN | QC_ADDRESS | mode);
        // The text goes out only when the file itself was queued, so no message announces a file
        // that is not coming.
        if (e && r.has(ApxQueueRecord::TEXT)) pack_attach_message(r, &origin, &dest, file);
        close_tq = QACTION_CLOSE_TQ;
    } else if (r.flags() & ApxQueueRecord::REQUEST) {
        if (!flavour_answers_requests()) return;
        std::string pw = r.string(ApxQueueRecord::PASSWORD);
        // The same limit as for filqueue.fd requests, again before " !" is added.
        if (file.size() + pw.size() >= REQUEST_TEXT_MAX) return;
        std::string text = r.has(ApxQueueRecord::PASSWORD) ? file + " !" + pw : file;
        e = netmail_file_request(text.c_str(), &dest, 0);
    }
    if (e) add_apx_patch(e, close_tq, list_file, record_at, r);
}

} // namespace

// The size is checked first because the fields are read at fixed offsets. Upper and lower case are
// taken as equal in the text. The count is held against its limit but not against the number of
// records that follow.
int FdQueueHeader::valid(const uint8_t* data, size_t size) {
    if (size < SIZE) return 0;
    const char* want = text();
    for (size_t i = 0; i < TEXT_SIZE; i++)
        if (tolower(data[TEXT + i]) != tolower(uint8_t(want[i]))) return 0; // want[21] is its NUL
    uint16_t count = cfg_get16(data + COUNT);
    return count <= COUNT_MAX && cfg_get32(data + ZERO) == 0;
}

// Finds the strings, each a length byte followed by that many characters. With the first length
// byte at S and a value of 3, the characters start at S + 1 and the next length byte is at S + 4.
// A string may end exactly at the end of the record, but a further one needs at least its length
// byte. The accessors depend on these positions, so a record must not be used after a 0.
int FdQueueRecord::parse() {
    size_t at = STRINGS;
    int strings = (kind() & KIND_THIRD) ? 3 : 2;
    // Records without KIND_THIRD keep an empty third string instead of leftover values.
    at_[2] = len_[2] = 0;
    for (int i = 0; i < strings; i++) {
        if (at >= bytes.size()) return 0;
        len_[i] = bytes[at];
        at_[i] = at + 1;
        at = at_[i] + len_[i];
        if (at > bytes.size()) return 0;
    }
    end_ = at;
    return 1;
}

// Each string the record claims to have must start inside the string area and find its NUL there.
// In an area of 20 bytes, offset 19 passes only if that byte is the NUL, and offset 20 is refused.
// Fields not present are not checked, so has() must be asked where their absence matters.
int ApxQueueRecord::strings_valid() const {
    if (bytes.size() < HEADER) return 0;
    size_t area = bytes.size() - HEADER;
    for (size_t field : {ORIGIN_NAME, DESTINATION_NAME, FILE_NAME, PASSWORD, TEXT}) {
        if (!has(field)) continue;
        size_t at = u16(field);
        if (at >= area || !memchr(bytes.data() + HEADER + at, 0, area - at)) return 0;
    }
    return 1;
}

// Items store offsets but no path, so scan, accept and clean must all get the same file from here.
// The byte comparison in item_record catches a different one.
std::string fdqueue_file_path() {
    return path_join(g_config.outbound_dir(), "filqueue.fd");
}

// Applies to fdqueue_entry_accept; the wait in fdqueue_list_clean is fixed.
void fdqueue_set_retry_wait(int milliseconds) {
    retry_wait_ms = milliseconds;
}

void fdqueue_scan_image(const uint8_t* data, size_t size, const char* list_file) {
    if (!FdQueueHeader::valid(data, size)) {
        log_write(LOG_ERROR, main_message(MSG_FD_BAD_HEADER), list_file);
        return;
    }
    size_t at = FdQueueHeader::SIZE;
    while (at + FdQueueRecord::FIXED <= size) {
        uint16_t length = cfg_get16(data + at);
        // A bad length leaves no way to find the next record, so the whole scan ends here. Entries
        // queued from earlier records stay.
        if (length < FdQueueRecord::LENGTH_MIN) {
            log_write(LOG_ERROR, main_message(MSG_BAD_RECORD), list_file, unsigned(at));
            return;
        }
        if (at + length + 2 > size) return; // cut short: its writer is not done with it
        FdQueueRecord r;
        r.bytes.assign(data + at, data + at + length + 2);
        if (!r.parse()) {
            log_write(LOG_ERROR, main_message(MSG_BAD_RECORD), list_file, unsigned(at));
            return;
        }
        if (!(r.kind() & FdQueueRecord::KIND_DONE)) queue_record(r, uint32_t(at), list_file);
        // The length does not count its own two bytes: a record at 50 with length 100 ends at 152,
        // where the next begins.
        at += size_t(length) + 2;
    }
}

void fdqueue_scan() {
    std::string list = fdqueue_file_path();
    std::vector<uint8_t> data;
    if (!file_read_all(list.c_str(), &data)) {
        log_write(LOG_ERROR, main_message(MSG_FD_CANNOT_OPEN), g_config.outbound_dir());
        return;
    }
    fdqueue_scan_image(data.data(), data.size(), list.c_str());
}

// Called with an entry's item list before its files are sent; 1 means go ahead. An empty list has
// nothing to mark and is accepted. The file is closed before each wait, so the other mailer can
// get at it in between.
int fdqueue_entry_accept(void* first) {
    FdQueueItem* items = static_cast<FdQueueItem*>(first);
    if (!items) return 1;
    std::string path = fdqueue_file_path();
    for (int attempt = 0; attempt < ACCEPT_TRIES; attempt++) {
        if (attempt) sleep_ms(uint32_t(retry_wait_ms));
        BufferedFile* f = file_open(path.c_str(), "+bCs");
        if (!f) continue;
        MarkResult result = mark_all(f, items);
        file_close(f);
        if (result == MARK_OK) return 1;
        if (result == MARK_ALTERED) return 0;
    }
    return 0;
}

void fdqueue_list_clean(void** list) {
    std::string path = fdqueue_file_path();
    BufferedFile* f = nullptr;
    for (int attempt = 0; attempt < CLEAN_TRIES && !f; attempt++) {
        if (attempt) sleep_ms(100);
        f = file_open(path.c_str(), "+bCs");
    }
    // Without the file the list stays whole, with its marked flags, so a later call can still take
    // the marks away.
    if (!f) return;
    // Walks by the address of the link, so removing the first item also updates the caller's list
    // head.
    FdQueueItem** link = reinterpret_cast<FdQueueItem**>(list);
    while (FdQueueItem* i = *link) {
        uint32_t flags = 0;
        // A record no longer ours (the other mailer packed its queue) is dropped untouched.
        bool ours = item_record(f, i, &flags);
        if (ours && i->marked && flags == (i->flags_word | FdQueueRecord::WORD_IN_USE)) {
            // From here on flags is the word now meant to be in the file, so the done check below
            // judges the released record. A record whose done patch has run no longer carries our
            // mark and skips this step.
            flags = i->flags_word;
            write_word(f, i, flags);
        }
        i->marked = false;
        // Items still ours and not done stay in the list, so the entry can be accepted again.
        if (!ours || (flags & FdQueueRecord::WORD_DONE)) {
            *link = i->next;
            delete i;
            continue;
        }
        link = &i->next;
    }
    file_close(f);
}

// Frees memory only. Marks still in the file are not taken back, so fdqueue_list_clean has to come
// first where they might stand.
void fdqueue_list_free(void* first) {
    FdQueueItem* i = static_cast<FdQueueItem*>(first);
    while (i) {
        FdQueueItem* next = i->next;
        delete i;
        i = next;
    }
}

void apxqueue_scan_image(const uint8_t* data, size_t size, const char* list_file) {
    size_t at = ApxQueueRecord::FILE_HEADER;
    while (at + ApxQueueRecord::HEADER <= size) {
        // Here the length counts the whole record, header included, so the next one is at +
        // length. Refusing lengths below HEADER also makes sure the loop moves on.
        uint16_t length = cfg_get16(data + at);
        if (length < ApxQueueRecord::HEADER) {
            log_write(LOG_ERROR, main_message(MSG_BAD_RECORD), list_file, unsigned(at));
            return;
        }
        uint16_t flags = cfg_get16(data + at + ApxQueueRecord::FLAGS);
        // Needs TO_SEND set and both DONE and SKIP clear. Skipped records are not checked for
        // completeness or valid strings, so a damaged one does not stop the scan as long as its
        // length is usable.
        bool skip = (flags & (ApxQueueRecord::DONE | ApxQueueRecord::SKIP)) || !(flags & ApxQueueRecord::TO_SEND);
        if (!skip) {
            if (at + length > size) return; // cut short
            ApxQueueRecord r;
            r.bytes.assign(data + at, data + at + length);
            if (!r.strings_valid()) {
                log_write(LOG_ERROR, main_message(MSG_BAD_RECORD), list_file, unsigned(at));
                return;
            }
            queue_apx_record(r, uint32_t(at), list_file);
        }
        at += length;
    }
}

void apxqueue_scan() {
    // With no netmail directory set there is no place to look. A missing filqueue.apx is passed
    // over without a log line, unlike a missing filqueue.fd.
    if (!g_config.netmail_dir()[0]) return;
    std::string list = path_join(g_config.netmail_dir(), "filqueue.apx");
    std::vector<uint8_t> data;
    if (!file_read_all(list.c_str(), &data)) return;
    apxqueue_scan_image(data.data(), data.size(), list.c_str());
}
