// The FTP server's users and directory sets: the records of "ftpuser.tav" (users, then each user's
// directory entries) and the tail of "ftpserv.tav" (listen-address line, address lines, directory-set
// headers, mounts). Readers and writers share these field lists; the writers serve the configuration
// program and the tests.
#pragma once

#include "core/record/record.h"
#include "core/config/identity.h"
#include "core/config/servers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : size_t {
    FTP_USER_RECORD_SIZE = 374,
    FTP_DIR_ENTRY_SIZE = 251,
    FTP_DIR_SET_SIZE = 32,
};

// User classes (flag bits 0-1).
enum : uint8_t {
    FTP_CLASS_DIGEST = 0,     // password kept as its MD5 digest
    FTP_CLASS_ENCIPHERED = 1, // password kept scrambled (old files only)
    FTP_CLASS_EMAIL = 2,      // any argument holding "@"
    FTP_CLASS_OPEN = 3,       // no password
};

// Rights of a directory entry.
enum : uint8_t {
    FTP_RIGHT_READ = 0x01,
    FTP_RIGHT_WRITE = 0x02,
    FTP_RIGHT_ENTER = 0x04,
    FTP_RIGHT_LIST = 0x08,
    FTP_RIGHT_DELETE = 0x10,
    FTP_RIGHT_RMDIR = 0x40,
    FTP_RIGHT_PATTERN = 0x80, // the path is a wildcard pattern
};

#define FTP_USER_FIELDS(X)                                                                                   \
    X(name, 0, TEXT, 40, 0)                                                                                  \
    X(password, 40, BYTES, 40, 0) /* class 0: MD5 digest; class 1: the scrambled password */                 \
    X(home, 80, TEXT, 250, 0)     /* a virtual path */                                                       \
    X(flags, 330, U8, 0, 0)                                                                                  \
    X(user_class, 330, BITS, 0, 2)                                                                           \
    X(may_delete, 330, BITS, 2, 1)                                                                           \
    X(node_linked, 330, BITS, 3, 1)                                                                          \
    X(no_fallback, 330, BITS, 4, 1)                                                                          \
    X(disabled, 330, BITS, 5, 1)                                                                             \
    X(limit_ends_transfers, 330, BITS, 6, 1)                                                                 \
    X(full_access, 330, BITS, 7, 1)                                                                          \
    X(user_number, 331, U16, 0, 0)                                                                           \
    X(dir_set, 333, U16, 0, 0)                                                                               \
    X(node_id, 335, U32, 0, 0)                                                                               \
    X(entry_count, 339, U16, 0, 0)                                                                           \
    X(days_left, 341, U16, 0, 0) /* 0: no expiry */                                                          \
    X(files_up, 343, U32, 0, 0)                                                                              \
    X(files_down, 347, U32, 0, 0)                                                                            \
    X(kb_up, 351, U32, 0, 0)                                                                                 \
    X(kb_down, 355, U32, 0, 0)                                                                               \
    X(file_ratio_up, 359, U16, 0, 0)                                                                         \
    X(file_ratio_down, 361, U16, 0, 0)                                                                       \
    X(byte_ratio_up, 363, U16, 0, 0)                                                                         \
    X(byte_ratio_down, 365, U16, 0, 0)                                                                       \
    X(max_sessions, 367, U8, 0, 0)                                                                           \
    X(session_minutes, 368, U16, 0, 0)                                                                       \
    X(upload_rate, 370, U16, 0, 0) /* units of 128 bytes per second */                                       \
    X(download_rate, 372, U16, 0, 0)

struct FtpUserRecord {
    uint8_t bytes[FTP_USER_RECORD_SIZE] = {};
    FTP_USER_FIELDS(CF_ACCESSOR)
};

#define FTP_DIR_ENTRY_FIELDS(X)                                                                              \
    X(path, 0, TEXT, 250, 0) /* a virtual directory prefix, or a pattern with FTP_RIGHT_PATTERN */           \
    X(rights, 250, U8, 0, 0)

struct FtpDirEntry {
    uint8_t bytes[FTP_DIR_ENTRY_SIZE] = {};
    FTP_DIR_ENTRY_FIELDS(CF_ACCESSOR)
};

#define FTP_DIR_SET_FIELDS(X)                                                                                \
    X(changed, 0, U32, 0, 0) /* last change, seconds since 1970: the date of virtual directories */          \
    X(name, 4, TEXT, 20, 0)                                                                                  \
    X(set_number, 24, U16, 0, 0)                                                                             \
    X(mount_count, 26, U16, 0, 0)                                                                            \
    X(reserved, 28, U32, 0, 0)

struct FtpDirSetRecord {
    uint8_t bytes[FTP_DIR_SET_SIZE] = {};
    FTP_DIR_SET_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable ftp_user_table;
extern const ConfigFieldTable ftp_dir_entry_table;
extern const ConfigFieldTable ftp_dir_set_table;

// The text the class-1 key is made from (the user's name, then the first characters of this); the
// configuration program makes class-1 passwords with the same text.
extern const char ftp_class1_key_text[];
// The class-1 key of a user: the name followed by the first min(30, 49 - length of the name)
// characters of the text above.
std::string ftp_class1_key(const char* name);

// One mount as written: the real path, then the virtual path it is shown as.
struct FtpMountText {
    std::string real;
    std::string virt;
};
struct FtpDirSetText {
    FtpDirSetRecord head;
    std::vector<FtpMountText> mounts;
};

// "ftpserv.tav" whole: the head, then its strings and directory sets in file order.
struct FtpServerFile {
    FtpServerConfig head;
    std::string bind_line;
    std::vector<std::string> ip_lines;
    std::vector<FtpDirSetText> sets;
};

// Parses an image; the counts are those of the head. 0 when the image does not hold together.
int parse_ftp_server_file(const uint8_t* data, size_t size, FtpServerFile* out);
// The counts of the head are taken from the arrays.
void ftp_server_image_build(const FtpServerFile& file, std::vector<uint8_t>* image);

// A user with its directory entries, as the configuration program keeps it.
struct FtpUserText {
    FtpUserRecord record;
    std::vector<FtpDirEntry> entries;
};
// "ftpuser.tav": the records, then each record's entries; every entry count is set from its array.
void ftp_users_image_build(const std::vector<FtpUserText>& users, std::vector<uint8_t>* image);
// Parses an image of count users (the head's count): as many records as the image holds, then the
// entries of each as far as the image holds them. 0 when it holds fewer records or entries than counted
// (what it does hold is in users).
int parse_ftp_users(const uint8_t* data, size_t size, unsigned count, std::vector<FtpUserText>* users);

// Which "ftpuser.tav" was read: tavw writes its users' counters into the file in place, under an OFD
// lock over the records, and a replaced file is another inode.
using FtpUsersIdentity = ConfigFileIdentity;
// "ftpserv.tav" of the home directory: 1 read (0 when it does not hold together: what it holds is in
// out), -1 missing or refused (out has the head's defaults).
int load_ftp_server_file(FtpServerFile* out);
void ftp_server_defaults(FtpServerConfig* head);
// "ftpuser.tav" read under the lock. 1 read; 0 missing (no users); -1 refused or short of its count
// (what it holds is in users).
int load_ftp_users_file(unsigned count, std::vector<FtpUserText>* users, FtpUsersIdentity* identity);
// The identity of "ftpuser.tav" now.
FtpUsersIdentity ftp_users_identity();
// Writes "ftpserv.tav" and "ftpuser.tav" of the home directory as a pair: both temporary files first,
// then both renamed (no users: "ftpuser.tav" is removed), while holding the lock over the old
// "ftpuser.tav". The user count of the head comes from the list; "ftpuser.tav" is 0600. With carry,
// the four transfer counters of every user that the file on disk holds (same name and number) are
// taken from it when the file is no longer the one loaded. 1 when both are in place.
int save_ftp_server_pair(FtpServerFile* server, std::vector<FtpUserText>* users, const FtpUsersIdentity& loaded,
                         bool carry);
// The same without a loaded file to compare (tests and homes made from nothing).
int save_ftp_server_files(FtpServerFile* server, const std::vector<FtpUserText>& users);
