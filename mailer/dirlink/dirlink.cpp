// Directory-link pieces: busy flags, own flag, sent-file targets, received-file copies.
#include "mailer/dirlink/dirlink.h"

#include "core/config/config.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"
#include "core/crypto/cipher.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/dirwatch.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mailer/queue/send.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    MSG_SEND_FAILED = 104, // with one of the next three and the path
    MSG_CANNOT_CREATE = 105,
    MSG_SHORT_WRITE = 106,
    MSG_CLOSE_FAILED = 107,
    MSG_STALE_FLAG = 114,
    MSG_WAITING_SEND = 115,
    MSG_BUSY_SEND = 116,
    MSG_OTHER_SIDE_BUSY = 117,
    MSG_CANNOT_OPEN_SOURCE = 118,
    MSG_COPY_SHORT_WRITE = 119,
    MSG_STOPPED = 120,
    MSG_SKIPPED = 121,
    MSG_WAITING_RECEIVE = 122,
    MSG_WAIT_TIMED_OUT = 123,
    MSG_BUSY_RECEIVE = 124,
    MSG_SOURCE_CHANGED = 700, // ours: a source still being written
    MSG_SOURCE_YOUNG = 720,   // ours: a source changed a moment ago
    MSG_RECEIVING = 16,
    MSG_TARGET_EXISTS = 573,
};

// The colour-table entry of the progress bars.
const int PROGRESS_BAR_COLOUR = 5;

// Names between these two are ours and unfinished: half-written targets and sources moved aside
// for removal. dirlink_target_open, dirlink_source_done and dirlink_is_partial_name must agree on
// them, or a listing would offer such a file as a source.
const char partial_prefix[] = ".corvane-";
const char partial_suffix[] = ".part";

std::string expanded(const char* configured) {
    char path[1024];
    snprintf(path, sizeof path, "%s", configured);
    expand_path(path, sizeof path);
    return path;
}

std::string as_directory(const char* configured) {
    return path_with_separator(expanded(configured));
}

// One template serves the poll and the send record, since it needs just the same accessor names in
// both. An empty directory stays empty and gets no separator.
template <class Record> void side_from(const Record& r, DirLinkSide* side) {
    side->directory = r.directory()[0] ? as_directory(r.directory()) : std::string();
    side->honour_busy = r.honour_busy();
    side->wait_busy = r.wait_busy();
    side->own_flag_on = r.own_flag_on();
    side->busy_flag = expanded(r.busy_flag());
    side->own_flag = expanded(r.own_flag());
}

// Keeps the trailing slash so that a name can be appended: "/link/busy.flg" gives "/link/", and a
// bare "busy.flg" gives "./".
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

uint8_t colour(int index) {
    return g_config.colours()[index];
}

// A line in row 8 of the window, where the task says what holds it up.
void show_state(DirLinkWindow* view, const char* text) {
    if (!view || !view->window) return;
    window_text_at(view->window, 8, 3, text, 76, colour(4));
    window_flush(view->window);
}

// Waits until the flag is gone, the deadline (monotonic, ns; 0 none) passed or the operator stops it. The
// directory is watched so that a removal ends the wait at once; the 50 ms period stays the longest
// time between two looks.
bool wait_gone(const std::string& flag, int64_t deadline, DirLinkWindow* view, bool* stopped) {
    Wake wake;
    DirWatch* watch = dir_watch_start(directory_of(flag).c_str(), &wake);
    bool gone = false;
    for (;;) {
        // Looked at before the deadline, so a flag that vanishes just as time runs out still
        // counts as gone.
        gone = !file_name_taken(flag.c_str());
        if (gone || (deadline && clock_monotonic_ns() >= deadline)) break;
        // Only the stop key ends the wait; a skip has no effect here.
        if (dirlink_key(view) == DIRLINK_KEY_STOP) {
            *stopped = true;
            break;
        }
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> g(wake.lock);
            seen = wake.notified;
        }
        wake_wait_notified(&wake, 50, &seen);
    }
    // The watch holds a pointer to wake on this stack, so it is stopped before wake goes out of
    // scope.
    dir_watch_stop(watch);
    return gone;
}

// Reads until the block is full or the file ends: the bytes read, -1 on an error.
ssize_t read_block(int fd, uint8_t* block, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, block + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

} // namespace

void dirlink_side_from_poll(const NodeDirLinkPoll& record, DirLinkSide* side) {
    side_from(record, side);
}

void dirlink_side_from_send(const NodeDirLinkSend& record, DirLinkSide* side) {
    side_from(record, side);
}

// A key stored in pressed wins over the keyboard and is read without being cleared. Without a
// window, pressed is the one source, and without a view there are no keys at all.
int dirlink_key(DirLinkWindow* view) {
    if (!view) return DIRLINK_KEY_NONE;
    int k = view->pressed.load();
    if (k != DIRLINK_KEY_NONE || !view->window) return k;
    KeyEvent key;
    if (window_get_key(view->window, &key, nullptr, 0) != 1) return DIRLINK_KEY_NONE;
    switch (key_code(key)) {
    case KEY_ALT_S:
        return DIRLINK_KEY_SKIP;
    case KEY_ALT_T:
        return DIRLINK_KEY_STOP;
    default:
        return DIRLINK_KEY_NONE;
    }
}

// Returns 1 when the way is free and 0 when the task must not go on. The configured name may be a
// pattern, so its matches are gone through in turn: a stale flag is removed, a live one is waited
// for if wait_busy is set, and the first that stays ends the check.
int dirlink_busy_check(const DirLinkSide& side, const DirLinkOptions& options, bool receiving,
                       const char* address, DirLinkWindow* view) {
    if (!side.honour_busy || side.busy_flag.empty()) return 1;
    std::string dir = directory_of(side.busy_flag);
    FindRecord f;
    // Every kind of entry but directories and volume labels.
    for (int r = find_first(side.busy_flag.c_str(), 0xA7, &f); r == 0; r = find_next(&f)) {
        std::string path = dir + f.name;
        uint32_t max_age = options.stale_hours * 3600;
        // The age is first judged from the listing; flag_remove_if_stale then has the last word,
        // and a flag it does not remove is handled as a live one. With 2 hours the limit is 7200
        // seconds; with 0 hours no flag is stale.
        if (options.stale_hours && clock_now() - f.mtime > int64_t(max_age) &&
            flag_remove_if_stale(path.c_str(), FLAG_STALE_OLDER, max_age)) {
            log_write(LOG_STEP, main_message(MSG_STALE_FLAG), path.c_str());
            continue;
        }
        bool waited = false;
        if (side.wait_busy) {
            log_write(receiving ? LOG_STEP : LOG_STEP | LOG_CONSOLE,
                      main_message(receiving ? MSG_WAITING_RECEIVE : MSG_WAITING_SEND), path.c_str());
            char line[400];
            snprintf(line, sizeof line, main_message(MSG_WAITING_SEND), path.c_str());
            show_state(view, line);
            // Set anew for each flag, so several flags can add up to more than wait_minutes. 5
            // minutes are 300000000000 ns; 0 means no limit.
            int64_t deadline = options.wait_minutes
                                   ? clock_monotonic_ns() + int64_t(options.wait_minutes) * 60 * 1000000000
                                   : 0;
            bool stopped = false;
            if (wait_gone(path, deadline, view, &stopped)) {
                show_state(view, "");
                continue;
            }
            waited = true;
            if (stopped) {
                log_write(LOG_STEP, "%s", main_message(MSG_STOPPED));
                find_close(&f);
                return 0;
            }
        }
        // A stop has returned above, so waited here means the deadline passed.
        if (receiving && waited) {
            log_write(LOG_MAJOR, main_message(MSG_WAIT_TIMED_OUT), address);
        } else {
            log_write(LOG_MAJOR, main_message(receiving ? MSG_BUSY_RECEIVE : MSG_BUSY_SEND), address);
            show_state(view, main_message(MSG_OTHER_SIDE_BUSY));
        }
        find_close(&f);
        return 0;
    }
    find_close(&f);
    return 1;
}

// One look without waiting, logging or removing, and with the opposite sense to
// dirlink_busy_check: 1 means busy. With 2 stale hours a flag of exactly 7200 seconds still counts
// and one of 7201 does not.
int dirlink_other_side_busy(const DirLinkSide& side, const DirLinkOptions& options) {
    if (!side.honour_busy || side.busy_flag.empty()) return 0;
    std::string dir = directory_of(side.busy_flag);
    FindRecord f;
    int busy = 0;
    for (int r = find_first(side.busy_flag.c_str(), 0xA7, &f); r == 0 && !busy; r = find_next(&f))
        busy = !options.stale_hours || clock_now() - f.mtime <= int64_t(options.stale_hours) * 3600;
    find_close(&f);
    return busy;
}

namespace {

// The text of our own flags: the host and the process, so that a flag a crashed task left is known as
// ours and gone (a flag of another host or program is judged by its age alone).
std::string own_flag_marker() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string("corvane ") + host + " " + std::to_string(long(getpid())) + "\n";
}

// True only if the flag names this host and a process that no longer exists. For "corvane alpha
// 4321" read on alpha, signal 0 sends nothing but tests process 4321, and just ESRCH means gone: a
// refusal for lack of rights still proves that it runs. Text of another form gives false.
bool left_by_gone_task(const char* path) {
    std::string text = flag_text(path);
    char host[256] = {}, here[256] = {};
    long pid = 0;
    if (sscanf(text.c_str(), "corvane %255s %ld", host, &pid) != 2) return false;
    gethostname(here, sizeof here - 1);
    return strcmp(host, here) == 0 && pid > 0 && pid != long(getpid()) && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

// Returns 0 only when the flag is there and cannot be cleared as a leftover, or is taken again at
// once. Without a configured flag it returns 1 and leaves flag untouched. A leftover of a gone
// process of ours, or one that is too old, is deleted and the creation tried once more.
int dirlink_own_flag_take(const DirLinkSide& side, const DirLinkOptions& options, OwnedFlag* flag) {
    if (!side.own_flag_on || side.own_flag.empty()) return 1;
    const char* path = side.own_flag.c_str();
    std::string marker = own_flag_marker();
    if (flag_create(flag, path, 0, marker.c_str())) return 1;
    if (errno != EEXIST) return 1; // a flag that cannot be made at all keeps nobody out, as before
    bool stale = left_by_gone_task(path) ? file_delete(path) == 1
                                         : options.stale_hours &&
                                               flag_remove_if_stale(path, FLAG_STALE_OLDER, options.stale_hours * 3600);
    if (!stale) return 0;
    log_write(LOG_STEP, main_message(MSG_STALE_FLAG), path);
    // Another task may take the name between the delete and this try; EEXIST then makes the result
    // 0.
    return flag_create(flag, path, 0, marker.c_str()) || errno != EEXIST;
}

void dirlink_own_flag_drop(OwnedFlag* flag) {
    if (flag_owned(flag)) flag_remove(flag);
}

// Takes both kinds of slash: "C:\OUT\A.ZIP" gives "A.ZIP". An empty result means that no file is
// named, as for "out/", "." and "..", and dirlink_target_open refuses it.
std::string dirlink_sent_name(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::string n(base);
    if (n.empty() || n == "." || n == "..") return {};
    return n;
}

bool dirlink_is_partial_name(const char* name) {
    size_t n = strlen(name), p = strlen(partial_prefix), s = strlen(partial_suffix);
    // The name must be longer than both affixes, 9 + 5 = 14 characters, so that something stands
    // between them and they cannot overlap.
    return n > p + s && !strncmp(name, partial_prefix, p) && !strcmp(name + n - s, partial_suffix);
}

// Opens a temporary file in the target directory and returns 0 on success. dirlink_target_close
// gives it the real name once everything is written, so the other side does not find half a file
// under that name.
int dirlink_target_open(DirLinkTarget* t, const char* directory, const char* sent_name) {
    *t = DirLinkTarget{};
    t->directory = directory;
    std::string name = dirlink_sent_name(sent_name);
    if (name.empty() || dirlink_is_partial_name(name.c_str())) {
        log_write(LOG_ERROR, main_message(MSG_SEND_FAILED), main_message(MSG_CANNOT_CREATE), sent_name);
        return 1;
    }
    t->path = t->directory + name;
    // An early refusal that saves the whole transfer; the check that decides is the rename in
    // dirlink_target_close.
    if (file_name_taken(t->path.c_str())) {
        log_write(LOG_ERROR, main_message(MSG_TARGET_EXISTS), t->path.c_str());
        return 1;
    }
    char unique[64];
    snprintf(unique, sizeof unique, "%x.%x", unsigned(getpid()), next_sequence());
    t->temp = t->directory + partial_prefix + unique + partial_suffix;
    t->file = file_open(t->temp.c_str(), "nwb8192"); // exclusive: never a file someone else made
    if (!t->file) {
        log_write(LOG_ERROR, main_message(MSG_SEND_FAILED), main_message(MSG_CANNOT_CREATE), t->path.c_str());
        return 1;
    }
    return 0;
}

int dirlink_target_write(DirLinkTarget* t, const void* block, size_t length) {
    if (!t->file) return 1;
    size_t n = file_write(block, 1, length, t->file);
    t->bytes += n;
    if (n != length) {
        log_write(LOG_ERROR, main_message(MSG_SEND_FAILED), main_message(MSG_SHORT_WRITE), t->path.c_str());
        // With file null, later writes and dirlink_target_close return 1 at once; the temporary
        // file stays until dirlink_target_abort deletes it.
        file_close(t->file);
        t->file = nullptr;
        return 1;
    }
    return 0;
}

int dirlink_target_close(DirLinkTarget* t) {
    if (!t->file) return 1;
    bool ok = file_sync(t->file) == 0;
    // file_close stands on the left of && so that it runs even after a failed sync. Both have to
    // succeed before the rename below gives the file its final name.
    ok = file_close(t->file) == 0 && ok;
    t->file = nullptr;
    if (!ok) {
        log_write(LOG_ERROR, main_message(MSG_SEND_FAILED), main_message(MSG_CLOSE_FAILED), t->path.c_str());
        file_delete(t->temp.c_str());
        return 1;
    }
    // The move refuses a name that appeared meanwhile: what the other side made stays as it is.
    if (!file_rename(t->temp.c_str(), t->path.c_str())) {
        log_write(LOG_ERROR, main_message(MSG_TARGET_EXISTS), t->path.c_str());
        file_delete(t->temp.c_str());
        return 1;
    }
    t->temp.clear();
    return 0;
}

void dirlink_target_abort(DirLinkTarget* t) {
    if (t->file) file_close(t->file);
    t->file = nullptr;
    if (!t->temp.empty()) file_delete(t->temp.c_str());
    t->temp.clear();
}

// Opens the source once and does its checks and reads through that descriptor, so a file renamed
// over the name meanwhile is not mixed in. Any outcome but DIRLINK_COPIED leaves result->stored
// empty. result->source holds the state at the start, in the form dirlink_source_done compares
// before it removes an original.
int dirlink_copy_in(const char* source, const char* inbound, DirLinkCopyResult* result, DirLinkWindow* view,
                    StreamCipher* cipher, const Md5Context* md5_start, uint32_t settle_seconds) {
    *result = DirLinkCopyResult{};
    // Never through a symbolic link the other side put there, and never a device or a pipe.
    int fd = open(file_sys_path(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat before;
    if (fd < 0 || fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        if (fd >= 0) close(fd);
        log_write(LOG_ERROR, main_message(MSG_CANNOT_OPEN_SOURCE), source);
        return DIRLINK_SKIPPED;
    }
    // A writer that paused leaves a file whose size and time hold through a whole copy: only its age
    // tells it may not be complete.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // A source changed 4 seconds ago is skipped under a settle time of 10; a time in the future
    // gives a negative age and counts as young too. A settle time of 0 turns the test off.
    int64_t age_ns = (int64_t(now.tv_sec) - before.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - before.st_mtim.tv_nsec);
    if (settle_seconds && age_ns < int64_t(settle_seconds) * 1000000000) {
        close(fd);
        log_write(LOG_STEP, main_message(MSG_SOURCE_YOUNG), source);
        return DIRLINK_SKIPPED;
    }
    result->source = DirLinkSource{true, before.st_dev, before.st_ino, int64_t(before.st_size),
                                   int64_t(before.st_mtim.tv_sec) * 1000000000 + before.st_mtim.tv_nsec};
    std::string name = dirlink_sent_name(source);
    std::string target =
        std::string(inbound) + (inbound[0] && inbound[strlen(inbound) - 1] != '/' ? "/" : "") + name;
    BufferedFile* out = file_open(target, "u+Cssb");
    if (!out) {
        close(fd);
        log_write(LOG_ERROR, "%s %s", main_message(MSG_COPY_SHORT_WRITE), target.c_str());
        return DIRLINK_FAILED;
    }
    result->stored = target;
    ConsoleWindow* window = view ? view->window : nullptr;
    ProgressLine progress;
    progress.total = uint64_t(before.st_size);
    progress.total_known = 1;
    progress.bar_colour = colour(PROGRESS_BAR_COLOUR);
    progress_draw_box(window, &progress, 8);
    progress_start(window, &progress, main_message(MSG_RECEIVING), name.c_str(),
                   (unsigned long)before.st_size);
    uint32_t crc = CRC32_START;
    // md5 goes on from md5_start when one is given, so it covers what that context already took in
    // plus the content; plain covers the content alone. Without md5_start the two would be equal,
    // so just one is computed and copied at the end.
    Md5Context md5, plain;
    md5_init(&plain);
    if (md5_start)
        md5 = *md5_start;
    else
        md5_init(&md5);
    // Blocks as the sender enciphered them: the scrambler starts again at every block, so a block cut
    // elsewhere would come out garbled.
    uint8_t block[SEND_BLOCK];
    int outcome = DIRLINK_COPIED;
    for (;;) {
        // Read once per block, so a key takes effect between blocks. Skip and stop both drop the
        // partial copy below but return different outcomes to the caller.
        int k = dirlink_key(view);
        if (k == DIRLINK_KEY_SKIP) {
            log_write(LOG_ERROR, main_message(MSG_SKIPPED), name.c_str());
            outcome = DIRLINK_SKIPPED;
            break;
        }
        if (k == DIRLINK_KEY_STOP) {
            log_write(LOG_ERROR, "%s", main_message(MSG_STOPPED));
            outcome = DIRLINK_FAILED;
            break;
        }
        // A short block can only be the last one; a short read in the middle would shift the
        // cipher's block borders.
        ssize_t n = read_block(fd, block, sizeof block);
        if (n < 0) {
            outcome = DIRLINK_FAILED;
            break;
        }
        if (n == 0) break;
        // Deciphered first, so the stored file and the sums are of the plain data.
        if (cipher) cipher_decrypt(cipher, block, size_t(n));
        if (file_write(block, 1, size_t(n), out) != size_t(n)) {
            log_write(LOG_ERROR, "%s %s", main_message(MSG_COPY_SHORT_WRITE), target.c_str());
            outcome = DIRLINK_FAILED;
            break;
        }
        crc = crc32_update(block, size_t(n), crc);
        md5_update(&md5, block, size_t(n));
        if (md5_start) md5_update(&plain, block, size_t(n));
        result->bytes += uint64_t(n);
        progress.done += uint64_t(n);
        // The keys are read above, block by block, whether the progress display is on or not.
        if (window) progress_update(window, &progress);
        yield_sleep(1, 3);
    }
    struct stat after;
    // Size, time and the bytes read must all agree with the state at the start: a source of 1000
    // bytes that has grown to 1500 is refused even if the first 1000 were copied.
    if (outcome == DIRLINK_COPIED &&
        (fstat(fd, &after) != 0 || after.st_size != before.st_size ||
         after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         result->bytes != uint64_t(before.st_size))) {
        // Still being written by the other side: taken by a later task.
        log_write(LOG_ERROR, main_message(MSG_SOURCE_CHANGED), source);
        outcome = DIRLINK_FAILED;
    }
    close(fd);
    bool written = file_sync(out) == 0;
    written = file_close(out) == 0 && written;
    if (outcome == DIRLINK_COPIED && !written) {
        log_write(LOG_ERROR, "%s %s", main_message(MSG_COPY_SHORT_WRITE), target.c_str());
        outcome = DIRLINK_FAILED;
    }
    // Removes the incomplete copy, so stored is non-empty only with DIRLINK_COPIED.
    if (outcome != DIRLINK_COPIED) {
        file_delete(target.c_str());
        result->stored.clear();
        return outcome;
    }
    progress_complete(window, &progress);
    result->crc = crc;
    md5_final(result->md5, &md5);
    if (md5_start)
        md5_final(result->content_md5, &plain);
    else
        memcpy(result->content_md5, result->md5, sizeof result->md5);
    return DIRLINK_COPIED;
}

// Collects the flag names that lie in the listed directory, so that dirlink_next_source does not
// hand out a flag as a file. The listing's directory must be set first, with its trailing slash.
void dirlink_listing_flags(DirLinkListing* l, const DirLinkSide& side) {
    l->flag_names.clear();
    auto same_directory = [&](const std::string& path) {
        std::string dir = directory_of(path);
        if (dir == l->directory) return true;
        // The same directory can be written in two ways, for instance through a link. realpath
        // allocates both strings and gives null for a missing path, which then counts as
        // different.
        char* a = realpath(file_sys_path(dir.c_str()).c_str(), nullptr);
        char* b = realpath(file_sys_path(l->directory.c_str()).c_str(), nullptr);
        bool same = a && b && strcmp(a, b) == 0;
        free(a);
        free(b);
        return same;
    };
    for (const std::string* flag : {&side.own_flag, &side.busy_flag})
        if (!flag->empty() && flag->back() != '/' && same_directory(*flag))
            l->flag_names.push_back(flag->substr(flag->rfind('/') + 1));
}

// Gives the next name of a phase, or 0 at its end: "*.mft" in phase 0, "*.rpt" in phase 1,
// everything in phase 2, where names of the first two that still exist come up again. A change of
// phase restarts the search, and so does a call after the end.
int dirlink_next_source(DirLinkListing* l, int phase, std::string* name) {
    static const char* const patterns[] = {"*.mft", "*.rpt", "*"};
    if (phase < 0 || phase > 2) return 0;
    int r;
    if (!l->open || l->phase != phase) {
        dirlink_listing_close(l);
        l->phase = phase;
        l->open = true;
        r = find_first((l->directory + patterns[phase]).c_str(), FIND_FILES, &l->find);
    } else {
        r = find_next(&l->find);
    }
    for (; r == 0; r = find_next(&l->find)) {
        if (dirlink_is_partial_name(l->find.name)) continue;
        bool flag = false;
        for (const std::string& f : l->flag_names)
            flag = flag || dos_name_match(l->find.name, f.c_str());
        if (flag) continue;
        *name = l->find.name;
        return 1;
    }
    dirlink_listing_close(l);
    return 0;
}

void dirlink_listing_close(DirLinkListing* l) {
    if (l->open) find_close(&l->find);
    l->open = false;
}

bool dirlink_source_state(const char* path, DirLinkSource* out) {
    struct stat st;
    *out = DirLinkSource{};
    // lstat does not follow a link, so a symbolic link fails the regular-file test and out stays
    // unknown.
    if (lstat(file_sys_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *out = DirLinkSource{true, st.st_dev, st.st_ino, int64_t(st.st_size),
                         int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return true;
}

// The name is moved aside first, so that what is checked is exactly what is removed: a file the other
// side renames over the name at that moment is never the one deleted. One that is not the taken file
// goes back to its name (or, when the name was made again meanwhile, to a free one beside it).
int dirlink_source_done(const char* source, const DirLinkSource& taken, const DirLinkOptions& options) {
    if (options.keep_sources || !taken.known) return 0;
    std::string path = file_sys_path(source);
    std::string dir = directory_of(path);
    char unique[64];
    snprintf(unique, sizeof unique, "%x.%x", unsigned(getpid()), next_sequence());
    // The partial-name form keeps dirlink_next_source from picking the file up while it is aside;
    // staying in the same directory keeps the rename on one file system.
    std::string aside = dir + partial_prefix + "taken-" + unique + partial_suffix;
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return 0;
    DirLinkSource now;
    // A rename keeps device, inode, size and modification time, so an untouched file still matches
    // on all four.
    if (dirlink_source_state(aside.c_str(), &now) && now.device == taken.device && now.inode == taken.inode &&
        now.size == taken.size && now.mtime_ns == taken.mtime_ns) {
        unlink(aside.c_str());
        return 1;
    }
    log_write(LOG_ERROR, main_message(MSG_SOURCE_CHANGED), source);
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // The first free name is used: with "a.pkt" and "a.pkt.1" taken, the file becomes "a.pkt.2".
    for (int n = 1; n < 1000; n++) {
        std::string other = path + "." + std::to_string(n);
        if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, other.c_str(), RENAME_NOREPLACE) == 0) return 0;
    }
    return 0;
}
