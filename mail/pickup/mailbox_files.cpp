// Readers of other mail programs' mailbox files: SOUP packets, PMMail and MR/2 folder indexes,
// Eudora's "in.toc" with "in.mbx", the "mail.dlu" spool and Unix mailboxes. Each offers its messages
// one by one and rebuilds its store without the consumed ones, beside the store, renamed over it.
#include "mail/pickup/store.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/record/record.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The head of "in.toc": copied unchanged but for the count of messages.
#define EUDORA_IN_TOC_HEAD_FIELDS(X) X(message_count, 102, U16, 0, 0)
// The 104 bytes are held raw and reached through accessors, so whatever else the head contains
// goes back as it came. The count is a 16-bit field at offset 102, the last two bytes.
struct EudoraInTocHead {
    static constexpr size_t size = 104;
    uint8_t bytes[size] = {};
    EUDORA_IN_TOC_HEAD_FIELDS(CF_ACCESSOR)
};

// One entry of "in.toc": where its message stands in "in.mbx"; the rest is Eudora's own.
#define EUDORA_IN_TOC_ENTRY_FIELDS(X)                                                                        \
    X(mbx_offset, 0, U32, 0, 0)                                                                              \
    X(length, 4, U32, 0, 0)                                                                                  \
    X(others, 8, BYTES, 210, 0)
// 4 + 4 + 210 = 218 bytes. A kept entry gets a new mbx_offset and is written out whole; its length
// and the other 210 bytes stay as they were read.
struct EudoraInTocEntry {
    static constexpr size_t size = 218;
    uint8_t bytes[size] = {};
    EUDORA_IN_TOC_ENTRY_FIELDS(CF_ACCESSOR)
};

// p is a piece of n bytes, not a C string. The length test comes first so that memcmp stays inside
// a piece shorter than the prefix.
bool starts_with(const char* p, size_t n, const char* prefix) {
    size_t k = strlen(prefix);
    return n >= k && memcmp(p, prefix, k) == 0;
}

// One message copy: made, offered, removed.
struct MessageCopy {
    std::string path;
    // Null while no copy is open. open() sets it and close() clears it, so one object can serve
    // message after message, as in the text layout of soup_area and in pickup_unix_mbox.
    BufferedFile* file = nullptr;
    // A failure is logged here, so the callers just end their work. path receives the name of the
    // temporary file, which close() needs to drop it.
    bool open() {
        file = pickup_temp_message(path);
        if (!file) log_write(LOG_ERROR, "%s", main_message(290));
        return file != nullptr;
    }
    // from: the store file the message comes from, for the window
    int offer(PickupContext* context, uint32_t number, const std::string& from) {
        // The written bytes must have reached the file before the dispatch looks at it. A failed
        // flush gives 0, which the readers take as not consumed, so the message stays in its
        // store.
        if (file_flush(file) != 0) return 0;
        pickup_show_current(context, number, from);
        return pickup_dispatch(context, file, number, 1);
    }
    // Clearing file makes a second close do nothing; the destructor relies on that after an
    // explicit close.
    void close() {
        if (file) pickup_drop_file(file, path);
        file = nullptr;
    }
    // Early returns and breaks in the readers can leave a copy open; its temporary file is dropped
    // here.
    ~MessageCopy() { close(); }
};

// ---- SOUP

// One "email" area's message file, messages of layout m, b or B. The rebuilt file holds the kept
// ones. Returns the consumed count; *stop on a -1; false when the area could not be read.
bool soup_area(PickupContext* context, BufferedFile* in, const std::string& in_path, BufferedFile* out, char layout,
               uint32_t* number, int* consumed, int* kept, bool* stop) {
    // Layout m is text: a message runs from one line starting with "From " to the next, with no
    // empty line needed in between, unlike in pickup_unix_mbox. The other two layouts, handled
    // below, put a length before each message.
    if (layout == 'm') {
        char piece[4096];
        // ends tells whether the last piece finished its line, at_start whether the next piece
        // begins one, any whether a message is open in copy. A line longer than the buffer comes
        // in several pieces, and a "From " at the head of a later piece must not split the
        // message.
        bool ends = true, at_start = true, any = false;
        MessageCopy copy;
        // Ends the open message: offers it, then counts it as consumed or appends it to the
        // rebuilt file. False means it could not be written back; pickup_soup_packet then replaces
        // nothing.
        auto finish = [&]() -> bool {
            if (!any) return true;
            // After a stop the remaining messages still pass through here, but with result 0: they
            // are written back without being offered and do not advance the number.
            int r = *stop ? 0 : copy.offer(context, ++*number, in_path);
            if (r == -1) *stop = true;
            if (pickup_consumed(r)) {
                ++*consumed;
            } else {
                ++*kept;
                // The copy stands wherever the writing or the dispatch left it, so it is rewound
                // before it is copied back.
                file_seek(copy.file, 0, 0);
                if (file_copy_rest(copy.file, out) < 0) return false;
            }
            copy.close();
            any = false;
            return true;
        };
        size_t n;
        while ((n = pickup_read_piece(in, piece, sizeof piece, &ends)) > 0) {
            // The open message is finished before the new "From " line is written, so that this
            // line becomes the first of the next copy.
            if (at_start && starts_with(piece, n, "From ") && any && !finish()) return false;
            if (!any) {
                if (!copy.open()) return false;
                any = true;
            }
            if (file_write(piece, 1, n, copy.file) != n) return false;
            at_start = ends;
        }
        // The last message has no "From " line after it to end it.
        return finish();
    }
    for (;;) {
        uint8_t size_bytes[4];
        size_t got = file_read(size_bytes, 1, 4, in);
        // Reading nothing is the regular end. One to three bytes are a torn length: size becomes
        // 0, nothing is offered, and the bytes are written back as they were.
        if (got == 0) return true;
        // Big-endian: 00 00 00 64 gives 100. The top byte is widened first, since 0x80 or more
        // shifted by 24 does not fit an int.
        uint32_t size = got == 4 ? uint32_t(size_bytes[0]) << 24 | size_bytes[1] << 16 | size_bytes[2] << 8 | size_bytes[3] : 0;
        MessageCopy copy;
        if (!copy.open()) return false;
        // A message cut short by the end of the file goes as far as it goes.
        uint64_t copied = 0;
        char buffer[8192];
        while (copied < size) {
            size_t want = size - copied < sizeof buffer ? size_t(size - copied) : sizeof buffer;
            size_t k = file_read(buffer, 1, want, in);
            if (k == 0) break;
            if (file_write(buffer, 1, k, copy.file) != k) return false;
            copied += k;
        }
        int r = *stop || got < 4 ? 0 : copy.offer(context, ++*number, in_path);
        if (r == -1) *stop = true;
        if (pickup_consumed(r)) {
            ++*consumed;
        } else {
            ++*kept;
            file_seek(copy.file, 0, 0);
            // The length goes back as it was read, even when fewer bytes followed it, so a kept
            // message that was cut short looks the same in the rebuilt file.
            if (file_write(size_bytes, 1, got, out) != got || !pickup_copy(copy.file, out, copied)) return false;
        }
        if (got < 4 || copied < size) return true;
    }
}

// ---- Unix mailbox locks

int mbox_lock_wait_seconds = 30;

// The dotlock "<mbox>.lock" and an fcntl write lock over the whole mailbox, taken together or not at
// all: an MTA that takes them in the other order is never held up by half of ours.
struct MboxLock {
    // There is no destructor: whoever gets true from take() must call release() before returning.
    // release() undoes the dotlock alone; the fcntl lock goes when the mailbox file is closed.
    std::string lock_path;
    // Set only after our own open() has made the lock file, so release() cannot remove another
    // program's.
    bool dotlock = false;
    bool take(const std::string& mbox, int fd) {
        lock_path = mbox + ".lock";
        // For "/a/b/bob" this is "/a/b/". Without a slash rfind gives npos, npos + 1 is 0, and the
        // empty result is replaced by "." for the watch.
        std::string dir = mbox.substr(0, mbox.rfind('/') + 1);
        // The watch is set before the first attempt, so a lock file that goes between a refused
        // open and the poll still leaves an event that wakes it.
        int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch >= 0) inotify_add_watch(watch, dir.empty() ? "." : dir.c_str(), IN_DELETE | IN_MOVED_FROM);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool held = false;
        for (;;) {
            // O_EXCL makes testing and creating one step: when two programs try at once, one of
            // them gets EEXIST.
            int l = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (l >= 0) {
                ::close(l);
                dotlock = true;
                // Start and length of 0 cover the whole file however it grows, and F_OFD_SETLK
                // wants l_pid to be 0. Such a lock belongs to the open file description, so it
                // also conflicts with another open of the mailbox in the same process.
                struct flock fl = {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
                    held = true;
                    break;
                }
                release();
            } else if (errno != EEXIST) {
                // Other errors, such as a missing directory or no right to write there, do not
                // pass by waiting, so the attempt ends at once.
                break;
            }
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and the sum still comes out right: from 1.9 s to
            // 3.1 s it is 2 * 1000 - 800 = 1200 ms.
            long waited = long(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            long left = long(mbox_lock_wait_seconds) * 1000 - waited;
            // Tested after an attempt, so a wait of 0 seconds still tries once.
            if (left <= 0) break;
            // Woken when a lock file goes; the fcntl lock has no such signal, so at least every 100 ms.
            struct pollfd p = {watch, POLLIN, 0};
            // Without a watch the poll has no descriptor and is a plain pause.
            poll(watch >= 0 ? &p : nullptr, watch >= 0 ? 1 : 0, int(left < 100 ? left : 100));
            char drain[4096];
            while (watch >= 0 && read(watch, drain, sizeof drain) > 0) {
            }
        }
        if (watch >= 0) ::close(watch);
        return held;
    }
    void release() {
        if (dotlock) unlink(lock_path.c_str());
        dotlock = false;
    }
};

} // namespace

// Applies to later MboxLock::take() calls; 0 means a single attempt.
void pickup_set_mbox_lock_wait(int seconds) {
    mbox_lock_wait_seconds = seconds;
}

// Works in two stages. First the lines of areas are read and each email area is rebuilt beside its
// original, with the outcome noted in emptied or rebuilt. Then, if all of that succeeded, the
// rebuilt files move into place, the new areas follows, and the emptied message files are deleted
// last. A failure in the first stage drops the new files and leaves the packet as it was.
void pickup_soup_packet(PickupContext* context) {
    std::string dir = pickup_store_path(context->account, true);
    log_write(0x140, main_message(305), dir.c_str());
    pickup_show_store_at(context, 306, dir);
    std::string areas_path = dir + "areas";
    BufferedFile* areas = file_open(areas_path.c_str(), "rbCssb");
    if (!areas) {
        log_write(LOG_ERROR, "%s", main_message(309));
        return;
    }
    std::string new_areas_path;
    BufferedFile* new_areas = pickup_new_store_file(dir, new_areas_path);
    if (!new_areas) {
        file_close(areas);
        log_write(LOG_ERROR, main_message(313), "areas", context->account->from_user(),
                  context->account->domain());
        return;
    }
    uint32_t number = 0;
    bool stop = false, ok = true;
    std::vector<std::string> emptied; // message files of areas whose every message was taken
    std::vector<std::pair<std::string, std::string>> rebuilt; // new file, area file
    std::string line;
    while (ok && pickup_read_line(areas, line, 4096)) {
        // line keeps its own ending and is what gets written back; text is the trimmed copy that
        // is taken apart.
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Three fields divided by tabs. With the fields A1, email and mn, t1 is 2 and t2 is 8, so
        // the name has 8 - 2 - 1 = 5 characters. A line with fewer tabs leaves the later fields
        // empty.
        size_t t1 = text.find('\t'), t2 = t1 == std::string::npos ? t1 : text.find('\t', t1 + 1);
        std::string prefix = text.substr(0, t1);
        std::string name = t1 == std::string::npos ? "" : text.substr(t1 + 1, t2 == std::string::npos ? t2 : t2 - t1 - 1);
        std::string format = t2 == std::string::npos ? "" : text.substr(t2 + 1);
        bool keep_line = true;
        // Lines of other areas, and after a stop those of email areas too, go over to the new file
        // unread.
        if (!stop && strcasecmp(name.c_str(), "email") == 0) {
            // The prefix is read from the packet and becomes part of a path, so one like "../x" is
            // refused and its line kept.
            if (!pickup_plain_name(prefix + ".msg")) {
                log_write(LOG_ERROR, main_message(761), prefix.c_str());
            } else if (BufferedFile* in = file_open((dir + prefix + ".msg").c_str(), "rbCs")) {
                char layout = format.empty() ? 0 : format[0];
                // strchr also finds the terminating zero, so an empty format needs a test of its
                // own.
                if (!layout || !strchr("mbB", layout)) {
                    log_write(LOG_ERROR, main_message(307), layout ? layout : ' ');
                    file_close(in);
                } else if (format.size() < 2 || format[1] != 'n') {
                    log_write(LOG_ERROR, "%s", main_message(308));
                    file_close(in);
                } else {
                    std::string out_path;
                    BufferedFile* out = pickup_new_store_file(dir, out_path);
                    int consumed = 0, kept = 0;
                    ok = out && soup_area(context, in, dir + prefix + ".msg", out, layout, &number, &consumed, &kept, &stop);
                    if (ok && stop) ok = file_copy_rest(in, out) >= 0;
                    file_close(in);
                    // With nothing consumed the original is already right, so the rebuilt copy is
                    // dropped and the area's line stays.
                    if (!ok || consumed == 0) {
                        pickup_drop_file(out, out_path);
                    } else if (kept == 0) {
                        pickup_drop_file(out, out_path);
                        // The file is just noted here: the old areas still names it until the new
                        // one has replaced it.
                        emptied.push_back(dir + prefix + ".msg");
                        keep_line = false;
                    } else {
                        file_close(out);
                        rebuilt.push_back({out_path, dir + prefix + ".msg"});
                    }
                }
            }
        }
        if (keep_line && file_write(line.data(), 1, line.size(), new_areas) != line.size()) ok = false;
    }
    file_close(areas);
    // The message files first: an areas line whose file went is read as an empty area, never the
    // other way round.
    for (auto& [from, to] : rebuilt) {
        // Once a replacement fails, ok stays false and the remaining new files are deleted. Areas
        // replaced before that still fit the old areas file, since it has the same lines for them.
        BufferedFile* f = ok ? file_open(from.c_str(), "r+b") : nullptr;
        if (!f || !pickup_replace_store(f, from, to)) {
            ok = false;
            file_delete(from.c_str());
        }
    }
    // If this replacement fails, the emptied files stay too, and the next run finds their messages
    // again.
    if (ok && pickup_replace_store(new_areas, new_areas_path, areas_path)) {
        for (const std::string& path : emptied)
            file_delete(path.c_str());
    } else if (!ok) {
        pickup_drop_file(new_areas, new_areas_path);
    }
}

// Each message is a file of its own that the index names, so the files are dispatched directly,
// without a MessageCopy. Consumed files are collected and deleted once the new index is in place;
// deleting them earlier could leave an index that names files already gone.
void pickup_folder_index(PickupContext* context) {
    bool pmmail = context->account->transport_type() == 6;
    std::string dir = pickup_store_path(context->account, true);
    std::string index_path = dir + (pmmail ? "folder.bag" : "mr2i.ndx");
    pickup_show_store_at(context, 310, index_path);
    BufferedFile* index = file_open(index_path.c_str(), "rbCssb");
    if (!index) {
        log_write(LOG_ERROR, "%s", main_message(pmmail ? 314 : 315));
        return;
    }
    log_write(LOG_STEP, main_message(pmmail ? 311 : 312), index_path.c_str());
    std::string new_path;
    BufferedFile* out = pickup_new_store_file(dir, new_path);
    if (!out) {
        file_close(index);
        log_write(LOG_ERROR, main_message(313), pmmail ? "FOLDER.BAG" : "MR2I.NDX", context->account->from_user(),
                  context->account->domain());
        return;
    }
    std::vector<std::string> consumed;
    std::string line;
    uint32_t number = 0;
    bool ok = true, stop = false;
    while (ok && !stop && pickup_read_line(index, line, 1 << 20)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::string name;
        if (pmmail) {
            // The byte DE divides the fields and the name is the last but one. With the fields 1,
            // a, one.msg and x, last is the mark before x and before is the mark ahead of one.msg.
            // The test last > 0 keeps last - 1 from wrapping.
            size_t last = text.rfind('\xDE');
            if (last != std::string::npos && last > 0) {
                size_t before = text.rfind('\xDE', last - 1);
                size_t from = before == std::string::npos ? 0 : before + 1;
                name = text.substr(from, last - from);
            }
        } else {
            // The first two words are name and extension: "  one msg rest" has a = 2, b = 5 and c
            // = 9, which gives "one.msg". Without a third word the second runs to the end of the
            // line.
            size_t a = text.find_first_not_of(' ');
            size_t b = a == std::string::npos ? a : text.find(' ', a);
            if (b != std::string::npos) {
                size_t c = text.find(' ', b + 1);
                name = text.substr(a, b - a) + "." + text.substr(b + 1, c == std::string::npos ? c : c - b - 1);
            }
        }
        // Stays 0 when the name is refused or its file cannot be opened, and the line is then
        // kept.
        int r = 0;
        if (!pickup_plain_name(name)) {
            log_write(LOG_ERROR, main_message(761), name.c_str());
        } else if (BufferedFile* message = file_open((dir + name).c_str(), "rbCssw")) {
            pickup_show_current(context, ++number, dir + name);
            r = pickup_dispatch(context, message, number, 1);
            file_close(message);
        }
        if (r == -1) stop = true;
        if (pickup_consumed(r)) {
            consumed.push_back(dir + name);
        } else {
            // A kept line is rewritten with CR LF whatever ending it had; the lines after a stop
            // are copied as bytes and keep theirs.
            text += "\r\n";
            ok = file_write(text.data(), 1, text.size(), out) == text.size();
        }
    }
    if (ok && stop) ok = file_copy_rest(index, out) >= 0;
    file_close(index);
    if (!ok) {
        pickup_drop_file(out, new_path);
        return;
    }
    if (consumed.empty()) {
        pickup_drop_file(out, new_path); // nothing changed
        return;
    }
    if (pickup_replace_store(out, new_path, index_path))
        for (const std::string& path : consumed)
            file_delete(path.c_str());
}

// Walks the table and builds both files anew. Kept messages are appended to the new mailbox in
// table order and their entries get the offsets they land on. After a stop the loop goes on
// without offering, because the later entries need new offsets as well and cannot simply be
// copied.
void pickup_eudora_mailbox(PickupContext* context) {
    std::string dir = pickup_store_path(context->account, true);
    std::string toc_path = dir + "in.toc", mbx_path = dir + "in.mbx";
    pickup_show_store_at(context, 316, dir);
    BufferedFile* toc = file_open(toc_path.c_str(), "rbCssb");
    if (!toc) {
        log_write(LOG_ERROR, "%s", main_message(319));
        return;
    }
    std::string new_toc_path, new_mbx_path;
    BufferedFile* new_toc = pickup_new_store_file(dir, new_toc_path);
    if (!new_toc) {
        file_close(toc);
        log_write(LOG_ERROR, main_message(313), "in.toc", context->account->from_user(), context->account->domain());
        return;
    }
    log_write(LOG_STEP, "%s", main_message(317));
    BufferedFile* mbx = file_open(mbx_path.c_str(), "rbCs");
    if (!mbx) {
        log_write(LOG_ERROR, "%s", main_message(318));
        file_close(toc);
        pickup_drop_file(new_toc, new_toc_path);
        return;
    }
    BufferedFile* new_mbx = pickup_new_store_file(dir, new_mbx_path);
    // Without the new mailbox ok is false from the start: the loop is skipped and control goes to
    // the common clean-up at the end.
    bool ok = new_mbx != nullptr, stop = false;
    EudoraInTocHead head;
    size_t head_got = file_read(head.bytes, 1, head.size, toc);
    int consumed = 0;
    uint32_t number = 0;
    // Written with the old count to hold the place, so that the entries follow at offset 104. The
    // final count is known after the loop, which is when the head is written over.
    if (ok && head_got > 0) ok = file_write(head.bytes, 1, head_got, new_toc) == head_got;
    EudoraInTocEntry entry;
    size_t got;
    while (ok && head_got == head.size && (got = file_read(entry.bytes, 1, entry.size, toc)) > 0) {
        if (got < entry.size) { // a torn last entry stays as it is
            ok = file_write(entry.bytes, 1, got, new_toc) == got;
            break;
        }
        MessageCopy copy;
        ok = copy.open() && file_seek(mbx, entry.mbx_offset(), 0) >= 0;
        uint64_t length = entry.length();
        // A message beyond the end of in.mbx is offered as far as it goes and kept as it stands.
        bool whole = ok && pickup_copy(mbx, copy.file, length);
        if (!ok) break;
        int r = stop ? 0 : copy.offer(context, ++number, mbx_path);
        if (r == -1) stop = true;
        if (whole && pickup_consumed(r)) {
            consumed++;
            // The test keeps a count that is already 0 from wrapping to 65535 when the table has
            // more entries than its head says.
            if (head.message_count() > 0) head.set_message_count(head.message_count() - 1);
            continue;
        }
        // Taken before the message is appended, so it is where the message will start. With
        // messages of 22, 25 and 28 bytes and the second consumed, the third moves from offset 47
        // to 22.
        entry.set_mbx_offset(uint32_t(file_tell(new_mbx)));
        file_seek(copy.file, 0, 0);
        ok = file_copy_rest(copy.file, new_mbx) >= 0 &&
             file_write(entry.bytes, 1, entry.size, new_toc) == entry.size;
    }
    if (ok && head_got == head.size) {
        file_seek(new_toc, 0, 0);
        ok = file_write(head.bytes, 1, head.size, new_toc) == head.size;
    }
    file_close(toc);
    file_close(mbx);
    if (!ok || consumed == 0) {
        pickup_drop_file(new_toc, new_toc_path);
        pickup_drop_file(new_mbx, new_mbx_path);
        return;
    }
    // The mailbox first, then its table; Eudora rebuilds a table that does not fit its mailbox.
    if (!pickup_replace_store(new_mbx, new_mbx_path, mbx_path)) {
        pickup_drop_file(new_toc, new_toc_path);
        return;
    }
    pickup_replace_store(new_toc, new_toc_path, toc_path);
}

// A line with a single dot ends a message, and a leading dot on other lines is dropped from the
// copy that is offered. The copy thus differs from the spool, so a kept message is written back
// from the spool itself, between the positions noted before and after reading it.
void pickup_dlu_spool(PickupContext* context) {
    std::string dir = pickup_store_path(context->account, true);
    std::string spool_path = dir + "mail.dlu";
    pickup_show_store_at(context, 320, spool_path);
    BufferedFile* spool = file_open(spool_path.c_str(), "rbCssb");
    if (!spool) {
        log_write(LOG_ERROR, "%s", main_message(322));
        return;
    }
    std::string rest_path;
    BufferedFile* rest = pickup_new_store_file(dir, rest_path);
    if (!rest) {
        file_close(spool);
        log_write(LOG_ERROR, "%s", main_message(321));
        return;
    }
    log_write(LOG_STEP, "%s", main_message(317));
    bool ok = true, stop = false;
    int consumed = 0;
    uint32_t number = 0;
    while (ok && !stop) {
        int64_t start = file_tell(spool);
        MessageCopy copy;
        char piece[4096];
        bool any = false, ends = true, at_start = true;
        size_t n;
        while ((n = pickup_read_piece(spool, piece, sizeof piece, &ends)) > 0) {
            // The copy is opened at the first piece, so the end of the spool makes no empty
            // message: any stays false and the outer loop ends.
            if (!any && !(ok = copy.open())) break;
            any = true;
            if (at_start && ends && (std::string(piece, n) == ".\n" || std::string(piece, n) == ".\r\n" ||
                                     std::string(piece, n) == ".")) break;
            // "..dotted" becomes ".dotted". Without at_start a dot that happens to head a later
            // piece of a long line would be lost.
            size_t skip = at_start && piece[0] == '.' ? 1 : 0;
            if (file_write(piece + skip, 1, n - skip, copy.file) != n - skip) ok = false;
            at_start = ends;
        }
        if (!ok || !any) break;
        // A kept message is read again from start up to here, which leaves the spool at the
        // beginning of the next one.
        int64_t end = file_tell(spool);
        int r = copy.offer(context, ++number, spool_path);
        if (r == -1) stop = true;
        if (pickup_consumed(r)) {
            consumed++;
        } else {
            // Written back as it stood in the spool.
            ok = file_seek(spool, start, 0) >= 0 && pickup_copy(spool, rest, uint64_t(end - start));
        }
    }
    if (ok && stop) ok = file_copy_rest(spool, rest) >= 0;
    file_close(spool);
    if (!ok || consumed == 0) {
        pickup_drop_file(rest, rest_path);
        return;
    }
    pickup_replace_store(rest, rest_path, spool_path);
}

void pickup_unix_mbox(PickupContext* context) {
    std::string path = pickup_store_path(context->account, false);
    log_write(0x140, main_message(303), path.c_str());
    pickup_show_store_at(context, 304, path);
    // Opened for writing although it is only read through this file: the fcntl write lock needs a
    // writable descriptor.
    BufferedFile* mbox = path.empty() ? nullptr : file_open(path.c_str(), "r+b");
    if (!mbox) return;
    MboxLock lock;
    if (!lock.take(path, mbox->handle)) {
        log_write(LOG_ERROR, main_message(762), path.c_str());
        file_close(mbox);
        return;
    }
    std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string rest_path;
    BufferedFile* rest = pickup_new_store_file(dir, rest_path);
    bool ok = rest != nullptr, stop = false;
    int consumed = 0;
    uint32_t number = 0;
    // Reused for message after message. When a failure leaves the loop with a message open, the
    // destructor drops it.
    MessageCopy copy;
    bool any = false;
    // Ends the open message, if there is one. After a stop it still runs for each later message
    // and writes it to rest without offering it.
    auto finish = [&]() {
        if (!any) return;
        any = false;
        int r = stop ? 0 : copy.offer(context, ++number, path);
        if (r == -1) stop = true;
        if (pickup_consumed(r)) {
            consumed++;
        } else {
            file_seek(copy.file, 0, 0);
            ok = file_copy_rest(copy.file, rest) >= 0;
        }
        copy.close();
    };
    char piece[4096];
    // after_empty starts true so that the first line of the file can begin a message.
    bool ends = true, at_start = true, after_empty = true;
    size_t n;
    size_t line_length = 0;
    while (ok && (n = pickup_read_piece(mbox, piece, sizeof piece, &ends)) > 0) {
        // A message begins with a "From " line after an empty line or at the start of the file.
        if (at_start && after_empty && starts_with(piece, n, "From ")) finish();
        if (!ok) break;
        if (!any) {
            if (!(ok = copy.open())) break;
            any = true;
        }
        if (file_write(piece, 1, n, copy.file) != n) ok = false;
        // Counts the whole line over its pieces. Otherwise a long line whose last piece is a lone
        // line feed would pass for an empty line, and a "From " after it would split the message.
        if (at_start) line_length = 0;
        line_length += n;
        if (ends) after_empty = (line_length == 1 && piece[0] == '\n') ||
                                (line_length == 2 && n == 2 && piece[0] == '\r' && piece[1] == '\n');
        at_start = ends;
    }
    if (ok) finish();
    if (ok && consumed > 0) {
        ok = pickup_replace_store(rest, rest_path, path) == 1;
        // pickup_replace_store has taken the file over whatever its result, so it must not be
        // dropped again below.
        rest = nullptr;
    }
    if (rest) pickup_drop_file(rest, rest_path);
    // The dotlock is held until the replacement is done, so a program that honours it cannot
    // deliver between the reading and the rename. Closing mbox then gives up the fcntl lock.
    lock.release();
    file_close(mbox);
}
