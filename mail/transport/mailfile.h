// FTN files as e-mail: the header lines of one mail in the five header styles (protocols) that other
// FTN-to-Internet gateways read, the trailer after the encoded text, and the part count of a split.
// Every header line ends with LF; the channel turns them into its own line ends.
//
// Protocols (NodeMailSettings style): 0 plain, 1 "Ftn-", 2 "X-FIDS-", 3 "ALLFIX_", 4 "Trans-".
// Alphabets: the codes of mail/mime/codecs.h (CODEC_OPEN for a text notice).
#pragma once

#include "core/crypto/transfer.h"
#include "core/log/history.h"
#include "mail/mime/codecs.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct BufferedFile;
struct MailAccount;
struct MailChannel;
struct QueueEntry;
struct QueueRecord;

enum : int {
    MAILFILE_PLAIN = 0,
    MAILFILE_FTN = 1,
    MAILFILE_FIDS = 2,
    MAILFILE_ALLFIX = 3,
    MAILFILE_TRANS = 4,
};

// What one mail is written from. The sender (the send task) owns it; the fields below are the ones
// the format reads and the message id it keeps.
struct MailFileSender {
    QueueEntry* entry = nullptr;         // the entry being sent: its id, node and .tq
    const MailAccount* account = nullptr; // the sending account
    int alphabet = CODEC_OPEN;            // of the current file
    // Message id sequence: drawn for each file; for an account of type 11 the spool id of the mail
    // this task spooled last, which the id takes instead.
    uint32_t sequence = 0;
    uint32_t mail_numbers[3] = {}; // the MIME boundary "=_%lu.%lu.%lu_=" of the current text
    const char* to_address = nullptr;     // null: the node's e-mail address
    const char* const* further = nullptr; // further recipients (one "CC:" line each), null-ended
    // The entry's three-strings record when it has one (sender user, sender domain, recipient): the
    // envelope of a mail to a private node.
    const char* envelope[3] = {nullptr, nullptr, nullptr};
    // The transfer-id record of the current file (transfer_unique_id); zeroed for each new file.
    uint8_t transfer[TRANSFER_ID_RECORD_MIN] = {};

    // The send task's own (mail/sender): the encoded text of the current file (its file, line count,
    // bytes left and alphabet), the channel, the history record of the node served, and the mark:
    // 0 normal, 1 the text waits for the next file (join), 2 given up.
    PartEncoder encoder;
    std::string text_name;
    MailChannel* channel = nullptr;
    HistoryRecord history;
    bool history_open = false;
    uint8_t mark = 0;
};

// Account transport types whose mails get no Message-ID (FTN packets), and whose flag at byte 240 bit 0
// suppresses every Internet header.
enum : int { MAILFILE_TYPE_PACKET_A = 2, MAILFILE_TYPE_PACKET_B = 3, MAILFILE_TYPE_SPOOL_ID = 11 };

// The file record's flags as the format reads them (a sent-file record of the queue).
bool mailfile_is_notice(const QueueRecord* file);   // a ready text, sent without encoding
bool mailfile_is_receipt(const QueueRecord* file);  // a notice that is a receipt report
bool mailfile_is_complete(const QueueRecord* file); // a finished mail: sent as it stands, no header of ours
bool mailfile_joins_next(const QueueRecord* file);  // the next file goes into the same mail

// The node's protocol and alphabet from its e-mail settings (85 symbols: encoding 3 with bit 7).
int mailfile_protocol(const QueueEntry* entry);
int mailfile_alphabet(const QueueEntry* entry, const QueueRecord* file);

// Draws the three numbers of a new text: the time in seconds, the next sequence value, and the time
// since program start in hundredths.
void mailfile_draw_numbers(MailFileSender* sender);

// Writes the header of part `part` (1-based) of `parts` into out and returns the number of lines
// written; 0 is a failure (nothing usable was written). id is empty on the first call for a file and
// is filled there; every part of the file then carries it. A file name, To address or subject tag
// holding a line end is refused (logged).
int mailfile_write_headers(MailFileSender* sender, std::string& id, QueueRecord* file, int part, int parts,
                           BufferedFile* out);

// The lines that follow the encoded text of an encoded file (none for a notice): returns their count,
// or -1 when they could not be written.
int mailfile_write_trailer(MailFileSender* sender, const QueueRecord* file, BufferedFile* out);

// Parts of a text of `lines` lines (trailer included) under a part limit: N div L + 1 when N > L (so a
// text of exactly 2 L lines gives three parts, the last with headers only), else 1. Only protocols 0
// and 2 are split; the others count their segments as files of their own.
uint32_t mailfile_part_count(int protocol, uint32_t lines, uint32_t limit);

// Test seams: the calling thread's number and the sequence counter that the message id takes, and the
// program-start time of the boundary's third number. Null restores the real ones.
struct MailFileCounters {
    uint32_t (*thread_number)();
    uint32_t (*next_sequence)();
    uint32_t (*hundredths_since_start)();
};
void mailfile_set_counters(const MailFileCounters* counters);

// The quoted-string of a MIME parameter: the text between double quotes with '"' and '\' escaped.
std::string mailfile_quoted(const char* text);
