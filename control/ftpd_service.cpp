// The FTP server's table before the program fills it: no accounts to count down.
#include "control/services.h"

FtpServerServices ftpd_services = {};
