// The gateway's address forms: the suffix of an FTN user behind an entry, the domain-style FTN
// address read back, and the percent and bang forms made plain.
#include "mail/gateway/gateway.h"

#include <cstdio>
#include <cstring>

namespace {

// One part "<letter><number><terminator>": on success p moves past the terminator. A number above
// 65535 sets *refused and leaves p where it was.
bool take_part(const char*& p, char letter, const char* terminators, uint16_t* out, bool* refused) {
    if (p[0] != letter && p[0] != letter - 32) return false;
    const char* q = p + 1;
    uint32_t v = 0;
    bool too_big = false;
    const char* digits = q;
    while (*q >= '0' && *q <= '9') {
        v = v * 10 + uint32_t(*q - '0');
        if (v > 0xFFFF) {
            too_big = true;
            v = 0xFFFF;
        }
        q++;
    }
    if (q == digits || !*q || !strchr(terminators, *q)) return false;
    if (too_big) {
        *refused = true;
        return false;
    }
    *out = uint16_t(v);
    p = q + 1;
    return true;
}

// The domain named at the start of the text: a table name followed by ".", ">" or the end. The
// shortest such name wins; among entries of one name the zone's own.
int domain_at(const char* text, uint16_t zone) {
    char name[FTN_ADDRESS_TEXT * 4];
    size_t n = 0;
    for (;; n++) {
        char c = text[n];
        bool end = c == 0 || c == '>' || static_cast<unsigned char>(c) <= ' ';
        if (end || c == '.') {
            if (n > 0 && n < sizeof name) {
                memcpy(name, text, n);
                name[n] = 0;
                if (int index = find_domain_index(name, zone)) return index;
            }
            if (end || n >= sizeof name) return 0;
        }
    }
}

} // namespace

int build_gateway_internet_address(std::string& out, const GatewayEntry& entry, const FtnAddress* address,
                                   const char* separator) {
    out.clear();
    if (!entry.usable) return 0;
    const MailAccount* account = gateway_entry_account(entry);
    const std::string& subdomain = entry.lines[2];
    std::string ftn;
    if ((entry.type() & 0x0F) == 4 && address) {
        char part[64];
        if (address->point) {
            snprintf(part, sizeof part, "p%u.", unsigned(address->point));
            ftn = part;
        }
        snprintf(part, sizeof part, "f%u.n%u.z%u", unsigned(address->node), unsigned(address->net),
                 unsigned(address->zone));
        ftn += part;
        if (!subdomain.empty()) ftn += "." + subdomain;
    } else {
        ftn = subdomain;
    }
    // Without an account there is no domain and no style: the FTN part alone.
    const char* domain = account ? account->domain() : "";
    unsigned style = account ? account->address_style() : 0;
    if (ftn.empty()) {
        out = std::string(separator) + domain;
    } else if (style == 2 || style == 3) {
        out = (style == 2 ? "%" : "!") + ftn + separator + domain;
    } else {
        out = separator + ftn;
        if (*domain) out += std::string(".") + domain;
    }
    return 1;
}

int parse_ftn_domain_address(const char* text, FtnAddress* address) {
    FtnAddress a = *address;
    const char* p = text;
    bool refused = false;
    take_part(p, 'p', ".", &a.point, &refused);
    take_part(p, 'f', ".", &a.node, &refused);
    take_part(p, 'n', ".", &a.net, &refused);
    take_part(p, 'z', ".@", &a.zone, &refused);
    if (refused) return -1; // never wrapped onto another node
    a.domain = uint16_t(domain_at(p, a.zone));
    *address = a;
    return a.domain;
}

void normalise_routed_address(std::string& address, const MailAccount* account) {
    if (!account) return;
    unsigned style = account->address_style();
    if (style != 2 && style != 3) return;
    size_t mark = address.find(style == 2 ? '%' : '!');
    if (mark == std::string::npos) return;
    size_t at = address.find('@', mark + 1);
    address[mark] = '@';
    if (at != std::string::npos) address[at] = '.';
}
