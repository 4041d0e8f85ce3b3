// Recording and playback of the input.
#include "tavcfg/inputrec.h"
#include "tavcfg/tavcfg.h"

#include "core/os/casepath.h"
#include "core/os/os.h"
#include "core/record/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns key and mouse events into small binary records, appends them to a file while recording,
// and hands them back at their recorded times while playing. input_open_file first drops whatever
// was open, then either sets record_fd or loads a whole file into playback; the two event
// functions return at once when their side of that state is off. Times come from program_clock,
// which counts from start_ns, so they are offsets from a program start and a later run can wait
// for the same marks. A failed write ends the recording, and a record that cannot be decoded ends
// the playback.
const int64_t start_ns = clock_monotonic_ns();

int record_fd = -1;
// The whole file is held here while playing, and play_at is the offset of the next record not yet
// delivered. The two are reset together by input_close_file.
std::vector<uint8_t> playback;
size_t play_at = 0;
bool playing = false;

// Appends to out until end of file. On an error the bytes read so far stay in out, so the caller
// has to clear it.
bool read_all(int fd, std::vector<uint8_t>* out) {
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->insert(out->end(), buffer, buffer + n);
    }
}

} // namespace

size_t input_event_encode(const InputEvent& e, uint8_t* out) {
    cfg_put32(out + INPUT_EVENT_TIME, e.time);
    out[INPUT_EVENT_KIND] = e.kind;
    if (e.kind == INPUT_KIND_KEY) {
        out[INPUT_EVENT_DATA] = e.key.flags;
        cfg_put32(out + INPUT_EVENT_DATA + 1, e.key.code);
        return INPUT_KEY_EVENT_SIZE;
    }
    if (e.kind == INPUT_KIND_MOUSE) {
        out[INPUT_EVENT_DATA] = e.mouse.column;
        out[INPUT_EVENT_DATA + 1] = e.mouse.row;
        out[INPUT_EVENT_DATA + 2] = e.mouse.button;
        return INPUT_MOUSE_EVENT_SIZE;
    }
    return 0;
}

size_t input_event_decode(const uint8_t* p, size_t length, InputEvent* e) {
    // Eight bytes is the shorter record, so this one check covers time, kind and all the mouse
    // data. A key takes ten bytes and is checked again below.
    if (length < INPUT_MOUSE_EVENT_SIZE) return 0;
    *e = InputEvent{};
    e->time = cfg_get32(p + INPUT_EVENT_TIME);
    e->kind = p[INPUT_EVENT_KIND];
    if (e->kind == INPUT_KIND_KEY) {
        if (length < INPUT_KEY_EVENT_SIZE) return 0;
        e->key.flags = p[INPUT_EVENT_DATA];
        e->key.code = cfg_get32(p + INPUT_EVENT_DATA + 1);
        return INPUT_KEY_EVENT_SIZE;
    }
    if (e->kind == INPUT_KIND_MOUSE) {
        e->mouse = MouseEvent{p[INPUT_EVENT_DATA], p[INPUT_EVENT_DATA + 1], p[INPUT_EVENT_DATA + 2]};
        return INPUT_MOUSE_EVENT_SIZE;
    }
    return 0;
}

uint32_t program_clock() {
    int64_t ns = clock_monotonic_ns() - start_ns;
    // One unit is 10,000,000 ns, and the division rounds down: 1.259 s gives 125.
    return ns < 0 ? 0 : (uint32_t)(ns / 10000000);
}

int input_open_file(int mode, const char* path) {
    input_close_file();
    std::string real = path_for_creation(path);
    if (mode == 1) {
        // Passwords are typed too: only the owner may read it.
        int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The mode given to open counts only for a new file and is cut by the umask. An existing
        // file with mode 0644 would keep it without the fchmod.
        if (fd < 0 || fchmod(fd, 0600) != 0) {
            fprintf(stderr, "%s: cannot be made (%s); the input is not recorded\n", path, strerror(errno));
            if (fd >= 0) close(fd);
            return 0;
        }
        record_fd = fd;
        return 1;
    }
    if (mode == 2) {
        // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the
        // S_ISREG test then refuses it.
        int fd = open(file_sys_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, &playback);
        // Saved before close, which may change errno.
        int why = errno;
        if (fd >= 0) close(fd);
        if (!ok) {
            playback.clear();
            fprintf(stderr, "%s: cannot be read (%s); the input is live\n", path, strerror(why));
            return 0;
        }
        play_at = 0;
        playing = true;
        return 1;
    }
    return 0;
}

void input_close_file() {
    if (record_fd >= 0) close(record_fd);
    record_fd = -1;
    playback.clear();
    play_at = 0;
    playing = false;
}

void input_open() {
    if (input_mode) input_open_file(input_mode, "input.rec");
}

void input_record_event(int kind, const KeyEvent* key, const MouseEvent* mouse) {
    if (record_fd < 0) return;
    InputEvent e;
    e.time = program_clock();
    e.kind = (uint8_t)kind;
    if (kind == INPUT_KIND_KEY && key) e.key = *key;
    if (kind == INPUT_KIND_MOUSE && mouse) e.mouse = *mouse;
    uint8_t bytes[INPUT_KEY_EVENT_SIZE];
    size_t n = input_event_encode(e, bytes);
    // write may take only part of the record, so the rest is offered again from done on.
    for (size_t done = 0; done < n;) {
        ssize_t w = write(record_fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(record_fd);
            // With no descriptor left, later events return at the first line and the program runs
            // on without recording.
            record_fd = -1;
            return;
        }
        done += (size_t)w;
    }
}

int input_playback_next(KeyEvent* key, MouseEvent* mouse) {
    if (!playing) return 0;
    InputEvent e;
    size_t n = input_event_decode(playback.data() + play_at, playback.size() - play_at, &e);
    if (!n) {
        // The end (or a damaged rest): live input from here on.
        playing = false;
        playback.clear();
        return 0;
    }
    play_at += n;
    // The clock is read again after each wait because poll can return early on a signal. At clock
    // 245 an event marked 250 waits 50 ms; one whose mark has passed is delivered at once.
    for (uint32_t now = program_clock(); now < e.time; now = program_clock())
        poll(nullptr, 0, (int)(e.time - now) * 10);
    if (e.kind == INPUT_KIND_KEY) {
        *key = e.key;
        return 1;
    }
    *mouse = e.mouse;
    return 2;
}
