// Main configuration "general.tav": the 3237-byte GeneralConfig record with its tables, the home
// directory, path expansion, directory checks and "queue.no".
//
// The record is kept as its raw byte image (reserved bytes survive a rewrite). Every field is named
// once in GENERAL_CONFIG_FIELDS below; the accessors and the field table that the reader, the writer
// and the tests use are generated from that one list. Fields that overlap are aliases on purpose:
// the u32 log mask at 1557 covers the bytes 1559 and 1560, so mask bit 29 is byte 1560 bit 5 and
// mask bit 31 is byte 1560 bit 7. Byte 1559 is mask bits 16-23: the log switches own bits 22 and 23
// (byte bits 6 and 7), so the transfer options there take bits 0-2 only.
//
// Settings of the FTP and directory-link transports: 846 the stale age of busy flags in hours, 851 the
// longest wait for a busy flag in minutes (a new configuration waits 5), 1559 bit 0 passive FTP (mask
// bit 16: set, the client opens its data connections with PASV; clear, with PORT), bit 1 resume fetches, bit 2 keep what was
// taken from the other side (FTP remote files after a deleting get, directory-link sources). Keeping
// local files after an FTP send is the queue's keep-sent-files option at 1560 bit 3. The largest
// fetched file is the incoming size limit at 183.
//
// Offsets 13 and 53: 13 holds the sysop name, 53 the system name (the configuration program's
// editors label them so, and that is what users type in).
#pragma once

#include "core/record/image.h"
#include "core/record/record.h"
#include "core/config/rules.h"
#include "core/ftn/address.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every record table of this library, for the tests that check them all.
extern const ConfigFieldTable* const config_field_tables[];
extern const size_t config_field_table_count;

enum : size_t {
    GENERAL_CONFIG_SIZE = 3237,
    CONFIG_PATH_SIZE = 80, // every configured directory and file name is char[80]
    MAIL_ACCOUNT_FILE_SIZE = 406,
    MAIL_ACCOUNT_PLAIN = 40, // the account name; the rest of the record is scrambled
    MAIL_ACCOUNTS_MAX = 32,  // accounts are addressed by 32-bit masks
    DRIVE_MAP_SIZE = 60,
    QUEUE_NO_SIZE = 6,
    COMMAND_LIST_MIN = 11, // padded lists have an entry for every archiver type 0-10
    CONFIG_LINE_MAX = 511,
};

const uint16_t CONFIG_VERSION = 0x021A;
const uint8_t CONFIG_BETA = 0;
// Environment variable that replaces the built-in scrambler key of the configuration files; tavw and
// tavcfg both read it, so files written under one key are read under the same one.
#define CONFIG_KEY_VARIABLE "CORVANE_CONFIG_KEY"
// Exit code of every fatal start-up condition.
const int CONFIG_EXIT_FATAL = 255;

// X(name, offset, kind, a, b), in file order.
#define GENERAL_CONFIG_FIELDS(X)                                                                             \
    X(version, 0, U16, 0, 0)                                                                                 \
    X(beta, 2, U8, 0, 0)                                                                                     \
    X(node_count, 3, U16, 0, 0)                                                                              \
    X(queue_number, 5, U32, 0, 0)                                                                            \
    X(packet_serial, 9, U32, 0, 0)                                                                           \
    X(sysop_name, 13, TEXT, 40, 0)                                                                           \
    X(system_name, 53, TEXT, 50, 0)                                                                          \
    X(tic_dir, 103, TEXT, 80, 0)                                                                             \
    X(mail_size_limit_kb, 183, U16, 0, 0)                                                                    \
    X(fetch_size_limit_kb, 183, U16, 0, 0) /* the same limit for files fetched by FTP scripts */            \
    X(history_keep, 185, U16, 0, 0)                                                                          \
    X(config_password, 187, TEXT, 16, 0)                                                                     \
    X(save_stamp, 269, U32, 0, 0)                                                                            \
    X(drive_map_count, 273, BITS, 0, 4)                                                                      \
    X(drive_map_selected, 273, BITS, 4, 4)                                                                   \
    X(temp_dir, 278, TEXT, 80, 0)                                                                            \
    X(queue_dir, 358, TEXT, 80, 0)                                                                           \
    X(work_dir, 438, TEXT, 80, 0)                                                                            \
    X(log_file, 518, TEXT, 80, 0)                                                                            \
    X(flag_dir, 598, TEXT, 80, 0)                                                                            \
    X(files_arrived_flag, 678, TEXT, 80, 0)                                                                  \
    X(mail_arrived_flag, 758, TEXT, 80, 0)                                                                   \
    X(thread_limits, 838, BYTES, 6, 0)                                                                       \
    X(setting_844, 844, U16, 0, 0)                                                                           \
    X(stale_flag_hours, 846, U8, 0, 0) /* a busy flag older than this is stale; 0 never */                  \
    X(task_number, 847, U8, 0, 0)                                                                            \
    X(aka_count, 848, U8, 0, 0)                                                                              \
    X(domain_count, 849, U8, 0, 0)                                                                           \
    X(zone_map_count, 850, U8, 0, 0)                                                                         \
    X(flag_wait_minutes, 851, U8, 0, 0) /* longest wait for a busy flag; 0 no limit */                      \
    X(freq_settings_852, 852, U8, 0, 0) /* bits as the request server's screens set them */               \
    X(mailer_scheme, 852, BITS, 0, 3) /* tavw's colours: 0 the built-in scheme, 1 the custom one */          \
    X(setting_852_bit3, 852, BITS, 3, 1)                                                                     \
    X(freq_delete_answered, 852, BITS, 4, 1)                                                                 \
    X(freq_per_day_nodes, 852, BITS, 5, 1)  /* limits of requesters with a node id count per day */          \
    X(freq_per_day_others, 852, BITS, 6, 1) /* and of the others */                                          \
    X(freq_all_matches, 852, BITS, 7, 1)                                                                     \
    X(mail_flags, 853, U8, 0, 0)                                                                             \
    X(sends_mail, 853, BITS, 0, 1)   /* mail out, through the accounts of 1528 */                            \
    X(fetches_mail, 853, BITS, 1, 1) /* mail in, through the accounts of 1524 */                             \
    X(transx_forward, 853, BITS, 1, 1) /* the same bit: the dispatch forwards TransX mail */                 \
    X(resend_limit, 853, BITS, 2, 3)                                                                         \
    X(partial_rerequests, 853, BITS, 2, 3) /* the same count for the parts of a partial transfer */         \
    X(net_flags, 854, U8, 0, 0)                                                                              \
    X(record_keep_days, 854, BITS, 0, 6) /* manifest and duplicate records */                                \
    X(dial_up, 854, BITS, 6, 1)                                                                              \
    X(partial_retry_hours, 855, U8, 0, 0)                                                                    \
    X(mail_settings_856, 856, U8, 0, 0)                                                                      \
    X(partial_expiry_hours, 856, U8, 0, 0) /* the same byte: expiry of partial transfers, 0 none */       \
    X(default_node_receipts, 857, BITS, 0, 1) /* receipt reports to systems without a node record */      \
    X(partial_receipts_unknown, 857, BITS, 0, 1) /* the same bit as the partial store reads it */          \
    X(partial_expiry_all, 857, BITS, 1, 1)    /* every partial transfer gets an expiry */                   \
    X(ascii_frames, 857, BITS, 6, 1)                                                                         \
    X(collect_fetched_netmail, 857, BITS, 7, 1) /* netmail of fetched mail in one packet */                 \
    X(dial_flags, 858, U8, 0, 0)                                                                             \
    X(auto_dial, 858, BITS, 1, 1)                                                                            \
    X(auto_hangup, 858, BITS, 2, 1)                                                                          \
    X(remove_tavfix_requests, 858, BITS, 3, 1)                                                               \
    X(netmail_dir, 859, TEXT, 80, 0)                                                                         \
    X(inbound_dir, 939, TEXT, 80, 0)                                                                         \
    X(secure_inbound_dir, 1019, TEXT, 80, 0)                                                                 \
    X(semaphore_dir, 1099, TEXT, 80, 0)                                                                      \
    X(outbound_dir, 1179, TEXT, 80, 0)                                                                       \
    X(second_mailer_dir, 1259, TEXT, 80, 0)                                                                  \
    X(use_winserver, 1339, BITS, 0, 1)                                                                       \
    X(log_limit_kb, 1340, U16, 0, 0)                                                                         \
    X(keepalive_seconds, 1342, U8, 0, 0)                                                                     \
    X(news_flags, 1343, U8, 0, 0)                                                                            \
    X(setting_1343_bit0, 1343, BITS, 0, 1)                                                                   \
    X(setting_1343_bit1, 1343, BITS, 1, 1)                                                                   \
    X(news_send_marked, 1343, BITS, 3, 1)                                                                    \
    X(freq_mail_at_once, 1343, BITS, 5, 1) /* answers to e-mail requests leave at once */                    \
    X(run_flags_1344, 1344, U8, 0, 0)                                                                        \
    X(freq_external, 1344, BITS, 5, 1) /* an external request processor answers */                           \
    X(always_between, 1344, BITS, 6, 1)                                                                      \
    X(mail_side_off, 1344, BITS, 7, 1) /* TransX carries the mail: no mail in or out here */               \
    X(transx_mail, 1344, BITS, 7, 1)   /* the same bit as the mail side reads it */                        \
    X(trim_log, 1345, BITS, 0, 1)                                                                            \
    X(account_count, 1346, U8, 0, 0)                                                                         \
    X(group_mask, 1351, U32, 0, 0)                                                                           \
    X(freq_sender_accounts, 1351, U32, 0, 0) /* senders without a node may request by mail */                \
    X(group_mask2, 1355, U32, 0, 0)                                                                          \
    X(freq_plain_mail_accounts, 1355, U32, 0, 0) /* plain mail counts as a request */                        \
    X(idle_timeout_extra, 1360, U8, 0, 0)                                                                    \
    X(list_a_count, 1361, BITS, 0, 5)                                                                        \
    X(colour_scheme, 1361, BITS, 5, 3)                                                                       \
    X(list_d_count, 1366, BITS, 0, 6)                                                                        \
    X(list_g_count, 1367, BITS, 0, 6)                                                                        \
    X(editing_level, 1367, BITS, 6, 2)                                                                       \
    X(mail_settings_1368, 1368, U8, 0, 0)                                                                    \
    X(custom_scheme, 1377, BYTES, 23, 0) /* tavcfg's own colour scheme */                                   \
    X(colours, 1400, BYTES, 16, 0)                                                                           \
    X(freq_speed, 1428, U32, 0, 0)                                                                           \
    X(run_state, 1432, U8, 0, 0)                                                                             \
    X(private_bundle_counter, 1432, BITS, 0, 6)                                                              \
    X(run_state2, 1433, U8, 0, 0)                                                                            \
    X(setting_1433_low, 1433, BITS, 0, 2)                                                                    \
    X(account_marks, 1433, BITS, 2, 3)                                                                       \
    X(accounts_polled, 1433, BITS, 2, 1)                                                                     \
    X(accounts_sent, 1433, BITS, 3, 1)                                                                       \
    X(all_accounts_marked, 1433, BITS, 4, 1)                                                                 \
    X(saved_run_bits, 1433, BITS, 5, 3)                                                                      \
    X(private_bundle_weekday, 1433, BITS, 5, 3)                                                              \
    X(event_count, 1434, U8, 0, 0)                                                                           \
    X(freq_settings_1439, 1439, BYTES, 80, 0)                                                                \
    X(freq_limits_file, 1439, TEXT, 80, 0)                                                                   \
    X(mail_part_size, 1519, U32, 0, 0)                                                                       \
    X(flags_1523, 1523, U8, 0, 0)                                                                            \
    X(setting_1523_bit0, 1523, BITS, 0, 1)                                                                   \
    X(default_encoding, 1523, BITS, 1, 1)                                                                    \
    X(dupe_check, 1523, BITS, 2, 1)                                                                          \
    X(setting_1523_bit3, 1523, BITS, 3, 1)                                                                   \
    X(crlf_lines, 1523, BITS, 4, 1)                                                                          \
    X(transx_help_shown, 1523, BITS, 5, 1) /* the first switch to TransX showed its help */                  \
    X(tavfix_on, 1523, BITS, 6, 1)                                                                           \
    X(nodelist_destinations, 1523, BITS, 7, 1)                                                               \
    X(mail_in_accounts, 1524, U32, 0, 0)  /* the accounts polled for mail in */                             \
    X(transx_forward_accounts, 1524, U32, 0, 0) /* the same mask for TransX mail */                          \
    X(mail_out_accounts, 1528, U32, 0, 0) /* the account mail out leaves through */                         \
    X(text_history, 1532, BITS, 0, 1)                                                                        \
    X(mailer_kind, 1532, BITS, 1, 7)                                                                         \
    X(thread_limits2, 1533, BYTES, 2, 0)                                                                     \
    X(connect_timeout_extra, 1535, U8, 0, 0)                                                                 \
    X(mail_address, 1536, BYTES, 10, 0)                                                                      \
    X(list_b_count, 1546, BITS, 0, 6)                                                                        \
    X(list_c_count, 1547, BITS, 0, 6)                                                                        \
    X(list_e_count, 1548, BITS, 0, 6)                                                                        \
    X(list_f_count, 1549, BITS, 0, 6)                                                                        \
    X(pack_count, 1550, BITS, 0, 6)                                                                          \
    X(unpack_count, 1551, BITS, 0, 6)                                                                        \
    X(between_bat, 1551, BITS, 6, 1)                                                                         \
    X(yield_level, 1552, BITS, 0, 2)                                                                         \
    X(freq_by_mail, 1552, BITS, 2, 1) /* file requests by mail are answered */                               \
    X(flavour_flags, 1553, U8, 0, 0)                                                                         \
    X(gateway_own_file_messages, 1553, BITS, 0, 1) /* no file messages for own-AKA entries */                \
    X(crash_mail_sent, 1553, BITS, 1, 1)                                                                     \
    X(request_lists_answered, 1553, BITS, 2, 1)                                                              \
    X(setting_1553_bit3, 1553, BITS, 3, 1)                                                                   \
    X(file_requests_on, 1553, BITS, 4, 1)                                                                    \
    X(held_mail_goes, 1553, BITS, 5, 1) /* hold-flavoured files are sent, held netmail is gated */        \
    X(send_at_once, 1553, BITS, 6, 1)                                                                        \
    X(log_mask, 1557, U32, 0, 0)                                                                             \
    X(transfer_flags, 1559, U8, 0, 0)                                                                        \
    X(ftp_passive, 1559, BITS, 0, 1) /* the FTP client starts in passive mode */                           \
    X(resume_fetches, 1559, BITS, 1, 1)                                                                      \
    X(keep_fetched_sources, 1559, BITS, 2, 1) /* FTP remote files and directory-link sources stay */       \
    X(output_flags, 1560, U8, 0, 0)                                                                          \
    X(keep_fetched_mail, 1560, BITS, 0, 1) /* nothing leaves the stores mail is fetched from */            \
    X(keep_scanned_packets, 1560, BITS, 2, 1) /* packet scans leave a packet unchanged */                 \
    X(keep_sent_files, 1560, BITS, 3, 1)                                                                     \
    X(no_after_send_actions, 1560, BITS, 4, 1)                                                               \
    X(log_to_stdout, 1560, BITS, 5, 1)                                                                       \
    X(console_on, 1560, BITS, 7, 1)                                                                          \
    X(created_time, 1561, U32, 0, 0)                                                                         \
    X(fetch_mail_dir, 1605, TEXT, 80, 0)                                                                     \
    X(send_mail_dir, 1685, TEXT, 80, 0)                                                                      \
    X(spool_user, 1765, TEXT, 40, 0)                                                                         \
    X(freq_settings_1805, 1805, BYTES, 406, 0)                                                               \
    X(freq_public_aliases, 1805, TEXT, 80, 0)                                                                \
    X(freq_protected_aliases, 1885, TEXT, 80, 0)                                                             \
    X(freq_public_dirs, 1965, TEXT, 80, 0)                                                                   \
    X(freq_protected_dirs, 2045, TEXT, 80, 0)                                                                \
    X(freq_help_file, 2125, TEXT, 80, 0)                                                                     \
    X(freq_setting_2205, 2205, U16, 0, 0)                                                                    \
    X(freq_files_limit_nodes, 2207, U8, 0, 0)                                                                \
    X(freq_kb_limit, 2208, U16, 0, 0)                                                                        \
    X(freq_files_limit_others, 2210, U8, 0, 0)                                                               \
    X(nodelist_dir, 2215, TEXT, 80, 0)                                                                       \
    X(poll_history_file, 2295, TEXT, 80, 0)                                                                  \
    X(send_history_file, 2375, TEXT, 80, 0)                                                                  \
    X(setting_2455, 2455, TEXT, 40, 0)                                                                       \
    X(scan_semaphore, 2495, TEXT, 80, 0)                                                                     \
    X(renumber_semaphore, 2575, TEXT, 80, 0)                                                                 \
    X(rescan_semaphore, 2655, TEXT, 80, 0)                                                                   \
    X(in_session_semaphore, 2735, TEXT, 80, 0)                                                               \
    X(rescan_interval, 2815, U16, 0, 0)                                                                      \
    X(location, 2817, TEXT, 80, 0)                                                                           \
    X(nodelist_flags, 2897, TEXT, 80, 0)                                                                     \
    X(freq_settings_2977, 2977, BYTES, 260, 0)                                                               \
    X(freq_command, 2977, TEXT, 260, 0)

// Drive-map profile: pairs of drive letters (source, replacement) and the profile's name, which
// may fill its 9 bytes without a NUL.
#define DRIVE_MAP_FIELDS(X)                                                                                  \
    X(stated_pairs, 0, U8, 0, 0)                                                                             \
    X(pairs, 1, BYTES, 50, 0)                                                                                \
    X(name, 51, TEXT, 9, 0)

struct DriveMapProfile {
    uint8_t bytes[DRIVE_MAP_SIZE];

    DRIVE_MAP_FIELDS(CF_ACCESSOR)

    unsigned pair_count() const { return stated_pairs() > 25 ? 25 : stated_pairs(); }
    uint8_t source(unsigned i) const { return pairs()[2 * i]; }
    uint8_t replacement(unsigned i) const { return pairs()[2 * i + 1]; }
};
extern const ConfigFieldTable drive_map_table;

// A mail account: the 406 bytes of the file (plain in memory; on file bytes 40-405 are scrambled),
// its rule lists and two text lines. Fields that depend on the transport type belong to the mail
// side and are named there.
#define MAIL_ACCOUNT_FIELDS(X)                                                                               \
    X(name, 0, TEXT, 40, 0)                                                                                  \
    X(from_user, 40, TEXT, 40, 0)                                                                            \
    X(domain, 80, TEXT, 60, 0)                                                                               \
    X(server, 140, TEXT, 60, 0)                                                                              \
    X(pop3_flags, 400, U8, 0, 0)                                                                             \
    X(second_pop3_pass, 400, BITS, 2, 1)                                                                     \
    X(pop3_before_send, 400, BITS, 3, 1)                                                                     \
    X(pop3_logged_in, 400, BITS, 4, 1) /* that log-in was made in this cycle */                              \
    X(transport_flags, 402, U8, 0, 0)                                                                        \
    X(transport_type, 402, BITS, 0, 4)                                                                       \
    X(polled, 402, BITS, 4, 1)       /* usable for polling nodes */                                          \
    X(group_sender, 402, BITS, 5, 1) /* usable for sending to nodes */                                       \
    X(has_line1, 402, BITS, 6, 1)                                                                            \
    X(policy, 403, U8, 0, 0)                                                                                 \
    X(use_bits, 403, BITS, 0, 7)                                                                             \
    X(runs_last, 403, BITS, 7, 1) /* the task runner's order */                                              \
    X(recipient_flags, 404, U8, 0, 0)                                                                        \
    X(has_line2, 404, BITS, 0, 1)                                                                            \
    X(address_style, 404, BITS, 1, 2)                                                                        \
    X(rule_list_count, 405, U8, 0, 0)

struct MailAccount {
    uint8_t bytes[MAIL_ACCOUNT_FILE_SIZE];
    std::vector<RuleList> rules;
    std::string line1;
    std::string line2;

    MAIL_ACCOUNT_FIELDS(CF_ACCESSOR)
};

// An 81-byte entry of list A, the drive-letter path list: a letter and the path it stands for.
#define DRIVE_PATH_FIELDS(X)                                                                                 \
    X(letter, 0, U8, 0, 0)                                                                                   \
    X(path, 1, TEXT, 80, 0)

enum : size_t { DRIVE_PATH_SIZE = 81 };

// An 85-byte entry of the archiver lists (B, C, the pack table and D), seen in its list's data.
#define ARCHIVER_ENTRY_FIELDS(X)                                                                             \
    X(command, 0, TEXT, 80, 0)                                                                               \
    X(name, 80, TEXT, 4, 0)                                                                                  \
    X(list_mark, 84, U8, 0, 0) /* the list-file mark of the command line */

struct ArchiverEntry {
    static constexpr size_t size = 85;
    uint8_t* bytes;
    ARCHIVER_ENTRY_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable archiver_entry_table;

// One command list: entries of 81 or 85 bytes, at least COMMAND_LIST_MIN of them when padded.
struct CommandList {
    uint16_t entry_size;
    uint16_t count; // entries stated by the record (the array may hold more, zeroed)
    std::vector<uint8_t> data;
    uint8_t* entry(unsigned i) { return data.data() + size_t(i) * entry_size; }
    const uint8_t* entry(unsigned i) const { return data.data() + size_t(i) * entry_size; }
    unsigned slots() const { return entry_size ? unsigned(data.size() / entry_size) : 0; }
};

// Command lists in file order.
enum CommandListIndex : int {
    CMD_LIST_A,      // 81 bytes, count 1361 bits 0-4
    CMD_LIST_B,      // 85, count 1546
    CMD_LIST_C,      // 85, count 1547
    CMD_LIST_PACK,   // 85, count 1550 (PackCommand)
    CMD_LIST_D,      // 85, count 1366
    CMD_LIST_E,      // 81, count 1548, padded
    CMD_LIST_F,      // 81, count 1549, padded
    CMD_LIST_UNPACK, // 81, count 1551, padded (UnpackCommand)
    CMD_LIST_G,      // 81, count 1367, padded
    CMD_LISTS
};

struct GeneralConfig {
    uint8_t bytes[GENERAL_CONFIG_SIZE];

    // The tables behind the record (their pointer slots in the image stay as read).
    std::vector<MailAccount> accounts;
    std::vector<FtnAddress> akas; // never empty once loaded: one zeroed address stands for none
    std::vector<ZoneAkaEntry> zone_map;
    std::vector<DomainEntry> domains;
    std::vector<DriveMapProfile> drive_maps;
    CommandList lists[CMD_LISTS];

    GENERAL_CONFIG_FIELDS(CF_ACCESSOR)

    // Count bits of a command list in the record.
    unsigned list_count(int list) const;
    void set_list_count(int list, unsigned count);
    const DriveMapProfile* selected_drive_map() const;
};

extern GeneralConfig g_config;
unsigned command_list_entry_size(int list);
bool command_list_padded(int list); // read into at least COMMAND_LIST_MIN entries
extern const ConfigFieldTable general_config_table;
extern const ConfigFieldTable mail_account_table;

// "queue.no" in the queue directory: the next queue number and the run state saved with it.
#define QUEUE_NUMBER_FIELDS(X)                                                                               \
    X(queue_number, 0, U32, 0, 0)                                                                            \
    X(run_state, 4, U8, 0, 0)                                                                                \
    X(saved_run_bits, 5, U8, 0, 0)

struct QueueNumberFile {
    uint8_t bytes[QUEUE_NO_SIZE] = {};
    QUEUE_NUMBER_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable queue_number_table;

// --- Home directory ---
// The directory of the program (argv[0] cut at its last "/"), or "." when it has none. Set once.
void config_set_home_from_program(const char* program_path);
void config_set_home(const char* dir);
bool config_home_known();
// Without a trailing "/".
const char* config_home_dir();
// home + "/" + name into out (size bytes); 0 when it does not fit.
int config_home_path(char* out, size_t size, const char* name);

// --- Paths ---
// Expands a configured path in place: the selected drive-map profile's letter pair, every "\" to
// "/", and <NAME> replaced by the environment variable NAME (an undefined one by nothing; a "<"
// without a later ">" is dropped). The result must fit size bytes with its NUL; when it does not,
// returns 0 and leaves the path unchanged. Returns 1 otherwise.
int expand_path(char* path, size_t size);
// Same with an explicit profile (null: no drive map).
int expand_path_with(char* path, size_t size, const DriveMapProfile* profile);

// Whether the local time falls into a 12-byte quarter-hour mask (all 0 or all 0xFF: always).
int in_quarter_hour_window(const uint8_t* mask);
int in_quarter_hour_window_at(const uint8_t* mask, int hour, int minute);

// Pushes the log's settings from g_config into the log (log_configure): log file 518, mask 1557, CR LF
// 1523 bit 4, standard output 1560 bit 5, trim after every cycle 1345 bit 0, size limit 1340.
void config_apply_log();

// --- Loading ---
// Every fatal start-up condition prints its message on standard error and ends the program with
// CONFIG_EXIT_FATAL. The *_checked forms print the same message and return the exit code instead
// (0 when all is well), for tests and for the configuration program.

// The whole load: general.tav with its tables, directory checks, nodes.tav, queue.no.
void load_configuration(const char* drive_map_name, const char* program_path);
int load_configuration_checked(const char* drive_map_name, const char* program_path);
void free_general_config();
// The general.tav part alone, from a file image: record, accounts and tables, version check. 0 or the
// exit code (message printed).
int parse_general_config(const uint8_t* data, size_t size, GeneralConfig* cfg);
void free_general_tables(GeneralConfig* cfg);

// Check that a configured directory exists (expanding it first). A path that does not end with "/"
// is not checked; with no message an empty path is not checked either.
void check_directory(char* path, const char* message);
int check_directory_checked(char* path, const char* message);

// "queue.no" in the queue directory.
void save_queue_number();
void load_queue_number();
