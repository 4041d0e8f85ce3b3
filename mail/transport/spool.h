// The spools of a mail program of the KA9Q kind beside this system: pairs of files named by one number,
// "n.wrk" the envelope (LF lines) and "n.txt" the message. The incoming spool (general.tav 1605) gets
// the Internet mail that is for that program's user; the outgoing spool (1685) holds what it wants
// sent, which the send task of kind 7 hands to an SMTP server.
//
// The other program acts on a pair once its ".wrk" is there, so the ".wrk" is always the last file
// to appear, whole, under its name.
#pragma once

#include <cstdint>

struct BufferedFile;
struct MailAccount;

// What the spools tell the run: a mail put into the incoming spool, a mail of the outgoing spool sent.
struct SpoolHooks {
    void (*mail_arrived)();
    void (*mail_sent)();
};
void spool_set_hooks(const SpoolHooks* hooks); // null: none

// Copies the whole message (from its start) into the incoming spool under the lowest free number and
// writes the envelope "From: sender\nTo: user@domain\n" (the spool's local user, the account's
// domain). 0 stored; 1 failed (logged; the caller keeps the message). A number is free when neither
// its ".txt" nor its ".wrk" exists; two writers at once take different numbers.
int mail_spool_add(BufferedFile* message, const char* sender, const MailAccount* account);
// The same into a given directory (ending with "/") for a given local user.
int mail_spool_add_to(const char* directory, const char* local_user, BufferedFile* message, const char* sender,
                      const MailAccount* account);

// The send task's work: every pair of the outgoing spool (general.tav 1685) through the first account
// of the run's send mask (1528), which must be of transport type 0. window_slot is the task line's
// kept window (null without a screen), line the task's line number. Returns the mails sent. Text lines
// go whole, each ended by CR LF and with a leading "." doubled; every recipient line of the envelope
// gets the mail. A pair that fails stays for the next run.
int mail_spool_send(void** window_slot, int line);
