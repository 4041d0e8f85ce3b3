// The node made from one nodelist line: a binkp node from IBN/BND with a dotted system name, else an
// e-mail node from IMI/IUC/ITX, else a node without transport.
#include "mailer/nodelist/nodelist.h"

#include "core/config/config.h"
#include "core/config/node_transport.h"

#include <cstring>
#include <string>

namespace {

enum : unsigned { ONLINE_SLOTS = 96 };

bool ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Quarter-hour slot of a time letter: "A" 00:00, "a" 00:30, ... "X" 23:00, "x" 23:30.
unsigned time_slot(char c) {
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A') * 4;
    return (unsigned(c - 'a') * 2 + 1) * 2;
}

// Every ",Txy" flag in turn sets its slots; the first one that is no time flag ends the map.
void read_online_map(const std::string& flags, uint8_t* map) {
    for (size_t at = flags.find(",T"); at != std::string::npos; at = flags.find(",T", at + 1)) {
        if (at + 3 >= flags.size() || !ascii_letter(flags[at + 2]) || !ascii_letter(flags[at + 3])) return;
        if (at + 4 < flags.size() && flags[at + 4] != ',') return;
        unsigned start = time_slot(flags[at + 2]), end = time_slot(flags[at + 3]);
        if (start >= ONLINE_SLOTS || end >= ONLINE_SLOTS) return;
        for (unsigned s = start; s != end; s = (s + 1) % ONLINE_SLOTS)
            map[s / 8] |= uint8_t(1u << (s % 8));
    }
}

// The text of a flag found at `at` (its length `n` with the comma) after a colon, up to the next
// comma; with_colon keeps the colon. Empty when no colon follows.
std::string flag_text(const std::string& flags, size_t at, size_t n, bool with_colon) {
    size_t p = at + n;
    if (p >= flags.size() || flags[p] != ':') return {};
    size_t end = flags.find(',', p);
    if (end == std::string::npos) end = flags.size();
    return flags.substr(with_colon ? p : p + 1, end - p - (with_colon ? 0 : 1));
}

void make_binkp(NodeRecord* node, const std::string& host) {
    node->send.bytes.assign(NodeBinkpSettings::size, 0);
    NodeBinkpSettings b{node->send.bytes.data()};
    b.set_hosts(host.c_str());
    b.set_timeout_seconds(60);
    b.set_block_size(4096);
    b.set_domain("fidonet");
    node->set_kinds(node->poll_kind(), NODE_KIND_BINKP);
    node->pages[SUB_SEND].flags = PAGE_LOADED;
}

void make_mail(NodeRecord* node, const std::string& address, const char* flag) {
    node->send.bytes.assign(NodeMailSettings::size, 0);
    NodeMailSettings m{node->send.bytes.data()};
    cfg_set_text_cut(m.address_buffer(), m.address_size, address.c_str());
    if (strcmp(flag, ",IMI") == 0) {
        m.set_style(MAIL_PROTOCOL_FTN);
        m.set_encoding(MAIL_ENCODING_BASE64);
    } else if (strcmp(flag, ",IUC") == 0) {
        m.set_style(MAIL_PROTOCOL_FTN);
        m.set_encoding(MAIL_ENCODING_UU);
    } else {
        m.set_style(MAIL_PROTOCOL_TRANSX);
        m.set_encoding(MAIL_ENCODING_TRANSX);
        m.set_part_limit(30000);
    }
    if (m.style() != MAIL_PROTOCOL_TRANSX) m.set_subject_tag("FTN mail");
    uint32_t mask = 0;
    for (size_t i = 0; i < g_config.accounts.size() && i < MAIL_ACCOUNTS_MAX; i++)
        if (g_config.accounts[i].group_sender()) {
            mask = 1u << i;
            break;
        }
    m.set_account_mask(mask);
    node->set_kinds(node->poll_kind(), NODE_KIND_MAIL);
    node->pages[SUB_SEND].flags = PAGE_LOADED;
}

} // namespace

NodeRecord* node_from_nodelist_line(const char* text, const char* password) {
    NodeRecord* node = new NodeRecord;
    std::string line(text);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    std::string fields[3];
    size_t at = 0;
    for (std::string& f : fields) {
        size_t comma = line.find(',', at);
        f = line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? line.size() : comma + 1;
    }
    const std::string& system = fields[0];
    const std::string& location = fields[1];
    // Phone, speed and flags, each with its leading comma.
    std::string flags = at > 0 && at <= line.size() && line[at - 1] == ',' ? line.substr(at - 1) : "";

    node->name = fields[2];
    for (char& c : node->name)
        if (c == '_') c = ' ';

    size_t binkp = flags.find(",IBN");
    if (binkp == std::string::npos) binkp = flags.find(",BND");
    if (binkp != std::string::npos && system.find('.') != std::string::npos) {
        std::string host =
            system.substr(0, NodeBinkpSettings::hosts_size - 1) + flag_text(flags, binkp, 4, true);
        // A host or port cut to fit would call another system: such a line gives no transport.
        if (host.size() < NodeBinkpSettings::hosts_size) {
            make_binkp(node, host);
            read_online_map(flags, NodeBinkpSettings{node->send.bytes.data()}.online_window());
        }
    } else {
        for (const char* flag : {",IMI", ",IUC", ",ITX"}) {
            size_t f = flags.find(flag);
            if (f == std::string::npos) continue;
            std::string address = flag_text(flags, f, 4, false);
            if (address.empty()) {
                size_t iem = flags.find(",IEM");
                if (iem != std::string::npos) address = flag_text(flags, iem, 4, false);
            }
            if (address.empty() && system.find('@') != std::string::npos) address = system;
            if (address.empty() && location.find('@') != std::string::npos) address = location;
            if (address.find('@') != std::string::npos) make_mail(node, address, flag);
            break;
        }
    }
    if (password && *password) node_set_passwords(node, 0, "", "", password, "");
    return node;
}

int address_order(const FtnAddress* a, const FtnAddress* b) {
    const uint16_t x[4] = {a->zone, a->net, a->node, a->point};
    const uint16_t y[4] = {b->zone, b->net, b->node, b->point};
    for (int i = 0; i < 4; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
