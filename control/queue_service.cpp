// The file queue and the session side as control sees them until the program puts the real ones in:
// an empty queue, no binkp listener, no bookkeeping.
#include "control/runstate.h"
#include "control/services.h"

namespace {
void nothing() {}
QueueEntry* no_entry() {
    return nullptr;
}
} // namespace

QueueServices queue_services = {nothing, nothing, no_entry, nothing, nothing, nothing, nothing};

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
