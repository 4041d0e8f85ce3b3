// What tavw's control calls of the Internet mail, news and gateway side, and of the FTN mailer, queue and
// sessions side, that later work supplies. Until then control/standins.cpp provides each with its final
// signature and the least behaviour the callers need (see that file).
#pragma once

#include "core/net/socket.h"
#include "mailer/tavfix/tavfix.h"

#include <cstdint>

struct NodeRecord;

// ---- Internet mail, news and gateway ----
// The shared gateway configuration (mail/gateway): loaded on first use (empty when the file cannot be
// read); unloading lets go of it so that the next user reads "gateway.tav" afresh. The gateway lies
// above control, so the program fills this table (tavw's main) before tavw_main runs; left as it is,
// there is no gateway and nothing to unload.
struct GatewayServices {
    void (*ensure)();
    void (*unload)();
    int (*news_server_count)();
};
extern GatewayServices gateway_services;
void gateway_list_maintenance(void* unused);

// Servers: state bytes 0 running, 1 stop requested, 2 stopped.
void ident_server_thread(void* user_id_copy);
void mail_servers_configure(void* server_mask);
void stop_mail_servers();

// Kept client connections of the mail and news tasks.
void smtpc_quit(void* connection);
void nntp_quit(void* connection);
void partial_expire_and_retry();

// ---- FTN mailer: queue, outbound, sessions ----
struct QueueEntry; // the file queue's list of destinations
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
};
extern OutboundServices outbound_services;

void outbound_scan_pass(int take_semaphore);

void receipt_reports_finish();
void manifest_queue_expire();
void dupe_queue_expire();
void ftpd_daily_account_expiry(void* unused); // mailer/ftp

void ftpd_listener_thread(void* unused);
void binkp_server_thread(void* unused);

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

// ---- Control parts built later: the history viewer, control pipe, dial-up, network, WinServer ----
// The status screens the scheduler opens on keys while the console screen is on.
void server_screen();
void queue_screen();
int event_choice_screen(); // the chosen event's number from 1, 0 for none
// mode 1 poll, 0 send; 1 when something was marked (the run state reset, marks and ActionWord set).
int address_action_screen(int mode, uint32_t* poll_mask);
struct HistoryView {
    const char* name;
    int filter; // byte 89 of the records to show, 0 all; negative: the viewer runs as a thread of its own
};
void view_history_file(HistoryView* view);
int open_control_pipe();
// The dial-up record of "wdialup.tav": user name at 0, password at 256, phonebook entry at 512.
enum : int { DIALUP_USER = 0, DIALUP_PASSWORD = 256, DIALUP_ENTRY = 512, DIALUP_RECORD_SIZE = 768 };
char* dialup_record();
int dialup_connect();
void dialup_release();
int winserver_connect_if_used(int flags);
