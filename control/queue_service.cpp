// The file queue and the FTP server as control sees them until the program puts the real ones in: empty.
#include "control/services.h"

namespace {
void nothing() {}
QueueEntry* no_entry() {
    return nullptr;
}
} // namespace

QueueServices queue_services = {nothing, nothing, no_entry, nothing, nothing, nothing, nothing};

FtpServerServices ftpd_services = {};
