// The session windows of binkp calls on the memory console: layout, status lines, Alt+T, the task line.
#include "control/status.h"
#include "control/tasks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/binkp/listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    EXPECT_EQ(console_memory_row(16).substr(2, 6), "line 5") << "on the screen";
}

// Alt+T in the session window ends a call that the remote leaves hanging.
TEST_F(BinkpWindow, AltTEndsTheCall) {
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
    std::vector<uint8_t> bytes(NodeBinkpSettings::size, 0);
    NodeBinkpSettings record{bytes.data()};
    record.set_hosts(hosts.c_str());
    record.set_timeout_seconds(60);
    ConsoleWindow* w = binkp_session_window_open(&slot, 0);
    console_memory_push_key(KEY_EXTENDED, KEY_ALT_T >> 8);
    BinkpResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(binkp_call(w, record, "-", nullptr, nullptr, &result), 1);
    EXPECT_EQ(result.error, "aborted");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not the time-out";
    char calling[200];
    snprintf(calling, sizeof calling, main_message(34), hosts.c_str());
    bool shown = false;
    for (int r = 12; r <= 16; r++)
        shown = shown || row(r) == calling;
    EXPECT_TRUE(shown) << "the call is named in the status region";
    close(listener);
}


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
