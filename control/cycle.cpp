// Main's loop on the scheduler's commands, and the poll and send cycle.
#include "control/cycle.h"

#include "run/config_view.h"
#include "control/events.h"
#include "control/mainprog.h"
#include "run/runstate.h"
#include "control/dialup.h"
#include "control/standins.h"
#include "control/tasks_build.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/route.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/index.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue.h"
#include "run/tasks.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/file/flag.h"
#include "core/lang/lang.h"
#include "core/net/socket.h"
#include "core/log/log.h"
#include "core/os/util.h"
#include "core/os/wake.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// Obeys the scheduler's commands one at a time: a cycle, an outside program, a reload or the exit.
// A cycle polls first when its action asks for it, then runs the arrival commands and the send
// pass, which may repeat when a send brings files in; in event mode it ends by saving the node and
// queue state. The phases share counters and arrival flags, so their order matters: what polling
// received has to be logged before the send phase zeroes it. Outside event mode one cycle is run
// and the process shuts down.
CycleHooks cycle_hooks{};

// A console event is ending the run on another thread: stop here, touching nothing more; that thread
// writes back and ends the process.
void stop_here_if_ending() {
    if (!stop_request) return;
    // cycle_active is cleared and announced before the endless sleep, because this thread never
    // gets back to run_cycle's own clearing of it.
    cycle_active = false;
    control_notify();
    for (;;)
        sleep_ms(1000);
}

void log_received() {
    log_write(LOG_FILES, main_message(458), unsigned(received_files), unsigned(received_bytes / 1024));
}

void poll_phase(MainWords& words) {
    words.activity = main_message(456);
    log_write(LOG_STEP, "%s", main_message(457));
    outbound_enter(0);
    build_poll_tasks(words.poll_mask);
    if (cycle_hooks.after_poll_tasks) cycle_hooks.after_poll_tasks();
    outbound_leave();
    gateway_close_run_packets(); // their tasks have ended
    receipt_reports_finish();
    manifest_queue_expire();
    dupe_queue_expire();
    log_received();
    if (!config_mail_counters_off() && config_fetches_mail())
        log_write(LOG_FILES, main_message(459), unsigned(mails_received));
    // Read and zeroed in one step, so an item counted meanwhile is kept for the next report
    // instead of being lost.
    if (uint32_t n = news_counter.exchange(0)) log_write(LOG_FILES, main_message(605), unsigned(n));
}

void send_phase(MainWords& words) {
    bool at_once = send_at_once_state == SEND_AT_ONCE_RUNNING;
    bool arrivals = false;
    for (;;) {
        if (files_arrived_flag || mails_received || config_always_between()) {
            words.activity = main_message(460);
            arrivals = true;
        }
        // The arrival commands see whole packets only.
        gateway_close_run_packets();
        // This clears files_arrived_flag, so when the flag is seen set after the send, files came
        // in during this pass.
        after_session_commands(1);
        received_files = 0;
        received_bytes = 0;
        uint32_t action = action_word;
        if ((action & ACTION_SEND) || ((action & ACTION_MAIL_SEND) && config_sends_mail())) {
            if (!at_once) {
                words.activity = main_message(461);
                outbound_scan_pass(1);
            }
            // Left only with the outbound entered. A due rescan is done first and the check
            // repeated; a busy outbound is tried again after about 200 ms, and stop_request cuts
            // the wait short.
            for (;;) {
                if (outbound_rescan_due(1)) {
                    queue_flush_and_compact();
                    outbound_scan_pass(1);
                    continue;
                }
                if (outbound_enter(1)) break;
                wake_wait_for(control_wake(), 200, [] { return stop_request != 0; });
                stop_here_if_ending();
            }
            words.activity = main_message(462);
            // 1 stands for mail being sent with its counters on, 2 for send at once; both together
            // give 3.
            uint32_t flags = 0;
            if ((action & ACTION_MAIL_SEND) && config_sends_mail() && !config_mail_counters_off()) flags |= 1;
            if (at_once) flags |= 2;
            // The scripts go to one send only: the global is cleared here, so a repeated pass
            // hands over null unless new ones were set.
            char** scripts = scheduler_scripts;
            scheduler_scripts = nullptr;
            build_send_tasks(flags, scripts);
            outbound_leave();
            if (sent_files) outbound_rescan_flag_touch();
            if (received_files) log_received();
            log_write(LOG_FILES, main_message(463), unsigned(sent_files), unsigned(sent_bytes / 1024));
            if (!config_mail_counters_off() && config_sends_mail())
                log_write(LOG_FILES, main_message(464), unsigned(mails_sent));
            if (uint32_t n = news_counter.exchange(0)) log_write(LOG_FILES, main_message(633), unsigned(n));
            sent_files = 0;
            sent_bytes = 0;
            mails_sent = 0;
        }
        stop_here_if_ending();
        // If a poll brought files, arrivals is true; when the send then brings more, the pass
        // starts again and the set flag makes arrivals true once more. The repeats end with a pass
        // that brings no files.
        if (arrivals && files_arrived_flag && !at_once) {
            queue_flush_and_compact();
            arrivals = false;
            continue;
        }
        if (files_arrived_flag) after_session_commands(1);
        break;
    }
}

void end_of_cycle() {
    route_set_current_event(0);
    save_nodes();
    save_queue_number();
    log_close();
    if (log_trim_request || config_trim_log()) log_trim_main();
    config_clear_cycle_marks();
    if (send_at_once_state == SEND_AT_ONCE_RUNNING) send_at_once_state = SEND_AT_ONCE_IDLE;
}

} // namespace

void cycle_set_hooks(const CycleHooks* hooks) {
    // The struct is copied, so the caller's need not outlive the call; null puts back hooks that
    // do nothing.
    cycle_hooks = hooks ? *hooks : CycleHooks{};
}

const CycleHooks& cycle_hooks_get() {
    return cycle_hooks;
}

void release_all_busy_flags() {
    for (int i = 0; i < config_node_count(); i++)
        for (int guard = 0; guard < 256 && config_node_busy_count(i) > 0; guard++)
            busy_flags_release(config_node(i));
}

void after_session_commands(int ask) {
    bool files = files_arrived_flag, mail = mail_arrived_count;
    char path[600];
    if (mail && config_mail_arrived_flag()[0]) {
        snprintf(path, sizeof path, "%s", config_mail_arrived_flag());
        if (!flag_signal(path)) log_write(LOG_ERROR, "Cannot make %s: %s.", path, strerror(errno));
    }
    if (files && config_files_arrived_flag()[0]) {
        snprintf(path, sizeof path, "%s", config_files_arrived_flag());
        if (!flag_signal(path)) log_write(LOG_ERROR, "Cannot make %s: %s.", path, strerror(errno));
    }
    // With nothing arrived, ask 1 and the always setting together run the command, while ask 0
    // does not.
    if ((files || mail || (ask && config_always_between())) && config_between_bat()) {
        log_close();
        // A bare name is looked for only along PATH here; "BETWEEN.BAT" is the one in the current directory
        // (the home), where the command interpreter it was written for finds it first.
        run_command(RUN_WAIT, access("BETWEEN.BAT", F_OK) == 0 ? "./BETWEEN.BAT" : "BETWEEN.BAT");
    }
    // Cleared even when no flag file or command is set up, so old arrivals are not reported at the
    // next call.
    files_arrived_flag = 0;
    mail_arrived_count = 0;
}

void run_cycle(MainWords& words) {
    cycle_active = true;
    uint32_t action = action_word;
    if ((action & ACTION_SEND) && send_at_once_state != SEND_AT_ONCE_RUNNING)
        queue_flush_and_compact();
    if ((action & ACTION_POLL) || ((action & ACTION_MAIL_POLL) && config_fetches_mail())) poll_phase(words);
    stop_here_if_ending();
    send_phase(words);
    unload_gateway_config();
    // One server still running keeps the network up.
    if (ident_stop_flag && ftp_stop_flag && binkp_stop_flag && smtp_state == SERVER_STOPPED &&
        pop3_state == SERVER_STOPPED && finger_state == SERVER_STOPPED && delivery_state == SERVER_STOPPED)
        net_stop(config_dialup_on(), dialup_release);
    stop_here_if_ending();
    if (!event_mode) {
        words.state |= STATE_ENDING;
        cycle_active = false;
        control_notify();
        return;
    }
    end_of_cycle();
    cycle_active = false;
    control_notify();
}

int main_loop(MainWords& words) {
    for (;;) {
        words.state &= ~STATE_BUSY;
        control_notify();
        if (!event_mode) {
            run_cycle(words);
            queue_flush();
            queue_idx_compact();
            orderly_shutdown();
            return 0;
        }
        auto given = [&words] {
            uint8_t c = words.command;
            return c == CMD_RELOAD || c == CMD_EXIT || c == CMD_CYCLE || c == CMD_PROGRAM;
        };
        while (!wake_wait_for(control_wake(), 200, given)) {
        }
        uint8_t command = words.command;
        if (command == CMD_RELOAD) {
            log_write(LOG_MAJOR, "%s", main_message(454));
            queue_flush();
            return -1;
        }
        if (command == CMD_EXIT) {
            free_events();
            queue_flush();
            queue_idx_compact();
            orderly_shutdown();
            return 0;
        }
        // Cleared before the work starts: clearing it afterwards would wipe out a command given
        // while the cycle ran. Reload and exit return with theirs still set.
        words.command = CMD_NONE;
        if (command == CMD_CYCLE) {
            open_nodes_file();
            run_cycle(words);
            continue;
        }
        const char* line = words.program_line;
        // A private copy, so the line stays the same while the program runs even if
        // words.program_line is replaced; null becomes an empty line.
        char* copy = strdup(line ? line : "");
        words.activity = main_message(455);
        run_command(RUN_WAIT, copy);
        free(copy);
        words.state &= ~STATE_BUSY;
        control_notify();
    }
}
