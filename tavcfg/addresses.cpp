// The FTN address tables (screen 23): the zone map, the domain table and the walk over every address
// of the configuration that names a domain by its index.
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/own_addresses.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/console/widgets.h"
#include "mail/smtp/account_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <strings.h>
#include <vector>

namespace {

// Both limits go to edit_record_list as the largest number of records a table may hold.
const int ZONE_MAP_MAX = 100;
const int DOMAINS_MAX = 250;

int gateway_writes = 0;

// One address of the walk: a record in memory or the ten bytes of a record image.
struct AddressRef {
    // The walk sets either direct or bytes; load and store use direct whenever it is not null.
    FtnAddress* direct = nullptr;
    uint8_t* bytes = nullptr;
    // Marks an address inside the walk's own copy of the gateway data, so that store can note that
    // this copy must be saved.
    bool gateway = false;
};

// The walk over the own addresses, the main record's address, every node's addresses, the gateway's
// AKAs and entries (gateway.tav read when the walk reaches them) and the accounts of types 2 and 3.
struct AddressWalk {
    enum Stage { OWN, MAIN, NODES, GATEWAY_AKAS, GATEWAY_ENTRIES, ACCOUNTS, DONE };
    Stage stage = OWN;
    // sub is the next address within the node at index; the other stages use index alone.
    size_t index = 0, sub = 0;
    // References handed out during the gateway stages point into this copy, so they are of use
    // only until address_walk_end.
    GatewayConfig gateway;
    bool gateway_read = false;
    bool gateway_changed = false;
};

FtnAddress load(const AddressRef& r) {
    return r.direct ? *r.direct : address_load(r.bytes);
}

void store(AddressWalk* w, const AddressRef& r, const FtnAddress& a) {
    if (r.direct)
        *r.direct = a;
    else
        address_store(r.bytes, &a);
    if (r.gateway) w->gateway_changed = true;
}

// Hands out one address per call and keeps its place in w, so each call resumes after the last
// address. The result is 1 with out filled, or 0 once the accounts are exhausted, and further
// calls stay at 0. Finish with address_walk_end, because changes to gateway addresses reach only
// the copy in w until then.
int address_walk_next(AddressWalk* w, AddressRef* out) {
    GeneralConfig& c = g_config;
    for (;;) {
        *out = AddressRef{};
        switch (w->stage) {
        case AddressWalk::OWN:
            // The stored count and the vector size can differ, so both bound the index.
            if (w->index < c.aka_count() && w->index < c.akas.size()) {
                out->direct = &c.akas[w->index++];
                return 1;
            }
            w->stage = AddressWalk::MAIN;
            break;
        case AddressWalk::MAIN:
            w->stage = AddressWalk::NODES;
            // The OWN stage leaves index at the number of own addresses. Without the reset, four
            // own addresses would make the walk skip the first four nodes.
            w->index = w->sub = 0;
            out->bytes = c.mail_address();
            return 1;
        case AddressWalk::NODES:
            while (w->index < g_nodes.nodes.size()) {
                NodeRecord& n = g_nodes.nodes[w->index];
                if (w->sub < n.addresses.size()) {
                    out->direct = &n.addresses[w->sub++];
                    return 1;
                }
                w->index++;
                w->sub = 0;
            }
            // A gateway.tav that cannot be read is left alone: the walk goes on to the accounts.
            w->gateway_read = load_gateway_config(&w->gateway) == 1;
            w->stage = w->gateway_read ? AddressWalk::GATEWAY_AKAS : AddressWalk::ACCOUNTS;
            w->index = 0;
            break;
        case AddressWalk::GATEWAY_AKAS:
            if (w->index < w->gateway.akas.size()) {
                out->direct = &w->gateway.akas[w->index++];
                out->gateway = true;
                return 1;
            }
            w->stage = AddressWalk::GATEWAY_ENTRIES;
            w->index = 0;
            break;
        case AddressWalk::GATEWAY_ENTRIES:
            if (w->index < w->gateway.entries.size()) {
                out->bytes = w->gateway.entries[w->index++]->node_address();
                out->gateway = true;
                return 1;
            }
            w->stage = AddressWalk::ACCOUNTS;
            w->index = 0;
            break;
        case AddressWalk::ACCOUNTS:
            while (w->index < c.accounts.size() && w->index < c.account_count()) {
                MailAccount& a = c.accounts[w->index++];
                if (a.transport_type() == 2 || a.transport_type() == 3) {
                    out->bytes = mail_account_transport(&a).gateway_address();
                    return 1;
                }
            }
            w->stage = AddressWalk::DONE;
            break;
        case AddressWalk::DONE:
            return 0;
        }
    }
}

// gateway.tav is written only when one of its addresses changed; the first write of the run puts the
// file into the snapshot, so that dropping the changes restores it.
void address_walk_end(AddressWalk* w) {
    // Nothing to save or free when the walk never reached the gateway or could not load it. The
    // flag is cleared at the end, so a second call does nothing.
    if (!w->gateway_read) return;
    if (w->gateway_changed) {
        config_snapshot_join("gateway");
        if (save_gateway_config(&w->gateway)) gateway_writes++;
        config_changed = 1;
    } else {
        free_gateway_config(&w->gateway);
    }
    w->gateway_read = false;
}

// Every address of the walk through one function of its domain index.
template <class F> void walk_all(F change) {
    // Each address is loaded, changed once and compared, which lets a change map old indexes to
    // new ones without meeting its own results again. Storing only real differences keeps
    // gateway_changed false, and so leaves gateway.tav unwritten, when no gateway address is
    // affected.
    AddressWalk w;
    AddressRef r;
    while (address_walk_next(&w, &r)) {
        FtnAddress a = load(r);
        FtnAddress b = a;
        change(&b);
        if (memcmp(&a, &b, sizeof a) != 0) store(&w, r, b);
    }
    address_walk_end(&w);
}

// Hands the current tables to the address code. Call it after the vectors and their stored counts
// agree, as both editors do on closing. The own address count is clamped to the vector so the span
// cannot run past its storage.
void tables_changed() {
    GeneralConfig& c = g_config;
    size_t own = c.aka_count() < c.akas.size() ? c.aka_count() : c.akas.size();
    address_set_tables(std::span<const FtnAddress>(c.akas.data(), own), c.zone_map, c.domains);
    config_changed = 1;
}

// The length comes from name_length(), so the name is not searched for a terminator here.
std::string domain_name(const DomainEntry& d) {
    return std::string(d.name(), d.name_length());
}


// The heads and rule of a list window; the list runs below them.
ConsoleWindow* list_window(int top, int bottom, int left, int right, uint32_t title, const char* heads,
                           int rule) {
    ConsoleWindow* w = open_window(top, bottom, left, right, cfg_message(title));
    if (!w) return nullptr;
    window_close_box(w);
    window_text_at(w, 2, 2, heads, w->width - 2, w->attribute);
    std::string line((size_t)rule, g_config.ascii_frames() ? '-' : (char)0xC4);
    window_text_at(w, 3, 2, line.c_str(), w->width - 2, w->attribute);
    window_set_region(w, 4, 2, w->height - 1, w->width - 1);
    return w;
}

// The line editor over one row of the list at a column of its text region.
int row_input(ConsoleWindow* w, int row, int column, char* text, int max, int width, const char* filter) {
    window_text_at(w, w->inner_top + row, w->inner_left + column, "", width + 1, scheme_byte(SCHEME_EDITOR));
    window_goto(w, row, column);
    InputField field{text, max, width, filter, 0, w};
    return edit_input_line(&field);
}

std::string zone_map_line(const ZoneAkaEntry* e) {
    if (!e) return "";
    std::string aka;
    // An index past the own addresses leaves the address column blank instead of reading outside
    // the vector.
    if (e->aka_index() < g_config.aka_count() && e->aka_index() < g_config.akas.size())
        aka = address_text_domain(&g_config.akas[e->aka_index()]);
    char line[80];
    snprintf(line, sizeof line, "%7u  %-28.28s", e->zone(), aka.c_str());
    return line;
}

// Zone and address are stored together, only after an address is chosen, so leaving either step
// keeps the old entry. The result tells whether the line holds an entry: a new one left early
// still has zone 0 and gives 0, an old one gives 1.
int zone_map_edit(ConsoleWindow* w, int row, ZoneAkaEntry* e) {
    char zone[8];
    snprintf(zone, sizeof zone, "%u", e->zone());
    if (!e->zone()) zone[0] = 0;
    if (row_input(w, row, 1, zone, 7, 7, "0123456789") == KEY_ENTER && zone[0]) {
        unsigned long z = strtoul(zone, nullptr, 10);
        std::vector<std::string> texts;
        std::vector<const char*> items;
        size_t own = std::min<size_t>(g_config.aka_count(), g_config.akas.size());
        for (size_t i = 0; i < own; i++) texts.push_back(address_text_domain(&g_config.akas[i]));
        // The pointers are taken in a second pass because texts may move its strings while it
        // grows.
        for (const std::string& t : texts) items.push_back(t.c_str());
        // Seven digits can be typed, so the range is checked before the cast to 16 bits: 70000
        // would otherwise become zone 4464. With no own addresses there is nothing to choose and
        // the entry stays as it was.
        if (z >= 1 && z <= 0xFFFF && !items.empty()) {
            int chosen = pick_list(items.data(), (int)items.size(), 8, 40, 10, 0, e->aka_index());
            if (chosen > 0) {
                e->set_zone((uint16_t)z);
                // pick_list counts from 1 and the stored index from 0, so the second line gives
                // index 1.
                e->set_aka_index((uint8_t)(chosen - 1));
            }
        }
    }
    return e->zone() != 0;
}

std::string domain_line(const DomainEntry* d) {
    if (!d) return "";
    char line[80];
    snprintf(line, sizeof line, "% 5i  %s", d->zone(), domain_name(*d).c_str());
    return line;
}

// Orders by zone, then by name without regard to case; the entries b (2), x (1), a (2) become x,
// a, b.
bool domain_less(const DomainEntry& a, const DomainEntry& b) {
    if (a.zone() != b.zone()) return a.zone() < b.zone();
    return strcasecmp(domain_name(a).c_str(), domain_name(b).c_str()) < 0;
}

// The first entry of the zone other than the one at skip, or -1.
int first_of_zone(uint16_t zone, int skip, int count) {
    for (int i = 0; i < count; i++)
        if (i != skip && g_config.domains[(size_t)i].zone() == zone) return i;
    return -1;
}

// Returns 1 when the line holds an entry and 0 when it does not. d must point into
// g_config.domains, as its position is computed from that address.
int domain_edit(ConsoleWindow* w, int row, DomainEntry* d, int count) {
    // Taken before any input, because set_name below would make a new entry look like an old one.
    bool fresh = d->name()[0] == 0;
    char zone[6];
    snprintf(zone, sizeof zone, "%u", d->zone());
    if (fresh && !d->zone()) zone[0] = 0;
    if (row_input(w, row, 1, zone, 5, 5, "0123456789") != KEY_ENTER || !zone[0])
        return d->zone() && d->name()[0] ? 1 : 0;
    unsigned long z = strtoul(zone, nullptr, 10);
    if (z > 0xFFFF) return d->zone() && d->name()[0] ? 1 : 0;
    // Redraws the zone in the list's colours, since the input field has painted those cells in the
    // editor's.
    char shown[8];
    snprintf(shown, sizeof shown, "%5lu", z);
    window_text_at(w, w->inner_top + row, w->inner_left + 1, shown, 5, w->attribute);
    char name[28];
    snprintf(name, sizeof name, "%s", domain_name(*d).c_str());
    // Esc on the name keeps an entry that was there; a new one without a name is no entry.
    if (row_input(w, row, 8, name, 27, 28, nullptr) != KEY_ENTER || !name[0]) return fresh ? 0 : 1;
    d->set_zone((uint16_t)z);
    d->set_name(name);
    if (fresh) {
        int position = (int)(d - g_config.domains.data());
        // The table already includes the new entry, so first needs no shift. With x, a, b and a
        // new c of zone 2 at position 3, first is 1 and every zone 2 address gets domain 2, which
        // is a.
        int first = first_of_zone((uint16_t)z, position, count);
        if (first >= 0)
            domain_renumber(position, +1, (uint16_t)z, first);
        else
            domain_renumber(position, +1, 0, 0);
    }
    return 1;
}

// Runs while the entry is still in the table, so its zone can be read, and renumbers the addresses
// before agreeing to the deletion with 1.
int domain_delete(int position, int count) {
    uint16_t zone = g_config.domains[(size_t)position].zone();
    int others = 0, first = -1;
    // Counting stops at two, the number tested below.
    for (int i = 0; i < count && others < 2; i++) {
        if (i == position || g_config.domains[(size_t)i].zone() != zone) continue;
        if (first < 0) first = i;
        others++;
    }
    if (others >= 2)
        domain_renumber(position, -1, zone, first > position ? first - 1 : first);
    else
        domain_renumber(position, -1, 0, 0);
    return 1;
}

} // namespace

// Positions count from 0, but an address stores its domain from 1, with 0 for none. A nonzero zone
// sends all its addresses to target, and this rule comes before the shift; zone 0 turns it off.
// Deleting position 1 turns domain 2 into 0 and 3 into 2, and leaves 1 alone. Only the sign of
// delta counts. The table itself is not changed here, and the caller must hand it on through
// tables_changed.
void domain_renumber(int position, int delta, uint16_t zone, int target) {
    walk_all([&](FtnAddress* a) {
        if (a->zone == 0) return;
        if (zone != 0 && a->zone == zone) {
            a->domain = (uint16_t)(target + 1);
        } else if (a->domain >= position + 1) {
            if (delta > 0)
                a->domain++;
            else
                a->domain = a->domain == position + 1 ? 0 : (uint16_t)(a->domain - 1);
        }
    });
}

void domains_sort() {
    GeneralConfig& c = g_config;
    size_t count = std::min<size_t>(c.domain_count(), c.domains.size());
    // order[i] is the old index of the entry that moves to i, and new_index is its inverse. For b,
    // x, a the order is 1, 2, 0, so domain 1 becomes 3, 2 becomes 1 and 3 becomes 2. The stable
    // sort keeps equal entries in place, so a second run finds nothing to move.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return domain_less(c.domains[a], c.domains[b]); });
    bool moved = false;
    std::vector<uint16_t> new_index(count + 1, 0); // by old index + 1
    for (size_t i = 0; i < count; i++) {
        new_index[order[i] + 1] = (uint16_t)(i + 1);
        moved |= order[i] != i;
    }
    // An ordered table ends here, before the walk would load the gateway file.
    if (!moved) return;
    std::vector<DomainEntry> sorted;
    for (size_t i : order) sorted.push_back(c.domains[i]);
    std::copy(sorted.begin(), sorted.end(), c.domains.begin());
    walk_all([&](FtnAddress* a) {
        // Values outside the table, 0 among them, stay as they are and never index new_index.
        if (a->zone != 0 && a->domain >= 1 && a->domain <= count) a->domain = new_index[a->domain];
    });
    tables_changed();
}

int address_walk_gateway_written() {
    return gateway_writes;
}

int edit_zone_map() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    char heads[120];
    snprintf(heads, sizeof heads, "%-8.8s %s", cfg_message(242), cfg_message(243));
    ConsoleWindow* w = list_window(5, 15, 28, 70, 116, heads, 39);
    if (!w) return 0;
    help_context = {10, 0, 0};
    int count = std::min<int>(c.zone_map_count(), (int)c.zone_map.size());
    RecordListCallbacks<ZoneAkaEntry> cb;
    cb.format = zone_map_line;
    cb.edit = zone_map_edit;
    cb.less = [](const ZoneAkaEntry& a, const ZoneAkaEntry& b) { return a.zone() < b.zone(); };
    uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT | RECLIST_SORT | (count == 0 ? (uint32_t)RECLIST_START_INSERT : 0u);
    count = edit_record_list(w, &c.zone_map, count, ZONE_MAP_MAX, flags, cb);
    // The vector and the stored count both take the list's result before tables_changed passes the
    // map on.
    c.zone_map.resize((size_t)count);
    c.set_zone_map_count((uint32_t)count);
    window_close(w);
    tables_changed();
    return 0;
}

int edit_domains() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    char heads[120];
    snprintf(heads, sizeof heads, "%-6.6s  %s", cfg_message(242), cfg_message(244));
    ConsoleWindow* w = list_window(4, 18, 30, 70, 115, heads, 37);
    if (!w) return 0;
    // Trims the vector to the stored count, since the delete callback derives its count from the
    // vector's size.
    c.domains.resize(std::min<size_t>(c.domain_count(), c.domains.size()));
    domains_sort();
    help_context = {176, 0, 0};
    int count = (int)c.domains.size();
    RecordListCallbacks<DomainEntry> cb;
    cb.format = domain_line;
    cb.edit = [&count](ConsoleWindow* window, int row, DomainEntry* d) {
        // The list holds the new entry already: the count with it.
        int now = (int)(&c.domains.back() - c.domains.data());
        int r = domain_edit(window, row, d, now);
        count = now;
        return r;
    };
    cb.confirm_delete = [](int position, const DomainEntry*) {
        return domain_delete(position, (int)g_config.domains.size() - 1);
    };
    // RECLIST_SORT is left out because addresses refer to domains by position. Reordering goes
    // through domains_sort on opening, which moves the references along.
    uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM | (count == 0 ? (uint32_t)RECLIST_START_INSERT : 0u);
    count = edit_record_list(w, &c.domains, count, DOMAINS_MAX, flags, cb);
    c.domains.resize((size_t)count);
    c.set_domain_count((uint32_t)count);
    window_close(w);
    tables_changed();
    return 0;
}

int edit_ftn_addresses() {
    config_changed = 1;
    SystemScreen s;
    // Wraps a plain editor function as a screen callback that ignores its three arguments.
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    // The screen is run again after each positive result; zero or a negative one leaves it.
    for (;;) {
        int r = screen_run(23, &s.d, {cb(edit_own_addresses), cb(edit_zone_map), cb(edit_domains)});
        if (r <= 0) break;
    }
    return 0;
}
