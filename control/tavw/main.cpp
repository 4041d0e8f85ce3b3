// tavw: the Corvane mailer and gateway.
#include "control/mainprog.h"
#include "control/runstate.h"
#include "control/services.h"
#include "control/tasks.h"
#include "core/file/file.h"
#include "core/os/util.h"
#include "control/tavw/queue_view.h"
#include "control/winserver.h"
#include "control/winserver_store.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"
#include "mail/servers/servers.h"
#include "mail/smtp/smtp.h"
#include "mail/transport/spool.h"
#include "mailer/binkp/listener.h"
#include "mailer/freq/archive.h"
#include "mailer/freq/freq.h"
#include "mailer/freq/pack.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_users.h"
#include "mailer/nodelist/nodelist.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/route.h"
#include "mailer/outbound/scan.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/index.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/received.h"
#include "mailer/tavfix/tavfix.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    queue_services = {queue_lock,
                      queue_unlock,
                      queue_first_entry,
                      queue_flush,
                      queue_flush_and_compact,
                      queue_idx_compact,
                      queue_startup_recovery,
                      queue_view_entries,
                      queue_view_files};
    mailer_services = {freq_accounting_purge, archive_leftovers_remove};
    gateway_services = {ensure_gateway_config, unload_gateway_config, gateway_news_server_count,
                        gateway_send_mail_entry, gateway_close_run_packets, gateway_recover_run_packets};
    mail_server_services = {.configure = mail_servers_configure, .stop = stop_mail_servers};
    gateway_set_files_arrived_hook([] { files_arrived_flag = 1; });
    session_services = {binkp_server_thread, binkp_sessions_wait_idle, receipt_reports_finish,
                        manifest_queue_expire, dupe_queue_expire};
    ReceivedHooks received{};
    received.files_arrived = [] { files_arrived_flag = 1; };
    // Received archives by their first bytes; their members come back through the dispatcher.
    received.archive_type = [](const char* path) {
        BufferedFile* f = file_open(path, "rbCs");
        if (!f) return 0;
        int type = archive_detect_type(f, nullptr);
        file_close(f);
        return type;
    };
    received.archive_unpack = [](const char* path, int type, const char* directory, NodeRecord* node) {
        return archive_unpack(path, directory, type, node);
    };
    archive_set_dispatch([](const char* path, const char*, NodeRecord* node) {
        TransferContext c;
        c.node = node;
        c.path = path;
        c.name = path_base_name(path);
        handle_received_file(&c, RECEIVED_NO_DUPE_TEST);
    });
    // Received packets: file requests in their netmail, TavFix requests; request files answered.
    // A session keeps a password node's addresses only when the password was proved; a node without
    // one proves nothing, so its protected lists stay closed.
    received.scan_packet = [](const char* path, NodeRecord* requester, NodeRecord* sender, int requests,
                              int tavfix) {
        freq_set_unproven_session(!sender || sender->passwords.texts[NODE_PASSWORD_SESSION].empty());
        if (requests) pkt_scan_messages(path, freq_packet_callback, 0, requester);
        if (tavfix) pkt_scan_messages(path, tavfix_packet_message, 0, nullptr);
    };
    received.answer_request = [](const char* path, NodeRecord* node) {
        freq_set_unproven_session(!node || node->passwords.texts[NODE_PASSWORD_SESSION].empty());
        freq_answer_req_file(path, node);
    };
    received_set_hooks(&received);
    // A finished receipt report travels back like any other file.
    ReceiptHooks receipts{};
    receipts.queue_report = receipt_queue_report;
    receipt_set_hooks(&receipts);
    g_poll_tables.threads[TASK_KIND_BINKP] = binkp_poll_thread;
    g_send_tables.threads[TASK_KIND_BINKP] = binkp_send_thread;
    g_send_tables.threads[TASK_KIND_BINKP_POLL] = binkp_poll_thread;
    // The SMTP session a mail task keeps in its kind slot ends with the phase.
    g_send_tables.cleanups[TASK_KIND_MAIL] = smtpc_task_cleanup;
    smtpc_set_dial_callback(dialup_connect);
    // Send kind 7: the outgoing spool of the mail program beside us; its window stays in the line slot.
    g_send_tables.threads[TASK_KIND_MAIL_SPOOL] = [](void* start) {
        ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
        mail_spool_send(task_window_slot(r), task_line(r));
        task_finish(r);
    };
    SpoolHooks spools{};
    spools.mail_arrived = [] { mail_arrived_count++; };
    spools.mail_sent = [] { mails_sent++; };
    spool_set_hooks(&spools);
    outbound_services = {
        outbound_enter,     outbound_leave,          outbound_rescan_due,         outbound_rescan_flag_touch,
        busy_flags_release, route_set_current_event, busy_flags_remove_own_stale, outbound_scan_pass};
    QueueHooks hooks{};
    hooks.route_target = route_target_hook;
    hooks.route_is_held = route_is_held;
    hooks.outbound_users = outbound_users;
    hooks.outbound_wait = outbound_wait;
    hooks.holds_mail = route_holds_mail;
    hooks.holds_files = route_holds_files;
    hooks.accept_entry = outbound_accept_entry_hook;
    hooks.entry_clean = outbound_entry_clean_hook;
    hooks.mailer_list_free = outbound_mailer_list_free_hook;
    hooks.finish_open_packet = pkt_close_entry_packets;
    // A node that only the nodelist knows is still a destination (general.tav byte 1523 bit 7).
    hooks.nodelist_lookup = nodelist_lookup;
    // Files to go at once ask the idle scheduler for a send-at-once run; while it runs only they go.
    hooks.send_at_once_request = [] {
        uint8_t idle = SEND_AT_ONCE_IDLE;
        if (send_at_once_state.compare_exchange_strong(idle, SEND_AT_ONCE_REQUESTED)) control_notify();
    };
    hooks.send_at_once_run = [] { return int(send_at_once_state == SEND_AT_ONCE_RUNNING); };
    hooks.manifest_write = manifest_write;
    // "wc:\" paths reach the stand-in WinServer store, bound once WinServer is in use and its root is set.
    winserver_set_backend(winserver_store_backend());
    ScanPassHooks scan_hooks{};
    scan_hooks.winserver_connect = winserver_connect_if_used;
    scan_hooks.winserver_disconnect = winserver_disconnect_if_used;
    scan_hooks.unload_gateway_config = unload_gateway_config;
    scan_hooks.send_at_once_clear = [] {
        uint8_t requested = SEND_AT_ONCE_REQUESTED;
        send_at_once_state.compare_exchange_strong(requested, SEND_AT_ONCE_IDLE);
    };
    scan_pass_set_hooks(&scan_hooks);
    hooks.pack_entry = [](QueueEntry* entry) { queue_pack_entry(entry); };
    // After each outbound scan the queue hands the packets queued for the gateway's AKAs to it.
    hooks.scan_gateway_packets = scan_gateway_packets;
    // The netmail folder scan offers the gateway's mail to it before packing anything for FTN.
    netmail_scan_settings().gateway_accepts_address = gateway_accepts_address;
    netmail_scan_settings().gateway_take_netmail = gateway_take_netmail;
    queue_set_hooks(&hooks);
    ftpd_set_hold_check([] { return node_data_stop.load() != 0; });
    FtpdStoreHooks store{[] { return winserver_connect_if_used(1); }, winserver_disconnect_if_used};
    ftpd_set_store_hooks(&store);
    int rc = tavw_main(argc, argv);
    // The orderly shutdown has run; end without static destructors while detached threads may still sleep.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
