// One FTP server session over a control connection: the greeting, the address check, the log-in and
// the command loop, with the transfers on a data connection that a small table of functions opens
// (sockets in the server, in-memory pairs in tests).
#pragma once

#include "core/net/connection.h"
#include "mailer/ftp/ftpd_users.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FtpSession;
struct ConsoleWindow;

// How a session gets its data connections. listen opens a passive listener and gives its address
// and port (host order); accept takes the connection of the listener (from the client only, unless
// others are allowed); connect reaches the client's PORT address. Each null or -1 on failure.
struct FtpDataOps {
    int (*listen)(FtpSession* session, uint32_t* address, uint16_t* port);
    NetConnection* (*accept)(FtpSession* session);
    NetConnection* (*connect)(FtpSession* session, uint32_t address, uint16_t port);
    void (*close_listener)(FtpSession* session);
};
extern const FtpDataOps ftpd_socket_data_ops;

enum : uint32_t {
    FTPS_LOGGED_IN = 0x01,
    FTPS_TRANSFER = 0x02,
    FTPS_BINARY = 0x04,
};

// Server-flag bits of "ftpserv.tav".
enum : uint8_t {
    FTP_SERVER_ALLOW_LISTED = 0x01,   // the address lines list who may log in (else who may not)
    FTP_SERVER_ANY_DATA_HOST = 0x02,  // data connections to and from other hosts than the client
    FTP_SERVER_LOW_DATA_PORTS = 0x04, // PORT to ports below 1024
};

// Log-flag bits of "ftpserv.tav".
enum : uint32_t {
    FTPD_LOG_LOGINS = 0x08,   // log-ins, log-outs and failed look-ups
    FTPD_LOG_DIRS = 0x10,     // MKD and RMD
    FTPD_LOG_RENAMES = 0x20,
    FTPD_LOG_REPLIES = 0x100, // every reply line sent
    FTPD_LOG_REVERSE = 0x200, // the client named by a reverse look-up
};

// The longest a connection may take to log in, however it keeps its idle time running.
enum : uint32_t { FTPD_LOGIN_SECONDS = 60 };

struct FtpSession {
    FtpdSession base; // user, mounts, current directory
    std::atomic<uint32_t> state{0};
    NetConnection* control = nullptr;
    NetConnection* data = nullptr;
    int listener = -1;            // passive listener of the socket data ops
    uint32_t port_address = 0;    // PORT address (host order), 0 none
    uint16_t port_number = 0;
    uint32_t client_address = 0;  // host order
    uint32_t local_address = 0;
    uint16_t client_port = 0;
    uint64_t rest = 0;
    FtpPathBuffer* rnfr = nullptr;
    bool refused = false;         // the address lines refuse this client
    bool epsv_all = false;
    int failed_logins = 0;
    uint32_t idle_seconds = 0;    // 0: the idle minutes of "ftpserv.tav"
    uint32_t login_seconds = 0;   // time for USER and PASS; 0: FTPD_LOGIN_SECONDS, at most the idle time
    uint32_t failed_pass_delay_ms = 1000;
    const std::atomic<uint32_t>* stop = nullptr; // the server's stop flag
    const FtpDataOps* data_ops = &ftpd_socket_data_ops;
    std::vector<std::string> ip_lines;
    uint8_t server_flags = 0;
    char line[514] = {};          // a command of 511 characters and its CR LF
    size_t line_length = 0;
    bool overlong = false;        // the line being read is over the limit: dropped up to its LF
    Deadline login_wait_start = 0; // when the session was last seen without a log-in; 0 logged in
    time_t login_time = 0;        // of the clock tests can move (the time limit counts from it)
    // A transfer runs on its own thread while this one goes on reading commands (ABOR, STAT, NOOP,
    // QUIT). The thread owns data and clears FTPS_TRANSFER when it has answered.
    std::atomic<uint8_t> abort_request{0}; // 0 none, 1 asked, 2 ended by a time-out or a send error
    std::atomic<uint64_t> bytes_moved{0};
    std::atomic<int64_t> file_size{-1};    // of the file being downloaded, -1 none
    std::atomic<Deadline> last_activity{0};
    std::recursive_mutex reply_lock;       // one reply goes out whole, from either thread
    std::mutex transfer_lock;              // data while a transfer runs, the wait for its end
    std::condition_variable transfer_changed;
    std::thread transfer;
    // Names of the files moved in this log-in, as many of each as the ring size keeps.
    std::vector<std::string> upload_ring, download_ring;
    size_t upload_position = 0, download_position = 0;
    int8_t counted_class = -1;    // the class the log-in is counted in, -1 none
    std::string client_text;      // the client as the log names it
    int display_slot = -1;        // its row in the server window, -1 none
    ConsoleWindow* window = nullptr; // its own window while the screen is on
    // Moved in this connection (the session window shows them).
    uint32_t files_up = 0, files_down = 0;
    uint64_t kb_up = 0, kb_down = 0;
    bool store_logged_in = false; // this thread is logged in to the WinServer store for the user's mounts
};

// What the FTP server asks of the program above it; every member may be null.
struct FtpdHooks {
    // After the last session of a node-linked user that received files: the arrival flags and
    // "BETWEEN.BAT".
    void (*after_session)() = nullptr;
    // Alt+X in the server window asks the program to end.
    void (*exit_request)() = nullptr;
    // Whether the program quits: the listener and its sessions end as when the server's stop flag is
    // set (null: only the stop flag counts).
    bool (*quitting)() = nullptr;
    // Whether node data may not be written now (the program holds its node data; null: never).
    bool (*node_data_held)() = nullptr;
    // The log-in to the WinServer store of a session whose user has a "wc:\" mount, made on the
    // session's thread, which opens and searches the files (null: none).
    int (*store_login)() = nullptr;
    void (*store_logout)() = nullptr;
};
void ftpd_set_hooks(const FtpdHooks* hooks); // null: all none
FtpdHooks ftpd_hooks();
bool ftpd_program_quits();

// Reply with a text of section 4 (or any format): CR LF added, sent whole. 0 sent, negative not.
int ftpd_reply(FtpSession* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* ftpd_reply_text(uint32_t n);
// 1 when the address lines refuse the client.
int ftpd_address_refused(const std::vector<std::string>& lines, uint8_t server_flags, uint32_t address);
// The whole session: greeting, log-in, commands, log-out. The control connection is closed at the end.
void ftpd_session_run(FtpSession* session);
// One command line as the loop hands it on: the handler's result (negative ends the session).
int ftpd_handle_line(FtpSession* session, char* line);
void ftpd_logout(FtpSession* session);
// Milliseconds a transfer waits after moving bytes in elapsed_ms so that it keeps to a rate limit
// in units of 128 bytes per second (0: none); the first second may move a whole second's worth.
uint64_t ftpd_rate_wait_ms(uint64_t bytes, uint64_t elapsed_ms, uint32_t limit);
