// Internet mail and news into FTN. Every value that reaches an FTN header field or a kludge line has
// its control bytes blanked after decoding, and the body can neither open a kludge line nor end the
// packed message early: one hostile mail is exactly one message, with only the kludges written here.
#include "mail/gateway/to_ftn.h"

#include "core/config/config.h"
#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/version.h"
#include "core/os/wildcard.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/listserv.h"
#include "mail/mime/charset.h"
#include "mail/mime/rfc822.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <strings.h>

namespace {

// Picks the gateway entry that a mail's recipients belong to, converts the mail into one or more
// FTN messages and stores them in the netmail folder or in a packet. The entry number found by the
// search is what the conversion takes. Packets are filled under a temporary name by all mails of a
// run, are whole again after each mail, and get their final name when the run closes them; a table
// shared under run_lock remembers them meanwhile. Packets left by an interrupted run are cut back
// to their last whole message and renamed by the recovery.
enum : uint32_t {
    MSG_NO_RECIPIENT = 207,
    MSG_AREA_TO_NAME = 208,
    MSG_ORIGIN_PREFIX = 209,
    MSG_REFUSED_BY_RULES = 610,
};

// FROM_WIDTH and SUBJECT_WIDTH are one byte below the 36 and 72 byte header fields of an FTN
// message, which include the closing zero; the to-name shares FROM_WIDTH. TEXT_LINE_MAX limits a
// header line and is also the size of the body's read buffer.
enum : size_t {
    FROM_WIDTH = 35,
    SUBJECT_WIDTH = 71,
    TEXT_LINE_MAX = 4095,
    SPLIT_ROOM_MIN = 1024, // each part has room for at least this much text
};

const char RUN_SUFFIX[] = ".tmp"; // a run packet's name while it is filled: no tosser takes it

// One run packet: the file filled in this run and the name it gets when it is closed.
struct RunPacket {
    std::string temp_path;
    std::string final_path;
};
std::mutex run_lock; // guards the table; each entry's own lock guards the use of its packet
// A negative number is the key of the separate packet for mail to the sysop: entry 3 can own the
// packets 3 and -3 at once.
std::map<int, RunPacket> run_packets; // by entry number
// Counts split mails over all entries; atomic because the entry locks do not keep two entries from
// splitting at the same time.
std::atomic<uint32_t> split_sequence{0};
// May be null; emit calls it before it opens a run packet.
std::atomic<void (*)()> files_arrived_hook{nullptr};

// These types write the area tag of lines[4] into the message and get the origin, SEEN-BY and PATH
// tail; the others go out as netmail.
bool is_area_type(unsigned type) {
    return type == 2 || type == 3 || type == 5 || type == 7;
}

void cut(std::string& s, size_t width) {
    if (s.size() > width) s.resize(width);
}

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up would
    // be where char is signed.
    for (char& c : s) c = char(tolower(uint8_t(c)));
    return s;
}

// "=XX" escapes decoded; a broken escape stays as it is.
std::string qp_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Both digits must lie inside the string. In "=41" i is 0 and 2 < 3 holds, so it becomes
        // "A"; "=4" at the end is copied as it stands.
        if (s[i] == '=' && i + 2 < s.size() + 0 && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out.push_back(char(strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

uint32_t crc_of(const std::string& s) {
    // The register starts with all bits set and is returned as crc32_update leaves it. The serials
    // made for foreign ids complement it themselves, so changing the result here changes those ids
    // too.
    return crc32_update(s.data(), s.size(), 0xFFFFFFFFu);
}

// Whole-address compare of the text before "@" and after it, without regard to case.
bool split_address(const std::string& address, std::string& local, std::string& domain) {
    // Splits at the first "@". The local part keeps its case, so callers compare it without regard
    // to case, while the domain comes back in lower case and can be compared directly. Without an
    // "@" neither output is touched.
    size_t at = address.find('@');
    if (at == std::string::npos) return false;
    local = address.substr(0, at);
    domain = lower(address.substr(at + 1));
    return true;
}

std::string full_domain(const GatewayEntry& e, const MailAccount* account) {
    // lines[2] is a subdomain in front of the account's domain: "ftn" and "Example.org" give
    // "ftn.example.org", an empty lines[2] gives "example.org".
    std::string d = e.lines[2];
    if (!d.empty()) d += ".";
    if (account) d += account->domain();
    return lower(d);
}

int account_of(const GatewayEntry& e) {
    // The lowest set bit is the account's index: a mask of 12 (binary 1100) gives 2. An entry
    // without account gives -1, which equals the account number of a caller that has none.
    uint32_t mask = e.account_mask();
    return mask ? __builtin_ctz(mask) : -1;
}

// The first address of every From and "sender:" field.
std::vector<std::string> sender_addresses(const HeaderList* list) {
    std::vector<std::string> out;
    for (const HeaderField* f = list ? list->first : nullptr; f; f = f->next) {
        // Field names in the list include their colon, hence "sender:".
        if (f->kind != HEADER_FROM && strcasecmp(f->name, "sender:") != 0) continue;
        std::string v = f->value;
        rfc822_first_address(v);
        // Lower case, because the search compares these with a fixed address it has lowered as
        // well.
        if (!v.empty()) out.push_back(lower(v));
    }
    return out;
}

// Does the FTN address with its domain match one of the blank-separated patterns ("*" and "?").
bool address_matches_patterns(const FtnAddress& a, const std::string& patterns) {
    char plain[FTN_ADDRESS_TEXT], full[FTN_ADDRESS_TEXT];
    format_address(plain, &a);
    format_address_domain(full, &a);
    size_t i = 0;
    while (i < patterns.size()) {
        while (i < patterns.size() && patterns[i] == ' ') i++;
        size_t j = patterns.find(' ', i);
        if (j == std::string::npos) j = patterns.size();
        std::string p = patterns.substr(i, j - i);
        if (!p.empty() && (wildcard_match(full, p.c_str()) || wildcard_match(plain, p.c_str()))) return true;
        // j stands on the blank or at the end; the next round skips the blanks, so runs of them
        // yield no empty pattern.
        i = j;
    }
    return false;
}

// The date of a NOMSGID id ("address yymmdd HHMMSS  crc" once its "_" are blanks) as an FTN date;
// the date stays as it was when the id holds none.
void nomsgid_date(const std::string& inner, std::string& date) {
    unsigned ymd = 0, hms = 0;
    char address[64];
    // The width 63 leaves room for the closing zero in address. Fewer than three fields means the
    // id holds no date.
    if (sscanf(inner.c_str(), "%63s %6u %6u", address, &ymd, &hms) != 3) return;
    size_t blank = inner.find(' ');
    // Six digits, a blank and six digits have to follow the first blank, 14 characters with that
    // blank. In "2:5020/1 240131 123456" the blank is at 8, the size is 22 and the second blank is
    // at 15. sscanf alone would also accept shorter numbers.
    if (blank == std::string::npos || inner.size() < blank + 14 || inner[blank + 7] != ' ') return;
    struct tm tm {};
    // Two-digit years count from 2000: 240131 gives tm_year 124, tm_mon 0 and tm_mday 31.
    tm.tm_year = int(ymd / 10000) + 100;
    tm.tm_mon = int(ymd / 100 % 100) - 1;
    tm.tm_mday = int(ymd % 100);
    tm.tm_hour = int(hms / 10000);
    tm.tm_min = int(hms / 100 % 100);
    tm.tm_sec = int(hms % 100);
    // The id is read as local time; -1 leaves it to mktime to find out whether summer time
    // applied.
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return;
    time_t t = mktime(&tm);
    if (t == time_t(-1)) return;
    char text[20];
    msg_date_text(t, text);
    // strnlen keeps the read inside the 20 bytes even if no closing zero is among them.
    date.assign(text, strnlen(text, sizeof text));
}

} // namespace

// Blanks every byte below 0x20, among them CR, LF and the 0x01 that opens a kludge line. The
// length stays the same and bytes from 0x80 up are kept, since the compare is unsigned.
void ftn_blank_controls(std::string& text) {
    for (char& c : text)
        if (uint8_t(c) < 0x20) c = ' ';
}

// Returns 1 with the MSGID text in out, 0 when the id has no FTN form, and -1 for an id that marks
// a message without MSGID. out is emptied first, so it is empty after 0 and -1.
int message_id_to_msgid(const char* text, std::string& out) {
    out.clear();
    if (!text || *text != '<') return 0;
    std::string id = text;
    while (!id.empty() && strchr(" \t\r\n", id.back())) id.pop_back();
    if (id.size() < 2 || id.back() != '>' || id.find('@') == std::string::npos) return 0;
    std::string inner = id.substr(1, id.size() - 2);
    size_t at = inner.find('@');
    std::string local = inner.substr(0, at), domain = inner.substr(at + 1);
    if (strncasecmp(local.c_str(), "NOMSGID", 7) == 0) return -1;
    if (strncasecmp(local.c_str(), "MSGID", 5) == 0) {
        // The local part holds the whole original MSGID: "MSGID_2=3A5020=2F1_1234abcd" becomes
        // "_2:5020/1_1234abcd", then "2:5020/1 1234abcd" once the underscores are blanks and the
        // leading one is gone.
        std::string v = qp_unescape(local.substr(5));
        for (char& c : v)
            if (c == '_') c = ' ';
        if (!v.empty() && v[0] == ' ') v.erase(0, 1);
        // Has to follow the decoding, because an escape such as "=0D" turns into a control byte
        // only there.
        ftn_blank_controls(v);
        out = v;
        return out.empty() ? 0 : 1;
    }
    FtnAddress a{};
    // Without an FTN address in the domain there is nothing to build a MSGID from, and the caller
    // treats the id as foreign.
    if (parse_ftn_domain_address(domain.c_str(), &a) < 0 || a.zone == 0) return 0;
    uint32_t serial;
    bool hex = local.size() == 8, decimal = !local.empty() && local.size() <= 10;
    for (char c : local) {
        hex = hex && isxdigit(uint8_t(c));
        decimal = decimal && isdigit(uint8_t(c));
    }
    // ifmail writes the serial in decimal: read back so, a reply threads to its original.
    unsigned long long number = decimal ? strtoull(local.c_str(), nullptr, 10) : 0;
    // Eight hex digits win even if all of them are decimal: "12345678" stays 12345678, and the
    // nine digits "305419896" are printed as 12345678 as well. Any other text, or a decimal beyond
    // 32 bits, becomes its CRC, so the same id gives the same serial each time.
    if (hex)
        serial = uint32_t(strtoul(local.c_str(), nullptr, 16));
    else if (decimal && number <= 0xFFFFFFFFull)
        serial = uint32_t(number);
    else
        serial = crc_of(local);
    char buffer[96];
    if (a.point)
        snprintf(buffer, sizeof buffer, "%u:%u/%u.%u %x", a.zone, a.net, a.node, a.point, serial);
    else
        snprintf(buffer, sizeof buffer, "%u:%u/%u %x", a.zone, a.net, a.node, serial);
    out = buffer;
    return 1;
}

// Scores the candidate addresses against the usable entries of one account and returns the number
// of the strongest entry counted from 1, or 0 for none. The recipient argument comes first, then
// the To and Cc addresses. *result is written only when the winning address came from a header
// field; otherwise the caller's text stays as it was.
int find_gateway_for_internet_recipients(int any_name, std::string* result, const char* recipient, int account,
                                         const HeaderList* list) {
    GatewayRef cfg = gateway_config();
    if (!cfg || cfg->akas.empty() || cfg->entries.empty()) return 0;
    const MailAccount* acct =
        account >= 0 && size_t(account) < g_config.accounts.size() ? &g_config.accounts[account] : nullptr;

    struct Candidate {
        std::string address;
        bool from_field;
    };
    std::vector<Candidate> candidates;
    if (recipient && *recipient) {
        std::string r = recipient;
        rfc822_first_address(r);
        normalise_routed_address(r, acct);
        if (r.find('@') != std::string::npos) candidates.push_back({r, false});
    }
    for (const HeaderField* f = list ? list->first : nullptr; f; f = f->next) {
        if (f->kind != HEADER_TO_CC) continue;
        std::string v = f->value;
        std::vector<char*> all = rfc822_all_addresses(v);
        if (all.empty() && acct) {
            // A field without any address stands for the bare domain. Its local part is empty, so
            // entries that go by the domain alone can still take the mail.
            candidates.push_back({std::string("@") + acct->domain(), true});
            continue;
        }
        for (char* a : all) {
            std::string s = a;
            normalise_routed_address(s, acct);
            candidates.push_back({s, true});
        }
    }
    std::vector<std::string> senders = sender_addresses(list);

    int strength = 0, found = 0;
    std::string matched;
    for (const Candidate& c : candidates) {
        // A strength of 4 or more ends the search before the next candidate, so a full match of
        // the recipient argument is not replaced by a header address. The entries for the current
        // candidate are still tried to the end, where a rule match of 5 can win over a 4.
        if (strength >= 4) break;
        std::string local, domain;
        if (!split_address(c.address, local, domain)) continue;
        for (size_t i = 0; i < cfg->entries.size(); i++) {
            const GatewayEntry& e = *cfg->entries[i];
            if (!e.usable || account_of(e) != account) continue;
            unsigned type = e.type();
            // Flag 0x40 keeps an entry out of this search unless it is a mailing list, where the
            // same flag instead stops the copy into the echo area.
            if ((e.entry_flags() & 0x40) && type != GATEWAY_MAILING_LIST) continue;
            const MailAccount* ea = gateway_entry_account(e);
            std::string fd = full_domain(e, ea);
            bool name_ok = any_name || strcasecmp(local.c_str(), e.lines[1].c_str()) == 0;
            int s = 0;
            // With a nonzero rule mode the rules are a gate: an entry whose rules do not match is
            // passed over whatever the address says. Mode 2 needs no more than the match and
            // scores 5; the other modes go on to the address test below.
            if (e.has_override() && e.override_block && e.override_block->rule_mode() != 0) {
                const GatewayOverride& t = *e.override_block;
                if (!match_rules(t.rules.size(), t.rules.data(), list ? list->first : nullptr, 0)) continue;
                if (t.rule_mode() == 2) s = 5;
            }
            if (!s) {
                switch (type) {
                // Scores 4 for the exact name and domain, or for any address at all when flag 0x10
                // is set and the account's address style is 0.
                case 0:
                    if (strength < 4 && ((name_ok && domain == fd) ||
                                         (ea && ea->address_style() == 0 && (e.entry_flags() & 0x10))))
                        s = 4;
                    break;
                case 5:
                case 6:
                    if (strength < 4 && name_ok && domain == fd) s = 4;
                    break;
                case 1:
                case 3:
                    // These types take any local part: 3 for the exact domain, 2 for a subdomain
                    // of it when flag 0x04 allows that.
                    if (strength < 3) {
                        if (domain == fd) {
                            s = 3;
                        } else if (e.entry_flags() & 0x04) {
                            // The leading dot demands a whole label, and the length check demands
                            // the end of the domain. For "example.org" in "f1.example.org" p is 2
                            // and 2 + 1 + 11 is the full 14; in "f1.example.org.net" the sum falls
                            // short of 18.
                            size_t p = domain.find("." + fd);
                            if (p != std::string::npos && p + 1 + fd.size() == domain.size()) s = 2;
                        }
                    }
                    break;
                case 2:
                    if (strength < 4) {
                        // Two ways to a 4: the mail goes to the fixed address of lines[3], or it
                        // comes from that address and its recipient's local part is the entry's
                        // name.
                        std::string fixed = lower(e.lines[3]);
                        if (lower(c.address) == fixed) s = 4;
                        for (const std::string& from : senders)
                            if (!s && from == fixed && strcasecmp(local.c_str(), e.lines[1].c_str()) == 0) s = 4;
                    }
                    break;
                case 4:
                    // The weakest match, tried only while nothing else has matched: the domain
                    // must contain the entry's domain, spell an FTN address and fit one of the
                    // patterns in lines[5].
                    if (strength == 0 && domain.find(fd) != std::string::npos) {
                        FtnAddress a{};
                        if (parse_ftn_domain_address(domain.c_str(), &a) >= 0 && a.zone &&
                            address_matches_patterns(a, e.lines[5]))
                            s = 1;
                    }
                    break;
                default:
                    break;
                }
            }
            if (!s) continue;
            // The strongest wins; the first of 4, 3 or 1, the last of 2 or 5.
            if (s > strength || (s == strength && (s == 2 || s == 5))) {
                strength = s;
                found = int(i) + 1;
                matched = c.from_field ? local + "@" + domain : std::string();
            }
        }
    }
    // matched is empty when the recipient argument won, which leaves *result alone.
    if (found && result && !matched.empty()) *result = matched;
    return found;
}

bool rfc822_date_to_ftn(const char* text, char out[20]) {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    // The weekday is skipped unread, with or without its comma, so a wrong one does no harm.
    if (isalpha(uint8_t(*p))) { // the weekday
        while (*p && *p != ',' && *p != ' ') p++;
        if (*p == ',') p++;
    }
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    char mon[4] = {};
    int used = 0;
    // %n stores how far the scan got and is not counted, so 5 means that day, month, year, hour
    // and minute were all read. Seconds are optional and follow separately.
    if (sscanf(p, " %d %3s %d %d:%d%n", &day, mon, &year, &h, &m, &used) != 5) return false;
    p += used;
    if (*p == ':') {
        int n = 0;
        if (sscanf(p, ":%d%n", &s, &n) != 1) return false;
        p += n;
    }
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strcasecmp(mon, months[i]) == 0) month = i;
    // Two-digit years turn at 50: 49 becomes 2049 and 50 becomes 1950. A three-digit year is left
    // as it is and then fails the range check.
    if (year < 100) year += year < 50 ? 2000 : 1900;
    if (month < 0 || day < 1 || day > 31 || year < 1800 || year > 2100 || h > 23 || m > 59 || s > 60 || h < 0 ||
        m < 0 || s < 0)
        return false;
    // The zone: numeric, or the names RFC 822 allows; an unknown one counts as UTC.
    while (*p == ' ') p++;
    long offset = 0;
    if (*p == '+' || *p == '-') {
        // "+0530" reads as 530, which splits into 5 hours and 30 minutes, 19800 seconds.
        int v = atoi(p + 1);
        offset = (v / 100) * 3600L + (v % 100) * 60L;
        if (*p == '-') offset = -offset;
    } else {
        static const struct {
            const char* name;
            int hours;
        } zones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
        for (auto& z : zones)
            if (strncasecmp(p, z.name, 3) == 0) offset = z.hours * 3600L;
    }
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    // A leap second passes the check above but is stored as 59.
    t.tm_sec = s > 59 ? 59 : s;
    // timegm takes the fields as UTC, whatever the machine's zone, and subtracting the offset
    // gives the real instant: 12:30 +0300 is 09:30 UTC.
    time_t instant = timegm(&t) - offset;
    msg_date_text(instant, out);
    return true;
}

// ---- run packets

namespace {

std::string inbound_dir() {
    // The secure inbound directory is preferred; the ordinary one serves when none is set.
    // Recovery looks through both, so it finds packets from either choice.
    std::string dir = g_config.secure_inbound_dir();
    if (dir.empty()) dir = g_config.inbound_dir();
    return path_with_separator(dir);
}

// Renames the finished packet to a free packet name: never over an existing file.
bool publish(const std::string& temp, const std::string& wanted) {
    if (file_rename(temp.c_str(), wanted.c_str())) return true;
    std::string dir = wanted.substr(0, wanted.rfind('/') + 1);
    std::string ext = wanted.substr(wanted.rfind('.'));
    // A failed rename is answered with a fresh name in the same directory and with the same
    // extension, such as "00001a2b.pkt" for sequence number 0x1a2b. After 1000 failures the file
    // keeps its temporary name, under which gateway_recover_run_packets can still find it.
    for (int tries = 0; tries < 1000; tries++) {
        char name[32];
        snprintf(name, sizeof name, "%.8x%s", next_sequence(), ext.c_str());
        if (file_rename(temp.c_str(), (dir + name).c_str())) return true;
    }
    log_write(LOG_ERROR, "Run packet %s could not be renamed", temp.c_str());
    return false;
}

// Opens the entry's run packet for appending before its closing zero bytes, starting one when none
// is there.
BufferedFile* open_run_packet(int number, const GatewayEntry& e, const FtnAddress& origin,
                              const FtnAddress& destination, bool p2k) {
    // Guards the table only. The caller must already hold the entry's lock, because the returned
    // file is written after this lock is released.
    std::lock_guard<std::mutex> g(run_lock);
    auto it = run_packets.find(number);
    if (it != run_packets.end()) {
        BufferedFile* f = file_open(it->second.temp_path.c_str(), "+eb");
        if (f) {
            int64_t size = file_size(f);
            if (!p2k && size >= int64_t(PacketHeader::SIZE + 2)) {
                // Stands on the closing zero word, so that the next message overwrites it; emit
                // writes a new one behind that message. A P2K packet has no such word and is
                // continued at its very end.
                file_seek(f, size - 2, 0);
                return f;
            }
            if (p2k && size >= int64_t(P2kPacketHeader::SIZE)) {
                file_seek(f, size, 0);
                return f;
            }
            file_close(f);
        }
        // A listed packet that cannot be opened or is too short for its kind is given up here, and
        // a new one is begun below.
        publish(it->second.temp_path, it->second.final_path);
        run_packets.erase(it);
    }
    std::string dir = inbound_dir();
    for (int tries = 0; tries < 1000; tries++) {
        char name[32];
        uint32_t seq = next_sequence();
        snprintf(name, sizeof name, "%.8x", seq);
        // The names come out as "xxxxxxxx.tmp" with 12 characters or "xxxxxxxx.tmp2k" with 14. The
        // recovery tells the two kinds apart by these lengths, so the two places have to change
        // together.
        RunPacket r{dir + name + RUN_SUFFIX + (p2k ? "2k" : ""), dir + name + (p2k ? ".p2k" : ".pkt")};
        std::string final_copy = r.final_path;
        // The final name is checked now, although it is needed only when the run closes, so that
        // the later rename normally finds it free.
        if (file_exists(final_copy)) continue;
        BufferedFile* f = file_open(r.temp_path.c_str(), "+nb");
        if (!f) continue;
        std::string password = e.packet_password();
        // The packet is made whole at once, header and zero word, before it enters the table. If
        // either write fails, the file is deleted and nothing is registered.
        if (!pkt_write_header(f, p2k ? PKT_P2K : PKT_TYPE2PLUS, &origin, &destination,
                              password.empty() ? nullptr : password.c_str()) ||
            (!p2k && file_write("\0\0", 1, 2, f) != 2)) {
            file_close(f);
            file_delete(r.temp_path.c_str());
            return nullptr;
        }
        // Back over the zero word just written: a new packet is handed out in the same position as
        // one being continued.
        if (!p2k) file_seek(f, file_tell(f) - 2, 0);
        run_packets[number] = r;
        return f;
    }
    return nullptr;
}

} // namespace

void gateway_set_files_arrived_hook(void (*hook)()) {
    files_arrived_hook = hook;
}

void gateway_close_run_packets() {
    // Takes run_lock but no entry lock, so the conversions of the run have to be finished by now.
    // The table is emptied even if a rename failed; such a packet waits under its temporary name
    // for the recovery.
    std::lock_guard<std::mutex> g(run_lock);
    for (auto& [number, r] : run_packets) publish(r.temp_path, r.final_path);
    run_packets.clear();
}

// Returns how many leftover packets got their final name. One that cannot be opened or repaired
// stays in place under its temporary name.
int gateway_recover_run_packets() {
    int recovered = 0;
    std::string dirs[2] = {g_config.secure_inbound_dir(), g_config.inbound_dir()};
    for (std::string dir : dirs) {
        if (dir.empty()) continue;
        dir = path_with_separator(dir);
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        // The names are collected first, because renaming files while readdir walks the directory
        // could make it skip or repeat entries.
        std::vector<std::string> names;
        std::string p2k_suffix = std::string(RUN_SUFFIX) + "2k";
        while (dirent* de = readdir(d)) {
            size_t n = strlen(de->d_name);
            if ((n == 12 && strcasecmp(de->d_name + 8, RUN_SUFFIX) == 0) ||
                (n == 14 && strcasecmp(de->d_name + 8, p2k_suffix.c_str()) == 0))
                names.push_back(de->d_name);
        }
        closedir(d);
        for (const std::string& name : names) {
            std::string temp = dir + name;
            bool p2k = name.size() == 14;
            // Exclusive: a packet another run is appending to is that run's, never cut or published here.
            BufferedFile* f = file_open(temp.c_str(), "+ebsb");
            if (!f) continue;
            int kind = p2k ? PKT_P2K : PKT_TYPE2PLUS;
            int64_t header = p2k ? int64_t(P2kPacketHeader::SIZE) : int64_t(PacketHeader::SIZE);
            // The offset behind the last complete message; whatever an interrupted write left
            // after it is cut off.
            int64_t end = pkt_whole_messages_end(f, kind);
            // A P2K packet ends with its last message; the type-2 family with a zero word.
            bool ok = file_size(f) >= header && file_truncate(f, end) == 0 && file_seek(f, end, 0) >= 0 &&
                      (p2k || file_write("\0\0", 1, 2, f) == 2) && file_sync(f) == 0;
            file_close(f);
            if (!ok) {
                log_write(LOG_ERROR, "Leftover run packet %s cannot be recovered", temp.c_str());
                continue;
            }
            // The eight hex digits are kept, so "00001a2b.tmp" becomes "00001a2b.pkt" unless that
            // name is taken.
            if (publish(temp, dir + name.substr(0, 8) + (p2k ? ".p2k" : ".pkt"))) recovered++;
        }
    }
    return recovered;
}

// ---- the conversion

namespace {

struct ReplyAddresses {
    std::string reply_to, from, sender;
};

// The display name of "Name <addr>", the comment of "addr (Name)", else the address.
std::string sender_name(const std::string& text) {
    std::string s = text;
    size_t lt = s.find('<');
    if (lt != std::string::npos && lt > 0) {
        std::string name = s.substr(0, lt);
        std::string out;
        for (char c : name)
            if (c != '"') out.push_back(c);
        while (!out.empty() && out.back() == ' ') out.pop_back();
        while (!out.empty() && out[0] == ' ') out.erase(0, 1);
        if (!out.empty()) return out;
    }
    size_t open = s.find('('), close = s.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string comment = s.substr(open + 1, close - open - 1);
        // A comment with an "@" is not taken for a name.
        if (comment.find('@') == std::string::npos && !comment.empty()) return comment;
    }
    std::string a = s;
    rfc822_first_address(a);
    return a.empty() ? s : a;
}

// A header line of the raw header, its continuation lines joined with the line end blanked.
std::vector<std::string> read_raw_header(BufferedFile* f) {
    std::vector<std::string> lines;
    std::string line;
    // Counts the bytes of the lines seen so far. Beyond HEADER_TOTAL_MAX new lines are no longer
    // stored, but reading goes on to the empty line, because the caller takes the file position
    // afterwards as the start of the body.
    size_t total = 0;
    for (;;) {
        int c = file_getc(f);
        if (c < 0) break;
        if (c == '\n') {
            // The CR goes before the test for an empty line, so a header ended by CR LF CR LF is
            // recognised like one with bare LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) break;
            if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
                if (lines.back().size() < TEXT_LINE_MAX) lines.back() += " " + line.substr(line.find_first_not_of(" \t"));
                cut(lines.back(), TEXT_LINE_MAX);
            } else if (total < HEADER_TOTAL_MAX) {
                lines.push_back(line);
            }
            total += line.size();
            line.clear();
            continue;
        }
        // The excess of an overlong line is read and dropped, which keeps the search for the line
        // end going.
        if (line.size() < TEXT_LINE_MAX) line.push_back(char(c));
    }
    return lines;
}

int header_action(const std::vector<HeaderListEntry>* items, const std::string& line, int field_action) {
    // Without a list the answer is 0, and the line is neither kept nor made a kludge. Otherwise
    // the first entry that is a prefix of the line decides, and the last entry's action also
    // serves as the default for lines nothing matched. The order of the list therefore matters.
    if (!items || items->empty()) return 0;
    // A continuation line shares the fate of its field, passed in as field_action.
    if (line[0] == ' ' || line[0] == '\t') return field_action;
    for (const HeaderListEntry& h : *items)
        if (!h.text.empty() && strncasecmp(line.c_str(), h.text.c_str(), h.text.size()) == 0) return h.action();
    return items->back().action();
}

std::string header_value(const std::string& line) {
    // "Subject:  x" gives "x"; a line without colon, or with nothing but blanks after it, gives an
    // empty value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
}

bool starts(const std::string& line, const char* name) {
    return strncasecmp(line.c_str(), name, strlen(name)) == 0;
}

} // namespace

// Appends a piece of text with FTN line ends: LF and CR LF both become one CR. The two flags
// belong to the caller and carry over from piece to piece, so a CR LF cut by the buffer's end
// still gives a single CR: "a\r" and then "\n\x01b" yield "a\r@b".
void ftn_text_append(std::string& text, const char* data, size_t n, bool& line_start, bool& after_cr) {
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        // A zero would end the packed message. It is dropped before the flags change, so a 0x01
        // behind it still counts as the start of its line.
        if (c == '\0') continue;
        if (c == '\n') {
            if (!after_cr) text.push_back('\r');
            after_cr = false;
            line_start = true;
            continue;
        }
        after_cr = c == '\r';
        // 0x01 opens a kludge only at the start of a line; elsewhere it is kept.
        if (c == 0x01 && line_start) c = '@';
        text.push_back(c);
        line_start = after_cr;
    }
}

namespace {

// What one mail has become so far, filled by rfc822_to_ftn_message and written by emit. cfg and
// entry are borrowed from the configuration reference that function holds, so the struct must not
// outlive the call.
struct Conversion {
    const GatewayConfig* cfg;
    const GatewayEntry* entry;
    int number;
    GatewayEffective eff;
    FtnAddress origin{}, destination{};
    std::string from_name, to_name, subject, date;
    std::string kludges;   // the first part's own kludge block
    std::string msgid_line; // written in the first part only
    std::string kept;      // kept header lines, as text
    std::string body;
    std::string origin_text;
    // Set for mail without recipient: it becomes private netmail to the sysop even for an area
    // entry, gets no area tail and goes into a packet of its own.
    bool netmail_only = false;
    bool p2k = false;
};

bool write_message(Conversion& c, BufferedFile* f, int form, const std::string& text, uint32_t attributes,
                   const std::string& subject) {
    // A null area makes the message netmail.
    const char* area = is_area_type(c.entry->type()) && !c.netmail_only ? c.entry->lines[4].c_str() : nullptr;
    if (area) attributes |= WRITE_ECHO;
    // The MSGID line is already part of the text, so the header writer is told not to add another.
    attributes |= WRITE_NO_MSGID | WRITE_PID;
    if (form == FORM_P2K) {
        // The P2K writer wants the kludges in the text ahead of the body.
        if (!msg_write_header(form, f, c.from_name.c_str(), c.to_name.c_str(), &attributes, subject.c_str(),
                              c.date.c_str(), &c.origin, &c.destination, area))
            return false;
        // The scratch text lives in the work directory and is unlinked once open: a killed run leaves
        // nothing beside its packet for a tosser to find.
        std::string temp, work = g_config.work_dir();
        if (make_temp_name(temp, work.empty() ? inbound_dir().c_str() : path_with_separator(work).c_str()) < 0)
            return false;
        // An unlinked file stays usable through its open handle, so it can be deleted right away
        // and vanishes when it is closed.
        BufferedFile* t = file_open(temp.c_str(), "+cb");
        file_delete(temp.c_str());
        bool ok = t && file_write(text.data(), 1, text.size(), t) == text.size() && file_seek(t, 0, 0) >= 0 &&
                  msg_copy_body(t, f, FORM_P2K, 0);
        if (t) file_close(t);
        return ok;
    }
    if (!msg_write_header(form, f, c.from_name.c_str(), c.to_name.c_str(), &attributes, subject.c_str(),
                          c.date.c_str(), &c.origin, &c.destination, area))
        return false;
    // The zero byte ends the text of the message; the zero word that ends a packet is written by
    // emit.
    return file_write(text.data(), 1, text.size(), f) == text.size() && file_putc(0, f) >= 0;
}

// Writes the messages into the run packet or the netmail folder, made durable before it answers.
bool emit(Conversion& c, const std::vector<std::string>& texts, const std::vector<std::string>* files,
          bool attach_files) {
    uint32_t attributes = 0;
    unsigned type = c.entry->type();
    // The personal types and mail for the sysop are marked private; area messages are not.
    if (type == 0 || type == 1 || type == 3 || type == 4 || c.netmail_only) attributes |= ATTR_PRIVATE;
    // Mail for the sysop takes the packet route even if the entry otherwise writes into the
    // netmail folder.
    bool packet = c.entry->packet_kind() != 0 || c.netmail_only;
    auto write_all = [&](BufferedFile* f, int form) {
        for (const std::string& t : texts)
            if (!write_message(c, f, form, t, attributes, c.subject)) return false;
        if (attach_files && files)
            for (const std::string& path : *files) {
                // Each file travels as a netmail of its own whose subject is the path, cut to the
                // subject's width.
                std::string s = path;
                cut(s, SUBJECT_WIDTH);
                // Works on a copy, so that the attach message carries no area even for an area
                // entry and the state of c stays as it is.
                Conversion fc = c;
                fc.netmail_only = true;
                if (!write_message(fc, f, form, "\001FLAGS KFS\r", ATTR_PRIVATE | ATTR_FILE | ATTR_KILL, s))
                    return false;
            }
        return true;
    };
    if (!packet) {
        for (size_t i = 0; i < texts.size(); i++) {
            uint32_t number;
            BufferedFile* f = netmail_create_next(&number);
            if (!f) return false;
            // Each message is a file of its own here, synced before it counts as written.
            bool ok = write_message(c, f, FORM_MSG, texts[i], attributes, c.subject) && file_sync(f) == 0;
            file_close(f);
            if (!ok) return false;
        }
        if (attach_files && files)
            for (const std::string& path : *files) {
                uint32_t number;
                BufferedFile* f = netmail_create_next(&number);
                if (!f) return false;
                std::string s = path;
                cut(s, SUBJECT_WIDTH);
                bool ok = write_message(c, f, FORM_MSG, "\001FLAGS KFS\r", ATTR_PRIVATE | ATTR_FILE | ATTR_KILL, s) &&
                          file_sync(f) == 0;
                file_close(f);
                if (!ok) return false;
            }
        return true;
    }
    // Held from opening the packet to closing it, so the messages of two mails for this entry
    // cannot mix. The const_cast is needed because the configuration is passed around as const.
    std::lock_guard<CriticalSection> g(const_cast<GatewayEntry*>(c.entry)->lock);
    if (auto hook = files_arrived_hook.load()) hook();
    // Mail for the sysop goes to the main address in a type-2 packet of its own: a packet's header
    // names one destination.
    bool p2k = c.p2k && !c.netmail_only;
    c.p2k = p2k;
    BufferedFile* f = open_run_packet(c.netmail_only ? -c.number : c.number, *c.entry, c.origin, c.destination, p2k);
    if (!f) return false;
    // The point to return to: on the old zero word in a type-2 packet, at the end of the file in a
    // P2K one.
    int64_t start = file_tell(f);
    // All parts, the new zero word and the sync have to succeed together. If one fails, everything
    // from start on is removed, so a mail is in the packet either with all its parts or not at
    // all.
    bool ok = write_all(f, p2k ? FORM_P2K : FORM_PACKED) && (p2k || file_write("\0\0", 1, 2, f) == 2) &&
              file_sync(f) == 0;
    if (!ok) {
        // Leave the packet as it was: whole, terminated.
        file_truncate(f, start);
        if (!p2k) {
            file_seek(f, start, 0);
            file_write("\0\0", 1, 2, f);
        }
        file_sync(f);
    }
    file_close(f);
    return ok;
}

} // namespace

// Returns 0 when the mail is dealt with, which includes list mail and our own article coming back,
// 1 on failure, and the kind of a refusing rule list plus 1. sender and subject are decoded in
// place, so the caller sees the decoded text afterwards. entry_number counts from 1, as the
// recipient search returns it.
int rfc822_to_ftn_message(const char* path, int entry_number, const char* recipient, std::string& sender,
                          std::string& subject, const std::vector<std::string>* files, const char* date,
                          HeaderList* list, const RuleList** matched) {
    // Has to live until the end of the function: c.cfg and c.entry point into this configuration.
    GatewayRef ref = gateway_config();
    if (!ref || entry_number < 1 || size_t(entry_number) > ref->entries.size()) return 1;
    const GatewayConfig& cfg = *ref;
    const GatewayEntry& e = *cfg.entries[entry_number - 1];
    Conversion c;
    c.cfg = &cfg;
    c.entry = &e;
    c.number = entry_number;
    gateway_effective_config(&c.eff, cfg, e);

    BufferedFile* in = file_open(path, "rb");
    if (!in) return 1;
    // own is declared out here because list may point at it for the rest of the function.
    HeaderList own;
    if (!list) {
        own = read_header_list(in);
        lowercase_header_list(own);
        list = &own;
    }
    int64_t size = file_size(in);

    // Rule lists A: the template's own first (when it does not replace them), then the effective ones.
    const RuleList* refusing = nullptr;
    auto check = [&](const std::vector<RuleList>* lists) {
        if (!lists) return;
        for (const RuleList& r : *lists) {
            // The first list that matches decides; later ones are not tried. Lists of kind 2 take
            // no part in refusing.
            if (refusing) return;
            if (r.kind() == 2) continue;
            if (match_rules(r.rules.size(), r.rules.data(), list->first, 0)) refusing = &r;
        }
    };
    const GatewayOverride* t = e.has_override() ? e.override_block.get() : nullptr;
    if (t && !t->replaces_rules_a()) check(&t->rules1);
    check(c.eff.rules_a);
    if (refusing) {
        log_write(LOG_STEP, main_message(MSG_REFUSED_BY_RULES), int(refusing->kind()));
        // The caller gets a borrowed pointer to the rule list, not a copy.
        if (matched) *matched = refusing;
        file_close(in);
        return int(refusing->kind()) + 1;
    }

    bool translate = c.eff.translate_charsets();
    CharsetTranslation target, source, scratch;
    if (translate) load_charset(CHARSET_BY_INDEX_TABLES, c.eff.ftn_in_charset(), nullptr, &target);
    std::string to_text = recipient ? recipient : "";
    rfc2047_decode(sender, &scratch, translate ? &target : nullptr);
    rfc2047_decode(to_text, &scratch, translate ? &target : nullptr);
    rfc2047_decode(subject, &scratch, translate ? &target : nullptr);

    unsigned type = e.type();
    // The list server compares bare addresses.
    std::string sender_address = sender;
    // The address is cut out of a copy, because the display name is still needed for the
    // from-name.
    rfc822_first_address(sender_address);
    // A list server mail ends here with 0: its commands are carried out and no FTN message is
    // written.
    if (type == GATEWAY_LIST_SERVER) {
        std::string suffix = gateway_list_suffix(e);
        std::string work = g_config.work_dir();
        listserv_process_commands(sender_address.c_str(), in, e.lines[1].c_str(), suffix.c_str(), work.c_str(), LOG_STEP,
                                  (e.entry_flags() & 0x20) != 0, queue_spooled_message_for_transport,
                                  next_spool_message_name, print_gateway_lists, log_write, find_and_lock_gateway_list,
                                  unlock_gateway_list, const_cast<GatewayEntry*>(&e));
        file_close(in);
        return 0;
    }
    if (type == GATEWAY_MAILING_LIST) {
        // Starting at 1 makes an entry without a list object end below with 0 and without an echo
        // copy.
        int r = 1;
        if (e.list) {
            std::string suffix = gateway_list_suffix(e);
            std::string work = g_config.work_dir();
            // The list stays locked while its post is distributed.
            cs_enter(&e.list->lock);
            r = listserv_distribute_post(sender_address.c_str(), e.list.get(), in, work.c_str(), suffix.c_str(),
                                         next_spool_message_name, queue_spooled_message_for_transport, nullptr, 0);
            cs_leave(&e.list->lock);
        }
        // Also into the entry's echo area, unless the list refused it or the entry keeps it Internet-only.
        if (r != 0 || e.lines[4].empty() || (e.entry_flags() & 0x40)) {
            file_close(in);
            return 0;
        }
        file_seek(in, size, 0);
    }

    // The date.
    char ftn_date[20];
    // A missing or unreadable date is replaced by the current time, so the header field is filled
    // in any case.
    if (!rfc822_date_to_ftn(date, ftn_date)) msg_date_text(clock_now(), ftn_date);
    c.date = ftn_date;

    // Origin, destination and to-name.
    c.origin = cfg.akas[e.aka_index() < cfg.akas.size() ? e.aka_index() : 0];
    c.destination = address_load(e.node_address());
    const MailAccount* acct = gateway_entry_account(e);
    // Without a recipient the mail is not dropped but readdressed to the sysop at the main
    // address.
    if (!recipient || !*recipient) {
        log_write(LOG_ERROR, "%s", main_message(MSG_NO_RECIPIENT));
        c.to_name = g_config.sysop_name();
        c.destination = g_config.akas.empty() ? FtnAddress{} : g_config.akas[0];
        c.netmail_only = true;
    } else if (type == 0 || type == 1) {
        // Type 0 writes to the fixed name in lines[0]; type 1 takes the name from the recipient's
        // local part.
        c.to_name = type == 0 ? e.lines[0] : std::string();
        if (type == 1) {
            std::string r = to_text;
            rfc822_first_address(r);
            normalise_routed_address(r, acct);
            c.to_name = r.substr(0, r.find('@'));
        }
    } else if (type == 2 || type == 7) {
        // A general name for area mail, which an X-Fido-To line further down can replace.
        c.to_name = main_message(MSG_AREA_TO_NAME);
    } else {
        std::string r = to_text;
        rfc822_first_address(r);
        normalise_routed_address(r, acct);
        size_t at = r.find('@');
        // Type 4 reads the node from the recipient's domain, in place of the node address set in
        // the entry.
        if (type == 4 && at != std::string::npos) parse_ftn_domain_address(r.c_str() + at + 1, &c.destination);
        c.to_name = r.substr(0, at);
        // With "_" as replacement character "Ivan_Petrov" becomes "Ivan Petrov"; a zero turns this
        // off.
        char rc = char(c.eff.replacement_char());
        for (char& ch : c.to_name)
            if (rc && ch == rc) ch = ' ';
    }
    c.from_name = sender_name(sender);
    c.subject = subject;
    for (std::string* s : {&c.from_name, &c.to_name, &c.subject}) ftn_blank_controls(*s);
    cut(c.from_name, FROM_WIDTH);
    cut(c.to_name, FROM_WIDTH);
    cut(c.subject, SUBJECT_WIDTH);
    c.p2k = e.packet_kind() == 4;

    // The header again, line by line.
    file_seek(in, 0, 0);
    std::vector<std::string> raw = read_raw_header(in);
    // The position right behind the empty line, where the body is read from later.
    int64_t body_start = file_tell(in);
    ReplyAddresses replies;
    std::string reply, retained, organization;
    bool have_msgid = false, have_in_reply = false, source_loaded = false;
    const std::string& area_tag = e.lines[4];
    int field_action = 0;
    for (std::string line : raw) {
        // The action is looked up on the raw line, before decoding can change how it begins.
        int action = header_action(c.eff.headers_a, line, field_action);
        field_action = action;
        rfc2047_decode(line, &scratch, translate ? &target : nullptr);
        // Follows the decoding, so an encoded CR cannot end the kludge or kept line that may be
        // built from this text.
        ftn_blank_controls(line);
        std::string value = header_value(line);
        if (starts(line, "X-Fido-To:") && (type == 2 || type == 5 || type == 7)) {
            c.to_name = value;
            cut(c.to_name, FROM_WIDTH);
        }
        if (starts(line, "Message-ID:") && !have_msgid) {
            std::string msgid;
            int r = message_id_to_msgid(value.c_str(), msgid);
            if (r == -1) {
                // With flag 0x08 every id of this kind counts as our own; otherwise the address
                // inside must be one of our AKAs. Such an article ends the conversion with 0, or
                // it would go back into the area it came from.
                bool own = cfg.gateway_flags2() & 0x08;
                // The part between the first "_" and the "@":
                // "<NOMSGID_2=3A5020=2F1_240131_123456" gives "2:5020/1 240131 123456".
                std::string inner = value.substr(value.find('_') == std::string::npos ? 0 : value.find('_') + 1);
                inner = qp_unescape(inner.substr(0, inner.find('@')));
                for (char& ch : inner)
                    if (ch == '_') ch = ' ';
                FtnAddress a = parse_address(inner.c_str());
                if (own || (a.zone && is_own_aka(&a))) {
                    file_close(in);
                    return 0; // our own article coming back
                }
                // Another gateway's id of a message without MSGID carries the message's date.
                nomsgid_date(inner, c.date);
            } else if (r == 1) {
                c.msgid_line = "\001MSGID: " + msgid + "\r";
                have_msgid = true;
            } else if (c.eff.msgid_from_foreign()) {
                char b[16];
                // The area tag goes into the CRC, so one mail gated into two areas gets two
                // different ids. The buffer holds a blank, up to eight hex digits and the closing
                // zero.
                snprintf(b, sizeof b, " %x", ~crc_of(value + area_tag));
                c.msgid_line = "\001MSGID: " + value + b + "\r";
                have_msgid = true;
            }
        } else if (starts(line, "In-Reply-To:")) {
            // Only the text up to the first ">" counts; remarks after the id are ignored.
            // In-Reply-To takes precedence over References in whichever order they come: it
            // replaces an earlier result here, and have_in_reply blocks a later one.
            std::string id = value.substr(0, value.find('>') == std::string::npos ? value.size() : value.find('>') + 1);
            if (message_id_to_msgid(id.c_str(), reply) != 1) {
                reply.clear();
                retained = id;
            } else {
                retained.clear();
            }
            have_in_reply = true;
        } else if (starts(line, "References:") && !have_in_reply) {
            std::string last_ok, first;
            // Walks through all ids. The last one that converts is the nearest ancestor known in
            // FTN; when none converts, the first is retained, the start of the thread.
            for (size_t p = value.find('<'); p != std::string::npos; p = value.find('<', p + 1)) {
                size_t q = value.find('>', p);
                if (q == std::string::npos) break;
                std::string id = value.substr(p, q - p + 1), m;
                if (first.empty()) first = id;
                if (message_id_to_msgid(id.c_str(), m) == 1) last_ok = m;
            }
            if (!last_ok.empty())
                reply = last_ok;
            else
                retained = first;
        } else if (starts(line, "Content-Type:")) {
            const char* cs = mime_find_param(line.c_str(), "charset");
            if (cs) {
                std::string name = mime_read_value(cs, 40);
                if (translate && strcasecmp(name.c_str(), "us-ascii") != 0)
                    source_loaded = load_charset(CHARSET_BY_MIME_NAME_MAP, 0, name.c_str(), &source) == 1;
                // Without translation the body keeps its bytes, so the CHRS kludge has to name
                // their charset: "iso-8859-2" gives "CHRS: LATIN-2 2".
                if (!translate && strncasecmp(name.c_str(), "iso-8859-", 9) == 0) {
                    char d = name.size() > 9 ? name[9] : 0;
                    char b[32] = {};
                    if (d == '1' || d == '2') snprintf(b, sizeof b, "\001CHRS: LATIN-%c 2\r", d);
                    if (d == '3' || d == '4') snprintf(b, sizeof b, "\001CHRS: Latin-%c 3\r", d);
                    if (d == '5') snprintf(b, sizeof b, "\001CHRS: LATIN-9 2\r");
                    c.kludges += b;
                }
            }
        } else if (starts(line, "Organization:") && (e.entry_flags() & 0x08) && is_area_type(type)) {
            // With flag 0x08 the sender's organization takes the place of the configured origin
            // text.
            organization = value;
        }
        std::string first = value;
        rfc822_first_address(first);
        ftn_blank_controls(first);
        // For each of the three fields the first one with an address counts; repeats are ignored.
        if (starts(line, "Reply-To:") && replies.reply_to.empty()) replies.reply_to = first;
        if (starts(line, "From:") && replies.from.empty()) replies.from = first;
        if (starts(line, "Sender:") && replies.sender.empty()) replies.sender = first;
        // Action 1 keeps the line as visible text ahead of the body, action 2 turns it into a
        // kludge line.
        if (action == 1) c.kept += line + "\r";
        if (action == 2) c.kludges += "\001" + line + "\r";
    }

    char aka_text[FTN_ADDRESS_TEXT];
    format_address(aka_text, &c.origin);
    if ((!replies.reply_to.empty() || !replies.from.empty() || !replies.sender.empty()) &&
        !(c.eff.gateway_flags2() & 0x02)) {
        std::string user = c.eff.gateway_user();
        ftn_blank_controls(user);
        // REPLYTO sends an answer to the gateway at our own address, and REPLYADDR tells the
        // gateway where it goes on the Internet. Reply-To is preferred to From; if both exist and
        // differ, From follows as REPLYALSO.
        c.kludges += std::string("\001REPLYTO ") + aka_text + " " + (user.empty() ? "Qorv" : user) + "\r";
        std::string addr = !replies.reply_to.empty() ? replies.reply_to : replies.from;
        if (!addr.empty()) c.kludges += "\001REPLYADDR " + addr + "\r";
        if (!replies.reply_to.empty() && !replies.from.empty() && strcasecmp(replies.from.c_str(), replies.reply_to.c_str()))
            c.kludges += "\001REPLYALSO " + replies.from + "\r";
    }
    // Neither an FTN id nor a foreign one was taken over, so the message gets an id of our own.
    if (!have_msgid) {
        char b[FTN_ADDRESS_TEXT + 32];
        snprintf(b, sizeof b, "\001MSGID: %s %x\r", aka_text, msgid_serial_next());
        c.msgid_line = b;
    }
    if (!reply.empty()) c.kludges += "\001REPLY: " + reply + "\r";
    if (reply.empty() && !retained.empty()) {
        char b[16];
        // The same formula as for a foreign MSGID above, so the answer refers to exactly the id
        // its original received in this area.
        snprintf(b, sizeof b, " %x", ~crc_of(retained + area_tag));
        c.kludges += "\001REPLY: " + retained + b + "\r";
    }
    if (translate && target.table_count) {
        c.kludges += std::string("\001CHRS: ") + target.first_name + " 2\r";
        // The entry's default charset stands in when Content-Type named none or one that could not
        // be loaded.
        if (!source_loaded) source_loaded = load_charset(CHARSET_BY_INDEX_MAP, c.eff.internet_in_charset(), nullptr, &source) == 1;
    }

    // The body, cut for a type-2 entry at its cut text.
    std::string body;
    {
        file_seek(in, body_start, 0);
        // The body begins at the start of a line, so a 0x01 as its very first byte is replaced as
        // well.
        bool line_start = true, after_cr = false;
        char buffer[TEXT_LINE_MAX];
        size_t n;
        while ((n = file_read(buffer, 1, sizeof buffer, in)) > 0) ftn_text_append(body, buffer, n, line_start, after_cr);
        // The cut text counts only at the start of a line. With "-- " as cut text "hi\r-- \rsig"
        // has its match at 2 and is cut to "hi\r", keeping the line end; a body that begins with
        // it becomes empty.
        if (type == 2 && !e.lines[6].empty()) {
            const std::string& cut_text = e.lines[6];
            if (body.compare(0, cut_text.size(), cut_text) == 0)
                body.clear();
            else if (size_t p = body.find("\r" + cut_text); p != std::string::npos)
                body.resize(p + 1);
        }
        // Comes after the cut, so the cut text is compared with the bytes as they arrived.
        if (translate && source_loaded && target.table_count)
            translate_charset(body.data(), body.size(), &source, &target);
    }
    file_close(in);

    // The tail of area messages.
    std::string tail;
    if (is_area_type(type) && !c.netmail_only) {
        std::string o = !organization.empty() ? organization : e.lines[7];
        // Text and address share 64 characters: "2:5020/1" takes 8 and leaves 56. With " * Origin:
        // ", the blank and the brackets the line has at most 78.
        size_t room = 64 > strlen(aka_text) ? 64 - strlen(aka_text) : 0;
        if (o.empty()) o = std::string(main_message(MSG_ORIGIN_PREFIX)) + " " + g_config.system_name();
        ftn_blank_controls(o);
        cut(o, room);
        char b[256];
        // The leading CR puts the tear line at the start of a line even if the body has no final
        // line end. SEEN-BY and PATH begin with our own net and node.
        snprintf(b, sizeof b, "\r--- " CORVANE_PRODUCT_VERSION "\r * Origin: %s (%s)\rSEEN-BY: %u/%u\r\001PATH: %u/%u\r", o.c_str(),
                 aka_text, c.origin.net, c.origin.node, c.origin.net, c.origin.node);
        tail = b;
    }

    // Parts.
    std::string text = c.kept + body;
    std::vector<std::string> texts;
    uint32_t max = c.eff.max_message_size();
    // A limit of 0 means no splitting. The size is that of the whole mail file with its header, so
    // a mail over the limit can still end up as a single part.
    if (max && uint64_t(size) > max) {
        // 64 is exactly the length of the SPLIT line built below, from its 0x01 to its CR, with a
        // net/node of up to 12 and an id of up to 5 characters.
        size_t block = c.kludges.size() + c.msgid_line.size() + 64;
        // A limit of 16000 with a block of 400 leaves 15600 for text; a limit of 1200 would leave
        // too little, so the minimum of 1024 applies and the part may exceed the limit.
        size_t room = max > block + SPLIT_ROOM_MIN ? max - block : SPLIT_ROOM_MIN;
        size_t parts = text.empty() ? 1 : (text.size() + room - 1) / room;
        // The part number has two digits, so at most 99 parts are made and the size limit gives
        // way. 200000 bytes at 1024 each would need 196 parts; room becomes 2021 and 99 parts are
        // enough.
        if (parts > 99) {
            room = (text.size() + 98) / 99;
            parts = (text.size() + room - 1) / room;
        }
        // The remainder lies between 0 and 32766 and fits the five characters of its field. All
        // parts of a mail carry the same number.
        uint32_t id = ++split_sequence % 32767;
        char when[32];
        time_t now = clock_now();
        struct tm lt;
        localtime_r(&now, &lt);
        strftime(when, sizeof when, "%d %b %y %H:%M:%S", &lt);
        char nn[16];
        snprintf(nn, sizeof nn, "%u/%u", c.origin.net, c.origin.node);
        for (size_t i = 0; i < parts; i++) {
            char split[128];
            snprintf(split, sizeof split, "\001SPLIT: %s @%-12s%-5u %02zu/%02zu +++++++++++\r", when, nn, id, i + 1,
                     parts);
            // The other kludges are repeated in each part, but the MSGID stands in the first only,
            // as otherwise several messages would share one id. The tail follows the last part.
            std::string t2 = (i == 0 ? c.msgid_line : std::string()) + split + c.kludges + text.substr(i * room, room);
            if (i + 1 == parts) t2 += tail;
            texts.push_back(t2);
        }
    } else {
        texts.push_back(c.msgid_line + c.kludges + text + tail);
    }

    bool attach = files && !files->empty();
    // Type 0 and 1 mail for one of our own addresses goes into the netmail folder without the
    // attach messages when this flavour flag is set.
    if (attach && e.packet_kind() == 0 && (g_config.flavour_flags() & 0x01) && (type == 0 || type == 1) &&
        is_own_aka(&c.destination))
        attach = false;
    if (!emit(c, texts, files, attach)) {
        log_write(LOG_ERROR, "Gated mail %s could not be written", path);
        return 1;
    }
    return 0;
}
