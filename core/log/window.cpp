// Console side of the log: the log window. Without a console screen there is none.
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/log/log_internal.h"

bool log_window_line(const char*) { return false; }

void log_shutdown() {
    log_write(LOG_DETAIL, "%s", main_message(469));
    log_close();
}
