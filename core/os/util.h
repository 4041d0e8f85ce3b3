// General utilities on the file and OS layers: existence tests, copies between open files, external
// programs, deletion by pattern, temporary names and the sequence counter, small text helpers.
#pragma once

#include "core/file/file.h"

#include <cstdint>
#include <string>

// 1 when the name has a mail-bundle extension ("*.[smtwf][uoehra]?", any case).
int is_arcmail_bundle_name(const char* name);
// First white-space character (blank, tab, LF, VT, FF, CR) or the end; past leading white space.
const char* skip_to_space(const char* text);
char* skip_to_space(char* text);
const char* skip_space(const char* text);
char* skip_space(char* text);

// 1 when at least one entry matches (directories count). The path is expanded by expand_path first
// (drive map, "\" to "/", <NAME> variables) and may hold "*" and "?" in its name part. The string
// form writes the expanded path back; the char* form leaves the caller's text alone.
int file_exists(std::string& path);
int file_exists(const char* path);
// 1 after creating the file or cutting an existing one to zero length; 0 when it cannot be opened.
int file_create_empty(const char* path);

// Copy n bytes, or everything that is left, between open files in pieces of 8192 bytes, stopping
// early when a read brings nothing. A short write (full disk) is fatal: main message 387 is logged
// and the program ends with exit code 255.
int file_copy_n(BufferedFile* source, BufferedFile* destination, uint64_t n);
int file_copy_rest(BufferedFile* source, BufferedFile* destination);

enum : uint32_t {
    RUN_WAIT = 1,        // wait for the end and return the exit code
    RUN_KEEP_OUTPUT = 2, // leave standard output alone (else it goes to /dev/null)
};
// Runs a command line the user configured whole through the command interpreter: COMSPEC when set,
// else /bin/sh, with "-c". stdin is /dev/null and the child inherits no other descriptor. Returns the
// exit code when waited for (128 + the signal for a child killed by one), else the process id; -1
// when the interpreter could not be started. Children not waited for are reaped in the background.
int run_command(uint32_t flags, const char* command_line);
// For command lines with words from outside (received file names, remote names): the configured
// template is split at blanks into words, each "%s" in a word takes the next value (inside that one
// word, whatever the value holds; "%%" is a "%"), and the program named by the first word runs with
// no shell. -1 when the template has no word or more "%s" than values, or the program cannot start.
int run_command_words(uint32_t flags, const char* command_template, const char* const* values, size_t count);

// Deletes every file matching the formatted pattern ("*" and "?" in the name part), each by the name
// the directory search returned. Returns the number deleted.
int delete_files_matching(const char* format, ...) __attribute__((format(printf, 1, 2)));

// After the last "\", else after the last "/", else the path itself.
const char* path_base_name(const char* path);
char* path_base_name(char* path);

// A free temporary name "%s%x.tvt" (directory + counter), expanded and created empty with exclusive
// creation so no other thread or process gets it. Returns the counter value used, or -1 when the file
// cannot be created (for a reason other than the name being taken).
int64_t make_temp_name(std::string& name, const char* directory);
// The next value of the process-wide sequence counter shared with make_temp_name.
uint32_t next_sequence();

// The next line (at most 511 characters, line end kept) as a new string the caller frees with
// free(); an empty string at end of file; null only when memory runs out.
char* file_read_line_dup(BufferedFile* file);

// Re-entrant tokeniser: text starts a new string (null goes on from save). Returns the next token,
// its delimiter overwritten by NUL, or null.
char* text_tokenize(char* text, const char* delimiters, char** save);
