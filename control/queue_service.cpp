// The file queue as control sees it until the program puts the real one in: empty.
#include "control/services.h"

namespace {
void nothing() {}
QueueEntry* no_entry() {
    return nullptr;
}
} // namespace

QueueServices queue_services = {nothing, nothing, no_entry, nothing, nothing, nothing, nothing};
