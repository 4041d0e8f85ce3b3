// Option words of tavw's command line and of internal events.
#pragma once

#include <cstddef>
#include <cstdint>

// Before the configuration: help pages, "-map PROFILE" and the two-minus word (control pipe). May end the
// run.
void parse_early_options(int argc, char** argv, const char** profile);
// Applies the words of the command line (event_index 255) or of an event; 0 when an address word matched
// no node. Outside event mode a bad word ends the program with exit code 0.
int apply_options(int argc, char** argv, uint32_t* poll_mask, int event_index);
// Whether "-mai" asked for the gateway's list upkeep, which runs once this run's file queue is set up
// (its requests leave as queued mail); true once per request.
bool take_list_maintenance_request();
// Selector bits of the marking primitives.
enum : uint32_t { SELECT_POLL = 1u << 0, SELECT_SEND = 1u << 8 };
// Kind set bits: 0 e-mail, 1 directory link, 2 FTP, 4 binkp.
enum : uint32_t {
    KINDS_MAIL = 0x01,
    KINDS_DIRLINK = 0x02,
    KINDS_FTP = 0x04,
    KINDS_BINKP = 0x10,
    KINDS_ALL = 0x17
};
void mark_node(int node, uint32_t selectors, bool on, uint32_t account_mask);
void mark_nodes_by_kind(uint32_t kinds, uint32_t selectors, int node, bool on, uint32_t account_mask);
void report_option_error(int event_index, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void show_option_help(int page);
// Copy of a command line with the dial-up password after "du" replaced by "x" characters.
void options_mask_secrets(const char* line, char* out, size_t size);
// Option message n (section 0 of the language file).
const char* option_message(int n);
