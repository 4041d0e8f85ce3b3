// Names as the Windows file system finds them: "\" is read as "/", and a name that does not exist as
// spelled is looked up without regard to ASCII case in its directory (listings cached by mtime).
#pragma once

#include <cstddef>
#include <string>

// The path the system should use: "\" mapped to "/", and when the exact name is missing, the
// spelling of an existing entry that differs only in ASCII case (component by component). When
// nothing matches, the mapped path as spelled (with any directory part resolved).
std::string file_sys_path(const char* path);
// 1 when the path or a case variant of it exists.
int file_name_taken(const char* path);
// 1 when the name is known to be gone: for a WinServer path only when the store answered that it has
// no such name (an unreachable store knows nothing), otherwise as !file_name_taken.
int file_name_absent(const char* path);

// "\" turned into "/".
std::string path_mapped(const char* path);
// lstat succeeds.
bool path_exists(const std::string& path);
// Where a new file of this name goes: the directory part resolved without regard to case, the name
// part as the caller spelled it.
std::string path_for_creation(const char* path);
// Offset of the name part (after the last "/" or "\").
size_t path_name_offset(const std::string& path);
// Files holding secrets are created 0600.
bool path_holds_secrets(const char* path);
// 1 when dir holds an entry (directories count) whose name matches pattern ("*", "?", without regard
// to case), found in the cached listing rather than by reading the directory again.
int path_dir_holds_match(const char* dir, const char* pattern);
// Forget cached directory listings (tests that rewrite a directory within one clock tick).
void path_cache_clear();
