// Feeding the log from the main configuration: the log sits below and is told its settings.
#include "core/config/config.h"
#include "core/log/log.h"

void config_apply_log() {
    LogSettings s;
    s.file = g_config.log_file();
    s.mask = g_config.log_mask();
    s.crlf = g_config.crlf_lines() != 0;
    s.to_stdout = g_config.log_to_stdout() != 0;
    s.trim_every_cycle = g_config.trim_log() != 0;
    s.trim_limit_kb = g_config.log_limit_kb();
    log_configure(s);
}
