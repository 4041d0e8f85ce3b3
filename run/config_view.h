// What the runtime, the transports and the program read and set in the loaded configuration, in the
// words of their callers.
#pragma once

#include <cstdint>

struct NodeRecord;
struct ServerConfig;

const char* config_flag_dir();  // ends with "/"
const char* config_queue_dir(); // ends with "/"
uint32_t config_history_keep();
const char* config_history_file(int which);
const char* config_files_arrived_flag();
const char* config_mail_arrived_flag();
void config_set_files_arrived_flag(const char* name);
bool config_between_bat();
void config_set_between_bat(bool on);
bool config_always_between();
void config_set_always_between(bool on);
bool config_rescan_when_idle(); // send at once and idle rescans
bool config_trim_log();
bool config_sends_mail();
bool config_fetches_mail();
bool config_mail_counters_off(); // the mail side is switched off
bool config_dialup_on();
uint32_t config_connect_extra_seconds();
uint32_t config_idle_extra_seconds();
// The head of "server.tav"; 0 when the file cannot be read.
int config_read_server_head(ServerConfig* head);
// "ftpserv.tav" says that a user is linked to an FTN node.
bool config_ftp_server_links_nodes();
// From "gateway.tav" read on its own (no file: false and 0): whether a mailing list asks for a periodic
// re-confirmation, and the account masks of all entries.
bool config_gateway_has_reconfirming_list();
uint32_t config_gateway_account_masks();

int config_node_count();
NodeRecord* config_node(int index);
int config_node_busy_count(int index);
void config_clear_nodes_modified();
// Event mode start: this run's account and news marks, and every node's poll and send marks.
void config_clear_run_marks();
void config_clear_node_marks();
// End of a cycle: nodes' call and poll/send marks, accounts' marks, the run marks.
void config_clear_cycle_marks();

// Node fields beyond these: the named accessors of config_node(index).
int config_node_poll_kind(int index);
int config_node_send_kind(int index);
int config_node_address_count(int index);
// "%u:%u/%u.%u", the point left out when 0.
void config_node_address_text(int index, int k, char* out, unsigned size);
// Account masks of a node's e-mail poll and send records (0 for other kinds).
uint32_t config_node_poll_accounts(int index);
uint32_t config_node_send_accounts(int index);
