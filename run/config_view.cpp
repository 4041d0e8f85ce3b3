// Control's reads and writes of the loaded configuration.
#include "run/config_view.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"

#include <cstdio>
#include <optional>

const char* config_flag_dir() {
    return g_config.flag_dir();
}
const char* config_queue_dir() {
    return g_config.queue_dir();
}
uint32_t config_history_keep() {
    return g_config.history_keep();
}
// 0 selects the poll history; every other value gives the send history.
const char* config_history_file(int which) {
    return which == 0 ? g_config.poll_history_file() : g_config.send_history_file();
}
const char* config_files_arrived_flag() {
    return g_config.files_arrived_flag();
}
const char* config_mail_arrived_flag() {
    return g_config.mail_arrived_flag();
}

// A name the setter rejects clears the flag instead of leaving the previous one in force. The path
// is then expanded in place, inside the configuration's own buffer.
void config_set_files_arrived_flag(const char* name) {
    if (!g_config.set_files_arrived_flag(name)) g_config.set_files_arrived_flag("");
    expand_path(g_config.files_arrived_flag_buffer(), CONFIG_PATH_SIZE);
}

bool config_between_bat() {
    return g_config.between_bat();
}
void config_set_between_bat(bool on) {
    g_config.set_between_bat(on);
}
bool config_always_between() {
    return g_config.always_between();
}
void config_set_always_between(bool on) {
    g_config.set_always_between(on);
}
bool config_rescan_when_idle() {
    return g_config.send_at_once();
}
bool config_trim_log() {
    return g_config.trim_log();
}
bool config_sends_mail() {
    return g_config.sends_mail();
}
bool config_fetches_mail() {
    return g_config.fetches_mail();
}
bool config_mail_counters_off() {
    return g_config.mail_side_off();
}
bool config_dialup_on() {
    return g_config.dial_up();
}
uint32_t config_connect_extra_seconds() {
    return g_config.connect_timeout_extra();
}
uint32_t config_idle_extra_seconds() {
    return g_config.idle_timeout_extra();
}

int config_read_server_head(ServerConfig* head) {
    return load_server_head(head);
}

// A server record that cannot be loaded counts as not linking nodes.
bool config_ftp_server_links_nodes() {
    FtpServerConfig head;
    return load_ftp_server_head(&head) && head.links_ftn_nodes();
}

int config_node_count() {
    return int(g_nodes.nodes.size());
}
// The index is not checked: it must be from 0 to config_node_count() - 1, and a negative one turns
// into a huge size_t. The pointer refers to the element in the list, so it is lost when the list
// is rebuilt.
NodeRecord* config_node(int index) {
    return &g_nodes.nodes[size_t(index)];
}
int config_node_busy_count(int index) {
    return g_nodes.nodes[size_t(index)].busy_count();
}
void config_clear_nodes_modified() {
    g_nodes.changed = 0;
}
int config_node_poll_kind(int index) {
    return int(g_nodes.nodes[size_t(index)].poll_kind());
}
int config_node_send_kind(int index) {
    return int(g_nodes.nodes[size_t(index)].send_kind());
}
int config_node_address_count(int index) {
    return int(g_nodes.nodes[size_t(index)].addresses.size());
}

// Formats into a local buffer first, then copies as much as fits into size, with the closing zero.
void config_node_address_text(int index, int k, char* out, unsigned size) {
    char text[64];
    format_address(text, &g_nodes.nodes[size_t(index)].addresses[size_t(k)]);
    snprintf(out, size, "%s", text);
}

// The kind is tested before the record is loaded and read as mail settings. A result of 0 can mean
// another kind, no mail view or no accounts.
uint32_t config_node_poll_accounts(int index) {
    NodeRecord& n = g_nodes.nodes[size_t(index)];
    if (n.poll_kind() != NODE_KIND_MAIL) return 0;
    load_node_poll_record(&n);
    std::optional<NodeMailPollSettings> poll = n.poll.mail_poll();
    return poll ? poll->account_mask() : 0;
}

uint32_t config_node_send_accounts(int index) {
    NodeRecord& n = g_nodes.nodes[size_t(index)];
    if (n.send_kind() != NODE_KIND_MAIL) return 0;
    load_node_send_record(&n);
    std::optional<NodeMailSettings> send = n.send.mail_send();
    return send ? send->account_mask() : 0;
}

// Clears bits 0 and 1 of the account marks and bits 2 and 3 of the news flags and keeps the rest:
// 0x0F becomes 0x0C in the first and 0x03 in the second.
void config_clear_run_marks() {
    g_config.set_account_marks(g_config.account_marks() & ~0x3u);
    g_config.set_news_flags(g_config.news_flags() & ~0x0Cu);
}

void config_clear_node_marks() {
    for (NodeRecord& n : g_nodes.nodes)
        n.clear_run_marks();
}

// Goes further than config_clear_run_marks: the account marks are dropped entirely, and the nodes
// lose their called mark. The POP3 login mark is reset only for accounts of transport type 0.
void config_clear_cycle_marks() {
    for (NodeRecord& n : g_nodes.nodes) {
        n.set_called_this_cycle(0);
        n.clear_run_marks();
    }
    for (MailAccount& a : g_config.accounts)
        if (a.transport_type() == 0) a.set_pop3_logged_in(0);
    g_config.set_account_marks(0);
    g_config.set_news_flags(g_config.news_flags() & ~0x0Cu);
}

bool config_gateway_has_reconfirming_list() {
    GatewayConfig gateway;
    if (!load_gateway_config(&gateway)) return false;
    // The loop collects the answer instead of returning early, so that the loaded gateway
    // configuration is freed on the way out.
    bool found = false;
    for (const auto& e : gateway.entries)
        found |= e->type() == GATEWAY_MAILING_LIST && e->list && e->list->reconfirm_days() != 0;
    free_gateway_config(&gateway);
    return found;
}

// Joins the masks of the entries bit by bit: 0x1 and 0x4 give 0x5. A failed load also gives 0,
// like a gateway without accounts.
uint32_t config_gateway_account_masks() {
    GatewayConfig gateway;
    if (!load_gateway_config(&gateway)) return 0;
    uint32_t mask = 0;
    for (const auto& e : gateway.entries)
        mask |= e->account_mask();
    free_gateway_config(&gateway);
    return mask;
}
