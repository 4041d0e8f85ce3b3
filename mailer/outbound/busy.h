// Busy flags and semaphores shared with another FTN mailer: per-address busy flags while a node is in
// session, the in-session semaphore while tavw uses the outbound, and the other mailer's rescan,
// renumber, scan and queue-packing flags. Every name depends on the mailer kind and lives in the
// semaphore directory (the Binkley-style busy flags in the outbound itself). With no semaphore
// directory none of these files is read or written.
#pragma once

#include "core/ftn/address.h"

#include <cstdint>
#include <ctime>
#include <string>

struct NodeRecord;

enum : uint32_t { BUSY_FLAG_FRESH_SECONDS = 43200 }; // 12 hours

// 1 taken (or nothing to take), 0 refused: another owner holds a fresh flag of one of its addresses.
int busy_flags_take(NodeRecord* node);
// After a successful take; the last release of nested takes removes the flags.
void busy_flags_release(NodeRecord* node);
// 1 when a fresh flag of any owner exists for the address; stale ones are removed.
int address_is_busy(const FtnAddress* address);
// Per-address own flag (binkp sessions): 1 made (or already ours), 0 taken by someone else.
int busy_flag_create(const FtnAddress* address);
void busy_flag_remove(const FtnAddress* address);
// At start, by the first instance: removes the own flags a crash left (the forms that carry the task
// number, and Binkley-style flags marked with a process of ours that no longer runs). Returns the count.
int busy_flags_remove_own_stale();

int outbound_enter(int refuse_while_packing);
void outbound_leave();
int outbound_users();
// Blocks until a user leaves, at most ms milliseconds.
void outbound_wait(uint32_t ms);
int insession_raise(int refuse_while_packing);
int outbound_packing();

int outbound_rescan_due(int ignore_interval);
void outbound_rescan_flag_touch();
int outbound_renumbering();
void scan_flag_create();
void scan_flag_remove();
// The process-wide time of the last outbound scan (the scan pass sets it). Setting it counts that
// whole second as seen; a pass that marks its start counts only what changed before that instant.
time_t outbound_last_scan_time();
void outbound_set_last_scan_time(time_t t);
void outbound_scan_started();
void outbound_scan_finished();

// Names; an empty result means there is no such file. number -1 asks for the any-owner pattern.
std::string busy_flag_name(const FtnAddress* address, int number);
std::string insession_name(int number);
std::string rescan_flag_name();
std::string renumber_flag_name();
std::string scan_flag_name();

// Each "#" of the template becomes the number (decimal, or two hexadecimal digits with hex); nothing
// else of the template is interpreted.
std::string semaphore_template(const char* tmpl, int number, bool hex = false);
// Expanded; a name without a directory goes into the semaphore directory.
std::string semaphore_path(const char* path);
// 1 when since < write time < now or since < creation time < now. For the watched files of the rescan
// test; a time in the future gives 0, so a skewed clock cannot make every pass rescan. (Busy flags judge
// freshness apart: there a time in the future counts as fresh.)
int file_modified_since(const char* path, time_t since);
