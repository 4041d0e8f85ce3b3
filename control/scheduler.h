// The scheduler thread: picks the next event, watches the flag files and hands main its commands.
#pragma once

#include "run/daily.h"

#include <atomic>
#include <cstdint>

// Main's words the scheduler reads and writes (one set per configuration load, owned by main).
struct MainWords {
    std::atomic<uint32_t> state{0};
    std::atomic<uint8_t> command{0};
    std::atomic<uint32_t> poll_mask{0};
    std::atomic<const char*> activity{nullptr};
    std::atomic<const char*> program_line{nullptr};
};

// Handed to the scheduler thread; it copies the pointers and frees the record.
struct SchedulerControl {
    std::atomic<uint32_t>* state;
    std::atomic<uint8_t>* command;
    std::atomic<uint32_t>* poll_mask;
    std::atomic<const char*>* activity;
    std::atomic<const char*>* program_line;
};

constexpr uint32_t SCHEDULER_STACK_SIZE = 32768;

void scheduler_thread(void* control);


// "tavbusy.0": created exclusively and held with a lock for as long as it is owned; only the flag this
// process created is ever deleted by it, or one that nobody holds the lock of (a crash left it).
// 1 when this process now holds the flag, 0 when another program holds it, -1 when it cannot be made
// (busy_flag_error() gives the errno).
int raise_busy_flag();
int busy_flag_error();
void drop_busy_flag();
bool busy_flag_held();
bool busy_flag_exists();
// A flag stands that another live program holds (a stale one is removed, logged).
bool busy_flag_held_by_other();

void run_program_thread(void* command_line_copy);
void trim_history_daily(void* history_file_name);
