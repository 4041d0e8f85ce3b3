// The task runner with test routines: limits, kept connections and windows, kinds that cannot start.
#include "run/tasks.h"

#include "run/runstate.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<int> running_total{0}, max_total{0};
std::atomic<int> running_kind[TASK_KIND_COUNT], max_kind[TASK_KIND_COUNT];

void note_max(std::atomic<int>& value, std::atomic<int>& max) {
    int v = ++value, m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
}

// The peaks the runner should reach; each task waits at the barrier until they are reached (bounded, so that
// a runner that never reaches them fails instead of hanging), and only then finishes.
std::mutex barrier_lock;
std::condition_variable barrier;
int expected_total = 0, expected_kind[TASK_KIND_COUNT] = {};

// No barrier unless a test sets one.
void reset_counts() {
    std::lock_guard<std::mutex> hold(barrier_lock);
    running_total = max_total = 0;
    expected_total = 0;
    for (int k = 0; k < TASK_KIND_COUNT; k++)
        running_kind[k] = max_kind[k] = expected_kind[k] = 0;
}

void counting_routine(void* p) {
    auto* r = static_cast<ThreadStartRecord*>(p);
    int kind = r->task->kind;
    {
        std::unique_lock<std::mutex> hold(barrier_lock);
        note_max(running_total, max_total);
        note_max(running_kind[kind], max_kind[kind]);
        barrier.notify_all();
        barrier.wait_for(hold, std::chrono::seconds(20), [kind] {
            return max_total >= expected_total && max_kind[kind] >= expected_kind[kind];
        });
        running_kind[kind]--;
        running_total--;
    }
    task_finish(r);
}

// A "connection" is a heap int with a serial number; tasks record which one they found.
std::mutex seen_lock;
std::vector<int> found_connections, cleaned_connections;
std::atomic<int> next_connection{1};
std::vector<bool> got_window;
std::atomic<int> windows_started{0};

void connection_routine(void* p) {
    auto* r = static_cast<ThreadStartRecord*>(p);
    int* conn = static_cast<int*>(*r->connection);
    {
        std::lock_guard<std::mutex> g(seen_lock);
        found_connections.push_back(conn ? *conn : 0);
    }
    if (!conn) *r->connection = new int(next_connection++);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    task_finish(r);
}

void connection_cleanup(void* kept) {
    std::lock_guard<std::mutex> g(seen_lock);
    cleaned_connections.push_back(*static_cast<int*>(kept));
    delete static_cast<int*>(kept);
}

void window_routine(void* p) {
    auto* r = static_cast<ThreadStartRecord*>(p);
    {
        std::lock_guard<std::mutex> g(seen_lock);
        got_window[reinterpret_cast<uintptr_t>(*r->argument)] = r->window != nullptr;
    }
    // Hold on until all ten run at once (bounded, so that a fault fails instead of hanging).
    windows_started++;
    for (int i = 0; i < 200 && windows_started.load() < 10; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    task_finish(r);
}

// Asks the run to end while it runs, and finishes a little later.
std::atomic<int> stopping_started{0}, stopping_finished{0};
void stopping_routine(void* p) {
    stopping_started++;
    stop_request = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stopping_finished++;
    task_finish(static_cast<ThreadStartRecord*>(p));
}

void collected_all(const TaskList& list) {
    for (const TaskItem& t : list)
        EXPECT_EQ(t.state.load(), TASK_COLLECTED);
}

} // namespace

TEST(TaskRunner, RunningTasksStayWithinLimits) {
    struct Row {
        const char* name;
        int total, binkp_limit, ftp_limit, binkp_tasks, ftp_tasks;
        int peak_total, peak_binkp, peak_ftp; // what runs at once at the most
    } rows[] = {
        {.name = "total binds",
         .total = 3,
         .binkp_limit = 1,
         .ftp_limit = 2,
         .binkp_tasks = 3,
         .ftp_tasks = 3,
         .peak_total = 3,
         .peak_binkp = 1,
         .peak_ftp = 2},
        {.name = "total below the kinds",
         .total = 2,
         .binkp_limit = 2,
         .ftp_limit = 2,
         .binkp_tasks = 4,
         .ftp_tasks = 4,
         .peak_total = 2,
         .peak_binkp = 2,
         .peak_ftp = 2},
        {.name = "kinds below the total",
         .total = 5,
         .binkp_limit = 3,
         .ftp_limit = 1,
         .binkp_tasks = 4,
         .ftp_tasks = 3,
         .peak_total = 4,
         .peak_binkp = 3,
         .peak_ftp = 1},
        {.name = "fewer tasks than the limit",
         .total = 4,
         .binkp_limit = 3,
         .ftp_limit = 3,
         .binkp_tasks = 2,
         .ftp_tasks = 1,
         .peak_total = 3,
         .peak_binkp = 2,
         .peak_ftp = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset_counts();
        {
            std::lock_guard<std::mutex> hold(barrier_lock);
            expected_total = row.peak_total;
            expected_kind[TASK_KIND_BINKP] = row.peak_binkp;
            expected_kind[TASK_KIND_FTP] = row.peak_ftp;
        }
        TaskHandlerTables tables;
        tables.threads[TASK_KIND_BINKP] = counting_routine;
        tables.threads[TASK_KIND_FTP] = counting_routine;
        TaskLimits limits;
        limits.limit[TASK_KIND_BINKP] = uint8_t(row.binkp_limit);
        limits.limit[TASK_KIND_FTP] = uint8_t(row.ftp_limit);
        TaskList list;
        for (int i = 0; i < row.binkp_tasks; i++)
            append_task(list, TASK_KIND_BINKP, nullptr, 0);
        for (int i = 0; i < row.ftp_tasks; i++)
            append_task(list, TASK_KIND_FTP, nullptr, 0);
        run_tasks(list, row.total, limits, tables);
        collected_all(list);
        EXPECT_EQ(max_total.load(), row.peak_total);
        EXPECT_EQ(max_kind[TASK_KIND_BINKP].load(), row.peak_binkp);
        EXPECT_EQ(max_kind[TASK_KIND_FTP].load(), row.peak_ftp);
    }
}

TEST(TaskRunner, KeptConnectionPassesToTheNextTaskOfItsKind) {
    found_connections.clear();
    cleaned_connections.clear();
    next_connection = 1;
    TaskHandlerTables tables;
    tables.threads[TASK_KIND_FTP] = connection_routine;
    tables.cleanups[TASK_KIND_FTP] = connection_cleanup;
    TaskLimits limits;
    limits.limit[TASK_KIND_FTP] = 1;
    TaskList list;
    for (int i = 0; i < 3; i++)
        append_task(list, TASK_KIND_FTP, nullptr, 0);
    run_tasks(list, 1, limits, tables);
    collected_all(list);
    // The first task opens connection 1; the two after it find it; it is closed once, at the end.
    EXPECT_EQ(found_connections, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(cleaned_connections, (std::vector<int>{1}));
}

TEST(TaskRunner, ConnectionOfAnotherKindIsClosedBeforeItsSlotIsReused) {
    found_connections.clear();
    cleaned_connections.clear();
    next_connection = 1;
    TaskHandlerTables tables;
    tables.threads[TASK_KIND_FTP] = connection_routine;
    tables.threads[TASK_KIND_NEWS] = connection_routine;
    tables.cleanups[TASK_KIND_FTP] = connection_cleanup;
    tables.cleanups[TASK_KIND_NEWS] = connection_cleanup;
    TaskLimits limits;
    limits.limit[TASK_KIND_FTP] = 1;
    limits.limit[TASK_KIND_NEWS] = 1;
    TaskList list;
    append_task(list, TASK_KIND_NEWS, nullptr, 0);
    append_task(list, TASK_KIND_FTP, nullptr, 0);
    run_tasks(list, 1, limits, tables);
    collected_all(list);
    // The news task never finds the FTP connection; each connection is closed exactly once.
    EXPECT_EQ(found_connections, (std::vector<int>{0, 0}));
    ASSERT_EQ(cleaned_connections.size(), 2u);
    EXPECT_NE(cleaned_connections[0], cleaned_connections[1]);
}

TEST(TaskRunner, KindsThatCannotStartDoNotHangTheRunner) {
    reset_counts();
    TaskHandlerTables tables;
    tables.threads[TASK_KIND_BINKP] = counting_routine;
    tables.threads[TASK_KIND_NEWS] = counting_routine; // has a routine but no limit
    TaskLimits limits;
    limits.limit[TASK_KIND_BINKP] = 1;
    limits.limit[TASK_KIND_5] = 2; // a limit but no routine
    TaskList list;
    append_task(list, TASK_KIND_NONE, nullptr, 0);
    append_task(list, TASK_KIND_5, nullptr, 0);
    append_task(list, TASK_KIND_NEWS, nullptr, 0);
    append_task(list, TASK_KIND_BINKP, nullptr, 0);
    run_tasks(list, 2, limits, tables);
    collected_all(list);
    EXPECT_EQ(max_kind[TASK_KIND_NEWS].load(), 0);
    EXPECT_EQ(max_kind[TASK_KIND_BINKP].load(), 1);
}

TEST(TaskRunner, TenthTaskAtOnceRunsWithoutAWindow) {
    got_window.assign(10, false);
    windows_started = 0;
    TaskHandlerTables tables;
    tables.threads[TASK_KIND_DIRLINK] = window_routine;
    TaskLimits limits;
    limits.limit[TASK_KIND_DIRLINK] = 10;
    TaskList list;
    for (uintptr_t i = 0; i < 10; i++)
        append_task(list, TASK_KIND_DIRLINK, reinterpret_cast<void*>(i), 0);
    run_tasks(list, 10, limits, tables);
    collected_all(list);
    int with_window = 0;
    for (bool w : got_window)
        with_window += w;
    EXPECT_EQ(windows_started.load(), 10);
    EXPECT_EQ(with_window, 9);
}

TEST(TaskRunner, SortsByKindKeepingTheOrderWithinAKind) {
    TaskHandlerTables tables; // no routines: everything is collected at once
    TaskLimits limits;
    TaskList list;
    append_task(list, 4, reinterpret_cast<void*>(1), 0);
    append_task(list, 2, reinterpret_cast<void*>(2), 0);
    append_task(list, 4, reinterpret_cast<void*>(3), 0);
    append_task(list, 2, reinterpret_cast<void*>(4), 0);
    run_tasks(list, 2, limits, tables);
    uintptr_t order[4];
    for (int i = 0; i < 4; i++)
        order[i] = reinterpret_cast<uintptr_t>(list[i].argument);
    EXPECT_EQ(order[0], 2u);
    EXPECT_EQ(order[1], 4u);
    EXPECT_EQ(order[2], 1u);
    EXPECT_EQ(order[3], 3u);
}

TEST(TaskRunner, StopRequestStartsNothingNewButWaitsForTheRunningTask) {
    stopping_started = stopping_finished = 0;
    TaskHandlerTables tables;
    tables.threads[TASK_KIND_FTP] = stopping_routine;
    TaskLimits limits;
    limits.limit[TASK_KIND_FTP] = 1; // the next task could start only after the first has finished
    TaskList list;
    for (int i = 0; i < 4; i++)
        append_task(list, TASK_KIND_FTP, nullptr, 0);
    run_tasks(list, 2, limits, tables);
    stop_request = 0;
    collected_all(list);
    EXPECT_EQ(stopping_started.load(), 1);
    EXPECT_EQ(stopping_finished.load(), 1); // the runner returned only after the running task ended
}

// A task per node of a large table: the list grows geometrically, so the copies stay linear in all.
TEST(TaskList, GrowsGeometrically) {
    TaskList list;
    int growths = 0;
    for (int i = 0; i < 65535; i++) {
        size_t before = list.capacity();
        append_task(list, TASK_KIND_BINKP, nullptr, 0);
        growths += list.capacity() != before;
    }
    EXPECT_EQ(list.size(), 65535u);
    EXPECT_LE(growths, 20);
}

namespace {

// A task shows a window only on a line of its own and only while the console screen is on; headless,
// the same task runs with none.
TEST(TaskWindowSlot, OnlyOnALineWhileTheScreenIsOn) {
    void* keep = nullptr;
    uint8_t line = 3;
    TaskItem task;
    ThreadStartRecord r{nullptr, &keep, &line, &task, nullptr};
    EXPECT_EQ(task_window_slot(&r), nullptr) << "headless";
    EXPECT_EQ(task_line(&r), 3);

    uint32_t was_on = g_config.console_on();
    g_config.set_console_on(1);
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    console_start(false);
    ASSERT_EQ(log_screen_on(), 1);
    EXPECT_EQ(task_window_slot(&r), &keep);
    ThreadStartRecord no_line{nullptr, nullptr, nullptr, &task, nullptr};
    EXPECT_EQ(task_window_slot(&no_line), nullptr) << "the tenth task at once has no line";
    EXPECT_EQ(task_line(&no_line), 0);
    log_shutdown();
    EXPECT_EQ(log_screen_on(), 0);
    console_use_backend(CONSOLE_BACKEND_AUTO);
    g_config.set_console_on(was_on);
}

} // namespace
