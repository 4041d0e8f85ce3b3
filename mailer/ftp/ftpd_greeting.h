// The texts a session sends around its log-in: the greeting and welcome files with their "$name$"
// variables, the name the client is logged under, and the admission of a log-in by its class.
#pragma once

#include <cstddef>
#include <string>

struct FtpSession;

// Sessions logged in per class (known: classes 0 and 1, e-mail, unknown), under the server lock.
enum : int { FTPD_CLASS_KNOWN = 0, FTPD_CLASS_EMAIL = 1, FTPD_CLASS_UNKNOWN = 2 };
unsigned ftpd_class_sessions(int group);
unsigned ftpd_class_limit(int group);

// A line with its variables replaced ("$user$", "$ip$", "$users$" ...), at most 511 characters.
std::string ftpd_expand_text_variables(const char* line, const FtpSession* session);
// Sends each line of the configured file, expanded, after prefix ("220- ", "230- "). 0 when sent or
// when there is no file, negative when the connection failed.
int ftpd_send_text_file(FtpSession* session, const char* configured_path, const char* prefix);
// "name (a.b.c.d)" when log-flag bit 9 asks for a reverse look-up and one finds a name, else the
// dotted address.
std::string ftpd_client_text(const FtpSession* session);
// The log-in counted in its class when the class limit allows it, then as a session of its user:
// 1 admitted, 0 refused. ftpd_release_login counts an admitted log-in down again.
int ftpd_admit_login(FtpSession* session);
void ftpd_release_login(FtpSession* session);
