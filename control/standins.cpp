// Stand-ins for functions that later work builds on the mail and news side. Each has its final
// signature and does only what its callers need to run: no news connection. The work that builds the
// real function removes it from here.
#include "control/standins.h"

#include "run/runstate.h"
#include "run/tasks.h"
#include "run/winserver.h"
#include "mail/gateway/gate.h"

#include <cstdlib>

void mailfile_send_task(void* start) {
    ThreadStartRecord* record = static_cast<ThreadStartRecord*>(start);
    QueueEntry* entry = static_cast<QueueEntry*>(*record->argument);
    if (winserver_connect_if_used(1)) {
        if (entry) gateway_send_mail_entry(entry);
        winserver_disconnect_if_used();
    }
    task_finish(record);
}
