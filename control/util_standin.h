// Stand-ins for the general file utilities (file_exists, file_create_empty, delete_files_matching,
// run_command) until the shared ones exist; control calls only these names, so the switch is one file.
#pragma once

// 1 when at least one entry matches the path (DOS wildcards, any case), else 0.
int ctl_file_exists(const char* path);
// Creates the file or cuts it to zero length; 1 on success.
int ctl_file_create_empty(const char* path);
// Deletes every file matching the pattern; returns how many.
int ctl_delete_files_matching(const char* pattern);
// Runs a command line through COMSPEC (else /bin/sh) with -c, stdin and output on /dev/null.
// flags bit 0: wait and return the exit code; otherwise return at once with the process id. -1 on failure.
int ctl_run_command(int flags, const char* line);
