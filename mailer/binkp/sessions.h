// What the answering and the calling binkp sessions share: the program's hooks, our own settings with
// the node lookup and the busy flags, and the sink that hands every received file to the dispatcher.
#pragma once

#include "mailer/binkp/binkp.h"

struct HistoryRecord;
struct NodeRecord;
struct QueueEntry;

// What the binkp side asks of the program above it, and what a call takes from the file queue,
// replaceable for tests. Every member may be null.
struct BinkpHooks {
    // After an answered session that brought files: the arrival flags and "BETWEEN.BAT".
    void (*after_session)() = nullptr;
    // Brings the dial-up line up when a call starts the network (1 when a line is up).
    int (*dial)() = nullptr;
    // The server window's history key: the viewer of the file, showing records of the kind (0 all);
    // called in a thread of its own.
    void (*view_history)(const char* file, int kind) = nullptr;
    // The queue side of a call (null: the queue's own): the next entry for the node from the given one,
    // the send source of the session, the end of an entry.
    QueueEntry* (*next_entry)(QueueEntry* from) = nullptr;
    BinkpSendSource (*source_for)(NodeRecord* node, QueueEntry* entry, void** state) = nullptr;
    void (*source_free)(void* state, const BinkpResult* result) = nullptr;
    void (*entry_done)(QueueEntry* entry, int outcome) = nullptr; // outcome 1: every file stays queued
};
void binkp_set_hooks(const BinkpHooks* hooks); // null: all none
// The hooks now in place (a copy).
BinkpHooks binkp_hooks();

// The password, the encryption and its key of a configured node.
void binkp_fill_node_info(const NodeRecord* node, BinkpNodeInfo* info);
// Our addresses and names, the lookup of configured nodes and the busy flag of every remote address
// (shared with the other mailer and with our other sessions); the session ends with the run or on
// Alt+T in its window.
void binkp_own_settings(BinkpSettings* settings);
// Alt+T in a session window, read without waiting.
bool binkp_alt_t(void* window);

// The file-system sink of the inbound, with every finished file handed to the received-file dispatcher
// in a thread of its own (in arrival order, so the session goes on while an archive is unpacked) and
// counted in the history record. The dispatcher takes the sums the session made while the data came.
struct BinkpDispatch;
BinkpDispatch* binkp_dispatch_open(HistoryRecord* history);
BinkpReceiveSink binkp_dispatch_sink(BinkpDispatch* dispatch);
// Waits until every received file has been dispatched, then frees the sink.
void binkp_dispatch_close(BinkpDispatch* dispatch);
