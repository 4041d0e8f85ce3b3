// The pieces of the incoming-mail dispatch beside process_incoming_email (pickup.h): the return of a
// message to its sender, the account that answers for a group of accounts, and the decoder it hands
// taken mail to (decode.h).
#pragma once

#include "mail/pickup/pickup.h"

#include <cstdint>

struct IncomingClassification;

// Builds the reply that returns the message to its sender (an explanation and the message itself,
// multipart/mixed) and queues it for the sender's address through the account. Mail that must not be
// answered (no bare reply address, a mailer daemon or null sender, automatic or bulk mail, a return)
// gets none and counts as consumed; a reply that cannot be written sets the keep bit.
void return_email_to_sender(IncomingClassification* c, BufferedFile* file, const MailAccount* account);

// The mask bit of the account that answers for the account's group (neighbours in the account table
// with the same user and domain): its own with the group-sender option, else the group's first one
// with it; 0 when none has it.
uint32_t reply_account_mask(const MailAccount* account);

// The decoder the dispatch hands taken mail to (null: decode_incoming_email); for tests.
void dispatch_set_decoder(int (*decode)(BufferedFile* file, IncomingClassification* c));
