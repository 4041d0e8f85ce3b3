// "mailuser.tav": the local mail users. A u32 change stamp, then a chain of MailUser records through
// their next fields; a mailing list (type 3) carries the list record of gateway.tav's lists and its chain
// of members. Also the 17-byte entries of a user's mailbox index "%lx.box". The reader, the writer and
// the default file share these field lists.
#pragma once

#include "core/config/gateway.h"
#include "core/config/identity.h"
#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : size_t {
    MAIL_USER_HEAD_SIZE = 13,
    MAILBOX_INDEX_ENTRY_SIZE = 17,
    MAIL_USER_FILE_MAX = size_t(64) << 20, // far above any real user file; past it the file is damage
};

// User types (flags bits 2-4).
enum : uint8_t {
    MAIL_USER_MAILBOX = 0,
    MAIL_USER_ALIAS = 1,
    MAIL_USER_FORWARD = 2,
    MAIL_USER_LIST = 3,
    MAIL_USER_RELAY = 4,
    MAIL_USER_PROGRAM = 5,
    MAIL_USER_DOMAIN = 6,
    MAIL_USER_REFUSED = 7,
};

#define MAIL_USER_HEAD_FIELDS(X)                                                                             \
    X(next_user, 0, U32, 0, 0)                                                                               \
    X(last_login, 4, U32, 0, 0) /* seconds since 1970; 0 never */                                            \
    X(mailbox_id, 8, U32, 0, 0) /* names the mailbox index "%lx.box" */                                      \
    X(flags, 12, U8, 0, 0)                                                                                   \
    X(login_off, 12, BITS, 0, 1)                                                                             \
    X(held, 12, BITS, 1, 1) /* in memory only: the record is held under the user's lock */                   \
    X(user_type, 12, BITS, 2, 3)                                                                             \
    X(any_client, 12, BITS, 5, 1)    /* type 4: recipients accepted from any client */                       \
    X(subdomains, 12, BITS, 6, 1)    /* type 6: subdomains too */                                            \
    X(refuse_sender, 12, BITS, 7, 1) /* type 7: the pattern refuses senders, not recipients */

struct MailUserHead {
    uint8_t bytes[MAIL_USER_HEAD_SIZE] = {};
    MAIL_USER_HEAD_FIELDS(CF_ACCESSOR)
};

#define MAILBOX_INDEX_FIELDS(X)                                                                              \
    X(entry_flags, 0, U8, 0, 0)                                                                              \
    X(deleted, 0, BITS, 0, 1)                                                                                \
    X(storage_kind, 0, BITS, 1, 3)                                                                           \
    X(unread, 0, BITS, 4, 1)                                                                                 \
    X(size, 1, U32, 0, 0)         /* as a POP3 client receives it: line ends count two bytes */              \
    X(position, 5, U32, 0, 0)     /* kind 3: the offset in the mailbox file, else the message number */     \
    X(stored, 9, U32, 0, 0)       /* seconds since 1970 */                                                   \
    X(message_number, 13, U32, 0, 0)

struct MailboxIndexEntry {
    uint8_t bytes[MAILBOX_INDEX_ENTRY_SIZE] = {};
    MAILBOX_INDEX_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable mail_user_head_table;
extern const ConfigFieldTable mailbox_index_table;

// One user as on file. The type data: types 0 and 6 keep days, quota, data1 the password and data2 the
// plan file (0) or the domain (6); types 1, 2, 4 and 5 data1 (target, forwarding address, host, command
// line); type 3 the list; type 7 nothing.
struct MailUserText {
    MailUserHead head;
    std::string name, second;
    uint16_t keep_days = 0;
    uint32_t quota_kb = 0;
    std::string data1, data2;
    std::unique_ptr<MailingList> list;
    uint32_t offset = 0; // of the head on file, as read or as last written
};

struct MailUserFile {
    uint32_t stamp = 0;
    std::vector<MailUserText> users;
    // The chain or a list's members pointed outside the file, back at a record already read, or held more
    // than the limit: what was read before stays.
    bool damaged = false;
    bool over_limit = false; // more users on file than the limit asked for
};

// Parses an image: the chain from offset 4, at most limit users; members by their chain. Every offset
// must lie inside the file and none may be visited twice, so a damaged file neither loops nor reads past
// its end. 0 when not even the stamp is there.
int parse_mail_users(const uint8_t* data, size_t size, size_t limit, MailUserFile* out);
// The one user whose head lies at offset (its list with its members); 0 when it does not hold together.
int parse_mail_user_at(const uint8_t* data, size_t size, uint32_t offset, MailUserText* out);
// "mailuser.tav" of the home directory. 1 read, 0 missing, -1 refused.
int load_mail_users_file(size_t limit, MailUserFile* out);

// The writer: the stamp, the users in array order linked by their next fields, each list's members linked
// from its first-member field (member counts from the arrays). The offsets in the array are set to where
// the records went.
void mail_users_image_build(MailUserFile* file, std::vector<uint8_t>* image);
// Written 0600 (passwords are kept clear: APOP and CRAM-MD5 need them). Nothing is written for no users.
int save_mail_users_file(MailUserFile* file);

// "mailuser.tav" read under the OFD lock that tavw's in-place writes take; identity of the file read.
// 1 read, 0 missing, -1 refused.
int load_mail_users_locked(size_t limit, MailUserFile* out, ConfigFileIdentity* identity);
// "mail.tav" and "mailuser.tav" written as a pair: both temporary files, then both renamed, while the
// old "mailuser.tav" stays locked (both 0600; no users: "mailuser.tav" is left as it is). With carry,
// the POP3 log-in time of every user that the file on disk holds (same name and mailbox id) is taken
// from it when the file is no longer the one loaded. 1 when both are in place.
struct MailServerConfig;
int save_mail_server_pair(const MailServerConfig& cfg, MailUserFile* file, const ConfigFileIdentity& loaded,
                          bool carry);

// The user a new file gets: "postmaster", type 0, full name "Mail administrator", the given password
// (a setting; no password is built in). Without one, the log-in is switched off until one is set.
void mail_user_postmaster(MailUserText* user, const char* password);
// The mailbox id the configuration program gives a new user: CRC-32 of the name, start 0xFFFFFFFF.
uint32_t mail_user_mailbox_id(const char* name);

// The mailbox index image of entries, and its parse: whole entries only; torn, when given, is set when
// the image ends inside an entry (that part is not read).
void mailbox_index_image_build(const std::vector<MailboxIndexEntry>& entries, std::vector<uint8_t>* image);
size_t parse_mailbox_index(const uint8_t* data, size_t size, std::vector<MailboxIndexEntry>* out,
                           bool* torn = nullptr);
