// tavw: the Corvane mailer and gateway.
#include "control/mainprog.h"
#include "control/services.h"
#include "control/tavw/queue_view.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mailer/freq/archive.h"
#include "mailer/freq/freq.h"
#include "mailer/freq/pack.h"
#include "mailer/outbound/busy.h"
#include "mailer/outbound/route.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"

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
                        gateway_send_mail_entry};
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
    ScanPassHooks scan_hooks{};
    scan_hooks.winserver_connect = winserver_connect_if_used;
    scan_hooks.unload_gateway_config = unload_gateway_config;
    scan_pass_set_hooks(&scan_hooks);
    hooks.pack_entry = [](QueueEntry* entry) { queue_pack_entry(entry); };
    // After each outbound scan the queue hands the packets queued for the gateway's AKAs to it.
    hooks.scan_gateway_packets = scan_gateway_packets;
    // The netmail folder scan offers the gateway's mail to it before packing anything for FTN.
    netmail_scan_settings().gateway_accepts_address = gateway_accepts_address;
    netmail_scan_settings().gateway_take_netmail = gateway_take_netmail;
    queue_set_hooks(&hooks);
    int rc = tavw_main(argc, argv);
    // The orderly shutdown has run; end without static destructors while detached threads may still sleep.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
