// The spool directory of a UUCP package beside this system: job names in the three DOS-era naming
// schemes, the free-number search, the texts of our command and execute files, the scan of incoming
// execute files and the local name of a remote data file.
//
// A job is a data file (D.), an execute file (X.) naming the command to run on it ("rmail" with
// recipients, or "rnews") and a command file (C.) telling the package what to transfer. Names are
// searched without regard to case ("c." finds "C."), as the package's DOS file system would.
#pragma once

#include "core/os/os.h"

#include <cstdint>
#include <string>

struct UucpSpool {
    std::string directory;   // ends with "/"
    std::string job_system;  // put into job names (first 6 characters)
    std::string peer_system; // the system an incoming execute file's U line must name
    char grade = 'M';
    uint8_t scheme = 0; // 0, 1 or 2 (3 has no names)
};

struct UucpJobNames {
    std::string command, data, execute;
    std::string job_id; // scheme 0: the command name from its second character; 1: its last 6; 2: all of it
};

// The three names for sequence number n, without looking at the directory. 0 for scheme 3.
int uucp_names_for(const UucpSpool* spool, uint32_t n, UucpJobNames* names);
// The first number from *counter on (16 bits, wrapping) for which none of the three files exists:
// 1 with the names and the number left in *counter; 0 when one full round found none free or the
// scheme has no names. The caller raises and saves the counter once it used the names.
int uucp_job_name(const UucpSpool* spool, UucpJobNames* names, uint32_t* counter);

// 1 when the address may follow "C rmail": a plain mail address (bang paths and percent hacks included) of
// letters, digits and ".-_+=@!%" within 254 characters, not starting with "-". Every other character
// is either an option to rmail or a shell character under packages that hand the line to a shell.
int uucp_recipient_acceptable(const char* address);

// The command file: an "S" line for the data file and one for the execute file (LF lines). The remote
// names are "D." and "X." with the system's and the job id's first 6 characters.
std::string uucp_command_file_text(const UucpJobNames* names, const char* system);
// The execute file: "# Corvane <version>", "U user system", "Z", "F" and "I" the remote data name, and
// "C " command ("rmail a b" or "rnews").
std::string uucp_execute_file_text(const UucpJobNames* names, const char* user, const char* system,
                                   const char* command);

// A running scan of execute files; zero it (or leave it default) before the first call.
struct UucpScan {
    FindRecord find{};
    bool open = false;
};
// The next execute file of a job for us: its U line names the peer system, its F line (else its I
// line) a data file (a plain name beginning "D.", no "/", "\" or ".."), its C line "rmail" (rmail
// set) or "rnews". 1 with
// the local name of the data file and the execute file's name; 0 when there are no more (the search
// is closed). A file with a line longer than 255 characters is passed over.
int uucp_scan_execute_files(const UucpSpool* spool, std::string* data_name, std::string* execute_name,
                            UucpScan* scan, int rmail);
void uucp_scan_close(UucpScan* scan);

// The local 8.3 name of a remote data file ("D.gatewaMr001a" for system "gatewa": "HMr001a.D"), or ""
// for a name under three characters.
std::string uucp_local_data_name(const char* remote, const char* system);
