// Internet mail and news into FTN: which entry an incoming mail is for, the Message-ID mapped back to
// an FTN MSGID, and the conversion of one RFC 822 message into netmail or echomail, written into the
// entry's run packet in the inbound or as the next stored message of the netmail folder.
#pragma once

#include "core/config/rules.h"
#include "mail/mime/header_list.h"

#include <cstddef>
#include <string>
#include <vector>

// 1 an FTN MSGID ("origin serial") is in out; -1 the id is one of the gateway's own NOMSGID ids; 0
// nothing. Control bytes that decoding produces become blanks.
int message_id_to_msgid(const char* text, std::string& out);

// The entry (from 1) that takes mail for the recipient text (or, without one, for the To and Cc
// addresses of the header, newest field first), through the given account; 0 none. The To or Cc
// address that matched goes into result ("local@domain").
int find_gateway_for_internet_recipients(int any_name, std::string* result, const char* recipient,
                                         int account, const HeaderList* list);

// Converts the mail in path for the entry (from 1). sender and subject are decoded in place. files are
// stored files that came with the mail (each gets a file-attach message), or null. date is the Date
// text, list the header list or null (then read here). 0 converted (or dropped as a loop, or handed to
// the list server); the kind of the refusing rule list plus 1 (the list through matched); 1 also when
// the mail could not be written: the caller keeps the mail.
int rfc822_to_ftn_message(const char* path, int entry_number, const char* recipient, std::string& sender,
                          std::string& subject, const std::vector<std::string>* files, const char* date,
                          HeaderList* list, const RuleList** matched);

// Called whenever gated mail went into a run packet, so the arrival commands run (the program sets it).
void gateway_set_files_arrived_hook(void (*hook)());

// Every run packet filled so far is renamed to its packet name, so tossers take it; the entries then
// start new ones. At the end of the poll phase, before the arrival commands, and at every unload.
void gateway_close_run_packets();
// At start-up: a run packet (type 2+ or P2K) left by a process that died is cut back to its last
// whole message, terminated and renamed. Returns the number of packets recovered.
int gateway_recover_run_packets();
// Appends mail text as FTN text: CR line ends, no NUL, and a line led by 0x01 led by "@" instead (no
// forged kludge line). line_start and after_cr carry the state from one piece to the next.
void ftn_text_append(std::string& text, const char* data, size_t n, bool& line_start, bool& after_cr);
// Does nothing but blank every byte below 0x20: a value that goes into an FTN header field or a
// kludge line.
void ftn_blank_controls(std::string& text);
// The FTN date text of an RFC 822 date, in local time; false when it cannot be read.
bool rfc822_date_to_ftn(const char* text, char out[20]);
