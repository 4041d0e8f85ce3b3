// The session windows of binkp calls on the memory console: layout, status lines, Alt+T, the task line.
#include "run/status.h"
#include "run/tasks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/binkp/tasks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each test gets a fresh fixture with an empty line slot and a console kept in memory. The backend
// is chosen before console_init, and the window system starts after the console it draws on.
// Tear-down goes the other way and puts the automatic backend back for later tests.
class BinkpWindow : public ::testing::Test {
  protected:
    void* slot = nullptr;
    void SetUp() override {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        window_settings() = WindowSettings{};
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
    }
    void TearDown() override {
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
    }
    ConsoleWindow* window() { return static_cast<ConsoleWindow*>(slot); }
    // Text of window row r, counted from 1, read from the window's own cells. A cell is two bytes
    // with the character first; columns 2 to width - 2 leave out the frame. At width 80, row 3
    // starts at byte 2 * (2 * 80 + 2) = 324 and gives 77 characters.
    std::string row(int r) {
        std::string s;
        for (int c = 2; c < window()->width - 1; c++)
            s += char(window()->cells[2 * ((r - 1) * window()->width + c)]);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
};

TEST_F(BinkpWindow, SeparatorsAndTheScrollingStatusRegion) {
    ConsoleWindow* w = binkp_session_window_open(&slot, 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(slot, w) << "kept in the line slot";
    EXPECT_EQ(binkp_session_window_open(&slot, 1), w) << "a kept window is used again";
    EXPECT_EQ(binkp_session_window_open(nullptr, 1), nullptr) << "no slot, no window";
    EXPECT_EQ(w->top, 2);
    EXPECT_EQ(w->height, 17);
    EXPECT_EQ(w->hotkey, '2');
    EXPECT_EQ(w->group, 1);
    for (int r : {3, 7, 11})
        EXPECT_EQ(row(r), std::string(77, char(0xC4))) << "row " << r;
    binkp_status_line(w, "first %d", 1);
    binkp_status_line(w, "%s", std::string(100, 'x').c_str());
    EXPECT_EQ(row(16), std::string(75, 'x')) << "cut to 75 columns";
    EXPECT_EQ(row(15), "first 1");
    EXPECT_EQ(row(11), std::string(77, char(0xC4))) << "the region stays below the separator";
    for (int i = 0; i < 6; i++)
        binkp_status_line(w, "line %d", i);
    EXPECT_EQ(row(12), "line 1");
    EXPECT_EQ(row(16), "line 5");
    // Read from the console and not from the window's cells, so this also proves the flush.
    EXPECT_EQ(console_memory_row(16).substr(2, 6), "line 5") << "on the screen";
}

// Alt+T in the session window ends a call that the remote leaves hanging.
TEST_F(BinkpWindow, AltTEndsTheCall) {
    // Nothing accepts on this socket: the kernel completes the connection from the backlog, so the
    // call connects and then waits for a remote that stays silent.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::string hosts = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The record is a view of these bytes, so they must stay alive and unmoved as long as it is
    // used.
    std::vector<uint8_t> bytes(NodeBinkpSettings::size, 0);
    NodeBinkpSettings record{bytes.data()};
    record.set_hosts(hosts.c_str());
    // Well above the 30 seconds allowed below, so a call ended by the time-out fails the test.
    record.set_timeout_seconds(60);
    ConsoleWindow* w = binkp_session_window_open(&slot, 0);
    // Queued beforehand because binkp_call blocks this thread until the session is over.
    console_memory_push_key(KEY_EXTENDED, KEY_ALT_T >> 8);
    BinkpResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(binkp_call(w, record, "-", nullptr, nullptr, &result), 1);
    EXPECT_EQ(result.error, "aborted");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not the time-out";
    char calling[200];
    snprintf(calling, sizeof calling, main_message(34), hosts.c_str());
    bool shown = false;
    // Later status lines may have pushed it up, so every row of the region is searched.
    for (int r = 12; r <= 16; r++)
        shown = shown || row(r) == calling;
    EXPECT_TRUE(shown) << "the call is named in the status region";
    close(listener);
}

// Gives a loopback port that refuses connections: bound to port 0 so that the kernel picks a free
// one, never listened on, and closed before use.
int dead_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// A poll task on a task line: with the console screen on, its session window in the line's slot
// names the node and its hosts in row 2; headless, the same task makes none.
TEST(BinkpTaskWindow, PollTaskOnALineNamesTheNodeAndItsHosts) {
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    // Emptied first so that the node added below has index 0, the one the null argument names.
    free_node_table();
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, a, 1, "remote");
    n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    n.poll.bytes.assign(NodeBinkpSettings::size, 0);
    std::string hosts = "127.0.0.1:" + std::to_string(dead_port());
    NodeBinkpSettings{n.poll.bytes.data()}.set_hosts(hosts.c_str());
    g_nodes.nodes.push_back(n);
    char title[300];
    snprintf(title, sizeof title, main_message(37), "2:5020/2", hosts.c_str());

    // The same task runs in both modes in turn. The dead port makes the call fail quickly, since
    // the test looks at the window and not at a session.
    for (bool screen : {true, false}) {
        SCOPED_TRACE(screen ? "screen on" : "headless");
        uint32_t was_on = g_config.console_on();
        g_config.set_console_on(screen ? 1 : 0);
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        console_start(false);
        ASSERT_EQ(log_screen_on(), screen ? 1 : 0);
        void* slot = nullptr;
        uint8_t line = 2;
        TaskItem task;
        void* argument = nullptr; // node 0
        // Called directly and not as a thread, so the task state and the slot are final once it
        // returns.
        binkp_poll_thread(new ThreadStartRecord{&argument, &slot, &line, &task, nullptr});
        EXPECT_EQ(task.state.load(), TASK_FINISHED);
        if (screen) {
            ConsoleWindow* w = static_cast<ConsoleWindow*>(slot);
            ASSERT_TRUE(w);
            EXPECT_EQ(w->hotkey, '3');
            std::string row2;
            for (int c = 2; c < 2 + int(strlen(title)); c++)
                row2 += char(w->cells[2 * (1 * w->width + c)]);
            EXPECT_EQ(row2, title);
        } else {
            EXPECT_EQ(slot, nullptr);
        }
        log_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        g_config.set_console_on(was_on);
    }
    free_node_table();
}

} // namespace

#include "run/runstate.h"
#include "mailer/binkp/server_window.h"

namespace {

// The listener's windows while the console screen is on.
class BinkpServerWindow : public ::testing::Test {
  protected:
    uint32_t was_on = 0;
    void SetUp() override {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        was_on = g_config.console_on();
        g_config.set_console_on(1);
        window_settings() = WindowSettings{};
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        console_start(false);
        ASSERT_EQ(log_screen_on(), 1);
    }
    void TearDown() override {
        log_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        g_config.set_console_on(was_on);
        // The Alt+X test sets it to 1, which must not carry over into a later test.
        exit_byte = 0;
    }
    static std::string row(ConsoleWindow* w, int r) {
        std::string s;
        for (int c = 2; c < w->width - 1; c++)
            s += char(w->cells[2 * ((r - 1) * w->width + c)]);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    // Takes the address in host order: 0x0A010203 is 10.1.2.3.
    static sockaddr_in peer(uint32_t ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        return a;
    }
    // Expected texts are read from the language files, so the tests still hold when a message is
    // reworded.
    static std::string binkp(uint32_t n) {
        MessageTable t;
        lang_load_section(2, &t);
        return lang_message(&t, 2, n);
    }
};

TEST_F(BinkpServerWindow, LastCallerAndTheRowsOfTheDisplaySlots) {
    ConsoleWindow* server = binkp_server_window_open();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->hotkey, 0x3D00) << "F3";
    EXPECT_EQ(server->group, 2);
    EXPECT_EQ(row(server, 2), binkp(1));
    EXPECT_EQ(row(server, 3), std::string(77, char(0xC4)));
    EXPECT_EQ(row(server, 6), std::string(77, char(0xC4)));
    // Display slot s, counted from 0, has row 7 + s and shows the number s + 1, so slot 8 is row
    // 15 with a 9.
    EXPECT_EQ(row(server, 7), binkp(4) + " 1");
    EXPECT_EQ(row(server, 15), binkp(4) + " 9");

    EXPECT_EQ(binkp_display_slot_take(server, peer(0x0A010203)), 0);
    EXPECT_EQ(row(server, 4), binkp(2) + " 10.1.2.3");
    EXPECT_EQ(row(server, 5).substr(0, binkp(3).size()), binkp(3));
    // 8 characters of time, a space and 8 of date make 17; the extra 1 is the blank after the
    // label.
    EXPECT_EQ(row(server, 5).size(), binkp(3).size() + 1 + 17) << "the time as hh:mm:ss mm/dd/yy";
    EXPECT_EQ(row(server, 7), binkp(4) + " 1 10.1.2.3");
    EXPECT_EQ(binkp_display_slot_take(server, peer(0x7F000001)), 1);
    EXPECT_EQ(row(server, 8), binkp(4) + " 2 127.0.0.1");
    EXPECT_EQ(row(server, 4), binkp(2) + " 127.0.0.1") << "the longer address before it is blanked";

    binkp_display_slot_free(0);
    // Freeing takes just the index and no window, so the row is checked after a poll of the
    // window.
    binkp_server_window_poll(server, "", 0);
    EXPECT_EQ(row(server, 7), binkp(4) + " 1") << "a freed slot's row is blanked";
    EXPECT_EQ(row(server, 8), binkp(4) + " 2 127.0.0.1");
    // Slot 1 is still taken and slot 0 is free again: eight more fill all nine, and the next one
    // is refused.
    for (int i = 0; i < 8; i++)
        EXPECT_GE(binkp_display_slot_take(server, peer(0x0A000001 + uint32_t(i))), 0);
    EXPECT_EQ(binkp_display_slot_take(server, peer(0x0A0000FF)), -1) << "nine slots at most";
    for (int i = 0; i < BINKP_DISPLAY_SLOTS; i++)
        binkp_display_slot_free(i);

    console_memory_push_key(KEY_EXTENDED, KEY_ALT_X >> 8);
    binkp_server_window_poll(server, "", 0);
    EXPECT_EQ(exit_byte.load(), 1) << "Alt+X asks the program to end";
    binkp_server_window_close(server);
}

TEST_F(BinkpServerWindow, AnsweredSessionWindowShowsTheCallersHeader) {
    EXPECT_EQ(binkp_answer_window_open(-1), nullptr) << "no display slot, no window";
    ConsoleWindow* w = binkp_answer_window_open(2);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->hotkey, '3');
    EXPECT_EQ(w->group, 2);
    // Two rows lower than in a calling window, which leaves rows 2 to 4 for the caller's header.
    for (int r : {5, 9, 13})
        EXPECT_EQ(row(w, r), std::string(77, char(0xC4))) << "row " << r;
    // The first three lines are looked for in the header rows 2, 3 and 4; the VER line, sent last,
    // stands at the foot of the status region in row 16.
    binkp_answer_status(w, "SYS Their System");
    binkp_answer_status(w, "zyz Their Sysop");
    binkp_answer_status(w, "LOC Somewhere");
    binkp_answer_status(w, "VER binkd/1.1");
    EXPECT_EQ(row(w, 2), "SYS Their System");
    EXPECT_EQ(row(w, 3), "zyz Their Sysop");
    EXPECT_EQ(row(w, 4), "LOC Somewhere");
    EXPECT_EQ(row(w, 16), "VER binkd/1.1") << "every line also in the status region";
    EXPECT_EQ(row(w, 13), std::string(77, char(0xC4))) << "the region lies below the last separator";
    window_close(w);
}

} // namespace
