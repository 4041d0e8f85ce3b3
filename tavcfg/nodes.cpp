// The node list and the node form: ids, sorting, the list line, add, copy and delete, the address list
// with the nodelist take-over, and the node's method work records while its form is open.
#include "tavcfg/nodes.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/node_purge.h"
#include "tavcfg/reclist.h"
#include "tavcfg/rowedit.h"
#include "tavcfg/screen.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"
#include "core/config/node_transport.h"
#include "core/console/widgets.h"
#include "core/os/os.h"
#include "mailer/nodelist/nodelist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Numbers for cfg_message. The last two name strings of single letters, not sentences:
// node_list_line indexes them by method kind and by status value.
enum : uint32_t {
    MSG_NODE_LIST = 72,
    MSG_DELETE_NODE = 73,
    MSG_TAKE_NODELIST = 74,
    MSG_ADDRESS_HEAD = 75,
    MSG_ADDRESS_TITLE = 76,
    MSG_LEAVE_ANYWAY = 77,
    MSG_NO_POLL_SETTINGS = 78,
    MSG_NO_SEND_SETTINGS = 79,
    MSG_ALLFIX_RECEIPTS = 80,
    MSG_FIDS_RECEIPTS = 81,
    MSG_KIND_LETTERS = 248,
    MSG_STATUS_LETTERS = 249,
};
const uint16_t HELP_NODES = 12, HELP_FIDS = 60;
// Passed to the record-list editor as its limit. It lies under the 255 at which edit_address_list
// caps the stored count.
const int ADDRESSES_MAX = 250;

// The floor for the next id. It keeps ids rising within one second and after the clock was set
// back, but it starts at 0 in a new process, so node_id_new also searches the nodes for a taken
// id.
uint32_t last_issued_id = 0;

// Answer 1 is the first choice; any other result of the dialog counts as no.
bool yes(uint32_t question) {
    return ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(question)) == 1;
}

// The test for settings nobody has filled in: no rules, no script and no byte set. A record
// without bytes passes too. It decides when a form is seeded from the other direction and when
// edit_node warns about missing settings.
bool all_zero(const NodeTransportRecord& r) {
    return r.rules.empty() && r.script.empty() &&
           std::all_of(r.bytes.begin(), r.bytes.end(), [](uint8_t b) { return b == 0; });
}

// One work record per kind and direction while a form is open.
struct NodeWork {
    // Indexed by the method kind, 0 to 4, where 0 stands for no method. A larger kind would reach
    // past the arrays, so edit_node turns it into 0 first.
    NodeTransportRecord send[5], poll[5];
    // Gives the record grown to the size of its kind, so that the typed views over its bytes find
    // all their fields. It does not shrink a longer record. Some callers use it for the sizing
    // alone and drop the result.
    NodeTransportRecord& of(bool poll_side, unsigned kind) {
        NodeTransportRecord& r = poll_side ? poll[kind] : send[kind];
        size_t size = poll_side ? node_poll_record_size(kind) : node_send_record_size(kind);
        if (r.bytes.size() < size) r.bytes.resize(size, 0);
        return r;
    }
};

void set_help(uint16_t topic) {
    help_context.topic = topic;
}

// The work record's binkp record, copied over the other side's.
void binkp_mirror(NodeWork& work, bool to_poll) {
    // With to_poll true the send record is the source and the poll record the target, with false
    // the other way round. Just the bytes are copied; rules and script of the target stay.
    NodeTransportRecord& from = work.of(!to_poll, NODE_KIND_BINKP);
    NodeTransportRecord& to = work.of(to_poll, NODE_KIND_BINKP);
    to.bytes = from.bytes;
}

// Takes over host, user, password and online window and leaves the target's other FTP settings
// alone. Both records must already have their full size, which NodeWork::of sees to, because the
// views are used without a check.
void copy_ftp_login(NodeTransportRecord& to, NodeTransportRecord& from) {
    NodeFtpSettings t = *to.ftp(), f = *from.ftp();
    t.set_host(f.host());
    t.set_user(f.user());
    memcpy(t.password(), f.password(), t.password_size);
    memcpy(t.online_window(), f.online_window(), t.online_window_size);
}

// Opens the settings form of one direction on its work record. Both kinds are passed because the
// other direction can supply first values, but only while it uses the same method. Kind 0 opens
// nothing.
void edit_method(NodeRecord* node, NodeWork& work, bool poll_side, int send_kind, int poll_kind) {
    unsigned kind = (unsigned)(poll_side ? poll_kind : send_kind);
    NodeTransportRecord& r = work.of(poll_side, kind);
    switch (kind) {
    case NODE_KIND_DIRLINK:
        poll_side ? edit_dirlink_poll_settings(&r) : edit_dirlink_send_settings(&r);
        break;
    case NODE_KIND_MAIL:
        if (poll_side) {
            NodeTransportRecord& send = work.of(false, NODE_KIND_MAIL);
            // An untouched poll record is first derived from the send settings. The check of
            // send_kind keeps out a send record left from a method that has since been switched
            // away.
            if (all_zero(r) && !all_zero(send) && send_kind == NODE_KIND_MAIL) mail_poll_from_send(&r, &send, true);
            edit_mail_poll_settings(&r);
        } else {
            // An untouched record starts with the low four bits of its second byte set. From here
            // on all_zero is false for it, so edit_node no longer asks about missing send settings
            // unless the form clears those bits again.
            if (all_zero(r)) r.bytes[1] |= 0x0F;
            edit_mail_send_settings(&r);
        }
        break;
    case NODE_KIND_FTP: {
        NodeTransportRecord& other = work.of(!poll_side, NODE_KIND_FTP);
        int other_kind = poll_side ? send_kind : poll_kind;
        // Works in both directions: whichever side is still untouched gets the login of the side
        // already filled in. A record with any byte set is not overwritten.
        if (all_zero(r) && !all_zero(other) && other_kind == NODE_KIND_FTP) {
            copy_ftp_login(r, other);
            if (poll_side) r.ftp()->set_ftp_flags(r.ftp()->ftp_flags() | 0x20);
        }
        poll_side ? edit_ftp_poll_settings(&r) : edit_ftp_send_settings(&r);
        break;
    }
    case NODE_KIND_BINKP: {
        // Both directions share one binkp setting.
        int other_kind = poll_side ? send_kind : poll_kind;
        // The other side is copied in before the form and the result copied back after it. For the
        // poll side that means send to poll, edit poll, poll to send; if the two differed, the
        // side not being edited wins. When the other direction uses another method, this record
        // stands alone.
        if (other_kind == NODE_KIND_BINKP) binkp_mirror(work, poll_side);
        edit_binkp_settings(&r);
        if (other_kind == NODE_KIND_BINKP) binkp_mirror(work, !poll_side);
        break;
    }
    default:
        break;
    }
    (void)node;
}

// The nodelist's settings for one of the node's new addresses; true when the user took them.
bool take_from_nodelist(NodeRecord* node, NodeWork& work, int32_t* send_kind, int32_t* poll_kind) {
    if (!g_config.nodelist_dir()[0]) return false;
    // The addresses are tried in their order, and the first accepted entry ends the search. A
    // refused or unusable entry can still supply a name and passwords before the next address is
    // tried.
    for (const FtnAddress& a : node->addresses) {
        std::unique_ptr<NodeRecord> found(nodelist_lookup(&a));
        if (!found) continue;
        unsigned kind = found->send_kind();
        bool usable = kind == NODE_KIND_BINKP || kind == NODE_KIND_MAIL;
        if (usable && ask_choice(cfg_message(1), cfg_message(2), cfg_message(MSG_TAKE_NODELIST),
                                 address_text_domain(&a).c_str(), found->name.c_str()) == 1) {
            node->name = found->name;
            // A node that already has a password page gets just the session key replaced, so its
            // other passwords survive. Without one it takes over the whole page, which must then
            // be flagged as loaded.
            if (node->loaded(SUB_PASSWORD))
                node->passwords.texts[NODE_PASSWORD_SESSION_KEY] = found->passwords.texts[NODE_PASSWORD_SESSION_KEY];
            else if (found->loaded(SUB_PASSWORD)) {
                node->passwords = found->passwords;
                node->pages[SUB_PASSWORD].flags |= PAGE_LOADED;
            }
            *send_kind = *poll_kind = (int32_t)kind;
            if (kind == NODE_KIND_BINKP) {
                // The same bytes serve both directions, in line with the shared binkp setting in
                // edit_method.
                std::vector<uint8_t> b = found->send.bytes;
                b.resize(NodeBinkpSettings::size, 0);
                work.of(false, kind).bytes = b;
                work.of(true, kind).bytes = b;
            } else {
                std::vector<uint8_t> b = found->send.bytes;
                b.resize(NodeMailSettings::size, 0);
                work.of(false, kind).bytes = b;
                NodeTransportRecord& poll = work.of(true, kind);
                // Clears rules and bytes left from earlier edits, so that the poll side is built
                // from the taken send record alone.
                poll = NodeTransportRecord{};
                // Called for its sizing: the assignment above emptied the bytes of the record that
                // poll refers to.
                work.of(true, kind);
                mail_poll_from_send(&poll, &work.of(false, kind), false);
            }
            return true;
        }
        // Reached when the entry was not taken. It fills gaps only, so a name or password page
        // that is already there, also one from an earlier address, is kept.
        if (node->name.empty()) node->name = found->name;
        if (!node->loaded(SUB_PASSWORD) && found->loaded(SUB_PASSWORD)) {
            node->passwords = found->passwords;
            node->pages[SUB_PASSWORD].flags |= PAGE_LOADED;
        }
    }
    return false;
}

// Text that does not parse leaves the address as it was. The result depends on the address and not
// on the key: one with a zone gives 1 even after a cancelled input, one whose zone is still 0
// gives 0.
int node_address_edit(ConsoleWindow* w, int row, FtnAddress* address) {
    char text[55];
    snprintf(text, sizeof text, "%s", address_text(address).c_str());
    if (list_row_input(w, row, text, 54, 25) == KEY_ENTER && text[0]) {
        if (std::unique_ptr<FtnAddress> parsed = parse_address_defaults(text)) *address = *parsed;
    }
    return address->zone != 0 ? 1 : 0;
}

void edit_address_list(NodeRecord* node) {
    ConsoleWindow* w = open_window(4, 12, 35, 76, cfg_message(MSG_ADDRESS_TITLE));
    if (!w) return;
    window_text_at(w, 2, 2, cfg_message(MSG_ADDRESS_HEAD), 40, scheme_byte(SCHEME_NORMAL));
    window_set_region(w, 3, 2, 8, 41);
    RecordListCallbacks<FtnAddress> cb;
    cb.format = [](const FtnAddress* a) { return a ? address_text_domain(a) : std::string(); };
    cb.edit = node_address_edit;
    uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT;
    // An empty list opens with a new row at once.
    if (node->addresses.empty()) flags |= RECLIST_START_INSERT;
    int n = edit_record_list(w, &node->addresses, (int)node->addresses.size(), ADDRESSES_MAX, flags, cb);
    // The editor may leave a spare record behind the counted ones; it is cut off here.
    node->addresses.resize((size_t)n);
    node->set_address_count((uint32_t)std::min(n, 255));
    window_close(w);
}

// The variant number handed to the node screen. An editing level up to 1 gives 0 whatever the
// mailer kind. Above that bit 0 of the kind is ignored, so 0x0A and 0x0B, like 0x0E and 0x0F, give
// 1 and other kinds give 2.
int screen_variant() {
    if (g_config.editing_level() <= 1) return 0;
    unsigned kind = g_config.mailer_kind() & ~1u;
    return kind == 0x0A || kind == 0x0E ? 1 : 2;
}

void stats_new(NodeRecord* node) {
    node->stats = TransferStats{};
    node->stats.set_created((uint32_t)clock_now());
    node->pages[SUB_STATS].flags |= PAGE_LOADED | PAGE_CHANGED;
}

// The list being edited (the record-list editor's vector) and the index of the node on the form.
std::vector<NodeRecord>* editing = nullptr;

} // namespace

int node_mail_receipts_check(NodeRecord* node, const NodeTransportRecord* send) {
    // The style is read from a padded copy, so a short record can be viewed without changing the
    // caller's bytes.
    std::vector<uint8_t> b = send->bytes;
    b.resize(NodeMailSettings::size, 0);
    NodeMailSettings m{b.data()};
    if (m.style() == MAIL_PROTOCOL_FIDS && (node->tracks_receipts() || node->receipt_mode())) {
        set_help(HELP_FIDS);
        return yes(MSG_FIDS_RECEIPTS) ? 1 : 0;
    }
    if (m.style() == MAIL_PROTOCOL_ALLFIX && node->receipt_mode() == 2) {
        message_box_wait_key("%s", cfg_message(MSG_ALLFIX_RECEIPTS));
        // Changed in the node right away, so it stays at 1 even if a later check leads back to the
        // form.
        node->set_receipt_mode(1);
    }
    return 1;
}

void node_id_reset() {
    last_issued_id = 0;
}

uint32_t node_id_new() {
    uint32_t now = (uint32_t)clock_now();
    // Two calls at second 1700000000 give 1700000000 and 1700000001, because the second one finds
    // the clock no further than the last id.
    uint32_t id = now > last_issued_id ? now : last_issued_id + 1;
    for (;;) {
        // 0 marks a record that is no node yet, so an id that wraps past 0xFFFFFFFF goes on at 1.
        if (id == 0) id = 1;
        bool taken = false;
        for (const NodeRecord& n : g_nodes.nodes) taken = taken || n.node_id() == id;
        // While the list is open, edit_nodes has moved the nodes out of g_nodes, so the edited
        // list must be searched as well.
        if (editing)
            for (const NodeRecord& n : *editing) taken = taken || n.node_id() == id;
        if (!taken) break;
        id++;
    }
    last_issued_id = id;
    return id;
}

// Only the first address counts. A node without addresses compares as the all-zero address.
int node_compare_by_address(const NodeRecord* a, const NodeRecord* b) {
    static const FtnAddress none{};
    const FtnAddress* x = a->addresses.empty() ? &none : &a->addresses[0];
    const FtnAddress* y = b->addresses.empty() ? &none : &b->addresses[0];
    return address_order(x, y);
}

std::string node_list_line(const NodeRecord* node) {
    if (!node) return "";
    const char* kinds = cfg_message(MSG_KIND_LETTERS);
    const char* status = cfg_message(MSG_STATUS_LETTERS);
    // An index past the end of the letter string shows a question mark instead of reading beyond
    // it.
    auto letter = [](const char* s, unsigned i) { return i < strlen(s) ? s[i] : '?'; };
    char line[RECLIST_LINE_MAX + 1];
    std::string addresses = address_list_text(node->addresses.data(), (int)node->addresses.size());
    // The same packing as on the form: never_polled counts 2 and news_or_paused 1, so a node with
    // just never_polled set shows the third status letter.
    unsigned status_value = (node->never_polled() ? 2u : 0u) | (node->news_or_paused() ? 1u : 0u);
    // Fixed columns, each text padded and cut to its width. The letter of the poll method stands
    // before that of the send method.
    snprintf(line, sizeof line, "%18.18s  %c %c %c  %-25.25s", addresses.c_str(), letter(kinds, node->poll_kind()),
             letter(kinds, node->send_kind()), letter(status, status_value), node->name.c_str());
    return line;
}

int nodes_write_now(std::vector<NodeRecord>* nodes, int skip) {
    // Holds the list positions of the nodes to write. With three complete nodes and skip 1 it is 0
    // and 2, so copy[1] belongs to the node at position 2.
    std::vector<size_t> which;
    for (size_t i = 0; i < nodes->size(); i++)
        if ((int)i != skip && (*nodes)[i].node_id() != 0 && !(*nodes)[i].addresses.empty()) which.push_back(i);
    std::vector<NodeRecord> copy;
    for (size_t i : which) {
        // Pages not yet in memory are read while the old file and its offsets still hold. A failed
        // read gives up before the file is touched.
        if (!load_node_all(&(*nodes)[i])) return 0;
        // The image is built from copies, so the live nodes keep their old offsets until the new
        // file is in place.
        copy.push_back((*nodes)[i]);
    }
    std::vector<uint8_t> image;
    char path[600], temp[600];
    if (!nodes_image_build(&copy, g_config.version(), g_config.beta(), g_config.save_stamp(), &image) ||
        !config_home_path(path, sizeof path, "nodes.tav") || !config_home_path(temp, sizeof temp, "nodes.tmp"))
        return 0;
    close_nodes_file();
    if (!config_replace_file(path, temp, image.data(), image.size(), true)) return 0;
    nodes_file_identity_take();
    // Offsets and page states go back by position in which. This must wait for the replacement to
    // succeed, since the new offsets mean nothing in the old file.
    for (size_t k = 0; k < which.size(); k++) {
        NodeRecord& n = (*nodes)[which[k]];
        n.set_own_offset(copy[k].own_offset());
        for (int s = 0; s < NODE_SUBRECORDS; s++) n.pages[s] = copy[k].pages[s];
    }
    return 1;
}

int node_delete(int index, const NodeRecord* node) {
    if (!yes(MSG_DELETE_NODE)) return 0;
    // The queue and the work folder go only when the changes are kept at the end.
    node_purge_later(node->node_id());
    // The node is still in the list at this point, so its index is passed as the one to leave out.
    if (editing) nodes_write_now(editing, index);
    return 1;
}

void node_copy(NodeRecord* fresh, const NodeRecord* source) {
    (void)source;
    // Must come before the offsets are cleared below, because pages still on disk are found
    // through them.
    load_node_all(fresh);
    // Two nodes must not share an id, and the write below leaves out records whose id is 0.
    fresh->set_node_id(node_id_new());
    // The copy has no place in the file yet; the write below gives it offsets of its own.
    for (NodePage& p : fresh->pages) p.offset = 0;
    fresh->set_own_offset(0);
    if (editing) nodes_write_now(editing, -1);
}

int edit_node(ConsoleWindow*, int, NodeRecord* node) {
    config_changed = 1;
    // A new record gets its id on opening. If the form is not accepted, the id is set back to 0 at
    // the end.
    bool is_new = node->node_id() == 0;
    if (is_new) {
        node->set_node_id(node_id_new());
        stats_new(node);
        node->set_packet_kind(1);
    } else {
        load_node_all(node);
    }
    // Method settings, kinds, status, packet kind and at_once are held in locals until item 0
    // stores them. Name, second and the address list are edited in the node itself.
    NodeWork work;
    int32_t send_kind = (int32_t)node->send_kind(), poll_kind = (int32_t)node->poll_kind();
    if (send_kind > 4) send_kind = 0;
    if (poll_kind > 4) poll_kind = 0;
    // The assignment can leave the stored, shorter byte length behind, so the second call of of
    // brings the record back to full size.
    if (send_kind) work.of(false, (unsigned)send_kind) = node->send, work.of(false, (unsigned)send_kind);
    if (poll_kind) work.of(true, (unsigned)poll_kind) = node->poll, work.of(true, (unsigned)poll_kind);
    int32_t status = (int32_t)(2 * node->never_polled() + node->news_or_paused());
    int32_t packet_kind = (int32_t)node->packet_kind();
    int32_t at_once = (int32_t)node->send_at_once();
    std::string addresses;
    ScreenDescriptor d;
    char area[1100];
    d.work_area = area;
    d.work_size = sizeof area;
    auto path_check = sv_call([](ScreenWord text, ScreenWord, ScreenWord) {
        return (ScreenWord)validate_file_path(reinterpret_cast<const char*>(text), 0);
    });
    int result = 0;
    for (;;) {
        // Built anew on each pass, since the address form may have changed the list.
        addresses = address_list_text(node->addresses.data(), (int)node->addresses.size());
        ScreenVars vars = {sv_int(screen_variant()), sv_string(&node->name),      sv_int_ref(&status),
                           sv_string(&node->second), path_check,                   sv_int_ref(&send_kind),
                           sv_int_ref(&poll_kind),   sv_int_ref(&packet_kind),     sv_string(&addresses),
                           sv_int_ref(&at_once)};
        int item = screen_run(14, &d, vars);
        // A negative item leaves the form without storing the locals.
        if (item < 0) break;
        if (item == 0) {
            if (node->second.empty()) node->pages[SUB_STRING] = NodePage{};
            if (send_kind == NODE_KIND_MAIL && !node_mail_receipts_check(node, &work.of(false, NODE_KIND_MAIL))) continue;
            // Method 0 needs no settings and is not checked. Each continue returns to the form
            // before the kinds and work records are stored.
            if (send_kind && all_zero(work.of(false, (unsigned)send_kind))) {
                message_box_wait_key("%s", cfg_message(MSG_NO_SEND_SETTINGS));
                if (!yes(MSG_LEAVE_ANYWAY)) continue;
            }
            if (poll_kind && all_zero(work.of(true, (unsigned)poll_kind))) {
                message_box_wait_key("%s", cfg_message(MSG_NO_POLL_SETTINGS));
                if (!yes(MSG_LEAVE_ANYWAY)) continue;
            }
            // The poll kind comes first in this call.
            node->set_kinds((unsigned)poll_kind, (unsigned)send_kind);
            // A direction without a method gets an empty record, which drops the settings of the
            // method it had.
            node->send = send_kind ? work.of(false, (unsigned)send_kind) : NodeTransportRecord{};
            node->poll = poll_kind ? work.of(true, (unsigned)poll_kind) : NodeTransportRecord{};
            if (send_kind == NODE_KIND_BINKP) node->set_tracks_receipts(0);
            if (poll_kind == NODE_KIND_BINKP) node->set_receipt_mode(0);
            node->pages[SUB_SEND].flags |= PAGE_LOADED | PAGE_CHANGED;
            node->pages[SUB_POLL].flags |= PAGE_LOADED | PAGE_CHANGED;
            // Undoes the packing: status 2 gives never_polled 1 and news_or_paused 0.
            node->set_never_polled((uint32_t)(status >> 1) & 1);
            node->set_news_or_paused((uint32_t)status & 1);
            node->set_packet_kind((uint32_t)packet_kind);
            node->set_send_at_once((uint32_t)at_once);
            set_help(HELP_NODES);
            if (!node->name.empty() && !node->addresses.empty()) {
                if (editing) nodes_write_now(editing, -1);
                result = 1;
            } else {
                // Without a name or an address a new node is given up, while an existing one stays
                // in the list but is not written here.
                result = is_new ? 0 : 1;
            }
            break;
        }
        switch (item) {
        case 1: {
            bool was_empty = node->addresses.empty();
            edit_address_list(node);
            // The nodelist is consulted just when a new node gets its first addresses, so later
            // address edits do not replace settings.
            if (is_new && was_empty && !node->addresses.empty())
                take_from_nodelist(node, work, &send_kind, &poll_kind);
            break;
        }
        case 3:
            status = (status + 1) % 4;
            break;
        case 4:
            at_once = !at_once;
            break;
        case 6:
            send_kind = (send_kind + 1) % 5;
            break;
        case 7:
            edit_method(node, work, false, send_kind, poll_kind);
            break;
        case 8:
            poll_kind = (poll_kind + 1) % 5;
            break;
        case 9:
            edit_method(node, work, true, send_kind, poll_kind);
            break;
        case 10:
            packet_kind = (packet_kind + 1) % 4;
            break;
        case 11:
            edit_node_options(node);
            break;
        case 12:
            // The security form receives nothing but the node, so the kinds chosen on this form
            // are put there first.
            node->set_kinds((unsigned)poll_kind, (unsigned)send_kind);
            edit_node_security(node);
            break;
        case 13:
            if (!node->loaded(SUB_STATS)) stats_new(node);
            edit_node_statistics(&node->stats);
            node->pages[SUB_STATS].flags |= PAGE_CHANGED;
            break;
        default:
            break;
        }
    }
    if (d.window) window_close(d.window);
    d.window = nullptr;
    screen_free(&d);
    // With id 0 the record counts as no node again and nodes_write_now passes it over. The issued
    // id is not handed out again in this run.
    if (result == 0 && is_new) node->set_node_id(0);
    return result;
}

int edit_nodes() {
    config_changed = 1;
    ConsoleWindow* w = open_window(7, 20, 11, 69, cfg_message(MSG_NODE_LIST));
    if (!w) return 0;
    window_close_box(w);
    window_set_region(w, 2, 2, 13, 57);
    help_context.topic = HELP_NODES;
    // The nodes leave g_nodes while they are edited. The callbacks reach them through editing,
    // which is set after the sort and cleared before the list moves back. A window that fails to
    // open returns earlier, with g_nodes untouched.
    std::vector<NodeRecord> list = std::move(g_nodes.nodes);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
    g_nodes.nodes.clear();
    std::stable_sort(list.begin(), list.end(),
                     [](const NodeRecord& a, const NodeRecord& b) { return node_compare_by_address(&a, &b) < 0; });
    editing = &list;
    RecordListCallbacks<NodeRecord> cb;
    cb.format = node_list_line;
    cb.edit = edit_node;
    cb.confirm_delete = node_delete;
    cb.copy = node_copy;
    int n = edit_record_list(w, &list, (int)list.size(), 65535,
                             RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM | RECLIST_COPY, cb);
    list.resize((size_t)n);
    editing = nullptr;
    g_nodes.nodes = std::move(list);
    // Sorting, copying and deleting break the pairing of nodes and locks, so each node gets a
    // fresh one. g_nodes.locks owns them through pointers, so the addresses stored in the nodes
    // stay valid while that vector grows.
    g_nodes.locks.clear();
    for (NodeRecord& node : g_nodes.nodes) {
        g_nodes.locks.push_back(std::make_unique<CriticalSection>());
        node.lock = g_nodes.locks.back().get();
    }
    g_config.set_node_count((uint32_t)n);
    nodes_note_change();
    window_close(w);
    return 0;
}
