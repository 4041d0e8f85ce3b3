// The delivery service's queue: the retry list of the spool pairs waiting in the SMTP spool directory,
// with the "%lx.sts" retry state beside each pair. Every writer of a pair hands it in with
// delivery_state_track once the pair is complete; the queue runner takes the due entries from here.
#pragma once

#include "core/record/record.h"

#include <cstdint>
#include <string>
#include <vector>

struct Wake;

// "%lx.sts", little-endian.
enum : size_t { SPOOL_RETRY_SIZE = 6 };
#define SPOOL_RETRY_FIELDS(X)                                                                                \
    X(next_attempt, 0, U32, 0, 0) /* seconds since 1970 */                                                   \
    X(failures, 4, U16, 0, 0)     /* failed attempts so far */

struct SpoolRetryState {
    uint8_t bytes[SPOOL_RETRY_SIZE] = {};
    SPOOL_RETRY_FIELDS(CF_ACCESSOR)
};

struct SpoolRetryEntry {
    uint32_t id = 0;
    uint32_t next_attempt = 0;
    uint16_t failures = 0;
    bool held = false; // a delivery thread has it
};

// Puts the id into the retry list while the service runs: its retry state from "%lx.sts", or a first
// attempt 5 seconds from now (also written as a new retry file when there was none). Nothing when the
// id is listed already. Notifies delivery_wake.
void delivery_state_track(uint32_t id);
// Notified whenever an entry comes in or a delivery ends: the runner waits on it.
Wake* delivery_wake();

// The retry file of id in the spool directory: 1 read whole, 0 missing, -1 there but unreadable or short.
int spool_retry_read(const char* spool_dir, uint32_t id, uint32_t* next_attempt, uint16_t* failures);
// Replaces it atomically (temporary file, fsync, rename). 1 on success.
int spool_retry_write(const char* spool_dir, uint32_t id, uint32_t next_attempt, uint16_t failures);
// The id a spool file name stands for: plain lower- or upper-case hexadecimal, non-zero, before the
// extension; 0 for anything else ("r1a.dlv" is a parked pair, not an id).
uint32_t spool_id_from_name(const char* name, const char* extension);

// The runner's side. The first due entry (next attempt at or before now) that no delivery holds, newest
// first, marked held; 0 when there is none.
int delivery_queue_take_due(uint32_t now, SpoolRetryEntry* out);
// A delivery ended: the entry is no longer held and gets its new retry state.
void delivery_queue_release(uint32_t id, uint32_t next_attempt, uint16_t failures);
void delivery_queue_remove(uint32_t id);
void delivery_queue_clear();
size_t delivery_queue_size();
// The earliest next attempt of an entry no delivery holds; 0 when there is none.
uint32_t delivery_queue_next_attempt();
// A copy of the list, newest first (for the tests and the status).
std::vector<SpoolRetryEntry> delivery_queue_snapshot();
