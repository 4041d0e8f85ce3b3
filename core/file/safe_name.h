// The one rule for file names that come from outside: names in mail, remote file lists and file
// requests. Such a name is used only as a single name inside a directory of ours, never as a path.
#pragma once

#include <cstddef>
#include <string>

// Flags of file_name_is_safe.
constexpr int SAFE_NAME_WILDCARDS = 1; // "*" and "?" may stand in the name (request patterns)

// Longest name taken as given, in bytes.
constexpr size_t SAFE_NAME_MAX = 255;

// True for a name that is one plain file name: not empty, at most SAFE_NAME_MAX bytes, no "/", "\",
// ":", no control character, no character that Windows keeps out of names, no "..", not beginning with
// "." or "-" (hidden files; an option to a program it is handed to), 8-bit bytes only as valid UTF-8.
bool file_name_is_safe(const char* name, int flags = 0);

// The name a mail gives, made safe: a backslash becomes "-", only the part after the last "/" is kept
// and leading and trailing blanks go; a name that still fails file_name_is_safe gives fallback. The
// caller creates the file with mode "u", so an existing file of that name is never overwritten.
std::string file_safe_name_from(const char* given, const char* fallback);
// The same for a decoded text, which may hold a NUL: such a name gives fallback.
std::string file_safe_name_from(const std::string& given, const char* fallback);
