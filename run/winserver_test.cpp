// WinServer access: used only for kind 13 with the access option, the binding retried only after 300
// seconds, log-in and log-out around the work, and "wc:\" paths told apart.
#include "run/winserver.h"

#include "core/config/config.h"
#include "core/log/log.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// A fake library over counters.
struct Calls {
    // Each counter rises when its entry is called, before the result is chosen, so a failed load
    // or log-in is counted too.
    int load, connect, create, remove, login, logout;
    // Read afresh on each call, so a test can turn a failure on or off halfway through.
    bool fail_load, fail_login;
} calls;
time_t fake_now = 1000;

// The entries are given by position, so their order must follow the fields of WinServerBackend.
// The comma expressions count first and then yield the result. The file entries at the end just
// report failure or nothing found, because these tests look at binding and log-in alone.
const WinServerBackend fake = {
    [] { return calls.load++, calls.fail_load ? 0 : 1; },
    nullptr,
    [](const char*) { return calls.connect++, 1; },
    [] { return calls.create++, 1; },
    [] { return calls.remove++, 1; },
    [] { return calls.login++, calls.fail_login ? 0 : 1; },
    [] { return calls.logout++, 1; },
    [](const char*, uint32_t, uint32_t, uint32_t) { return -1; },
    [](int, void*, uint32_t, uint32_t*) { return 0; },
    [](int) { return 1; },
    [](const char*) { return 0; },
    [](const char*, WinServerFindData*) -> void* { return nullptr; },
    [](void*, WinServerFindData*) { return 0; },
    [](void*) { return 1; },
    [](int, int64_t, int) -> int64_t { return -1; },
};

struct WinServerHome : ::testing::Test {
    TempDir home_dir;
    std::string home = home_dir.path;
    // Zeroed settings leave the mailer kind at 0 and the access option off, so a test has to ask
    // for WinServer through use_winserver.
    void SetUp() override {
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
        calls = {};
        fake_now = 1000;
        winserver_set_clock([] { return fake_now; });
        winserver_set_backend(&fake);
    }
    // Runs before home_dir is destroyed, so the log has let go of its file by the time the
    // directory goes.
    void TearDown() override {
        winserver_set_backend(nullptr);
        winserver_set_clock(nullptr);
        log_close();
        log_set_file(nullptr);
    }
    // Closes the log before reading it back. A log that was never written gives an empty string,
    // since the stream then has nothing to deliver.
    std::string log_text() {
        log_close();
        std::ifstream f(home + "/main.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void use_winserver() {
        g_config.set_mailer_kind(13);
        g_config.set_use_winserver(1);
    }
};

TEST(WinServerPaths, OnlyTheBackslashPrefixInAnyCase) {
    EXPECT_TRUE(is_winserver_path("wc:\\mail\\pxobmail.dat"));
    EXPECT_TRUE(is_winserver_path("WC:\\x"));
    EXPECT_FALSE(is_winserver_path("wc:/x"));
    EXPECT_FALSE(is_winserver_path("/home/wc:\\x"));
    EXPECT_FALSE(is_winserver_path(nullptr));
}

// Success here means that nothing stood in the way. The load count is checked once at the end and
// covers the three cases together.
TEST_F(WinServerHome, NotInUseAsksForNothing) {
    g_config.set_mailer_kind(13);
    EXPECT_EQ(winserver_connect_if_used(1), 1) << "the access option is off";
    g_config.set_mailer_kind(1);
    g_config.set_use_winserver(1);
    EXPECT_EQ(winserver_connect_if_used(1), 1) << "another mailer kind";
    use_winserver();
    EXPECT_EQ(winserver_connect_if_used(2), 1) << "no bit 0: nothing asked";
    EXPECT_EQ(calls.load, 0);
}

// The first failure falls at 1000. At 1299 the call fails without asking the library again, which
// the load count of 1 shows, and at 1300 the second attempt goes through.
TEST_F(WinServerHome, MissingLibraryRetriedOnlyAfterThreeHundredSeconds) {
    use_winserver();
    calls.fail_load = true;
    EXPECT_EQ(winserver_connect_if_used(1), 0);
    EXPECT_NE(log_text().find("Couldn't load WCSRV.DLL"), std::string::npos);
    fake_now += 299;
    EXPECT_EQ(winserver_connect_if_used(1), 0);
    EXPECT_EQ(calls.load, 1);
    fake_now += 1;
    calls.fail_load = false;
    EXPECT_EQ(winserver_connect_if_used(1), 1);
    EXPECT_EQ(calls.load, 2);
    EXPECT_EQ(calls.connect, 1);
    EXPECT_EQ(calls.login, 1);
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 1);
    EXPECT_EQ(calls.remove, 1);
    // Bound for the rest of the run: the next log-in binds nothing again.
    EXPECT_EQ(winserver_connect_if_used(1), 1);
    EXPECT_EQ(calls.load, 2);
}

// The context is created before the log-in is tried, so a refused log-in must still be matched by
// one removal.
TEST_F(WinServerHome, FailedLoginDeletesTheContext) {
    use_winserver();
    calls.fail_login = true;
    EXPECT_EQ(winserver_login(), 0);
    EXPECT_EQ(calls.create, 1);
    EXPECT_EQ(calls.remove, 1);
    EXPECT_NE(log_text().find("Couldn't connect to WinServer!"), std::string::npos);
}

TEST_F(WinServerHome, DefaultBackendNeverBinds) {
    winserver_set_backend(nullptr);
    use_winserver();
    EXPECT_EQ(winserver_connect_if_used(1), 0);
    EXPECT_EQ(winserver_backend(), nullptr);
}

} // namespace

namespace {

// Two connects give one backend log-in, and the log-out comes with the second disconnect. A third
// disconnect finds nothing open and must not reach the backend.
TEST_F(WinServerHome, LoginsNestWithinAThreadAndLogoutsWithoutOneDoNothing) {
    use_winserver();
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 0) << "this thread never logged in";
    ASSERT_EQ(winserver_connect_if_used(1), 1);
    ASSERT_EQ(winserver_connect_if_used(1), 1) << "a scan run inside a task";
    EXPECT_EQ(calls.login, 1) << "the thread's context is shared";
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 0) << "the outer task still works in the store";
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 1);
    EXPECT_EQ(calls.remove, 1);
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 1);
    // A failed log-in leaves nothing to log out.
    calls.fail_login = true;
    EXPECT_EQ(winserver_connect_if_used(1), 0);
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 1);
}

// The plain counters can be shared because join makes the main thread wait until the other has
// finished. The inner disconnect ends its own log-in and leaves the outer one open, hence one
// log-out and then two.
TEST_F(WinServerHome, EachThreadLogsInForItself) {
    use_winserver();
    ASSERT_EQ(winserver_connect_if_used(1), 1);
    std::thread([] {
        EXPECT_EQ(winserver_connect_if_used(1), 1);
        winserver_disconnect_if_used();
    }).join();
    EXPECT_EQ(calls.login, 2) << "a log-in on one thread does not stand for another";
    EXPECT_EQ(calls.logout, 1);
    winserver_disconnect_if_used();
    EXPECT_EQ(calls.logout, 2);
}

} // namespace
