// Terminal back end: raw termios (signals kept), the alternate screen, cells as UTF-8 with ANSI
// colours, one write per flush. An input thread decodes the keys and redraws after a resize. Every
// way out of the process (shutdown, exit, fatal signal) puts the terminal back as it was.
#include "core/console/keydecode.h"
#include "core/os/os.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Shows the shadow screen on a real terminal and turns the terminal's bytes into key records. A
// prepare function stores the descriptors; terminal_open takes them over, saves the terminal's
// settings, changes its modes and starts the input thread. That thread polls the terminal and a
// wake pipe, feeds the decoder, fills the key queue and redraws after a resize. The cursor and
// attribute state is used by the program's drawing and by that redraw alike, and relies on the
// screen lock held by the callers. terminal_close stops the thread before it restores the modes.
int prepared_in = -1, prepared_out = -1, prepared_own = 0;
int in_fd = -1, out_fd = -1, own_fd = 0;

struct termios saved_termios;
volatile sig_atomic_t termios_changed = 0;
volatile sig_atomic_t held = 0; // the terminal is in our modes
// Kept apart from out_fd and in_fd so that the restore, which may run in a signal handler, has its
// own record of what to undo.
volatile sig_atomic_t restore_out = -1, restore_tty = -1;

// Undo of everything open writes, from the last mode set to the first.
const char restore_sequence[] = "\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0 q\x1b[0m\x1b[?25h\x1b[?7h"
                                "\x1b[?1049l\x1b[23;0t";

std::atomic<int> term_rows{CONSOLE_ROWS}, term_columns{CONSOLE_COLUMNS};
std::atomic<bool> clear_before_next{false};
int last_attr = -1; // what the terminal has now; -1 unknown
int cursor_row = 0, cursor_column = 0, cursor_visible = 0;
uint8_t erase_char = 0x7F;

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t wake_write_fd = -1;
std::atomic<bool> resize_pending{false};
pthread_t input_thread;
bool thread_running = false;

struct sigaction old_winch;
bool winch_installed = false;

void put_number(std::string& s, int n) {
    char text[12];
    int len = snprintf(text, sizeof text, "%d", n);
    s.append(text, (size_t)len);
}

// Cells count from 0 and the terminal from 1, so the top left cell is sent as 1;1.
void put_move(std::string& s, int row, int column) {
    s += "\x1b[";
    put_number(s, row + 1);
    s += ';';
    put_number(s, column + 1);
    s += 'H';
}

// PC colour order is blue-green-red from bit 0, ANSI red-green-blue.
int ansi_colour(int pc) {
    // Swaps bits 0 and 2 and keeps bit 1: PC blue, 1, becomes ANSI 4, and PC 6 becomes 3.
    return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2);
}
int fg_code(int a) {
    return (a & 8 ? 90 : 30) + ansi_colour(a & 7);
}
// The top bit selects a bright background, not blinking. Attribute 0x1F gives background 44 here
// and foreground 97 from fg_code.
int bg_code(int a) {
    return ((a >> 4) & 8 ? 100 : 40) + ansi_colour((a >> 4) & 7);
}

// Sends only the half that changed: 0x1F to 0x17 is just 37, while 0x07 to 0x1F is 97;44. The two
// attributes must differ, because with nothing between the bracket and the m the terminal would
// reset its colours.
void put_attr(std::string& s, int from, int to) {
    s += "\x1b[";
    if (from < 0) {
        s += "0;";
        put_number(s, fg_code(to));
        s += ';';
        put_number(s, bg_code(to));
    } else {
        bool fg = (from & 0x0F) != (to & 0x0F), bg = (from & 0xF0) != (to & 0xF0);
        if (fg) put_number(s, fg_code(to));
        if (fg && bg) s += ';';
        if (bg) put_number(s, bg_code(to));
    }
    s += 'm';
}

void query_size() {
    struct winsize ws;
    // Tries the output first and then the input; a failed call or a size of zero falls back to 25
    // by 80.
    if ((ioctl(out_fd, TIOCGWINSZ, &ws) == 0 || (in_fd >= 0 && ioctl(in_fd, TIOCGWINSZ, &ws) == 0)) &&
        ws.ws_row > 0 && ws.ws_col > 0) {
        term_rows = ws.ws_row;
        term_columns = ws.ws_col;
    } else {
        term_rows = CONSOLE_ROWS;
        term_columns = CONSOLE_COLUMNS;
    }
}

// Does no more than set a flag and wake the input thread, which does the drawing. If the pipe is
// full the byte is lost, but the flag is set and the bytes already there wake the thread. errno is
// put back because the interrupted code may be about to read it.
void on_winch(int) {
    int saved = errno;
    resize_pending = true;
    if (wake_write_fd >= 0) {
        ssize_t ignored = write(wake_write_fd, "w", 1);
        (void)ignored;
    }
    errno = saved;
}

void on_fatal(int) {
    console_emergency_restore();
}

// A crash or a stop signal puts the terminal back before the program ends.
void install_signals() {
    fatal_signal_hook_add(on_fatal, FATAL_CRASH_SIGNALS | FATAL_STOP_SIGNALS);
    struct sigaction wa;
    memset(&wa, 0, sizeof wa);
    sigemptyset(&wa.sa_mask);
    wa.sa_handler = on_winch;
    wa.sa_flags = SA_RESTART;
    winch_installed = sigaction(SIGWINCH, &wa, &old_winch) == 0;
}

void remove_signals() {
    fatal_signal_hook_remove(on_fatal);
    if (winch_installed) {
        // The earlier handler returns only if ours is still in place; one installed since then is
        // left alone.
        struct sigaction now;
        if (sigaction(SIGWINCH, nullptr, &now) == 0 && now.sa_handler == on_winch)
            sigaction(SIGWINCH, &old_winch, nullptr);
        winch_installed = false;
    }
}

void restore_at_exit() {
    console_emergency_restore();
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void deliver(std::vector<KeyRecord>& records) {
    for (const KeyRecord& r : records)
        key_queue_push(r);
    records.clear();
}

void* input_main(void*) {
    // Resizes reach this thread even when the program blocks signals for a signal thread of its own.
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    pthread_sigmask(SIG_UNBLOCK, &winch, nullptr);
    KeyDecoder decoder;
    key_decoder_init(&decoder, erase_char);
    std::vector<KeyRecord> records;
    bool input_open = in_fd >= 0;
    int64_t last_byte = 0;
    for (;;) {
        struct pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {in_fd, POLLIN, 0}};
        int timeout = -1;
        int pending = key_decoder_pending(&decoder);
        if (pending != KEY_WAIT_NONE) {
            int limit = pending == KEY_WAIT_ESC ? KEY_ESC_TIMEOUT_MS : KEY_SEQUENCE_TIMEOUT_MS;
            // Counted from the last byte and not from this poll, so a resize in the middle of a
            // sequence does not lengthen the wait.
            int64_t left = last_byte + limit - now_ms();
            timeout = left < 0 ? 0 : (int)left;
        }
        // Once the input has closed, only the wake pipe is polled: the thread lives on to handle
        // resizes and the request to quit.
        int n = poll(fds, input_open ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            char buf[64];
            ssize_t got = read(wake_pipe[0], buf, sizeof buf);
            // 'q' comes from terminal_close and ends the thread; the 'w' of a resize only ends the
            // poll.
            for (ssize_t i = 0; i < got; i++)
                if (buf[i] == 'q') return nullptr;
        }
        // The flag is cleared before the size is read, so a resize arriving meanwhile sets it
        // again and gets a round of its own.
        if (resize_pending.exchange(false)) {
            query_size();
            clear_before_next = true;
            // Takes the screen lock, so whoever joins this thread must not be holding it.
            console_redraw_all();
        }
        if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[512];
            ssize_t got = read(in_fd, buf, sizeof buf);
            if (got > 0) {
                key_decoder_feed(&decoder, buf, (size_t)got, &records);
                last_byte = now_ms();
                deliver(records);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The terminal went away: nobody may wait for a key any more.
                key_decoder_timeout(&decoder, &records);
                // What the decoder still held is delivered before the queue closes.
                deliver(records);
                input_open = false;
                key_queue_close();
            }
        } else if (n == 0 && pending != KEY_WAIT_NONE) {
            // The time limit passed with a sequence unfinished, so the decoder has to settle what
            // it holds.
            key_decoder_timeout(&decoder, &records);
            deliver(records);
        }
    }
    key_queue_close(); // no more keys from a thread that has given up
    return nullptr;
}

void put_title(std::string& s, const char* title) {
    // The first sequence saves the terminal's own title, which the end of restore_sequence brings
    // back.
    s += "\x1b[22;0t\x1b]0;";
    for (const char* p = title; *p && p - title < 256; p++) {
        unsigned char c = (unsigned char)*p;
        // Control characters become '?', since a bell or an escape inside the title would end the
        // sequence early and the rest would reach the screen.
        s += (c < 0x20 || c == 0x7F) ? '?' : (char)c;
    }
    s += '\a';
}

int terminal_open(const char* title) {
    in_fd = prepared_in;
    out_fd = prepared_out;
    own_fd = prepared_own;
    // The prepared descriptors are used up here, so another open needs another prepare call first.
    prepared_in = prepared_out = -1;
    prepared_own = 0;
    if (out_fd < 0) return 0;
    // The input is preferred for the mode change. If neither descriptor is a terminal the settings
    // stay untouched, but the output is still written.
    int tty = in_fd >= 0 && isatty(in_fd) ? in_fd : isatty(out_fd) ? out_fd : -1;
    erase_char = 0x7F;
    if (tty >= 0 && tcgetattr(tty, &saved_termios) == 0) {
        struct termios raw = saved_termios;
        // Keys arrive one by one and unechoed; Ctrl+C and Ctrl+\ still signal, Ctrl+S, Ctrl+Q and
        // Ctrl+Z are keys.
        raw.c_iflag &= (tcflag_t) ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK);
        raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO | ECHONL | IEXTEN);
        raw.c_lflag |= ISIG;
        raw.c_cc[VSUSP] = _POSIX_VDISABLE;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (saved_termios.c_cc[VERASE] != _POSIX_VDISABLE) erase_char = saved_termios.c_cc[VERASE];
        if (tcsetattr(tty, TCSANOW, &raw) == 0) {
            termios_changed = 1;
            restore_tty = tty;
        }
    }
    restore_out = out_fd;
    query_size();
    // An exit handler cannot be taken back, so it is registered once however often the terminal is
    // opened; it does nothing while held is 0.
    static bool exit_hook = false;
    if (!exit_hook) {
        exit_hook = true;
        atexit(restore_at_exit);
    }
    install_signals();
    // Set before the mode sequences go out, so that a fatal signal in the middle of that write
    // still undoes them.
    held = 1;

    std::string s;
    put_title(s, title);
    // Automatic wrap is switched off so that writing the last column cannot push the screen up a
    // line.
    s += "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[?2004h\x1b[0m\x1b[2J";
    fd_write_all(out_fd, s.data(), s.size());
    last_attr = -1;
    cursor_row = cursor_column = 0;
    cursor_visible = 0;
    clear_before_next = false;

    // Must come before the thread starts, or the reset could discard keys it has already queued.
    key_queue_reset(in_fd >= 0, 1);
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_write_fd = wake_pipe[1];
        thread_running = pthread_create(&input_thread, nullptr, input_main, nullptr) == 0;
    }
    // Without the thread no key can arrive, so the queue gets the same state as with no screen at
    // all.
    if (!thread_running) key_queue_reset(0, 0);
    return 1;
}

void terminal_close() {
    if (thread_running) {
        ssize_t ignored = write(wake_pipe[1], "q", 1);
        (void)ignored;
        // Joined first, so that nothing draws or reads while the modes are put back and the
        // descriptors closed.
        pthread_join(input_thread, nullptr);
        thread_running = false;
    }
    key_queue_reset(0, 0);
    console_emergency_restore();
    remove_signals();
    // Cleared before the pipe closes, so a late resize signal does not write to a closed
    // descriptor.
    wake_write_fd = -1;
    for (int& fd : wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Only a descriptor opened by terminal_prepare_auto is closed; those passed to
    // terminal_prepare_fds stay with the caller.
    if (own_fd && out_fd >= 0) close(out_fd);
    in_fd = out_fd = -1;
    own_fd = 0;
}

void terminal_write(const uint8_t* chars, const uint16_t* attrs, int offset, int length) {
    std::string s;
    s.reserve((size_t)length * 2 + 64);
    // After a resize the old picture may be out of place, so the next write clears the screen
    // first. The clear also resets the colours, hence the unknown attribute.
    if (clear_before_next.exchange(false)) {
        s += "\x1b[0m\x1b[2J";
        last_attr = -1;
    }
    int rows = term_rows, columns = term_columns;
    bool need_move = true;
    for (int i = offset; i < offset + length; i++) {
        int r = i / CONSOLE_COLUMNS, c = i % CONSOLE_COLUMNS;
        if (r >= rows || c >= columns) {
            need_move = true; // smaller terminals show the top left part
            continue;
        }
        // Each row begins with a move of its own: with wrap off, and on terminals wider than 80
        // columns, the cursor does not reach the next row by itself.
        if (need_move || c == 0) put_move(s, r, c);
        need_move = false;
        int a = attrs[i] & 0xFF;
        if (a != last_attr) {
            put_attr(s, last_attr, a);
            last_attr = a;
        }
        char u[3];
        s.append(u, (size_t)cp437_to_utf8(chars[i], u));
    }
    // Writing cells has moved the terminal's cursor, so a visible one is put back in its place.
    if (cursor_visible) put_move(s, cursor_row, cursor_column);
    fd_write_all(out_fd, s.data(), s.size());
}

void terminal_cursor_to(int row, int column, int now) {
    cursor_row = row;
    cursor_column = column;
    // While the cursor is hidden the position is only remembered; terminal_cursor_shape sends it
    // when the cursor is shown.
    if (now && cursor_visible) {
        std::string s;
        put_move(s, row, column);
        fd_write_all(out_fd, s.data(), s.size());
    }
}

void terminal_cursor_shape(int visible, int large) {
    cursor_visible = visible;
    std::string s;
    if (visible) {
        // The large cursor is a steady block, the normal one a steady underline.
        s += large ? "\x1b[2 q" : "\x1b[4 q";
        put_move(s, cursor_row, cursor_column);
        s += "\x1b[?25h";
    } else {
        s += "\x1b[?25l";
    }
    fd_write_all(out_fd, s.data(), s.size());
}

void terminal_mouse_reports(int on) {
    const char* s = on ? "\x1b[?1000h\x1b[?1006h" : "\x1b[?1006l\x1b[?1000l";
    fd_write_all(out_fd, s, strlen(s));
}

void terminal_set_title(const char* title) {
    std::string s;
    put_title(s, title);
    fd_write_all(out_fd, s.data(), s.size());
}

} // namespace

const ConsoleBackend terminal_backend = {terminal_open,      terminal_close,        terminal_write,
                                         terminal_cursor_to, terminal_cursor_shape, terminal_mouse_reports,
                                         terminal_set_title};

int terminal_prepare_auto() {
    const char* term = getenv("TERM");
    if (!term || !*term || strcmp(term, "dumb") == 0) return 0;
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    // A background job would be stopped by its first terminal write: it runs headless instead.
    if (!isatty(fd) || tcgetpgrp(fd) != getpgrp()) {
        close(fd);
        return 0;
    }
    // One descriptor serves both directions, and the ownership mark makes terminal_close close it.
    prepared_in = prepared_out = fd;
    prepared_own = 1;
    return 1;
}

void terminal_prepare_fds(int in, int out) {
    prepared_in = in;
    prepared_out = out;
    prepared_own = 0;
}

// Reached from close, exit and fatal signals, in whichever order they come. held is cleared first,
// so that a signal during the restore does not start it a second time.
void console_emergency_restore() {
    if (!held) return;
    held = 0;
    if (restore_out >= 0) fd_write_all(restore_out, restore_sequence, sizeof restore_sequence - 1);
    if (termios_changed) {
        tcsetattr(restore_tty, TCSANOW, &saved_termios);
        termios_changed = 0;
    }
}
