// Main's loop on the scheduler's commands and one poll and send cycle.
#pragma once

#include "control/scheduler.h"

// What the cycle calls in the libraries above it, put in place by tavw's main (null: nothing).
struct CycleHooks {
    void (*after_poll_tasks)(); // the partial-transfer pass
    void (*at_first_load)();    // after the first load of a run: leftovers of a crash are recovered
};
void cycle_set_hooks(const CycleHooks* hooks);
const CycleHooks& cycle_hooks_get();

// Runs until the run ends (returns the exit code) or a reload is asked for (returns -1).
int main_loop(MainWords& words);
void run_cycle(MainWords& words);
// Between sessions: the arrival flag files and "BETWEEN.BAT".
void after_session_commands(int ask);
// Releases every node's busy flags (used by the shutdown).
void release_all_busy_flags();
