// The text of every spool pair this system writes (list-server replies, postings, digests, returned
// mail, bounces): in SMTP form, because the delivery service sends a spool text as it stands and then
// ".". Lines end with CR LF, a line that begins with "." gets a second one, and no line is ever split
// (a piece of a long line that began with "." would end the DATA early). The spool ids, the date and
// message-id lines, and the returned message with the original attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct BufferedFile;
struct MailingList;

// The callbacks every writer of pairs is handed: a fresh id for the spool directory, and the hand-over
// of a finished pair (the list, and the caller's extra argument for postings).
using SpoolIdCallback = uint32_t (*)(const char* spool_dir);
using SpoolQueueCallback = void (*)(uint32_t id, MailingList* list, void* extra);

// How a source text is laid out: plain text with LF or CR LF line ends, or a stored SMTP spool text
// (already stuffed: one leading "." of each line is dropped on reading).
enum : int { SPOOL_SOURCE_PLAIN = 0, SPOOL_SOURCE_SMTP = 1 };

// Writes whole lines (LF or CR LF ends a line; a last line without one gets CR LF; a lone CR is text)
// in SMTP form. 1 when everything was written, 0 on a write failure.
int spool_text_write(BufferedFile* out, const char* text, size_t size);
int spool_text_write(BufferedFile* out, const std::string& text);
int spool_text_printf(BufferedFile* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The rest of source, of any line length, in SMTP form. 1, or 0 on a write failure.
int spool_text_copy(BufferedFile* source, BufferedFile* out, int source_form);
// The rest of source as plain text with LF line ends (unstuffed), for archives. 1, or 0.
int spool_text_copy_plain(BufferedFile* source, BufferedFile* out, int source_form);

// "%s%lx.%s" in the spool directory, a separator put between when it has none.
std::string spool_text_path(const char* spool_dir, uint32_t id, const char* extension);
// The address suffix of a domain: as it stands when it begins with "@", "!" or "%", else "@" before it.
std::string spool_address_suffix(const char* domain);
// RFC 5322 date of a time in local time: "Sat, 19 Dec 2026 18:02:11 +0100".
std::string spool_date_text(time_t t);
// "Date: ...\r\nMessage-Id: <time.id.thread.tavsmtp SUFFIX>\r\n". 1 when written.
int write_date_and_message_id(BufferedFile* file, uint32_t id, const char* suffix);

// Starts a returned message to recipient: a new text "%lx.msg" in the spool directory with the date
// lines, the header (From sender_name and the domain's suffix, Auto-Submitted: auto-replied,
// multipart/mixed) and the first part's head. The caller writes its explanation (spool_text_printf),
// then the separator, which opens the message/rfc822 part; mail_copy_with_trailer then copies the
// original and writes the closing. The id, 0 when no text could be made (nothing is left behind).
uint32_t mail_return_with_original(const char* recipient, const char* sender_name, const char* domain,
                                   const char* subject, std::string* separator, std::string* closing,
                                   BufferedFile** file, const char* spool_dir, SpoolIdCallback next_id);
// Rewinds source and copies all of it into destination in SMTP form, then the closing and CR LF, and
// closes destination. 1 when all was written and closed.
int mail_copy_with_trailer(BufferedFile* source, BufferedFile* destination, const std::string& closing,
                           int source_form);
