// What tavw's control calls of the Internet mail, news and gateway side, and of the FTN mailer, queue and
// sessions side, that later work supplies. Until then control/standins.cpp provides each with its final
// signature and the least behaviour the callers need (see that file).
#pragma once

#include "core/config/dialup.h"
#include "core/net/socket.h"
#include "mailer/tavfix/tavfix.h"

#include <cstdint>
#include <string>
#include <vector>

struct NodeRecord;
struct QueueEntry;

// ---- Internet mail, news and gateway ----
// The shared gateway configuration (mail/gateway): loaded on first use (empty when the file cannot be
// read); unloading lets go of it so that the next user reads "gateway.tav" afresh. The gateway lies
// above control, so the program fills this table (tavw's main) before tavw_main runs; left as it is,
// there is no gateway and nothing to unload.
struct GatewayServices {
    void (*ensure)();
    void (*unload)();
    int (*news_server_count)();
    // Sends a queue entry's gated mail (1 taken, 0 not); null: no mail leaves.
    int (*send_mail_entry)(QueueEntry* entry);
    // Renames the run packets that Internet mail was gated into, so tossers take them; null: none.
    void (*close_run_packets)();
    // At start-up: leftovers of a killed run cut back to whole messages and renamed; null: none.
    int (*recover_run_packets)();
};
extern GatewayServices gateway_services;
void gateway_list_maintenance(void* unused);
// The send task of e-mail queue entries (kind 2) until the mail sender exists: the entry's gated mail
// by one SMTP dialogue, the task's argument being the QueueEntry.
void mailfile_send_task(void* start_record);

// Servers: state bytes 0 running, 1 stop requested, 2 stopped.
void ident_server_thread(void* user_id_copy);
// The local mail servers' controller (mail/servers). It lies above control, so the program fills this
// table (tavw's main) before tavw_main runs; left as it is, no mail server runs and stopping does nothing.
struct MailServerServices {
    void (*configure)(void* server_mask); // thread routine: one configuration pass for the mask
    void (*stop)();                       // every mail server stopped and its settings freed
};
extern MailServerServices mail_server_services;
// Starts a configuration pass for the mask on a thread of its own; 0 when none could start.
int mail_servers_start_configure(uint32_t mask);
void mail_servers_stop();

// The kept client connection of the news tasks. (The mail tasks' kept SMTP session is ended by the
// cleanup that tavw's main puts into the send phase's table: the client lies above control.)
void nntp_quit(void* connection);
void partial_expire_and_retry();

// ---- FTN mailer: queue, outbound, sessions ----
struct QueueEntry; // the file queue's list of destinations
// What the queue screen shows, copied under the queue-entries lock so that no key is waited for while it
// is held. Entry flags as the queue keeps them.
enum : uint16_t {
    QUEUE_SCREEN_HAS_TQ = 0x0008,
    QUEUE_SCREEN_HAS_INDEX = 0x0010,
    QUEUE_SCREEN_MULTI = 0x0020,
    QUEUE_SCREEN_MAIL_CLASS = 0x0040,
    QUEUE_SCREEN_DONE = 0x0080,
    QUEUE_SCREEN_BUSY = 0x0800,
};
struct QueueScreenEntry {
    uint32_t id;
    uint16_t flags;
    NodeRecord* node; // null for none
    int counts[2];    // with an index record its queued and confirmed counts, else files to send and 0
};
struct QueueScreenFile {
    uint8_t type;   // 7 file to send (text: its path), 3 sent file (text: its name)
    uint32_t flags; // the file flags
    std::string text;
};
// The file queue's operations that control calls. The file queue lies above control, so the program
// fills this table (tavw's main) before tavw_main runs; left as it is, every call sees an empty queue.
struct QueueServices {
    void (*lock)();
    void (*unlock)();
    QueueEntry* (*first_entry)();
    void (*flush)();
    void (*flush_and_compact)(); // the flush and the index compaction under one hold of the outbound
    void (*idx_compact)();
    void (*startup_recovery)();
    // The entries not busy, in list order.
    void (*screen_entries)(std::vector<QueueScreenEntry>* out);
    // The files of an entry (a copy of its chain); 0 when it has become busy or is gone.
    int (*screen_files)(uint32_t id, std::vector<QueueScreenFile>* out);
};
extern QueueServices queue_services;

// The file requests' operations that control calls, filled by the program like the queue's; a null
// member does nothing.
struct MailerServices {
    void (*freq_accounting_purge)(); // once at start-up: yesterday's request counts go
    void (*archive_leftovers_remove)(); // once at start-up: what a crash left of unpacking and packing
};
extern MailerServices mailer_services;

// The outbound shared with the other mailer (busy flags, semaphores, route rules) lies above control as
// well: the program fills this table; left as it is, the outbound is always free and never rescanned.
struct OutboundServices {
    int (*enter)(int refuse_while_packing);
    void (*leave)();
    int (*rescan_due)(int ignore_interval);
    void (*rescan_flag_touch)();
    void (*busy_flags_release)(NodeRecord* node);
    void (*route_set_current_event)(int letter);
    int (*remove_own_stale_flags)(); // the first instance at start: our own flags a crash left
    void (*scan_pass)(int take_semaphore); // takes the outbound and the netmail folder into the queue
};
extern OutboundServices outbound_services;

inline void outbound_services_scan_pass(int take_semaphore) {
    if (outbound_services.scan_pass) outbound_services.scan_pass(take_semaphore);
}

void ftpd_daily_account_expiry(void* unused); // mailer/ftp

void ftpd_listener_thread(void* unused);

// The binkp listener and the bookkeeping of received files (manifests, receipt reports, the duplicate
// list). They lie above control, so the program fills this table (tavw's main) before tavw_main runs;
// left as it is, the listener reports stopped at once and the bookkeeping does nothing.
struct SessionServices {
    void (*binkp_server_thread)(void* unused);
    // Blocks until the listener has ended and no answering session runs, at most ms milliseconds.
    int (*binkp_wait_idle)(uint32_t ms);
    void (*receipt_reports_finish)();
    void (*manifest_queue_expire)();
    void (*dupe_queue_expire)();
};
extern SessionServices session_services;

// The services above that control reaches through a table: tavw_main fills it with the real functions, a
// test puts in versions that record their calls. A null member does nothing.
struct ControlServices {
    void (*route_set_current_event)(int letter);
    void (*tavfix_command)(const char* line, NodeRecord* node, void* reply);
};
// Puts a table in place (null: the empty one) and returns the one it replaced.
ControlServices control_services_install(const ControlServices* services);
// The real functions, as tavw_main installs them.
ControlServices control_services_real();
void service_route_set_current_event(int letter);
void service_tavfix_command(const char* line, NodeRecord* node, void* reply);

// ---- Control parts: the key screens, the control socket and dial-up (built), WinServer (later) ----
// The status screens the scheduler opens on keys while the console screen is on.
void server_screen();
void queue_screen();
int event_choice_screen(); // the chosen event's number from 1, 0 for none
// mode 1 poll, 0 send; 1 when something was marked (the run state reset, marks and ActionWord set).
int address_action_screen(int mode, uint32_t* poll_mask);
struct HistoryView {
    const char* name;
    // Byte 89 of the records to show, 0 all. Negative (its absolute value): the viewer runs as a thread of
    // its own, started with a record made by new, which it deletes at the end.
    int filter;
};
void view_history_file(HistoryView* view);
int open_control_pipe();
// The dial-up record of "wdialup.tav" (DialupConfig): loaded from the file, or zeroed when there is none.
enum : int {
    DIALUP_USER = int(DialupConfig::user_at),
    DIALUP_PASSWORD = int(DialupConfig::password_at),
    DIALUP_ENTRY = int(DialupConfig::entry_at),
    DIALUP_RECORD_SIZE = int(DIALUP_CONFIG_SIZE)
};
char* dialup_record();
int dialup_connect();
void dialup_release();
int winserver_connect_if_used(int flags);
