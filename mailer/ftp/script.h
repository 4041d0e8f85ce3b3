// The FTP script language: the interpreter of the script files that the FTP tasks write or that
// option r names. Conditions, IF/ELSE IF/ELSE/ENDIF nested up to 10 deep, FOR and LFOR loops, labels
// and GOTO, variables with "%" substitution, RUN, sub-scripts with up to 99 arguments, and the
// log-in and directory commands; the file commands are handed to their own functions (script_get ...).
#pragma once

#include "mailer/ftp/ftp.h"

#include <cstdint>
#include <string>
#include <vector>

struct NodeRecord;

// Context flags.
enum : uint8_t {
    SCRIPT_TOP_LEVEL = 0x01,
    SCRIPT_MIRROR_FETCH = 0x02,
    SCRIPT_REWIND = 0x04,
    SCRIPT_ABORT = 0x08,
    SCRIPT_UPLOAD_OPEN = 0x10,
};

struct FtpScriptContext {
    std::string local_dir;   // set by lcd, ends with "/"; empty: the default applies
    std::string default_dir; // the inbound chosen by the task
    FtpConnection* conn = nullptr;
    void* window = nullptr;
    uint16_t mirror_date = 0;
    uint16_t mirror_time = 0;
    uint32_t bytes_received = 0;
    uint32_t bytes_sent = 0;
    uint8_t fetched = 0;
    uint8_t flags = 0;
    // Empty: the general configuration's.
    std::string work_dir; // listings of FOR (ends with "/")
    std::string temp_dir; // listings of cdlist and IF EXIST (ends with "/")
    bool log_listing_after_cd = false;
    uint8_t nesting = 0; // sub-scripts running below the top level
    // Transfer options the task takes from the general configuration.
    bool resume = false;            // resumed fetches through the node's resume directory
    uint32_t max_fetch_kb = 0;      // largest file fetched; 0 no limit
    bool keep_remote = false;       // the delete variants of get leave remote files
    bool keep_local = false;        // LPUTDEL leaves local files
    uint32_t stale_flag_hours = 0;  // CHECK removes flag files older than this; 0 none
    uint32_t flag_wait_minutes = 0; // WAIT and LWAIT give up after this; 0 never
    uint32_t wait_poll_ms = 5000;
    uint8_t send_flags = 0; // the send side's FTP flags while put runs
    std::string
        default_password; // LOGIN without PASS; empty: the first mail account's address, else the sysop
};

enum { SCRIPT_QUIT = -1024, SCRIPT_NO_FILE = -1025, SCRIPT_TOO_DEEP = -1026 };
// A script that calls itself would otherwise recurse until the stack runs out.
enum { SCRIPT_NESTING_MAX = 16 };

struct ScriptResult {
    uint32_t queue_outcome = 0; // last put: 0 nothing sent, 1 all failed, 2 partly sent, 3 all sent
    int32_t status = 0;
    uint8_t put_ran = 0;
};

// The patterns of a command line and the except patterns of an "except" line after it.
struct PatternLists {
    std::vector<std::string> patterns;
    std::vector<std::string> excepts;
};
// 1 when the name matches a pattern and no except pattern (wildcards and sets, without case).
int script_match(const char* name, const PatternLists& lists);

// script: the script file (top level, flag SCRIPT_TOP_LEVEL set) or, for a sub-script, the file name
// followed by its arguments. entry is the send task's queue entry or null.
ScriptResult script_run(const char* script, FtpScriptContext* context, void* entry, NodeRecord* node);
// 1 when every character is a digit, "-" or "+" (the empty text too).
int script_is_number(const char* text);
// Alt+T: logs and gives 2; Alt+S: 1; else 0.
int script_poll_keys(void* window);
enum { SCRIPT_KEY_ALT_S = 0x1f };
// 1 a matching remote name exists, 0 none, -1 no listing.
int script_remote_exists(FtpScriptContext* context, const PatternLists& lists);

// The directories of the context, else the general configuration's (ending with "/").
std::string script_work_dir(FtpScriptContext* context);
std::string script_temp_dir(FtpScriptContext* context);
std::string script_local_dir(FtpScriptContext* context);
// LIST or NLST into a temporary file of dir, read back as lines. The FTP result; file_failed when no
// temporary file could be made.
int script_list(FtpScriptContext* context, const std::string& dir, bool names_only, std::vector<std::string>* lines,
                bool* file_failed);
// 0 created, -1 not (a name unfit for a local file included).
int script_local_mkdir(FtpScriptContext* context, const char* name);
// Fetches one remote file into directory (the local directory when set): 1 fetched, -1 failed or
// skipped, -2 abort. With SCRIPT_MIRROR_FETCH it replaces a local file of that name and takes the
// mirror date and time. The transfer context, when given, gets the name, the final path (none after a
// failure), size, CRC register and MD5 (started as the context says); with a cipher the data are
// deciphered on the way in, block by block as the sender enciphered them.
struct TransferContext;
struct StreamCipher;
int script_fetch_file(FtpScriptContext* context, const char* directory, const char* name, NodeRecord* node,
                      TransferContext* transfer = nullptr, StreamCipher* cipher = nullptr);

// ---- the file commands (their own module; the interpreter parses, checks and reports around them)
int script_get(FtpScriptContext* context, const PatternLists* lists, NodeRecord* node, int depth, int mode);
// The put command's run: outcome and status through the result.
int script_put(FtpScriptContext* context, const PatternLists& lists, void* entry, NodeRecord* node,
               ScriptResult* result);
int script_lput(FtpScriptContext* context, const PatternLists* lists, void* entry, const char* location,
                int depth, int remove);
int script_delete(FtpScriptContext* context, const PatternLists* lists, int depth);
int script_ldel(FtpScriptContext* context, const PatternLists* lists, const char* location, int recursive);
int script_lcd(FtpScriptContext* context, const char* directory);
int script_create(FtpScriptContext* context, const char* name, NodeRecord* node);
int script_check_flags(FtpScriptContext* context, const PatternLists& lists);
// WAIT and LWAIT: 0 done, negative when the run must end.
int script_wait(FtpScriptContext* context, const PatternLists& lists, const char* location);
int script_lwait(FtpScriptContext* context, const PatternLists& lists);
int script_mirror(NodeRecord* node, FtpScriptContext* context, int column, const PatternLists* lists,
                  int direction);
// Two listing records by name without case, each up to a link's " -> ".
int mirror_compare(const MirrorRecord& a, const MirrorRecord& b);
int script_update(NodeRecord* node, FtpScriptContext* context, const PatternLists& lists, int recursive);
