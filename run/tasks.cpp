// The task runner: one thread per task, within the per-kind limits and the phase's total; windows and
// connections that a finished task leaves in its slots pass to the next task of the same kind.
#include "run/tasks.h"

#include "run/runstate.h"
#include "run/status.h"
#include "core/console/console.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"

#include <algorithm>

void append_task(TaskList& list, uint8_t kind, void* argument, uint8_t extra) {
    // Doubling: a list of every node of a large table is built in linear time.
    if (list.size() == list.capacity()) list.reserve(list.size() < 8 ? 16 : list.size() * 2);
    TaskItem& t = list.emplace_back();
    t.kind = kind;
    t.argument = argument;
    t.extra = extra;
}

int compare_task_kind(const TaskItem& a, const TaskItem& b) {
    return int(a.kind) - int(b.kind);
}

void task_finish(ThreadStartRecord* record) {
    TaskItem* task = record->task;
    delete record;
    task->state.store(TASK_FINISHED);
    control_notify();
}

int find_task_slot(TaskSlot* slots, int count, uint8_t kind, const TaskCleanupRoutine* cleanups, int kinds) {
    for (int i = 0; i < count; i++)
        if (!slots[i].in_use && slots[i].kind == kind) return i;
    for (int i = 0; i < count; i++) {
        if (slots[i].in_use) continue;
        if (slots[i].keep && slots[i].kind < kinds && cleanups[slots[i].kind])
            cleanups[slots[i].kind](slots[i].keep);
        slots[i].keep = nullptr;
        return i;
    }
    return -1;
}

namespace {

void release_slot(TaskSlot& slot, bool keeping, const TaskCleanupRoutine* cleanups, int kinds) {
    slot.in_use = 0;
    if (keeping) return;
    if (slot.keep && slot.kind < kinds && cleanups[slot.kind]) cleanups[slot.kind](slot.keep);
    slot.keep = nullptr;
    slot.released = 1;
}

bool task_can_ever_start(const TaskItem& t, const TaskLimits& limits, const TaskHandlerTables& tables) {
    return t.kind < tables.kinds && tables.threads[t.kind] && limits.limit[t.kind] != 0;
}

} // namespace

void run_tasks(TaskList& list, int total, TaskLimits limits, const TaskHandlerTables& tables) {
    if (total <= 0) total = 1;
    int lines = std::min(total, TASK_MAX_LINE_SLOTS);
    std::vector<TaskSlot> line_slots(lines), kind_slots(total);
    std::stable_sort(list.begin(), list.end(),
                     [](const TaskItem& a, const TaskItem& b) { return compare_task_kind(a, b) < 0; });
    // A task whose kind has no routine or no limit would wait for ever: it counts as collected now.
    for (TaskItem& t : list)
        if (!task_can_ever_start(t, limits, tables)) t.state.store(TASK_COLLECTED);
    int free_threads = total;
    bool keeping = true;
    uint64_t seen = 0;
    wake_wait_notified(control_wake(), 0, &seen); // count only what comes from now on
    for (;;) {
        if (stop_request) {
            // The run is ending: nothing new starts; the tasks already running are still waited for, since
            // they hold pointers into this list and its slots.
            for (TaskItem& t : list)
                if (t.state.load() == TASK_WAITING) t.state.store(TASK_COLLECTED);
        } else if (free_threads > 0) {
            TaskItem* next = nullptr;
            size_t position = 0;
            for (size_t i = 0; i < list.size(); i++)
                if (list[i].state.load() == TASK_WAITING && limits.limit[list[i].kind] != 0) {
                    next = &list[i];
                    position = i;
                    break;
                }
            if (next) {
                auto* record = new ThreadStartRecord{};
                record->argument = &next->argument;
                int line =
                    find_task_slot(line_slots.data(), lines, next->kind, tables.line_cleanups, tables.kinds);
                if (line >= 0) {
                    line_slots[line].kind = next->kind;
                    line_slots[line].in_use = 1;
                    line_slots[line].released = 0;
                    record->window = &line_slots[line].keep;
                    next->line_slot = uint8_t(line);
                } else {
                    record->window = nullptr;
                    next->line_slot = TASK_NO_LINE_SLOT;
                }
                record->line_slot = &next->line_slot;
                record->task = next;
                next->state.store(TASK_RUNNING);
                int slot =
                    find_task_slot(kind_slots.data(), total, next->kind, tables.cleanups, tables.kinds);
                // There are never more running tasks than kind slots, so a free one exists.
                kind_slots[slot].kind = next->kind;
                kind_slots[slot].in_use = 1;
                kind_slots[slot].released = 0;
                record->connection = &kind_slots[slot].keep;
                next->kind_slot = uint8_t(slot);
                TaskThreadRoutine routine = tables.threads[next->kind];
                log_write(LOG_DETAIL, "Starting thread %i (%i, %lx, %lx)", int(position), int(next->kind),
                          (unsigned long)(uintptr_t)next->argument, (unsigned long)(uintptr_t)routine);
                if (!thread_start(routine, TASK_STACK_SIZE, record)) {
                    delete record;
                    next->state.store(TASK_FINISHED);
                }
                limits.limit[next->kind]--;
                free_threads--;
            } else {
                keeping = false;
            }
        }
        bool all_done = true;
        for (size_t i = 0; i < list.size(); i++) {
            TaskItem& t = list[i];
            uint8_t state = t.state.load();
            if (state == TASK_FINISHED) {
                limits.limit[t.kind]++;
                free_threads++;
                if (t.line_slot != TASK_NO_LINE_SLOT)
                    release_slot(line_slots[t.line_slot], keeping, tables.line_cleanups, tables.kinds);
                release_slot(kind_slots[t.kind_slot], keeping, tables.cleanups, tables.kinds);
                t.state.store(TASK_COLLECTED);
                log_write(LOG_DETAIL, "Task %i is done.", int(i));
            } else if (state != TASK_COLLECTED) {
                all_done = false;
            }
        }
        if (all_done) break;
        // The next pass comes after the old period, or at once when a task finishes or the run is ending.
        wake_wait_notified(control_wake(), 100, &seen);
    }
    for (TaskSlot& s : line_slots)
        if (!s.released && s.keep && s.kind < tables.kinds && tables.line_cleanups[s.kind])
            tables.line_cleanups[s.kind](s.keep);
    for (TaskSlot& s : kind_slots)
        if (!s.released && s.keep && s.kind < tables.kinds && tables.cleanups[s.kind])
            tables.cleanups[s.kind](s.keep);
}

void** task_window_slot(ThreadStartRecord* r) {
    return r->window && log_screen_on() ? r->window : nullptr;
}

int task_line(ThreadStartRecord* r) {
    return r->line_slot && *r->line_slot != TASK_NO_LINE_SLOT ? *r->line_slot : 0;
}

void task_close_window(void* window) {
    if (window) window_close(static_cast<ConsoleWindow*>(window));
}
