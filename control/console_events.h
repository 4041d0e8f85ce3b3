// Console control events: SIGINT, SIGQUIT, SIGHUP and SIGTERM, taken by one signal thread.
#pragma once

// Blocks the console signals in the calling thread; call before any other thread starts.
void console_events_block();
// Starts the signal thread (once).
void console_events_start();
// What the signal thread does with one signal: log its message, run the orderly shutdown, end with 0.
// Returns only for a signal that is ignored (SIGHUP under the service).
void console_ctrl_handler(int signal_number);
