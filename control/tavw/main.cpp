// tavw: the Corvane mailer and gateway.
#include "control/mainprog.h"
#include "control/runstate.h"
#include "control/services.h"
#include "control/tasks.h"
#include "mail/gateway/gateway.h"
#include "mailer/binkp/listener.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/route.h"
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
    queue_services = {
        queue_lock,        queue_unlock,          queue_first_entry, queue_flush, queue_flush_and_compact,
        queue_idx_compact, queue_startup_recovery};
    gateway_services = {ensure_gateway_config, unload_gateway_config, gateway_news_server_count};
    session_services = {binkp_server_thread, binkp_sessions_wait_idle, receipt_reports_finish,
                        manifest_queue_expire, dupe_queue_expire};
    ReceivedHooks received{};
    received.files_arrived = [] { files_arrived_flag = 1; };
    // Received packets: TavFix requests answered (file requests join when they are built).
    received.scan_packet = [](const char* path, NodeRecord*, int, int tavfix) {
        if (tavfix) pkt_scan_messages(path, tavfix_packet_message, 0, nullptr);
    };
    received_set_hooks(&received);
    g_poll_tables.threads[TASK_KIND_BINKP] = binkp_poll_thread;
    g_send_tables.threads[TASK_KIND_BINKP] = binkp_send_thread;
    g_send_tables.threads[TASK_KIND_BINKP_POLL] = binkp_poll_thread;
    outbound_services = {
        outbound_enter,     outbound_leave,          outbound_rescan_due,        outbound_rescan_flag_touch,
        busy_flags_release, route_set_current_event, busy_flags_remove_own_stale};
    QueueHooks hooks{};
    hooks.route_target = route_target_hook;
    hooks.route_is_held = route_is_held;
    hooks.outbound_users = outbound_users;
    hooks.outbound_wait = outbound_wait;
    hooks.holds_mail = route_holds_mail;
    hooks.holds_files = route_holds_files;
    queue_set_hooks(&hooks);
    int rc = tavw_main(argc, argv);
    // The orderly shutdown has run; end without static destructors while detached threads may still sleep.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
