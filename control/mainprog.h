// tavw's main program: start-up, the main loop on the scheduler's commands, the cycle, the orderly shutdown,
// the start lock and the instance marker.
#pragma once

#include <atomic>
#include <cstdint>

int tavw_main(int argc, char** argv);

// The FTP server's thread: the listener runs until the server is told to stop.
void ftpd_listener_thread(void* unused);
// Connects to the service program's control socket and reads its requests in a thread; 1 when connected.
int open_control_pipe();

// The single orderly end; runs once however many threads ask for it (later callers wait for the first).
void orderly_shutdown();
// "tavbusy.0" at a start: true when this run holds it. A first start that finds it held by another
// program (message 449) or cannot make it ends with 255; a reload returns false for another program's.
bool take_start_lock(bool first);
void mark_instance();
void heartbeat_thread(void* unused);

// 0 until the start lock is taken, 1 after the banner, 2 once the instance marker exists.
extern std::atomic<uint8_t> start_stage;
// Set while main runs a cycle; the shutdown waits (bounded) for it to end.
extern std::atomic<bool> cycle_active;

// Path of this run's instance marker, empty when none is held.
void instance_marker_name(char* out, unsigned size);
// Removes markers that no live process holds (left by a run that crashed); returns how many remain.
int remove_stale_markers();
// Renews the time of this run's marker (the heartbeat), and removes it (the shutdown).
void touch_instance_marker();
void remove_instance_marker();
// The crash report's form: gives up rather than wait when another thread holds the marker's lock.
void remove_instance_marker_on_crash();
