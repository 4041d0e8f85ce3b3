// binkp/1.1 sessions (FTS-1026/1027/1028): the frames, the calling and answering state machines, the
// passwords (plain and CRAM-MD5), the options MB, NR, CRC, MD5 and CRYPT, and the file transfer in
// both directions. The session runs over a connected NetConnection and reads and writes files only
// through a send source and a receive sink, so the queue and the inbound plug in from above and the
// tests drive it with memory files.
#pragma once

#include "core/crypto/cipher.h"
#include "core/ftn/address.h"
#include "core/net/connection.h"

struct ConsoleWindow;

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Command numbers; BINKP_DATA marks a data frame.
enum : int {
    M_NUL = 0,
    M_ADR = 1,
    M_PWD = 2,
    M_FILE = 3,
    M_OK = 4,
    M_EOB = 5,
    M_GOT = 6,
    M_ERR = 7,
    M_BSY = 8,
    M_GET = 9,
    M_SKIP = 10,
    BINKP_COMMANDS = 11,
    BINKP_DATA = -1,
};

const size_t BINKP_MAX_PAYLOAD = 32767;
const uint16_t BINKP_DEFAULT_BLOCK = 4096;
const uint16_t BINKP_MIN_BLOCK = 128;
// Remote addresses accepted in one session; more are refused before any busy flag is made.
const size_t BINKP_MAX_REMOTE_AKAS = 64;

// Builds one frame into out (2-byte header, then for a command the command byte and the text):
// returns the frame's length, or 0 when the payload does not fit a frame.
size_t binkp_frame_build(uint8_t* out, int command, const void* payload, size_t length, StreamCipher* cipher);

// Letters, digits and "@&=+%$-_.!()#|" stay; every other byte becomes "\hh". out holds 3 * length + 1.
char* binkp_name_escape(const char* name, char* out);
// In place: "\xHH" and "\HH" become the byte; the rest of the old length is filled with NULs.
void binkp_name_unescape(char* name);
// The name under which a received file is stored: the last component after "/" or "\", or "" when
// that is empty, "." or "..", or holds a control byte.
std::string binkp_safe_name(const char* unescaped);

// CRAM-MD5: the challenge from an "OPT CRAM-MD5-<hex>" token's hex part, an even number of hex
// digits, 1 to 64 bytes. Returns the byte count, 0 when malformed.
size_t binkp_cram_challenge(const char* hex, uint8_t* bytes);
// "CRAM-MD5-" and the HMAC-MD5 of the challenge under the password (RFC 2104).
std::string binkp_cram_response(const uint8_t* challenge, size_t length, const char* password);

// Block size of the data frames: 0 gives the default, the rest is held within what a frame carries.
uint16_t binkp_block_size(uint16_t configured);

// --- Files ---

// A file offered to the remote. The source fills it; the session keeps it until M_GOT or M_SKIP.
struct BinkpOutFile {
    std::string name; // as sent (unescaped)
    int64_t size = 0;
    int64_t mtime = 0;
    bool sums_valid = false; // crc and md5 below hold the whole file's sums
    uint32_t crc = 0;        // raw register (start 0xFFFFFFFF, not inverted)
    uint8_t md5[16] = {};
    void* handle = nullptr;  // the source's own
    uint64_t id = 0;         // the source's own
};

// What a session sends. Files come one by one; each one announced is settled once with done().
struct BinkpSendSource {
    void* context = nullptr;
    // The next file for the authenticated remote addresses: 1 filled, 0 nothing more in this batch.
    int (*next)(void* context, const FtnAddress* remote, size_t count, BinkpOutFile* file) = nullptr;
    // Opens the file and states its real size now (a file that shrank since it was queued says so);
    // 0 when it cannot be opened.
    int (*open)(void* context, BinkpOutFile* file) = nullptr;
    // Reads at the offset; the bytes read, 0 at the end, negative on error.
    long (*read)(void* context, BinkpOutFile* file, int64_t offset, void* buffer, size_t length) = nullptr;
    void (*close)(void* context, BinkpOutFile* file) = nullptr;
    // Settles an announced file: sent 1 (M_GOT), 0 failed or skipped.
    void (*done)(void* context, BinkpOutFile* file, int sent) = nullptr;
};

// Where received files go. A partial is kept with the announced size and time, so a later session
// resumes only the same file.
struct BinkpReceiveSink {
    void* context = nullptr;
    // Optional: the remote's addresses once the password decision kept them, before any file; proved
    // 1 when the session proved a password (its partials are never those of an unproved session).
    void (*remote)(void* context, const FtnAddress* addresses, size_t count, int proved) = nullptr;
    // Opens the partial of this name: the bytes already held when name, size and time match a kept
    // partial, else 0 (any other partial of the name is started again). Negative when it cannot.
    int64_t (*open)(void* context, const char* name, int64_t size, int64_t mtime, void** handle) = nullptr;
    // Reads held bytes back (for the checksums of a resumed file).
    long (*read)(void* context, void* handle, int64_t offset, void* buffer, size_t length) = nullptr;
    // Appends; the bytes written (short on error).
    long (*write)(void* context, void* handle, const void* data, size_t length) = nullptr;
    // Drops what lies beyond the offset (the sender repositions).
    int (*truncate)(void* context, void* handle, int64_t length) = nullptr;
    // Optional, just before finish: the sums of the whole file as it was received (CRC-32 register,
    // start 0xFFFFFFFF and not inverted; plain MD5 digest), so nobody reads the file again for them.
    void (*sums)(void* context, void* handle, uint32_t crc, const uint8_t* md5) = nullptr;
    // Complete: made durable and moved to the inbound under its name (secure when the session proved
    // a password) with the announced time; only then does the remote get its M_GOT. 1 done.
    int (*finish)(void* context, void* handle, int secure) = nullptr;
    // Keeps the partial for a later session.
    void (*keep)(void* context, void* handle) = nullptr;
    // Deletes the partial (skipped, bad or given up).
    void (*remove)(void* context, void* handle) = nullptr;
    // 1 when a file of this name, CRC register and MD5 was received before (optional).
    int (*is_duplicate)(void* context, const char* name, uint32_t crc, const uint8_t* md5) = nullptr;
    // The sums are taken for the sink (the duplicate list keys on them) even when the sender announced
    // none; without, only announced sums are checked.
    bool wants_sums = true;
};

// --- Nodes and settings ---

// What the configuration knows of a remote address.
struct BinkpNodeInfo {
    bool known = false;
    std::string password; // session password; empty: none
    bool encrypt = false;
    uint8_t cipher_type = CIPHER_BLOWFISH_CFB64;
    std::string key;
};

struct BinkpSettings {
    int timeout_seconds = 60;
    uint16_t block_size = BINKP_DEFAULT_BLOCK;
    std::string domain = "fidonet";
    std::vector<FtnAddress> own;
    std::string system, sysop, location, flags;
    // Answering: bit 0 listed callers only, bit 1 password-protected callers only.
    uint8_t policy = 0;
    // Answering: a refusal at the password waits this long; with refuse_passwords a protected
    // address is refused without its password being checked (the caller's address guessed too often).
    uint32_t refuse_delay_ms = 0;
    bool refuse_passwords = false;

    // Calling: the called node's addresses, its password ("-" or empty for none), NR asked, CRYPT.
    bool calling = false;
    std::vector<FtnAddress> node;
    std::string password;
    bool nr_asked = false;
    BinkpNodeInfo node_info; // encrypt, cipher type and key of the called node

    // Answering: the configured node of an address; 0 when there is none.
    int (*lookup)(void* context, const FtnAddress* address, BinkpNodeInfo* info) = nullptr;
    void* lookup_context = nullptr;
    // Busy flags per remote address: 1 taken (made by us), 0 busy (elsewhere or in another session of
    // ours). Absent: always taken.
    int (*busy_take)(void* context, const FtnAddress* address) = nullptr;
    void (*busy_release)(void* context, const FtnAddress* address) = nullptr;
    void* busy_context = nullptr;
    // Alt+T or a stop request: 1 ends the session. Polled between waits.
    int (*abort)(void* context) = nullptr;
    void* abort_context = nullptr;
    // Optional: a line for the session window's status region (the remote's handshake lines, the
    // time-out).
    void (*status)(void* context, const char* text) = nullptr;
    void* status_context = nullptr;
    // Optional: the session window, where the file being received and the one being sent each have
    // a progress line, from these rows.
    ConsoleWindow* window = nullptr;
    uint8_t receive_row = 4, send_row = 8;
    uint8_t bar_colour = 0x0F;
};

// The outcome of a session, for the caller's history and queue.
struct BinkpResult {
    bool ok = false;             // ended normally
    bool authenticated = false;  // a non-empty password was proved
    bool password_refused = false; // answering: the caller's password was wrong
    bool crypt = false;
    std::vector<FtnAddress> remote; // addresses kept after the password decision
    std::string system, location;
    int files_sent = 0, files_received = 0, files_failed = 0;
    int64_t bytes_sent = 0, bytes_received = 0;
    std::string error; // why it ended early
};

// Runs one whole session on a connected stream and closes it. The source and sink may be null.
void binkp_session(NetConnection* conn, const BinkpSettings* settings, BinkpSendSource* source,
                   BinkpReceiveSink* sink, BinkpResult* result);

// --- Implementations on the file system ---

// Receive sink: partials in a directory of the remote below work_dir (work_dir and the CRC-32
// register of the remote's first address in lower-case hex, followed by "u" for a session that
// proved no password), as "name.dt" with a "name.hr" record of
// the announced size and time beside each; finished files moved to inbound or secure_inbound, under
// a unique name when the name is taken. Write-back of what arrived starts while the file comes, so
// the fsync of a finished file is short. Freeing it removes the remote's directory when empty.
struct BinkpDirSink;
// What a user of the sink adds to it; every member may be null.
struct BinkpDirSinkHooks {
    void* context = nullptr;
    // The remote's addresses, as the sink's remote member gets them.
    void (*on_remote)(void* context, const FtnAddress* addresses, size_t count, int proved) = nullptr;
    // The sink's is_duplicate (without: none).
    int (*duplicate)(void* context, const char* name, uint32_t crc, const uint8_t* md5) = nullptr;
    // Every file the sink moved into an inbound: where it lies now, the name it came under (the one in
    // the inbound may differ when that was taken), its size and the sums the session took while it
    // came (CRC-32 register and MD5; both zero when none came), so nobody reads the file again for them.
    void (*on_received)(void* context, const char* path, const char* name, int64_t size, uint32_t crc,
                        const uint8_t* md5) = nullptr;
};
BinkpDirSink* binkp_dir_sink_new(const char* work_dir, const char* inbound, const char* secure_inbound,
                                 const BinkpDirSinkHooks* hooks = nullptr);
BinkpReceiveSink binkp_dir_sink(BinkpDirSink* sink);
void binkp_dir_sink_free(BinkpDirSink* sink);

// Send source: a list of paths, each sent under its last component, all in the first batch.
struct BinkpPathSource;
BinkpPathSource* binkp_path_source_new(const std::vector<std::string>& paths);
BinkpSendSource binkp_path_source(BinkpPathSource* source);
// Per path: 1 sent, 0 failed, -1 never settled.
std::vector<int> binkp_path_source_results(const BinkpPathSource* source);
void binkp_path_source_free(BinkpPathSource* source);
