// Dial-up: the connection "wdialup.tav" names is brought up before the network starts and, when tavw made
// it, dropped again at the network's stop. The line itself is a PPP peer run by pppd ("call" form); the
// provider below plays the part of the system's remote-access library, chosen at run time.
#pragma once

#include "core/config/dialup.h"

#include <string>
#include <vector>

// An open connection: its phonebook entry (the PPP link name; empty when the link has none) and process.
struct DialupLine {
    char entry[257];
    int pid;
};

// The four calls of a dial-up provider.
struct DialupProvider {
    const char* name;
    int (*enumerate)(DialupLine* out, int room); // the open connections, at most room; their count
    int (*dial)(const DialupConfig& config);     // synchronous; 1 when the line is up
    int (*hang_up)(const char* entry);           // ends the line of that entry: DIALUP_DROP_...
    int (*is_up)(const char* entry);             // 1 while a line of that entry runs
};

// The provider the environment picks: TAV_DIALUP "ppp" (the default, when the pppd program is there) or
// "none". Null when there is none to use.
const DialupProvider* dialup_provider_find();

// The PPP provider's settings, from the environment: TAV_PPPD the program (default /usr/sbin/pppd),
// TAV_PPP_RUN_DIR where pppd keeps its pid files (default /run).
const char* ppp_program();
const char* ppp_run_dir();
// The phonebook: the names of the files in pppd's peers directory (TAV_PPP_PEERS_DIR, default
// /etc/ppp/peers), sorted, without names that cannot be link names (a "/" or a leading ".").
const char* ppp_peers_dir();
std::vector<std::string> ppp_phonebook_entries();

// The one rule for ending a line, shared with the line-dropping tool: the line of an entry is the process
// whose pid the run directory's "ppp-ENTRY.pid" holds, when its command name is the pppd program's. It is
// held by a process descriptor while its name is checked, sent SIGTERM through that descriptor (pppd then
// hangs up and removes its files) and waited for, at most 30 s.
enum : int {
    DIALUP_DROP_FAILED = 0, // a process that is not pppd (left alone), or one that would not end; logged
    DIALUP_DROP_ENDED = 1,  // the entry's line ran and has ended
    DIALUP_DROP_NONE = 2,   // no line of the entry ran (no pid file, a stale pid, not a link name)
};
int dialup_drop_line(const char* entry);

// The dial-up record of "wdialup.tav" (DialupConfig): loaded from the file, or zeroed when there is none.
enum : int {
    DIALUP_USER = int(DialupConfig::user_at),
    DIALUP_PASSWORD = int(DialupConfig::password_at),
    DIALUP_ENTRY = int(DialupConfig::entry_at),
    DIALUP_RECORD_SIZE = int(DIALUP_CONFIG_SIZE)
};
char* dialup_record();
// Before the network starts: finds the record's line open or dials it (1 when a line is up); and at its
// stop drops the line tavw made.
int dialup_connect();
void dialup_release();

// tavw's dial-up, under the network lock (connect) and in the main thread (release).
int dialup_read_config();     // 1 when the record is loaded, now or before
int dialup_find_connection(); // 1 the entry's line is open (now ours), 2 another will do, 0 none
void dialup_disconnect();     // ends our line and waits for it to go
