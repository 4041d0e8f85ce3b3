// The mail accounts: list, form and type forms; the mask renumbering over every holder; the chooser and
// the mask texts; the match-rule and rule-list editors; the transfer options.
#include "tavcfg/accounts.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/nodes.h"
#include "tavcfg/reclist.h"
#include "tavcfg/rowedit.h"
#include "tavcfg/screen.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/gateway.h"
#include "core/config/node_transport.h"
#include "core/config/nodes.h"
#include "core/console/widgets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <strings.h>

namespace {

// Numbers handed to cfg_message. Several are the start of a run to which an index is added, such
// as MSG_RULE_COMPARE plus 0 to 3 or MSG_STYLE_NAMES plus 0 to 5, so the texts of a run must stay
// consecutive and in order.
enum : uint32_t {
    MSG_RULE_FIELD = 93, // 93-95 from, to/cc, subject
    MSG_RULE_COMPARE = 96, // 96-99
    MSG_ACCOUNTS_TITLE = 120,
    MSG_ONLY_ACCOUNT = 121,
    MSG_ONLY_ACCOUNT_2 = 122,
    MSG_NO_CANDIDATE = 123,
    MSG_NO_CANDIDATE_2 = 124,
    MSG_CHOOSER_TITLE = 125,
    MSG_NO_POLICY = 175,
    MSG_CHAIN_OR = 184,
    MSG_CHAIN_AND = 185,
    MSG_STYLE_NAMES = 201, // 201-206
    MSG_ALWAYS = 245,      // 245, 246
    MSG_CHAIN_LAST = 247,
    MSG_RULES_OF = 284,
    MSG_LIST_KIND = 285, // 285-287
    MSG_HEADER_PATTERN = 308,
    MSG_HEADER_AND = 309,
    MSG_HEADER_NAME = 310,
    MSG_NO_PACKETS = 316,
    MSG_NO_PACKETS_2 = 317,
    MSG_NAMED_HEADER = 319,
    MSG_RULE_LISTS = 320,
};
const uint16_t HELP_ACCOUNTS = 77, HELP_ONLY_ACCOUNT = 54, HELP_RULE = 11;

// Indexed by transport type. The lookups take the type modulo 13, so an odd value in a record
// still finds a name.
const char* const type_names[13] = {"POP3", "UUCP", "GTWY", "GT/P", "KA9Q", "Soup", "PMMl",
                                    "Post", "MR/2", "Eudo", "Nett", "Tav",  "Unix"};
// Bytes used by the type block of each transport type, in the order of type_names. The largest,
// 262, starting at offset 140, ends exactly at 402, the bound edit_account clears up to.
const size_t type_block[13] = {262, 182, 101, 101, 160, 80, 160, 160, 80, 80, 80, 50, 210};
const size_t TYPE_BLOCK_AT = 140;

// Shows form n again and again until act returns false or the screen returns a negative item.
// vars_of is called before each round, so a switch that act has just flipped is shown with its new
// value.
template <class F> void run_form(int n, F act, std::function<ScreenVars()> vars_of) {
    ScreenDescriptor d;
    char area[1100];
    d.work_area = area;
    d.work_size = sizeof area;
    for (;;) {
        // A negative item ends the loop without calling act, so work that a caller ties to item 0
        // is skipped on that way out.
        int item = screen_run(n, &d, vars_of());
        if (item < 0 || !act(item)) break;
    }
    // The descriptor refers to the local work area, so the window and the descriptor are both
    // released before this function returns.
    if (d.window) window_close(d.window);
    d.window = nullptr;
    screen_free(&d);
}

// The map is read from new to old: bit i of the result is old bit map[i], and an entry of 32 or
// more leaves the bit clear. With map[0] = 1 and map[1] = 0, mask 1 becomes 2.
uint32_t remap_mask(uint32_t mask, const uint8_t map[32]) {
    uint32_t out = 0;
    for (int i = 0; i < 32; i++)
        if (map[i] < 32 && (mask >> map[i] & 1)) out |= 1u << i;
    return out;
}

// Every mask holder in turn: the nodes' e-mail records (nodes written after), the four main-record
// masks, the gateway entries (gateway.tav written after, once it joined the snapshot).
void for_each_mask(const std::function<void(uint32_t*)>& visit, bool write) {
    // Gathered over the whole loop, so the node files are written at most once per pass.
    bool nodes_changed = false;
    for (NodeRecord& node : g_nodes.nodes) {
        bool mail = node.poll_kind() == NODE_KIND_MAIL || node.send_kind() == NODE_KIND_MAIL;
        if (!mail) continue;
        load_node_all(&node);
        // Visits one mask inside a raw node record. A record too short to hold the four bytes is
        // passed over, and the sub-record is marked as changed only when the visitor really
        // altered the value.
        auto visit_at = [&](NodeTransportRecord& r, size_t at, int sub) {
            if (r.bytes.size() < at + 4) return;
            uint32_t m = cfg_get32(r.bytes.data() + at), before = m;
            visit(&m);
            if (m != before) {
                cfg_put32(r.bytes.data() + at, m);
                node.mark_changed(sub);
                nodes_changed = true;
            }
        };
        if (node.poll_kind() == NODE_KIND_MAIL) visit_at(node.poll, NodeMailPollSettings::account_mask_at, SUB_POLL);
        if (node.send_kind() == NODE_KIND_MAIL) visit_at(node.send, NodeMailSettings::account_mask_at, SUB_SEND);
    }
    // The write flag governs the files alone. Masks altered by the visitor are stored in the nodes
    // and in g_config either way, so a pass with write off needs a visitor that merely looks.
    if (write && nodes_changed) nodes_write_now(&g_nodes.nodes, -1);
    // These are visited as copies and set back through the setters. They change in memory here,
    // with no file written for them.
    uint32_t main[4] = {g_config.group_mask(), g_config.group_mask2(), g_config.mail_in_accounts(),
                        g_config.mail_out_accounts()};
    for (uint32_t& m : main) visit(&m);
    g_config.set_group_mask(main[0]);
    g_config.set_group_mask2(main[1]);
    g_config.set_mail_in_accounts(main[2]);
    g_config.set_mail_out_accounts(main[3]);
    // The gateway entries are loaded anew for each pass. When that fails the function ends here,
    // with the node and main masks already dealt with.
    GatewayConfig gw;
    if (!load_gateway_config(&gw)) return;
    bool changed = false;
    for (auto& e : gw.entries) {
        uint32_t m = e->account_mask(), before = m;
        visit(&m);
        if (m != before) {
            e->set_account_mask(m);
            changed = true;
        }
    }
    // The join has to come before the save. The loaded entries then go either to
    // save_gateway_config or to free_gateway_config, never to both.
    if (write && changed) {
        config_snapshot_join("gateway");
        save_gateway_config(&gw);
    } else {
        free_gateway_config(&gw);
    }
}

// A fixed field that is filled to its last byte has no terminator, so the length is bounded by n.
std::string text_of(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

// The accounts being edited by the list (g_config.accounts while the list runs holds a spare).
std::vector<MailAccount>* editing = nullptr;
// While the list runs, the last element of the vector is the spare and is not counted, so the
// vector must hold at least that one. Otherwise the smaller of the vector's size and the stated
// count applies.
size_t account_total() {
    return editing ? editing->size() - 1 : std::min<size_t>(g_config.accounts.size(), g_config.account_count());
}
// Gives null past the last account. The pointer leads into a vector, so it must not be kept across
// an insertion or removal.
MailAccount* account_at(size_t i) {
    if (i >= account_total()) return nullptr;
    return editing ? &(*editing)[i] : &g_config.accounts[i];
}

// Works in place. The cast to unsigned char is needed because tolower is undefined for negative
// values other than EOF, which a plain char above 127 can be.
bool lower_all(char* s) {
    for (; *s; s++) *s = (char)tolower((unsigned char)*s);
    return true;
}

} // namespace

// --- Masks ---

void account_masks_remap(const uint8_t map[32]) {
    for_each_mask([&](uint32_t* m) { *m = remap_mask(*m, map); }, true);
}

// Bits below index stay, each later bit moves down one, and bit 31 is left clear. Removing account
// 2 turns mask 12 (accounts 2 and 3) into 4, which is the old account 3 at its new place.
void account_masks_remove(unsigned index) {
    uint8_t map[32];
    for (unsigned i = 0; i < 32; i++) map[i] = (uint8_t)(i < index ? i : i + 1 < 32 ? i + 1 : 32);
    account_masks_remap(map);
}

// The counterpart of removal: bits from index on move up one and the new account's own bit starts
// clear. Inserting at 1 turns mask 3 into 5. An account that stood at 31 drops out of the masks.
void account_masks_insert(unsigned index) {
    uint8_t map[32];
    for (unsigned i = 0; i < 32; i++) map[i] = (uint8_t)(i < index ? i : i == index ? 32 : i - 1);
    account_masks_remap(map);
}

// Looks at the lowest set bit alone. If that bit lies past the last account the result is null,
// even when the mask is not empty.
MailAccount* first_account_of_mask(uint32_t mask) {
    for (size_t i = 0; i < 32; i++)
        if (mask >> i & 1) return account_at(i);
    return nullptr;
}

// Names are joined by commas in account order, and bits without an account are skipped. The size
// counts a terminator, so 10 leaves at most 9 characters, while 0 means no limit.
std::string account_mask_text(size_t size, uint32_t mask) {
    std::string out;
    for (size_t i = 0; i < 32 && i < account_total(); i++)
        if (mask >> i & 1) {
            if (!out.empty()) out += ", ";
            out += account_at(i)->name();
        }
    if (size && out.size() > size - 1) out.resize(size - 1);
    return out;
}

// Returns a mask over account numbers, not over rows of the list. The candidates are filtered
// first, and then the flags decide whether a dialog is needed at all. The result is 0 when there
// are no candidates, and it can also be 0 when the user clears the last mark.
uint32_t choose_accounts(int polled_only, int sending_only, uint32_t mask, int flags) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < account_total() && i < 32; i++) {
        const MailAccount* a = account_at(i);
        // An account that neither polls nor sends is no candidate, whatever the caller asked for.
        if (!a->polled() && !a->group_sender()) continue;
        if (polled_only && !a->polled()) continue;
        if (sending_only && !a->group_sender()) continue;
        if ((flags & CHOOSE_GATEWAY) && !a->runs_last()) continue;
        if ((flags & CHOOSE_WITH_USER) && !a->from_user()[0]) continue;
        candidates.push_back(i);
    }
    if (candidates.empty()) {
        if (!(flags & CHOOSE_QUIET)) {
            message_box_wait_key("%s", cfg_message(MSG_NO_CANDIDATE));
            message_box_wait_key("%s", cfg_message(MSG_NO_CANDIDATE_2));
        }
        return 0;
    }
    // With a single candidate there is nothing to choose, so its bit is returned even if the
    // incoming mask did not hold it.
    if (candidates.size() == 1 && !(flags & CHOOSE_ALWAYS_LIST)) return 1u << candidates[0];
    uint32_t all = 0;
    for (size_t i : candidates) all |= 1u << i;
    // Settles the choice without a window. An empty mask falls back to the first candidate. With
    // candidates 1 and 3, mask 6 is cut to 2, while mask 4 gives 0, or account 1 when a single
    // choice is wanted.
    if (flags & CHOOSE_NO_DIALOG) {
        if (!mask) return 1u << candidates[0];
        if (flags & CHOOSE_SINGLE) {
            for (size_t i : candidates)
                if (mask >> i & 1) return 1u << i;
            return 1u << candidates[0];
        }
        return mask & all;
    }
    // Bits of accounts that are not candidates are dropped here, so they are gone from the result
    // even if the user changes nothing.
    mask &= all;
    // The window keeps to the screen: rows 10 to the last but one; the list scrolls.
    int bottom = std::min(38, CONSOLE_ROWS - 1);
    ConsoleWindow* w = open_window(10, bottom, 1, 79, cfg_message(MSG_CHOOSER_TITLE));
    if (!w) return mask;
    window_set_region(w, 2, 2, w->height - 1, 78);
    ListBoxState state{1, 0};
    for (;;) {
        std::vector<std::string> lines;
        std::vector<const char*> view;
        for (size_t i : candidates) {
            const MailAccount* a = account_at(i);
            char line[200], who[120];
            snprintf(who, sizeof who, "%s@%s", a->from_user(), a->domain());
            snprintf(line, sizeof line, "%c %-28.28s %s", (mask >> i & 1) ? '*' : ' ', who,
                     type_names[a->transport_type() % 13]);
            lines.push_back(line);
        }
        // The pointers are taken only after the last push_back. Taken earlier, they could dangle
        // when the vector grows and moves its strings.
        for (const std::string& l : lines) view.push_back(l.c_str());
        KeyEvent key = list_box_select(w, LIST_ARRAY, (int)view.size(), &state, nullptr, view.data());
        uint32_t code = key_code(key);
        // Escape closes the list and keeps the marks made so far. There is no way back to the
        // incoming mask.
        if (code == KEY_ESC) break;
        if (code != KEY_ENTER && code != ' ') continue;
        // The selected row counts from 1, the candidates from 0.
        size_t i = candidates[(size_t)state.selected - 1];
        // A single choice replaces the mask, so pressing the key on a marked row leaves it marked.
        // Otherwise the key toggles the row.
        if (flags & CHOOSE_SINGLE)
            mask = 1u << i;
        else
            mask ^= 1u << i;
    }
    window_close(w);
    return mask;
}

// --- The list ---

int account_compare(const MailAccount* a, const MailAccount* b) {
    // Domain first, then user, both without regard to case, and the transport type last, so that
    // two accounts with the same address still have a fixed order.
    if (int c = strcasecmp(a->domain(), b->domain())) return c;
    if (int c = strcasecmp(a->from_user(), b->from_user())) return c;
    return (int)a->transport_type() - (int)b->transport_type();
}

bool account_less(const MailAccount& a, const MailAccount& b) {
    return account_compare(&a, &b) < 0;
}

// A null record gives an empty line. The address is padded and cut to 48 characters so that the
// columns after it line up.
std::string account_list_line(const MailAccount* a) {
    if (!a) return "";
    char who[120], line[200];
    snprintf(who, sizeof who, "%s@%s", a->from_user(), a->domain());
    snprintf(line, sizeof line, "%-48.48s %s %c%c", who, type_names[a->transport_type() % 13], a->polled() ? 'I' : '-',
             a->group_sender() ? 'O' : '-');
    return line;
}

// Refuses when some mask names this account and no other, because removing it would leave that
// mask empty. For index 2 a mask of 4 blocks the deletion and a mask of 6 does not. The pass over
// the masks only reads, hence write is false.
int account_confirm_delete(int index, const MailAccount*) {
    bool only = false;
    for_each_mask([&](uint32_t* m) { only = only || *m == (1u << index); }, false);
    if (only) {
        help_context.topic = HELP_ONLY_ACCOUNT;
        message_box_wait_key("%s", cfg_message(MSG_ONLY_ACCOUNT));
        message_box_wait_key("%s", cfg_message(MSG_ONLY_ACCOUNT_2));
        return 0;
    }
    return 1;
}

namespace {

// Edits the bytes of one transport type in the caller's block, not in the account; edit_account
// copies the block over later. Texts are lifted into terminated buffers for the form and put back
// afterwards at their fixed offsets and widths. The putting back happens however the form was
// left, so it cannot be cancelled.
void edit_type_block(MailAccount* a, std::vector<uint8_t>& block, unsigned type) {
    uint8_t* b = block.data();
    char t[6][81];
    auto take = [&](int slot, size_t at, size_t n) { snprintf(t[slot], 81, "%s", text_of(b + at, n).c_str()); };
    auto put = [&](int slot, size_t at, size_t n) { cfg_set_text_cut(reinterpret_cast<char*>(b + at), n, t[slot]); };
    auto path_check = sv_call([](ScreenWord text, ScreenWord, ScreenWord) {
        return (ScreenWord)validate_file_path(reinterpret_cast<const char*>(text), 0);
    });
    if (type == 0) {
        take(0, 0, 60), take(1, 130, 60), take(2, 190, 40), take(3, 230, 30), take(4, 60, 40), take(5, 100, 30);
        // The form works on a copy of this byte, which goes back into the block after the loop.
        uint8_t interval = b[261];
        run_form(32, [&](int item) {
            switch (item) {
            case 0:
                // With bit 0 of the flag byte set, an interval of 0 is replaced by 15. This
                // happens when the form is left through item 0, not through a negative item.
                if ((b[260] & 1) && interval == 0) interval = 15;
                return false;
            case 2:
                b[260] ^= 0x08;
                return true;
            case 8:
                b[260] ^= 0x02;
                return true;
            case 9:
                b[260] ^= 0x04;
                return true;
            case 10:
                b[260] ^= 0x01;
                return true;
            default:
                return true;
            }
        }, [&]() {
            return ScreenVars{sv_text(t[0], 60), sv_text(t[1], 60), sv_text(t[2], 40), sv_text(t[3], 30),
                              sv_int(b[260] >> 1 & 1), sv_int(b[260] >> 2 & 1), sv_int(b[260] & 1), sv_byte(&interval),
                              sv_int(show_secrets), sv_int(b[260] >> 3 & 1), sv_text(t[4], 40), sv_text(t[5], 30)};
        });
        b[261] = interval;
        put(0, 0, 60), put(1, 130, 60), put(2, 190, 40), put(3, 230, 30), put(4, 60, 40), put(5, 100, 30);
    } else if (type == 1) {
        take(0, 0, 80), take(1, 80, 40), take(2, 120, 60);
        // A zero byte is shown as M, and a grade the user has emptied turns back into M below, so
        // the block never keeps a zero here.
        if (!b[180]) b[180] = 'M';
        char grade = (char)b[180];
        run_form(31, [&](int item) {
            if (item == 0) return false;
            // Steps the two low bits through 0, 1, 2 and back to 0, and leaves the other six as
            // they are.
            if (item == 5) b[181] = (uint8_t)((b[181] & ~3) | (((b[181] & 3) + 1) % 3));
            return true;
        }, [&]() {
            return ScreenVars{sv_text(t[0], 80), sv_text(t[1], 40), sv_text(t[2], 60), sv_char_ref(&grade),
                              sv_int(b[181] & 3), path_check};
        });
        b[180] = (uint8_t)(grade ? grade : 'M');
        put(0, 0, 80), put(1, 80, 40), put(2, 120, 60);
    } else if (type == 2 || type == 3) {
        // The address is stored in binary and edited as text. It is parsed back on item 0 alone,
        // and a text that does not parse leaves the stored address unchanged.
        FtnAddress gw = address_load(b + 81);
        std::string address = address_text(&gw);
        char address_text_buf[60];
        snprintf(address_text_buf, sizeof address_text_buf, "%s", address.c_str());
        take(0, 91, 9);
        run_form(30, [&](int item) {
            switch (item) {
            case 0:
                if (std::unique_ptr<FtnAddress> p = parse_address_defaults(address_text_buf)) address_store(b + 81, p.get());
                return false;
            case 1:
                b[80] ^= 0x02;
                return true;
            case 2:
                b[80] ^= 0x04;
                return true;
            case 3:
                b[80] ^= 0x08;
                return true;
            case 4:
                b[80] ^= 0x01;
                return true;
            case 7:
                // The top two bits form a counter from 0 to 3 that wraps, and the low six are
                // kept. 0xC5 holds 3, so the next step gives 0x05.
                b[80] = (uint8_t)((b[80] & 0x3F) | ((((b[80] >> 6) + 1) & 3) << 6));
                return true;
            case 8:
                b[100] ^= 0x01;
                return true;
            default:
                return true;
            }
        }, [&]() {
            return ScreenVars{sv_int(b[80] >> 1 & 1), sv_int(b[80] >> 2 & 1), sv_int(b[80] >> 3 & 1), sv_int(b[80] & 1),
                              sv_text(address_text_buf, sizeof address_text_buf), sv_text(t[0], 9), sv_int(b[80] >> 6),
                              sv_int(b[100] & 1)};
        });
        put(0, 91, 9);
    } else if (type == 12) {
        take(0, 0, 60), take(1, 80, 60), take(2, 140, 40), take(3, 180, 30);
        run_form(28, [&](int item) { return item != 0; }, [&]() {
            return ScreenVars{sv_text(t[0], 60), sv_text(t[1], 60), sv_text(t[2], 40), sv_text(t[3], 30),
                              sv_int(show_secrets), path_check};
        });
        put(0, 0, 60), put(1, 80, 60), put(2, 140, 40), put(3, 180, 30);
    } else {
        // Types 4, 6 and 7 carry a second text of 80 bytes at offset 80, and therefore get form 29
        // in place of 27.
        bool two = type == 4 || type == 6 || type == 7;
        take(0, 0, 80);
        if (two) take(1, 80, 80);
        help_context.topic = (uint16_t)(type == 4 ? 69 : type == 6 ? 79 : type == 7 ? 80 : type == 5 ? 81 : type == 8 ? 83
                                        : type == 9 ? 82 : type == 10 ? 84 : 114);
        run_form(two ? 29 : 27, [&](int item) { return item != 0; }, [&]() {
            return ScreenVars{sv_int((int32_t)type), sv_text(t[0], 80), sv_text(t[1], 80), path_check};
        });
        put(0, 0, 80);
        if (two) put(1, 80, 80);
    }
    (void)a;
}

// Bit i of the policy stands for message 200 + i, so policy 6 lists messages 201 and 202. The
// sixth style counts only with transx_mail on. With no listed bit set, the text for no policy is
// returned.
std::string policy_text(const MailAccount* a) {
    std::string out;
    int styles = g_config.transx_mail() ? 6 : 5;
    for (int i = 1; i <= styles; i++)
        if (a->policy() >> i & 1) {
            if (!out.empty()) out += ", ";
            const char* m = cfg_message(MSG_STYLE_NAMES + (uint32_t)i - 1);
            // The first two characters of a style text are left out here, while choose_styles
            // shows the text in full.
            out += strlen(m) > 2 ? m + 2 : m;
        }
    return out.empty() ? cfg_message(MSG_NO_POLICY) : out;
}

// Marks are kept in a local copy, and Escape is what stores them. There is no way out that drops
// them once the window is open.
void choose_styles(MailAccount* a) {
    int styles = g_config.transx_mail() ? 6 : 5;
    ConsoleWindow* w = open_window(8, 14 + (styles == 6), 45, 63, nullptr);
    if (!w) return;
    window_set_region(w, 2, 2, 1 + styles, 18);
    uint8_t bits = a->policy();
    ListBoxState state{1, 0};
    char mark = g_config.ascii_frames() ? '*' : (char)0xFB;
    for (;;) {
        std::vector<std::string> lines;
        std::vector<const char*> view;
        for (int i = 1; i <= styles; i++)
            lines.push_back(std::string(1, (bits >> i & 1) ? mark : ' ') + " " + cfg_message(MSG_STYLE_NAMES + (uint32_t)i - 1));
        for (const std::string& l : lines) view.push_back(l.c_str());
        KeyEvent key = list_box_select(w, LIST_ARRAY, styles, &state, nullptr, view.data());
        uint32_t code = key_code(key);
        if (code == KEY_ESC) break;
        // Rows count from 1, so the row number is the bit number. Bit 0 has no row and keeps its
        // value.
        if (code == KEY_ENTER || code == ' ') bits ^= (uint8_t)(1u << state.selected);
    }
    // Bit 7 is taken from the record and the seven lower bits from the edited copy.
    a->set_policy((uint32_t)((a->policy() & 0x80) | (bits & 0x7F)));
    window_close(w);
}

void edit_account_rules(MailAccount* a) {
    // The list window works directly on the account's rules, so the stated count has to be set
    // again from the vector afterwards.
    edit_rule_lists_window(&a->rules, cfg_message(MSG_RULE_LISTS));
    a->set_rule_list_count((uint32_t)a->rules.size());
}

} // namespace

// Returns 1 to keep the record and 0 to reject it. Switches are changed in the record at once,
// while name, user, domain and the type block are edited in copies and stored after the form.
// Leaving the form by a negative item does not undo anything.
int edit_account(ConsoleWindow*, int, MailAccount* a) {
    config_changed = 1;
    // Must be worked out before the form runs, since the fields it looks at are filled in there.
    bool is_new = !a->from_user()[0] && !a->domain()[0];
    if (!a->from_user()[0]) a->set_transport_flags(a->transport_flags() | 0x30);
    std::vector<uint8_t> blocks[13];
    // Each type has a zeroed block of its own, so switching to another type and back keeps what
    // was entered. Only the current type's block is filled from the record.
    for (unsigned t = 0; t < 13; t++) blocks[t].assign(type_block[t], 0);
    unsigned type = a->transport_type() % 13;
    memcpy(blocks[type].data(), a->bytes + TYPE_BLOCK_AT, type_block[type]);
    // Types 6 to 10 have this switch cleared as soon as the form opens.
    if (type >= 6 && type <= 10) a->set_runs_last(0);
    char name[40], user[40], domain[60];
    snprintf(name, sizeof name, "%s", a->name());
    snprintf(user, sizeof user, "%s", a->from_user());
    snprintf(domain, sizeof domain, "%s", a->domain());
    // True when bits 1 to 6 of the policy are clear. Bits 0 and 7 play no part.
    int32_t none_accepted = (a->policy() & 0x7E) == 0;
    // Both strings live outside the lambda because the form variables hold their addresses, which
    // must stay valid while the screen runs.
    std::string policy, header;
    run_form(26, [&](int item) {
        switch (item) {
        case 0:
            return false;
        case 4: {
            std::vector<const char*> names(type_names, type_names + 13);
            int r = pick_list(names.data(), 13, 8, 40, 0, 0, (int)type);
            // The list answers from 1, and 0 or less means nothing was picked.
            if (r > 0) {
                unsigned m = g_config.mailer_kind();
                // Type 3 is refused under mailer kinds 0, 1, 28 and 29. Two messages are shown and
                // the old type stays.
                if (r - 1 == 3 && (m == 0 || m == 1 || m == 28 || m == 29)) {
                    message_box_wait_key("%s", cfg_message(MSG_NO_PACKETS));
                    message_box_wait_key("%s", cfg_message(MSG_NO_PACKETS_2));
                } else {
                    type = (unsigned)r - 1;
                    a->set_transport_type(type);
                }
            }
            return true;
        }
        case 5:
            edit_type_block(a, blocks[type], type);
            return true;
        case 6:
            a->set_group_sender(!a->group_sender());
            return true;
        case 7:
            a->set_polled(!a->polled());
            return true;
        case 8:
            a->set_runs_last(!a->runs_last());
            // Switching this on lifts style 0 to 1. An account with the switch off is put back to
            // 0 after the form.
            if (a->runs_last() && a->address_style() == 0) a->set_address_style(1);
            return true;
        case 9:
            a->set_address_style((a->address_style() + 1) % 4);
            return true;
        case 10:
            // Without runs_last this item merely toggles the first header line. With it the line
            // is compulsory, so the item opens the same dialog as item 11.
            if (!a->runs_last()) {
                a->set_has_line1(!a->has_line1());
                return true;
            }
            [[fallthrough]];
        case 11: {
            const char* forms[2] = {cfg_message(MSG_HEADER_PATTERN), cfg_message(MSG_HEADER_NAME)};
            // The preselected row counts from 0 but the answer from 1: row 0, answered as 1, is
            // the pattern form with two texts, and answer 2 is the form with one.
            int r = pick_list(forms, 2, 12, 30, 0, 0, a->has_line2() ? 0 : 1);
            if (r > 0) {
                a->set_has_line2(r == 1);
                a->set_has_line1(1);
                ConsoleWindow* w = open_window(14, 16, 10, 70, nullptr);
                if (w) {
                    char text[64];
                    snprintf(text, sizeof text, "%s", a->line1.c_str());
                    window_goto(w, 2, 2);
                    InputField f{text, 63, 56, nullptr, 0, w};
                    // Enter alone takes over the typed text; another key leaves the old one. The
                    // two switches set above stay changed in either case.
                    if (edit_input_line(&f) == KEY_ENTER) a->line1 = text;
                    if (r == 1) {
                        snprintf(text, sizeof text, "%s", a->line2.c_str());
                        window_text_at(w, 2, 2, "", 58, scheme_byte(SCHEME_EDITOR));
                        window_goto(w, 2, 2);
                        InputField g{text, 63, 56, nullptr, 0, w};
                        if (edit_input_line(&g) == KEY_ENTER) a->line2 = text;
                    }
                    window_close(w);
                }
            }
            return true;
        }
        case 12:
            none_accepted = !none_accepted;
            return true;
        case 13:
            choose_styles(a);
            return true;
        case 14:
            edit_account_rules(a);
            return true;
        default:
            return true;
        }
    }, [&]() {
        // Rebuilt for each round, so changes to styles or header lines made by the last item show
        // up at once.
        policy = policy_text(a);
        header.clear();
        char h[300];
        if (a->has_line1()) {
            if (a->has_line2())
                snprintf(h, sizeof h, "%s %s %s %s", cfg_message(MSG_HEADER_PATTERN), a->line1.c_str(),
                         cfg_message(MSG_HEADER_AND), a->line2.c_str());
            else
                snprintf(h, sizeof h, "%s %s", cfg_message(MSG_HEADER_NAME), a->line1.c_str());
            header = h;
        }
        // Types 1 and 4 give 0 whatever the switch says. The others give 2 with runs_last and 1
        // without it.
        int32_t mode = type == 1 || type == 4 ? 0 : a->runs_last() ? 2 : 1;
        return ScreenVars{sv_int(g_config.editing_level() != 3), sv_text(name, sizeof name), sv_text(user, sizeof user),
                          sv_text(domain, sizeof domain), sv_int((int32_t)type), sv_int((int32_t)a->group_sender()),
                          sv_int((int32_t)a->polled()), sv_int(none_accepted), sv_string(&policy),
                          sv_int((int32_t)a->runs_last()), sv_int(mode), sv_int((int32_t)a->has_line1()),
                          sv_string(&header), sv_int((int32_t)a->address_style())};
    });
    a->set_name(name);
    a->set_from_user(user);
    a->set_domain(domain);
    // Brings the dependent fields into line before the header texts are cleared below. In the
    // other order, a runs_last account whose first line was off would lose its text.
    if (a->runs_last())
        a->set_has_line1(1);
    else
        a->set_address_style(0);
    if (!a->has_line1()) a->line1.clear(), a->line2.clear();
    if (!a->has_line2()) a->line2.clear();
    // A domain is required, and so is a user unless runs_last is set. The rejection comes before
    // the type block is written and before the masks are shifted for a new account.
    if ((!a->from_user()[0] && !a->runs_last()) || !a->domain()[0]) return 0;
    // The whole area is cleared first, so a shorter block leaves no bytes of the former type
    // behind. An 80-byte block is followed by 182 zeros.
    memset(a->bytes + TYPE_BLOCK_AT, 0, 402 - TYPE_BLOCK_AT);
    memcpy(a->bytes + TYPE_BLOCK_AT, blocks[type].data(), std::min<size_t>(type_block[type], 402 - TYPE_BLOCK_AT));
    // Clears the styles that the form offers. With transx_mail off the sixth has no row, so the
    // wider constant 0xC1 preserves its bit 6.
    if (none_accepted) a->set_policy(a->policy() & (g_config.transx_mail() ? 0x81u : 0xC1u));
    // A new account makes the later ones move up by one, and the masks must follow. The position
    // comes from pointer arithmetic, so the record has to lie inside the vector being edited.
    if (is_new && editing) {
        size_t index = (size_t)(a - editing->data());
        account_masks_insert((unsigned)index);
    }
    return 1;
}

int edit_email_accounts() {
    config_changed = 1;
    ConsoleWindow* w = open_window(6, 20, 10, 70, cfg_message(MSG_ACCOUNTS_TITLE));
    if (!w) return 0;
    window_close_box(w);
    window_set_region(w, 2, 2, 14, 60);
    help_context.topic = HELP_ACCOUNTS;
    // Edits a copy of the accounts, cut to the stated count; the copy replaces the original at the
    // end. Changes to masks, however, are written as they happen.
    std::vector<MailAccount> list(g_config.accounts.begin(),
                                  g_config.accounts.begin() + (long)std::min<size_t>(g_config.accounts.size(), g_config.account_count()));
    // The sorted order renumbers every mask first.
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // Sorts positions, not records, so order[i] is the old number of the account now at i, which
    // is the form remap_mask takes. With domains b and a the order is 1, 0, and a mask of 1
    // becomes 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return account_less(list[x], list[y]); });
    uint8_t map[32];
    bool moved = false;
    for (size_t i = 0; i < 32; i++) {
        // Places past the last account map to themselves, so stray bits there stay unchanged.
        map[i] = (uint8_t)(i < order.size() ? order[i] : i);
        moved = moved || map[i] != i;
    }
    // Skipped when the accounts are already in order, which avoids a needless pass over the nodes
    // and the gateway.
    if (moved) account_masks_remap(map);
    std::vector<MailAccount> sorted;
    for (size_t i : order) sorted.push_back(list[i]);
    list = std::move(sorted);
    // From here on account_at and account_total look at this list instead of g_config. It is reset
    // before the list is moved away, so the pointer does not outlive its use.
    editing = &list;
    RecordListCallbacks<MailAccount> cb;
    cb.format = account_list_line;
    cb.edit = edit_account;
    // Once the deletion is agreed to, the masks are shifted right away in this callback, so
    // nothing after it may refuse the deletion. The index is the account's number, and hence its
    // bit.
    cb.confirm_delete = [](int index, const MailAccount* a) {
        if (!account_confirm_delete(index, a)) return 0;
        // The masks follow once the record has gone: done by the list's removal below.
        account_masks_remove((unsigned)index);
        return 1;
    };
    // The limit of 32 matches the bits of a mask. The returned count excludes the spare, which the
    // resize then cuts off.
    int n = edit_record_list(w, &list, (int)list.size(), 32, RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM, cb);
    list.resize((size_t)n);
    editing = nullptr;
    g_config.accounts = std::move(list);
    g_config.set_account_count((uint32_t)n);
    window_close(w);
    return 0;
}

// --- Match rules and rule lists ---

std::string match_rule_line(const MatchRule* r) {
    if (!r) return "";
    // Field 3 takes its name from the rule itself; the others use messages 93 to 95.
    std::string field = r->field() == 3 ? r->header_name() : cfg_message(MSG_RULE_FIELD + r->field());
    bool always = false;
    std::string compare;
    unsigned c = r->comparison();
    if (c == 3) {
        // Comparison 3 needs no pattern, so the pattern and the space before it are left out of
        // the line.
        compare = cfg_message(MSG_ALWAYS + r->negate());
        always = true;
    } else {
        // The texts come in pairs, plain and negated: comparison 1 with negate 1 gives 96 + 2 + 1
        // = 99. Values above 1 are held to the second pair.
        compare = cfg_message(MSG_RULE_COMPARE + 2 * (c > 1 ? 1 : c) + r->negate());
    }
    // 0 and 1 join the rule to the next one. Other values end the chain and show nothing.
    const char* chain = r->chaining() == 0 ? cfg_message(MSG_CHAIN_AND) : r->chaining() == 1 ? cfg_message(MSG_CHAIN_OR) : "";
    char line[300];
    snprintf(line, sizeof line, "%s %s%s%s %s", field.c_str(), compare.c_str(), always ? "" : " ",
             always ? "" : r->pattern(), chain);
    return line;
}

// When the rule that ends the chain goes, the one before it takes over the end mark. This must run
// while the rule is still in the vector, because index has to address it. The first rule has none
// before it, so nothing is passed on.
void match_rules_after_delete(std::vector<MatchRule>* rules, int index) {
    if (index > 0 && (size_t)index < rules->size() && (*rules)[(size_t)index].chaining() == 2)
        (*rules)[(size_t)index - 1].set_chaining(2);
}

int match_rule_confirm_delete(int, const MatchRule*) {
    return 1;
}

// Asks in turn for field, comparison, pattern and chaining, and builds the rule only after the
// last answer. Cancelling at a step leaves the old rule untouched and returns 1 if there was one,
// or 0 for a fresh record.
int edit_match_rule(ConsoleWindow* w, int row, MatchRule* rule) {
    help_context.topic = HELP_RULE;
    bool existed = rule->flags() != 0 || rule->text()[0];
    MatchRule r = *rule;
    auto cancel = [&]() { return existed ? 1 : 0; };
    const char* fields[4] = {cfg_message(93), cfg_message(94), cfg_message(95), cfg_message(MSG_NAMED_HEADER)};
    int f = pick_list(fields, 4, w->top + row, w->left + 2, 0, 0, (int)r.field());
    if (f <= 0) return cancel();
    char name[64] = "";
    if (f == 4) {
        snprintf(name, sizeof name, "%s", rule->header_name());
        if (list_row_input(w, row, name, 40, 30) != KEY_ENTER || !name[0]) return cancel();
    }
    const char* compares[6] = {cfg_message(96), cfg_message(97), cfg_message(98), cfg_message(99), cfg_message(245),
                               cfg_message(246)};
    // Turns comparison and negate into a row from 0, the inverse of the decoding below. Comparison
    // 1 negated is row 3; picked, it comes back as 4, and 3 / 2 = 1 with remainder 1 restores
    // both. Rows 4 and 5 are comparison 3.
    int initial = r.comparison() == 3 ? 4 + (int)r.negate() : 2 * (int)std::min(1u, r.comparison()) + (int)r.negate();
    int c = pick_list(compares, 6, w->top + row, w->left + 10, 0, 0, initial);
    if (c <= 0) return cancel();
    unsigned comparison = c >= 5 ? 3 : (unsigned)(c - 1) / 2, negate = (unsigned)(c - 1) % 2;
    char pattern[51] = "";
    if (comparison != 3) {
        snprintf(pattern, sizeof pattern, "%s", rule->pattern());
        // A header name and its separator share 50 characters with the pattern. A name of 9 leaves
        // 40, and one less than that, 39, is passed on as the limit.
        int most = 50 - (f == 4 ? (int)strlen(name) + 1 : 0);
        if (most < 1) return cancel();
        if (list_row_input(w, row, pattern, most - 1, std::min(most, 40)) != KEY_ENTER || !pattern[0]) return cancel();
        // The pattern is put into lower case, while the header name keeps the case in which it was
        // typed.
        lower_all(pattern);
    }
    const char* chains[3] = {cfg_message(MSG_CHAIN_AND), cfg_message(MSG_CHAIN_OR), cfg_message(MSG_CHAIN_LAST)};
    int ch = pick_list(chains, 3, w->top + row, w->left + 20, 0, 0, (int)r.chaining());
    if (ch <= 0) return cancel();
    // Packs field into bits 0 and 1, negate into bit 2, comparison into bits 3 and 4, and chaining
    // into bits 5 and 6. Field 2, negated, comparison 0 and chaining 2 give 2 + 4 + 64 = 70.
    uint8_t flags = (uint8_t)((f - 1) | negate << 2 | comparison << 3 | (unsigned)(ch - 1) << 5);
    *rule = f == 4 ? make_match_rule(flags, name, pattern) : make_match_rule(flags, pattern);
    // 1 stands for a rule that ends the chain, 2 for one that is joined to a following rule.
    return rule->chaining() == 2 ? 1 : 2;
}

// Shows the kind and the first rule. A line over 46 characters is cut to 43 plus three dots, which
// makes 46 again. A shorter one gets dots only if its first rule is chained to another.
std::string rule_list_line(const RuleList* list) {
    if (!list) return "";
    std::string line = std::string(cfg_message(MSG_LIST_KIND + list->kind())) + " " + cfg_message(MSG_RULES_OF) + " ";
    if (!list->rules.empty()) line += match_rule_line(&list->rules[0]);
    if (line.size() > 46) {
        line.resize(43);
        line += "...";
    } else if (!list->rules.empty() && list->rules[0].chaining() != 2) {
        line += " ...";
    }
    return line;
}

// The rule lists of an account or of the gateway, sorted by kind, first field and first text.
void edit_rule_lists_window(std::vector<RuleList>* lists, const char* title) {
    ConsoleWindow* w = open_window(5, 15, 20, 70, title);
    if (!w) return;
    window_set_region(w, 2, 2, 10, 49);
    RecordListCallbacks<RuleList> cb;
    cb.format = rule_list_line;
    cb.edit = edit_rule_list;
    cb.confirm_delete = [](int, const RuleList*) { return 1; };
    // A list without rules counts as field 0 with an empty text. That keeps the comparison defined
    // for empty lists and the order consistent.
    cb.less = [](const RuleList& x, const RuleList& y) {
        if (x.kind() != y.kind()) return x.kind() < y.kind();
        unsigned fx = x.rules.empty() ? 0 : x.rules[0].field(), fy = y.rules.empty() ? 0 : y.rules[0].field();
        if (fx != fy) return fx < fy;
        const char* tx = x.rules.empty() ? "" : x.rules[0].text();
        const char* ty = y.rules.empty() ? "" : y.rules[0].text();
        return strcasecmp(tx, ty) < 0;
    };
    cb.copy = [](RuleList*, const RuleList*) {};
    int n = edit_record_list(w, lists, (int)lists->size(), 255,
                             RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM | RECLIST_SORT | RECLIST_COPY, cb);
    lists->resize((size_t)n);
    window_close(w);
}

// A list of match rules (a rule list's own, or a gateway template's), at most max rules.
void edit_match_rules_window(std::vector<MatchRule>* rules, int max) {
    ConsoleWindow* w = open_window(7, 17, 5, 68, nullptr);
    if (!w) return;
    window_set_region(w, 2, 2, 10, 61);
    RecordListCallbacks<MatchRule> cb;
    cb.format = [](const MatchRule* r) { return r ? match_rule_line(r) : std::string(); };
    cb.edit = edit_match_rule;
    // Called while the rule is still in place, as match_rules_after_delete requires.
    cb.confirm_delete = [rules](int index, const MatchRule*) {
        match_rules_after_delete(rules, index);
        return 1;
    };
    uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM;
    // An empty list opens straight into entering the first rule.
    if (rules->empty()) flags |= RECLIST_START_INSERT;
    int n = edit_record_list(w, rules, (int)rules->size(), max, flags, cb);
    rules->resize((size_t)n);
    window_close(w);
}

int edit_rule_list(ConsoleWindow*, int, RuleList* list) {
    char text[81];
    snprintf(text, sizeof text, "%s", list->line.c_str());
    // Called by the form for each rule line it draws. Record and output buffer arrive as plain
    // words, and the buffer must have room for 256 bytes.
    auto line = sv_call([](ScreenWord rule, ScreenWord out, ScreenWord) {
        std::string s = match_rule_line(reinterpret_cast<const MatchRule*>(rule));
        snprintf(reinterpret_cast<char*>(out), 256, "%s", s.c_str());
        return (ScreenWord)0;
    });
    run_form(77, [&](int item) {
        switch (item) {
        case 0:
            return false;
        case 1:
            // Steps through the three kinds 0, 1 and 2, and back to 0.
            list->set_kind((list->kind() + 1) % 3);
            return true;
        case 3:
            list->set_list_options(list->list_options() ^ 1);
            return true;
        case 4:
            edit_match_rules_window(&list->rules, (int)RULE_LIST_MAX_RULES);
            // The stated count has to follow the vector after each visit to the rules window.
            list->set_stated_count((uint32_t)list->rules.size());
            return true;
        default:
            return true;
        }
    }, [&]() {
        // The address and number of the rules are fetched anew in each round, because editing them
        // can move the vector's storage.
        return ScreenVars{sv_int((int32_t)list->kind()), sv_text(text, sizeof text), sv_int(list->list_options() & 1),
                          sv_records(list->rules.data(), sizeof(MatchRule), list->rules.size()), line,
                          sv_int((int32_t)sizeof(MatchRule)), sv_int((int32_t)list->rules.size())};
    });
    // The text is stored however the form ended, and the record is always kept.
    list->line = text;
    return 1;
}

// --- Transfer options ---

int edit_transfer_options() {
    config_changed = 1;
    // The form writes numbers through pointers, so these are edited in locals and set back after
    // the loop. The switches go straight into g_config. Neither is undone on leaving the form.
    uint8_t wait = g_config.flag_wait_minutes(), stale = g_config.stale_flag_hours();
    uint16_t limit = g_config.fetch_size_limit_kb();
    run_form(24, [&](int item) {
        switch (item) {
        case 0:
            return false;
        case 1:
            g_config.set_ftp_passive(!g_config.ftp_passive());
            return true;
        case 4:
            g_config.set_resume_fetches(!g_config.resume_fetches());
            return true;
        case 5:
            g_config.set_keep_fetched_sources(!g_config.keep_fetched_sources());
            return true;
        default:
            return true;
        }
    }, [&]() {
        return ScreenVars{sv_int((int32_t)g_config.ftp_passive()), sv_byte(&wait), sv_byte(&stale),
                          sv_int((int32_t)g_config.resume_fetches()), sv_int((int32_t)g_config.keep_fetched_sources()),
                          sv_u16(&limit)};
    });
    g_config.set_flag_wait_minutes(wait);
    g_config.set_stale_flag_hours(stale);
    g_config.set_fetch_size_limit_kb(limit);
    return 0;
}
