// Console side of the log: the log window. Without a console screen there is none.
#include "core/log/log_internal.h"

bool log_window_line(const char*) { return false; }
