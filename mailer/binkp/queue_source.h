// The send source of a binkp session over the file queue: the queue entries of the remote's
// addresses (a given entry first), their files one after another without waiting for the remote's
// acknowledgements. Each file is marked (sent or failed) and its after-send work (flow-file marks,
// deletes) done when its own M_GOT or M_SKIP comes, in whatever order; a file never settled by the
// remote counts as failed and keeps its line. Every entry taken is ended with its combined outcome.
#pragma once

#include "mailer/binkp/binkp.h"

struct QueueEntry;
struct BinkpQueueSource;

// first: the entry a send task was given (taken already), or null. remote_called: the session
// answers the remote's call, which takes what is held for it (held files, the route rules' holds).
BinkpQueueSource* binkp_queue_source_new(QueueEntry* first, bool remote_called = false);
BinkpSendSource binkp_queue_source(BinkpQueueSource* source);
// Ends the entry in hand: the files not reached count as failed, so the entry keeps them. Frees the
// source.
void binkp_queue_source_end(BinkpQueueSource* source);
