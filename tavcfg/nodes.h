// The node editor: the list of the configured nodes, the node form with its address list and the forms
// of the transport methods, options, security and statistics. Accepted, copied and deleted nodes are
// written to "nodes.tav" at once.
#pragma once

#include "core/config/nodes.h"
#include "core/console/console.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int edit_nodes();

// A node id no configured node holds: max(now, last issued + 1), raised while a node has it.
uint32_t node_id_new();
// Forgets the last issued id (tests).
void node_id_reset();

int node_compare_by_address(const NodeRecord* a, const NodeRecord* b);
std::string node_list_line(const NodeRecord* node);
// The record-list callbacks of the node list, over nodes[0..count) (a spare record may follow).
int edit_node(ConsoleWindow* window, int row, NodeRecord* node);
int node_delete(int index, const NodeRecord* node);
void node_copy(NodeRecord* fresh, const NodeRecord* source);

// Writes the nodes of the list (the record-list editor's vector; records without an id are no nodes)
// to "nodes.tav" through a temporary file and a rename, with the stamp of general.tav; skip names a
// node left out (one being deleted), -1 none. The written nodes take their new offsets. 1 written.
int nodes_write_now(std::vector<NodeRecord>* nodes, int skip);

// The node forms.
void edit_node_options(NodeRecord* node);
int pick_archiver(int list, int current);
void edit_node_security(NodeRecord* node);
void edit_node_statistics(TransferStats* stats);
void reset_node_statistics(TransferStats* stats);
void edit_dirlink_poll_settings(NodeTransportRecord* record);
void edit_dirlink_send_settings(NodeTransportRecord* record);
void edit_mail_send_settings(NodeTransportRecord* record);
void edit_mail_poll_settings(NodeTransportRecord* record);
void edit_ftp_poll_settings(NodeTransportRecord* record);
void edit_ftp_send_settings(NodeTransportRecord* record);
void edit_binkp_settings(NodeTransportRecord* record);

// "8:00-8:15, 9:00-24:00": the runs of set quarter-hour slots of the 12-byte map, cut with "..." when
// the next run might not fit the width; a map without a set slot is "0:00-24:00".
std::string format_time_windows(size_t width, const uint8_t* map);
void edit_time_windows(uint8_t* map);

// The single poll rule made from an e-mail send record (the nodelist take-over, and a poll record
// started from the send side): From contains the address, the send record's account when that one is
// polled, options 1-3 (or 0 for the Trans- style). lower: the pattern in lower case.
void mail_poll_from_send(NodeTransportRecord* poll, const NodeTransportRecord* send, bool lower);

// The ends of the edits that the forms check when they are left (tests call them directly).
// E-mail send: part size by style (on input and when leaving); the notices are shown.
uint32_t mail_part_size_rule(unsigned style, uint32_t size, bool leaving);
// E-mail poll: the rules end at the first one with chaining 2; without one the last gets it (messages
// 88, 89). Returns 1 when a chaining was added.
int mail_poll_rules_finish(std::vector<MatchRule>* rules);
// Leaving the form with an e-mail send method: X-FIDS- with receipts asks (message 81; 0 back to the
// form), ALLFIX_ with receipt mode 2 takes mode 1 (message 80). 1 leaves.
int node_mail_receipts_check(NodeRecord* node, const NodeTransportRecord* send);
// The 1-based number of the first line of an FTP script that sends (put, lput, lputdel), 0 for none.
int ftp_script_put_line(const std::vector<uint8_t>& script);
// Security: a new key; 0 taken (empty removes it), 1 refused (too short, message 85).
int node_security_key(NodeRecord* node, const char* key);
