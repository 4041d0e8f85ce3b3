// The FTP server's thread: the listener runs until the server is told to stop; a listener that could
// not start marks the server stopped all the same.
#include "control/cycle.h"
#include "control/runstate.h"
#include "control/services.h"
#include "mailer/ftp/ftpd_listener.h"
#include "control/scheduler.h"
#include "mailer/ftp/ftpd_logs.h"
#include "mailer/ftp/ftpd_nodes.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_users.h"
#include "mailer/ftp/ftpd_window.h"

void ftpd_listener_thread(void*) {
    // Files a node-linked user left come in like those of any session.
    ftpd_set_after_session([] { after_session_commands(0); });
    ftpd_set_exit_request([] {
        exit_byte = 1;
        control_notify();
    });
    // The program's end stops the listener and its sessions, so that its stop line comes before ours.
    ftpd_set_quit_check([] { return stop_request != 0; });
    add_daily_callback(ftpd_daily_account_expiry, nullptr);
    add_daily_callback(ftpd_daily_log_trim, nullptr);
    // Told at once of a stop, a quit or a key: the idle listener sleeps until then.
    ftpd_listener_run(&ftp_stop_flag, control_wake());
    remove_daily_callback(ftpd_daily_account_expiry);
    remove_daily_callback(ftpd_daily_log_trim);
    ftp_stop_flag = 1;
    control_notify();
}
