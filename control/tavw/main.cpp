// tavw: the Corvane mailer and gateway. Main puts the program's answers into the hook tables of the
// libraries below it (one table per library, every member named), then runs the program.
#include "control/cycle.h"
#include "control/dialup.h"
#include "control/mainprog.h"
#include "control/screens.h"
#include "control/tasks_build.h"
#include "run/runstate.h"
#include "run/tasks.h"
#include "run/winserver.h"
#include "run/winserver_store.h"
#include "core/file/file.h"
#include "core/os/util.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"
#include "mail/pickup/partial.h"
#include "mail/pickup/task.h"
#include "mail/news/nntp.h"
#include "mail/pop3/pop3c.h"
#include "mail/sender/sender.h"
#include "mail/smtp/smtp.h"
#include "mail/smtpd/smtpd.h"
#include "mail/transport/delivery.h"
#include "mail/transport/spool.h"
#include "mail/users/users.h"
#include "mailer/binkp/listener.h"
#include "mailer/binkp/sessions.h"
#include "mailer/binkp/tasks.h"
#include "mailer/freq/archive.h"
#include "mailer/freq/freq.h"
#include "mailer/freq/pack.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/nodelist/nodelist.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/route.h"
#include "mailer/outbound/scan.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/received.h"
#include "mailer/tavfix/tavfix.h"

#include <cstdio>
#include <unistd.h>

namespace {

// Received packets: file requests in their netmail, TavFix requests; request files answered.
// A session keeps a password node's addresses only when the password was proved; a node without
// one proves nothing, so its protected lists stay closed.
bool unproven(const NodeRecord* node) {
    return !node || node->passwords.texts[NODE_PASSWORD_SESSION].empty();
}

const QueueHooks queue_program_hooks{
    // A node that only the nodelist knows is still a destination (general.tav byte 1523 bit 7).
    .nodelist_lookup = nodelist_lookup,
    .route_target = route_target_hook,
    .route_is_held = route_is_held,
    .outbound_users = outbound_users,
    .outbound_wait = outbound_wait,
    .mailer_list_free = outbound_mailer_list_free_hook,
    .finish_open_packet = pkt_close_entry_packets,
    // After each outbound scan the queue hands the packets queued for the gateway's AKAs to it.
    .scan_gateway_packets = scan_gateway_packets,
    .merge_table_free = nullptr,
    // Files to go at once ask the idle scheduler for a send-at-once run; while it runs only they go.
    .send_at_once_request =
        [] {
            uint8_t idle = SEND_AT_ONCE_IDLE;
            if (send_at_once_state.compare_exchange_strong(idle, SEND_AT_ONCE_REQUESTED)) control_notify();
        },
    .holds_mail = route_holds_mail,
    .holds_files = route_holds_files,
    .send_at_once_run = [] { return int(send_at_once_state == SEND_AT_ONCE_RUNNING); },
    .accept_entry = outbound_accept_entry_hook,
    .pack_entry = [](QueueEntry* entry) { queue_pack_entry(entry); },
    .manifest_write = manifest_write,
    .entry_clean = outbound_entry_clean_hook,
    .received =
        {
            .files_arrived = [] { files_arrived_flag = 1; },
            // Received archives by their first bytes; their members come back through the dispatcher.
            .archive_type =
                [](const char* path) {
                    BufferedFile* f = file_open(path, "rbCs");
                    if (!f) return 0;
                    int type = archive_detect_type(f, nullptr);
                    file_close(f);
                    return type;
                },
            .archive_unpack = [](const char* path, int type, const char* directory,
                                 NodeRecord* node) { return archive_unpack(path, directory, type, node); },
            .scan_packet =
                [](const char* path, NodeRecord* requester, NodeRecord* sender, int requests, int tavfix) {
                    freq_set_unproven_session(unproven(sender));
                    if (requests) pkt_scan_messages(path, freq_packet_callback, 0, requester);
                    if (tavfix) pkt_scan_messages(path, tavfix_packet_message, 0, nullptr);
                },
            .answer_request =
                [](const char* path, NodeRecord* node) {
                    freq_set_unproven_session(unproven(node));
                    freq_answer_req_file(path, node);
                },
        },
    // A finished receipt report travels back like any other file.
    .receipts = {.queue_report = receipt_queue_report},
};

const OutboundHooks outbound_program_hooks{
    .winserver_connect = winserver_connect_if_used,
    .winserver_disconnect = winserver_disconnect_if_used,
    .unload_gateway_config = unload_gateway_config,
    .send_at_once_clear =
        [] {
            uint8_t requested = SEND_AT_ONCE_REQUESTED;
            send_at_once_state.compare_exchange_strong(requested, SEND_AT_ONCE_IDLE);
        },
    // The netmail folder scan offers the gateway's mail to it before packing anything for FTN.
    .gateway_accepts_address = gateway_accepts_address,
    .gateway_take_netmail = gateway_take_netmail,
};

const BinkpHooks binkp_program_hooks{
    // Arrival flags and "BETWEEN.BAT" only after an answered session that brought files.
    .after_session = [] { after_session_commands(0); },
    .dial = dialup_connect,
    .view_history =
        [](const char* file, int kind) {
            HistoryView view{file, kind};
            view_history_file(&view);
        },
    .next_entry = nullptr,
    .source_for = nullptr,
    .source_free = nullptr,
    .entry_done = nullptr,
};

const FtpdHooks ftpd_program_hooks{
    // Files a node-linked user left come in like those of any session.
    .after_session = [] { after_session_commands(0); },
    .exit_request =
        [] {
            exit_byte = 1;
            control_notify();
        },
    // The program's end stops the listener and its sessions, so that its stop line comes before ours.
    .quitting = [] { return stop_request != 0; },
    .node_data_held = [] { return node_data_stop.load() != 0; },
    .store_login = [] { return winserver_connect_if_used(1); },
    .store_logout = winserver_disconnect_if_used,
};

const SpoolHooks spool_hooks{
    .mail_arrived = [] { mail_arrived_count++; },
    .mail_sent = [] { mails_sent++; },
};

// Accounts of the own-spool type write their pairs where the SMTP server keeps its own, while it runs.
const MailDeliveryHooks delivery_hooks{
    .smtp_server_running = [] { return smtp_state == SERVER_RUNNING ? 1 : 0; },
    .spool_directory =
        [] {
            std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
            return smtp ? std::string(smtp->record.spool_dir()) : std::string();
        },
    .spool_new_id = spool_unique_id,
    .delivery_track = delivery_state_track,
};

} // namespace

int main(int argc, char** argv) {
    queue_set_hooks(&queue_program_hooks);
    outbound_set_hooks(&outbound_program_hooks);
    archive_set_dispatch([](const char* path, const char*, NodeRecord* node) {
        TransferContext c;
        c.node = node;
        c.path = path;
        c.name = path_base_name(path);
        handle_received_file(&c, RECEIVED_NO_DUPE_TEST);
    });
    gateway_set_files_arrived_hook([] { files_arrived_flag = 1; });
    static const CycleHooks cycle_program_hooks{.after_poll_tasks = partial_expire_and_retry,
                                                .at_first_load = [] { pickup_recover_packets(); }};
    cycle_set_hooks(&cycle_program_hooks);
    binkp_set_hooks(&binkp_program_hooks);
    ftpd_set_hooks(&ftpd_program_hooks);
    spool_set_hooks(&spool_hooks);
    mail_delivery_set_hooks(&delivery_hooks);
    smtpc_set_dial_callback(dialup_connect);
    pop3c_set_dial_callback(dialup_connect);
    nntp_set_dial_callback(dialup_connect);
    // "wc:\" paths reach the stand-in WinServer store, bound once WinServer is in use and its root is set.
    winserver_set_backend(winserver_store_backend());

    g_poll_tables.threads[TASK_KIND_BINKP] = binkp_poll_thread;
    // Poll kind 2: the mail pickup of one account; what it fetched makes the send loop run again.
    g_poll_tables.threads[TASK_KIND_MAIL] = mail_pickup_task;
    static const PickupTaskHooks pickup_program_hooks{.files_arrived = [] { files_arrived_flag = 1; }};
    pickup_set_task_hooks(&pickup_program_hooks);
    g_send_tables.threads[TASK_KIND_BINKP] = binkp_send_thread;
    g_send_tables.threads[TASK_KIND_BINKP_POLL] = binkp_poll_thread;
    // Send kind 2: files by e-mail; its SMTP session stays in the kind slot until the phase ends.
    g_send_tables.threads[TASK_KIND_MAIL] = mailfile_send_task;
    // Send kind 7: the outgoing spool of the mail program beside us; its window stays in the line slot.
    g_send_tables.threads[TASK_KIND_MAIL_SPOOL] = [](void* start) {
        ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
        mail_spool_send(task_window_slot(r), task_line(r));
        task_finish(r);
    };

    int rc = tavw_main(argc, argv);
    // The orderly shutdown has run; end without static destructors while detached threads may still sleep.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
