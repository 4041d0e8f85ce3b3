// The crash report with the real outbound: a fault in a task thread while a node is in session leaves
// none of that node's busy flags behind (nested takes included), and tavbusy.0 stays.
#include "control/crash.h"
#include "control/mainprog.h"
#include "run/runstate.h"
#include "control/scheduler.h"
#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "mailer/outbound/busy.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

// Crashes a forked child while it holds a node's busy flag, then checks from the parent what is
// left on disk. The parent prepares the configuration, the semaphore directory and a one-node
// table, and the child inherits them through the fork. The child takes the flag twice and starts
// this function in a thread, where the write to unmapped address 16 raises SIGSEGV.
__attribute__((noinline)) void fault_in_session(void*) {
    { volatile uintptr_t bad = 16; *reinterpret_cast<volatile int*>(uintptr_t(bad)) = 1; }
}

TEST(CrashWithTheOutbound, NodeBusyFlagsAreReleased) {
    TestHome home;
    config_set_home(home.path.c_str());
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    std::string sem = home.path + "/sem/";
    std::filesystem::create_directories(sem);
    g_config.set_semaphore_dir(sem.c_str());
    g_config.set_mailer_kind(14);
    g_config.set_task_number(1);
    g_config.akas = {FtnAddress{0, 2, 5020, 100, 0}};
    address_set_tables(g_config.akas, {}, {});
    NodeRecord peer;
    FtnAddress address{0, 2, 5020, 7, 0};
    node_set_identity(&peer, &address, 1, "In Session");
    g_nodes.nodes.push_back(peer);
    // The name is worked out before the fork, so child and parent look at the same path.
    std::string flag = busy_flag_name(&g_nodes.nodes[0].addresses[0], 1);
    std::string busy = std::string(g_config.flag_dir()) + "tavbusy.0";

    GTEST_FLAG_SET(death_test_style, "fast");
    // The _exit codes 4 to 6 tell which setup step failed, and each also fails the test, which
    // accepts only death by SIGSEGV.
    EXPECT_EXIT(
        {
            log_set_file((home.path + "/tavw.log").c_str());
            log_set_mask(0xFF);
            process_locks_setup();
            install_crash_handlers();
            if (!raise_busy_flag()) _exit(4);
            start_stage = 2;
            if (!busy_flags_take(&g_nodes.nodes[0]) || !busy_flags_take(&g_nodes.nodes[0])) _exit(5);
            if (!std::filesystem::exists(flag)) _exit(6);
            thread_start(fault_in_session, 0, nullptr);
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The release happens only because the child set start_stage to 2; at 0 crash_report returns
    // before it.
    EXPECT_FALSE(std::filesystem::exists(flag)) << flag;
    EXPECT_TRUE(std::filesystem::exists(busy));
    std::ifstream log(home.path + "/tavw.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    // The report prints the signal number in hex, so SIGSEGV, 11 on Linux, shows as b.
    EXPECT_NE(text.find("Exception code:    b (SIGSEGV)"), std::string::npos) << text;
}

} // namespace
