// The crash report: a fault in a task thread of a run with its marker and start lock.
#include "control/crash.h"

#include "control/mainprog.h"
#include "run/runstate.h"
#include "control/scheduler.h"
#include "core/config/config.h"
#include "core/config/config_test_util.h"
#include "core/config/nodes.h"
#include "core/config/stats.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <glob.h>

namespace {

// Crashes forked children in a task thread, then examines the log, marker, start lock, node file
// and queue number they left. Each test saves a configuration with one node, ages nodes.tav and
// deletes queue.no, so a later change to them shows the crash path's work. crashing_run loads that
// home in the child, sets up the locks and handlers and starts the given fault function. A plain
// fault must get nodes.tav written back, while an abort or a fault inside free must leave it
// untouched.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// glob returns non-zero when nothing matches, which counts as 0 here. The zeroed structure keeps
// globfree valid in that case too.
int matches(const std::string& pattern) {
    glob_t g{};
    int n = glob(pattern.c_str(), 0, nullptr, &g) == 0 ? int(g.gl_pathc) : 0;
    globfree(&g);
    return n;
}

// Address 16 lies in the unmapped lowest page, so the store raises SIGSEGV. volatile keeps the
// compiler from dropping the store, and noinline gives the fault a frame of its own for the stack
// walk.
__attribute__((noinline)) void fault_in_task(void*) {
    { volatile uintptr_t bad = 16; *reinterpret_cast<volatile int*>(uintptr_t(bad)) = 1; }
}

#if !defined(__SANITIZE_ADDRESS__)
// A fault inside free(): the heap is what broke.
__attribute__((noinline)) void fault_in_allocator(void*) {
    // free reads its bookkeeping next to the pointer, here in the unmapped lowest page, so the
    // fault arises in the allocator's own code. volatile hides the constant from the compiler.
    void* volatile bad = reinterpret_cast<void*>(uintptr_t(16));
    free(bad);
}
#endif

// heap_suspect takes every SIGABRT as a possible heap fault, whatever frames were found.
__attribute__((noinline)) void abort_in_task(void*) {
    abort();
}

// The child's run: its home, the start lock, the marker, a line in the log, then a task thread faults.
void crashing_run(const std::string& home, void (*fault)(void*) = fault_in_task) {
    config_set_home(home.c_str());
    // Setup failures leave with their own exit code, so the parent's check for death by signal
    // fails instead of passing by chance.
    if (load_configuration_checked(nullptr, nullptr) != 0) _exit(3);
    log_set_file((home + "/tavw.log").c_str());
    log_set_mask(0xFF);
    process_locks_setup();
    install_crash_handlers();
    if (!raise_busy_flag()) _exit(4);
    mark_instance();
    // Any value but 0 lets crash_report go on to the saving steps; at 0 it returns once the marker
    // is removed.
    start_stage = 2;
    log_write(LOG_MAJOR, "before the fault");
    stats_sent(4096, 0); // node counters that only the crash path can save now
    thread_start(fault, 0, nullptr);
    // The main thread only waits here; the faulting thread's signal ends the whole process.
    for (;;)
        pause();
}

TEST(CrashReport, FaultInATaskThreadIsReportedAndTheRunEndsBySignal) {
    TestHome home;
    config_set_home(home.path.c_str());
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    NodeRecord node;
    FtnAddress address{2, 5020, 1, 0, 0};
    node_set_identity(&node, &address, 1, "crash peer");
    g_nodes.nodes.push_back(node);
    ASSERT_EQ(save_general_config(), 1);
    std::string flags = g_config.flag_dir();
    std::string queue_no = std::string(g_config.queue_dir()) + "queue.no";
    std::string nodes = home.path + "/nodes.tav";
    // The tables are dropped before the fork, so the child has to load them from the files just
    // saved.
    free_general_config();
    free_node_table();
    // This sets the file's time to 1000 seconds after the epoch, so any write-back shows as a
    // later time.
    struct utimbuf old = {1000, 1000};
    ASSERT_EQ(utime(nodes.c_str(), &old), 0);
    unlink(queue_no.c_str());

    GTEST_FLAG_SET(death_test_style,
                   "fast"); // the child is this process forked: it shares the home made here
    EXPECT_EXIT(crashing_run(home.path), ::testing::KilledBySignal(SIGSEGV), "");

    std::string log = slurp(home.path + "/tavw.log");
    // Signal 11 prints as b, and address 16 as 10 padded to sixteen hex digits. Frame 1 shows that
    // the walk followed at least one saved frame pointer.
    for (const char* line : {"before the fault", "Exception code:    b (SIGSEGV)", "Exception address: 0x",
                             "Trying to write to: 0x0000000000000010", "Attempt a stack trace...",
                             "Frame 0: CS:", "Frame 1: CS:"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
#if defined(__x86_64__)
    EXPECT_NE(log.find("RAX:"), std::string::npos) << log;
    EXPECT_NE(log.find("RIP:"), std::string::npos) << log;
#endif
    // A fatal line starts with "! ", either at the very start of the log or right after a line
    // break.
    EXPECT_EQ(log.rfind("! ", 0) == 0 || log.find("\n! ") != std::string::npos, true) << "fatal level lines";
    EXPECT_EQ(matches(flags + "tavup.*"), 0) << "the instance marker is removed";
    EXPECT_EQ(matches(flags + "tavbusy.0"), 1) << "the start lock stays";
    struct stat st;
    ASSERT_EQ(stat(nodes.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000) << "nodes.tav written back";
    EXPECT_EQ(log.find("nodes.tav is not written back"), std::string::npos) << log;
    EXPECT_EQ(stat(queue_no.c_str(), &st), 0) << "queue.no saved";
}

// Where the heap may be broken the nodes.tav write-back, which needs it, is left out; the rest is done.
TEST(CrashReport, AFaultThatMayHaveBrokenTheHeapSkipsTheNodesFile) {
    // Each case pairs a fault with the signal that must end the child: the abort dies by SIGABRT,
    // the bad free by SIGSEGV.
    struct Case {
        const char* name;
        void (*fault)(void*);
        int signal;
    } cases[] = {
        {.name = "abort", .fault = abort_in_task, .signal = SIGABRT},
#if !defined(__SANITIZE_ADDRESS__)
        // The address sanitizer reports a bad free itself; only a plain build reaches our handler.
        {.name = "fault inside free", .fault = fault_in_allocator, .signal = SIGSEGV},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home, so files from the case before cannot satisfy the checks.
        TestHome home;
        config_set_home(home.path.c_str());
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        NodeRecord node;
        FtnAddress address{2, 5020, 1, 0, 0};
        node_set_identity(&node, &address, 1, "crash peer");
        g_nodes.nodes.push_back(node);
        ASSERT_EQ(save_general_config(), 1);
        std::string flags = g_config.flag_dir();
        std::string queue_no = std::string(g_config.queue_dir()) + "queue.no";
        std::string nodes = home.path + "/nodes.tav";
        free_general_config();
        free_node_table();
        struct utimbuf old = {1000, 1000};
        ASSERT_EQ(utime(nodes.c_str(), &old), 0);
        unlink(queue_no.c_str());
        GTEST_FLAG_SET(death_test_style, "fast");
        EXPECT_EXIT(crashing_run(home.path, c.fault), ::testing::KilledBySignal(c.signal), "");
        std::string log = slurp(home.path + "/tavw.log");
        EXPECT_NE(log.find("Exception code:"), std::string::npos) << log;
        EXPECT_NE(log.find("nodes.tav is not written back"), std::string::npos) << log;
        struct stat st;
        ASSERT_EQ(stat(nodes.c_str(), &st), 0);
        // The time must still be exactly the 1000 set above, since any write would have moved it.
        EXPECT_EQ(st.st_mtime, 1000) << "nodes.tav left as it was";
        EXPECT_EQ(matches(flags + "tavup.*"), 0) << "the instance marker is removed";
        // The queue number is saved even so, because crash_report makes only the save_nodes call
        // depend on the heap check.
        EXPECT_EQ(stat(queue_no.c_str(), &st), 0) << "queue.no saved";
    }
}

} // namespace
