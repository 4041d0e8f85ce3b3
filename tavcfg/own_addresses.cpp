// The system's own FTN addresses (screen 72): the main address and the list behind it, with the zone
// map's indexes kept on the addresses they named.
#include "tavcfg/own_addresses.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/rowedit.h"
#include "tavcfg/screen.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/console/widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Keeps every list position below 256, as the zone map stores an index in one byte.
const int OWN_ADDRESSES_MAX = 200;

bool is_zero(const FtnAddress& a) {
    return !a.domain && !a.zone && !a.net && !a.node && !a.point;
}

// Gives the parts in sorting order, zone first and point last. The domain is left out, so
// addresses that differ only there compare as equal.
uint16_t address_key(const FtnAddress& a, int i) {
    const uint16_t k[4] = {a.zone, a.net, a.node, a.point};
    return k[i];
}

bool address_less(const FtnAddress& a, const FtnAddress& b) {
    for (int i = 0; i < 4; i++)
        if (address_key(a, i) != address_key(b, i)) return address_key(a, i) < address_key(b, i);
    return false;
}

void set_index(ZoneAkaEntry* e, unsigned index) {
    e->set_aka_index((uint8_t)index);
}

// The own addresses being edited by the list; the list's spare record is not one of them.
std::vector<FtnAddress>* editing = nullptr;

// Takes the smaller of the stored count and the real length, so neither the placeholder nor a
// count that is too large gets into the tables.
void tables_refresh() {
    size_t n = std::min<size_t>(g_config.aka_count(), g_config.akas.size());
    address_set_tables(std::span<const FtnAddress>(g_config.akas.data(), n), g_config.zone_map, g_config.domains);
}

} // namespace

std::vector<FtnAddress> own_addresses() {
    std::vector<FtnAddress> out;
    size_t n = std::min<size_t>(g_config.aka_count(), g_config.akas.size());
    for (size_t i = 0; i < n; i++) out.push_back(g_config.akas[i]);
    return out;
}

// Replaces the stored addresses and renews the address tables. Sorting and deleting change the
// zone map without a refresh of their own, so this must follow them.
void own_addresses_set(const std::vector<FtnAddress>& list) {
    g_config.akas = list;
    // Set before the placeholder is added, so an empty list keeps count 0 and own_addresses
    // returns it empty again.
    g_config.set_aka_count((uint32_t)list.size());
    // The placeholder that stands for no address.
    if (g_config.akas.empty()) g_config.akas.push_back(FtnAddress{});
    tables_refresh();
}

// Sorts the list from position 1 on; the main address stays first. With fewer than three addresses
// there is nothing to reorder.
void own_addresses_sort(std::vector<FtnAddress>* list) {
    if (list->size() < 3) return;
    std::vector<size_t> order(list->size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin() + 1, order.end(), [&](size_t a, size_t b) { return address_less((*list)[a], (*list)[b]); });
    // The inverse of order, from old position to new. If the old positions end up as 0, 2, 3, 1,
    // this holds 0, 3, 1, 2, and a zone map entry with index 1 moves to 3.
    std::vector<unsigned> new_position(list->size());
    std::vector<FtnAddress> sorted;
    for (size_t i = 0; i < order.size(); i++) {
        new_position[order[i]] = (unsigned)i;
        sorted.push_back((*list)[order[i]]);
    }
    *list = sorted;
    for (ZoneAkaEntry& e : g_config.zone_map)
        if (e.aka_index() != 0 && e.aka_index() < new_position.size()) set_index(&e, new_position[e.aka_index()]);
}

// Makes room in the zone map for an address put in at the position: for position 2, index 1 stays,
// 2 becomes 3 and 5 becomes 6.
void own_address_inserted(unsigned position) {
    for (ZoneAkaEntry& e : g_config.zone_map)
        if (e.aka_index() >= position) set_index(&e, e.aka_index() + 1u);
}

// Drops the zone map entries that name the deleted address and closes the gap: for position 2,
// index 2 goes and 3 becomes 2. The address list itself is not touched here.
int own_address_delete(int position, const FtnAddress*) {
    std::vector<ZoneAkaEntry> kept;
    for (ZoneAkaEntry e : g_config.zone_map) {
        if (e.aka_index() == position) continue;
        if (e.aka_index() > position) set_index(&e, e.aka_index() - 1u);
        kept.push_back(e);
    }
    g_config.zone_map = kept;
    g_config.set_zone_map_count((uint32_t)kept.size());
    return 1;
}

int own_address_edit(ConsoleWindow* w, int row, FtnAddress* address) {
    // Noted before the input, which may overwrite the record.
    bool fresh = is_zero(*address);
    char text[55];
    snprintf(text, sizeof text, "%s", address_text_domain(address).c_str());
    if (list_row_input(w, row, text, 54, 25) == KEY_ENTER && text[0])
        if (std::unique_ptr<FtnAddress> parsed = parse_address_defaults(text)) *address = *parsed;
    // A new record left empty or not understood still has zone 0 and is refused before any index
    // is moved. An existing address simply keeps its old value.
    if (address->zone == 0) return 0;
    // The position is the record's offset in the edited vector, so the address must lie inside it.
    if (fresh && editing) own_address_inserted((unsigned)(address - editing->data()));
    return address_text(address).empty() ? 0 : 1;
}

int edit_own_addresses() {
    config_changed = 1;
    std::vector<FtnAddress> list = own_addresses();
    own_addresses_sort(&list);
    // Must follow the sort at once: the zone map already holds the new positions, and the stored
    // list still has the old order.
    own_addresses_set(list);
    ScreenDescriptor d;
    char area[200];
    d.work_area = area;
    d.work_size = sizeof area;
    char main_text[60];
    auto line = sv_call([](ScreenWord record, ScreenWord out, ScreenWord) {
        snprintf(reinterpret_cast<char*>(out), 256, "%s",
                 address_text_domain(reinterpret_cast<const FtnAddress*>(record)).c_str());
        return (ScreenWord)0;
    });
    for (;;) {
        // Read afresh on each pass, as the variables below point into this vector and must see the
        // last change.
        list = own_addresses();
        snprintf(main_text, sizeof main_text, "%s", list.empty() ? "" : address_text_domain(&list[0]).c_str());
        ScreenVars vars = {sv_records(list.data(), sizeof(FtnAddress), list.size()), line,
                           sv_int((int32_t)sizeof(FtnAddress)), sv_int((int32_t)list.size()),
                           sv_text(main_text, sizeof main_text)};
        int item = screen_run(72, &d, vars);
        if (item <= 0) break;
        if (item == 1) {
            if (std::unique_ptr<FtnAddress> parsed = parse_address_defaults(area)) {
                if (list.empty())
                    list.push_back(*parsed);
                else
                    list[0] = *parsed;
                own_addresses_set(list);
            }
        } else if (item == 2) {
            ConsoleWindow* w = open_window(6, 19, 30, 62, nullptr);
            if (!w) continue;
            window_set_region(w, 2, 2, 13, 31);
            RecordListCallbacks<FtnAddress> cb;
            cb.format = [](const FtnAddress* a) { return a ? address_text_domain(a) : std::string(); };
            cb.edit = own_address_edit;
            cb.confirm_delete = own_address_delete;
            // Set only while the record list runs, so that own_address_edit can work out
            // positions.
            editing = &list;
            int n = edit_record_list(w, &list, (int)list.size(), OWN_ADDRESSES_MAX,
                                     RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM, cb);
            editing = nullptr;
            // Cuts the vector to the number of records the list returned before it is stored.
            list.resize((size_t)n);
            own_addresses_set(list);
            window_close(w);
        }
    }
    if (d.window) window_close(d.window);
    screen_free(&d);
    return 0;
}
