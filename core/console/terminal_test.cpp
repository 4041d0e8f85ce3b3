// The terminal back end over pipes and a pseudo-terminal: the bytes it writes, the keys it reads,
// raw mode and its undoing on every way out, and the headless start without a terminal.
#include "core/console/console_internal.h"
#include "core/console/widgets.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Everything readable now.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file (0) and an empty non-blocking descriptor (-1 with EAGAIN) both end the loop;
        // only EINTR repeats the read. On a blocking descriptor the loop would hang once the data
        // is used up, so callers pass it through set_nonblocking first.
        if (n > 0)
            s.append(buf, (size_t)n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return s;
}

// Reads until marker shows up; gives up after a generous while so that a fault cannot hang the run.
std::string read_until(int fd, const std::string& marker) {
    std::string s;
    // At most 100 waits of 100 ms each, about ten seconds of silence. The search runs over
    // everything gathered so far, so a marker split between two reads is still found.
    for (int i = 0; i < 100 && s.find(marker) == std::string::npos; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) s += drain(fd);
    }
    return s;
}

void set_nonblocking(int fd) {
    // The current flags are read first and the new one is added, so the flags already set on the
    // descriptor stay.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Expected as one unbroken run, so the order counts: paste and mouse reporting off, cursor shape,
// colours, visible cursor and line wrap back, then the alternate screen is left and the saved
// title comes back. The array holds a terminating zero, hence the "sizeof - 1" where its length is
// needed.
const char restore_sequence[] =
    "\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0 q\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l\x1b[23;0t";

// The test plays the terminal: it reads from out[0] what the console writes to out[1], and types
// into in[1] what the console reads from in[0].
class TerminalOverPipes : public ::testing::Test {
  protected:
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    void SetUp() override {
        // The settings are reached through a reference to shared state, so a value changed by an
        // earlier test would still be in force here.
        window_settings() = WindowSettings{};
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        // The test reads only after the console has finished writing, so the pipe must hold the
        // whole output. With a smaller buffer a blocking write could wait for a reader that never
        // gets its turn.
        fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
        set_nonblocking(out[0]);
        console_use_terminal_fds(in[0], out[1]);
        ASSERT_EQ(console_init("Title"), 1);
    }
    void TearDown() override {
        windows_close_all();
        // Shutting down writes the restore sequence to out[1], so it must come before the
        // descriptors are closed.
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        // A test that closes an end itself sets it to -1. Closing the same number twice could hit
        // an unrelated descriptor opened in between.
        for (int fd : {out[0], out[1], in[0], in[1]})
            if (fd >= 0) close(fd);
    }
    // The span of the first cells, written with the given characters and attributes.
    std::string write_cells(int offset, const std::vector<uint8_t>& chars,
                            const std::vector<uint16_t>& attrs) {
        // Earlier output is thrown away so that the returned string holds the bytes of this span
        // alone. The cells go straight into the shadow screen, without a window; attrs must be at
        // least as long as chars.
        drain(out[0]);
        ShadowScreen* s = console_shadow();
        for (size_t i = 0; i < chars.size(); i++) {
            s->chars[offset + i] = chars[i];
            s->attrs[offset + i] = attrs[i];
        }
        console_write_span(offset, (int)chars.size());
        return drain(out[0]);
    }
};

TEST_F(TerminalOverPipes, StartAndEndSequences) {
    std::string start = drain(out[0]);
    // Each part is searched for on its own, so this fixes which sequences are sent but not their
    // order.
    for (const char* part :
         {"\x1b[22;0t", "\x1b]0;Title\a", "\x1b[?1049h", "\x1b[?7l", "\x1b[?25l", "\x1b[?2004h"})
        EXPECT_NE(start.find(part), std::string::npos) << part;
    windows_close_all();
    console_shutdown();
    std::string end = drain(out[0]);
    ASSERT_GE(end.size(), sizeof restore_sequence - 1);
    // Only the tail is compared: other bytes may come first, but nothing may follow the restore
    // sequence.
    EXPECT_EQ(end.substr(end.size() - (sizeof restore_sequence - 1)), restore_sequence);
    // Starts the console again so that TearDown finds the state SetUp left.
    ASSERT_EQ(console_init("Title"), 1);
}

TEST_F(TerminalOverPipes, CodePageGlyphsAsUtf8) {
    // Covers the control codes that have glyphs, block and line characters, and the special cases:
    // 0x00 comes out as a blank, 0x7F as the house sign, and 0x82 as an accented letter of two
    // UTF-8 bytes.
    std::vector<uint8_t> chars = {0x01, 0x10, 0x11, 0xB0, 0xFE, 0xC9, 0x00, 0x7F, 'a', 0x82};
    std::string got = write_cells(0, chars, std::vector<uint16_t>(chars.size(), 7));
    std::string glyphs = "\u263A\u25BA\u25C4\u2591\u25A0\u2554 \u2302a\u00E9";
    EXPECT_EQ(got, "\x1b[1;1H\x1b[0;37;40m" + glyphs);
}

TEST_F(TerminalOverPipes, AttributesChangeOnlyWhereNeeded) {
    // Offset 78 puts A and B in columns 79 and 80 of row 1, and C and D at the start of row 2.
    // From 0x1F to 0x1E only the foreground differs, so just 93 is sent; from 0x1E to 0x2E only
    // the background, so just 42.
    std::string got = write_cells(78, {'A', 'B', 'C', 'D'}, {0x1F, 0x1F, 0x1E, 0x2E});
    // Rows start with a cursor move; after the first full colour only the changed half is sent.
    EXPECT_EQ(got, "\x1b[1;79H\x1b[0;97;44mAB\x1b[2;1H\x1b[93mC\x1b[42mD");
}

TEST_F(TerminalOverPipes, PcColoursToAnsi) {
    // The low four bits are the foreground, the high four the background. PC colours keep blue in
    // bit 0 and red in bit 2, ANSI the other way round: 0x4E is foreground 14, which becomes 93,
    // on background 4, which becomes 41. A set top bit gives a bright background, not blinking:
    // 0x89 ends in 100.
    const struct {
        uint16_t attr;
        const char* sgr;
    } cases[] = {
        {0x07, "0;37;40"}, {0x1F, "0;97;44"}, {0x4E, "0;93;41"},  {0x30, "0;30;46"},  {0x06, "0;33;40"},
        {0x21, "0;34;42"}, {0x0C, "0;91;40"}, {0xF0, "0;30;107"}, {0x89, "0;94;100"}, {0x5D, "0;95;45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sgr);
        // The console is restarted for every case so that no colour is known yet and the full
        // sequence with its leading 0 is sent. Otherwise only the half that differs from the case
        // before would appear.
        windows_close_all();
        console_shutdown();
        console_use_terminal_fds(in[0], out[1]);
        ASSERT_EQ(console_init("Title"), 1);
        std::string got = write_cells(0, {'x'}, {c.attr});
        EXPECT_EQ(got, std::string("\x1b[1;1H\x1b[") + c.sgr + "mx");
    }
}

// The screen of tavw: title line, status window, log window.
ConsoleWindow* draw_status_screen() {
    window_system_init();
    ConsoleWindow* back = window_background();
    window_goto_abs(back, 1, 1);
    window_put_repeat(back, 0xCD, 80);
    window_goto_abs(back, 1, 3);
    window_puts(back, "`\x0E Corvane 2.26 ", 0);
    window_goto_abs(back, 1, 60);
    window_puts(back, "`\x0E Sysop Name ", 0);
    window_flush(back);
    ConsoleWindow* status = window_create(2, 1, 18, 80, KEY_F1, WINDOW_CREATE_ON_TOP, 1);
    // Columns 2 to 79, so the window's frame at both sides stays whole.
    for (int row : {3, 6, 15}) {
        window_goto_abs(status, row, 2);
        window_put_repeat(status, 0xCD, 78);
    }
    for (int row = 7; row <= 14; row++) {
        window_goto_abs(status, row, 3);
        window_puts(status, "`\x0BLabel of a value:`\x0F 1234567 bytes in 12 files", 0);
    }
    window_flush(status);
    ConsoleWindow* log = window_create(17, 1, 25, 80, 0, 0, 99);
    // Rows 2 to 8 and columns 3 to 78 give seven lines of 76 cells, just what the loop below
    // fills.
    window_set_region(log, 2, 3, 8, 78);
    window_set_attr(log, 0x07);
    for (int i = 1; i <= 7; i++) {
        window_goto(log, i, 1);
        window_printf(log, "+ 12:%02d  Sent file %d.pkt to 2:5020/1042 (12345 bytes, 2345 cps)", i, i);
    }
    window_flush(log);
    return log;
}

TEST_F(TerminalOverPipes, BytesPerRedrawAndPerLogLine) {
    ConsoleWindow* log = draw_status_screen();
    drain(out[0]);
    windows_redraw();
    size_t full = drain(out[0]).size();
    console_redraw_all();
    size_t whole_screen = drain(out[0]).size();
    // Scrolling flushes by itself, so the bytes counted for a log line include redrawing the rows
    // that moved up.
    window_scroll_up(log);
    window_goto(log, 7, 1);
    // The width of 76 is the whole region, so the blanks after the text wipe out what scrolling
    // left in the last row.
    window_puts(log, "- 12:08  One more line for the log window", 76);
    window_flush(log);
    size_t line = drain(out[0]).size();
    RecordProperty("full_redraw_bytes", (int)full);
    RecordProperty("whole_screen_bytes", (int)whole_screen);
    RecordProperty("log_line_bytes", (int)line);
    EXPECT_LE(full, 16384u);
    EXPECT_LE(whole_screen, 16384u);
    EXPECT_LE(line, 4096u);
    EXPECT_GT(line, 0u);
}

TEST_F(TerminalOverPipes, KeysFromTheInput) {
    KeyEvent key{};
    // Both bytes go in with one write: ESC directly followed by a letter is that letter with Alt.
    ASSERT_EQ(write(in[1], "\x1bt", 2), 2);
    ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
    EXPECT_EQ(key_code(key), (uint32_t)KEY_ALT_T);
    // A lone ESC waits for the short time-out, then it is Esc.
    ASSERT_EQ(write(in[1], "\x1b", 1), 1);
    ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
    EXPECT_EQ(key_code(key), (uint32_t)KEY_ESC);
    // The clipboard: a bracketed paste arrives as typed keys.
    const char paste[] = "\x1b[200~ab\xc3\xa9\x1b[201~";
    ASSERT_EQ(write(in[1], paste, sizeof paste - 1), (ssize_t)(sizeof paste - 1));
    std::string typed;
    // Five bytes lie between the paste marks minus one: the two UTF-8 bytes of the accented letter
    // make a single key, 0x82 in the code page.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
        EXPECT_EQ(key.flags & KEY_EXTENDED, 0);
        typed += (char)key.code;
    }
    EXPECT_EQ(typed, "ab\x82");
    // The closing paste mark has produced no key of its own.
    EXPECT_EQ(console_read_key(0, &key, nullptr), 0);
    EXPECT_EQ(console_input_open(), 1);
    // The terminal goes away: waiting readers come back with nothing.
    close(in[1]);
    in[1] = -1;
    EXPECT_EQ(console_read_key(1, &key, nullptr), 0);
    EXPECT_EQ(console_input_open(), 0);
}

TEST_F(TerminalOverPipes, WidgetsDoNotWaitOnClosedInput) {
    close(in[1]);
    in[1] = -1;
    KeyEvent key{};
    console_read_key(1, &key, nullptr); // until the input thread has seen the end
    window_system_init();
    message_box_wait_key("gone");
    ConsoleWindow* w = window_create(3, 3, 10, 40, 0, WINDOW_CREATE_ON_TOP, 1);
    ListBoxState state{1, 0};
    // Flag bits 0 mean the texts follow as separate arguments. With the input gone the list ends
    // as if Esc had been pressed.
    EXPECT_EQ(key_code(list_box_select(w, 0, 2, &state, nullptr, "a", "b")), (uint32_t)KEY_ESC);
    char text[8] = "x";
    window_goto_abs(w, 2, 2);
    InputField field{text, 7, 7, nullptr, 0, w};
    EXPECT_EQ(edit_input_line(&field), KEY_ESC);
}

// The slave stays open in the test process, so the settings and output of a child can still be
// examined after the child has ended.
struct Pty {
    int master = -1, slave = -1;
    struct termios original;
    Pty() {
        openpty(&master, &slave, nullptr, nullptr, nullptr);
        set_nonblocking(master);
        struct termios t;
        tcgetattr(slave, &t);
        // Set before original is taken, so the BS erase character belongs to the state that must
        // come back.
        t.c_cc[VERASE] = 0x08;
        tcsetattr(slave, TCSANOW, &t);
        tcgetattr(slave, &original);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    bool restored() const {
        struct termios now;
        tcgetattr(slave, &now);
        return now.c_lflag == original.c_lflag && now.c_iflag == original.c_iflag &&
               now.c_cc[VSUSP] == original.c_cc[VSUSP] && now.c_cc[VMIN] == original.c_cc[VMIN];
    }
};

TEST(TerminalOnAPty, RawModeKeepsSignalsAndIsUndone) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    console_use_terminal_fds(pty.slave, pty.slave);
    ASSERT_EQ(console_init("pty"), 1);
    struct termios raw;
    tcgetattr(pty.slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    // Signals stay on, so the interrupt character still works, while the suspend character is
    // disabled below and cannot stop the program in raw mode.
    EXPECT_NE(raw.c_lflag & ISIG, 0u);
    // With ICRNL off, Enter arrives as 0x0D, which the last key check below relies on.
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(raw.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(raw.c_cc[VINTR], pty.original.c_cc[VINTR]);

    // This terminal's erase character is BS: BS is Backspace and DEL stays DEL.
    ASSERT_EQ(write(pty.master, "\x08\x7f\r", 3), 3);
    KeyEvent key{};
    ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
    EXPECT_EQ(key.code, 0x08u);
    ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
    EXPECT_EQ(key.code, 0x7Fu);
    ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
    EXPECT_EQ(key.code, 0x0Du);

    // A resize redraws the whole screen, cut to what the terminal shows.
    drain(pty.master);
    struct winsize ws = {10, 40, 0, 0};
    ioctl(pty.master, TIOCSWINSZ, &ws);
    // Changing the size signals only the foreground group of that terminal, and the pty is not
    // this process's controlling terminal, so the signal is raised by hand.
    raise(SIGWINCH);
    std::string redraw = read_until(pty.master, "\x1b[10;1H");
    // Position 0: the redraw must open with a colour reset and a clear. The drain above removed
    // earlier output that would stand in front of it.
    EXPECT_EQ(redraw.find("\x1b[0m\x1b[2J"), 0u);
    EXPECT_NE(redraw.find("\x1b[10;1H"), std::string::npos);
    EXPECT_EQ(redraw.find("\x1b[11;"), std::string::npos);

    console_shutdown();
    EXPECT_TRUE(pty.restored());
    std::string end = drain(pty.master);
    EXPECT_NE(end.find(restore_sequence), std::string::npos);
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

// Runs body in a child on a fresh pty and returns the child's wait status.
template <class Body> int in_child_on_pty(Pty& pty, Body body) {
    // Unwritten stdio text would be copied into the child by fork and written a second time when
    // the child calls exit.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20); // a fault must not hang the test run
        console_use_terminal_fds(pty.slave, pty.slave);
        // Status 90 tells a failed start and 91 a body that returned; _exit keeps either from
        // running exit handlers.
        if (console_init("child") != 1) _exit(90);
        body();
        _exit(91);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(TerminalOnAPty, RestoredWhenTheProgramExitsWithoutShutdown) {
    Pty pty;
    // Unlike _exit, exit runs the handlers registered for the end of the program, and the body
    // never calls console_shutdown.
    int status = in_child_on_pty(pty, [] { exit(0); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(pty.restored());
    EXPECT_NE(drain(pty.master).find(restore_sequence), std::string::npos);
}

TEST(TerminalOnAPty, RestoredWhenASignalEndsTheProgram) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Pty pty;
        int status = in_child_on_pty(pty, [sig] {
            raise(sig);
            // Keeps the body from returning, which would end the child with status 91 instead of
            // the signal.
            pause();
        });
        // The child must die of the signal itself, so that its parent sees the true cause and not
        // an ordinary exit status.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(pty.restored());
        EXPECT_NE(drain(pty.master).find(restore_sequence), std::string::npos);
    }
}

TEST(Headless, NoTerminalMeansNoConsoleAndNoWaiting) {
    char out_name[] = "/tmp/console_headless_XXXXXX";
    int out_fd = mkstemp(out_name);
    ASSERT_GE(out_fd, 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        setsid(); // no controlling terminal any more
        // Both standard output and standard error go to the file, so stray escape sequences on
        // either would show up in the final comparison.
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        console_use_backend(CONSOLE_BACKEND_AUTO);
        // Every check has its own exit status, which names the step that failed in the child.
        if (console_init("headless") != 0) _exit(1);
        if (console_active()) _exit(2);
        KeyEvent key{};
        if (console_read_key(1, &key, nullptr) != 0) _exit(3);
        if (console_input_open()) _exit(4);
        message_box_wait_key("headless box %d", 42);
        if (window_get_key(window_top_input(), &key, nullptr, GETKEY_WAIT) != 0) _exit(5);
        console_shutdown();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text(256, 0);
    // The child shares the file offset and has moved it to the end by writing, so the text is read
    // from an explicit offset 0.
    ssize_t n = pread(out_fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? (size_t)n : 0);
    EXPECT_EQ(text, "headless box 42\n");
    close(out_fd);
    unlink(out_name);
}

} // namespace
