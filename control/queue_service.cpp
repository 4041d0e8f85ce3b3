// The file queue and the outbound as control sees them until the program puts the real ones in: an
// empty queue, an outbound that is always free.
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
