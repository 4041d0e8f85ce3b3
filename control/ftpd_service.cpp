// The FTP server's thread: the listener runs until the server is told to stop; a listener that could
// not start marks the server stopped all the same.
#include "control/cycle.h"
#include "control/runstate.h"
#include "control/services.h"
#include "mailer/ftp/ftpd_listener.h"
#include "mailer/ftp/ftpd_nodes.h"

void ftpd_listener_thread(void*) {
    // Files a node-linked user left come in like those of any session.
    ftpd_set_after_session([] { after_session_commands(0); });
    ftpd_listener_run(&ftp_stop_flag);
    ftp_stop_flag = 1;
    control_notify();
}
