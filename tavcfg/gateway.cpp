// The gateway editor.
#include "tavcfg/gateway.h"
#include "tavcfg/accounts.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/gwentry.h"
#include "tavcfg/reclist.h"
#include "tavcfg/screen.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/console/widgets.h"
#include "mail/mime/charset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Edits the gateway configuration on full-screen forms and record lists. edit_gateway loads it
// into a local object, fills in defaults and hands run_gateway_options pointers into that object,
// so the forms change it in memory; it saves only after a final yes. The options screen loops over
// its items and opens the editors for header lists, AKAs, entries, news servers, character sets
// and rules. Entries refer to AKAs and news servers by index, so each insertion or deletion in
// those lists must renumber the entries as well. The helpers outside the unnamed namespace hold
// these rules apart from the screens.
int gateway_saved_entry_count = -1;

namespace {

// Points at the local configuration of edit_gateway while that runs and is null otherwise, so
// users of gateway_edited have to expect null.
GatewayConfig* edited = nullptr;

const size_t AKAS_MAX = 250, HEADERS_MAX = 100, SERVERS_MAX = 255;

struct DefaultItem {
    const char* text;
    uint8_t action;
};
// The last item, with an empty text, is the catch-all. Its action differs between the lists: 2
// here, 0 in the second one.
const DefaultItem defaults_a[] = {{"Message-Id:", 2}, {"To:", 2},     {"From:", 1},       {"Subject:", 0}, {"CC:", 2},
                                  {"Received:", 2},   {"References:", 0}, {"Path:", 0}, {"", 2}};
const DefaultItem defaults_b[] = {{"Message-Id:", 2}, {"To:", 2}, {"From:", 2}, {"Subject:", 1}, {"CC:", 2}, {"", 0}};

// Takes the bit's value at the time of the call, so the variables must be built again before each
// run of a screen to show a change.
ScreenVar bit_var(const uint8_t* byte, int bit) {
    return sv_int((*byte >> bit) & 1);
}
void toggle(uint8_t* byte, int bit) {
    *byte ^= uint8_t(1u << bit);
}

// Null when the window can't be opened. Otherwise the caller closes it; the region leaves a border
// of one cell on each side for the frame.
ConsoleWindow* list_window(int top, int bottom, int left, int right, const char* title) {
    ConsoleWindow* w = open_window(top, bottom, left, right, title);
    if (!w) return nullptr;
    window_close_box(w);
    window_set_region(w, 2, 2, w->height - 1, w->width - 1);
    return w;
}

// Edits a text on a list row; false on Esc or an empty text.
bool edit_on_row(ConsoleWindow* w, int row, char* text, int max, int width) {
    window_goto(w, row, 1);
    InputField f{text, max, width, nullptr, 0, w};
    int key = edit_input_line(&f);
    // An empty text counts like Esc. The callers pass a copy of the text and take it over only on
    // true.
    return key != KEY_ESC && text[0];
}

bool archiver_named(const char* wanted) {
    for (int list : {CMD_LIST_B, CMD_LIST_C, CMD_LIST_PACK, CMD_LIST_D}) {
        CommandList& l = g_config.lists[list];
        // The stored count is held to the number of slots, so a count that is too high can't lead
        // past the list.
        unsigned n = std::min<unsigned>(l.count, l.slots());
        for (unsigned i = 0; i < n; i++) {
            ArchiverEntry a{l.entry(i)};
            uint8_t mark = a.list_mark();
            // The name is compared without regard to case, and an entry with a list mark other
            // than 0 or a space is passed over.
            if (strcasecmp(a.name(), wanted) == 0 && (mark == 0 || mark == ' ')) return true;
        }
    }
    return false;
}

// The rule lists are edited with the rule-list editor of the e-mail setup.
void edit_rule_lists(std::vector<RuleList>* lists, uint32_t title) {
    edit_rule_lists_window(lists, cfg_message(title));
}

void edit_template_rules(GatewayOverride* t) {
    edit_match_rules_window(&t->rules, 255);
}

// --- Character sets and rules (screen 88) ---

void pick_charset(uint8_t* index, const std::vector<std::string>& names) {
    std::vector<std::string> shown = names;
    // The extra line at the end has the index names.size(), which is no set's index.
    // gateway_charset_text shows the same message 175 for such an index.
    shown.push_back(cfg_message(175));
    // These pointers lead into the strings of shown, so nothing may be added to it from here on.
    std::vector<const char*> items;
    for (const std::string& s : shown) items.push_back(s.c_str());
    int initial = *index < names.size() ? *index : (int)names.size();
    int pick = pick_list(items.data(), (int)items.size(), 6, 40, 12, 0, initial);
    // The list counts its lines from 1. With three names, the extra fourth line stores 3; a
    // cancelled choice leaves the index alone.
    if (pick > 0) *index = uint8_t(pick - 1);
}

// Changes the settings and rule lists in place, so leaving the screen undoes nothing. The template
// block may be null; the items that belong to it then do nothing.
int run_charsets(GatewayOptions* o) {
    std::vector<std::string> names = gateway_charset_names();
    uint8_t* s = o->settings;
    ScreenDescriptor d;
    char work[1100] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    GatewayOverride* t = o->template_block;
    for (;;) {
        // Made anew in each round, so that a set just picked is shown. The strings must live until
        // screen_run returns, as the variables refer to them.
        std::string sets[4] = {gateway_charset_text(names, s[GatewaySettings::ftn_out_charset_at]), gateway_charset_text(names, s[GatewaySettings::internet_out_charset_at]),
                               gateway_charset_text(names, s[GatewaySettings::internet_in_charset_at]), gateway_charset_text(names, s[GatewaySettings::ftn_in_charset_at])};
        // The values carry no names and are told apart by their position, so one inserted in the
        // middle would shift all that follow.
        ScreenVars vars = {bit_var(&s[GatewaySettings::gateway_flags_at], 7),
                           sv_string(&sets[0]),
                           sv_string(&sets[1]),
                           sv_string(&sets[2]),
                           sv_string(&sets[3]),
                           sv_int((int)rule_list_count(*o->rules_a)),
                           sv_int((int)rule_list_count(*o->rules_b)),
                           sv_int(t ? t->replaces_rules_a() : 0),
                           sv_int(t ? t->replaces_rules_b() : 0),
                           sv_int(t ? t->rule_mode() : 0),
                           sv_int(t ? 1 : 0),
                           sv_string(o->suffix),
                           bit_var(&s[GatewaySettings::gateway_flags2_at], 0),
                           bit_var(&s[GatewaySettings::gateway_flags2_at], 1),
                           bit_var(&s[GatewaySettings::gateway_flags2_at], 2),
                           bit_var(&s[GatewaySettings::gateway_flags2_at], 3),
                           sv_string(o->footer),
                           sv_int(t ? (int)t->rules.size() : 0)};
        int r = screen_run(88, &d, vars);
        if (r <= 0) break;
        switch (r) {
        case 1: toggle(&s[GatewaySettings::gateway_flags_at], 7); break;
        case 2: pick_charset(&s[GatewaySettings::ftn_out_charset_at], names); break;
        case 3: pick_charset(&s[GatewaySettings::internet_out_charset_at], names); break;
        case 4: pick_charset(&s[GatewaySettings::internet_in_charset_at], names); break;
        case 5: pick_charset(&s[GatewaySettings::ftn_in_charset_at], names); break;
        // Items 6, 7, 8 and 9 switch bits 0, 2, 3 and 1: the order on the screen is not that of
        // the bits.
        case 6: toggle(&s[GatewaySettings::gateway_flags2_at], 0); break;
        case 7: toggle(&s[GatewaySettings::gateway_flags2_at], 2); break;
        case 8: toggle(&s[GatewaySettings::gateway_flags2_at], 3); break;
        case 9: toggle(&s[GatewaySettings::gateway_flags2_at], 1); break;
        case 12: edit_rule_lists(o->rules_a, 321); break;
        case 14: edit_rule_lists(o->rules_b, 322); break;
        case 13:
            if (t) t->set_replaces_rules_a(!t->replaces_rules_a());
            break;
        case 15:
            if (t) t->set_replaces_rules_b(!t->replaces_rules_b());
            break;
        // Elsewhere the mode steps 0, 1, 2 and back to 0.
        case 16:
            // Newsgroup areas have no rule mode.
            if (t) t->set_rule_mode(o->entry_type == GATEWAY_NEWS_AREA ? 0 : (t->rule_mode() + 1) % 3);
            break;
        case 17:
            if (t) edit_template_rules(t);
            break;
        default: break;
        }
        d.flags |= SCREEN_LOADED; // keep the window between the runs
    }
    // One window serves all rounds of the loop, so it is closed once, after the last.
    if (d.window) window_close(d.window);
    d.window = nullptr;
    screen_free(&d);
    return 0;
}

// --- News servers (screen 90) ---

// The type blocks' lengths, by source type; the rest of the 512 bytes stays zero.
const size_t block_sizes[4] = {142, 256, 182, 512};

// A server record as plain bytes that the list editor can copy and move. All zero means a new
// entry, recognised by its empty host.
struct ServerItem {
    uint8_t bytes[NEWS_SERVER_SIZE] = {};
};

// Works on a copy of the record and writes it to the item only at the end, so giving up leaves the
// item as it was. The result 1 keeps the item in the list, 0 doesn't; a new item that is given up
// returns 0.
int edit_news_server(ServerItem* item, GatewayConfig* cfg, size_t position) {
    NewsServer s;
    memcpy(s.bytes, item->bytes, NEWS_SERVER_SIZE);
    bool fresh = s.host()[0] == 0;
    // Each source type keeps its own block while the type is stepped; the chosen one is written back.
    NewsServer views[4];
    // The mask keeps the type within the four views and block sizes, whatever the record holds.
    int type = (int)s.source_type() & 3;
    // Only the present type's block is filled from the record. The other three views start out
    // zero.
    memcpy(views[type].type_block(), s.type_block(), block_sizes[type]);
    NewsServer& nntp = views[0];
    NewsServer& uucp = views[2];
    NewsServer& bag = views[3];
    if (fresh) uucp.set_uucp_grade('M');
    uint16_t timeout = nntp.nntp_timeout();
    // A timeout below 30 is replaced by 120, which also covers the 0 of a new record.
    if (timeout < 30) timeout = 120;
    char* host = s.host_buffer();
    char* name = s.display_name_buffer();
    // The screen writes the grade directly into the UUCP view through this pointer.
    char* grade = reinterpret_cast<char*>(uucp.bytes + NewsServer::uucp_grade_at);
    ScreenDescriptor d;
    char work[1100] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    auto check_dir = [](ScreenWord text, ScreenWord, ScreenWord) -> ScreenWord {
        return validate_directory(reinterpret_cast<char*>(text), 256);
    };
    for (;;) {
        // The fields have a fixed size, so the last byte is forced to zero before they are shown
        // as texts.
        host[NewsServer::host_size - 1] = 0;
        name[NewsServer::display_name_size - 1] = 0;
        ScreenVars vars = {sv_text(host, NewsServer::host_size),
                           sv_text(name, NewsServer::display_name_size),
                           sv_int(type),
                           sv_text(nntp.nntp_hosts_buffer(), NewsServer::nntp_hosts_size),
                           sv_text(views[1].soup_directory_buffer(), NewsServer::soup_directory_size),
                           sv_text(uucp.uucp_directory_buffer(), NewsServer::uucp_directory_size),
                           sv_text(bag.bag_input_buffer(), NewsServer::bag_input_size),
                           sv_call(check_dir),
                           sv_text(uucp.uucp_system_buffer(), NewsServer::uucp_system_size),
                           sv_text(uucp.uucp_peer_buffer(), NewsServer::uucp_peer_size),
                           sv_char_ref(grade),
                           sv_int((int)uucp.uucp_naming()),
                           sv_text(nntp.nntp_user_buffer(), NewsServer::nntp_user_size),
                           sv_text(nntp.nntp_password_buffer(), NewsServer::nntp_password_size),
                           sv_u16(&timeout),
                           sv_text(bag.bag_output_buffer(), NewsServer::bag_output_size),
                           sv_int((int)s.compression()),
                           sv_byte(&show_secrets)};
        int r = screen_run(90, &d, vars);
        if (r < 0) return fresh ? 0 : 1;
        if (r == 0) break;
        // Steps 0, 1, 2, 3, 0. The views stay as they are, so what was typed for one type is there
        // again when the type comes round.
        if (r == 3) type = (type + 1) % 4;
        if (r == 9) uucp.set_uucp_naming((uucp.uucp_naming() + 1) % 3);
        if (r == 10) s.set_compression((uint32_t)news_compression_next((int)s.compression()));
        if (r < 9 && uucp.uucp_grade() == 0) uucp.set_uucp_grade('M');
        d.flags |= SCREEN_LOADED;
    }
    if (d.window) window_close(d.window);
    // Must come before the copy of the chosen block below, or a changed timeout would be lost.
    nntp.set_nntp_timeout(timeout);
    s.set_source_type((uint32_t)type);
    // Cleared first because the blocks differ in length. After a change from .BAG to NNTP, 142
    // bytes are copied and the other 370 must not keep old data.
    memset(s.type_block(), 0, NewsServer::type_block_size);
    memcpy(s.type_block(), views[type].type_block(), block_sizes[type]);
    if (!host[0]) return 0;
    // A new server moves those from its position on up by one, so the areas' indexes are raised to
    // match.
    if (fresh) news_server_inserted(cfg, position);
    memcpy(item->bytes, s.bytes, NEWS_SERVER_SIZE);
    return 1;
}

// Edits flat copies of the servers and builds the configuration's list again from the result.
// Without a window nothing is changed.
void edit_news_servers(GatewayConfig* cfg) {
    std::vector<ServerItem> items;
    for (auto& s : cfg->servers) {
        ServerItem i;
        memcpy(i.bytes, s->bytes, NEWS_SERVER_SIZE);
        items.push_back(i);
    }
    ConsoleWindow* w = list_window(5, 20, 12, 68, cfg_message(318));
    if (!w) return;
    RecordListCallbacks<ServerItem> cb;
    cb.format = [](const ServerItem* i) -> std::string {
        if (!i) return "";
        NewsServer s;
        memcpy(s.bytes, i->bytes, NEWS_SERVER_SIZE);
        static const char* const kinds[4] = {"NNTP", "Soup", "UUCP", ".BAG"};
        char line[120];
        snprintf(line, sizeof line, "%-20s %s", s.display_name(),
                 kinds[s.source_type() & 3]);
        return line;
    };
    // The position comes from the item's address, so the list editor must pass a pointer into
    // items itself, not to a copy.
    cb.edit = [&](ConsoleWindow*, int, ServerItem* i) { return edit_news_server(i, cfg, (size_t)(i - items.data())); };
    cb.confirm_delete = [&](int index, const ServerItem*) {
        // Renumbers the areas as part of agreeing to the deletion. The question is put only when a
        // news area uses the server.
        return delete_news_server(cfg, (size_t)index, [] {
            return ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(329)) == 1 ? 1 : 0;
        });
    };
    int n = edit_record_list(w, &items, (int)items.size(), (int)SERVERS_MAX, 0xE00000, cb);
    window_close(w);
    // The server objects are all made anew, so the areas' pointers are stale until the loop below
    // sets them from the indexes. An index past the end gives null.
    cfg->servers.clear();
    for (int i = 0; i < n; i++) {
        auto s = std::make_unique<NewsServer>();
        memcpy(s->bytes, items[(size_t)i].bytes, NEWS_SERVER_SIZE);
        cfg->servers.push_back(std::move(s));
    }
    // The areas' server pointers follow their indexes.
    for (auto& e : cfg->entries)
        if (e->area)
            e->area->server = e->area->state.server_index() < cfg->servers.size()
                                  ? cfg->servers[e->area->state.server_index()].get()
                                  : nullptr;
}

// --- AKAs ---

int edit_gateway_aka(GatewayConfig* cfg, ConsoleWindow* w, int row, FtnAddress* a) {
    // An address with all four numbers zero marks a new entry.
    bool fresh = !a->zone && !a->net && !a->node && !a->point;
    size_t position = (size_t)(a - cfg->akas.data());
    for (;;) {
        char text[64];
        snprintf(text, sizeof text, "%s", address_text_domain(a).c_str());
        // Esc or an empty text keeps an existing address and drops a new one.
        if (!edit_on_row(w, row, text, 54, 38)) return fresh ? 0 : 1;
        std::unique_ptr<FtnAddress> typed = parse_address_defaults(text);
        // Text that is no address opens the field again, filled from the stored address and not
        // from what was typed.
        if (!typed) continue;
        if (int refusal = gateway_aka_refusal(*typed)) {
            message_box_wait_key("%s", cfg_message((uint32_t)refusal));
            continue;
        }
        *a = *typed;
        // Entries are renumbered only once a new address is accepted; changing an existing one
        // moves nothing.
        if (fresh) gateway_aka_inserted(cfg, position);
        return 1;
    }
}

// Unlike the news servers, the AKAs are edited directly in the configuration's vector, which is
// then cut to the length the list editor returns.
void edit_gateway_akas(GatewayConfig* cfg) {
    ConsoleWindow* w = list_window(5, 20, 20, 62, cfg_message(288));
    if (!w) return;
    RecordListCallbacks<FtnAddress> cb;
    cb.format = [](const FtnAddress* a) { return a ? address_text_domain(a) : std::string(); };
    cb.edit = [&](ConsoleWindow* win, int row, FtnAddress* a) { return edit_gateway_aka(cfg, win, row, a); };
    cb.confirm_delete = [&](int index, const FtnAddress*) { return delete_gateway_aka(cfg, (size_t)index); };
    int n = edit_record_list(w, &cfg->akas, (int)cfg->akas.size(), (int)AKAS_MAX, 0xE40000, cb);
    cfg->akas.resize((size_t)n);
    window_close(w);
}

// --- Header lists ---

// An item of the list being edited: a new one is told apart from the catch-all (both without text).
struct HeaderItem {
    HeaderListEntry entry;
    bool made = false;
};

int edit_header_item(ConsoleWindow* w, int row, HeaderItem* h, int which) {
    HeaderListEntry* item = &h->entry;
    bool fresh = !h->made;
    // An existing item without text is the catch-all. Its text can't be edited, only its action
    // chosen.
    bool catch_all = item->text.empty() && !fresh;
    if (!catch_all) {
        char text[256];
        snprintf(text, sizeof text, "%s", item->text.c_str());
        if (!edit_on_row(w, row, text, 255, which == 0 ? 22 : 20)) return fresh ? 0 : 1;
        item->text = text;
    }
    // The first two actions have the same names in both lists; the third is message 282 in list 0
    // and 283 in list 1.
    const char* names[3] = {cfg_message(280), cfg_message(281), cfg_message(which == 0 ? 282 : 283)};
    int pick = pick_list(names, 3, w->top + row, w->left + 24, 0, 0, (int)item->action() % 3);
    // The choice counts from 1, the actions from 0. Leaving the choice keeps the action, and a new
    // item with a text is still kept.
    if (pick > 0) item->set_action((uint32_t)pick - 1);
    h->made = true;
    return 1;
}

} // namespace

GatewayConfig* gateway_edited() {
    return edited;
}

void gateway_set_defaults(GatewayConfig* cfg) {
    // Resets only the head part. The lists of the configuration are not touched here.
    static_cast<GatewayHead&>(*cfg) = GatewayHead{};
    // The width is stored less 45, so 35 means 80 columns.
    cfg->set_line_width(35);
    cfg->set_replacement_char('_');
    snprintf(reinterpret_cast<char*>(cfg->bytes + GatewayHead::gateway_user_at), 40, "UUCP");
    // 0x1C sets bits 2, 3 and 4, the switches of items 10, 11 and 6 of the options screen. Bits 5
    // and 6 are clear, so gateway_enable_choice gives 0.
    cfg->set_gateway_flags(0x1C);
    // 0x09 sets bits 0 and 3, which items 6 and 8 of the character set screen switch.
    cfg->set_gateway_flags2(0x09);
}

void gateway_header_defaults(std::vector<HeaderListEntry>* list, int which) {
    // Only an empty list is filled, so a list the user has changed is never mixed with the
    // defaults.
    if (!list->empty()) return;
    const DefaultItem* items = which == 0 ? defaults_a : defaults_b;
    size_t n = which == 0 ? std::size(defaults_a) : std::size(defaults_b);
    for (size_t i = 0; i < n; i++) {
        HeaderListEntry e;
        e.text = items[i].text;
        e.set_action(items[i].action);
        list->push_back(e);
    }
}

// Makes a number from 0 to 3 of bits 5 and 6: 0x20 gives 1, 0x40 gives 2 and 0x60 gives 3.
int gateway_enable_choice(const uint8_t* s) {
    return ((s[GatewaySettings::gateway_flags_at] >> 5) & 1) + 2 * ((s[GatewaySettings::gateway_flags_at] >> 6) & 1);
}

// The reverse of gateway_enable_choice: clears bits 5 and 6 and sets them from the choice, so 3
// stores 0x60. The other flags in the byte are kept.
void gateway_enable_store(uint8_t* s, int choice) {
    s[GatewaySettings::gateway_flags_at] = uint8_t((s[GatewaySettings::gateway_flags_at] & ~0x60) | (choice & 1) << 5 | ((choice >> 1) & 1) << 6);
}

// Steps 0, 1, 3 and back to 0. A stored 2 also goes to 0 and is not offered again.
int gateway_enable_next(int choice) {
    return choice == 0 ? 1 : choice == 1 ? 3 : 0;
}

bool compare_header_items(const HeaderListEntry& a, const HeaderListEntry& b) {
    // The item without text goes last. Two such items are equal, neither before the other, as a
    // sort's comparison requires.
    if (a.text.empty() || b.text.empty()) return !a.text.empty() && b.text.empty();
    return strcasecmp(a.text.c_str(), b.text.c_str()) < 0;
}

std::string format_header_item(const HeaderListEntry* item, int which) {
    if (!item) return "";
    unsigned action = item->action();
    // Messages 280 to 282 follow the action's number, except that action 2 of list 1 has message
    // 283. A number above 2 shows no name.
    uint32_t name = action == 2 && which == 1 ? 283 : 280 + action;
    char line[400];
    snprintf(line, sizeof line, which == 0 ? "%-22.22s %s" : "%-20.20s %s",
             item->text.empty() ? cfg_message(279) : item->text.c_str(), action <= 2 ? cfg_message(name) : "");
    return line;
}

void edit_header_list(std::vector<HeaderListEntry>* list, int which) {
    ConsoleWindow* w = list_window(5, 20, 10, 70, cfg_message(which == 0 ? 227 : 226));
    if (!w) return;
    std::vector<HeaderItem> items;
    // Marked as made, so that edit_header_item takes the item without text for the catch-all and
    // not for a new one.
    for (const HeaderListEntry& e : *list) items.push_back(HeaderItem{e, true});
    RecordListCallbacks<HeaderItem> cb;
    cb.format = [which](const HeaderItem* h) { return format_header_item(h ? &h->entry : nullptr, which); };
    cb.edit = [which](ConsoleWindow* win, int row, HeaderItem* h) { return edit_header_item(win, row, h, which); };
    // The catch-all can't be deleted; any other item goes without a question.
    cb.confirm_delete = [](int, const HeaderItem* h) { return h->entry.text.empty() ? 0 : 1; };
    cb.less = [](const HeaderItem& a, const HeaderItem& b) { return compare_header_items(a.entry, b.entry); };
    int n = edit_record_list(w, &items, (int)items.size(), (int)HEADERS_MAX, 0x1E00000, cb);
    list->clear();
    for (int i = 0; i < n; i++) list->push_back(items[(size_t)i].entry);
    std::stable_sort(list->begin(), list->end(), compare_header_items);
    window_close(w);
}

// With an insertion at position 1, index 0 stays while 1 becomes 2 and 2 becomes 3.
void gateway_aka_inserted(GatewayConfig* cfg, size_t position) {
    for (auto& e : cfg->entries)
        if (e->aka_index() >= position) e->set_aka_index(e->aka_index() + 1);
}

// Returns 1 when the AKA may go, and has then already renumbered the entries; the caller removes
// the address itself. Deleting AKA 1 turns index 1 into 0 and index 2 into 1.
int delete_gateway_aka(GatewayConfig* cfg, size_t index) {
    bool used = false;
    for (auto& e : cfg->entries) used = used || e->aka_index() >= index;
    if (used) {
        // The last AKA can't go while entries refer to it, since there would be none left for them
        // to fall back on.
        if (cfg->akas.size() <= 1) {
            message_box_wait_key("%s", cfg_message(330));
            return 0;
        }
        for (auto& e : cfg->entries) {
            if (e->aka_index() == index)
                e->set_aka_index(0);
            else if (e->aka_index() > index)
                e->set_aka_index(e->aka_index() - 1);
        }
    }
    return 1;
}

// Refuses an address that the system already has as its own. All four numbers must agree; the
// domain is not compared. The result is the number of the message to show, or 0.
int gateway_aka_refusal(const FtnAddress& address) {
    for (const FtnAddress& own : g_config.akas)
        if (own.zone == address.zone && own.net == address.net && own.node == address.node &&
            own.point == address.point)
            return 119;
    return 0;
}

// Used as the screen's check of the field: 1 refuses the text after a message, 0 accepts it. Null
// and empty texts are refused too.
int check_replacement_char(const char* text) {
    if (text && text[0] && !gateway_replacement_unfit(uint8_t(text[0]))) return 0;
    message_box_wait_key("%s", cfg_message(2432));
    return 1;
}

std::vector<std::string> gateway_charset_names() {
    std::vector<std::string> names;
    for (int i = 0; i < (int)CODEPAGE_MAX_BLOCKS; i++) {
        CharsetTranslation c;
        // Stops at the first block that can't be loaded, so a name's place in the list is also its
        // block number.
        if (!load_charset(0, i, nullptr, &c)) break;
        // The length is limited to the field, in case a name fills it without a closing zero.
        names.emplace_back(c.display_name, strnlen(c.display_name, sizeof c.display_name));
    }
    return names;
}

std::string gateway_charset_text(const std::vector<std::string>& names, int index) {
    return index >= 0 && (size_t)index < names.size() ? names[(size_t)index] : cfg_message(175);
}

// Steps to the next compression whose archiver is set up; 0 needs none. From 0 with "z" but no
// "gz", 1 is passed over and 2 returned.
int news_compression_next(int current) {
    for (int step = 1; step <= 3; step++) {
        int next = (current + step) % 3;
        if (next == 0 || (next == 1 && archiver_named("gz")) || (next == 2 && archiver_named("z"))) return next;
    }
    return 0;
}

// Only news areas have a server index. Those at or past the position move up by one, so each keeps
// its server.
void news_server_inserted(GatewayConfig* cfg, size_t position) {
    for (auto& e : cfg->entries)
        if (e->type() == GATEWAY_NEWS_AREA && e->area && e->area->state.server_index() >= position)
            e->area->state.set_server_index(e->area->state.server_index() + 1);
}

int delete_news_server(GatewayConfig* cfg, size_t index, int (*confirm)()) {
    bool used = false;
    for (auto& e : cfg->entries)
        used = used || (e->type() == GATEWAY_NEWS_AREA && e->area && e->area->state.server_index() == index);
    // A server in use goes only after a yes. Without a confirm function it is refused.
    if (used && !(confirm && confirm())) return 0;
    for (auto& e : cfg->entries) {
        if (e->type() != GATEWAY_NEWS_AREA || !e->area) continue;
        unsigned s = e->area->state.server_index();
        // Areas of the deleted server fall back to server 0, and higher indexes move down by one
        // to follow the shorter list.
        if (s == index)
            e->area->state.set_server_index(0);
        else if (s > index)
            e->area->state.set_server_index(s - 1);
    }
    return 1;
}

bool gateway_entries_usable(const GatewayConfig& cfg) {
    return g_config.account_count() != 0 || !cfg.servers.empty();
}

// Runs the options screen on a settings block until it is left, and returns the screen's last
// result, 0 or negative. A null cfg is allowed: the items for AKAs, entries and news servers then
// do nothing.
int run_gateway_options(GatewayOptions* o, GatewayConfig* cfg) {
    uint8_t* s = o->settings;
    ScreenDescriptor d;
    char work[1100] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    int enabled = gateway_enable_choice(s);
    auto charsets = [o](ScreenWord, ScreenWord, ScreenWord) -> ScreenWord { return run_charsets(o); };
    auto check = [](ScreenWord text, ScreenWord, ScreenWord) -> ScreenWord {
        return check_replacement_char(reinterpret_cast<const char*>(text));
    };
    int result = 0;
    for (;;) {
        // The size is edited in a local variable and put back into the settings bytes after each
        // run, also after the last one.
        int32_t max_size = (int32_t)cfg_get32(s + GatewaySettings::max_message_size_at);
        std::string akas = cfg ? address_list_text(cfg->akas.data(), (int)cfg->akas.size()) : "";
        char replace = (char)s[GatewaySettings::replacement_char_at];
        s[GatewaySettings::gateway_user_at + GatewaySettings::gateway_user_size - 1] = 0;
        ScreenVars vars = {sv_text(reinterpret_cast<char*>(s + GatewaySettings::gateway_user_at), GatewaySettings::gateway_user_size),
                           sv_int(s[GatewaySettings::gateway_flags_at] & 3),
                           sv_int(s[GatewaySettings::line_width_at] + 45),
                           sv_long_ref(&max_size),
                           bit_var(&s[GatewaySettings::gateway_flags_at], 4),
                           sv_char_ref(&replace),
                           bit_var(&s[GatewaySettings::gateway_flags_at], 2),
                           bit_var(&s[GatewaySettings::gateway_flags_at], 3),
                           sv_int(enabled),
                           sv_call(charsets),
                           sv_int(cfg ? 1 : 0),
                           sv_int(cfg ? 0 : 1),
                           sv_string(&akas),
                           sv_call(check)};
        int r = screen_run(25, &d, vars);
        cfg_put32(s + GatewaySettings::max_message_size_at, (uint32_t)max_size);
        // An unfit or missing character is not stored, so the settings keep the one they had.
        if (replace && !gateway_replacement_unfit((uint8_t)replace)) s[GatewaySettings::replacement_char_at] = (uint8_t)replace;
        if (r <= 0) {
            result = r;
            break;
        }
        switch (r) {
        // Steps the low two bits through 0, 1 and 2 and leaves the other flags of the byte alone.
        case 3: s[GatewaySettings::gateway_flags_at] = uint8_t((s[GatewaySettings::gateway_flags_at] & ~3) | ((s[GatewaySettings::gateway_flags_at] & 3) + 1) % 3); break;
        case 4: {
            long width = strtol(work, nullptr, 10);
            // Less 45, the range 46 to 300 becomes 1 to 255 and fits the byte. Any other width is
            // ignored and the old one stays.
            if (width >= 46 && width <= 300) s[GatewaySettings::line_width_at] = uint8_t(width - 45);
            break;
        }
        case 6: toggle(&s[GatewaySettings::gateway_flags_at], 4); break;
        case 8: edit_header_list(o->headers_a, 0); break;
        case 9: edit_header_list(o->headers_b, 1); break;
        case 10: toggle(&s[GatewaySettings::gateway_flags_at], 2); break;
        case 11: toggle(&s[GatewaySettings::gateway_flags_at], 3); break;
        case 12:
            enabled = gateway_enable_next(enabled);
            gateway_enable_store(s, enabled);
            break;
        case 1:
        case 14:
        case 15:
            if (cfg) {
                d.flags |= SCREEN_LOADED;
                if (r == 1) edit_gateway_akas(cfg);
                if (r == 14) {
                    // Entries can be edited only when there is an account or a news server;
                    // otherwise two messages tell the user so.
                    if (gateway_entries_usable(*cfg)) {
                        edit_gateway_entries(cfg);
                    } else {
                        message_box_wait_key("%s", cfg_message(123));
                        message_box_wait_key("%s", cfg_message(124));
                    }
                }
                if (r == 15) edit_news_servers(cfg);
            }
            break;
        default: break;
        }
        d.flags |= SCREEN_LOADED;
    }
    if (d.window) window_close(d.window);
    d.window = nullptr;
    screen_free(&d);
    return result;
}

int edit_gateway() {
    GatewayConfig cfg;
    // Without a loadable file the editor starts from the defaults. The header lists are filled
    // afterwards in both cases, if they are empty.
    if (!load_gateway_config(&cfg)) gateway_set_defaults(&cfg);
    gateway_header_defaults(&cfg.headers1, 0);
    gateway_header_defaults(&cfg.headers2, 1);
    edited = &cfg;
    GatewayOptions o;
    // Points into the configuration's own bytes, so cfg must outlive the options screen, and edits
    // need no copying back.
    o.settings = cfg.bytes + GATEWAY_SETTINGS_AT;
    o.headers_a = &cfg.headers1;
    o.headers_b = &cfg.headers2;
    o.rules_a = &cfg.rules1;
    o.rules_b = &cfg.rules2;
    o.footer = &cfg.line1;
    o.suffix = &cfg.line2;
    for (;;) {
        int r = run_gateway_options(&o, &cfg);
        if (r < 0) break;
        // When the console's input has ended nobody can answer, so the result is 0 and nothing is
        // saved.
        int answer = console_input_open() ? ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(3)) : 0;
        // Leaving the question without an answer returns to the options screen with all changes
        // still there.
        if (answer == -1) continue;
        if (answer == 1) {
            int count = (int)cfg.entries.size();
            // The count is published only after a successful save, so a failed one leaves the
            // previous value.
            if (save_gateway_config(&cfg)) gateway_saved_entry_count = count;
        }
        break;
    }
    // Cleared before the configuration is freed, so gateway_edited never hands out a pointer to
    // freed data.
    edited = nullptr;
    free_gateway_config(&cfg);
    return 0;
}
