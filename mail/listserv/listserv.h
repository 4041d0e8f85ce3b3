// The list server: command requests to the list server's address, postings to a list's own address,
// the members of a list on file, the daily re-confirmation and the digests. It keeps no state between
// calls; what differs between local lists ("mailuser.tav") and gateway lists ("gateway.tav") comes in
// through the callbacks, the spool directory and the address suffix. Every message it writes is a
// spool pair "%lx.msg" / "%lx.dlv" in the spool directory, its text in SMTP form (spool_text.h).
#pragma once

#include "mail/listserv/spool_text.h"

#include <cstdint>
#include <ctime>
#include <string>

struct BufferedFile;
struct MailingList;
struct MailingListMember;

// Member flags (byte 24 of a member entry).
enum : uint8_t {
    MEMBER_MAY_POST = 0x01,
    MEMBER_RECEIVES = 0x02,
    MEMBER_REQUESTS = 0x1C, // confirmation requests sent and not answered, 0-7
    MEMBER_REQUESTS_SHIFT = 2,
    MEMBER_NO_OWN_COPY = 0x20,
    MEMBER_DIGEST = 0x40,
};

// The list's first option byte (52) and second option byte (53).
enum : uint8_t {
    LIST_NON_MEMBERS_POST = 0x01,
    LIST_HIDDEN = 0x02,
    LIST_SET_REPLY_TO = 0x04,
    LIST_SET_SENDER = 0x08,
    LIST_SET_FROM = 0x10,
    LIST_ACCEPTS_POSTINGS = 0x20,
    LIST_NEW_MAY_POST = 0x40,
    LIST_NEW_RECEIVE = 0x80,
    LIST2_OPEN_SUBSCRIPTION = 0x01,
    LIST2_REMOVE_UNCONFIRMED = 0x02,
    LIST2_POSTER_BY_ENVELOPE = 0x04,
    LIST2_POSTER_BY_FROM = 0x08,
    LIST2_ADMIN_COMMANDS = 0x10,
    LIST2_NEW_DIGEST = 0x20,
};

// The list's texts (lines of the list record); its name and description are those of its gateway
// entry or its mail user.
enum : int {
    LIST_TEXT_ERRORS = 0,
    LIST_TEXT_OWNER = 1,
    LIST_TEXT_MODERATOR = 2,
    LIST_TEXT_WELCOME = 3,
    LIST_TEXT_ARCHIVE = 4,
    LIST_TEXT_PROLOGUE = 5,
    LIST_TEXT_EPILOGUE = 6,
};

enum : uint32_t {
    LISTSERV_CODE_SECONDS = 172800, // a confirmation code's life
    LISTSERV_LINE_MAX = 4095,       // of a request line; the rest of a longer line is cut off
};

// Flags of listserv_distribute_post.
enum : uint32_t {
    LISTSERV_DIGEST_SENDING = 0x01,
    LISTSERV_POST_SMTP_FORM = 0x02, // the posting is a stored SMTP spool text (already stuffed)
};

using ListPrintCallback = void (*)(BufferedFile* reply);
using ListLogCallback = void (*)(uint32_t level, const char* format, ...);
using ListFindCallback = MailingList* (*)(const char* name);
using ListReleaseCallback = void (*)(MailingList* list);

// The next line of a file without its line end (LF, CR LF), at most max characters kept (the rest of a
// longer line is read and dropped). False at the end of the file.
bool listserv_read_line(BufferedFile* f, std::string* line, size_t max);

// The list's name and description, and its address (name and suffix).
const std::string& listserv_list_name(const MailingList* list);
const std::string& listserv_list_description(const MailingList* list);
std::string listserv_list_address(const MailingList* list, const char* domain);

// One request. request is read from its start; sender may be null (no envelope sender known);
// help_flag sends the help text when the request held no command; extra goes to every call of queue
// (the gateway hands its list-server entry). Requests that are themselves automatic (Auto-Submitted,
// Precedence bulk, list or junk, a mailer-daemon, this server's own replies, mail of a list) get no
// reply.
void listserv_process_commands(const char* sender, BufferedFile* request, const char* server_name,
                               const char* domain, const char* spool_dir, uint32_t log_level, int help_flag,
                               SpoolQueueCallback queue, SpoolIdCallback next_id, ListPrintCallback print,
                               ListLogCallback log, ListFindCallback find, ListReleaseCallback release,
                               void* extra);

// Mode 0 removes, 1 appends, 2 rewrites the member's entry in the list's file ("gateway.tav" for a
// list of a gateway entry, else "mailuser.tav" in the home directory), under a lock on that file.
// The member array in memory stays as it is (callers walk it); the chain and the count on file reflect
// every change. 1 when written; 2 when an append finds the address in the chain already (nothing is
// added); 0 on failure.
int listserv_update_member(MailingList* list, MailingListMember* member, int mode);

// The re-confirmation request to a member (a new code when none is pending, else the old one with a
// later expiry; the count of unanswered requests raised): the spool id, 0 when nothing could be sent.
// The caller rewrites the member (mode 2).
uint32_t listserv_send_confirm_request(MailingList* list, MailingListMember* member, const char* spool_dir,
                                       const char* server_name, const char* domain, SpoolIdCallback next_id,
                                       SpoolQueueCallback queue);
// The notice to a member who did not re-confirm (and to the owner): the spool id, 0 on failure.
uint32_t listserv_send_member_notice(MailingList* list, MailingListMember* member, const char* spool_dir,
                                     const char* server_name, const char* domain, SpoolIdCallback next_id,
                                     SpoolQueueCallback queue);
// The daily pass over one list's members (a list with a re-confirmation interval): requests, reminders,
// notices, then removal or cleared flags. now is the time of the pass.
void listserv_daily_members(MailingList* list, const char* spool_dir, const char* server_name,
                            const char* domain, SpoolIdCallback next_id, SpoolQueueCallback queue, time_t now);
// A self-subscription that waits for its confirmation: never confirmed, a code out, neither posting nor
// receiving.
bool listserv_member_pending(const MailingListMember& member);
// Whether today (local time) is a digest day of the list.
bool listserv_digest_due(const MailingList* list, const struct tm& today);

// Starts a message of the list server to recipient: the text "%lx.msg" with the date lines and the
// header. The id (the open text in *file), 0 on failure.
uint32_t listserv_begin_message(const char* recipient, BufferedFile** file, const char* subject,
                                const char* spool_dir, const char* sender_name, const char* domain,
                                SpoolIdCallback next_id);
// Closes the text, writes the envelope (sender name and suffix, recipient) and queues the pair. An empty
// sender_name gives an empty envelope sender. 1 when queued.
int spool_write_envelope(const char* recipient, MailingList* list, BufferedFile* text, uint32_t id,
                         const char* spool_dir, const char* sender_name, const char* domain,
                         SpoolQueueCallback queue, void* extra = nullptr);

// A posting to a list. 0 distributed (or dropped, or passed to the error address), 1 a delivery report
// to a list without error address, 2 rejected or sent to the moderator.
int listserv_distribute_post(const char* sender, MailingList* list, BufferedFile* posting, const char* spool_dir,
                             const char* domain, SpoolIdCallback next_id, SpoolQueueCallback queue, void* extra,
                             uint32_t flags);
// The collected digest to the digest members. 0 sent, 1 nothing collected, 2 no message could be made.
int listserv_send_digest(MailingList* list, const char* spool_dir, const char* domain, SpoolIdCallback next_id,
                         SpoolQueueCallback queue);
// The digest files' name part: the CRC-32 of the list name, in hexadecimal.
std::string listserv_digest_base(const MailingList* list, const char* spool_dir);
