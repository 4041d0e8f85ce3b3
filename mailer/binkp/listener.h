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

// The task routines (kinds 4 and 8): given a ThreadStartRecord.
void binkp_send_thread(void* start);
void binkp_poll_thread(void* start);

// What the calling side asks of the send driver of the file queue. Until it is in place no queue
// entry has files for a session: a call only polls.
struct BinkpSendHooks {
    // The next entry to send to the node, starting from the given one; null none.
    QueueEntry* (*next_entry)(QueueEntry* from);
    // The send source of a session with the node, with its state for source_free.
    BinkpSendSource (*source_for)(NodeRecord* node, QueueEntry* entry, void** state);
    void (*source_free)(void* state, const BinkpResult* result);
    // Ends the entry with an outcome (1: try again later).
    void (*entry_done)(QueueEntry* entry, int outcome);
};
void binkp_set_send_hooks(const BinkpSendHooks* hooks);

// Calls a node: connects to its host list (default port 24554, a host may carry ":port") and runs
// the session. password "-" or empty for none; entry may be null. Returns 1 when a session ran.
int binkp_call(void* window, const NodeBinkpSettings& settings, const char* password, NodeRecord* node,
               QueueEntry* entry, BinkpResult* result = nullptr);
