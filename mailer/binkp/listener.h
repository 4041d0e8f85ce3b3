// The binkp listener of "server.tav" with its answering threads. Received files go through the
// received-file dispatcher; the answered sessions are written to the listener's history file. The
// calling side is in tasks.h, what both share in sessions.h.
#pragma once

#include "core/config/servers.h"

#include <cstdint>
#include <string>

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
