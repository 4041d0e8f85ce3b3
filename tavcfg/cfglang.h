// The configuration program's language file "tavcfg.dat": looked for in the current directory, then in
// the home directory. The messages are read once for the run; screens and help texts on each use.
#pragma once

#include "core/lang/cfgdat.h"

#include <cstdint>
#include <string>
#include <vector>

// A third place to look, after the current and the home directory (a home not made yet: the program's
// own directory).
void cfglang_set_fallback_dir(const char* dir);
// Reads tavcfg.dat whole: 1 read, 0 missing, -1 not a readable regular file.
int cfglang_read_file(std::vector<uint8_t>* image);
// Loads the messages once (later calls do nothing). On failure prints one of the three fixed texts on
// standard error and returns 255 (the program ends with it); 0 when loaded. Texts that do not take what
// the program passes, and texts the file lacks, come from the program's own copy.
int cfglang_load_messages_checked();
// The same, ending the program with exit code 255 on failure.
void cfglang_load_messages();
// Message n (also before loading or past the table: the program's own copy, else "").
const char* cfg_message(uint32_t n);
// Forgets the loaded messages (tests).
void cfglang_reset();
// Help text n; 0 when the file or the topic is missing.
int cfglang_read_help_topic(uint32_t n, std::string* text);
