// The reader of netmail that an FTN gateway sends to the account: split messages are joined first
// (their SPLIT kludges name group, part and total), then every message for the account's user from
// its gateway is offered as its 190-byte header and its text up to the tear line.
#include "mail/pickup/store.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/smtp/account_fields.h"
#include "mailer/packet/message.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

namespace {

enum : uint16_t { ATTR_SENT = 0x0008, ATTR_IN_TRANSIT = 0x0020 };
enum { SPLIT_TOTAL_MAX = 999 };

struct Netmail {
    uint32_t number;
    std::string path;
    std::string bytes; // the whole file
};

// The text of a stored message: from its header to its first NUL.
std::string text_of(const std::string& bytes) {
    if (bytes.size() <= MessageHeader::SIZE) return "";
    std::string text = bytes.substr(MessageHeader::SIZE);
    size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

// Lines of a text ended by CR (LF too, as some writers end them); each line keeps its end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find_first_of("\r\n", p);
        if (e == std::string::npos) e = text.size() - 1;
        lines.push_back(text.substr(p, e - p + 1));
        p = e + 1;
    }
    return lines;
}

std::string bare(const std::string& line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

// Where the text is cut: before a tear line "---" followed by an origin line, a kludge line or the
// end; lines.size() when there is none.
size_t tear_line_at(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); i++) {
        if (bare(lines[i]) != "---") continue;
        if (i + 1 == lines.size()) return i;
        const std::string& next = lines[i + 1];
        if (next.rfind("Origin", 0) == 0 || next.rfind(" * Origin", 0) == 0 || (!next.empty() && next[0] == '\x01'))
            return i;
    }
    return lines.size();
}

bool same_address(const FtnAddress& a, const FtnAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// The messages of the folder for this account: not sent, not in transit, from its gateway, to its
// user at one of our addresses; by number.
std::vector<Netmail> qualifying(const MailAccount* account) {
    MailAccountTransport t = mail_account_transport(account);
    FtnAddress gateway = address_load(t.gateway_address());
    std::vector<Netmail> out;
    FtnMessage m{};
    NetmailIterator* it = nullptr;
    while (netmail_next(&m, 1, &it)) {
        if (m.header.attribute() & (ATTR_SENT | ATTR_IN_TRANSIT)) continue;
        if (!same_address(m.origin, gateway) || !is_own_aka(&m.destination)) continue;
        char to[37] = {};
        memcpy(to, m.header.to_field(), 36);
        if (strcasecmp(to, account->from_user()) != 0) continue;
        Netmail n{.number = m.number, .path = ftn_settings().netmail_dir + std::to_string(m.number) + ".msg", .bytes = ""};
        if (!file_read_all(n.path.c_str(), &n.bytes) || n.bytes.size() < MessageHeader::SIZE) continue;
        out.push_back(std::move(n));
    }
    std::sort(out.begin(), out.end(), [](const Netmail& a, const Netmail& b) { return a.number < b.number; });
    return out;
}

struct SplitPart {
    std::string key;
    int part = 0, total = 0;
    size_t line = 0; // of the SPLIT kludge in the text
};

// The SPLIT kludge among the leading kludge lines: group key at 40-44, "part/total" from 46.
bool split_of(const std::vector<std::string>& lines, SplitPart* s) {
    for (size_t i = 0; i < lines.size() && !lines[i].empty() && lines[i][0] == '\x01'; i++) {
        std::string text = bare(lines[i]).substr(1);
        if (strncasecmp(text.c_str(), "SPLIT", 5) != 0) continue;
        if (text.size() < 47) return false; // too short to hold the group and the numbers
        int part = 0, total = 0;
        if (sscanf(text.c_str() + 46, "%d/%d", &part, &total) != 2) return false;
        if (part < 1 || total < 1 || total > SPLIT_TOTAL_MAX || part > total) return false;
        *s = {.key = text.substr(40, 5), .part = part, .total = total, .line = i};
        return true;
    }
    return false;
}

// Joins one complete group into a new netmail; the parts go only once it is written out.
void join_group(const std::vector<const Netmail*>& parts, const std::vector<SplitPart>& splits) {
    uint32_t number = 0;
    BufferedFile* out = netmail_create_next(&number);
    if (!out) {
        log_write(LOG_ERROR, "%s", main_message(587));
        return;
    }
    std::string joined = parts[0]->bytes.substr(0, MessageHeader::SIZE);
    std::string tear_block;
    for (size_t k = 0; k < parts.size(); k++) {
        std::vector<std::string> lines = lines_of(text_of(parts[k]->bytes));
        size_t cut = tear_line_at(lines);
        size_t from = 0;
        if (k > 0)
            while (from < lines.size() && !lines[from].empty() && lines[from][0] == '\x01')
                from++;
        for (size_t i = from; i < cut; i++) {
            std::string line = lines[i];
            if (k == 0 && i == splits[0].line) {
                // The joined message is no part of a group any more: part "00" (from character 46
                // of the kludge's text, after its mark).
                size_t slash = line.find('/', 47);
                if (slash != std::string::npos) line.replace(47, slash - 47, "00");
            }
            joined += line;
        }
        if (k == 0)
            for (size_t i = cut; i < lines.size(); i++)
                tear_block += lines[i];
    }
    joined += tear_block;
    joined.push_back('\0');
    bool ok = file_seek(out, 0, 0) >= 0 && file_write(joined.data(), 1, joined.size(), out) == joined.size() &&
              file_sync(out) == 0;
    ok = file_close(out) == 0 && ok;
    std::string path = ftn_settings().netmail_dir + std::to_string(number) + ".msg";
    if (!ok) {
        log_write(LOG_ERROR, "%s", main_message(587));
        file_delete(path.c_str());
        return;
    }
    for (const Netmail* p : parts)
        file_delete(p->path.c_str());
}

} // namespace

void pickup_gateway_netmail(PickupContext* context) {
    const MailAccount* account = context->account;
    log_write(0x140, "%s", main_message(586));
    // Split messages first: a part goes to the first group of its key and total whose slot is free.
    {
        std::vector<Netmail> all = qualifying(account);
        struct Group {
            std::string key;
            int total;
            std::vector<const Netmail*> parts;
            std::vector<SplitPart> splits;
        };
        std::vector<Group> groups;
        for (const Netmail& n : all) {
            SplitPart s;
            if (!split_of(lines_of(text_of(n.bytes)), &s)) continue;
            Group* g = nullptr;
            for (Group& candidate : groups)
                if (candidate.key == s.key && candidate.total == s.total && !candidate.parts[size_t(s.part - 1)]) {
                    g = &candidate;
                    break;
                }
            if (!g) {
                groups.push_back({.key = s.key, .total = s.total, .parts = std::vector<const Netmail*>(size_t(s.total)),
                                  .splits = std::vector<SplitPart>(size_t(s.total))});
                g = &groups.back();
            }
            g->parts[size_t(s.part - 1)] = &n;
            g->splits[size_t(s.part - 1)] = s;
        }
        for (const Group& g : groups)
            if (std::all_of(g.parts.begin(), g.parts.end(), [](const Netmail* p) { return p != nullptr; }))
                join_group(g.parts, g.splits);
    }
    MailAccountTransport t = mail_account_transport(account);
    FtnAddress gateway = address_load(t.gateway_address());
    char gateway_text[64];
    format_address(gateway_text, &gateway);
    log_write(0x140, main_message(301), gateway_text);
    char shown[128];
    snprintf(shown, sizeof shown, main_message(302), gateway_text);
    pickup_show_store(context, shown);
    for (const Netmail& n : qualifying(account)) {
        std::vector<std::string> lines = lines_of(text_of(n.bytes));
        size_t cut = tear_line_at(lines);
        std::string path;
        BufferedFile* f = pickup_temp_message(path);
        if (!f) {
            log_write(LOG_ERROR, "%s", main_message(290));
            return;
        }
        bool ok = file_write(n.bytes.data(), 1, MessageHeader::SIZE, f) == MessageHeader::SIZE;
        for (size_t i = 0; ok && i < cut; i++)
            ok = file_write(lines[i].data(), 1, lines[i].size(), f) == lines[i].size();
        if (ok) pickup_show_current(context, n.number, n.path);
        int r = ok && file_flush(f) == 0 ? pickup_dispatch(context, f, n.number, 1) : 0;
        pickup_drop_file(f, path);
        if (pickup_consumed(r)) file_delete(n.path.c_str());
        if (r == -1) return;
    }
}
