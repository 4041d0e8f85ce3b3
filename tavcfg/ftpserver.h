// The FTP server editor (ftpserv.tav with its directory sets and mounts) and the FTP user editor
// (ftpuser.tav). The servers menu calls edit_ftp_server (tavcfg/servers.h).
#pragma once

#include "core/config/ftpusers.h"

#include <string>

// The user list's order: "anonymous" first, then the names without regard to case.
bool compare_ftp_users(const FtpUserText& a, const FtpUserText& b);
// A virtual path as stored: "\" made "/", a "/" at the end; false when one of its parts is "." or "..".
bool ftp_virtual_path_normalise(std::string* path);
