// Small operations the editors share: the pop-up pick list, the window opener, the choice screen, the
// checks behind path and directory fields, FTN address texts and the address parser that fills in the
// system's own address, and a directory made from an environment variable.
#pragma once

#include "core/console/console.h"
#include "core/ftn/address.h"

#include <cstddef>
#include <memory>
#include <string>

// The chosen item (1-based), or minus the selected item when left with Esc; 0 without a console.
// The window runs from row top and column left; max_rows 0 (or above the count) shows every item, and
// a list that would pass the screen's last row scrolls in a shorter window.
int pick_list(const char* const* items, int count, int top, int left, int max_rows, int pad, int initial);
// A window over those screen rows and columns (no hotkey, on top, group 1), titled when title is given.
ConsoleWindow* open_window(int top, int bottom, int left, int right, const char* title);
// Runs screen 2 once; the chosen item, 0 for Esc or when the screen cannot be shown.
int run_choice_screen();
// The desktop window behind every other.
ConsoleWindow* background_window();

enum : int {
    PATH_ASK_MISSING = 1,  // ask when the file does not exist
    PATH_ASK_EXISTING = 2, // ask when it exists
    PATH_ABSOLUTE = 4,     // the path must begin with "/" or "./"
};
// Field checks: 0 takes the text, non-zero asks for it again.
int validate_file_path(const char* path, int flags);
// On return the text ends with one "/" (not when empty, a "<NAME>" path, or emptied after message 143).
int validate_directory(char* path, size_t size);
// Makes the directory and its missing parents: 0 made or already there, -1 not.
int make_directory_tree(const char* path);

// "zone:net/node.point" (point always shown); "" for the all-zero address.
std::string address_text(const FtnAddress* address);
// The same followed by "@domain" when the address has a domain index.
std::string address_text_domain(const FtnAddress* address);
// "a, b, ..." with domains; the first address that would pass 255 characters ends the list.
std::string address_list_text(const FtnAddress* addresses, int count);
// The text completed from the first own address and handed to parse_address; null when it is no
// address. A domain after the point is looked up in the domain table (messages 148 and 149).
std::unique_ptr<FtnAddress> parse_address_defaults(const char* text);

// The variable's value into dest (at most size - 1 characters), then "/" and the subdirectory when
// given and it fits. 0 when the variable is not set (dest unchanged), else 1.
int default_dir_from_env(char* dest, size_t size, const char* variable, const char* subdirectory);
