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

// The snapshot of general, nodes and wdialup as ".ns" files (from "tav" to "ns", or back), each copy
// written whole (temporary file and rename), mode 0600. Files that do not exist are skipped.
void copy_config_set(const char* from_ext, const char* to_ext);
void delete_config_snapshot();
// A file an editor is about to rewrite at once ("gateway"): copied into the snapshot first (once per
// run), so that dropping the changes at the end restores it too.
void snapshot_join(const char* name);

int tavcfg_main(int argc, char** argv);
