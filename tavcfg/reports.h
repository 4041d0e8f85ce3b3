// The reports of tavcfg's command line, written into the current directory: "nodelist.txt" (every
// node with its session and transfer settings), "dates.txt" (the last transfer dates) and "stats.txt"
// (traffic counters with totals, and on request their reset in nodes.tav).
#pragma once

#include <string>

// 1 written; 0 when the file could not be written (the failure message went to standard error).
int write_nodelist_report();
int write_dates_report();
int write_stats_report(int reset);

// The texts alone (tests): LF line ends; the writers turn them into CR LF where the main record says so.
std::string nodelist_report_text();
std::string dates_report_text();
std::string stats_report_text(int reset);
