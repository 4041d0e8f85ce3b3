// Task lists of the poll and send phases and the runner that starts them in threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

enum : uint8_t { TASK_WAITING = 0, TASK_RUNNING = 1, TASK_FINISHED = 2, TASK_COLLECTED = 3 };

enum : uint8_t {
    TASK_KIND_NONE = 0,
    TASK_KIND_DIRLINK = 1,
    TASK_KIND_MAIL = 2,
    TASK_KIND_FTP = 3,
    TASK_KIND_BINKP = 4,
    TASK_KIND_5 = 5,
    TASK_KIND_NEWS = 6,
    TASK_KIND_MAIL_SPOOL = 7,
    TASK_KIND_BINKP_POLL = 8,
    TASK_KIND_COUNT = 9,
};

enum : uint8_t { TASK_EXTRA_NONE = 0, TASK_EXTRA_TEMP_ENTRY = 1, TASK_EXTRA_SCRIPT_BLOCK = 2 };

constexpr uint8_t TASK_NO_LINE_SLOT = 255;
constexpr int TASK_MAX_LINE_SLOTS = 9;
constexpr int TASK_STACK_SIZE = 40960;

struct TaskItem {
    std::atomic<uint8_t> state{TASK_WAITING};
    uint8_t kind = 0;
    uint8_t kind_slot = 0;
    uint8_t line_slot = TASK_NO_LINE_SLOT;
    void* argument = nullptr; // node index, account index, QueueEntry*, GatewayEntry* or a script block
    uint8_t extra = TASK_EXTRA_NONE;

    TaskItem() = default;
    TaskItem(const TaskItem& o) { *this = o; }
    TaskItem& operator=(const TaskItem& o) {
        state.store(o.state.load());
        kind = o.kind;
        kind_slot = o.kind_slot;
        line_slot = o.line_slot;
        argument = o.argument;
        extra = o.extra;
        return *this;
    }
};

struct TaskSlot {
    uint8_t kind = 0;
    uint8_t in_use = 0;
    uint8_t released = 0;
    void* keep = nullptr; // a console window (line slot) or an open connection (kind slot)
};

// Handed to each task thread; the thread frees it (task_finish) and sets its task to TASK_FINISHED.
struct ThreadStartRecord {
    void** argument;    // the task's argument field
    void** window;      // kept window of the line slot, or null without a line slot
    uint8_t* line_slot; // the task's line-slot byte
    TaskItem* task;
    void** connection; // kept connection of the kind slot
};

using TaskThreadRoutine = void (*)(void* start_record);
using TaskCleanupRoutine = void (*)(void* kept);

// Thread routines and cleanups of one phase, indexed by kind (null: none).
struct TaskHandlerTables {
    int kinds = TASK_KIND_COUNT;
    TaskThreadRoutine threads[TASK_KIND_COUNT] = {};
    TaskCleanupRoutine cleanups[TASK_KIND_COUNT] = {};
    TaskCleanupRoutine line_cleanups[TASK_KIND_COUNT] = {};
};

// Per-kind limits of one phase and its total.
struct TaskLimits {
    uint8_t limit[TASK_KIND_COUNT] = {};
    int total = 0;
};

using TaskList = std::vector<TaskItem>;

void append_task(TaskList& list, uint8_t kind, void* argument, uint8_t extra);
void run_tasks(TaskList& list, int total, TaskLimits limits, const TaskHandlerTables& tables);
int find_task_slot(TaskSlot* slots, int count, uint8_t kind, const TaskCleanupRoutine* cleanups, int kinds);
int compare_task_kind(const TaskItem& a, const TaskItem& b);

// Ends a task thread: marks its task finished and frees the start record.
void task_finish(ThreadStartRecord* record);

// Where a task shows its window: the line slot's kept window while the console screen is on, else
// nowhere (null); and the task's line number (0 without a line slot).
void** task_window_slot(ThreadStartRecord* record);
int task_line(ThreadStartRecord* record);
// The line cleanup of every kind: closes a session window left in a line slot.
void task_close_window(void* window);
