// Process-wide state of tavw and its set-up at start and at every reload.
#include "run/runstate.h"

#include "run/config_view.h"
#include "run/locks.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"

#include <cstring>
#include <mutex>

// Holds the words that main, the scheduler and the servers poll, and gives them their starting
// values. process_locks_setup runs at start and at every reload and ends in reset_run_state, which
// clears the per-run words. Neither of the two touches the stop and pause words, so a request made
// before a reload survives it. Whoever changes a polled word calls control_notify afterwards,
// which wakes the threads waiting on control_wake.
std::atomic<uint32_t> action_word{0};
std::atomic<uint32_t> mails_sent{0}, mails_received{0};
std::atomic<uint8_t> files_arrived_flag{0};
std::atomic<uint32_t> mail_arrived_count{0};
char** scheduler_scripts = nullptr;
std::atomic<uint32_t> news_counter{0};
std::atomic<uint8_t> event_mode{0};
std::atomic<uint8_t> service_flag{0};
std::atomic<uint32_t> run_start{0};
std::atomic<uint32_t> last_outbound_scan{0};
std::atomic<uint32_t> mailbox_in_use_mask{0};

std::atomic<uint32_t> stop_request{0};
std::atomic<uint32_t> ident_stop_flag{0}, ftp_stop_flag{0}, binkp_stop_flag{0};
// Starts as SERVER_STOPPED because zero would mean SERVER_RUNNING, and a server that was never
// started must not look alive.
std::atomic<uint8_t> pop3_state{SERVER_STOPPED}, smtp_state{SERVER_STOPPED}, delivery_state{SERVER_STOPPED},
    finger_state{SERVER_STOPPED};
std::atomic<uint8_t> pop3_pause{SERVER_NOT_PAUSED}, smtp_pause{SERVER_NOT_PAUSED}, finger_pause{SERVER_NOT_PAUSED};
std::atomic<uint8_t> scheduler_ended{0};
std::atomic<uint8_t> send_at_once_state{0};
std::atomic<uint8_t> exit_byte{0};
std::atomic<uint8_t> pause_byte{0};
std::atomic<uint8_t> node_data_stop{0};

Wake* control_wake() {
    // Never destroyed: detached threads may still wait on it while the process ends.
    static Wake* wake = new Wake;
    return wake;
}

void control_notify() {
    wake_notify(control_wake());
}

namespace {

std::mutex status_lock;
// Guarded by status_lock and null until process_locks_setup allocates it. Until then a set is
// dropped and a get yields an empty string.
char (*status_texts)[SERVER_STATUS_SIZE] = nullptr;

} // namespace

void server_status_set(int server, const char* text) {
    if (server < 0 || server >= SERVER_STATUS_COUNT) return;
    std::lock_guard<std::mutex> g(status_lock);
    if (!status_texts) return;
    snprintf(status_texts[server], SERVER_STATUS_SIZE, "%s", text ? text : "");
}

void server_status_get(int server, char* out, size_t size) {
    if (!size) return;
    // Done before the index test, so a bad index also leaves the caller a terminated string.
    out[0] = 0;
    if (server < 0 || server >= SERVER_STATUS_COUNT) return;
    std::lock_guard<std::mutex> g(status_lock);
    if (status_texts) snprintf(out, size, "%s", status_texts[server]);
}

void reset_run_state() {
    log_trim_request = 0;
    action_word = 0;
    sent_files = sent_bytes = received_files = received_bytes = 0;
    mails_sent = mails_received = 0;
    files_arrived_flag = 0;
    scheduler_scripts = nullptr; // the list itself belongs to build_send_tasks
    news_counter = 0;
}

void process_locks_setup() {
    last_outbound_scan = 0;
    process_locks(); // made once; a reload keeps the same locks
    {
        std::lock_guard<std::mutex> g(status_lock);
        if (!status_texts) status_texts = new char[SERVER_STATUS_COUNT][SERVER_STATUS_SIZE]();
    }
    run_start = uint32_t(clock_now());
    // A reload clears this too. Until it is set again, adding or removing a daily callback does
    // nothing.
    event_mode = 0;
    reset_run_state();
}

void compute_mailbox_mask() {
    node_data_stop = 0;
    uint32_t mask = config_gateway_account_masks();
    // The mask has 32 bits, and shifting by 32 or more would be undefined, so accounts from index
    // 32 on get no bit. Account 3 gets bit value 8.
    for (size_t i = 0; i < g_config.accounts.size() && i < 32; i++) {
        uint32_t bit = 1u << i;
        if ((g_config.group_mask() & bit) || (g_config.group_mask2() & bit) ||
            g_config.accounts[i].use_bits())
            mask |= bit;
    }
    // Stored once when complete, so another thread sees the old mask or the new one, not a partial
    // one.
    mailbox_in_use_mask = mask;
}
