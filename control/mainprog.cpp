// tavw's main program and its orderly shutdown.
#include "control/mainprog.h"

#include "control/console_events.h"
#include "control/crash.h"
#include "control/cycle.h"
#include "control/events.h"
#include "control/options.h"
#include "run/runstate.h"
#include "control/scheduler.h"
#include "control/dialup.h"
#include "control/standins.h"
#include "run/status.h"
#include "run/winserver.h"
#include "run/config_view.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/console/console.h"
#include "core/net/deadline.h"
#include "core/net/socket.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/version.h"
#include "core/os/wake.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/listserv.h"
#include "mail/gateway/to_ftn.h"
#include "mail/pop3d/pop3d.h"
#include "mail/servers/servers.h"
#include "mailer/binkp/listener.h"
#include "mailer/freq/archive.h"
#include "mailer/freq/freq.h"
#include "mailer/ftp/ftp.h"
#include "mailer/tavfix/tavfix.h"
#include "mailer/packet/message.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

std::atomic<uint8_t> start_stage{0};
std::atomic<bool> cycle_active{false};

namespace {

// ---- the shutdown ----
std::mutex shutdown_lock;
bool shutdown_done = false;

void wait_for_threads(Deadline deadline) {
    auto ended = [] {
        return ident_stop_flag && ftp_stop_flag && binkp_stop_flag && scheduler_ended && !cycle_active;
    };
    while (!deadline_expired(deadline))
        if (wake_wait_for(control_wake(), 1, ended)) return;
}

void shutdown_atexit() {
    orderly_shutdown();
}

} // namespace

void heartbeat_thread(void*) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    int64_t t = clock_now();
    while (!stop_request) {
        wake_wait_for(control_wake(), 2000, [] { return stop_request != 0; });
        if (clock_now() > t + 60) {
            t += 60;
            touch_instance_marker();
        }
    }
}

bool take_start_lock(bool first) {
    int raised = raise_busy_flag();
    if (raised > 0) return true;
    if (!first && raised == 0) return false; // a reload waits for the other program instead
    if (raised < 0) {
        log_stderr("Cannot create %stavbusy.0: %s.\n", config_flag_dir(), strerror(busy_flag_error()));
        if (!first) return true; // the resident run goes on without the flag, as its events do
    } else {
        fputs(main_message(449), stderr);
    }
    config_clear_nodes_modified();
    exit(255);
}

void orderly_shutdown() {
    std::lock_guard<std::mutex> g(shutdown_lock);
    if (shutdown_done) return;
    remove_instance_marker();
    if (start_stage == 0) {
        close_nodes_file();
        shutdown_done = true;
        return;
    }
    if (start_stage == 2) {
        Deadline deadline = deadline_make(1000);
        stop_request = 1;
        control_notify();
        // Everything that may still use the configuration stops first; only then is anything written back.
        stop_mail_servers();
        wait_for_threads(deadline);
        // The WinServer access goes once nothing may reach "wc:\" paths any more.
        winserver_unload();
        release_all_busy_flags();
        open_nodes_file();
        save_nodes();
        save_queue_number();
        log_shutdown();
        if (log_trim_request || config_trim_log()) log_trim_main();
    }
    drop_busy_flag();
    shutdown_done = true;
}

namespace {

// What the socket layer reports goes into the main log.
void net_log_to_main(uint32_t level, int message, const char* text) {
    if (message)
        log_write(level, main_message(uint32_t(message)), text);
    else
        log_write(level, "%s", text);
}

// The socket layer's waits read the abort key of a session window.
int net_window_key(void* window) {
    KeyEvent key;
    if (window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) != 1) return 0;
    return (key.flags & KEY_EXTENDED) ? int(key.code) : 0;
}

void start_servers(std::atomic<uint32_t>& state) {
    bool servers = false;
    ServerConfig head;
    // The keep-alive host of a dial-up line has no field of its own: it comes from the environment.
    net_set_keepalive(g_config.keepalive_seconds(), getenv("TAV_KEEPALIVE_HOST"));
    if (net_start(config_connect_extra_seconds() + 60, config_idle_extra_seconds() + 60, config_dialup_on(),
                  dialup_connect))
        servers = config_read_server_head(&head);
    if (!servers) {
        ident_stop_flag = ftp_stop_flag = binkp_stop_flag = 1;
        pop3_state = smtp_state = delivery_state = finger_state = SERVER_STOPPED;
        return;
    }
    // The mail servers' states stay stopped: each server sets its own when it starts.
    ident_stop_flag = ftp_stop_flag = binkp_stop_flag = 0;
    if (head.ident_on()) {
        char* id = static_cast<char*>(malloc(ServerConfig::ident_user_size + 1));
        memcpy(id, head.ident_user(), ServerConfig::ident_user_size);
        id[ServerConfig::ident_user_size] = 0;
        if (!thread_start(ident_server_thread, 8192, id)) {
            free(id);
            ident_stop_flag = 1;
        }
    } else {
        ident_stop_flag = 1;
    }
    if (head.ftp_on()) {
        if (config_ftp_server_links_nodes()) state |= STATE_INBOUND_SERVER;
        if (!thread_start(ftpd_listener_thread, 32768, nullptr)) ftp_stop_flag = 1;
    } else {
        ftp_stop_flag = 1;
    }
    if (!mail_servers_start_configure(head.mail_servers()))
        pop3_state = smtp_state = delivery_state = finger_state = SERVER_STOPPED;
    if (head.binkp_on()) {
        if (thread_start(binkp_server_thread, 8192, nullptr))
            state |= STATE_INBOUND_SERVER;
        else
            binkp_stop_flag = 1;
    } else {
        binkp_stop_flag = 1;
    }
}

void register_list_maintenance() {
    // Every gateway list with members (or a schedule): digest-only lists get their digests as well.
    GatewayRef cfg = gateway_config();
    if (cfg && gateway_has_maintained_list(*cfg)) add_daily_callback(gateway_list_maintenance, nullptr);
    cfg.reset();
    unload_gateway_config();
}

void prepare_event_mode(std::atomic<uint32_t>& state) {
    register_list_maintenance();
    config_clear_run_marks();
    load_events();
    for (int i = 0; i < g_events.count(); i++)
        event_compute_next(g_events.records[i]);
    save_events();
    free_events();
    close_nodes_file();
    log_close();
    config_clear_node_marks();
    for (int i = 0; i < SERVER_STATUS_COUNT; i++)
        server_status_set(i, main_message(482));
    start_servers(state);
}

// The scheduler and, between loads, what it needs; the reload waits for it to end before freeing.
bool start_scheduler(MainWords& words) {
    auto* control = new SchedulerControl{&words.state, &words.command, &words.poll_mask, &words.activity,
                                         &words.program_line};
    scheduler_ended = 0;
    if (!thread_start(scheduler_thread, SCHEDULER_STACK_SIZE, control)) {
        delete control;
        scheduler_ended = 1;
        return false;
    }
    auto ready = [&words] { return (words.state & STATE_SCHEDULER_READY) || scheduler_ended; };
    while (!wake_wait_for(control_wake(), 10, ready)) {
    }
    return true;
}

// Tests open the window between the scheduler's look at "tavbusy.0" and the reload's start lock with a
// command named in the environment, run to its end there; it is not looked at otherwise.
void reload_window_hook() {
    const char* hook = getenv("CORVANE_TEST_RELOAD_HOOK");
    if (hook && *hook) run_command(RUN_WAIT, hook);
}

// Tests hold the first start-up here, before anything is read, with a command named in the
// environment, to show that a stop asked for during a long start-up ends it.
void start_window_hook() {
    const char* hook = getenv("CORVANE_TEST_START_HOOK");
    if (hook && *hook) run_command(RUN_WAIT, hook);
}

void wait_until_busy_flag_free() {
    log_write(LOG_MAJOR, "%s", main_message(94));
    while (busy_flag_held_by_other() && !stop_request)
        wake_wait_for(control_wake(), 1000, [] { return stop_request || !busy_flag_exists(); });
}

void wait_scheduler_ended() {
    Deadline deadline = deadline_make(1000);
    while (!deadline_expired(deadline))
        if (wake_wait_for(control_wake(), 10, [] { return scheduler_ended != 0; })) return;
}

} // namespace

int tavw_main(int argc, char** argv) {
    // Log lines may go to stdout before anything else runs: a closed pipe there must not end the run.
    signal(SIGPIPE, SIG_IGN);
    console_events_block(); // before any thread starts, so that every thread inherits the mask
    install_crash_handlers();
    // A stop asked for during a long or hung start-up ends the run at once, through the orderly shutdown.
    console_events_start();
    crc32_init_table(0xEDB88320u);
    unload_gateway_config();
    process_locks_setup();
    const NetHooks net_hooks{.log = net_log_to_main, .key = net_window_key};
    net_set_hooks(&net_hooks);
    // The FTP tasks dial on demand as the other sessions do.
    const FtpHooks ftp_hooks{.key = net_window_key, .dial = dialup_connect};
    ftp_set_hooks(&ftp_hooks);
    tavfix_set_mailer(tavfix_netmail_folder());
    start_stage = 0;
    const char* profile = nullptr;
    parse_early_options(argc, argv, &profile);
    bool first = true;
    static MainWords words; // outlives every thread that was handed a pointer into it
    for (;;) {
        if (first) start_window_hook();
        load_configuration(profile, argv[0]);
        ftn_settings_from_config(); // the netmail folder TavFix writes into
        compute_mailbox_mask();
        words.state = 0;
        words.command = 0;
        if (first) atexit(shutdown_atexit);
        if (!first) reload_window_hook();
        if (!take_start_lock(first)) {
            // Another program took the flag between the scheduler's look and this reload: wait for it
            // as the scheduler does, then load what it wrote.
            wait_until_busy_flag_free();
            if (stop_request) return 0;
            free_node_table();
            free_general_config();
            continue;
        }
        {
            time_t now = clock_now();
            char date[32];
            ctime_r(&now, date);
            date[24] = 0;
            log_write(0, "\n----------  " CORVANE_PRODUCT_VERSION " (Win95/NT 32-bit), %s.", date);
        }
        start_stage = 1;
        uint32_t mask = 0;
        apply_options(argc, argv, &mask, 255);
        words.poll_mask = mask;
        mark_instance();
        if (take_list_maintenance_request()) gateway_list_maintenance(nullptr);
        start_stage = 2;
        if (first) {
            startup_os_setup();
            console_start(event_mode != 0);
        }
        freq_accounting_purge();
        archive_leftovers_remove();
        // Run packets and collection packets a killed run left half-written.
        if (first) {
            gateway_recover_run_packets();
            if (cycle_hooks_get().at_first_load) cycle_hooks_get().at_first_load();
        }
        if (config_node_count() == 0) log_write(LOG_ERROR, "%s", main_message(453));
        if (event_mode) {
            prepare_event_mode(words.state);
        } else {
            ident_stop_flag = ftp_stop_flag = binkp_stop_flag = 1;
            pop3_state = smtp_state = delivery_state = finger_state = SERVER_STOPPED;
        }
        if (!start_scheduler(words)) {
            log_write(LOG_ERROR, "The scheduler thread cannot start.");
            orderly_shutdown();
            return 255;
        }
        if (first) start_panel();
        first = false;
        int rc = main_loop(words);
        if (rc >= 0) return rc;
        // Reload: everything that reads the configuration has stopped before it is freed.
        wait_scheduler_ended();
        stop_mail_servers();
        // Answering sessions read the node table: it is freed only once they have ended.
        binkp_stop_flag = 1;
        control_notify();
        binkp_sessions_wait_idle(60000);
        free_node_table();
        free_general_config();
        free_events();
        unload_gateway_config();
        process_locks_setup();
        start_stage = 0;
    }
}
