// The gateway entry editor.
#include "tavcfg/gwentry.h"
#include "tavcfg/accounts.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/gateway.h"
#include "tavcfg/mailserver.h"
#include "tavcfg/reclist.h"
#include "tavcfg/screen.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/console/widgets.h"
#include "mail/smtp/account_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Ids run from 0 to 0xFFFE because 0xFFFF is NO_ENTRY, so 65535 entries is the most that can each
// have an id of their own.
const int ENTRIES_MAX = 65535;
// Stands for "no mail entry" in a news area's link, and for "no id yet" in an entry that was just
// created or copied. 0 can't serve, as it is a valid id.
const uint16_t NO_ENTRY = 0xFFFF;

// Entry texts.
enum : int { T_DESCRIPTION = 0, T_NAME, T_SUBDOMAIN, T_FIXED, T_AREA, T_PATTERNS, T_SEVENTH, T_EIGHTH };
// Mailing-list texts.
enum : int { L_ERROR = 0, L_OWNER, L_MODERATOR, L_WELCOME, L_ARCHIVE, L_PROLOGUE, L_EPILOGUE };

// The gateway flag: an account that sends for many users, so an entry's name is not its user's.
bool gateway_account(const MailAccount& a) {
    return a.runs_last();
}

// Takes the smaller of the configured count and the vector's size, so an index below the result is
// valid in g_config.accounts even when the two disagree.
size_t account_count() {
    return std::min<size_t>(g_config.account_count(), g_config.accounts.size());
}

// Describes the account with the lowest set bit in the mask. A mask that matches no account gives
// message 175, the same text the news area screen shows for a missing server or mail entry. A
// gateway account has nothing before the @, as in "name (@domain)".
std::string account_text(uint32_t mask) {
    const MailAccount* a = gateway_entry_account(mask);
    if (!a) return cfg_message(175);
    char t[200];
    snprintf(t, sizeof t, "%s (%s@%s)", a->name(), gateway_account(*a) ? "" : a->from_user(), a->domain());
    return t;
}

// "%s.%s" of the subdomain and the account's domain, or the domain alone.
std::string domain_text(const GatewayEntry& e) {
    const MailAccount* a = gateway_entry_account(e.account_mask());
    std::string domain = a ? a->domain() : "";
    return e.lines[T_SUBDOMAIN].empty() ? domain : e.lines[T_SUBDOMAIN] + "." + domain;
}

// Any value but 1 and 2 shows as both ways. That includes 3, which the editors also turn into 0.
const char* arrow(unsigned direction) {
    return direction == 1 ? "->" : direction == 2 ? "<-" : "<->";
}

FtnAddress node_of(const GatewayEntry& e) {
    return address_load(e.node_address());
}

void set_node(GatewayEntry* e, const FtnAddress& a) {
    address_store(e->bytes + GatewayEntryRecord::node_address_at, &a);
}

// The name follows a plain account (one without the gateway flag): its user name.
void name_from_account(GatewayEntry* e) {
    // Bit 2 is cleared together with the name being overwritten. The editors call this on each
    // pass before drawing, so on a plain account a toggle of bit 2 or another name is undone the
    // next time round.
    const MailAccount* a = gateway_entry_account(e->account_mask());
    if (a && !gateway_account(*a)) {
        e->lines[T_NAME] = a->from_user();
        e->set_entry_flags(e->entry_flags() & ~0x04u);
    }
}

// The account must not be null; callers test that first. The transport is looked at only for types
// 2 and 3.
bool unusable_gateway_account(const MailAccount* a) {
    unsigned type = a->transport_type();
    return (type == 2 || type == 3) && mail_account_transport(a).no_internet_headers();
}

// Returns an index into cfg.akas. With fewer than two addresses there is nothing to choose and the
// result is 0, whatever the current index was. A pick counts from 1, so picking the third row
// gives 2; leaving the list keeps the current index.
uint32_t pick_aka(const GatewayConfig& cfg, uint32_t current) {
    if (cfg.akas.size() < 2) return 0;
    std::vector<std::string> texts;
    for (const FtnAddress& a : cfg.akas) texts.push_back(address_text_domain(&a));
    // The pointers are collected only once texts is complete, because a growing vector moves its
    // strings and would leave earlier c_str() pointers dangling.
    std::vector<const char*> items;
    for (const std::string& t : texts) items.push_back(t.c_str());
    int pick = pick_list(items.data(), (int)items.size(), 6, 30, 12, 0, (int)current);
    return pick > 0 ? (uint32_t)pick - 1 : current;
}

// Text that doesn't parse gives a null pointer, and the entry keeps the node it had.
void type_node(GatewayEntry* e, const char* text) {
    if (std::unique_ptr<FtnAddress> a = parse_address_defaults(text)) set_node(e, *a);
}

// The bit is a position, not a mask: 4 reads 0x10. toggle_flag counts the same way.
ScreenVar flag_var(const GatewayEntry& e, int bit) {
    return sv_int((e.entry_flags() >> bit) & 1);
}
void toggle_flag(GatewayEntry* e, int bit) {
    e->set_entry_flags(e->entry_flags() ^ (1u << bit));
}

// Owns one screen descriptor and the buffer for typed text, which callers read from work after a
// run. The descriptor points into the object itself, so a copied Screen would still refer to the
// first one's buffer. The window stays open between runs and goes away with the object.
struct Screen {
    ScreenDescriptor d;
    char work[1100] = {};
    Screen() {
        d.work_area = work;
        d.work_size = sizeof work;
    }
    ~Screen() {
        if (d.window) window_close(d.window);
        screen_free(&d);
    }
    // Callers take a negative result as leaving, 0 as done and a positive one as the number of a
    // field to act on. The loaded flag is set after a positive result, when the caller handles the
    // field and runs the same descriptor again.
    int run(int n, const ScreenVars& vars) {
        int r = screen_run(n, &d, vars);
        if (r > 0) d.flags |= SCREEN_LOADED;
        return r;
    }
};

// Changes go straight into the entry, so both ways of leaving this screen keep them.
void edit_attachments(GatewayEntry* e) {
    Screen s;
    for (;;) {
        unsigned mode = e->attachment_mode();
        int r = s.run(91, {flag_var(*e, 1), flag_var(*e, 0), sv_int((int)mode)});
        if (r <= 0) return;
        if (r == 1) toggle_flag(e, 1);
        if (r == 2) toggle_flag(e, 0);
        if (r == 3) {
            unsigned type = e->type();
            // Types 2, 3, 5 and 7 skip mode 0. From mode 2, (2 + 1) % 3 is 0 and becomes 1, so
            // they alternate between 1 and 2 while the other types go 0, 1, 2, 0.
            bool no_zero = type == 2 || type == 3 || type == 5 || type == 7;
            mode = (mode + 1) % 3;
            if (mode == 0 && no_zero) mode = 1;
            e->set_attachment_mode(mode);
        }
    }
}

// Edits the entry's own copy of the gateway settings. An entry without one starts from the
// gateway's present values, and the copy is kept only if it ends up different. The block and the
// has_override mark are changed together, so they agree on return.
void edit_entry_template(GatewayConfig* cfg, GatewayEntry* e) {
    if (!e->override_block) {
        e->override_block = std::make_unique<GatewayOverride>();
        gateway_template_from(*cfg, e->override_block.get());
    }
    GatewayOverride* t = e->override_block.get();
    // These pointers lead into the override block, so the options editor changes it in place. The
    // block must stay allocated until run_gateway_options returns.
    GatewayOptions o;
    o.settings = t->bytes + GatewayOverrideRecord::head_settings_at;
    o.headers_a = &t->headers1;
    o.headers_b = &t->headers2;
    o.rules_a = &t->rules1;
    o.rules_b = &t->rules2;
    o.footer = &t->line1;
    o.suffix = &t->line2;
    o.template_block = t;
    o.entry_type = (int)e->type();
    run_gateway_options(&o, nullptr);
    // This has to come before the comparison below: gateway_template_differs counts any rule mode
    // but 0 as a difference, so a leftover mode with no rules would keep an otherwise equal
    // override alive.
    if (e->type() == GATEWAY_NEWS_AREA) t->set_rule_mode(0);
    if (t->rules.empty()) t->set_rule_mode(0);
    if (gateway_template_differs(*cfg, *t)) {
        e->set_has_override(1);
    } else {
        e->override_block.reset();
        e->set_has_override(0);
    }
}

// Direction 0 asks for an account that meets both conditions, 1 only for the sending one and 2
// only for the polled one. The caller passes the direction now on screen, which may not be stored
// in the entry yet. An empty choice leaves the old mask.
int pick_account(GatewayEntry* e, unsigned direction, bool single_gateway) {
    bool polled_only = direction == 0 || direction == 2, sending_only = direction == 0 || direction == 1;
    uint32_t m = choose_accounts(polled_only, sending_only, e->account_mask(), 1 | (single_gateway ? 8 : 0));
    if (m) e->set_account_mask(m);
    return m != 0;
}

// Types 0-4.
int edit_address_entry(GatewayConfig* cfg, GatewayEntry* e, bool fresh) {
    // The result is 1 to keep the entry and 0 to have edit_gateway_entry delete it. Most changes
    // go into the entry at once, but the direction is held in a local variable and stored only
    // when the user finishes with result 0.
    unsigned type = e->type();
    bool gateway_only = type != 0 && type != 2;
    unsigned direction = e->direction() & 3;
    if (direction == 3) direction = 0;
    // Asked once, before the screen opens. If nothing is chosen the mask stays 0, and finishing
    // without an account later ends in ENTRY_NO_ACCOUNT, which drops the entry.
    if (!e->account_mask()) {
        bool polled_only = direction == 0 || direction == 2, sending_only = direction == 0 || direction == 1;
        e->set_account_mask(
            choose_accounts(polled_only, sending_only, 0, 1 | 2 | 32 | (gateway_only ? 8 : 0)));
    }
    // Only a 0 is replaced, so values set earlier survive.
    if (type == 2 || type == 3) {
        if (e->packet_kind() == 0) e->set_packet_kind(2);
        if (e->attachment_mode() == 0) e->set_attachment_mode(2);
    }
    Screen s;
    int refusals = 0;
    for (;;) {
        // Runs on each pass, so an account picked in the last one supplies the name before the
        // screen is drawn again.
        name_from_account(e);
        const MailAccount* a = gateway_entry_account(e->account_mask());
        // Marks the polled direction as unavailable. gateway_entry_accept then skips its own
        // polled test and the messages that go with it, and refuses the entry if 0x80 is set or
        // gets set as well.
        if (a && unusable_gateway_account(a)) e->set_entry_flags(e->entry_flags() | 0x40);
        FtnAddress node = node_of(*e);
        // An index past the end of the address list shows as empty text instead of reading outside
        // the vector.
        std::string aka = e->aka_index() < cfg->akas.size() ? address_text_domain(&cfg->akas[e->aka_index()]) : "";
        std::string type_name = cfg_message(289), node_text = address_text_domain(&node), account = account_text(e->account_mask());
        // Eight characters and a terminator. The precision in the format stops the read after
        // eight bytes even if the stored field is full.
        char password[9];
        snprintf(password, sizeof password, "%.8s", e->packet_password());
        bool echo = type == 2 || type == 3;
        int field = type == 4 ? 1 : echo ? 2 : 0;
        int style = a ? (int)a->address_style() : 0;
        auto attachments = [e](ScreenWord, ScreenWord, ScreenWord) -> ScreenWord {
            edit_attachments(e);
            return 0;
        };
        // The values carry no names, only positions, so their order is part of the agreement with
        // screen 79.
        ScreenVars vars = {sv_int((int)type),        sv_string(&type_name),          sv_int((int)e->packet_kind()),
                           sv_text(password, sizeof password), sv_byte(&show_secrets), sv_call(attachments),
                           sv_string(&aka),          sv_string(&node_text),          sv_string(&account),
                           sv_string(&e->lines[T_SUBDOMAIN]), sv_string(&e->lines[T_DESCRIPTION]),
                           sv_string(&e->lines[T_AREA]), sv_string(&e->lines[T_PATTERNS]),
                           sv_string(&e->lines[T_NAME]), sv_string(&e->lines[T_FIXED]), flag_var(*e, 2),
                           flag_var(*e, 3),          flag_var(*e, 4),               sv_int((int)direction),
                           sv_string(&e->lines[T_SEVENTH]), sv_string(&e->lines[T_EIGHTH]), sv_int(field),
                           sv_int(echo ? 1 : 0),     sv_int(style),                 sv_int((int)e->has_override())};
        int r = s.run(79, vars);
        // All nine bytes are cleared first so that a shorter password leaves no tail of the old
        // one: "abc" over "abcdefgh" is stored as three letters and six zeros. This comes before
        // the result is tested, so the password is stored on leaving as well.
        memset(e->bytes + GatewayEntryRecord::packet_password_at, 0, 9);
        memcpy(e->bytes + GatewayEntryRecord::packet_password_at, password, strnlen(password, 8));
        // Leaving drops a new entry but keeps an existing one. The same rule holds in the other
        // type editors.
        if (r < 0) return fresh ? 0 : 1;
        switch (r) {
        case 1: e->set_aka_index(pick_aka(*cfg, e->aka_index())); break;
        // Goes 0, 1, 2, 0, shown by arrow as "<->", "->" and "<-".
        case 2: direction = (direction + 1) % 3; break;
        case 3: e->set_packet_kind((e->packet_kind() + 1) % 5); break;
        case 6: pick_account(e, direction, gateway_only); break;
        case 7: type_node(e, s.work); break;
        // Type 0 toggles bit 2 here and the other address types bit 3.
        case 8: toggle_flag(e, type == 0 ? 2 : 3); break;
        case 12: toggle_flag(e, 4); break;
        case 17: edit_entry_template(cfg, e); break;
        case 0: {
            e->set_direction(direction);
            std::vector<int> shown;
            // The account is the one looked up at the top of this pass, so it matches the mask.
            // Messages are shown before the verdict is acted on, so the user learns why a
            // direction was lost even when the entry is refused.
            int verdict = gateway_entry_accept(e, a, &shown);
            for (int m : shown) message_box_wait_key("%s", cfg_message((uint32_t)m));
            if (verdict == ENTRY_ACCEPTED) return 1;
            if (verdict == ENTRY_NO_ACCOUNT) return 0;
            // For these two verdicts the value is itself the message number, so the constants must
            // stay equal to the texts they report. The user then returns to the screen.
            if (verdict == ENTRY_NO_ZONE || verdict == ENTRY_NO_NAME) {
                message_box_wait_key("%s", cfg_message((uint32_t)verdict));
                break;
            }
            // Neither direction: the second time the user may drop the entry instead of being held.
            direction = 0;
            if (++refusals >= 2 && ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(2430)) == 1) return 0;
            break;
        }
        default: break;
        }
    }
}

// Type 6.
int edit_listserver_entry(GatewayEntry* e, bool fresh) {
    // Asks for an account only if the entry has none. It is called once, before the loop, so an
    // account dropped later is chosen again through field 1.
    auto first_account = [e] {
        if (e->account_mask()) return;
        e->set_account_mask(choose_accounts(true, true, 0, 1 | 2));
    };
    first_account();
    Screen s;
    for (;;) {
        const MailAccount* a = gateway_entry_account(e->account_mask());
        // Must come before name_from_account, which looks the account up again from the mask;
        // otherwise the entry would take its name from the account just ruled out. The address
        // entry editor keeps such an account and sets flag 0x40 instead.
        if (a && unusable_gateway_account(a)) e->set_account_mask(0), a = nullptr;
        name_from_account(e);
        std::string account = account_text(e->account_mask());
        ScreenVars vars = {sv_string(&account), sv_int(a && gateway_account(*a) ? 1 : 0),
                           sv_string(&e->lines[T_SUBDOMAIN]), sv_string(&e->lines[T_NAME]), flag_var(*e, 5)};
        int r = s.run(82, vars);
        if (r < 0) return fresh ? 0 : 1;
        if (r == 1) {
            uint32_t m = choose_accounts(true, true, e->account_mask(), 1);
            if (m) e->set_account_mask(m);
        }
        if (r == 4) toggle_flag(e, 5);
        // Finishing needs both an account and a name. Without either the result is 0 and the
        // caller deletes the entry, even one that existed before.
        if (r == 0) return e->account_mask() && !e->lines[T_NAME].empty() ? 1 : 0;
    }
}

bool has_listserver_entry(const std::vector<GatewayEntry*>& entries) {
    for (const GatewayEntry* o : entries)
        if (o && o->type() == GATEWAY_LIST_SERVER) return true;
    return false;
}

// The entry must already have its mailing list. The other entries are needed only to tell the
// options editor whether a list server entry exists.
void edit_list_settings(GatewayEntry* e, const std::vector<GatewayEntry*>* entries) {
    MailingList* l = e->list.get();
    Screen s;
    // The screen passes the field's text as a word that holds its address, hence the cast back to
    // a pointer.
    auto check_dir = [](ScreenWord text, ScreenWord, ScreenWord) -> ScreenWord {
        return validate_directory(reinterpret_cast<char*>(text), 256);
    };
    for (;;) {
        ScreenVars vars = {sv_string(&l->lines[L_WELCOME]),  sv_string(&l->lines[L_PROLOGUE]),
                           sv_string(&l->lines[L_EPILOGUE]), sv_string(&l->lines[L_ARCHIVE]),
                           sv_call(check_dir),               sv_string(&l->lines[L_MODERATOR]),
                           sv_string(&l->lines[L_ERROR]),    sv_string(&l->lines[L_OWNER])};
        int r = s.run(81, vars);
        if (r <= 0) break;
        if (r == 8) edit_mailing_list_members(l);
        if (r == 9) edit_mailing_list_admin(l);
        if (r == 10) edit_mailing_list_options(l, has_listserver_entry(*entries) ? 1 : 0, 0);
    }
    // With no digest schedule, flag 0x40 is taken from all members. It happens on leaving, after
    // the last point where the options editor could have changed the schedule.
    if (l->digest_schedule() == 0)
        for (MailingListMember& m : l->members) m.set_member_flags(m.member_flags() & ~0x40u);
}

// Type 5.
int edit_gateway_list_entry(GatewayConfig* cfg, const std::vector<GatewayEntry*>& entries, GatewayEntry* e,
                            bool fresh) {
    // Undoes two defaults that gateway_entry_new gives every type: flag 0x02 and attachment mode
    // 1.
    e->set_entry_flags(e->entry_flags() & ~0x02u);
    e->set_attachment_mode(0);
    // Kinds start at 1 for this type. The screen gets the kind less one, so a 0 would reach it as
    // -1.
    if (e->packet_kind() == 0) e->set_packet_kind(1);
    if (!e->account_mask()) e->set_account_mask(choose_accounts(true, true, 0, 1 | 2));
    Screen s;
    for (;;) {
        const MailAccount* a = gateway_entry_account(e->account_mask());
        if (a && unusable_gateway_account(a)) e->set_account_mask(0), a = nullptr;
        name_from_account(e);
        FtnAddress node = node_of(*e);
        std::string aka = e->aka_index() < cfg->akas.size() ? address_text_domain(&cfg->akas[e->aka_index()]) : "";
        std::string node_text = address_text_domain(&node), account = account_text(e->account_mask());
        char password[9];
        snprintf(password, sizeof password, "%.8s", e->packet_password());
        ScreenVars vars = {sv_string(&aka),
                           sv_string(&e->lines[T_DESCRIPTION]),
                           sv_string(&e->lines[T_AREA]),
                           sv_int((int)e->packet_kind() - 1),
                           sv_text(password, sizeof password),
                           sv_byte(&show_secrets),
                           sv_string(&node_text),
                           sv_string(&account),
                           sv_int(a && gateway_account(*a) ? 1 : 0),
                           sv_string(&e->lines[T_SUBDOMAIN]),
                           sv_string(&e->lines[T_NAME]),
                           flag_var(*e, 3),
                           sv_int(e->lines[T_AREA].empty() ? 0 : 1),
                           flag_var(*e, 7),
                           sv_string(&e->lines[T_EIGHTH]),
                           sv_int((int)e->has_override())};
        int r = s.run(80, vars);
        memset(e->bytes + GatewayEntryRecord::packet_password_at, 0, 9);
        memcpy(e->bytes + GatewayEntryRecord::packet_password_at, password, strnlen(password, 8));
        if (r < 0) return fresh ? 0 : 1;
        switch (r) {
        case 1: e->set_aka_index(pick_aka(*cfg, e->aka_index())); break;
        case 3: e->lines[T_AREA] = s.work; break;
        case 4: toggle_flag(e, 7); break;
        // Steps through 1 to 7. From 7, (7 + 1) % 8 is 0, which max lifts to 1, so kind 0 is
        // skipped.
        case 5: e->set_packet_kind(std::max(1u, (e->packet_kind() + 1) % 8)); break;
        case 7: type_node(e, s.work); break;
        case 8: {
            uint32_t m = choose_accounts(true, true, e->account_mask(), 1);
            if (m) e->set_account_mask(m);
            break;
        }
        case 11: toggle_flag(e, 3); break;
        case 13: edit_list_settings(e, &entries); break;
        case 14: edit_entry_template(cfg, e); break;
        case 0: return e->account_mask() && !e->lines[T_NAME].empty() ? 1 : 0;
        default: break;
        }
    }
}

// Offers the entries of types 0 to 4, preceded by a row for none. The ids vector runs parallel to
// the texts, so a row leads straight to its id. Leaving the list returns the current id.
uint16_t pick_mail_entry(const std::vector<GatewayEntry*>& entries, const GatewayEntry* area, uint16_t current) {
    std::vector<std::string> texts = {cfg_message(175)};
    std::vector<uint16_t> ids = {NO_ENTRY};
    int initial = 0;
    for (const GatewayEntry* e : entries) {
        if (!e || e == area || e->type() > 4) continue;
        // The size before the push is the row this entry is about to take. The first one offered
        // gets row 1, as row 0 is the none row.
        if (e->entry_id() == current) initial = (int)ids.size();
        texts.push_back(format_gateway_entry(e));
        ids.push_back((uint16_t)e->entry_id());
    }
    std::vector<const char*> items;
    for (const std::string& t : texts) items.push_back(t.c_str());
    int pick = pick_list(items.data(), (int)items.size(), 6, 20, 14, 0, initial);
    // Picks count from 1: the first gives ids[0], which is NO_ENTRY and removes the link.
    return pick > 0 ? ids[(size_t)pick - 1] : current;
}

// Type 7.
int edit_newsgroup_area(GatewayConfig* cfg, const std::vector<GatewayEntry*>& entries, GatewayEntry* e, bool fresh) {
    // An area made here must be given NO_ENTRY explicitly, since a link of 0 could belong to a
    // real entry.
    if (!e->area) {
        e->area = std::make_unique<NewsArea>();
        e->area->state.set_mail_entry_id(NO_ENTRY);
    }
    NewsArea* area = e->area.get();
    if (e->packet_kind() == 0) e->set_packet_kind(2);
    unsigned direction = e->direction() & 3;
    if (direction == 3) direction = 0;
    Screen s;
    for (;;) {
        FtnAddress node = node_of(*e);
        std::string aka = e->aka_index() < cfg->akas.size() ? address_text_domain(&cfg->akas[e->aka_index()]) : "";
        std::string node_text = address_text_domain(&node);
        unsigned server = area->state.server_index();
        std::string server_text = server < cfg->servers.size()
                                      ? cfg->servers[server]->display_name()
                                      : cfg_message(175);
        // Stays false when the server index is past the end of the list, in which case the server
        // text is message 175 too.
        bool nntp = server < cfg->servers.size() && cfg->servers[server]->source_type() == 0;
        std::string mail_entry = cfg_message(175);
        // The link is an id, not a pointer, so the entry is searched for each time. An id that no
        // other entry has leaves the text at message 175.
        for (const GatewayEntry* m : entries)
            if (m && m != e && m->entry_id() == area->state.mail_entry_id()) {
                mail_entry = format_gateway_entry(m);
                break;
            }
        int32_t high_water = (int32_t)area->state.high_water();
        char password[9];
        snprintf(password, sizeof password, "%.8s", e->packet_password());
        std::string account = account_text(e->account_mask());
        auto attachments = [e](ScreenWord, ScreenWord, ScreenWord) -> ScreenWord {
            edit_attachments(e);
            return 0;
        };
        ScreenVars vars = {sv_string(&aka),
                           sv_int((int)direction),
                           sv_int((int)e->packet_kind() - 1),
                           sv_text(password, sizeof password),
                           sv_byte(&show_secrets),
                           sv_string(&e->lines[T_AREA]),
                           sv_string(&node_text),
                           sv_string(&area->line1),
                           sv_string(&area->line2),
                           sv_int(nntp ? 1 : 0),
                           sv_long(high_water),
                           flag_var(*e, 3),
                           sv_string(&mail_entry),
                           sv_string(&e->lines[T_EIGHTH]),
                           sv_int((int)e->has_override()),
                           sv_string(&server_text),
                           sv_int((int)area->state.mail_entry_id()),
                           sv_call(attachments),
                           sv_int((int)e->entry_id()),
                           sv_int((int)(area->state.area_options() & 1))};
        int r = s.run(89, vars);
        memset(e->bytes + GatewayEntryRecord::packet_password_at, 0, 9);
        memcpy(e->bytes + GatewayEntryRecord::packet_password_at, password, strnlen(password, 8));
        if (r < 0) return fresh ? 0 : 1;
        switch (r) {
        case 1: e->set_aka_index(pick_aka(*cfg, e->aka_index())); break;
        case 2: direction = (direction + 1) % 3; break;
        // Steps through 1 to 4: 3 % 4 + 1 is 4, and 4 % 4 + 1 is 1 again.
        case 3: e->set_packet_kind(e->packet_kind() % 4 + 1); break;
        case 6: type_node(e, s.work); break;
        case 8: {
            std::vector<std::string> names;
            for (auto& sv : cfg->servers) names.emplace_back(sv->display_name());
            std::vector<const char*> items;
            for (const std::string& n : names) items.push_back(n.c_str());
            int pick = pick_list(items.data(), (int)items.size(), 6, 30, 12, 0, (int)server);
            // The pick counts from 1 and the server index from 0. Leaving the list keeps the old
            // server.
            if (pick > 0) area->state.set_server_index((uint32_t)pick - 1);
            break;
        }
        // Digits are read up to the first other character, so "1200x" stores 1200 and text without
        // a number stores 0.
        case 10: area->state.set_high_water((uint32_t)strtol(s.work, nullptr, 10)); break;
        case 11: area->state.set_area_options(area->state.area_options() ^ 1u); break;
        case 12: toggle_flag(e, 3); break;
        case 14: area->state.set_mail_entry_id(pick_mail_entry(entries, e, (uint16_t)area->state.mail_entry_id())); break;
        case 16: edit_entry_template(cfg, e); break;
        // The direction is stored only here. The area's first line must be filled in; if it is
        // empty the result is 0 and the caller deletes the entry.
        case 0:
            e->set_direction(direction);
            if (e->attachment_mode() == 0) e->set_attachment_mode(1);
            if (e->packet_kind() == 0) e->set_packet_kind(2);
            return area->line1.empty() ? 0 : 1;
        default: break;
        }
    }
}

bool some_account_with_gateway_flag() {
    for (size_t i = 0; i < account_count(); i++)
        if (gateway_account(g_config.accounts[i])) return true;
    return false;
}

// A null slot asks for a new entry, otherwise the one in the slot is edited in place. When the
// type editor returns 0 the entry is deleted and the slot set to null, so the caller must not hold
// on to the old pointer.
int edit_gateway_entry(GatewayConfig* cfg, std::vector<GatewayEntry*>& list, GatewayEntry** slot) {
    bool fresh = *slot == nullptr;
    if (fresh) {
        // A new entry refers to one of the gateway's addresses by index, so at least one must
        // exist first.
        if (cfg->akas.empty()) {
            message_box_wait_key("%s", cfg_message(291));
            return 0;
        }
        Screen s;
        int r = s.run(78, {sv_int(some_account_with_gateway_flag() ? 1 : 0), sv_int((int)cfg->servers.size())});
        // Results 1 to 8 stand for types 0 to 7. The new entry then gets the lowest free id, with
        // itself left out of the search.
        if (r <= 0 || r > 8) return 0;
        *slot = gateway_entry_new(r - 1, list);
        (*slot)->set_entry_id(gateway_free_entry_id(list, *slot));
    }
    GatewayEntry* e = *slot;
    int kept;
    switch (e->type()) {
    case GATEWAY_MAILING_LIST: kept = edit_gateway_list_entry(cfg, list, e, fresh); break;
    case GATEWAY_LIST_SERVER: kept = edit_listserver_entry(e, fresh); break;
    case GATEWAY_NEWS_AREA: kept = edit_newsgroup_area(cfg, list, e, fresh); break;
    default: kept = edit_address_entry(cfg, e, fresh); break;
    }
    if (!kept) {
        // Links to the entry are cut before the delete, because gateway_entry_forget reads its id.
        gateway_entry_forget(list, e);
        delete e;
        *slot = nullptr;
    }
    return kept;
}

bool text_less(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

} // namespace

const MailAccount* gateway_entry_account(uint32_t mask) {
    // The lowest set bit wins: mask 6 gives account 1, not 2. The limit of 32 keeps the shift
    // within the width of the mask, so accounts beyond that can't be reached by an entry.
    for (size_t i = 0; i < account_count() && i < 32; i++)
        if (mask & (1u << i)) return &g_config.accounts[i];
    return nullptr;
}

std::string format_gateway_entry(const GatewayEntry* e) {
    if (!e) return "";
    char line[600];
    FtnAddress node = node_of(*e);
    std::string a = address_text_domain(&node), d = domain_text(*e);
    const char* arr = arrow(e->direction() & 3);
    const std::string* l = e->lines;
    // Each type shows the fields that identify it. Long texts are cut by snprintf at the buffer
    // size, and an unknown type gives an empty line.
    switch (e->type()) {
    case 0: snprintf(line, sizeof line, "%s@%s %s %s@%s", l[T_DESCRIPTION].c_str(), a.c_str(), arr, l[T_NAME].c_str(), d.c_str()); break;
    case 1: snprintf(line, sizeof line, "*@%s %s *@%s", a.c_str(), arr, d.c_str()); break;
    case 2: snprintf(line, sizeof line, "%s %s %s", l[T_AREA].c_str(), arr, l[T_FIXED].c_str()); break;
    case 3: snprintf(line, sizeof line, "%s %s *@%s", l[T_AREA].c_str(), arr, d.c_str()); break;
    case 4: snprintf(line, sizeof line, "%s %s %s", l[T_PATTERNS].c_str(), arr, d.c_str()); break;
    case 5: snprintf(line, sizeof line, "%s (%s@%s)", l[T_DESCRIPTION].c_str(), l[T_NAME].c_str(), d.c_str()); break;
    case 6: snprintf(line, sizeof line, "Listserver (%s@%s)", l[T_NAME].c_str(), d.c_str()); break;
    case 7:
        snprintf(line, sizeof line, "%s %s %s", l[T_AREA].c_str(), arr, e->area ? e->area->line1.c_str() : "");
        break;
    default: line[0] = 0; break;
    }
    // Cuts the row to 46 characters. For a shorter text the write falls behind its terminator and
    // changes nothing.
    line[46] = 0;
    return line;
}

bool compare_gateway_entries(const GatewayEntry& a, const GatewayEntry& b) {
    // Entries are grouped by type first, so the cases below compare two of the same kind. Equal
    // keys give false both ways, as a sort's less function must.
    if (a.type() != b.type()) return a.type() < b.type();
    switch (a.type()) {
    case 0:
    case 1: {
        FtnAddress x = node_of(a), y = node_of(b);
        return address_compare(&x, &y) < 0;
    }
    case 2:
    case 3: return text_less(a.lines[T_AREA], b.lines[T_AREA]);
    case 7: return text_less(a.area ? a.area->line1 : "", b.area ? b.area->line1 : "");
    default: return text_less(a.lines[T_PATTERNS], b.lines[T_PATTERNS]);
    }
}

// Returns the lowest id not in use: with 0, 1 and 3 taken the result is 2. The entry to be
// numbered is passed as skip, so the id it holds now doesn't count. NO_ENTRY comes back when all
// the others are taken.
uint16_t gateway_free_entry_id(const std::vector<GatewayEntry*>& entries, const GatewayEntry* skip) {
    // One place for each 16-bit value including NO_ENTRY, so an entry still without an id can be
    // marked too.
    std::vector<bool> used(65536, false);
    for (const GatewayEntry* e : entries)
        if (e && e != skip) used[e->entry_id()] = true;
    for (uint32_t id = 0; id < NO_ENTRY; id++)
        if (!used[id]) return (uint16_t)id;
    return NO_ENTRY;
}

// Resets the link of each news area that points to the entry about to go. Without this the freed
// id could be given to a new entry, and those areas would silently point to it. Call it while the
// entry still exists.
void gateway_entry_forget(const std::vector<GatewayEntry*>& entries, const GatewayEntry* gone) {
    for (GatewayEntry* e : entries)
        if (e && e != gone && e->area && e->area->state.mail_entry_id() == gone->entry_id())
            e->area->state.set_mail_entry_id(NO_ENTRY);
}

// Makes a deep copy: override, list and area get new objects, so editing one entry leaves the
// other alone. The caller owns the result and must give it an id.
GatewayEntry* gateway_entry_copy(const GatewayEntry& s) {
    GatewayEntry* e = new GatewayEntry;
    memcpy(e->bytes, s.bytes, GATEWAY_ENTRY_SIZE);
    for (int i = 0; i < (int)GATEWAY_ENTRY_LINES; i++) e->lines[i] = s.lines[i];
    if (s.override_block) e->override_block = std::make_unique<GatewayOverride>(*s.override_block);
    if (s.list) {
        auto l = std::make_unique<MailingList>();
        copy_mailing_list(*s.list, l.get(), false); // two lists never share an archive
        // The list's pointer back to its entry must name the copy, not the source.
        l->entry = e;
        e->list = std::move(l);
    }
    if (s.area) {
        auto a = std::make_unique<NewsArea>();
        a->state = s.area->state;
        a->line1 = s.area->line1;
        a->line2 = s.area->line2;
        a->server = s.area->server;
        e->area = std::move(a);
    }
    // The raw bytes brought the source's id along. It is removed here because two entries with one
    // id would make a news area's link ambiguous.
    e->set_entry_id(NO_ENTRY);
    return e;
}

// Builds an entry with the defaults of its type and creates the area or list part that type needs.
// It has no id yet, and the caller owns it.
GatewayEntry* gateway_entry_new(int type, const std::vector<GatewayEntry*>& entries) {
    GatewayEntry* e = new GatewayEntry;
    e->set_type((uint32_t)type);
    e->set_attachment_mode(1);
    e->set_entry_flags(0x02);
    e->set_entry_id(NO_ENTRY);
    if (type == GATEWAY_NEWS_AREA) {
        e->area = std::make_unique<NewsArea>();
        e->area->state.set_mail_entry_id(NO_ENTRY);
        e->set_packet_kind(2);
    }
    if (type == GATEWAY_MAILING_LIST) {
        auto l = std::make_unique<MailingList>();
        l->set_list_options(0x04 | 0x20 | 0x40 | 0x80);
        // With a list server entry present the value is 0x04 | 0x09, which is 0x0D; without one it
        // is 0x04.
        l->set_list_options2(0x04 | (has_listserver_entry(entries) ? 0x09 : 0));
        l->set_digest_volume(1);
        l->set_digest_issue(1);
        l->entry = e;
        e->list = std::move(l);
    }
    return e;
}

// Decides whether a finished entry can be kept. Message numbers are only collected, for the caller
// to show. The zone, name and account are checked in that order, and a refusal there leaves the
// entry unchanged. Flag 0x40 records that the account isn't polled and 0x80 that it isn't a group
// sender.
int gateway_entry_accept(GatewayEntry* e, const MailAccount* account, std::vector<int>* messages) {
    FtnAddress node = node_of(*e);
    // Type 4 may go without a node address; the rest need a zone.
    if (e->type() != 4 && node.zone == 0) return ENTRY_NO_ZONE;
    if ((e->type() == 0 || e->type() == 2) && e->lines[T_NAME].empty()) return ENTRY_NO_NAME;
    if (!account) return ENTRY_NO_ACCOUNT;
    uint32_t flags = e->entry_flags();
    // A flag that is already set skips the test, so the user isn't told again about a direction
    // lost earlier. The same goes for 0x80 below.
    if (!(flags & 0x40) && !account->polled()) {
        messages->push_back(299);
        messages->push_back(300);
        flags |= 0x40;
    }
    if (!(flags & 0x80) && !account->group_sender()) {
        messages->push_back(301);
        messages->push_back(302);
        flags |= 0x80;
    }
    // With both directions gone the flags are cleared in the entry, so the next attempt tests the
    // account afresh. For example, 0x02 grows to 0xC2 in the local copy and is stored as 0x02
    // again.
    if ((flags & 0xC0) == 0xC0) {
        e->set_entry_flags(flags & ~0xC0u);
        return ENTRY_NEITHER_WAY;
    }
    e->set_entry_flags(flags);
    return ENTRY_ACCEPTED;
}

namespace {

// Order counts: the same headers in another order are a difference. same_rules treats its lists
// the same way.
bool same_headers(const std::vector<HeaderListEntry>& a, const std::vector<HeaderListEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].text != b[i].text || a[i].setting() != b[i].setting()) return false;
    return true;
}

bool same_rules(const std::vector<RuleList>& a, const std::vector<RuleList>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        // The number of rules is compared before the loop below, which uses the first list's size
        // to index both.
        if (memcmp(a[i].bytes, b[i].bytes, RULE_LIST_HEAD_SIZE) != 0 || a[i].line != b[i].line ||
            a[i].rules.size() != b[i].rules.size())
            return false;
        for (size_t k = 0; k < a[i].rules.size(); k++)
            if (memcmp(a[i].rules[k].bytes, b[i].rules[k].bytes, MATCH_RULE_FILE_SIZE) != 0) return false;
    }
    return true;
}

} // namespace

// Tells whether an override says anything the gateway's own settings don't. edit_entry_template
// drops the override when this is false.
bool gateway_template_differs(const GatewayConfig& cfg, const GatewayOverride& t) {
    const uint8_t* head = cfg.bytes + GATEWAY_SETTINGS_AT;
    const uint8_t* mine = t.bytes + GatewayOverrideRecord::head_settings_at;
    for (size_t i = 0; i < GATEWAY_SETTINGS_SIZE; i++) {
        // 0x9F leaves out bits 0x60. If the gateway has 0x61 and the entry 0x01, the XOR is 0x60
        // and the masked result 0, so they count as equal.
        uint8_t mask = i == GatewaySettings::gateway_flags_at ? 0x9F : 0xFF; // the enable bits are the gateway's alone
        // The header counts follow the lists, compared below.
        if (i == GatewaySettings::header_count_a_at || i == GatewaySettings::header_count_b_at) continue;
        if ((head[i] ^ mine[i]) & mask) return true;
    }
    if (t.line1 != cfg.line1 || t.line2 != cfg.line2) return true;
    if (t.rule_mode() != 0) return true;
    // gateway_template_from sets both marks, so a cleared one is a departure from the starting
    // copy even if the lists themselves are equal.
    if (!t.replaces_rules_a() || !t.replaces_rules_b()) return true;
    // Lists whose items differ are kept too: only their counts would lose an edit.
    return !same_headers(t.headers1, cfg.headers1) || !same_headers(t.headers2, cfg.headers2) ||
           !same_rules(t.rules1, cfg.rules1) || !same_rules(t.rules2, cfg.rules2);
}

// Fills an override so that it equals the gateway's settings, with both rule lists marked as
// replacing the gateway's. It leaves the rule mode alone, so a new block's own value stands.
void gateway_template_from(const GatewayConfig& cfg, GatewayOverride* t) {
    memcpy(t->head_settings(), cfg.bytes + GATEWAY_SETTINGS_AT, GATEWAY_SETTINGS_SIZE);
    t->headers1 = cfg.headers1;
    t->headers2 = cfg.headers2;
    t->rules1 = cfg.rules1;
    t->rules2 = cfg.rules2;
    t->line1 = cfg.line1;
    t->line2 = cfg.line2;
    t->set_replaces_rules_a(1);
    t->set_replaces_rules_b(1);
}

// Moves the entries into a list of raw pointers for the record editor and hands them back at the
// end. In between this function owns them, and the callbacks delete whatever is removed.
void edit_gateway_entries(GatewayConfig* cfg) {
    std::vector<GatewayEntry*> list;
    for (auto& e : cfg->entries) list.push_back(e.release());
    cfg->entries.clear();
    ConsoleWindow* w = open_window(4, 22, 6, 74, cfg_message(289));
    if (w) {
        window_close_box(w);
        window_set_region(w, 2, 2, w->height - 1, w->width - 1);
        RecordListCallbacks<GatewayEntry*> cb;
        cb.format = [](GatewayEntry* const* e) { return e && *e ? format_gateway_entry(*e) : std::string(); };
        // The callbacks hold the list by reference, so free ids and links are worked out from its
        // contents at the moment of the call.
        cb.edit = [&](ConsoleWindow*, int, GatewayEntry** slot) { return edit_gateway_entry(cfg, list, slot); };
        cb.confirm_delete = [&](int, GatewayEntry* const* slot) {
            // As in edit_gateway_entry, the links go first, while the id can still be read.
            gateway_entry_forget(list, *slot);
            delete *slot;
            return 1;
        };
        // Both pointers are followed without a test, so neither slot may be null when entries are
        // compared.
        cb.less = [](GatewayEntry* const& a, GatewayEntry* const& b) { return compare_gateway_entries(*a, *b); };
        cb.copy = [&](GatewayEntry** fresh, GatewayEntry* const* source) {
            *fresh = gateway_entry_copy(**source);
            (*fresh)->set_entry_id(gateway_free_entry_id(list, *fresh));
        };
        int n = edit_record_list(w, &list, (int)list.size(), ENTRIES_MAX, 0x3E00000, cb);
        // The list is set to the count the record editor returns before anything is handed back.
        list.resize((size_t)n);
        window_close(w);
    }
    // Runs even if the window couldn't be opened, since the entries were already released above
    // and would otherwise be lost. Null slots are left out, and the rest keep the order of the
    // list.
    for (GatewayEntry* e : list)
        if (e) cfg->entries.emplace_back(e);
}
