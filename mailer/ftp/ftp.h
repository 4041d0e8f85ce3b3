// FTP client (RFC 959) under the FTP transport: one control connection per FtpConnection, data
// connections per transfer in active (PORT) or passive (PASV) mode, restart offsets for resumed
// fetches. Every operation gives 0, a small positive partial answer, or a negative FTP_* code.
#pragma once

#include "core/record/record.h"
#include "core/net/socket.h"

#include <cstdint>
#include <ctime>
#include <string>

struct BufferedFile;

// Result codes of the client.
enum {
    FTP_OK = 0,
    FTP_PARTIAL = 1,           // password wanted, log-in refused, type refused, no such files, REST accepted
    FTP_ACCOUNT = 2,           // account wanted
    FTP_NO_CONTROL = -1,       // no control connection, or connecting failed
    FTP_CONNECTION = -2,       // sending or reading on the control connection failed
    FTP_DATA = -3,             // no data connection, or a data send failed
    FTP_LOCAL_WRITE = -4,      // writing a fetched block failed, or 552
    FTP_REFUSED = -5,          // 450, 530, 532, 550
    FTP_TRANSFER = -6,         // the transfer failed
    FTP_NAME_REFUSED = -7,     // 553
    FTP_UNEXPECTED = -8,       // SIZE or MDTM not 213, PASV 502
    FTP_LOGIN_REFUSED = -255,  // USER or PASS refused
    FTP_OTHER_REPLY = -256,    // a reply not expected for the command
    FTP_NOT_RECOGNISED = -257, // 500-502
};

enum : uint8_t { FTP_MODE_ACTIVE = 0x40 };
// Upload flags.
enum : uint8_t {
    FTP_UPLOAD_ALLO = 0x01,     // send ALLO before uploads
    FTP_UPLOAD_STOU = 0x02,     // STOU for uploads that ask for unique names
    FTP_UPLOAD_SWITCHED = 0x04, // the one-time switch between active and passive is spent
};

// How the client reaches the network: sockets in the program, a scripted fake in tests.
struct FtpNetOps {
    // The control connection to the first host of the ", " list that answers (port 21 unless a host
    // gives ":port"); null when none could be reached.
    NetConnection* (*connect)(const char* hosts, void* window);
    // A data connection to address:port (both network order); null when it cannot be made.
    NetConnection* (*connect_data)(uint32_t address, uint16_t port, void* window);
    // A listener on a free port of the control connection's local address: its handle (>= 0), the
    // address and port (network order); -1 on failure.
    int (*listen)(NetConnection* control, uint32_t* address, uint16_t* port);
    // The connection the server opened to the listener (which is closed then), or null.
    NetConnection* (*accept)(int* listener, void* window);
    void (*close_listener)(int* listener);
    // The address (network order) the control connection leads to; 0 when unknown.
    uint32_t (*peer_address)(NetConnection* control);
};
extern const FtpNetOps ftp_socket_ops;

// Settings of the client that come from the general configuration.
struct FtpOptions {
    bool passive = false;          // passive data connections from the log-in on
    bool hide_login = false;       // the USER argument is masked in the log
    uint32_t reply_timeout = 6000; // hundredths of a second (extra idle seconds + 60)
    uint32_t data_timeout = 6000;  // idle time-out of data connections, hundredths
};

// The time-outs (extra idle seconds + 60) and the passive option from the general configuration. The
// hide-log-in option has no place in the configuration yet: it stays off.
void ftp_options_from_config(FtpOptions* options);

struct FtpConnection {
    NetConnection* control = nullptr; // null: no session
    NetConnection* data = nullptr;
    int listener = -1;      // active mode: the listening socket until the server connects
    void* window = nullptr; // task window for the abort key
    std::string host;       // host of the session
    bool has_host = false;
    NetLineReader reader{}; // control lines
    char reply[4096] = {};  // last reply line; also the block buffer of the transfers
    uint8_t data_mode = 0;
    int32_t last_code = 0;
    uint8_t first_digit = 0;
    uint8_t upload_flags = 0;
    const FtpNetOps* net = &ftp_socket_ops;
    FtpOptions options;
};

// What the FTP client asks of the program above it; every member may be null.
struct FtpHooks {
    // The abort key of a task window (Alt+T), read without waiting: the extended key code, 0 for none.
    int (*key)(void* window) = nullptr;
    // The dial-up connect function: the network started for a log-in dials on demand through it when
    // the configuration's dial-up option is on (null: no dialling).
    DialCallback dial = nullptr;
};
void ftp_set_hooks(const FtpHooks* hooks); // null: all none
// The key waiting in the window, 0 for none or without a hook.
int ftp_read_key(void* window);
enum { FTP_ABORT_KEY = 0x14 };

int ftp_read_reply(FtpConnection* conn);
// Formats (at most 1023 characters), logs "S ..." at level 0x40 with the log-in data masked, sends it
// with CR LF. A text holding CR or LF is refused (-2, nothing sent): a name must never become a command.
int ftp_send_command(FtpConnection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ftp_log_error(FtpConnection* conn, const char* text);

int ftp_connect_login(FtpConnection* conn, const char* host, const char* user, const char* password);
int ftp_quit(FtpConnection* conn);
int ftp_conn_release(FtpConnection* conn);
int ftp_user(FtpConnection* conn, const char* user);
int ftp_pass(FtpConnection* conn, const char* password);
int ftp_type(FtpConnection* conn, char c);
int ftp_mode(FtpConnection* conn, char c);
int ftp_cwd(FtpConnection* conn, const char* dir);
int ftp_mkd(FtpConnection* conn, const char* dir);
int ftp_rmd(FtpConnection* conn, const char* dir);
int ftp_dele(FtpConnection* conn, const char* name);
// The working directory, or false.
bool ftp_pwd(FtpConnection* conn, std::string* dir);
// The size, or -8 (or another negative code).
int64_t ftp_size(FtpConnection* conn, const char* name);
// The modification time (UTC as servers give it), or a negative code.
int64_t ftp_mdtm(FtpConnection* conn, const char* name);
int ftp_quote(FtpConnection* conn, const char* text);
int ftp_list(FtpConnection* conn, BufferedFile* file, bool names_only);
int ftp_retr(FtpConnection* conn, const char* name, int64_t offset);
int ftp_stor(FtpConnection* conn, const char* name, int64_t size);
int ftp_stou(FtpConnection* conn, const char* name, int64_t size);
int ftp_data_command(FtpConnection* conn, const char* format, const char* argument, int64_t offset);
// Up to n bytes: n, fewer only at the end of the data; a negative code when the data connection failed.
long ftp_data_recv(FtpConnection* conn, void* buffer, size_t n);
long ftp_data_send(FtpConnection* conn, const void* buffer, size_t n);
int ftp_data_finish(FtpConnection* conn);
// Fetches into the file at its current position and cuts the file there at the end, so nothing of an
// older, longer file survives behind the new data.
int ftp_get_to_file(FtpConnection* conn, const char* name, BufferedFile* file);
// A resumed fetch: asks for the rest from offset; when the server takes the offset the file
// continues there, else it is written again from its start. Either way it ends with the fetched data.
int ftp_get_to_file_from(FtpConnection* conn, const char* name, BufferedFile* file, int64_t offset);
int ftp_put_from_file(FtpConnection* conn, const char* name, BufferedFile* file, int64_t size);

// A remote name that may become a local file name in a target directory: the shared safe-name rule
// (core/file/safe_name.h). Listings come from the server and are not trusted.
bool ftp_safe_local_name(const char* name);

// The remote directory entry of a LIST line, on file in the mirror's record files.
#define MIRROR_RECORD_FIELDS(X)                                                                              \
    X(file_size, 0, U32, 0, 0)                                                                               \
    X(dos_date, 4, U16, 0, 0)                                                                                \
    X(dos_time, 6, U16, 0, 0)                                                                                \
    X(name, 8, TEXT, 256, 0) /* a symbolic link keeps " -> " and its target */                               \
    X(flags, 264, U8, 0, 0)                                                                                  \
    X(is_directory, 264, BITS, 0, 1)

struct MirrorRecord {
    static constexpr size_t size = 265;
    uint8_t bytes[size] = {};
    MIRROR_RECORD_FIELDS(CF_ACCESSOR)
};
extern const ConfigFieldTable mirror_record_table;

// 1 with size, date, time and name filled from a Unix LIST line, else 0. column > 0 is where the
// field in front of the size begins; now is the present (local time decides the year).
int ftp_parse_list_line(const char* line, int column, MirrorRecord* record, time_t now);
