// The send phase's task list from the queue: which entries get a task of which kind.
#include "control/tasks_build.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex sent_lock;

// The send phase over the file queue of a throwaway home, its task routines recording what they get.
struct SendPhase : QueueHome {
    TaskHandlerTables saved = g_send_tables;
    static inline std::vector<void*> arguments;
    static void record(void* start) {
        ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
        {
            std::lock_guard<std::mutex> g(sent_lock);
            arguments.push_back(*r->argument);
        }
        task_finish(r);
    }
    void SetUp() override {
        QueueHome::SetUp();
        arguments.clear();
        g_nodes.nodes.clear();
    }
    void TearDown() override {
        g_send_tables = saved;
        QueueHome::TearDown();
    }
    // An entry of the node put into the list, after those of the node made before it.
    static QueueEntry* insert(NodeRecord* node, uint16_t flags = QE_SENDABLE) {
        QueueEntry tmpl;
        tmpl.node = node;
        tmpl.flags = flags;
        return queue_entry_insert(&tmpl);
    }
    static std::vector<void*> sorted(std::vector<void*> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

// One mail task per e-mail queue entry marked for the run, not done and with files to send.
TEST_F(SendPhase, MailEntriesMarkedForTheRunGetAMailTask) {
    g_nodes.nodes = {queue_test_node("Mail", 1, NODE_KIND_MAIL, 0x1001),
                     queue_test_node("Unmarked", 2, NODE_KIND_MAIL, 0x1002),
                     queue_test_node("Ftn", 3, NODE_KIND_BINKP, 0x1003),
                     queue_test_node("Held", 4, NODE_KIND_MAIL, 0x1004)};
    g_nodes.nodes[0].set_send_mark(1);
    g_nodes.nodes[2].set_send_mark(1);
    g_nodes.nodes[3].set_send_mark(1);
    QueueEntry* a = insert(&g_nodes.nodes[0]);
    insert(&g_nodes.nodes[1]);
    insert(&g_nodes.nodes[2]);
    insert(&g_nodes.nodes[0], QE_DONE | QE_SENDABLE);
    insert(&g_nodes.nodes[3], 0); // only held files
    g_send_tables.threads[TASK_KIND_MAIL] = record;
    g_send_tables.threads[TASK_KIND_BINKP] = nullptr; // collected without running
    build_send_tasks(0, nullptr);
    EXPECT_EQ(arguments, std::vector<void*>{a});
}

// A group of entries to one e-mail destination is one task from its first entry; a long group is
// shared by up to k2 tasks, the others starting step, 2 step, ... entries back from its last entry
// (step = n / k2 for a group of n + 1 entries), but not in a send-at-once run.
TEST_F(SendPhase, MailGroupsSplitAmongTheMailTaskLimit) {
    struct Case {
        const char* name;
        int entries;
        int k2;
        bool at_once;
        std::vector<int> starts; // positions in the group
    } cases[] = {
        {.name = "10 entries, k2 = 3", .entries = 10, .k2 = 3, .at_once = false, .starts = {0, 3, 6}},
        {.name = "10 entries, k2 = 2", .entries = 10, .k2 = 2, .at_once = false, .starts = {0, 5}},
        {.name = "a send-at-once run is not split", .entries = 10, .k2 = 3, .at_once = true, .starts = {0}},
        {.name = "k2 = 1", .entries = 10, .k2 = 1, .at_once = false, .starts = {0}},
        {.name = "group no longer than k2", .entries = 3, .k2 = 3, .at_once = false, .starts = {0}},
        {.name = "group one longer than k2", .entries = 4, .k2 = 3, .at_once = false, .starts = {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arguments.clear();
        g_nodes.nodes = {queue_test_node("Mail", 1, NODE_KIND_MAIL, 0x1001),
                         queue_test_node("Other", 2, NODE_KIND_MAIL, 0x1002)};
        g_nodes.nodes[0].set_send_mark(1);
        g_nodes.nodes[1].set_send_mark(1);
        std::vector<QueueEntry*> group;
        for (int i = 0; i < c.entries; i++)
            group.push_back(insert(&g_nodes.nodes[0], c.at_once ? QE_AT_ONCE | QE_SENDABLE : QE_SENDABLE));
        QueueEntry* other = insert(&g_nodes.nodes[1]);
        // Insertion marks only the new entry against its neighbours: the group is marked as a whole here.
        for (size_t i = 0; i + 1 < group.size(); i++)
            group[i]->flags |= QE_SAME_AS_NEXT;
        uint8_t* limits = g_config.thread_limits();
        limits[4] = uint8_t(c.k2 - 1);
        limits[5] = 15;
        g_send_tables.threads[TASK_KIND_MAIL] = record;
        build_send_tasks(c.at_once ? 2 : 0, nullptr);
        std::vector<void*> expected = {other};
        for (int at : c.starts)
            expected.push_back(group[size_t(at)]);
        EXPECT_EQ(sorted(arguments), sorted(expected));
        queue_flush();
    }
}

// binkp nodes: one send task per node from its first open entry (the session takes the rest along);
// a node that sends is not also polled by a task of its own.
TEST_F(SendPhase, BinkpNodesGetOneSendTaskEachFromTheirFirstOpenEntry) {
    // 0 sends and is marked for polling too; 1 only polls; 2 only sends; 3 is not marked.
    g_nodes.nodes = {queue_test_node("One", 1, NODE_KIND_BINKP, 0x1001),
                     queue_test_node("Polled", 2, NODE_KIND_BINKP, 0x1002),
                     queue_test_node("Two", 3, NODE_KIND_BINKP, 0x1003),
                     queue_test_node("Unmarked", 4, NODE_KIND_BINKP, 0x1004)};
    NodeRecord& one = g_nodes.nodes[0];
    NodeRecord& two = g_nodes.nodes[2];
    one.set_poll_mark(1);
    one.set_send_mark(1);
    g_nodes.nodes[1].set_poll_mark(1);
    two.set_send_mark(1);
    insert(&one, QE_DONE);
    QueueEntry* first_one = insert(&one);
    insert(&one);
    QueueEntry* first_two = insert(&two);
    insert(&g_nodes.nodes[3]);
    g_send_tables.threads[TASK_KIND_BINKP] = record;
    g_send_tables.threads[TASK_KIND_BINKP_POLL] = record;
    build_send_tasks(0, nullptr);
    EXPECT_EQ(sorted(arguments), sorted({first_one, first_two, reinterpret_cast<void*>(uintptr_t(1))}));
}

// Entries with only held files, and busy ones, give no send task of any kind; a binkp node marked for
// polling as well is then called by its poll task.
TEST_F(SendPhase, HeldAndBusyEntriesGiveNoSendTask) {
    struct Case {
        const char* name;
        uint8_t node_kind;
        int task_kind;
        uint16_t flags;
    } cases[] = {
        {.name = "binkp, held", .node_kind = NODE_KIND_BINKP, .task_kind = TASK_KIND_BINKP, .flags = 0},
        {.name = "binkp, busy", .node_kind = NODE_KIND_BINKP, .task_kind = TASK_KIND_BINKP,
         .flags = QE_BUSY | QE_SENDABLE},
        {.name = "FTP, held", .node_kind = NODE_KIND_FTP, .task_kind = TASK_KIND_FTP, .flags = 0},
        {.name = "directory link, held", .node_kind = NODE_KIND_DIRLINK, .task_kind = TASK_KIND_DIRLINK, .flags = 0},
        {.name = "directory link, busy", .node_kind = NODE_KIND_DIRLINK, .task_kind = TASK_KIND_DIRLINK,
         .flags = QE_BUSY | QE_SENDABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arguments.clear();
        g_nodes.nodes = {queue_test_node("Held", 1, c.node_kind, 0x1001),
                         queue_test_node("Open", 2, c.node_kind, 0x1002)};
        g_nodes.nodes[0].set_send_mark(1);
        g_nodes.nodes[0].set_poll_mark(1);
        g_nodes.nodes[1].set_send_mark(1);
        insert(&g_nodes.nodes[0], c.flags);
        QueueEntry* open = insert(&g_nodes.nodes[1]);
        g_send_tables.threads[c.task_kind] = record;
        g_send_tables.threads[TASK_KIND_BINKP_POLL] = record;
        build_send_tasks(0, nullptr);
        std::vector<void*> expected = {open};
        if (c.node_kind == NODE_KIND_BINKP) expected.push_back(reinterpret_cast<void*>(uintptr_t(0)));
        EXPECT_EQ(sorted(arguments), sorted(expected));
        queue_flush();
    }
}

// A session window: taken over from the line slot when an earlier task of the kind left one, else made.
std::vector<void*> found_windows;
void session_window_routine(void* p) {
    auto* r = static_cast<ThreadStartRecord*>(p);
    {
        std::lock_guard<std::mutex> g(sent_lock);
        found_windows.push_back(r->window ? *r->window : nullptr);
    }
    if (r->window && !*r->window) *r->window = window_create(5, 5, 10, 40, 0, 0, 0);
    task_finish(r);
}

void collected_all(const TaskList& list) {
    for (const TaskItem& t : list)
        EXPECT_EQ(t.state.load(), TASK_COLLECTED);
}

TEST(PhaseTables, CloseTheSessionWindowsAtTheEnd) {
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    for (const TaskHandlerTables* phase : {&g_poll_tables, &g_send_tables}) {
        found_windows.clear();
        TaskHandlerTables tables = *phase;
        tables.threads[TASK_KIND_FTP] = session_window_routine;
        TaskLimits limits;
        limits.limit[TASK_KIND_FTP] = 1;
        TaskList list;
        append_task(list, TASK_KIND_FTP, nullptr, 0);
        append_task(list, TASK_KIND_FTP, nullptr, 0);
        run_tasks(list, 1, limits, tables);
        collected_all(list);
        // The second task finds the first one's window; when the phase ends it is closed.
        ASSERT_EQ(found_windows.size(), 2u);
        EXPECT_EQ(found_windows[0], nullptr);
        EXPECT_NE(found_windows[1], nullptr);
        EXPECT_EQ(window_top(), window_background());
    }
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

} // namespace
