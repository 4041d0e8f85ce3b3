// Feeding the log and the history files from the main configuration: the log sits below and is told
// its settings.
#include "core/config/config.h"
#include "core/log/history.h"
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
    HistorySettings h;
    h.text_form = g_config.text_history() != 0;
    h.crlf = s.crlf;
    h.kind = g_config.task_number();
    h.expand = expand_path;
    history_configure(h);
}
