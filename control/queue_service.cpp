// The file queue, the outbound and the session side as control sees them until the program puts the
// real ones in: an empty queue, an outbound that is always free, no binkp listener, no bookkeeping.
#include "control/runstate.h"
#include "control/services.h"

namespace {
void nothing() {}
QueueEntry* no_entry() {
    return nullptr;
}
} // namespace

QueueServices queue_services = {nothing, nothing, no_entry, nothing, nothing,
                                nothing, nothing, nullptr,  nullptr};
MailerServices mailer_services = {};

namespace {
int enter_free(int) {
    return 1;
}
int never_due(int) {
    return 0;
}
void no_node(NodeRecord*) {}
void no_letter(int) {}
int none_removed() {
    return 0;
}
void no_scan(int) {}
} // namespace

OutboundServices outbound_services = {enter_free, nothing,   never_due,    nothing,
                                      no_node,    no_letter, none_removed, no_scan};

namespace {
void no_listener(void*) {
    binkp_stop_flag = 1;
    control_notify();
}
int idle(uint32_t) {
    return 1;
}
} // namespace

SessionServices session_services = {no_listener, idle, nothing, nothing, nothing};
