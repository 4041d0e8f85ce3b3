// The forms of a node: options, security, statistics, the four transport methods of either direction,
// the time windows and the FTP script lines.
#include "tavcfg/accounts.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/nodes.h"
#include "tavcfg/reclist.h"
#include "tavcfg/rowedit.h"
#include "tavcfg/screen.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/node_transport.h"
#include "core/console/widgets.h"
#include "core/os/os.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// Edits the parts of one node's record through numbered screens. An editor hands its values to
// run_form through a vars function and gets back the number of the item that ended a run; item 0
// is the attempt to leave, which a check may refuse. Texts and numbers are mostly edited in local
// copies and stored on leaving or after the form, while many flags and the time windows change in
// the record at once. What was entered is therefore partly in the record before the form is left.
// The mail and FTP editors also keep rule or script lists beside the record's bytes, and their
// stored counts must match those lists.
enum : uint32_t {
    MSG_LEAVE_ANYWAY = 77,
    MSG_OPTIONS_TEXT = 82,
    MSG_RESET_STATS = 83,
    MSG_KEY_SHORT = 85,
    MSG_NO_DOMAIN = 86,
    MSG_PUT_IN_POLL = 87,
    MSG_NO_LAST_RULE = 88,
    MSG_LAST_RULE_SET = 89,
    MSG_NO_RULES = 90,
    MSG_NO_RULES_2 = 91,
    MSG_NO_ACCOUNTS = 92,
    MSG_NO_DIRECTORY_POLL = 101,
    MSG_NO_DIRECTORY_SEND = 102,
    MSG_ENCODING_0 = 103,
    MSG_TYPE7_FIDS = 104,
    MSG_NO_ADDRESS = 105,
    MSG_TRANS_45000 = 106,
    MSG_ALLFIX_16000 = 107,
    MSG_TRANS_SIZE = 108,
    MSG_ALLFIX_SIZE = 109,
    MSG_NO_POLL_ACCOUNT = 275,
};
const uint16_t HELP_SCRIPT = 47;

// Any result but 1 counts as no, so the callers put the step that needs consent behind a true
// result.
bool yes(uint32_t question) {
    return ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(question)) == 1;
}

// The edit fields' work area of the form on the screen (a field that returns leaves its text here).
char form_area[1100];

// Runs screen n until Esc; act gets each item that ended a run and returns false to stop.
template <class F> void run_form(int n, const ScreenVars& vars_in, F act, std::function<ScreenVars()> vars_of = nullptr) {
    // One descriptor serves the whole loop, so the window stays open from one run to the next.
    ScreenDescriptor d;
    d.work_area = form_area;
    d.work_size = sizeof form_area;
    for (;;) {
        // Values passed by sv_int are snapshots. Asking vars_of before each run lets the screen
        // show what act has just changed.
        int item = screen_run(n, &d, vars_of ? vars_of() : vars_in);
        // A negative result ends the form without calling act, so the checks and storing under
        // item 0 do not run; whatever the caller does after run_form still does.
        if (item < 0) break;
        if (!act(item)) break;
    }
    if (d.window) window_close(d.window);
    // The descriptor must not keep a closed window when screen_free gets it.
    d.window = nullptr;
    screen_free(&d);
}

// Esc (item 0) leaves unless the leave check says stay.
bool toggle(uint8_t* byte, int bit) {
    *byte ^= (uint8_t)(1u << bit);
    return true;
}

int32_t bit_of(uint8_t byte, int bit) {
    return (byte >> bit) & 1;
}

auto no_check = sv_call([](ScreenWord text, ScreenWord, ScreenWord) {
    return (ScreenWord)validate_file_path(reinterpret_cast<const char*>(text), 0);
});

} // namespace

// --- Time windows ---

std::string format_time_windows(size_t width, const uint8_t* map) {
    // The map is 96 bits in 12 bytes, one per quarter of an hour, lowest bit first. 8:30 is slot
    // 34, which is byte 4, bit 2.
    auto set = [&](int s) { return (map[s / 8] >> (s % 8)) & 1; };
    std::string out;
    bool any = false;
    for (int s = 0; s < 96; s++) any = any || set(s);
    // An empty map means no restriction and is shown as the whole day, the same text that 96 set
    // bits give.
    if (!any) {
        out = "0:00-24:00";
        if (out.size() > width) out.resize(width);
        return out;
    }
    for (int s = 0; s < 96;) {
        if (!set(s)) {
            s++;
            continue;
        }
        int start = s;
        while (s < 96 && set(s)) s++;
        // From slot 40, 10:00, the start hour has two digits, so one more character is needed.
        size_t need = start >= 40 ? 13 : 12;
        if (!out.empty()) out += ", ";
        // The first comparison guards the subtraction, which would wrap round in size_t if the
        // text were already longer than the width.
        if (width <= out.size() || width - out.size() <= need) {
            if (out.size() + 3 <= width) out += "...";
            break;
        }
        char run[32];
        // Slots 34 to 37 give start 34 and s 38, shown as "8:30-9:30". The end is the first slot
        // after the run, so a run up to the last slot ends at 24:00.
        snprintf(run, sizeof run, "%i:%02i-%i:%02i", start / 4, start % 4 * 15, s / 4, s % 4 * 15);
        out += run;
    }
    // A separator may have gone in just before the loop stopped; this keeps the promised width.
    if (out.size() > width) out.resize(width);
    return out;
}

// Works on marks and writes the map when Esc ends the list, so there is no way to drop changes
// here. If the window cannot be opened the map stays as it was.
void edit_time_windows(uint8_t* map) {
    ConsoleWindow* w = open_window(4, 20, 27, 46, nullptr);
    if (!w) return;
    window_set_region(w, 2, 2, 16, 19);
    std::vector<std::string> lines(96);
    std::vector<bool> marks(96);
    for (int s = 0; s < 96; s++) marks[(size_t)s] = (map[s / 8] >> (s % 8)) & 1;
    ListBoxState state{1, 0};
    for (;;) {
        // The pointers are collected anew in each pass because assigning to a string may move its
        // characters.
        std::vector<const char*> view;
        for (int s = 0; s < 96; s++) {
            char line[40];
            snprintf(line, sizeof line, "%c %i:%02i - %i:%02i", marks[(size_t)s] ? (char)0xFB : ' ', s / 4,
                     s % 4 * 15, (s + 1) / 4, (s + 1) % 4 * 15);
            lines[(size_t)s] = line;
            view.push_back(lines[(size_t)s].c_str());
        }
        KeyEvent key = list_box_select(w, LIST_ARRAY, 96, &state, nullptr, view.data());
        uint32_t code = key_code(key);
        if (code == KEY_ESC) break;
        if (code == KEY_ENTER || code == ' ') {
            // The selection counts from 1. A 0 would wrap to a huge number, which the range test
            // then ignores.
            size_t s = (size_t)state.selected - 1;
            if (s < 96) marks[s] = !marks[s];
        }
    }
    // The 12 bytes are cleared first, as the loop below just sets bits.
    memset(map, 0, 12);
    for (int s = 0; s < 96; s++)
        if (marks[(size_t)s]) map[s / 8] |= (uint8_t)(1u << (s % 8));
    window_close(w);
}

// --- Options ---

int pick_archiver(int list, int current) {
    // Returns the entry's number counted from 1, or 0 for none. Entries whose byte 84 is zero or
    // blank are left out of the choice.
    const CommandList& l = g_config.lists[list];
    unsigned count = g_config.list_count(list);
    // The count is cut to the slots that exist, so that entry(i) stays within the list.
    if (count > l.slots()) count = l.slots();
    auto usable = [&](unsigned i) {
        uint8_t mark = l.entry(i)[84];
        return mark != 0 && mark != ' ';
    };
    // A list of one entry is not shown: its entry is taken if usable, else 0.
    if (count < 2) return count == 1 && usable(0) ? 1 : 0;
    std::vector<std::string> names;
    std::vector<int> index;
    for (unsigned i = 0; i < count; i++)
        if (usable(i)) {
            // The name field is four characters and may fill them without a terminator, hence
            // strnlen.
            names.emplace_back(reinterpret_cast<const char*>(l.entry(i)) + 80, strnlen(reinterpret_cast<const char*>(l.entry(i)) + 80, 4));
            index.push_back((int)i + 1);
        }
    if (names.empty()) return 0;
    // Pointers are taken once names is complete; a growing vector could move the strings they
    // point to.
    std::vector<const char*> view;
    int initial = 0;
    for (size_t i = 0; i < names.size(); i++) {
        view.push_back(names[i].c_str());
        if (index[i] == current) initial = (int)i;
    }
    int r = pick_list(view.data(), (int)view.size(), 10, 40, 0, 0, initial);
    return r > 0 ? index[(size_t)r - 1] : 0;
}

void edit_node_options(NodeRecord* node) {
    // An absent packing part starts from a default record. It is marked loaded but not changed;
    // that comes when the form is accepted.
    if (!node->loaded(SUB_PACKING)) {
        node->packing = NodePackingRecord{};
        node->pages[SUB_PACKING].flags |= PAGE_LOADED;
    }
    char text[81];
    snprintf(text, sizeof text, "%s", node->packing.name_template());
    uint16_t number = node->packing.archive_counter();
    // The order here has to match choices and names and the last four screen values, since the
    // same index is used for them.
    static const int lists[4] = {CMD_LIST_B, CMD_LIST_C, CMD_LIST_PACK, CMD_LIST_D};
    uint8_t choices[4] = {node->packing.archiver_b(), node->packing.archiver_c(), node->packing.pack_command(),
                          node->packing.archiver_d()};
    // These live outside vars because the screen values hold their addresses, not copies.
    std::string names[4];
    auto vars = [&]() {
        for (int i = 0; i < 4; i++) {
            names[i].clear();
            const CommandList& l = g_config.lists[lists[i]];
            // A stored number beyond the list's slots shows an empty name, and the test keeps the
            // access below within bounds.
            if (choices[i] && choices[i] <= l.slots()) {
                ArchiverEntry e{const_cast<uint8_t*>(l.entry(choices[i] - 1u))};
                names[i].assign(e.name(), strnlen(e.name(), ArchiverEntry::name_size));
            }
        }
        // The fourth value tells the screen whether the template contains '#'; without one the
        // counter has no place in the name and is zeroed on leaving.
        return ScreenVars{sv_int((int)node->unpack_received()), sv_int((int)node->has_packing()), sv_text(text, sizeof text),
                          sv_int(strchr(text, '#') != nullptr), sv_u16(&number), sv_string(&names[0]),
                          sv_string(&names[1]), sv_string(&names[2]), sv_string(&names[3])};
    };
    run_form(15, {}, [&](int item) {
        switch (item) {
        case 0:
            if (!strchr(text, '#')) number = 0;
            // With packing switched off, everything entered about it is dropped and the page state
            // reset, so the changed flag is not set.
            if (!node->has_packing()) {
                node->packing = NodePackingRecord{};
                node->pages[SUB_PACKING] = NodePage{};
                return false;
            }
            // Packing needs a name template: the form stays until there is one or packing is
            // switched off.
            if (!text[0]) {
                message_box_wait_key("%s", cfg_message(MSG_OPTIONS_TEXT));
                return true;
            }
            node->packing.set_name_template(text);
            node->packing.set_archive_counter(number);
            node->packing.set_archiver_b(choices[0]);
            node->packing.set_archiver_c(choices[1]);
            node->packing.set_pack_command(choices[2]);
            node->packing.set_archiver_d(choices[3]);
            node->pages[SUB_PACKING].flags |= PAGE_LOADED | PAGE_CHANGED;
            return false;
        case 1:
            // Goes straight into the node, unlike the template, counter and archiver choices,
            // which wait for item 0.
            node->set_unpack_received(!node->unpack_received());
            return true;
        case 2:
            node->set_has_packing(!node->has_packing());
            return true;
        case 5:
            // One item asks for the four archivers in turn; leaving one of the lists stores 0 for
            // it, even if a choice was there before.
            for (int i = 0; i < 4; i++) choices[i] = (uint8_t)pick_archiver(lists[i], choices[i]);
            return true;
        default:
            return true;
        }
    }, vars);
}

// --- Security ---

int node_security_key(NodeRecord* node, const char* key) {
    // Returns 0 when the key was taken or cleared and 1 when it was refused, in which case the old
    // key stays.
    std::string& current = node->passwords.texts[NODE_PASSWORD_SESSION_KEY];
    if (!key[0]) {
        // Bit 0 of the flags is not touched here; edit_node_security clears it on leaving if the
        // key text is empty.
        current.clear();
        return 0;
    }
    if (strlen(key) < 8) {
        message_box_wait_key("%s", cfg_message(MSG_KEY_SHORT));
        return 1;
    }
    current = key;
    // A new key also switches its use on, so the flag need not be set separately.
    node->passwords.flags |= 1;
    return 0;
}

void edit_node_security(NodeRecord* node) {
    if (!node->loaded(SUB_PASSWORD)) {
        node->passwords = NodePasswordBlock{};
        node->pages[SUB_PASSWORD].flags |= PAGE_LOADED;
    }
    unsigned send = node->send_kind(), poll = node->poll_kind();
    // Receipts need a method in both directions, neither of them binkp. Otherwise both settings
    // are cleared here, before the form first shows them.
    if (!(send && poll && send != NODE_KIND_BINKP && poll != NODE_KIND_BINKP)) {
        node->set_tracks_receipts(0);
        node->set_receipt_mode(0);
    }
    NodePasswordBlock& pw = node->passwords;
    char key[256];
    snprintf(key, sizeof key, "%s", pw.texts[1].c_str());
    int32_t kind = 0;
    // The screen edits these two copies; act stores them into the node before it looks at the
    // item.
    uint8_t retry = node->partial_retry_hours(), hours = node->receipt_hours();
    auto vars = [&]() {
        // Bit 0 alone shows 1, bits 0 and 1 show 2. Without bit 0 the result is 0 whatever bit 1
        // says.
        kind = (pw.flags & 1) ? ((pw.flags & 2) ? 2 : 1) : 0;
        return ScreenVars{sv_string(&pw.texts[0]),
                          sv_text(key, sizeof key),
                          sv_int(kind),
                          sv_string(&pw.texts[2]),
                          sv_string(&pw.texts[3]),
                          sv_int((int32_t)node->accepts_status()),
                          sv_int((int32_t)node->accepts_help()),
                          sv_int((int32_t)node->is_protected()),
                          sv_int(g_config.editing_level() == 0),
                          sv_int((int32_t)node->receipt_mode()),
                          sv_byte(&retry),
                          sv_int((int32_t)node->tracks_receipts()),
                          sv_byte(&hours),
                          sv_int((int32_t)node->resend_on_timeout()),
                          sv_int(show_secrets)};
    };
    run_form(16, {}, [&](int item) {
        // Done for every item that comes back, so a number typed before the item was chosen is not
        // lost.
        node->set_partial_retry_hours(retry);
        node->set_receipt_hours(hours);
        switch (item) {
        case 0:
            // The resend choice and the hours have no meaning without tracking and are cleared, so
            // that stale values are not kept.
            if (!node->tracks_receipts()) {
                node->set_resend_on_timeout(0);
                node->set_receipt_hours(0);
            }
            if (node->receipt_mode() == 0) node->set_partial_retry_hours(0);
            // An empty key cannot be in use, so its bit goes before the test for an empty block.
            if (pw.texts[1].empty()) pw.flags &= (uint8_t)~1;
            // With no flags and four empty texts there is nothing to store, and the page goes back
            // to its initial state. A remaining bit 1 is enough to keep the block.
            if (pw.flags == 0 && std::all_of(std::begin(pw.texts), std::end(pw.texts), [](const std::string& t) { return t.empty(); })) {
                pw = NodePasswordBlock{};
                node->pages[SUB_PASSWORD] = NodePage{};
            } else {
                node->pages[SUB_PASSWORD].flags |= PAGE_LOADED | PAGE_CHANGED;
            }
            return false;
        case 2:
            // The field leaves its text in form_area. The shown copy is renewed after a key was
            // accepted; a refused one leaves the stored key as it was.
            if (node_security_key(node, form_area) == 0) snprintf(key, sizeof key, "%s", pw.texts[1].c_str());
            return true;
        case 3:
            // Switches between the kinds 1 and 2; the shown value stays 0 while bit 0 is off.
            pw.flags ^= 2;
            return true;
        case 6:
            node->set_accepts_status(!node->accepts_status());
            return true;
        case 7:
            node->set_accepts_help(!node->accepts_help());
            return true;
        case 8:
            node->set_is_protected(!node->is_protected());
            return true;
        case 9:
            // Without a polling method, or with binkp, the item does nothing.
            if (!poll || poll == NODE_KIND_BINKP) return true;
            if (g_config.editing_level() == 0) {
                // At editing level 0 the mode steps through 0, 1, 2 and the related fields are
                // left to the user. At other levels the item is an on/off switch that sets them as
                // a group.
                node->set_receipt_mode((node->receipt_mode() + 1) % 3);
            } else if (node->receipt_mode()) {
                node->set_receipt_mode(0);
                node->set_resend_on_timeout(0);
                node->set_tracks_receipts(0);
                retry = hours = 0;
            } else {
                // Switching on sets a retry of 32 hours, tracking, resending and 96 receipt hours
                // together.
                node->set_receipt_mode(1);
                retry = 32;
                node->set_resend_on_timeout(1);
                node->set_tracks_receipts(1);
                hours = 96;
            }
            // The copies may have changed since they were stored at the top of this function, so
            // they are stored again.
            node->set_partial_retry_hours(retry);
            node->set_receipt_hours(hours);
            return true;
        case 11:
            // Tracking depends on the sending method, so the item is ignored without one or with
            // binkp.
            if (send && send != NODE_KIND_BINKP) node->set_tracks_receipts(!node->tracks_receipts());
            return true;
        case 13:
            node->set_resend_on_timeout(!node->resend_on_timeout());
            return true;
        default:
            return true;
        }
    }, vars);
}

// --- Statistics ---

void reset_node_statistics(TransferStats* stats) {
    // The counters restart and the creation time becomes now; the times of the last transfers are
    // kept.
    stats->set_received_files(0);
    stats->set_received_volume(0);
    stats->set_sent_files(0);
    stats->set_sent_volume(0);
    stats->set_created((uint32_t)clock_now());
}

void edit_node_statistics(TransferStats* stats) {
    std::string times[3];
    auto vars = [&]() {
        uint32_t t[3] = {stats->last_received(), stats->last_sent(), stats->created()};
        for (int i = 0; i < 3; i++) {
            times[i].clear();
            // A zero time has not been set. Its text stays empty, and the number beside it tells
            // the screen not to treat it as a date.
            if (!t[i]) continue;
            time_t when = (time_t)t[i];
            struct tm tm;
            localtime_r(&when, &tm);
            char text[81];
            strftime(text, sizeof text, "%b %d %Y, %I:%M %p", &tm);
            times[i] = text;
        }
        // The volumes are shown divided by 32: a stored 3200 appears as 100.
        return ScreenVars{sv_int(t[0] != 0), sv_string(&times[0]), sv_int(t[1] != 0), sv_string(&times[1]),
                          sv_int(t[2] != 0), sv_string(&times[2]), sv_long((int32_t)stats->received_files()),
                          sv_long((int32_t)(stats->received_volume() >> 5)), sv_long((int32_t)stats->sent_files()),
                          sv_long((int32_t)(stats->sent_volume() >> 5))};
    };
    // Whatever item comes back other than 0 asks for the reset, which takes effect at once in the
    // caller's statistics.
    run_form(60, {}, [&](int item) {
        if (item == 0) return false;
        if (yes(MSG_RESET_STATS)) reset_node_statistics(stats);
        return true;
    }, vars);
}

// --- Directory link ---

namespace {

// Serves both directions with one screen; poll selects the view of the record and the message for
// a missing directory.
void edit_dirlink(NodeTransportRecord* r, bool poll) {
    char dir[80], busy[80], own[80];
    // Points into the record's own bytes, so toggles take effect immediately while the three texts
    // wait until the form ends. The record's bytes must not be resized in between.
    uint8_t* flags;
    if (poll) {
        NodeDirLinkPoll v = *r->dirlink_poll();
        snprintf(dir, sizeof dir, "%s", v.directory());
        snprintf(busy, sizeof busy, "%s", v.busy_flag());
        snprintf(own, sizeof own, "%s", v.own_flag());
        flags = v.bytes + v.link_flags_at;
    } else {
        NodeDirLinkSend v = *r->dirlink_send();
        snprintf(dir, sizeof dir, "%s", v.directory());
        snprintf(busy, sizeof busy, "%s", v.busy_flag());
        snprintf(own, sizeof own, "%s", v.own_flag());
        flags = v.bytes + v.link_flags_at;
    }
    auto vars = [&]() {
        return ScreenVars{sv_text(dir, sizeof dir), sv_int(bit_of(*flags, 0)), sv_text(busy, sizeof busy),
                          sv_int(bit_of(*flags, 1)), sv_int(bit_of(*flags, 2)), sv_text(own, sizeof own), no_check};
    };
    run_form(21, {}, [&](int item) {
        switch (item) {
        case 0:
            if (!dir[0]) {
                message_box_wait_key("%s", cfg_message(poll ? MSG_NO_DIRECTORY_POLL : MSG_NO_DIRECTORY_SEND));
                // An empty directory is allowed, but only after a confirmation.
                if (!yes(MSG_LEAVE_ANYWAY)) return true;
            }
            return false;
        case 2:
            return toggle(flags, 0);
        case 4:
            return toggle(flags, 1);
        case 5:
            return toggle(flags, 2);
        default:
            return true;
        }
    }, vars);
    // Runs however the form ended. Texts longer than their fields are cut.
    if (poll) {
        NodeDirLinkPoll v = *r->dirlink_poll();
        cfg_set_text_cut(v.directory_buffer(), v.directory_size, dir);
        cfg_set_text_cut(v.busy_flag_buffer(), v.busy_flag_size, busy);
        cfg_set_text_cut(v.own_flag_buffer(), v.own_flag_size, own);
    } else {
        NodeDirLinkSend v = *r->dirlink_send();
        cfg_set_text_cut(v.directory_buffer(), v.directory_size, dir);
        cfg_set_text_cut(v.busy_flag_buffer(), v.busy_flag_size, busy);
        cfg_set_text_cut(v.own_flag_buffer(), v.own_flag_size, own);
    }
}

} // namespace

void edit_dirlink_poll_settings(NodeTransportRecord* record) {
    edit_dirlink(record, true);
}
void edit_dirlink_send_settings(NodeTransportRecord* record) {
    edit_dirlink(record, false);
}

// --- E-mail ---

uint32_t mail_part_size_rule(unsigned style, uint32_t size, bool leaving) {
    // The lower limit depends on the style: 50 becomes 100 for styles 0 and 2, and 5000 becomes
    // 8192 for styles 1, 3 and 4. Zero is left alone here.
    if (size && (style == 0 || style == 2) && size < 100) size = 100;
    if (size && (style == 1 || style == 3 || style == 4) && size < 8192) size = 8192;
    // The upper limit is enforced on leaving, where 0 is not accepted either; while editing, the
    // user may still change the style, so the size is not yet cut.
    if (leaving && style == MAIL_PROTOCOL_ALLFIX && (size == 0 || size > 16000)) {
        message_box_wait_key("%s", cfg_message(MSG_ALLFIX_SIZE));
        message_box_wait_key("%s", cfg_message(MSG_ALLFIX_16000));
        size = 16000;
    }
    if (leaving && style == MAIL_PROTOCOL_TRANSX && (size == 0 || size > 45000)) {
        message_box_wait_key("%s", cfg_message(MSG_TRANS_SIZE));
        message_box_wait_key("%s", cfg_message(MSG_TRANS_45000));
        size = 45000;
    }
    return size;
}

void mail_poll_from_send(NodeTransportRecord* poll, const NodeTransportRecord* send, bool lower) {
    // Works on a copy extended with zeros to the full size, so that a shorter send record is not
    // read past its end.
    std::vector<uint8_t> sb = send->bytes;
    sb.resize(NodeMailSettings::size, 0);
    NodeMailSettings s{sb.data()};
    // The bytes get their full size before the view is taken, since the view points into them.
    poll->bytes.assign(NodeMailPollSettings::size, 0);
    NodeMailPollSettings p = *poll->mail_poll();
    char pattern[50];
    snprintf(pattern, sizeof pattern, "%s", s.address());
    if (lower)
        for (char* c = pattern; *c; c++) *c = (char)tolower((unsigned char)*c);
    // From (0), substring (comparison 2), the last rule (chaining 2).
    poll->rules = {make_match_rule((uint8_t)(2 << 3 | 2 << 5), pattern)};
    // The sending accounts are taken over for polling just when the first of them is polled.
    // Otherwise the mask stays 0 and edit_mail_poll_settings picks the first polled account when
    // it opens.
    if (MailAccount* a = s.account_mask() ? first_account_of_mask(s.account_mask()) : nullptr)
        if (a->polled()) p.set_account_mask(s.account_mask());
    // 0x01 opens as mode 1 in the polling form; 0x0E sets bits 1 to 3 and opens as mode 2.
    p.set_options(s.style() == MAIL_PROTOCOL_TRANSX ? 0x01 : 0x0E);
    p.set_rule_count((uint32_t)poll->rules.size());
}

void edit_mail_send_settings(NodeTransportRecord* r) {
    if (g_config.accounts.empty() || g_config.account_count() == 0) {
        message_box_wait_key("%s", cfg_message(MSG_NO_ACCOUNTS));
        return;
    }
    NodeMailSettings m = *r->mail_send();
    if (m.account_mask() == 0) {
        // The account mask has 32 bits, so later accounts cannot be reached. The first that can
        // send is the default.
        for (size_t i = 0; i < g_config.accounts.size() && i < 32; i++)
            if (g_config.accounts[i].group_sender()) {
                m.set_account_mask(1u << i);
                break;
            }
        if (m.account_mask() == 0) {
            message_box_wait_key("You have no email addresses to send mail with.  Go to email setup.");
            return;
        }
    }
    // A result of 0 keeps the mask found so far.
    if (uint32_t c = choose_accounts(0, 1, m.account_mask(), CHOOSE_SINGLE | CHOOSE_NO_DIALOG | CHOOSE_WITH_USER))
        m.set_account_mask(c);
    int32_t style = (int32_t)m.style();
    // Encoding 4 exists in this form alone: it stands for the stored encoding 3 together with the
    // wide alphabet flag, and is split up again at the end.
    int32_t encoding = m.wide_alphabet() ? 4 : (int32_t)m.encoding();
    // Brings the encoding in line with the style. Style 0 turns 3 into 4, style 1 allows 0, 1 and
    // 4, styles 2 and 3 force 1 and style 4 forces 3.
    auto fit_encoding = [&]() {
        if (style == 0 && encoding == 3) encoding = 4;
        if (style == 1 && encoding != 0 && encoding != 1 && encoding != 4) encoding = 1;
        if (style == 2 || style == 3) encoding = 1;
        if (style == 4) encoding = 3;
    };
    fit_encoding();
    // Transport types 2 and 3 limit the choices. The first account of the mask decides; with none
    // there is no limit.
    auto restricted = [&]() {
        MailAccount* a = first_account_of_mask(m.account_mask());
        unsigned t = a ? a->transport_type() : 0;
        return t == 2 || t == 3;
    };
    int32_t part = (int32_t)m.part_limit();
    // On a restricted transport encoding 0 becomes 1, and style 2, or style 0 with a part limit,
    // becomes style 1.
    auto restrict_now = [&]() {
        if (!restricted()) return;
        if (encoding == 0) encoding = 1;
        if (style == 2) style = 1;
        if (style == 0 && part) style = 1;
    };
    restrict_now();
    char address[100], tag[50];
    snprintf(address, sizeof address, "%s", m.address());
    snprintf(tag, sizeof tag, "%s", m.subject_tag());
    std::string accounts;
    auto vars = [&]() {
        accounts = account_mask_text(49, m.account_mask());
        return ScreenVars{sv_string(&accounts), sv_int(style), sv_int(encoding), sv_text(address, sizeof address),
                          sv_text(tag, sizeof tag), sv_long_ref(&part), sv_int(show_secrets),
                          sv_int(!(restricted() && style == 0))};
    };
    run_form(22, {}, [&](int item) {
        switch (item) {
        case 0: {
            // Corrected before the checks below, so the new size shows even if one of them keeps
            // the form open.
            part = (int32_t)mail_part_size_rule((unsigned)style, (uint32_t)part, true);
            // Unlike the missing directory or domain in the other forms, a missing address cannot
            // be confirmed away.
            if (!address[0]) {
                message_box_wait_key("%s", cfg_message(MSG_NO_ADDRESS));
                return true;
            }
            MailAccount* a = first_account_of_mask(m.account_mask());
            if (a && a->transport_type() == 7 && style == 2) {
                message_box_wait_key("%s", cfg_message(MSG_TYPE7_FIDS));
                return true;
            }
            return false;
        }
        case 1:
            if (uint32_t c = choose_accounts(0, 1, m.account_mask(), CHOOSE_SINGLE | CHOOSE_WITH_USER))
                m.set_account_mask(c);
            // The new account may be more limited than the old one, so the present style and
            // encoding are checked again.
            restrict_now();
            return true;
        case 2: {
            int modulo = g_config.transx_mail() ? 5 : 4;
            // Skips the styles that the transport forbids; the count bounds the search. Restricted
            // with a part limit and modulo 4, style 1 goes past 2 to 3, and 3 goes past 0 to 1.
            for (int i = 0; i < modulo; i++) {
                style = (style + 1) % modulo;
                if (restricted() && (style == 2 || (style == 0 && part))) continue;
                break;
            }
            fit_encoding();
            return true;
        }
        case 3:
            for (int i = 0; i < 5; i++) {
                // With style 1, encoding 1 goes past 2 and 3 to 4. On a restricted transport 4
                // goes past 0 to 1.
                encoding = (encoding + 1) % 5;
                if (style == 1 && (encoding == 2 || encoding == 3)) continue;
                if (restricted() && encoding == 0) continue;
                break;
            }
            // Encoding 0 needs consent, which is kept as a bit in the record, so the question is
            // not repeated once answered with yes. A no selects 4 instead.
            if (encoding == 0 && !(r->bytes[1] & 0x08)) {
                if (yes(MSG_ENCODING_0))
                    r->bytes[1] |= 0x08;
                else
                    encoding = 4;
            }
            return true;
        case 6:
            // While editing, just the lower limit applies.
            part = (int32_t)mail_part_size_rule((unsigned)style, (uint32_t)part, false);
            return true;
        case 7:
            for (char* c = tag; *c; c++) *c = (char)toupper((unsigned char)*c);
            return true;
        default:
            return true;
        }
    }, vars);
    m.set_style((uint32_t)style);
    // Undoes the joining done on entry. The wide flag is cleared in the other case, or the
    // encoding would open as 4 next time.
    if (encoding == 4) {
        m.set_wide_alphabet(1);
        m.set_encoding(3);
    } else {
        m.set_wide_alphabet(0);
        m.set_encoding((uint32_t)encoding);
    }
    cfg_set_text_cut(m.address_buffer(), m.address_size, address);
    cfg_set_text_cut(m.subject_tag_buffer(), m.subject_tag_size, tag);
    m.set_part_limit((uint32_t)part);
}

int mail_poll_rules_finish(std::vector<MatchRule>* rules) {
    // Chaining 2 marks the last rule, and rules after the first one so marked are dropped:
    // chainings 0, 2, 1 leave two rules.
    for (size_t i = 0; i < rules->size(); i++)
        if ((*rules)[i].chaining() == 2) {
            rules->resize(i + 1);
            return 0;
        }
    // An empty list is left empty, since there is no rule to mark.
    if (rules->empty()) return 0;
    message_box_wait_key("%s", cfg_message(MSG_NO_LAST_RULE));
    message_box_wait_key("%s", cfg_message(MSG_LAST_RULE_SET));
    rules->back().set_chaining(2);
    // 1 tells the caller that the mark had to be set, after both messages were shown.
    return 1;
}

void edit_mail_poll_settings(NodeTransportRecord* r) {
    if (g_config.accounts.empty() || g_config.account_count() == 0) {
        message_box_wait_key("%s", cfg_message(MSG_NO_ACCOUNTS));
        return;
    }
    NodeMailPollSettings p = *r->mail_poll();
    if (p.account_mask() == 0) {
        // A mask of 0 gets the first polled account among the 32 that fit; without one the form
        // does not open.
        for (size_t i = 0; i < g_config.accounts.size() && i < 32; i++)
            if (g_config.accounts[i].polled()) {
                p.set_account_mask(1u << i);
                break;
            }
        if (p.account_mask() == 0) {
            message_box_wait_key("%s", cfg_message(MSG_NO_POLL_ACCOUNT));
            return;
        }
    }
    uint8_t o = p.options();
    // Bit 0 wins over bits 1 and 2: options 0x0F show mode 1, 0x0E mode 2 and 0x08 mode 0.
    int32_t mode = (o & 1) ? 1 : (o & 6) ? 2 : 0;
    std::string accounts;
    // The screen passes the rule and the output buffer as plain words; the buffer must hold 256
    // characters.
    auto line = sv_call([](ScreenWord rule, ScreenWord out, ScreenWord) {
        std::string s = match_rule_line(reinterpret_cast<const MatchRule*>(rule));
        snprintf(reinterpret_cast<char*>(out), 256, "%s", s.c_str());
        return (ScreenWord)0;
    });
    // The address and number of the rules are taken anew for each run, because editing the list
    // may move them.
    auto vars = [&]() {
        accounts = account_mask_text(47, p.account_mask());
        return ScreenVars{sv_string(&accounts), sv_int(mode), sv_int(bit_of(o, 1)), sv_int(bit_of(o, 2)),
                          sv_int(bit_of(o, 3)), sv_records(r->rules.data(), sizeof(MatchRule), r->rules.size()),
                          line, sv_int((int32_t)sizeof(MatchRule)), sv_int((int32_t)r->rules.size())};
    };
    run_form(19, {}, [&](int item) {
        switch (item) {
        case 0:
            // No rules at all is accepted after two messages and a confirmation.
            if (r->rules.empty()) {
                message_box_wait_key("%s", cfg_message(MSG_NO_RULES));
                message_box_wait_key("%s", cfg_message(MSG_NO_RULES_2));
                if (!yes(MSG_LEAVE_ANYWAY)) return true;
            }
            return false;
        case 1:
            if (uint32_t c = choose_accounts(1, 0, p.account_mask(), CHOOSE_WITH_USER)) p.set_account_mask(c);
            return true;
        case 2: {
            ConsoleWindow* w = open_window(8, 20, 6, 74, nullptr);
            if (!w) return true;
            window_set_region(w, 2, 2, 12, 67);
            RecordListCallbacks<MatchRule> cb;
            cb.format = [](const MatchRule* rule) { return rule ? match_rule_line(rule) : std::string(); };
            cb.edit = edit_match_rule;
            std::vector<MatchRule>* rules = &r->rules;
            // The confirmation is used as a hook: match_rules_after_delete gets the list and the
            // index, and the deletion is then agreed to without a question.
            cb.confirm_delete = [rules](int index, const MatchRule*) {
                match_rules_after_delete(rules, index);
                return 1;
            };
            uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM;
            if (r->rules.empty()) flags |= RECLIST_START_INSERT;
            // The result is the number of rules that count; the vector is cut to it before the
            // chain is looked at.
            int n = edit_record_list(w, &r->rules, (int)r->rules.size(), 100, flags, cb);
            r->rules.resize((size_t)n);
            window_close(w);
            // Edits may have left the list without a last rule or with rules behind it.
            mail_poll_rules_finish(&r->rules);
            p = *r->mail_poll();
            return true;
        }
        case 3:
            mode = (mode + 1) % 3;
            return true;
        case 4:
            return toggle(&o, 1);
        case 5:
            return toggle(&o, 2);
        case 6:
            return toggle(&o, 3);
        default:
            return true;
        }
    }, vars);
    p = *r->mail_poll();
    // Mode 1 sets bit 0 and the others clear it; mode 0 also clears bits 1 and 2. Mode 2 keeps
    // those two as toggled, so with both off the form opens in mode 0 next time.
    if (mode == 1)
        o |= 1;
    else
        o &= (uint8_t)~1;
    if (mode == 0) o &= (uint8_t)~6;
    p.set_options(o);
    // The stored count must agree with the rules kept beside the record.
    p.set_rule_count((uint32_t)r->rules.size());
}

// --- FTP ---

namespace {

std::string script_line_format(const std::vector<uint8_t>& line) {
    // At most 48 characters are taken, and a full line needs no terminator.
    return std::string(reinterpret_cast<const char*>(line.data()), strnlen(reinterpret_cast<const char*>(line.data()), 48));
}

// The script is one flat run of bytes; this fixed-size record lets the list editor handle it line
// by line.
struct ScriptLine {
    uint8_t bytes[NODE_SCRIPT_LINE] = {};
};

int script_line_edit(ConsoleWindow* w, int row, ScriptLine* line) {
    char text[NODE_SCRIPT_LINE];
    memcpy(text, line->bytes, sizeof text);
    // A stored line may fill its bytes without a terminator, and the input needs one.
    text[NODE_SCRIPT_LINE - 1] = 0;
    if (list_row_input(w, row, text, NODE_SCRIPT_LINE - 1, 48) == KEY_ENTER) {
        // Cleared before the copy, so that a shorter text leaves no remains of the old line.
        // Leaving the input other than by Enter keeps the line unchanged.
        memset(line->bytes, 0, sizeof line->bytes);
        memcpy(line->bytes, text, strlen(text));
    }
    // 0 reports an empty line to the list editor, 1 a line with text.
    return line->bytes[0] ? 1 : 0;
}

void edit_script_lines(std::vector<uint8_t>* script) {
    // Bytes beyond the last full line are not taken over.
    std::vector<ScriptLine> lines(script->size() / NODE_SCRIPT_LINE);
    for (size_t i = 0; i < lines.size(); i++) memcpy(lines[i].bytes, script->data() + i * NODE_SCRIPT_LINE, NODE_SCRIPT_LINE);
    ConsoleWindow* w = open_window(6, 20, 14, 66, nullptr);
    if (!w) return;
    window_set_region(w, 2, 2, 14, 51);
    help_context.topic = HELP_SCRIPT;
    RecordListCallbacks<ScriptLine> cb;
    cb.format = [](const ScriptLine* l) {
        return l ? script_line_format(std::vector<uint8_t>(l->bytes, l->bytes + NODE_SCRIPT_LINE)) : std::string();
    };
    cb.edit = script_line_edit;
    uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT;
    if (lines.empty()) flags |= RECLIST_START_INSERT;
    // Up to 250 lines, the same limit that edit_ftp puts on the stored count.
    int n = edit_record_list(w, &lines, (int)lines.size(), 250, flags, cb);
    lines.resize((size_t)n);
    window_close(w);
    // The flat script is rebuilt from the lines that remain, each with its full length and zeros
    // after the text.
    script->assign((size_t)n * NODE_SCRIPT_LINE, 0);
    for (int i = 0; i < n; i++) memcpy(script->data() + (size_t)i * NODE_SCRIPT_LINE, lines[(size_t)i].bytes, NODE_SCRIPT_LINE);
}

std::string script_line_at(const std::vector<uint8_t>& script, size_t i) {
    // A line past the end reads as empty, so the form can ask for its first lines whatever the
    // script's length.
    if ((i + 1) * NODE_SCRIPT_LINE > script.size()) return "";
    return std::string(reinterpret_cast<const char*>(script.data() + i * NODE_SCRIPT_LINE),
                       strnlen(reinterpret_cast<const char*>(script.data() + i * NODE_SCRIPT_LINE), 48));
}

// Works on copies of the script head and of the four texts; only the one in use is written back.
void edit_ftp(NodeTransportRecord* r, bool poll) {
    // One editor for both directions: screen 18 polls, screen 20 sends, and their item numbers
    // differ after item 4.
    NodeFtpSettings f = *r->ftp();
    char host[60], user[40], password[30], texts[4][80];
    snprintf(host, sizeof host, "%s", f.host());
    snprintf(user, sizeof user, "%s", f.user());
    // The password field is copied as bytes because it need not end in a zero; the last byte is
    // forced to zero, which leaves 29 characters.
    memcpy(password, f.password(), sizeof password);
    password[sizeof password - 1] = 0;
    uint8_t flags = f.ftp_flags();
    std::vector<uint8_t> script;
    uint8_t script_option = 0;
    if (f.custom_script()) {
        script = r->script;
        // The stored count decides the length: surplus bytes are cut and missing lines become
        // empty.
        script.resize((size_t)f.script_count() * NODE_SCRIPT_LINE, 0);
        script_option = f.bytes[148] & 1;
        // With a custom script the place of the four texts in the record is not read as text, so
        // they start empty.
        for (auto& t : texts) t[0] = 0;
    } else {
        const size_t at[4] = {f.remote_dir_at, f.remote_flag_at, f.own_flag_at, f.flag_dir_at};
        for (int i = 0; i < 4; i++) snprintf(texts[i], 80, "%s", reinterpret_cast<const char*>(f.bytes + at[i]));
    }
    // Joins two separate bits to a number from 0 to 3: bit 2 counts 2 and bit 0 counts 1, so 0x05
    // is mode 3.
    int32_t mode = 2 * bit_of(flags, 2) + bit_of(flags, 0);
    std::string windows, lines[6];
    auto vars = [&]() {
        windows = format_time_windows(70, f.online_window());
        for (size_t i = 0; i < 6; i++) lines[i] = script_line_at(script, i);
        if (poll)
            return ScreenVars{sv_text(host, sizeof host), sv_text(user, sizeof user), sv_text(password, sizeof password),
                              sv_string(&windows), sv_int(bit_of(flags, 6)), sv_int(bit_of(flags, 5)),
                              sv_int(bit_of(flags, 3)), sv_text(texts[0], 80), sv_string(&lines[0]), sv_int(mode),
                              sv_string(&lines[1]), sv_text(texts[3], 80), sv_string(&lines[2]), sv_text(texts[2], 80),
                              sv_string(&lines[3]), sv_text(texts[1], 80), sv_string(&lines[4]), sv_int(bit_of(flags, 1)),
                              sv_string(&lines[5]), sv_int(show_secrets)};
        return ScreenVars{sv_text(host, sizeof host), sv_text(user, sizeof user), sv_text(password, sizeof password),
                          sv_string(&windows), sv_int(bit_of(flags, 4)), sv_int(bit_of(flags, 5)),
                          sv_int((flags >> 6) & 3), sv_int(bit_of(flags, 3)), sv_text(texts[0], 80),
                          sv_int(script_option), sv_int(mode), sv_string(&lines[0]), sv_text(texts[3], 80),
                          sv_string(&lines[1]), sv_text(texts[2], 80), sv_string(&lines[2]), sv_text(texts[1], 80),
                          sv_string(&lines[3]), sv_int(bit_of(flags, 1)), sv_string(&lines[4]), sv_int(show_secrets)};
    };
    run_form(poll ? 18 : 20, {}, [&](int item) {
        if (item == 0) {
            // A polling script with a put command may not be left; the message names the line and
            // the form stays open.
            if (poll && (flags & 0x08))
                if (int line = ftp_script_put_line(script)) {
                    message_box_wait_key(cfg_message(MSG_PUT_IN_POLL), line);
                    return true; // back to the form, the script as it is
                }
            return false;
        }
        if (item == 4) {
            // Changes the record directly, not a copy, so the windows are kept however the form
            // ends.
            edit_time_windows(f.online_window());
            return true;
        }
        if (poll) {
            switch (item) {
            case 5:
                return toggle(&flags, 6);
            case 6:
                return toggle(&flags, 5);
            case 7:
                return toggle(&flags, 3);
            case 8:
                // The lines can be edited while the custom script is switched on, and are kept in
                // the local copy while it is off.
                if (flags & 0x08) edit_script_lines(&script);
                return true;
            case 9:
                mode = (mode + 1) % 4;
                return true;
            case 13:
                return toggle(&flags, 1);
            default:
                return true;
            }
        }
        switch (item) {
        case 5:
            return toggle(&flags, 4);
        case 6:
            return toggle(&flags, 5);
        case 7:
            // The two top bits hold a value that steps through 0, 1, 2: 0x40 becomes 0x80, and
            // 0x80 becomes 0. The lower six bits stay.
            flags = (uint8_t)((flags & 0x3F) | ((((flags >> 6) + 1) % 3) << 6));
            return true;
        case 8:
            return toggle(&flags, 3);
        case 9:
            script_option ^= 1;
            return true;
        case 10:
            // The item has two uses: the script lines when the custom script is on, else the mode.
            if (flags & 0x08)
                edit_script_lines(&script);
            else
                mode = (mode + 1) % 4;
            return true;
        case 14:
            return toggle(&flags, 1);
        default:
            return true;
        }
    }, vars);
    // The reverse of the reading above: mode 3 gives bits 0 and 2 again, and mode 2 gives 0x04.
    flags = (uint8_t)((flags & ~0x05) | (mode & 1) | ((mode & 2) << 1));
    f.set_host(host);
    f.set_user(user);
    // The whole field is cleared first, so no rest of a longer old password stays in the record.
    memset(f.password(), 0, f.password_size);
    memcpy(f.password(), password, strlen(password));
    f.set_ftp_flags(flags);
    // The script replaces the four texts; switching to the texts drops the script.
    memset(f.bytes + f.remote_dir_at, 0, NodeFtpSettings::size - f.remote_dir_at);
    if (flags & 0x08) {
        r->script = script;
        // The count is stored along with the script; it sets the length when the form is opened
        // again.
        f.set_script_count((uint32_t)std::min<size_t>(script.size() / NODE_SCRIPT_LINE, 250));
        if (!poll) f.bytes[148] = script_option;
    } else {
        r->script.clear();
        const size_t at[4] = {f.remote_dir_at, f.remote_flag_at, f.own_flag_at, f.flag_dir_at};
        for (int i = 0; i < 4; i++) cfg_set_text_cut(reinterpret_cast<char*>(f.bytes + at[i]), 80, texts[i]);
    }
}

} // namespace

void edit_ftp_poll_settings(NodeTransportRecord* record) {
    edit_ftp(record, true);
}
void edit_ftp_send_settings(NodeTransportRecord* record) {
    edit_ftp(record, false);
}

int ftp_script_put_line(const std::vector<uint8_t>& script) {
    // Returns the number of the first such line counted from 1, or 0 for none. If the third line
    // is "LPUT a" the result is 3. The comparison starts at the line's first character, so a
    // command after leading blanks is not found.
    for (size_t i = 0; (i + 1) * NODE_SCRIPT_LINE <= script.size(); i++) {
        const char* line = reinterpret_cast<const char*>(script.data() + i * NODE_SCRIPT_LINE);
        // Bounded by the line's size, since a full line may have no terminator.
        size_t n = strnlen(line, NODE_SCRIPT_LINE);
        // "put", "lput" and "lputdel" in any case, as the first word of the line.
        if ((n >= 3 && !strncasecmp(line, "put", 3)) || (n >= 4 && !strncasecmp(line, "lput", 4))) return (int)i + 1;
    }
    return 0;
}

// --- binkp ---

void edit_binkp_settings(NodeTransportRecord* r) {
    NodeBinkpSettings b{r->bytes.data()};
    // A block size of 0 marks settings that were not filled in yet; both numbers then get their
    // defaults, 4096 and 60 seconds.
    if (b.block_size() == 0) {
        b.set_block_size(4096);
        b.set_timeout_seconds(60);
    }
    char host[60], domain[28];
    snprintf(host, sizeof host, "%s", b.hosts());
    snprintf(domain, sizeof domain, "%s", b.domain());
    // The two numbers are edited as copies and stored after the form, while the windows and the NR
    // flag change in the record directly.
    uint8_t timeout = b.timeout_seconds();
    uint16_t block = b.block_size();
    std::string windows;
    auto vars = [&]() {
        windows = format_time_windows(70, b.online_window());
        return ScreenVars{sv_text(host, sizeof host), sv_string(&windows), sv_byte(&timeout), sv_u16(&block),
                          sv_text(domain, sizeof domain), sv_int((int32_t)b.nr_asked())};
    };
    run_form(17, {}, [&](int item) {
        switch (item) {
        case 0:
            // A missing domain can be confirmed; the form stays open if the answer is no.
            if (!domain[0]) {
                message_box_wait_key("%s", cfg_message(MSG_NO_DOMAIN));
                if (!yes(MSG_LEAVE_ANYWAY)) return true;
            }
            return false;
        case 2:
            edit_time_windows(b.online_window());
            return true;
        case 5:
            b.set_nr_asked(!b.nr_asked());
            return true;
        default:
            return true;
        }
    }, vars);
    // Stored however the form ended, including after a confirmed empty domain; longer texts are
    // cut to their fields.
    cfg_set_text_cut(b.hosts_buffer(), b.hosts_size, host);
    cfg_set_text_cut(b.domain_buffer(), b.domain_size, domain);
    b.set_timeout_seconds(timeout);
    b.set_block_size(block);
}
