// The directory link: files of a node are exchanged through two directories, one where this system
// leaves files for the node and one where the node leaves files for this system, with busy-flag
// files keeping both sides from working on a directory at once. These are the pieces the send and
// receive tasks are made of: the busy-flag check, the own flag, a sent file's target and the copy of a
// received file.
#pragma once

#include "core/config/nodes.h"
#include "core/file/flag.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct BufferedFile;

// One side of a node's link, from its poll or send record, with the paths expanded.
struct DirLinkSide {
    std::string directory; // ends with "/"; empty: no link on this side
    bool honour_busy = false;
    bool wait_busy = false;
    bool own_flag_on = false;
    std::string busy_flag; // the other side's, a pattern
    std::string own_flag;
};
void dirlink_side_from_poll(const NodeDirLinkPoll& record, DirLinkSide* side);
void dirlink_side_from_send(const NodeDirLinkSend& record, DirLinkSide* side);

// The general settings the link works with.
struct DirLinkOptions {
    uint32_t stale_hours = 0;  // a busy flag older than this is removed; 0: never stale
    uint32_t wait_minutes = 0; // longest wait for a busy flag; 0: no limit
    bool keep_sources = false; // received files stay in the link directory
    // Where no busy flag of the other side guards the link, a file changed less than this long ago
    // may still be written (a writer can pause) and is left for a later poll; 0: taken at once.
    uint32_t settle_seconds = 0;
};
// The settle time of the task runner's polls. (The FTP server's run takes a node's uploads at once:
// its sessions have ended.)
enum : uint32_t { DIRLINK_SETTLE_SECONDS = 10 };

// Key values the link looks at while it waits or copies.
enum : int { DIRLINK_KEY_NONE = 0, DIRLINK_KEY_SKIP = 1, DIRLINK_KEY_STOP = 2 };

// The task's window, where the link shows what it waits for and reads the operator's keys (Alt+S
// skips the file being copied, Alt+T stops the task). pressed stands in for a key: another thread
// (or a test) may set it. Both are optional.
struct ConsoleWindow;
struct DirLinkWindow {
    ConsoleWindow* window = nullptr;
    std::atomic<int> pressed{DIRLINK_KEY_NONE};
};
// The key the operator gave, read from the window without waiting: DIRLINK_KEY_*.
int dirlink_key(DirLinkWindow* view);

// 1 when the other side is not busy (stale flags removed on the way; with wait_busy, fresh ones
// waited for); 0 when it is, or when the operator stopped the wait (logged). The window's row 8 says
// what the task waits for, or that the other side is busy.
int dirlink_busy_check(const DirLinkSide& side, const DirLinkOptions& options, bool receiving,
                       const char* address, DirLinkWindow* view);

// 1 when a fresh busy flag of the other side stands (stale ones are not counted), without waiting.
int dirlink_other_side_busy(const DirLinkSide& side, const DirLinkOptions& options);

// The own flag while the task works; made exclusively (naming this host and process, so that a flag
// a crashed task left is known as stale; otherwise by the stale age), removed only when it is still the
// one made. 1 when owned or not configured; 0 when another task or program holds it: one poller of a
// link at a time.
int dirlink_own_flag_take(const DirLinkSide& side, const DirLinkOptions& options, OwnedFlag* flag);
void dirlink_own_flag_drop(OwnedFlag* flag);

// A file being sent into the link directory. It is written under a hidden name of its own and moved
// to its name only once complete, without ever replacing a file of that name.
struct DirLinkTarget {
    std::string directory;
    std::string path; // the name it is sent under
    std::string temp; // where it is written meanwhile
    BufferedFile* file = nullptr;
    uint64_t bytes = 0;
};
// 0 when open, 1 when refused (the name is taken, or no plain name) or not creatable (logged).
int dirlink_target_open(DirLinkTarget* target, const char* directory, const char* sent_name);
int dirlink_target_write(DirLinkTarget* target, const void* block, size_t length);
// 0 when the file is complete under its name; 1 when the close failed or the name was taken meanwhile
// (the written file is removed).
int dirlink_target_close(DirLinkTarget* target);
// After a failed file: closes and removes what was written. The name itself is never touched.
void dirlink_target_abort(DirLinkTarget* target);

// The base name a queued file is sent under: the part after the last "/" or "\", refused (empty)
// when that is empty, "." or "..".
std::string dirlink_sent_name(const char* name);

// Names the link writes while a file is incomplete; the receive side never takes them.
bool dirlink_is_partial_name(const char* name);

// The received files of the link directory, phase by phase: 0 manifests ("*.mft"), 1 receipt
// reports ("*.rpt"), 2 every file. Only regular files; the link's own partial files are never
// offered.
struct DirLinkListing {
    std::string directory;
    int phase = -1;
    bool open = false;
    FindRecord find{};
    // Flag files in the directory (the own flag, the other side's busy-flag pattern): never received.
    std::vector<std::string> flag_names;
};
// Notes the side's flag files that lie in the listed directory.
void dirlink_listing_flags(DirLinkListing* listing, const DirLinkSide& side);
// 1 with the next file's name in name (the listing stays open), 0 when the phase has no more files
// (the search is ended).
int dirlink_next_source(DirLinkListing* listing, int phase, std::string* name);
void dirlink_listing_close(DirLinkListing* listing);

// Result of taking one received file.
enum DirLinkCopy : int {
    DIRLINK_COPIED = 0,
    DIRLINK_SKIPPED = 1, // not a regular file, or cannot be opened: left where it is (logged)
    DIRLINK_FAILED = 2,  // the copy failed or the source changed meanwhile: no target left, source kept
};
// A received file's source as it was taken: only that file is removed afterwards, not whatever
// stands at its name by then.
struct DirLinkSource {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
};
// The source at path as it stands (not through a symbolic link): false when there is none.
bool dirlink_source_state(const char* path, DirLinkSource* out);

struct DirLinkCopyResult {
    DirLinkSource source; // what was copied
    std::string stored; // the path in the inbound (made unique when the name was taken)
    uint64_t bytes = 0;
    uint32_t crc = 0; // started at all ones, not inverted
    uint8_t md5[16] = {};
    uint8_t content_md5[16] = {}; // over the data alone, for the duplicate list
};
// Copies source into the inbound directory. A symbolic link or anything but a regular file is not
// taken; a source that changed size or time while it was copied is left for a later task. With a
// cipher the data are deciphered (the sums are over the plain data). md5_start, when given, is the
// MD5 as the receiver started it (with the node's session password).
struct StreamCipher;
// The operator's keys come from the view (may be null).
struct Md5Context;
// A source changed less than settle_seconds before the copy is left (DIRLINK_SKIPPED, logged).
int dirlink_copy_in(const char* source, const char* inbound, DirLinkCopyResult* result, DirLinkWindow* view,
                    StreamCipher* cipher = nullptr, const Md5Context* md5_start = nullptr,
                    uint32_t settle_seconds = 0);

// The task window of a task line (rows 2-18, hotkey the digit "1" plus the line number, group 1):
// made with its labels when the slot keeps none yet, else the one kept. Null when it cannot be made.
ConsoleWindow* dirlink_task_window(void** slot, int line, bool receiving);
// Fills in the node's first address, the link directory and the own flag setting after the labels.
void dirlink_task_window_fill(ConsoleWindow* window, bool receiving, const char* address,
                              const DirLinkSide& side);

// After a received file was taken: the source is removed unless the sources are kept, and only while
// its name still holds the file that was taken (taken: its state when it was read): a file renamed
// over it or rewritten meanwhile stays for the next poll. 1 removed, 0 left.
int dirlink_source_done(const char* source, const DirLinkSource& taken, const DirLinkOptions& options);
