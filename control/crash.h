// The crash report of tavw: on a fault the report goes into the main log, the marker and the node busy
// flags are removed and the node counters and queue number saved; the process then dies by its signal.
#pragma once

// Once, at the first start-up pass of main.
void install_crash_handlers();
// The report itself, as the fatal-signal hook runs it (public for the tests).
void crash_report(int signal_number);
