// Process-wide state of tavw that the control threads share: the per-run state reset before every event,
// the server status texts, the stop request and the servers' flags, and main's command words.
#pragma once

#include "core/config/stats.h" // the sent and received counters

#include <atomic>
#include <cstdint>
#include <ctime>

struct Wake;

// ActionWord bits.
enum : uint32_t {
    ACTION_SEND = 1u << 0,
    ACTION_POLL = 1u << 1,
    ACTION_MAIL_POLL = 1u << 3,  // honoured only when this system fetches mail (general.tav 853 bit 1)
    ACTION_MAIL_SEND = 1u << 11, // honoured only when this system sends mail (general.tav 853 bit 0)
};

// Per-run state.
extern std::atomic<uint32_t> action_word;
extern std::atomic<uint32_t> mails_sent, mails_received;
extern std::atomic<uint8_t> files_arrived_flag;
extern std::atomic<uint32_t> mail_arrived_count; // set by the mail spool; read by after_session_commands
extern char** scheduler_scripts;                 // FTP script names of option r, null-terminated
extern std::atomic<uint32_t> news_counter;
extern std::atomic<uint8_t> event_mode;
extern std::atomic<uint8_t> service_flag; // running under the service wrapper
extern std::atomic<uint32_t> run_start;
extern std::atomic<uint32_t> last_outbound_scan;
extern std::atomic<uint32_t> mailbox_in_use_mask;

// Server status texts, one per listener.
enum : int {
    STATUS_FTP = 0,
    STATUS_BINKP = 1,
    STATUS_IDENT = 2,
    STATUS_SMTP = 3,
    STATUS_POP3 = 4,
    STATUS_FINGER = 5,
    SERVER_STATUS_COUNT = 6,
    SERVER_STATUS_SIZE = 60
};
// Written by the listeners and read by the status window at the same time: both copy under a lock.
void server_status_set(int server, const char* text);
void server_status_get(int server, char* out, size_t size);

// Shared words between main, the scheduler, the servers and the control pipe.
enum : uint32_t {
    STATE_BUSY = 1u << 0,
    STATE_INBOUND_SERVER = 1u << 1,
    STATE_ENDING = 1u << 2,
    STATE_SCHEDULER_READY = 1u << 3,
};
enum : uint8_t { CMD_NONE = 0, CMD_RELOAD = 2, CMD_EXIT = 3, CMD_CYCLE = 4, CMD_PROGRAM = 5 };
enum : uint8_t { SERVER_RUNNING = 0, SERVER_STOP_REQUESTED = 1, SERVER_STOPPED = 2 };
// Pause bytes of the finger, POP3 and SMTP listeners.
enum : uint8_t { SERVER_NOT_PAUSED = 0, SERVER_PAUSE_REQUESTED = 1, SERVER_PAUSED = 2 };
enum : uint8_t { SEND_AT_ONCE_IDLE = 0, SEND_AT_ONCE_REQUESTED = 1, SEND_AT_ONCE_RUNNING = 2 };

extern std::atomic<uint32_t> stop_request;
extern std::atomic<uint32_t> ident_stop_flag, ftp_stop_flag, binkp_stop_flag;
extern std::atomic<uint8_t> pop3_state, smtp_state, delivery_state, finger_state; // 2 at program start
extern std::atomic<uint8_t> pop3_pause, smtp_pause, finger_pause;
extern std::atomic<uint8_t> scheduler_ended;
extern std::atomic<uint8_t> send_at_once_state;
extern std::atomic<uint8_t> exit_byte;  // control pipe's stop or a server window's exit key
extern std::atomic<uint8_t> pause_byte; // control pipe's pause
extern std::atomic<uint8_t> node_data_stop;

// Set up the locks and status texts once and reset the per-run state; run at start-up and every reload.
void process_locks_setup();
void reset_run_state();
// Which mail accounts are used by anything (gateway entries, the default masks, the accounts' own bits).
void compute_mailbox_mask();

// The control threads' one wake. Main (its command word), the scheduler (its tick), the task runner and the
// shutdown wait on it with their poll periods as time-outs; whatever changes a word they wait for (a
// command, a state bit, a stop flag, a finished task) calls control_notify. The console's keys notify it too.
Wake* control_wake();
void control_notify();
