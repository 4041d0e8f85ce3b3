// What the parts of the decoder share among themselves.
#pragma once

#include "mail/pickup/decode.h"

#include <string>

const DecodeHooks& decode_hooks();

// The value of a MIME parameter, RFC 2231 continuations, charsets and percent escapes decoded; empty
// when there is none.
std::string mime_param_decoded(const char* value, const char* name);

// Boundary tests and the line reader of the parts: 2 when the line read is a boundary line of an
// enclosing multipart (at_boundary set), 1 another line, 0 the end.
int mime_boundary_level(const MailDecodeState* state, const char* line, bool* closing);
int mime_next_line(BufferedFile* file, char* line, MailDecodeState* state);
void mime_skip_part(BufferedFile* file, char* line, MailDecodeState* state);

// Starts the check values of a part (CRC register, MD5 with the session password).
void decode_checks_start(MailDecodeState* state, PartChecks* checks);
// Deciphers (with the state's cipher), sums and writes decoded bytes. 0 when the write failed.
int decode_emit(MailDecodeState* state, BufferedFile* out, PartChecks* checks, uint8_t* data, size_t n);

// Creates the file of that (already safe) name in the inbound under a free name; the transfer's name
// and path are set. Null when it cannot be created: logged, and the mail is kept.
BufferedFile* decode_create_file(MailDecodeState* state, const std::string& name);
// Closes a decoded file and hands it on: the proof of the sender, the DOS time, the manifest check,
// a segment to the partial store, any other file to the received-file handling. 1 when it was kept.
int decode_finish_file(MailDecodeState* state, BufferedFile* out, PartChecks* checks, BufferedFile* text);
// A manifest record for the transfer the transport lines described.
void decode_add_manifest(MailDecodeState* state);
// One remote-control line of the body.
void decode_tavfix_line(MailDecodeState* state, const char* line);
// A netmail from a transport reader (ALLFIX, Trans-): the decoded text file in form of the pickup's
// packet or the next "*.MSG". 1 written.
struct FtnAddress;
int decode_write_netmail(MailDecodeState* state, BufferedFile* body, const char* from, const char* to,
                         const char* subject, const char* date, uint32_t attributes, const FtnAddress* origin,
                         const FtnAddress* destination, const char* kludges);

// Queues "freqhelp.txt" of the home directory to the sender (caller flags of the queue); not to a
// sender that gets no automatic answer. 1 queued.
int decode_queue_help(MailDecodeState* state, uint32_t flags);

// Decodes the lines that follow up to the end line of a transport part ("end", "ALLFIX_FILE_PART_END",
// "Trans-File-Part-End", ...) or the end of the part into out, with the state's cipher. 1 decoded.
int decode_transport_part(BufferedFile* file, char* line, MailDecodeState* state, BufferedFile* out,
                          PartChecks* checks, int code);
