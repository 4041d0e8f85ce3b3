// The systemd unit that runs tavserv for one home, for the configuration program's service installer.
#pragma once

#include <string>

#define TAVSERV_SERVICE_NAME "Corvane"
#define TAVSERV_UNIT_FILE_NAME "Corvane.service"

// Seconds systemd waits for the stop: tavw ends its cycle in order first (servers take up to 10 s).
constexpr int TAVSERV_STOP_SECONDS = 120;

// The unit's text, running tavserv_path in home as user. 0 when a value cannot stand in a unit: a path that
// is not absolute, a control character (a newline would start a setting of its own), a home ending in a
// blank or a backslash (the unit reader takes those away).
int service_unit_text(const char* tavserv_path, const char* home, const char* user, std::string* out);
// The unit for the home, run as the home's owner, written over path in one step. 0 when the text cannot be
// made, the owner is root or has no name, or the file cannot be written.
int service_unit_write(const char* path, const char* tavserv_path, const char* home);
