// The heads of the server files: "server.tav" (which servers run, the ident user id, the binkp
// listener's block) and "ftpserv.tav" (the FTP server's settings). Their readers and the server.tav
// writer share these field lists.
#pragma once

#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : size_t {
    SERVER_HEAD_SIZE = 81,
    BINKP_LISTENER_SIZE = 249, // at offset 81 of server.tav, then the listen-address line
    FTP_SERVER_HEAD_SIZE = 1034,
};

#define SERVER_HEAD_FIELDS(X)                                                                                \
    X(switches, 0, U8, 0, 0)                                                                                 \
    X(ident_on, 0, BITS, 0, 1)                                                                               \
    X(ftp_on, 0, BITS, 1, 1)                                                                                 \
    X(binkp_on, 0, BITS, 2, 1)                                                                               \
    X(mail_servers, 0, BITS, 3, 3) /* POP3, SMTP with delivery, finger: the mail servers' mask */            \
    X(pop3_on, 0, BITS, 3, 1)                                                                                \
    X(smtp_on, 0, BITS, 4, 1)                                                                                \
    X(finger_on, 0, BITS, 5, 1)                                                                              \
    X(ident_user, 1, TEXT, 80, 0)

struct ServerConfig {
    uint8_t bytes[SERVER_HEAD_SIZE] = {};
    SERVER_HEAD_FIELDS(CF_ACCESSOR)
};

#define BINKP_LISTENER_FIELDS(X)                                                                             \
    X(port, 0, U16, 0, 0)                                                                                    \
    X(domain, 2, TEXT, 80, 0) /* presented with the listener's own addresses */                              \
    X(block_size, 82, U16, 0, 0)                                                                             \
    X(timeout_seconds, 84, U8, 0, 0)                                                                         \
    X(history_kind, 85, U8, 0, 0)                                                                            \
    X(history_file, 86, TEXT, 160, 0)                                                                        \
    X(history_trim, 246, U16, 0, 0) /* entries kept by the daily trim, 0 none */                             \
    X(listener_flags, 248, U8, 0, 0)                                                                         \
    X(caller_policy, 248, BITS, 0, 2)                                                                        \
    X(reverse_dns, 248, BITS, 2, 1)

struct BinkpListenerConfig {
    uint8_t bytes[BINKP_LISTENER_SIZE] = {};
    BINKP_LISTENER_FIELDS(CF_ACCESSOR)
};

// The 1034-byte head of "ftpserv.tav"; the listen-address line, the address lines and the directory
// sets follow it.
#define FTP_SERVER_HEAD_FIELDS(X)                                                                            \
    X(revision, 0, U32, 0, 0) /* time of the last save */                                                    \
    X(port, 4, U16, 0, 0)                                                                                    \
    X(dir_set_count, 6, U16, 0, 0)                                                                           \
    X(user_count, 8, U16, 0, 0)                                                                              \
    X(known_limit, 10, U16, 0, 0)                                                                            \
    X(email_limit, 12, U16, 0, 0)                                                                            \
    X(unknown_limit, 14, U16, 0, 0)                                                                          \
    X(failed_logins, 16, U16, 0, 0)                                                                          \
    X(idle_minutes, 18, U16, 0, 0)                                                                           \
    X(greeting_file, 20, TEXT, 250, 0)                                                                       \
    X(welcome_file, 270, TEXT, 250, 0)                                                                       \
    X(name_ring_size, 520, U8, 0, 0)                                                                         \
    X(log_flags, 521, U32, 0, 0)                                                                             \
    X(links_ftn_nodes, 524, BITS, 7, 1) /* log-flag bit 31: a user is linked to an FTN node */               \
    X(transfer_log, 525, TEXT, 250, 0)                                                                       \
    X(ftp_log, 775, TEXT, 250, 0)                                                                            \
    X(viewer_sessions, 1025, U16, 0, 0)                                                                      \
    X(transfer_log_keep_kb, 1027, U16, 0, 0)                                                                 \
    X(ftp_log_keep_kb, 1029, U16, 0, 0)                                                                      \
    X(ip_line_count, 1031, U16, 0, 0)                                                                        \
    X(server_flags, 1033, U8, 0, 0)

struct FtpServerConfig {
    uint8_t bytes[FTP_SERVER_HEAD_SIZE] = {};
    FTP_SERVER_HEAD_FIELDS(CF_ACCESSOR)
};

extern const ConfigFieldTable server_head_table;
extern const ConfigFieldTable binkp_listener_table;
extern const ConfigFieldTable ftp_server_head_table;

// The head of "server.tav" / "ftpserv.tav" in the home directory; 0 (head unchanged) when the file
// cannot be read or is shorter than the head.
int load_server_head(ServerConfig* head);
int load_ftp_server_head(FtpServerConfig* head);

// "server.tav": the head, the binkp listener's block and its listen-address line, with the
// configuration program's defaults (port 24554, block size 4096, time-out 60 s).
void server_config_image(const ServerConfig& head, std::vector<uint8_t>* image);
int save_server_config(const ServerConfig& head);

// "server.tav" whole. A file shorter than the head gives zeros for the rest of it; a block cut short
// after offset 81 is zeroed past its end; without any byte after the head the block has the defaults
// and the line is empty. tail keeps whatever follows the line's NUL, so a rewrite loses nothing.
struct ServerFile {
    ServerConfig head;
    BinkpListenerConfig binkp;
    std::string listen; // local addresses separated by ", "; empty: all
    std::string tail;
    bool head_on_file = false;  // the file exists
    bool binkp_on_file = false; // a byte of the block is on file
};
void binkp_listener_defaults(BinkpListenerConfig* block);
// 1 parsed (also an empty image: nothing on file).
int parse_server_file(const uint8_t* data, size_t size, ServerFile* out);
// 1 read, 0 missing (defaults), -1 refused (not a regular file, too large).
int load_server_file(ServerFile* out);
// The head; then, when the block is on file, the block, the line with its NUL and the tail.
void server_file_image_build(const ServerFile& file, std::vector<uint8_t>* image);
// Replaces the file whole (temporary file and rename); 1 written.
int save_server_file(const ServerFile& file);
// The head written over the file as it is now (block, line and tail kept), or the block and line
// (head and tail kept). 1 written; 0 when the file is refused or cannot be replaced (the old stays).
int save_server_head(const ServerConfig& head);
int save_binkp_listener(const BinkpListenerConfig& block, const std::string& listen);
