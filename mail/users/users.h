// The local mail servers' shared state: the settings of "mail.tav" as the controller last put them in
// place, and the index of the local mail users of "mailuser.tav" with one lock per user, the
// classification of recipient addresses, the users' full records and their mailbox indexes.
#pragma once

#include "core/config/mailserver.h"
#include "core/config/mailusers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct BufferedFile;

// ---- Settings ----
// Each server reads its settings as an immutable snapshot; the controller swaps a snapshot only while
// the server that reads it is paused or stopped, so a reader keeps one for as long as it runs.
struct FingerSnapshot {
    FingerSettings record;
    std::string listen;
};
struct Pop3Snapshot {
    Pop3ServerSettings record;
    std::string listen;
};
struct SmtpSnapshot {
    SmtpServerSettings record;
    std::string listen;
    std::vector<uint16_t> retry_minutes;
    std::vector<std::string> relay_patterns, local_domains, dns_servers;
    unsigned delivery_threads = 1; // the record's field plus one
};

// Null while the server's settings are not loaded.
std::shared_ptr<const FingerSnapshot> mail_finger_settings();
std::shared_ptr<const Pop3Snapshot> mail_pop3_settings();
std::shared_ptr<const SmtpSnapshot> mail_smtp_settings();
std::shared_ptr<const MailStoreSettings> mail_store_settings();
// The listen addresses in force before the last reading; the listeners compare it with their own.
std::string mail_previous_listen();
// The DNS servers for MX look-ups (empty when the SMTP settings are not loaded).
std::vector<std::string> mail_dns_servers();

// The controller's side.
void mail_settings_put_finger(std::shared_ptr<const FingerSnapshot> s);
void mail_settings_put_pop3(std::shared_ptr<const Pop3Snapshot> s);
void mail_settings_put_smtp(std::shared_ptr<const SmtpSnapshot> s);
void mail_settings_put_store(std::shared_ptr<const MailStoreSettings> s);
void mail_settings_put_previous_listen(const std::string& listen);

// ---- User index ----
// Address classes of resolve_local_address.
enum : int {
    MAIL_CLASS_NOT_LOCAL = 0,
    MAIL_CLASS_USER = 1,     // a user of type 0, 3 or 5
    MAIL_CLASS_NO_USER = 2,  // a local domain without such a user
    MAIL_CLASS_LISTSERV = 3, // the list server's own name
    MAIL_CLASS_RELAY = 4,    // a relay pattern without its any-client bit
    MAIL_CLASS_RELAY_ANY = 5,
    MAIL_CLASS_FORWARD = 6,
    MAIL_CLASS_DOMAIN = 7,
};

// Open modes of open_mail_user.
enum : int { MAIL_USER_READ = 0, MAIL_USER_LOCK = 1, MAIL_USER_POP3 = 2 };

enum : uint8_t {
    INDEX_SUBDOMAINS = 0x01,  // type 6: subdomains too
    INDEX_POP3_OPEN = 0x02,   // last opened for a POP3 session: the release writes the head back
};

struct MailUserIndexEntry {
    std::string name;
    std::string text;        // type 1 the target; type 3 the description; type 6 the domain in lower case
    bool shown = false;      // type 3: the description is shown in the list of lists
    bool option = false;     // type 4 the any-client bit; type 7 the refuse-sender bit
    std::atomic<uint8_t> options{0}; // INDEX_*
    uint32_t offset = 0;     // of the record in "mailuser.tav"
    uint8_t type = 0;
    std::recursive_timed_mutex lock; // the user's own lock, held from a locking open to the release
};

// A user's full record, open from open_mail_user until release_mail_user.
struct MailUserRecord {
    MailUserText user;
    std::shared_ptr<MailUserIndexEntry> entry;
    int index = -1;            // in the index it was opened from
    bool pop3_session = false; // opened with mode 2: the release writes the log-in time back
};

// Builds the index for at most limit users unless one is loaded; the number of users in it.
int load_mail_users(size_t limit);
// Drops the index (open records keep their entries); the number of entries dropped.
int free_mail_users();
bool mail_users_loaded();
int mail_user_count();
// Entry i, for the callers that walk the index; null past its end.
std::shared_ptr<MailUserIndexEntry> mail_user_entry(int i);

int resolve_local_address(const char* address, int* index = nullptr);
// Null when there is no such user, its lock stays taken by another thread after the tries, or the file
// cannot be read.
MailUserRecord* open_mail_user(const char* name, int mode);
// The same for the index's entry i (users of one name are told apart by their place).
MailUserRecord* open_mail_user_at(int index, int mode);
// Reads entry i's record; the lock (mode not 0) must be held by the caller already.
MailUserRecord* read_mail_user_record(int index, int mode);
void release_mail_user(MailUserRecord* record);
// The user's "%lx.box": the number of entries, 0 when there is none, -1 when it cannot be read.
int read_mailbox_index(const MailUserRecord* record, std::vector<MailboxIndexEntry>* out);
// "%s: %s\n" for every list whose description is shown.
void list_descriptions(BufferedFile* file);
int match_refused_address(const char* address, int as_sender);

// The waits of a locking open: three tries, this many milliseconds apart (2000; tests shorten it).
void mail_users_set_lock_wait(int ms);
