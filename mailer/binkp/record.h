// The session settings that a node's binkp record (core/config/node_transport.h) and the listener's
// block of "server.tav" give.
#pragma once

#include "core/config/node_transport.h"
#include "core/record/record.h"
#include "core/config/servers.h"
#include "mailer/binkp/binkp.h"

// A calling session's time-out, block size, domain and NR from the node's record; a time-out or
// domain of 0 keeps the default.
void binkp_settings_from_node(const NodeBinkpSettings& record, BinkpSettings* settings);
// An answering session's time-out, block size, domain and caller policy from the listener's block.
void binkp_settings_from_listener(const BinkpListenerConfig& listener, BinkpSettings* settings);
