// tavcfg: the configuration program. Loads the configuration, takes "tavbusy.0" so that a running tavw
// lets go of it, keeps a snapshot of the files it may change, runs the main menu (screen 0 of
// tavcfg.dat) and at the end keeps or drops the changes.
#pragma once

#include "core/file/flag.h"

#include <cstdint>
#include <string>
#include <vector>

extern uint8_t config_changed; // an editor changed the main record, the node table or the dial-up record
extern uint8_t show_secrets;   // passwords and keys shown in clear
extern uint8_t input_mode;     // 0 live, 1 record to input.rec, 2 play it back

// What the command line asks for, in the order given.
struct TavcfgOptions {
    bool dates = false, manual = false, nodelist = false, stats = false, stats_reset = false;
    bool queue = false, usage = false;
    int scheme = -1;           // SCHEME_ORIGINAL or SCHEME_MONOCHROME, -1 as configured
    int input_mode = 0;
    bool secrets = false;      // the right password was given
    bool reports() const { return dates || manual || nodelist || stats; }
};
// Every argument from the second on that begins with "-" or "/" is an option (letter in any case).
// password is the configuration password, compared without regard to case.
void tavcfg_parse_options(const std::vector<std::string>& args, const char* password, TavcfgOptions* options);
// Overwrites the password of every "p" option in argv with NULs; returns the arguments as they were.
std::vector<std::string> tavcfg_take_arguments(int argc, char** argv);

// The busy flag "tavbusy.0" in the flag directory, made holding "tavcfg PID". 1 taken; 0 when another
// program holds it (messages 150 and 311 printed on standard output, naming the holder) or it cannot be
// made (the reason on standard error). A flag whose holder has gone (nobody holds its lock) is removed.
int busy_flag_take(const char* flag_dir);
void busy_flag_release();
// Moves the busy flag to another flag directory (ending with "/"): taken there first, then the old one
// let go. 0 when the new directory holds a flag (message 150 in a box) or it cannot be made; the old
// flag stays then.
int busy_flag_move(const char* new_dir);

// The snapshot of general, nodes and wdialup as ".ns" files (from "tav" to "ns", or back), each copy
// written whole (temporary file and rename), mode 0600. Files that do not exist are skipped.
void copy_config_set(const char* from_ext, const char* to_ext);
void delete_config_snapshot();
// A file of the home ("gateway" for gateway.tav) that an editor rewrites joins the snapshot before its
// first rewrite in the run, so that dropping the changes restores it. Once per name.
void config_snapshot_join(const char* name);

int tavcfg_main(int argc, char** argv);
