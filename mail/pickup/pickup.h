// The per-task record of the mail pickup, handed to every reader and to the dispatch of each message,
// and the readers of the stores an account's mail waits in.
#pragma once

#include "core/config/config.h"
#include "core/file/file.h"

#include <cstdint>

struct PickupContext {
    void* window = nullptr;           // the task's console window, or none
    const MailAccount* account = nullptr; // the account being polled
    BufferedFile* packet = nullptr;   // the netmail packet being collected, or none
    void* current = nullptr;          // the reader's recipient, or its POP3 session
    void* current_history = nullptr;  // the sender being decoded
    void* history = nullptr;          // senders collected while decoding
    uint8_t flags = 0;                // bit 0 a netmail was written; bit 1 the reader has finished
};

// What happens to one fetched message: 1 consumed (the reader removes it), -1 stop reading this
// store, 0 keep. Bit 0 of whole: the file holds the whole message.
int process_incoming_email(PickupContext* context, BufferedFile* file, uint32_t number, int whole);

struct NetConnection;
using PickupConnectFunction = NetConnection* (*)(const char* hosts, uint16_t port, void* window, int* aborted);

// Where the readers hand each message; null fields (or no hooks) mean process_incoming_email and the
// socket layer. Tests put a scripted dispatch and a POP3 server on the in-memory pair here.
struct PickupHooks {
    int (*dispatch)(PickupContext* context, BufferedFile* file, uint32_t number, int whole) = nullptr;
    PickupConnectFunction pop3_connect = nullptr;
};
void pickup_set_hooks(const PickupHooks* hooks);

// The readers, one per transport type of the account. Each offers every waiting message to the
// dispatch and takes out of its store only what the dispatch consumed (none with the keep option);
// a store they rebuild is built beside it and renamed over it.
void pickup_pop3_account(PickupContext* context);    // 0: POP3 server
void pickup_uucp_spool(PickupContext* context);      // 1: UUCP spool, "C rmail" jobs
void pickup_gateway_netmail(PickupContext* context); // 2 and 3: netmail the FTN gateway sends
void pickup_ka9q_queue(PickupContext* context);      // 4: "*.wrk" envelopes and ".txt" messages
void pickup_soup_packet(PickupContext* context);     // 5: SOUP "areas" and their "email" areas
void pickup_folder_index(PickupContext* context);    // 6 PMMail "folder.bag", 8 MR/2 "mr2i.ndx"
void pickup_eudora_mailbox(PickupContext* context);  // 9: "in.toc" and "in.mbx"
void pickup_dlu_spool(PickupContext* context);       // 10: "mail.dlu"
void pickup_own_mailbox(PickupContext* context);     // 11: a mail user of this system
void pickup_unix_mbox(PickupContext* context);       // 12: a Unix mailbox, under its dotlock and fcntl lock

// The seconds the Unix mailbox reader waits for the mailbox's locks before it leaves the mailbox for
// the next pickup (default 30).
void pickup_set_mbox_lock_wait(int seconds);
