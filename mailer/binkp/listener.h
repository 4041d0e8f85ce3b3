// binkp on the network: the listener of "server.tav" with its answering threads, and the calling
// side (the poll and send tasks of the task runner) through binkp_call. Received files go through
// the received-file dispatcher; the answered sessions are written to the listener's history file.
#pragma once

#include "core/config/servers.h"
#include "mailer/binkp/record.h"

#include <cstdint>
#include <string>

struct NodeRecord;
struct QueueEntry;

// The listener's block of "server.tav" and its listen-address line; 0 when the file cannot be read
// (the values stay as they were).
int binkp_listener_load(BinkpListenerConfig* config, std::string* addresses);

// The thread routine of the listener. Started again while it runs, it asks the running one to read
// "server.tav" again and ends.
void binkp_server_thread(void* unused);
// Blocks until the listener has ended and no answering session runs (at most ms milliseconds): a
// reload of the configuration waits here before the node table is freed. 1 when idle.
int binkp_sessions_wait_idle(uint32_t ms);
// Answering threads running now; and the port the listener listens on (0 none).
int binkp_answering_count();
uint16_t binkp_listening_port();

// The session window of a task line: rows 2-18, hotkey the digit "1" plus the line number, group 1,
// separators in rows 3, 7 and 11, the status lines scrolling from row 12. Made and kept in the slot
// when it keeps none; null without a slot.
struct ConsoleWindow;
ConsoleWindow* binkp_session_window_open(void** slot, int line);
// A line of at most 75 columns at the foot of the window's status region, the older ones scrolled up.
void binkp_status_line(ConsoleWindow* window, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The task routines (kinds 4 and 8): given a ThreadStartRecord.
void binkp_send_thread(void* start);
void binkp_poll_thread(void* start);

// What the binkp side asks of the program above it, and what a call takes from the file queue,
// replaceable for tests. Every member may be null.
struct BinkpHooks {
    // After an answered session that brought files: the arrival flags and "BETWEEN.BAT".
    void (*after_session)();
    // Brings the dial-up line up when a call starts the network (1 when a line is up).
    int (*dial)();
    // The server window's history key: the viewer of the file, showing records of the kind (0 all);
    // called in a thread of its own.
    void (*view_history)(const char* file, int kind);
    // The queue side of a call (null: the queue's own): the next entry for the node from the given one,
    // the send source of the session, the end of an entry.
    QueueEntry* (*next_entry)(QueueEntry* from);
    BinkpSendSource (*source_for)(NodeRecord* node, QueueEntry* entry, void** state);
    void (*source_free)(void* state, const BinkpResult* result);
    void (*entry_done)(QueueEntry* entry, int outcome); // outcome 1: every file stays queued
};
void binkp_set_hooks(const BinkpHooks* hooks); // null: all none
// The hooks now in place (a copy).
BinkpHooks binkp_hooks();

// Calls a node: connects to its host list (default port 24554, a host may carry ":port") and runs
// the session. password "-" or empty for none; entry may be null. Returns 1 when a session ran.
int binkp_call(void* window, const NodeBinkpSettings& settings, const char* password, NodeRecord* node,
               QueueEntry* entry, BinkpResult* result = nullptr);
