// The FTP server's thread: the listener runs until the server is told to stop; a listener that could
// not start marks the server stopped all the same. What the server asks of the program (FtpdHooks)
// tavw's main puts in place.
#include "control/mainprog.h"
#include "run/daily.h"
#include "run/runstate.h"
#include "mailer/ftp/ftpd_listener.h"
#include "mailer/ftp/ftpd_logs.h"
#include "mailer/ftp/ftpd_users.h"

void ftpd_listener_thread(void*) {
    add_daily_callback(ftpd_daily_account_expiry, nullptr);
    add_daily_callback(ftpd_daily_log_trim, nullptr);
    // Told at once of a stop, a quit or a key: the idle listener sleeps until then.
    ftpd_listener_run(&ftp_stop_flag, control_wake());
    remove_daily_callback(ftpd_daily_account_expiry);
    remove_daily_callback(ftpd_daily_log_trim);
    ftp_stop_flag = 1;
    control_notify();
}
