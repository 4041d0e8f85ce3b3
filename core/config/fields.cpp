// The field tables of the configuration records, made from the same lists as their accessors.
#include "core/config/config.h"
#include "core/config/dialup.h"
#include "core/config/events.h"
#include "core/config/ftpusers.h"
#include "core/config/gateway.h"
#include "core/config/mailserver.h"
#include "core/config/mailusers.h"
#include "core/config/node_transport.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"

#include <cstring>

// Holds the main configuration and the tables that describe the records' fields. Each table is
// built from the same field list as the record's accessors, so a changed offset or width reaches
// both. config_field_tables gathers the tables for code that goes through them all. The rest
// serves the main record: a layout array, indexed by list number, gives the command list functions
// their count accessors, entry size and padding, so these facts stand in one place.
GeneralConfig g_config;

// Each line names a table, its field list and the record's size in bytes. The size is not always
// that of the record on file: match_rule_table is given one byte more than MATCH_RULE_FILE_SIZE. A
// table defined here must also be entered in config_field_tables by hand; nothing fails to compile
// if it is forgotten, and code going through the array would then miss it.
CF_TABLE_DEFINE(general_config_table, GENERAL_CONFIG_FIELDS, GENERAL_CONFIG_SIZE)
CF_TABLE_DEFINE(mail_account_table, MAIL_ACCOUNT_FIELDS, MAIL_ACCOUNT_FILE_SIZE)
CF_TABLE_DEFINE(drive_map_table, DRIVE_MAP_FIELDS, DRIVE_MAP_SIZE)
CF_TABLE_DEFINE(match_rule_table, MATCH_RULE_FIELDS, MATCH_RULE_FILE_SIZE + 1)
CF_TABLE_DEFINE(rule_list_head_table, RULE_LIST_HEAD_FIELDS, RULE_LIST_HEAD_SIZE)
CF_TABLE_DEFINE(archiver_entry_table, ARCHIVER_ENTRY_FIELDS, ArchiverEntry::size)
CF_TABLE_DEFINE(queue_number_table, QUEUE_NUMBER_FIELDS, QUEUE_NO_SIZE)
CF_TABLE_DEFINE(nodes_header_table, NODES_HEADER_FIELDS, NODES_HEADER_SIZE)
CF_TABLE_DEFINE(node_slot_table, NODE_SLOT_FIELDS, NODE_RECORD_SIZE)
CF_TABLE_DEFINE(transfer_stats_table, TRANSFER_STATS_FIELDS, TRANSFER_STATS_SIZE)
CF_TABLE_DEFINE(node_packing_table, NODE_PACKING_FIELDS, NODE_PACKING_SIZE)
CF_TABLE_DEFINE(node_mail_poll_table, NODE_MAIL_POLL_FIELDS, NodeMailPollSettings::size)
CF_TABLE_DEFINE(node_mail_send_table, NODE_MAIL_SEND_FIELDS, NodeMailSettings::size)
CF_TABLE_DEFINE(node_ftp_table, NODE_FTP_FIELDS, NodeFtpSettings::size)
CF_TABLE_DEFINE(node_dirlink_poll_table, NODE_DIRLINK_POLL_FIELDS, NodeDirLinkPoll::size)
CF_TABLE_DEFINE(node_dirlink_send_table, NODE_DIRLINK_SEND_FIELDS, NodeDirLinkSend::size)
CF_TABLE_DEFINE(node_binkp_table, NODE_BINKP_FIELDS, NodeBinkpSettings::size)
CF_TABLE_DEFINE(gateway_head_table, GATEWAY_HEAD_FIELDS, GATEWAY_HEAD_SIZE)
CF_TABLE_DEFINE(header_entry_table, HEADER_ENTRY_FIELDS, HEADER_ENTRY_SIZE)
CF_TABLE_DEFINE(news_server_table, NEWS_SERVER_FIELDS, NEWS_SERVER_SIZE)
CF_TABLE_DEFINE(gateway_entry_table, GATEWAY_ENTRY_FIELDS, GATEWAY_ENTRY_SIZE)
CF_TABLE_DEFINE(gateway_override_table, GATEWAY_OVERRIDE_FIELDS, GATEWAY_OVERRIDE_SIZE)
CF_TABLE_DEFINE(mailing_list_table, MAILING_LIST_FIELDS, MAILING_LIST_SIZE)
CF_TABLE_DEFINE(list_member_table, LIST_MEMBER_FIELDS, LIST_MEMBER_SIZE)
CF_TABLE_DEFINE(news_state_table, NEWS_STATE_FIELDS, NEWS_STATE_SIZE)
CF_TABLE_DEFINE(server_head_table, SERVER_HEAD_FIELDS, SERVER_HEAD_SIZE)
CF_TABLE_DEFINE(binkp_listener_table, BINKP_LISTENER_FIELDS, BINKP_LISTENER_SIZE)
CF_TABLE_DEFINE(ftp_server_head_table, FTP_SERVER_HEAD_FIELDS, FTP_SERVER_HEAD_SIZE)
CF_TABLE_DEFINE(event_record_table, EVENT_RECORD_FIELDS, EVENT_RECORD_SIZE)
CF_TABLE_DEFINE(ftp_user_table, FTP_USER_FIELDS, FTP_USER_RECORD_SIZE)
CF_TABLE_DEFINE(ftp_dir_entry_table, FTP_DIR_ENTRY_FIELDS, FTP_DIR_ENTRY_SIZE)
CF_TABLE_DEFINE(ftp_dir_set_table, FTP_DIR_SET_FIELDS, FTP_DIR_SET_SIZE)
CF_TABLE_DEFINE(dialup_config_table, DIALUP_CONFIG_FIELDS, DIALUP_CONFIG_SIZE)
CF_TABLE_DEFINE(finger_settings_table, FINGER_SETTINGS_FIELDS, FINGER_SETTINGS_SIZE)
CF_TABLE_DEFINE(pop3_settings_table, POP3_SETTINGS_FIELDS, POP3_SETTINGS_SIZE)
CF_TABLE_DEFINE(mail_store_table, MAIL_STORE_FIELDS, MAIL_STORE_SIZE)
CF_TABLE_DEFINE(smtp_settings_table, SMTP_SETTINGS_FIELDS, SMTP_SETTINGS_SIZE)
CF_TABLE_DEFINE(mail_user_head_table, MAIL_USER_HEAD_FIELDS, MAIL_USER_HEAD_SIZE)
CF_TABLE_DEFINE(mailbox_index_table, MAILBOX_INDEX_FIELDS, MAILBOX_INDEX_ENTRY_SIZE)

const ConfigFieldTable* const config_field_tables[] = {
    &general_config_table,    &drive_map_table,       &match_rule_table,    &rule_list_head_table,
    &archiver_entry_table,    &mail_account_table,    &queue_number_table,  &nodes_header_table,
    &node_slot_table,         &transfer_stats_table,  &node_packing_table,  &node_mail_poll_table,
    &node_mail_send_table,    &node_ftp_table,        &node_binkp_table,    &gateway_head_table,
    &header_entry_table,      &news_server_table,     &gateway_entry_table, &gateway_override_table,
    &mailing_list_table,      &list_member_table,     &news_state_table,    &server_head_table,
    &binkp_listener_table,    &ftp_server_head_table, &event_record_table,  &dialup_config_table,
    &ftp_user_table,          &ftp_dir_entry_table,   &ftp_dir_set_table,   &node_dirlink_poll_table,
    &node_dirlink_send_table, &finger_settings_table, &pop3_settings_table,  &mail_store_table,
    &smtp_settings_table,     &mail_user_head_table,  &mailbox_index_table,
};
// Taken from the array itself, so it follows when a table is added or removed.
const size_t config_field_table_count = sizeof config_field_tables / sizeof config_field_tables[0];

namespace {
// The lists in file order, with their count fields in the record.
struct ListLayout {
    // Pointers to the accessors, so that one piece of code can read or set the count of whichever
    // list is asked for.
    uint32_t (GeneralConfig::*count)() const;
    void (GeneralConfig::*set_count)(uint32_t);
    // The size does not tell whether a list is padded: list 0 and lists 5 to 8 all have 81-byte
    // entries, but list 0 is not padded. Callers have to ask for both.
    uint16_t entry_size;
    bool padded;
};
// The row number is the list number: list 3 uses pack_count and list 7 unpack_count. Moving a row
// would tie a list to another list's count. A row too many does not compile, but one too few
// leaves null accessors at the end.
const ListLayout list_layouts[CMD_LISTS] = {
    {&GeneralConfig::list_a_count, &GeneralConfig::set_list_a_count, 81, false},
    {&GeneralConfig::list_b_count, &GeneralConfig::set_list_b_count, ArchiverEntry::size, false},
    {&GeneralConfig::list_c_count, &GeneralConfig::set_list_c_count, ArchiverEntry::size, false},
    {&GeneralConfig::pack_count, &GeneralConfig::set_pack_count, ArchiverEntry::size, false},
    {&GeneralConfig::list_d_count, &GeneralConfig::set_list_d_count, ArchiverEntry::size, false},
    {&GeneralConfig::list_e_count, &GeneralConfig::set_list_e_count, 81, true},
    {&GeneralConfig::list_f_count, &GeneralConfig::set_list_f_count, 81, true},
    {&GeneralConfig::unpack_count, &GeneralConfig::set_unpack_count, 81, true},
    {&GeneralConfig::list_g_count, &GeneralConfig::set_list_g_count, 81, true},
};
} // namespace

// The number is used as an index without a check, here and in the three functions that follow; it
// must lie from 0 to CMD_LISTS - 1.
unsigned command_list_entry_size(int list) {
    return list_layouts[list].entry_size;
}
bool command_list_padded(int list) {
    return list_layouts[list].padded;
}

unsigned GeneralConfig::list_count(int list) const {
    return (this->*list_layouts[list].count)();
}

// Sets the count and nothing else; keeping it in step with the entries is up to the caller.
void GeneralConfig::set_list_count(int list, unsigned count) {
    const ListLayout& l = list_layouts[list];
    (this->*l.set_count)(count);
}

// The stored selection may lie past the end of drive_maps, or the list may be empty; both give a
// null pointer, which callers must expect. Otherwise the result points into drive_maps and not at
// a copy, so it should not be kept across a change to that list.
const DriveMapProfile* GeneralConfig::selected_drive_map() const {
    unsigned i = drive_map_selected();
    return i < drive_maps.size() ? &drive_maps[i] : nullptr;
}

// Cuts a text that is too long instead of refusing it, and always leaves room for the NUL: with
// size 4, "abcdef" is stored as "abc" and a zero. size must be at least 1, because size - 1 would
// wrap round at 0.
void cfg_set_text_cut(char* field, size_t size, const char* v) {
    size_t n = strnlen(v, size - 1);
    // Clears the whole field, which supplies the NUL and removes the tail of a longer old text
    // that would otherwise stay in the record. As this comes before the copy, v must not point
    // into field.
    memset(field, 0, size);
    memcpy(field, v, n);
}
