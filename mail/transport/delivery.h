// The delivery side of the mail transport types: what one mail of an account is written to, by the
// account's type (MailAccount byte 402 bits 0-3), and how its lines are passed on.
//
//   0 POP3  the account's SMTP server (after a POP3 log-in when asked)   CR LF, dots doubled
//   1 UUCP  a job in the account's UUCP spool                            LF
//   2 GTWY  a stored FTN message in the netmail folder                   CR
//   3 GT/P  a packed FTN message in a packet for the FTN gateway         CR
//   4 KA9Q  an "n.wrk"/"n.txt" pair                                      LF
//   5 Soup  a SOUP reply packet                                          LF
//   6 PMMl  a PMMail folder: a message file and its "FOLDER.BAG" line    CR LF
//   7 Post  an "n.POP" file of an outbox                                 CR LF
//   8 MR/2  an "n.out" file with its "MR2I.OUT" line                     CR LF
//   9 Eudo  "OUT.MBX" with an "OUT.TOC" entry                            CR LF
//  10 Nett  a "MAIL.$nn" file                                            LF
//  11 Tav   this system's own SMTP spool, for its delivery service       CR LF, dots doubled
//  12 Unix  the SMTP server of the account's second server fields        CR LF, dots doubled
//
// Other programs take a mail up as soon as its name or index entry appears, so every file that
// announces a mail appears last and whole: the data is written first, the command file, envelope,
// index line or whole file is put in place by mailfile_finish_part.
#pragma once

#include "core/ftn/address.h"
#include "mail/smtp/smtp.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct BufferedFile;
struct MailFileSender;
struct QueueRecord;

enum : int { MAIL_DELIVERY_READY = 0, MAIL_DELIVERY_ALL_REFUSED = 1, MAIL_DELIVERY_FAILED = 2 };

enum : size_t {
    MAILFILE_PART_BUFFER = 4096, // the caller's part buffer
    MAILFILE_PART_QUEUED = 4090, // queued line bytes before the buffer goes out
};

// What the own-spool type needs of the SMTP server, registered by the program that runs it.
struct MailDeliveryHooks {
    int (*smtp_server_running)();
    std::string (*spool_directory)();                // ends with "/"
    uint32_t (*spool_new_id)(const char* directory); // a free id for a new pair
    void (*delivery_track)(uint32_t id);             // the finished pair to the delivery service
};
void mail_delivery_set_hooks(const MailDeliveryHooks* hooks); // null: none (the server is not running)

// The channel of one send task: the current mail's file (or the SMTP session), the files that stay
// open for the whole task, and what the finish puts in place.
struct MailChannel {
    int type = -1; // of the current mail's account
    BufferedFile* file = nullptr;
    std::string file_path;
    // Put in place at the finish, in order: (temporary, final) renames, then an index line appended.
    std::string rename_from[2], rename_to[2];
    std::string index_path, index_line;
    // Type 7 and 10: the whole file gets its name at the finish, the first free one.
    std::string pending_directory;
    // Type 3: the packet, under its temporary name until the task ends; P2K messages go through a text.
    BufferedFile* packet = nullptr;
    std::string packet_temp, packet_final;
    FtnAddress gateway{};
    int packet_kind = 0;
    // Type 5: the message file of the task, and its REPLIES line, appended when the task ends.
    BufferedFile* soup = nullptr;
    std::string soup_replies, soup_line;
    // Type 9: "OUT.MBX" of the task and the entry of the current mail.
    BufferedFile* mbx = nullptr;
    std::string toc_path;
    uint32_t mbx_offset = 0, mbx_separator = 0, mail_size = 0;
    std::string subject, node_name;
    // Type 11.
    uint32_t spool_id = 0;
    // Types 0 and 12: the kept session (made on first use and freed at the end of the task when the
    // channel made it).
    SmtpClientSession* smtp = nullptr;
    bool owns_smtp = false;
    // Test seams: the connect steps of the two clients and their log (null: the sockets and main log).
    SmtpConnectFunction smtp_connect = nullptr;
    SmtpConnectFunction pop3_connect = nullptr;
    ProtoLogFunction log = nullptr;
};

// Opens the current mail. size is the byte size of the part's header and its whole encoded text, the
// header file the part's header text (its subject is taken from it). 0 ready, 1 the SMTP server
// refused every recipient, 2 failure (logged).
int mail_open_delivery(MailFileSender* sender, QueueRecord* file, uint32_t size, BufferedFile* header,
                       MailChannel* channel);
// Appends one line (without its line end; a trailing LF or CR LF is dropped) to the part buffer, in
// the type's line end and with a leading dot doubled for the SMTP types; with no line only flushes.
// A line that does not fit the buffer goes out whole after the buffer. The new number of bytes used,
// or -1 when the SMTP text could not be sent or the file written.
long mailfile_put_line(MailChannel* channel, char* buffer, const char* line, long used, int type);
// Ends the current mail: 0 done, non-zero failure (its files are removed again).
int mailfile_finish_part(MailFileSender* sender, MailChannel* channel);
// The end of the send task: the packet gets its end, its name and is attached for the gateway; the
// SOUP message file gets its REPLIES line; OUT.MBX is closed; a session the channel made is ended.
void mail_delivery_end_task(MailChannel* channel);
// The task's packet (type 3), when open: its end, its name, attached for the gateway. 0 done (or no
// packet), 1 failed: the packet is deleted, so that none of its mails leaves (unless keep_unattached,
// when a packet that could not be attached stays in the directory and counts as done).
int mail_delivery_close_packet(MailChannel* channel, int keep_unattached);
// Drops a mail that will not be finished: its files are removed (the task's files stay).
void mail_delivery_abandon(MailChannel* channel);
