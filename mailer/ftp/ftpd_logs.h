// The FTP server's logs after the fact: the daily trim of the FTP log and the transfer log, and the
// transfer-log viewer (its rows made apart from the screen, so that they can be checked headless).
#pragma once

#include <ctime>
#include <string>
#include <vector>

// Daily callback: the FTP log and the transfer log cut to the sizes "ftpserv.tav" keeps of them.
void ftpd_daily_log_trim(void* unused);

// The calendar time of a "HH:MM:SS MM/DD/YY" stamp in local time (year 99: 1999, else 2000 on);
// -1 when the text is no such stamp.
time_t ftpd_parse_log_time(const char* text);

// One session of the transfer log as the viewer shows it.
struct FtpViewerRow {
    std::string text;      // log-in time, user (or "[e-mail]"), address, duration; at most 76 characters
    std::string uploads;   // the names after the first ";", separated by ","
    std::string downloads; // the names after the second ";"
};
// The last count sessions of the transfer log, oldest first; lines with fewer than five fields are
// left out. 0 when the log cannot be read.
int ftpd_transfer_log_rows(const char* path, unsigned count, std::vector<FtpViewerRow>* rows);
// The names of an upload or download list, each cut at 76 characters.
std::vector<std::string> ftpd_viewer_names(const std::string& list);

// Thread routine: the viewer on the console (F9 in the server window).
void ftpd_transfer_log_viewer(void* unused);
