// The directory link's tasks: the files queued for a node go into the node's outbound directory, and
// the files the node left in its inbound directory come into the local inbound.
#pragma once

#include "mailer/dirlink/dirlink.h"

struct QueueEntry;

// The general settings the tasks work with, as the configuration holds them now.
DirLinkOptions dirlink_options_from_config();

// Sends the entry (and the entries marked as going to the same destination after it) into the node's
// outbound directory, holding the node's busy flags; the FTP server's run (ftp_run) takes the files
// whatever their holds and marks. Returns the bytes sent; 0 also when the other side was busy.
// With a window slot (a task line's, while the console screen is on) the task shows itself in the
// line's task window, made there when the slot keeps none, and the operator can stop it.
uint64_t dirlink_send_entry(QueueEntry* entry, const DirLinkOptions& options, bool ftp_run,
                            void** window_slot = nullptr, int line = 0);

struct NodeRecord;
struct TransferContext;

// Takes the files the node left in its inbound directory through the received-file pass, holding the
// busy flags of the poll record. Returns the bytes received; 0 also when the other side was busy.
// The window slot as for the send task.
uint64_t dirlink_receive_node(NodeRecord* node, const DirLinkOptions& options, void** window_slot = nullptr,
                              int line = 0);

// Callbacks of the received-file pass; the transport is a DirLinkListing, the argument the
// receive task's context. The fetch gives 1 with the next file of the phase, 0 when the phase has
// no more or a copy failed (a file is never given as unconfirmed).
// With a cipher, the data of each file are deciphered on the way in.
struct StreamCipher;
int dirlink_next_file(int phase, const char* inbound, TransferContext* context, void* listing, StreamCipher* cipher,
                      void* task);
void dirlink_file_done(void* task, TransferContext* context);
