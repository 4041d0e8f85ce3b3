// The scheduler thread of one configuration load and the busy flag "tavbusy.0".
#include "control/scheduler.h"

#include "run/config_view.h"
#include "control/events.h"
#include "run/locks.h"
#include "control/mainprog.h"
#include "control/options.h"
#include "run/runstate.h"
#include "control/screens.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/route.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"
#include "run/winserver.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/file/file.h"
#include "core/file/flag.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/os/dirwatch.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/wake.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Waits up to ms, ending early when the run is asked to stop.
void wait_unless_stopping(int ms) {
    wake_wait_for(control_wake(), ms, [] { return stop_request != 0; });
}

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string flag_path(const char* name) {
    return std::string(config_flag_dir()) + name;
}

bool flag_exists(const char* name) {
    char path[600];
    snprintf(path, sizeof path, "%s", flag_path(name).c_str());
    return file_exists(path) != 0;
}

// ---- flags that ask for something ----
// A request flag that cannot be deleted (a directory at the name, a sticky flag directory, another
// owner) would ask again at every look: it is acted on once per run, said once, and one older than
// the run (an exit flag that an earlier run could not delete either) not at all. Keyed by the file's
// identity and time, so that a flag made anew asks again.
std::mutex stuck_lock;
std::vector<std::string> stuck_flags;
const time_t run_started = time(nullptr);

// True when the flag at path (its name as found) asks now: deleted, or stuck and not yet acted on.
bool take_request_flag(const std::string& path, bool ignore_if_older_than_run) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    int e = errno;
    std::string key = path + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::lock_guard<std::mutex> g(stuck_lock);
    for (const std::string& k : stuck_flags)
        if (k == key) return false;
    stuck_flags.push_back(key);
    if (ignore_if_older_than_run && st.st_mtime < run_started) {
        log_write(LOG_ERROR, "Cannot delete %s (%s); it is older than this run and not acted on.",
                  path.c_str(), strerror(e));
        return false;
    }
    log_write(LOG_ERROR, "Cannot delete %s (%s); it is acted on once in this run.", path.c_str(),
              strerror(e));
    return true;
}

// ---- busy flag ----
std::atomic<bool> busy_owned{false};
std::mutex busy_lock; // main raises the flag at start, the scheduler raises and drops it
OwnedFlag busy_flag;

} // namespace

namespace {

// A flag at the name that nobody holds the lock of is what a crash left behind: removed, and said so.
// The configuration program takes the same lock while its flag stands.
bool remove_stale_busy_flag() {
    std::string path = file_sys_path(flag_path("tavbusy.0").c_str());
    if (!flag_remove_if_stale(path.c_str(), FLAG_STALE_UNLOCKED, 0)) return false;
    log_write(LOG_ERROR, "Removed %s: the program that made it has ended.", path.c_str());
    return true;
}

int busy_create_errno = 0;

} // namespace

int raise_busy_flag() {
    if (busy_owned) return 1;
    // A flag that another program holds, in whatever case it spelled the name, is never adopted (and so
    // never deleted) here.
    std::lock_guard<std::mutex> g(busy_lock);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (flag_create(&busy_flag, flag_path("tavbusy.0").c_str(), FLAG_HOLD)) {
            busy_owned = true;
            return 1;
        }
        if (errno != EEXIST) {
            busy_create_errno = errno;
            return -1;
        }
        if (!remove_stale_busy_flag()) return 0;
    }
    return 0;
}

int busy_flag_error() {
    return busy_create_errno;
}

void drop_busy_flag() {
    std::lock_guard<std::mutex> g(busy_lock);
    if (!busy_owned.exchange(false)) return;
    flag_remove(&busy_flag);
}

bool busy_flag_held() {
    return busy_owned;
}
bool busy_flag_exists() {
    return flag_present(flag_path("tavbusy.0").c_str()) != 0;
}

bool busy_flag_held_by_other() {
    if (busy_owned || !busy_flag_exists()) return false;
    std::lock_guard<std::mutex> g(busy_lock);
    return !remove_stale_busy_flag() && busy_flag_exists();
}

void run_program_thread(void* command_line_copy) {
    char* line = static_cast<char*>(command_line_copy);
    run_command(0, line);
    free(line);
}

void trim_history_daily(void* history_file_name) {
    trim_history_file(static_cast<const char*>(history_file_name), config_history_keep());
}

namespace {

enum class Flow { Go, End };

// Keys of the idle scheduler, in their compared form (extended keys as scan code << 8).
enum : uint32_t { KEY_F8 = 0x4200, KEY_F9 = 0x4300 };

struct Scheduler {
    std::atomic<uint32_t>* state;
    std::atomic<uint8_t>* command;
    std::atomic<uint32_t>* poll_mask;
    std::atomic<const char*>* activity;
    std::atomic<const char*>* program_line;

    int chosen = -1;
    bool scheduled = false;
    bool no_options = false;
    bool busy = false;
    bool busy_error_logged = false;
    int pass = 0;
    int64_t next_midnight = 0;
    int64_t next_tick = 0;      // monotonic ms
    uint64_t notifications = 0; // of the control wake, as last seen
    // The flag directory's watch: the flag files are looked for only after it saw a change (every
    // tick without one).
    DirWatch* flag_watch = nullptr;
    uint64_t flag_changes = 0;
    bool flags_looked = false;

    // The status window (null without the console screen) and what its value rows show.
    ConsoleWindow* window = nullptr;
    const char* shown_text = nullptr;
    char shown_letter = 0;
    long shown_seconds = 0;

    void refresh_status() {
        if (!window) return;
        char texts[SERVER_STATUS_COUNT][SERVER_STATUS_SIZE];
        const char* servers[SERVER_STATUS_COUNT];
        for (int i = 0; i < SERVER_STATUS_COUNT; i++) {
            server_status_get(i, texts[i], sizeof texts[i]);
            servers[i] = texts[i];
        }
        status_window_update(window, shown_letter, shown_text, shown_seconds, servers);
    }

    void show(const char* text) {
        shown_text = text;
        refresh_status();
    }

    // The event line: the chosen event and the seconds until it is due (-1 once due), or none.
    void refresh_event_line() {
        shown_letter = 0;
        shown_seconds = 0;
        if (chosen >= 0 && chosen < int(g_events.records.size())) {
            const EventRecord& e = g_events.records[size_t(chosen)];
            int64_t left = int64_t(e.next_start()) - clock_now();
            shown_letter = char(e.letter());
            shown_seconds = left < 0 ? -1 : long(left);
        }
        refresh_status();
    }

    void show_activity() {
        const char* text = activity->exchange(nullptr);
        if (text) show(text);
    }

    // Outside event mode the activity stands in the window's title row.
    void show_activity_in_title() {
        const char* text = activity->exchange(nullptr);
        if (!text || !window) return;
        window_set_attr(window, g_config.colours()[4]);
        window_goto_abs(window, 2, 10);
        window_puts(window, text, 60);
        window_flush(window);
    }

    // One key without waiting: through the status window while the console screen is on, else from the
    // console input; 0 when there is none (always without a console: nothing may wait for a key).
    uint32_t read_key() {
        KeyEvent key{};
        int got = 0;
        if (window && log_screen_on())
            got = window_get_key(window, &key, nullptr, 0);
        else if (console_active())
            got = console_read_key(0, &key, nullptr);
        return got == 1 ? key_code(key) : 0;
    }

    void close_window() {
        // The shutdown closes every window when it ends the screen; this one only while the screen is on.
        window_list_lock();
        if (window && log_screen_on()) window_close(window);
        window_list_unlock();
        window = nullptr;
    }

    void choose() {
        scheduled = true;
        no_options = false;
        pass = 4;
        chosen = -1;
        uint32_t best = 0;
        for (int i = 0; i < g_events.scheduled(); i++) {
            const EventRecord& e = g_events.records[i];
            if ((e.flags() & EVF_DISABLED) || !event_has_allowed_day(e)) continue;
            if (chosen < 0 || e.next_start() < best) {
                chosen = i;
                best = e.next_start();
            }
        }
        if (state->load() & STATE_BUSY) {
            busy = true;
        } else {
            show(main_message(93));
            busy = false;
            drop_busy_flag();
        }
    }

    // Another program (the configuration program) holds "tavbusy.0": let go of the node data, wait until
    // it has finished, then ask main to reload.
    Flow configuration_program_runs() {
        if (delivery_state != SERVER_STOPPED) delivery_state = SERVER_STOP_REQUESTED;
        binkp_stop_flag = 1;
        node_data_stop = 1;
        control_notify(); // the listeners block until told
        close_nodes_file();
        do {
            show(main_message(94));
            while (busy_flag_held_by_other() && !stop_request) {
                refresh_event_line();
                // The flag directory's watch ends the wait when the flag goes; a holder that ends without
                // removing it is found by the next look.
                wake_wait_for(control_wake(), 1000, [] { return stop_request || !busy_flag_exists(); });
            }
            if (delivery_state != SERVER_STOPPED) {
                show(main_message(95));
                while (delivery_state != SERVER_STOPPED && !stop_request)
                    wait_unless_stopping(200);
            }
            if (stop_request) return Flow::End;
            wait_unless_stopping(1000);
        } while (busy_flag_held_by_other() && !stop_request);
        if (!stop_request) {
            command->store(CMD_RELOAD);
            control_notify();
        }
        return Flow::End;
    }

    Flow start_event() {
        EventRecord& e = g_events.records[chosen];
        log_write(LOG_DETAIL, "Starting event.");
        int raised = raise_busy_flag();
        if (raised == 0) return configuration_program_runs();
        if (raised < 0 && !busy_error_logged) {
            // Not another program's: the flag cannot be made here at all. The event runs all the same.
            log_write(LOG_ERROR, "Cannot create %stavbusy.0: %s.", config_flag_dir(),
                      strerror(busy_flag_error()));
            busy_error_logged = true;
        }
        bool run = true;
        bool by_main = false;
        if (!no_options) {
            log_write(LOG_DETAIL, "Recalculating.");
            reset_run_state();
            poll_mask->store(0);
            time_t now = clock_now();
            char date[32];
            ctime_r(&now, date);
            date[24] = 0;
            bool program = e.flags() & EVF_PROGRAM;
            log_write(0, "\n----------  %s %c, %s", main_message(program ? 99 : 100), e.letter(), date);
            char shown[EVENT_COMMAND_SIZE + 8];
            options_mask_secrets(e.command(), shown, sizeof shown);
            log_write(LOG_MAJOR, main_message(101), shown);
            if (program && !(e.flags() & EVF_RUN_BY_MAIN)) {
                // With the screen on the program runs beside the scheduler, so that the screen stays live.
                char* copy = strdup(e.command());
                if (!log_screen_on() || !thread_start(run_program_thread, 8192, copy))
                    run_program_thread(copy);
                run = false;
            } else if (program) {
                program_line->store(e.command());
                by_main = true;
            } else {
                config_set_files_arrived_flag(e.flag_file());
                config_set_between_bat(e.flags() & EVF_BETWEEN_BAT);
                config_set_always_between(e.flags() & EVF_ALWAYS_BETWEEN);
                uint32_t mask = 0;
                if (!apply_options(0, nullptr, &mask, chosen)) run = false;
                poll_mask->store(mask);
            }
        }
        if (run) {
            log_write(LOG_DETAIL, "Done.");
            state->fetch_or(STATE_BUSY);
            command->store(by_main ? CMD_PROGRAM : CMD_CYCLE);
            control_notify();
            route_set_current_event(e.letter());
        }
        if (scheduled) {
            e.set_last_start(e.next_start());
            event_advance(e);
            save_events();
        }
        choose();
        return Flow::Go;
    }

    // A one-shot event in the spare slot, started without option words (the marks are already set).
    Flow start_one_shot(const char* flag_file) {
        chosen = g_events.count();
        EventRecord& spare = g_events.spare();
        spare.set_letter(EVENT_ONE_SHOT);
        if (flag_file) snprintf(spare.flag_file(), EVENT_FLAG_FILE_SIZE, "%s", flag_file);
        spare.set_flags(spare.flags() & ~EVF_PROGRAM);
        scheduled = false;
        no_options = true;
        return start_event();
    }

    bool event_flag_file() {
        char pattern[600];
        snprintf(pattern, sizeof pattern, "%s", flag_path("event?.now").c_str());
        FindRecord rec;
        if (find_first(pattern, 0xA7, &rec)) return false;
        int found = -1;
        do {
            char letter = rec.name[5];
            // Delete by the name the search returned: a rebuilt name may differ in case.
            if (!take_request_flag(flag_path(rec.name), false)) continue;
            for (int i = 0; i < g_events.scheduled() && found < 0; i++)
                if (g_events.records[i].letter() == uint8_t(letter)) found = i;
        } while (found < 0 && find_next(&rec) == 0);
        find_close(&rec);
        if (found < 0) return false;
        chosen = found;
        scheduled = false;
        return true;
    }

    Flow exit_request(bool file) {
        log_write(LOG_MAJOR, main_message(96), main_message(file ? 97 : 98));
        delete_files_matching("%stavexit.now", config_flag_dir());
        command->store(CMD_EXIT);
        control_notify();
        return Flow::End;
    }

    void rescan() {
        queue_flush_and_compact();
        outbound_scan_pass(0);
        log_close();
    }

    void pause() {
        show(main_message(588));
        char path[600];
        snprintf(path, sizeof path, "%s", flag_path("sleeping.tav").c_str());
        bool made = flag_signal(path);
        if (!made) {
            // A link planted there would have this run cut whatever it points at.
            log_write(LOG_ERROR, "Cannot make %s (%s); the run pauses without it.", path,
                      errno == ELOOP ? "a symbolic link stands there" : strerror(errno));
        }
        log_close();
        while ((pause_byte || flag_exists("tavsleep.now")) && !exit_byte && !stop_request)
            for (int i = 0; i < 10 && !stop_request; i++) {
                read_key();
                wait_unless_stopping(100);
            }
        if (made) unlink(path);
        show(main_message(93));
    }

    Flow key_action(uint32_t key) {
        bool screen = window && log_screen_on();
        switch (key) {
        case KEY_ALT_X:
            return exit_request(false);
        case KEY_ALT_Q:
            if (!screen) return exit_request(false);
            queue_screen();
            return Flow::Go;
        case KEY_ALT_R:
            rescan();
            return Flow::Go;
        }
        if (!screen) return Flow::Go;
        switch (key) {
        case KEY_ALT_E:
            if (int n = event_choice_screen(); n > 0 && n <= g_events.scheduled()) {
                chosen = n - 1;
                scheduled = false;
                return start_event();
            }
            break;
        case KEY_ALT_S:
        case KEY_ALT_F: {
            uint32_t mask = 0;
            if (address_action_screen(key == KEY_ALT_F ? 1 : 0, &mask)) {
                poll_mask->store(mask);
                return start_one_shot(config_files_arrived_flag());
            }
            break;
        }
        case KEY_ALT_D:
            server_screen();
            break;
        case KEY_F8:
        case KEY_F9: {
            HistoryView view{config_history_file(key == KEY_F8 ? 0 : 1), 0};
            view_history_file(&view);
            break;
        }
        }
        return Flow::Go;
    }

    // True when the flag files may have changed since the last look.
    bool flags_may_have_changed() {
        if (!flag_watch) return true;
        uint64_t now = dir_watch_changes(flag_watch);
        if (flags_looked && now == flag_changes) return false;
        flags_looked = true;
        flag_changes = now;
        return true;
    }

    Flow idle_checks() {
        bool flags = flags_may_have_changed();
        if (flags && busy_flag_held_by_other()) return configuration_program_runs();
        if (pause_byte || (flags && flag_exists("tavsleep.now"))) pause();
        if (flags && event_flag_file()) return start_event();
        if (exit_byte) return exit_request(false);
        if (flags && flag_exists("tavexit.now") &&
            take_request_flag(file_sys_path(flag_path("tavexit.now").c_str()), true))
            return exit_request(true);
        if (uint32_t key = read_key()) return key_action(key);
        return Flow::Go;
    }

    // The 200 ms tick. A key, main's state, a command or a stop ends the wait early, so that the pass reacts
    // at once; true only when a whole tick has passed, so that what counts ticks keeps its timing.
    bool tick() {
        int64_t now = monotonic_ms();
        if (now < next_tick) wake_wait_notified(control_wake(), int(next_tick - now), &notifications);
        now = monotonic_ms();
        if (now < next_tick) return false;
        next_tick = next_tick + 200 > now ? next_tick + 200 : now + 200;
        return true;
    }

    void event_loop() {
        next_tick = monotonic_ms() + 200;
        wake_wait_notified(control_wake(), 0, &notifications);
        load_events();
        choose();
        next_midnight = next_local_midnight(clock_now());
        for (;;) {
            int64_t now = clock_now();
            if (!busy && chosen >= 0 && uint32_t(now) >= g_events.records[chosen].next_start())
                if (start_event() == Flow::End) return;
            if (stop_request) return;
            if (tick() && ++pass >= 4) {
                pass = 0;
                refresh_event_line();
                if (!busy && ((state->load() & STATE_INBOUND_SERVER) || config_rescan_when_idle()) &&
                    outbound_rescan_due(0))
                    rescan();
            }
            if (!busy && send_at_once_state == SEND_AT_ONCE_REQUESTED && config_rescan_when_idle()) {
                log_write(0, "\n----------  %s", main_message(544));
                send_at_once_state = SEND_AT_ONCE_RUNNING;
                action_word = ACTION_SEND;
                if (start_one_shot(nullptr) == Flow::End) return;
            }
            if (busy) {
                read_key(); // no key acts while a cycle runs
                show_activity();
                if (!(state->load() & STATE_BUSY)) {
                    show(main_message(93));
                    busy = false;
                    drop_busy_flag();
                }
            } else if (idle_checks() == Flow::End) {
                return;
            }
            if (clock_now() >= next_midnight) {
                run_daily_callbacks();
                next_midnight = next_local_midnight(next_midnight);
            }
        }
    }

    void quiet_loop() {
        auto ending = [this] { return (state->load() & STATE_ENDING) || stop_request; };
        while (!ending()) {
            wake_wait_for(control_wake(), 200, ending);
            show_activity_in_title();
        }
    }
};

} // namespace

void scheduler_thread(void* control) {
    auto* c = static_cast<SchedulerControl*>(control);
    Scheduler s{c->state, c->command, c->poll_mask, c->activity, c->program_line};
    thread_start(heartbeat_thread, 4096, nullptr);
    winserver_connect_if_used(2);
    // Copies that outlive the configuration they come from (a reload frees it); the buffers stay the same, so
    // registering again after a reload keeps one record each.
    static char history_names[2][81];
    for (int i = 0; i < 2; i++) {
        snprintf(history_names[i], sizeof history_names[i], "%s", config_history_file(i));
        if (history_names[i][0]) add_daily_callback(trim_history_daily, history_names[i]);
    }
    status_window_open(&s.window);
    delete c;
    console_set_key_wake(control_wake());
    // Flag files dropped into the flag directory end the tick at once.
    DirWatch* watch = event_mode ? dir_watch_start(config_flag_dir(), control_wake()) : nullptr;
    s.flag_watch = watch;
    s.state->fetch_or(STATE_SCHEDULER_READY);
    control_notify();
    if (event_mode)
        s.event_loop();
    else
        s.quiet_loop();
    s.close_window();
    dir_watch_stop(watch);
    scheduler_ended = 1;
    control_notify();
}
