// Pieces of the file layer shared between its source files.
#pragma once

#include <string>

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
// Forget cached directory listings (tests that rewrite a directory within one clock tick).
void path_cache_clear();
