// "mail.tav": the settings of the local mail servers. Four records (finger, POP3, the mailbox store,
// SMTP with its delivery service), then the listen-address line, the retry schedule and three text
// lists. The reader, the writer and the defaults of a new file share these field lists.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : size_t {
    FINGER_SETTINGS_SIZE = 8,
    POP3_SETTINGS_SIZE = 310,
    MAIL_STORE_SIZE = 1603,
    SMTP_SETTINGS_SIZE = 978,
    MAIL_RECORDS_SIZE = 2899, // the four records; the listen-address line starts here
};

// Relay permission (SMTP flags bits 0-1).
enum : uint8_t {
    RELAY_NOBODY = 0,
    RELAY_MATCHING = 1,  // clients that match a relay-permission pattern
    RELAY_UNMATCHED = 2, // clients that match none
    RELAY_EVERYBODY = 3, // an open relay; only a hand-made file holds it
};

#define FINGER_SETTINGS_FIELDS(X)                                                                            \
    X(stamp, 0, U32, 0, 0)                                                                                   \
    X(port, 4, U16, 0, 0)                                                                                    \
    X(reply_options, 6, U16, 0, 0) /* bits 0-4 */

struct FingerSettings {
    uint8_t bytes[FINGER_SETTINGS_SIZE] = {};
    FINGER_SETTINGS_FIELDS(CF_ACCESSOR)
};

#define POP3_SETTINGS_FIELDS(X)                                                                              \
    X(stamp, 0, U32, 0, 0)                                                                                   \
    X(port, 4, U16, 0, 0)                                                                                    \
    X(idle_minutes, 6, U16, 0, 0)                                                                            \
    X(max_sessions, 8, U16, 0, 0)                                                                            \
    X(user_count, 10, U16, 0, 0) /* the user index is loaded for at most this many */                        \
    X(log_mask, 12, U16, 0, 0)   /* bits 8-14 the log levels */                                              \
    X(log_password_as_x, 13, BITS, 7, 1)                                                                     \
    X(log_file, 14, TEXT, 256, 0)                                                                            \
    X(log_trim_kb, 270, U16, 0, 0)                                                                           \
    X(options, 272, U8, 0, 0)                                                                                \
    X(reverse_lookup, 272, BITS, 0, 1)                                                                       \
    X(log_crlf, 272, BITS, 1, 1)                                                                             \
    X(reserved, 273, BYTES, 37, 0)

struct Pop3ServerSettings {
    uint8_t bytes[POP3_SETTINGS_SIZE] = {};
    POP3_SETTINGS_FIELDS(CF_ACCESSOR)
};

#define MAIL_STORE_FIELDS(X)                                                                                 \
    X(stamp, 0, U32, 0, 0)                                                                                   \
    X(index_dir, 4, TEXT, 256, 0)    /* the users' "%lx.box" */                                              \
    X(user_dir, 260, TEXT, 256, 0)   /* storage kind 0: per-user message directories */                      \
    X(uucp_spool, 516, TEXT, 256, 0) /* storage kind 1 */                                                    \
    X(numbered_dir, 772, TEXT, 256, 0) /* storage kind 2 */                                                  \
    X(ka9q_outgoing, 1028, TEXT, 256, 0)                                                                     \
    X(mailbox_dir, 1284, TEXT, 256, 0) /* storage kind 3 */                                                  \
    X(numbered_next, 1540, U32, 0, 0)  /* running numbers of kinds 2, 0 and 1 */                             \
    X(user_next, 1544, U32, 0, 0)                                                                            \
    X(uucp_next, 1548, U32, 0, 0)                                                                            \
    X(uucp_scheme, 1552, U8, 0, 0)                                                                           \
    X(uucp_system, 1553, TEXT, 50, 0)

struct MailStoreSettings {
    uint8_t bytes[MAIL_STORE_SIZE] = {};
    MAIL_STORE_FIELDS(CF_ACCESSOR)
};

// The four list slots hold pointers in the original's memory; on file their bytes mean nothing and are
// kept as read.
#define SMTP_SETTINGS_FIELDS(X)                                                                              \
    X(stamp, 0, U32, 0, 0)                                                                                   \
    X(port, 4, U16, 0, 0)                                                                                    \
    X(idle_minutes, 6, U16, 0, 0)                                                                            \
    X(max_sessions, 8, U16, 0, 0)                                                                            \
    X(user_count, 10, U16, 0, 0)                                                                             \
    X(flags, 12, U8, 0, 0)                                                                                   \
    X(relay_permission, 12, BITS, 0, 2)                                                                      \
    X(smart_host_only, 12, BITS, 2, 1) /* no MX look-ups: all remote mail to the smart host */              \
    X(storage_kind, 12, BITS, 3, 3)                                                                          \
    X(listserv_flag, 12, BITS, 6, 1)                                                                         \
    X(check_sender_domain, 12, BITS, 7, 1) /* the sender's domain is looked up in DNS */                     \
    X(spool_dir, 13, TEXT, 256, 0)                                                                           \
    X(smart_host, 269, TEXT, 256, 0)                                                                         \
    X(local_domain_count, 525, U16, 0, 0)                                                                    \
    X(local_domain_slot, 527, U32, 0, 0)                                                                     \
    X(dns_server_count, 531, U16, 0, 0)                                                                      \
    X(dns_server_slot, 533, U32, 0, 0)                                                                       \
    X(relay_pattern_count, 537, U16, 0, 0)                                                                   \
    X(relay_pattern_slot, 539, U32, 0, 0)                                                                    \
    X(listserv_name, 543, TEXT, 80, 0)                                                                       \
    X(log_mask, 623, U16, 0, 0)                                                                              \
    X(log_file, 625, TEXT, 256, 0)                                                                           \
    X(delivery_threads_less_one, 881, U8, 0, 0)                                                              \
    X(log_trim_kb, 882, U16, 0, 0)                                                                           \
    X(reserved, 884, BYTES, 37, 0)                                                                           \
    X(retry_count, 921, U16, 0, 0)                                                                           \
    X(host_skip_minutes, 923, U16, 0, 0)                                                                     \
    X(retry_slot, 925, U32, 0, 0)                                                                            \
    X(timeout_mail, 929, U16, 0, 0) /* reply time-outs, seconds */                                           \
    X(timeout_rcpt, 931, U16, 0, 0)                                                                          \
    X(timeout_data, 933, U16, 0, 0)                                                                          \
    X(timeout_end, 935, U16, 0, 0)                                                                           \
    X(options, 937, U8, 0, 0)                                                                                \
    X(dnsbl_check, 937, BITS, 0, 1)                                                                          \
    X(answer_vrfy, 937, BITS, 1, 1)                                                                          \
    X(answer_expn, 937, BITS, 2, 1)                                                                          \
    X(reverse_lookup, 937, BITS, 3, 1)                                                                       \
    X(relay_needs_auth, 937, BITS, 4, 1)                                                                     \
    X(auth_needs_relay_permission, 937, BITS, 5, 1) /* authenticated clients still need the permission */    \
    X(log_crlf, 937, BITS, 6, 1)                                                                             \
    X(dnsbl_zone, 938, TEXT, 40, 0)

struct SmtpServerSettings {
    uint8_t bytes[SMTP_SETTINGS_SIZE] = {};
    SMTP_SETTINGS_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable finger_settings_table;
extern const ConfigFieldTable pop3_settings_table;
extern const ConfigFieldTable mail_store_table;
extern const ConfigFieldTable smtp_settings_table;

// "mail.tav" whole. records_on_file counts the records the file held (a file saved by the finger editor
// alone holds one); the others have their defaults.
struct MailServerConfig {
    FingerSettings finger;
    Pop3ServerSettings pop3;
    MailStoreSettings store;
    SmtpServerSettings smtp;
    std::string listen; // local IPv4 addresses separated by ", "; empty: all
    std::vector<uint16_t> retry_minutes;
    std::vector<std::string> relay_patterns, local_domains, dns_servers;
    int records_on_file = 4;
    bool tail_damaged = false; // the counts after the records pointed past the file: lists dropped
};

// The retry schedule of a new file: 24 entries, 7120 minutes in all.
extern const uint16_t default_retry_minutes[24];

// The defaults of the configuration program, every stamp set to stamp. The blocking-list zone is empty
// (the check is off by default and no public list is named).
void finger_settings_defaults(FingerSettings* r, uint32_t stamp);
void pop3_settings_defaults(Pop3ServerSettings* r, uint32_t stamp);
void mail_store_defaults(MailStoreSettings* r, uint32_t stamp);
void smtp_settings_defaults(SmtpServerSettings* r, uint32_t stamp);
void mail_server_defaults(MailServerConfig* cfg, uint32_t stamp);

// Parses an image. A file shorter than a record gives that record and the ones after it their defaults
// (stamp 0, so that a later file's stamp counts as a change); counts after the records that point past
// the end leave the lists empty and the default schedule (tail_damaged). Texts end with a NUL or a line
// end. 0 only for an empty image.
int parse_mail_server_config(const uint8_t* data, size_t size, MailServerConfig* out);
// 1 read, 0 missing or empty, -1 refused (not a regular file, too large).
int load_mail_server_config(MailServerConfig* out);
// The writer's image: the four records (the counts of the lists and the schedule, and the user count
// of the POP3 and SMTP records, set from the arrays and user_count), the listen line, the schedule and
// the lists in the order relay patterns, local domains, DNS servers; every text with its NUL.
void mail_server_image_build(const MailServerConfig& cfg, uint16_t user_count, std::vector<uint8_t>* image);
int save_mail_server_config(const MailServerConfig& cfg, uint16_t user_count);
