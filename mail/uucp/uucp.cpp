/*
 * Names the files of UUCP jobs in a spool directory, writes the text of their command and execute
 * files, and searches the spool for mail or news that a peer has sent. A job starts with a free
 * number, from which one of three naming schemes derives its names; both file texts are built from
 * those names and must agree on the remote data name. In the other direction, repeated calls with
 * one UucpScan each yield the next acceptable job. The scan closes itself at the end, but a caller
 * that stops sooner has to close it.
 */
#include "mail/uucp/uucp.h"

#include "core/file/file.h"
#include "core/os/version.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Both tables are indexed by the kind k: 0 command, 1 data, 2 execute.
const char kind_letters[3] = {'c', 'd', 'x'};
const char* const extensions[3] = {"cmd", "dat", "xqt"};

// Scheme 2 writes every decimal digit after the first character as the letter 0x17 places above it.
void shift_digits(std::string& name) {
    // '0' to '9' become 'G' to 'P', which cannot be confused with the hexadecimal letters A to F.
    // With grade N, number 0x1A2B gives "NR1A2B.cmd" and then "NRHAIB.cmd". Starting at 1 leaves
    // the grade alone.
    for (size_t i = 1; i < name.size(); i++)
        if (name[i] >= '0' && name[i] <= '9') name[i] = char(name[i] + 0x17);
}

std::string system6(const std::string& system) {
    return system.substr(0, 6);
}

// The name of kind k for number n; with pattern set, the form the search looks for.
std::string kind_name(const UucpSpool* spool, uint32_t n, int k, bool pattern) {
    char b[64];
    // Sixteen bits keep the number at exactly four hexadecimal digits, on which the job ids rely.
    n &= 0xFFFF;
    switch (spool->scheme) {
    case 0:
        if (pattern)
            snprintf(b, sizeof b, "0%cR%04lX.%c*", spool->grade, (unsigned long)n, kind_letters[k]);
        else
            snprintf(b, sizeof b, "0%cR%04lX.%s", spool->grade, (unsigned long)n, extensions[k]);
        return b;
    case 1:
        snprintf(b, sizeof b, "%c.%.6s%cr%04lx", pattern ? kind_letters[k] : toupper(kind_letters[k]),
                 spool->job_system.c_str(), spool->grade, (unsigned long)n);
        return b;
    case 2: {
        if (pattern)
            snprintf(b, sizeof b, "%cR%04lX.%c*", spool->grade, (unsigned long)n, kind_letters[k]);
        else
            snprintf(b, sizeof b, "%cR%04lX.%s", spool->grade, (unsigned long)n, extensions[k]);
        std::string s = b;
        // The pattern is shifted as well, or the search would look for digits that the real names
        // do not contain.
        shift_digits(s);
        return s;
    }
    }
    return "";
}

bool safe_address_char(unsigned char c) {
    // c must not be 0, since strchr would find the string's own end and accept it. The caller
    // stops at strlen, so this does not arise.
    return isalnum(c) || strchr(".-_+=@!%", c);
}

// A data name from a peer's execute file: a plain file of the spool, nothing outside it.
bool plain_data_name(const std::string& name) {
    if (name.size() < 3 || (name[0] != 'D' && name[0] != 'd') || name[1] != '.') return false;
    if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7F) return false;
    return true;
}

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

} // namespace

int uucp_names_for(const UucpSpool* spool, uint32_t n, UucpJobNames* names) {
    if (!spool || !names || spool->scheme > 2) return 0;
    names->command = kind_name(spool, n, 0, false);
    names->data = kind_name(spool, n, 1, false);
    names->execute = kind_name(spool, n, 2, false);
    // The first six characters of the id are grade, 'R' or 'r', and four digits. Number 0x2A with
    // grade C gives "0CR002A.cmd" and the id "CR002A.cmd" in scheme 0, and the id "Cr002a" in
    // scheme 1. The extension is cut off where the id is used.
    switch (spool->scheme) {
    case 0: names->job_id = names->command.substr(1); break;
    case 1: names->job_id = names->command.substr(names->command.size() - 6); break;
    default: names->job_id = names->command; break;
    }
    return 1;
}

int uucp_job_name(const UucpSpool* spool, UucpJobNames* names, uint32_t* counter) {
    if (!spool || !names || !counter || spool->scheme > 2) return 0;
    // The search starts at the counter itself and wraps from 0xFFFF to 0. On success the counter
    // holds the number chosen, not the one after it; when no number is free it is unchanged.
    uint32_t n = *counter & 0xFFFF;
    // One full round of the 16-bit numbers at most: a spool with every number taken has no name.
    for (uint32_t tries = 0; tries < 0x10000; tries++, n = (n + 1) & 0xFFFF) {
        bool taken = false;
        // A number is free only if none of its three files exists. Nothing is created here, so it
        // becomes taken once the caller writes one of them.
        for (int k = 0; k < 3 && !taken; k++)
            taken = file_exists((spool->directory + kind_name(spool, n, k, true)).c_str()) != 0;
        if (taken) continue;
        *counter = n;
        return uucp_names_for(spool, n, names);
    }
    return 0;
}

int uucp_recipient_acceptable(const char* address) {
    // A leading '-' is refused because a command given the address could read it as an option.
    if (!address || !*address || *address == '-') return 0;
    size_t n = strlen(address);
    if (n > 254) return 0;
    for (size_t i = 0; i < n; i++)
        if (!safe_address_char((unsigned char)address[i])) return 0;
    return 1;
}

std::string uucp_command_file_text(const UucpJobNames* names, const char* system) {
    char b[512];
    std::string s6 = system6(system ? system : "");
    std::string out;
    // For data file "0CR002A.dat" and system "remote1" the line is "S 0CR002A.dat D.remoteCR002A
    // uucp - 0CR002A.dat 0666".
    snprintf(b, sizeof b, "S %s D.%.6s%.6s uucp - %s 0666\n", names->data.c_str(), s6.c_str(),
             names->job_id.c_str(), names->data.c_str());
    out += b;
    snprintf(b, sizeof b, "S %s X.%.6s%.6s uucp - %s 0666\n", names->execute.c_str(), s6.c_str(),
             names->job_id.c_str(), names->execute.c_str());
    out += b;
    return out;
}

std::string uucp_execute_file_text(const UucpJobNames* names, const char* user, const char* system,
                                   const char* command) {
    std::string s6 = system6(system ? system : "");
    // Must equal the D. name in uucp_command_file_text, since the peer looks for the mail under
    // this name.
    std::string remote = "D." + s6 + names->job_id.substr(0, 6);
    std::string out = "# " CORVANE_PRODUCT_VERSION "\n";
    out += std::string("U ") + (user ? user : "") + " " + (system ? system : "") + "\n";
    out += "Z\n";
    out += "F " + remote + "\n";
    out += "I " + remote + "\n";
    out += std::string("C ") + (command ? command : "") + "\n";
    return out;
}

void uucp_scan_close(UucpScan* scan) {
    // The flag makes a second close harmless.
    if (scan && scan->open) {
        find_close(&scan->find);
        scan->open = false;
    }
}

int uucp_scan_execute_files(const UucpSpool* spool, std::string* data_name, std::string* execute_name,
                            UucpScan* scan, int rmail) {
    if (!spool || !data_name || !execute_name || !scan) return 0;
    int found;
    if (!scan->open) {
        std::string pattern = spool->directory + (spool->scheme == 1 ? "x.*" : "*.x*");
        found = find_first(pattern.c_str(), 0xA7, &scan->find) == 0;
        scan->open = true;
    } else {
        found = find_next(&scan->find) == 0;
    }
    for (; found; found = find_next(&scan->find) == 0) {
        if (scan->find.attributes & DOS_ATTR_DIRECTORY) continue;
        BufferedFile* f = file_open((spool->directory + scan->find.name).c_str(), "rbCs");
        if (!f) continue;
        bool system = false, command = false, hostile = false;
        std::string data, input;
        // Room for 255 characters, CR, LF and the closing zero.
        char line[258];
        while (file_read_line(line, f)) {
            size_t n = strlen(line);
            if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
            if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
            if (n > 255) {
                hostile = true; // a line over 255 characters: nothing of this file is read
                break;
            }
            switch (toupper((unsigned char)line[0])) {
            case 'U': {
                // "U user system": the system is the second word.
                const char* p = skip_blanks(line + 1);
                while (*p && *p != ' ' && *p != '\t')
                    p++;
                p = skip_blanks(p);
                size_t len = strcspn(p, " \t");
                // Equal lengths are required as well as equal letters, so "remote" does not pass
                // for "remote1".
                if (len && len == spool->peer_system.size() &&
                    strncasecmp(p, spool->peer_system.c_str(), len) == 0)
                    system = true;
                break;
            }
            case 'F': {
                const char* p = skip_blanks(line + 1);
                data.assign(p, strcspn(p, " \t"));
                break;
            }
            case 'I': {
                // The command's input: the mail itself. Taylor's uux names only this one for a local job.
                const char* p = skip_blanks(line + 1);
                input.assign(p, strcspn(p, " \t"));
                break;
            }
            case 'C': {
                const char* p = skip_blanks(line + 1);
                command = strncasecmp(p, rmail ? "rmail" : "rnews", 5) == 0;
                break;
            }
            }
        }
        file_close(f);
        if (data.empty()) data = input;
        if (hostile || !system || !command || !plain_data_name(data)) continue;
        *data_name = spool->scheme == 1 ? data : uucp_local_data_name(data.c_str(), spool->peer_system.c_str());
        // An empty result means no local name could be formed, so the search moves on. On success
        // the scan stays open for the next call.
        if (data_name->empty()) continue;
        *execute_name = scan->find.name;
        return 1;
    }
    // Once closed, the same scan would start again from the first file.
    uucp_scan_close(scan);
    return 0;
}

std::string uucp_local_data_name(const char* remote, const char* system) {
    if (!remote || strlen(remote) < 3) return "";
    char kind = remote[0];
    const char* rest = remote + 2;
    const char* s = system ? system : "";
    // Strips the system name, at most seven characters and in any case: "D.remoteCr002a" from
    // "remote1" leaves "Cr002a", as 'C' does not match '1'.
    for (int i = 0; i < 7 && *rest && s[i] && toupper((unsigned char)*rest) == toupper((unsigned char)s[i]); i++)
        rest++;
    size_t len = strlen(rest);
    // The last five characters give one bit each, set for a lower-case letter, so names that
    // differ only in case there stay apart where the file system ignores case. "r002a" gives
    // 10001, or 17, hence 'H' and the name "HCr002a.D". The largest value, 31, gives 'V'.
    const char* tail = len > 5 ? rest + len - 5 : rest;
    unsigned number = 0;
    for (const char* p = tail; *p; p++)
        number = number * 2 + (islower((unsigned char)*p) ? 1 : 0);
    char mark = number < 10 ? char('0' + number) : char('A' + number - 10);
    const char* last7 = len > 7 ? rest + len - 7 : rest;
    return std::string(1, mark) + last7 + "." + kind;
}
