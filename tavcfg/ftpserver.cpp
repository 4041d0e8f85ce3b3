// The FTP server editor and the FTP user editor.
#include "tavcfg/ftpserver.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/servers.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/ftpusers.h"
#include "core/config/nodes.h"
#include "core/console/widgets.h"
#include "core/crypto/cipher.h"
#include "core/crypto/md5.h"
#include "core/os/os.h"
#include "mailer/ftp/ftpd_vfs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

enum : uint32_t {
    MSG_RIGHTS = 48,
    MSG_OUTSIDE_SET = 49,
    MSG_DUPLICATE_NAME = 50,
    MSG_NO_LINK = 51,
    MSG_NO_SETS = 52,
    MSG_SETS = 53,
    MSG_USERS = 54,
    MSG_DELETE_SET = 303,
    MSG_START_DIR_1 = 325,
    MSG_START_DIR_2 = 326,
    MSG_BAD_VIRTUAL = 331,
    MSG_CLASS1_PREFIX = 2421,
    MSG_CLASS1_STORED = 2422,
    MSG_USERS_CHANGED = 2423,
    MSG_DAMAGED = 2424,
};

// Shown in place of a stored password. edit_ftp_user ignores this text when it comes back from the
// form, so the stars do not become the password.
const char* const stars = "**********";
const char* const directory_chars = "0123456789abcdefghijklmnopqrstuvwxyz:\\/.-+=_#$&(){}~!@ <>";

// What one call of the editor works on; the list callbacks reach it here.
struct FtpEditor {
    FtpServerFile server;
    std::vector<FtpUserText> users;
    // Identity of the user file as it was read. save_files compares it with the file on disk to
    // notice a change made in the meantime.
    FtpUsersIdentity loaded;
    // Points into server.sets, so it must not be kept across a change of that vector's size;
    // edit_ftp_user clears it when it ends.
    const FtpDirSetText* current_set = nullptr; // the set of the user being edited
};
// Set by edit_ftp_server to its local FtpEditor and null outside that call. The functions below
// use it without a test.
FtpEditor* editor = nullptr;

// The forms call screen_run again and again on one descriptor, which keeps its window between the
// passes. This is called once, after the loop.
void close_form(ScreenDescriptor* d) {
    if (d->window) window_close(d->window);
    d->window = nullptr;
    screen_free(d);
}

// Opens a window and limits its text region to the inside of the frame: rows 6 to 19 make 14 rows,
// and the region ends at row 13. Null when the window does not open, in which case the callers
// return with their list unchanged.
ConsoleWindow* list_window(int top, int bottom, int left, int right, const char* title) {
    ConsoleWindow* w = open_window(top, bottom, left, right, title);
    if (w) window_set_region(w, 2, 2, bottom - top, right - left);
    return w;
}

// "\" turned into "/" and a "/" appended; false when a part of the path is "." or "..".
bool normalise_virtual_path(std::string* path) {
    std::replace(path->begin(), path->end(), '\\', '/');
    // With the closing "/" each part ends in a slash, so the find below cannot fail. An empty path
    // becomes "/", and "pub\in" becomes "pub/in/" with the parts "pub" and "in". The path stays
    // rewritten even when the answer is false.
    if (path->empty() || path->back() != '/') path->push_back('/');
    size_t start = 0;
    while (start < path->size()) {
        size_t end = path->find('/', start);
        std::string part = path->substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The mount table of a set as the FTP server builds it (real paths expanded).
FtpDirSet mount_table(const FtpDirSetText* set) {
    FtpDirSet table;
    // Without a set the table stays empty.
    if (!set) return table;
    table.head = set->head;
    for (const FtpMountText& m : set->mounts) {
        char real[1024];
        // The path is expanded in a copy, so the mount in the editor keeps the text as it was
        // typed and is saved that way.
        snprintf(real, sizeof real, "%s", m.real.c_str());
        expand_path(real, sizeof real);
        table.mounts.push_back(FtpMount{real, m.virt});
    }
    return table;
}

// The path resolved within the set as the FTP server resolves it; null when it is outside.
std::unique_ptr<FtpPathBuffer> resolve_in_set(const std::string& path, const FtpDirSetText* set) {
    FtpDirSet table = mount_table(set);
    // The resolver returns a buffer that the caller owns; the unique_ptr frees it, also when only
    // the test for null is wanted.
    return std::unique_ptr<FtpPathBuffer>(ftpd_resolve_path(path.c_str(), nullptr, table));
}

const FtpDirSetText* set_by_number(unsigned number) {
    for (const FtpDirSetText& s : editor->server.sets)
        if (s.head.set_number() == number) return &s;
    return nullptr;
}

// A number one above start, raised until taken(number) is false.
template <class Taken> uint16_t free_number(unsigned start, Taken taken) {
    unsigned n = start + 1;
    // The range is tested before taken(), so taken() sees numbers from 1 to 0xFFFF. A start of
    // 0xFFFF gives 0x10000, which wraps to 1. 0 is passed over because edit_directory_set takes it
    // for a set without a number. The count of tries keeps the loop finite.
    for (unsigned tries = 0; tries < 0x10000 && (n == 0 || n > 0xFFFF || taken(n)); tries++)
        n = n >= 0xFFFF ? 1 : n + 1;
    return uint16_t(n);
}

// name cut to keep characters, followed by the lowest number from 1 that no other name has.
template <class Names> std::string numbered_copy_name(const std::string& name, size_t keep, Names used) {
    std::string base = name.substr(0, keep);
    for (int i = 1;; i++) {
        std::string candidate = base + std::to_string(i);
        if (!used(candidate)) return candidate;
    }
}

// --- Address access list ---

int edit_access_entry(ConsoleWindow* w, int row, std::string* entry) {
    std::string text = *entry;
    // The typing goes into a copy, so leaving the line or emptying it keeps the old entry. The
    // result is 0 only when there was no old entry.
    if (!server_edit_line(w, row, 1, &text, 50, 40, "[]^*?123456789abcd0efghijklmnopqrstuvwxyz-.:") || text.empty())
        return entry->empty() ? 0 : 1;
    *entry = text;
    return 1;
}

void edit_access_list() {
    std::vector<std::string>& list = editor->server.ip_lines;
    RecordListCallbacks<std::string> cb;
    // The formatter may be called with null and then returns an empty text. Longer entries are cut
    // for display only.
    cb.format = [](const std::string* s) { return s ? s->substr(0, 39) : std::string(); };
    cb.edit = edit_access_entry;
    cb.confirm_delete = [](int, const std::string*) { return 1; };
    cb.less = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; };
    cb.copy = [](std::string*, const std::string*) {};
    ConsoleWindow* w = list_window(6, 19, 20, 62, nullptr);
    if (!w) return;
    uint32_t flags = 0x3EC0000 | (list.empty() ? 0x30000 : 0);
    int n = edit_record_list(w, &list, (int)list.size(), 65000, flags, cb);
    // The list editor returns how many entries count; anything the vector holds beyond that is
    // dropped.
    list.resize((size_t)n);
    window_close(w);
}

ScreenWord edit_ftp_access(ScreenWord, ScreenWord, ScreenWord) {
    FtpServerConfig& h = editor->server.head;
    ScreenDescriptor d;
    for (;;) {
        int32_t count = (int32_t)editor->server.ip_lines.size();
        uint8_t f = uint8_t(h.server_flags());
        ScreenVars vars = {sv_int((f >> 2) & 1), sv_int((f >> 1) & 1), sv_int(f & 1), sv_int_ref(&count)};
        int r = screen_run(94, &d, vars);
        // Results 1, 2 and 3 toggle bits 2, 1 and 0, the order in which the form shows them.
        // Result 1, for example, flips 1 << 2.
        if (r >= 1 && r <= 3) h.set_server_flags(f ^ (1u << (3 - r)));
        if (r == 4) edit_access_list();
        if (r <= 0) break;
    }
    close_form(&d);
    return 0;
}

ScreenWord edit_ftp_log(ScreenWord, ScreenWord, ScreenWord) {
    FtpServerConfig& h = editor->server.head;
    ScreenDescriptor d;
    // Results that toggle log-flag bits 0 to 9, by result.
    static const int bit_of[18] = {-1, 0, -1, -1, -1, -1, 1, -1, 2, 3, 9, 4, 5, 6, 8, 7, -1, -1};
    for (;;) {
        uint32_t flags = h.log_flags();
        auto bit = [&](int b) { return sv_int(int32_t((flags >> b) & 1)); };
        // The form writes through pointers to plain variables, so the numeric fields go through
        // locals and back into the header after the run.
        uint8_t ring = uint8_t(h.name_ring_size());
        uint16_t viewer = uint16_t(h.viewer_sessions()), xkeep = uint16_t(h.transfer_log_keep_kb()),
                 fkeep = uint16_t(h.ftp_log_keep_kb());
        ScreenVars vars = {bit(0), sv_text(h.transfer_log_buffer(), 250), sv_byte(&ring), bit(1),
                           sv_text(h.ftp_log_buffer(), 250), bit(2), bit(3), bit(4), bit(5), bit(6),
                           sv_u16(&viewer), bit(7), bit(8), sv_u16(&xkeep), sv_u16(&fkeep), bit(9),
                           sv_int(display_condition_b()), sv_int((h.server_flags() >> 3) & 1)};
        int r = screen_run(52, &d, vars);
        // Stored before the test for leaving, so that a number typed just before the form is
        // closed is kept.
        h.set_name_ring_size(ring);
        h.set_viewer_sessions(viewer);
        h.set_transfer_log_keep_kb(xkeep);
        h.set_ftp_log_keep_kb(fkeep);
        if (r <= 0) break;
        if (r < 18 && bit_of[r] >= 0) h.set_log_flags(flags ^ (1u << bit_of[r]));
        // This switch is bit 3 of the server flags and not a log flag, which is why bit_of has -1
        // for it.
        if (r == 17) h.set_server_flags(h.server_flags() ^ 0x08);
    }
    close_form(&d);
    return 0;
}

// --- Directory sets and mounts ---

std::string format_mount(const FtpMountText* m) {
    if (!m) return "";
    char line[80];
    // 26 characters and two spaces put the virtual path 28 columns behind the real one, in line
    // with columns 1 and 29, where edit_mount edits the two.
    snprintf(line, sizeof line, "%-26.26s  %-28.28s", m->real.c_str(), m->virt.c_str());
    return line;
}

// Edits the real path, then the virtual one, and writes to the mount only when both are accepted,
// with result 2. Leaving either line early gives 1 for a mount that was complete before and 0 for
// one that was not.
int edit_mount(ConsoleWindow* w, int row, FtpMountText* m) {
    bool whole = !m->real.empty() && !m->virt.empty();
    std::string real = m->real;
    for (;;) {
        if (!server_edit_line(w, row, 1, &real, 259, 27, directory_chars) || real.empty()) return whole ? 1 : 0;
        char path[260];
        snprintf(path, sizeof path, "%s", real.c_str());
        // validate_directory works on the buffer and may change it. A refused path is offered
        // again in the form it left there.
        if (validate_directory(path, sizeof path) == 0 && path[0]) {
            real = path;
            break;
        }
        real = path;
    }
    char shown[40];
    snprintf(shown, sizeof shown, "%-27.27s", real.c_str());
    // The line editor for the virtual path covers only the right half, so the accepted real path
    // is drawn here. Padding to 27 characters wipes what is left of a longer text.
    window_text_at(w, w->inner_top + row, w->inner_left + 1, shown, 27, scheme_byte(SCHEME_NORMAL));
    std::string virt = m->virt;
    for (;;) {
        if (!server_edit_line(w, row, 29, &virt, 259, 27, directory_chars) || virt.empty()) return whole ? 1 : 0;
        if (normalise_virtual_path(&virt)) break;
        message_box_wait_key("%s", cfg_message(MSG_BAD_VIRTUAL));
    }
    m->real = real;
    m->virt = virt;
    return 2;
}

void edit_mounts(FtpDirSetText* set) {
    RecordListCallbacks<FtpMountText> cb;
    cb.format = format_mount;
    cb.edit = edit_mount;
    cb.confirm_delete = [](int, const FtpMountText*) { return 1; };
    cb.less = [](const FtpMountText& a, const FtpMountText& b) { return strcasecmp(a.real.c_str(), b.real.c_str()) < 0; };
    cb.copy = [](FtpMountText*, const FtpMountText*) {};
    ConsoleWindow* w = list_window(7, 20, 10, 70, nullptr);
    if (!w) return;
    uint32_t flags = 0x3E40000 | (set->mounts.empty() ? 0x20000 : 0);
    int n = edit_record_list(w, &set->mounts, (int)set->mounts.size(), 250, flags, cb);
    set->mounts.resize((size_t)n);
    window_close(w);
    // Sorting has to follow the resize, or spare records behind the counted ones would be sorted
    // in among the mounts.
    std::stable_sort(set->mounts.begin(), set->mounts.end(), cb.less);
}

// self is recognised by its address, so it has to be the element in the vector and not a copy;
// otherwise a set would find its own number taken.
bool set_number_taken(unsigned n, const FtpDirSetText* self) {
    for (const FtpDirSetText& s : editor->server.sets)
        if (&s != self && s.head.set_number() == n) return true;
    return false;
}

// Runs the form of one set until it has a name or is given up. A set number of 0 marks a new set,
// which gets its number before the form opens. The result is 0 for a new set left without a name
// and for an old one whose deletion is confirmed, otherwise 1.
int edit_directory_set(ConsoleWindow*, int, FtpDirSetText* set) {
    bool fresh = set->head.set_number() == 0;
    if (fresh) set->head.set_set_number(free_number(0, [&](unsigned n) { return set_number_taken(n, set); }));
    ScreenDescriptor d;
    int result = 1;
    for (;;) {
        int32_t count = (int32_t)set->mounts.size();
        int r = screen_run(75, &d, {sv_text(set->head.name_buffer(), 20), sv_int_ref(&count)});
        if (r > 0) {
            edit_mounts(set);
            continue;
        }
        // The time is set whenever the form is left, whether or not something was edited.
        set->head.set_changed(uint32_t(clock_now()));
        if (set->head.name()[0]) break;
        // An old set without a name leads to a question. When console input is closed nobody can
        // answer it, so the loop ends here and the set stays.
        if (fresh || !console_input_open()) {
            result = fresh ? 0 : 1;
            break;
        }
        if (ask_question(MSG_DELETE_SET) == 1) {
            result = 0;
            break;
        }
    }
    close_form(&d);
    return result;
}

void edit_directory_sets() {
    std::vector<FtpDirSetText>& sets = editor->server.sets;
    RecordListCallbacks<FtpDirSetText> cb;
    cb.format = [](const FtpDirSetText* s) { return s ? std::string(s->head.name()) : std::string(); };
    cb.edit = edit_directory_set;
    cb.confirm_delete = [](int, const FtpDirSetText*) { return 1; };
    cb.less = [](const FtpDirSetText& a, const FtpDirSetText& b) { return strcasecmp(a.head.name(), b.head.name()) < 0; };
    // The copy may already stand in the list, so both searches skip it by address. The number
    // search starts above the source: a copy of set 3 gets 4, or the next number that is free.
    cb.copy = [&sets](FtpDirSetText* copy, const FtpDirSetText* source) {
        std::string name = numbered_copy_name(source->head.name(), 15, [&](const std::string& n) {
            for (const FtpDirSetText& s : sets)
                if (&s != copy && strcasecmp(s.head.name(), n.c_str()) == 0) return true;
            return false;
        });
        copy->head.set_name(name.c_str());
        copy->head.set_set_number(free_number(source->head.set_number(), [&](unsigned n) { return set_number_taken(n, copy); }));
    };
    ConsoleWindow* w = list_window(5, 20, 25, 55, cfg_message(MSG_SETS));
    if (!w) return;
    int n = edit_record_list(w, &sets, (int)sets.size(), 1000, 0x3E00000, cb);
    sets.resize((size_t)n);
    window_close(w);
}

// --- Users ---

bool user_name_taken(const char* name, const FtpUserText* self) {
    for (const FtpUserText& u : editor->users)
        if (&u != self && strcasecmp(u.record.name(), name) == 0) return true;
    return false;
}

bool user_number_taken(unsigned n, const FtpUserText* self) {
    for (const FtpUserText& u : editor->users)
        if (&u != self && u.record.name()[0] && u.record.user_number() == n) return true;
    return false;
}

// A stored enciphered password with a 0 byte before other bytes: a shorter password matches it too.
bool class1_has_inner_zero(const uint8_t* stored) {
    bool zero = false;
    for (size_t i = 0; i < FtpUserRecord::password_size; i++) {
        if (stored[i] == 0) zero = true;
        else if (zero) return true;
    }
    return false;
}

// The password enciphered as the FTP server compares it; false when the form holds a 0 byte, which
// would make a prefix of the password match as well.
bool class1_encipher(const char* name, const char* password, uint8_t* out) {
    size_t n = strlen(password);
    if (n == 0 || n > FtpUserRecord::password_size) return false;
    uint8_t text[FtpUserRecord::password_size] = {};
    memcpy(text, password, n);
    StreamCipher cipher;
    std::string key = ftp_class1_key(name);
    if (!cipher_init(&cipher, CIPHER_SCRAMBLER, key.c_str())) return false;
    // Only the n typed bytes are enciphered. The rest of the field stays 0, and the search for a 0
    // byte below covers the same n bytes, so the padding does not count.
    cipher_encrypt(&cipher, text, n);
    cipher_free(&cipher);
    if (memchr(text, 0, n)) return false;
    memcpy(out, text, sizeof text);
    return true;
}

std::string node_text(const NodeRecord& n) {
    std::string address = n.addresses.empty() ? "" : address_text_domain(&n.addresses[0]);
    return n.name + " (" + address + ")";
}

const NodeRecord* node_by_id(uint32_t id) {
    if (!id) return nullptr;
    for (const NodeRecord& n : g_nodes.nodes)
        if (n.node_id() == id) return &n;
    return nullptr;
}

void pick_linked_node(FtpUserRecord* r) {
    std::vector<const NodeRecord*> nodes;
    std::vector<std::string> texts = {cfg_message(MSG_NO_LINK)};
    int initial = 0;
    for (const NodeRecord& n : g_nodes.nodes) {
        if (n.poll_kind() != 1 && n.send_kind() != 1) continue;
        // texts starts with the "no link" line, so its size before the push is the index of this
        // node: the first node listed has index 1.
        if (r->node_linked() && n.node_id() == r->node_id()) initial = (int)texts.size();
        nodes.push_back(&n);
        texts.push_back(node_text(n));
    }
    std::vector<const char*> items;
    // The pointers are collected only after texts has its final size, since a growing vector can
    // move its strings.
    for (const std::string& t : texts) items.push_back(t.c_str());
    int pick = pick_list(items.data(), (int)items.size(), 8, 30, 12, 0, initial);
    if (pick <= 0) return;
    if (pick == 1) {
        r->set_node_id(0);
        r->set_node_linked(0);
    } else {
        // Picks count from 1 and the first line is "no link", so pick 2 is nodes[0].
        r->set_node_id(nodes[(size_t)pick - 2]->node_id());
        r->set_node_linked(1);
    }
}

void pick_directory_set(FtpUserRecord* r) {
    std::vector<const char*> names;
    int initial = 0;
    for (const FtpDirSetText& s : editor->server.sets) {
        if (editor->current_set == &s) initial = (int)names.size();
        names.push_back(s.head.name());
    }
    int pick = pick_list(names.data(), (int)names.size(), 8, 30, 12, 0, initial);
    if (pick <= 0) return;
    // The pointer and the number in the record change together, because start directories and path
    // entries are checked against current_set.
    editor->current_set = &editor->server.sets[(size_t)pick - 1];
    r->set_dir_set(editor->current_set->head.set_number());
}

std::string format_path_entry(const FtpDirEntry* e) {
    if (!e) return "";
    char line[300];
    // Bits 0 to 4 stand for R, W, X, L and D, so rights 0x09 show as R--L-. Bit 0x80, which
    // edit_path_entry sets for wildcards, is not shown.
    uint8_t r = uint8_t(e->rights());
    snprintf(line, sizeof line, "%-43s %c%c%c%c%c", e->path(), r & 0x01 ? 'R' : '-', r & 0x02 ? 'W' : '-',
             r & 0x04 ? 'X' : '-', r & 0x08 ? 'L' : '-', r & 0x10 ? 'D' : '-');
    return line;
}

// Toggles one right per pick until the list is left. Each toggle goes straight into the entry, so
// leaving does not take it back. The names stand in the order of the bits.
void pick_rights(FtpDirEntry* e) {
    static const char* const names[] = {"Read", "Write", "Execute", "List", "Delete"};
    char mark = g_config.ascii_frames() ? '*' : (char)0xFB;
    int at = 0;
    for (;;) {
        std::string lines[5];
        const char* items[5];
        for (int i = 0; i < 5; i++) {
            lines[i] = std::string(1, (e->rights() >> i) & 1 ? mark : ' ') + " " + names[i];
            items[i] = lines[i].c_str();
        }
        int pick = pick_list(items, 5, 9, 50, 0, 0, at);
        if (pick <= 0) return;
        // The bar stays on the line just toggled when the list is drawn again.
        at = pick - 1;
        e->set_rights(e->rights() ^ (1u << at));
    }
}

// Edits the path, checks it against the current set, then asks for the rights. Leaving the line
// keeps an old entry with result 1, but emptying the path gives 0 for an old entry too.
int edit_path_entry(ConsoleWindow* w, int row, FtpDirEntry* e) {
    std::string path = e->path();
    bool had = !path.empty();
    std::unique_ptr<FtpPathBuffer> resolved;
    bool wildcard = false;
    for (;;) {
        if (!server_edit_line(w, row, 1, &path, 249, 42, "?*0123456789abcdefghijklmnopqrstuvwxyz:\\/.-+=_#$&(){}~!@ <>"))
            return had ? 1 : 0;
        if (path.empty()) return 0;
        std::replace(path.begin(), path.end(), '\\', '/');
        size_t wild = path.find_first_of("*?");
        wildcard = wild != std::string::npos;
        std::string check = path;
        if (wildcard) {
            size_t slash = path.rfind('/', wild);
            check = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
        }
        resolved = resolve_in_set(check, editor->current_set);
        if (resolved) break;
        message_box_wait_key("%s", cfg_message(MSG_OUTSIDE_SET));
    }
    // A directory gets a closing "/". Wildcard paths are left as typed, since only their leading
    // directory was resolved.
    if (!wildcard && path.back() != '/' && ftpd_path_is_directory(*resolved)) path += '/';
    e->set_path(path.c_str());
    pick_rights(e);
    // Bit 0x80 marks a wildcard path. It is set or cleared on each edit, so an entry changed from
    // a pattern to a plain path loses it.
    e->set_rights(wildcard ? e->rights() | 0x80 : e->rights() & 0x7F);
    return 2;
}

void edit_path_entries(FtpUserText* u) {
    RecordListCallbacks<FtpDirEntry> cb;
    cb.format = format_path_entry;
    cb.edit = edit_path_entry;
    cb.less = [](const FtpDirEntry& a, const FtpDirEntry& b) { return strcasecmp(a.path(), b.path()) < 0; };
    cb.copy = [](FtpDirEntry*, const FtpDirEntry*) {};
    ConsoleWindow* w = list_window(6, 20, 14, 67, nullptr);
    if (!w) return;
    uint32_t flags = 0x3640000 | (u->entries.empty() ? 0x20000 : 0);
    int n = edit_record_list(w, &u->entries, (int)u->entries.size(), 250, flags, cb);
    u->entries.resize((size_t)n);
    window_close(w);
    std::stable_sort(u->entries.begin(), u->entries.end(), cb.less);
    // The record carries the count apart from the vector, so the two have to be brought into line
    // after the list was edited.
    u->record.set_entry_count(uint32_t(n));
}

// Numeric fields are copied out and back around each run, while ratios and counters arrive as text
// in work and are parsed here. The texts are made anew from the record on each pass, so a ratio
// that was not accepted shows its old value again.
ScreenWord edit_ftp_user_limits(FtpUserRecord* r) {
    ScreenDescriptor d;
    char work[1025] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    for (;;) {
        uint16_t days = uint16_t(r->days_left()), minutes = uint16_t(r->session_minutes()),
                 up = uint16_t(r->upload_rate()), down = uint16_t(r->download_rate());
        uint8_t sessions = uint8_t(r->max_sessions());
        char ratio1[24], ratio2[24];
        snprintf(ratio1, sizeof ratio1, "%u %u", r->file_ratio_up(), r->file_ratio_down());
        snprintf(ratio2, sizeof ratio2, "%u %u", r->byte_ratio_up(), r->byte_ratio_down());
        std::string counters[4] = {std::to_string(r->files_up()), std::to_string(r->files_down()),
                                   std::to_string(r->kb_up()), std::to_string(r->kb_down())};
        ScreenVars vars = {sv_u16(&days),        sv_int(r->no_fallback()),  sv_text(ratio1, sizeof ratio1),
                           sv_text(ratio2, sizeof ratio2), sv_string(&counters[0]), sv_string(&counters[1]),
                           sv_string(&counters[2]), sv_string(&counters[3]), sv_byte(&sessions),
                           sv_u16(&minutes),     sv_int(r->limit_ends_transfers()), sv_u16(&up), sv_u16(&down)};
        int res = screen_run(71, &d, vars);
        r->set_days_left(days);
        r->set_session_minutes(minutes);
        r->set_upload_rate(up);
        r->set_download_rate(down);
        r->set_max_sessions(sessions);
        if (res <= 0) break;
        if (res == 3) r->set_limit_ends_transfers(r->limit_ends_transfers() ^ 1);
        if (res == 5) r->set_no_fallback(r->no_fallback() ^ 1);
        if (res == 6 || res == 7) {
            unsigned a, b;
            // Both numbers, or nothing changes.
            if (sscanf(work, "%u %u", &a, &b) == 2 && a <= 0xFFFF && b <= 0xFFFF) {
                if (res == 6) r->set_file_ratio_up(a), r->set_file_ratio_down(b);
                else r->set_byte_ratio_up(a), r->set_byte_ratio_down(b);
            }
        }
        if (res >= 10 && res <= 13) {
            unsigned long v = strtoul(work, nullptr, 10);
            // Counters stop at the 32-bit limit instead of wrapping: 5000000000 becomes
            // 4294967295. A text without a number gives 0.
            uint32_t n = v > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(v);
            if (res == 10) r->set_files_up(n);
            if (res == 11) r->set_files_down(n);
            if (res == 12) r->set_kb_up(n);
            if (res == 13) r->set_kb_down(n);
        }
    }
    close_form(&d);
    return 0;
}

// Most fields go into the record as soon as they are accepted, but a typed password waits in a
// local buffer until the form ends with result 0. A negative result drops that password and leaves
// the other changes in place. The return value depends only on whether the user has a name.
int edit_ftp_user(ConsoleWindow*, int, FtpUserText* u) {
    FtpUserRecord& r = u->record;
    bool fresh = r.name()[0] == 0;
    // A new user starts in the first set, so that paths can be checked before a set is picked.
    if (fresh && !editor->server.sets.empty()) r.set_dir_set(editor->server.sets[0].head.set_number());
    editor->current_set = set_by_number(r.dir_set());
    uint8_t kept[FtpUserRecord::password_size];
    memcpy(kept, r.password(), sizeof kept);
    char password[41] = {};
    bool typed = false;
    if (r.user_class() <= FTP_CLASS_ENCIPHERED) snprintf(password, sizeof password, "%s", stars);
    if (r.user_class() == FTP_CLASS_ENCIPHERED && class1_has_inner_zero(kept))
        message_box_wait_key("%s", cfg_message(MSG_CLASS1_STORED));
    // A link to a node that is no longer in the node list is dropped as soon as the user is
    // opened.
    if (r.node_linked() && !node_by_id(r.node_id())) r.set_node_linked(0);
    ScreenDescriptor d;
    char work[1025] = {};
    d.work_area = work;
    d.work_size = sizeof work;
    for (;;) {
        const NodeRecord* node = r.node_linked() ? node_by_id(r.node_id()) : nullptr;
        char node_buffer[200];
        snprintf(node_buffer, sizeof node_buffer, "%s", node ? node_text(*node).c_str() : "");
        char set_name[24];
        snprintf(set_name, sizeof set_name, "%s", editor->current_set ? editor->current_set->head.name() : "");
        int32_t user_class = int32_t(r.user_class()), entries = int32_t(u->entries.size());
        ScreenVars vars = {sv_text(r.name_buffer(), 40), sv_int_ref(&user_class), sv_text(password, sizeof password),
                           sv_int(r.may_delete()), sv_int(node != nullptr), sv_text(node_buffer, sizeof node_buffer),
                           sv_text(r.home_buffer(), 250), sv_text(set_name, sizeof set_name), sv_int_ref(&entries),
                           sv_int(show_secrets),
                           sv_call([&r](ScreenWord, ScreenWord, ScreenWord) { return edit_ftp_user_limits(&r); }),
                           sv_int(!r.full_access())};
        int res = screen_run(53, &d, vars);
        if (res < 0) break;
        if (res == 0) {
            if (!r.name()[0]) break;
            // A new user gets the number when the form is accepted, searched upwards from the
            // number already in the record.
            if (fresh) r.set_user_number(free_number(r.user_number(), [&](unsigned n) { return user_number_taken(n, u); }));
            if (!typed || r.user_class() >= FTP_CLASS_EMAIL) {
                if (r.user_class() == FTP_CLASS_DIGEST) memcpy(r.password(), kept, FtpUserRecord::password_size);
            } else if (r.user_class() == FTP_CLASS_DIGEST) {
                uint8_t digest[FtpUserRecord::password_size] = {};
                Md5Context md5;
                md5_init(&md5);
                md5_update(&md5, password, strlen(password));
                md5_final(digest, &md5);
                memcpy(r.password(), digest, FtpUserRecord::password_size);
            } else {
                uint8_t form[FtpUserRecord::password_size];
                // Enciphered only now, because the key depends on the name and the name may have
                // changed after the password was typed. If the form is refused, the stored bytes
                // stay.
                if (class1_encipher(r.name(), password, form)) memcpy(r.password(), form, FtpUserRecord::password_size);
            }
            break;
        }
        switch (res) {
        case 1:
            // The typed name is still in work and reaches the record only after the check. On a
            // duplicate the field is opened again.
            if (work[0] && user_name_taken(work, u)) {
                message_box_wait_key("%s", cfg_message(MSG_DUPLICATE_NAME));
                d.flags |= SCREEN_REEDIT;
                break;
            }
            r.set_name(work);
            break;
        case 2:
            r.set_full_access(r.full_access() ^ 1);
            break;
        case 3:
            // The class goes round from email to open to digest and back to email. A user with an
            // enciphered password goes to email and does not come back to that class through this
            // switch.
            r.set_user_class(r.user_class() == FTP_CLASS_EMAIL ? FTP_CLASS_OPEN
                             : r.user_class() == FTP_CLASS_OPEN ? FTP_CLASS_DIGEST
                                                                : FTP_CLASS_EMAIL);
            break;
        case 4:
            // One result serves two fields: for the email and open classes it toggles the right to
            // delete, for the others it brings a typed password.
            if (r.user_class() >= FTP_CLASS_EMAIL) {
                r.set_may_delete(r.may_delete() ^ 1);
                break;
            }
            if (!work[0] || strcasecmp(work, stars) == 0) break;
            if (r.user_class() == FTP_CLASS_ENCIPHERED) {
                uint8_t form[FtpUserRecord::password_size];
                // This is only a trial, and its output is thrown away. It lets the user choose
                // another password while the field can still be opened again.
                if (!class1_encipher(r.name(), work, form)) {
                    message_box_wait_key("%s", cfg_message(MSG_CLASS1_PREFIX));
                    d.flags |= SCREEN_REEDIT;
                    break;
                }
            }
            snprintf(password, sizeof password, "%.40s", work);
            typed = true;
            break;
        case 5:
            pick_linked_node(&r);
            break;
        case 6:
            pick_directory_set(&r);
            break;
        case 7:
            // The start directory is a virtual path, so it must begin with "/", and it has to lie
            // within the set chosen at this moment.
            if (work[0] != '/') {
                message_box_wait_key("%s\n%s", cfg_message(MSG_START_DIR_1), cfg_message(MSG_START_DIR_2));
                d.flags |= SCREEN_REEDIT;
            } else if (!resolve_in_set(work, editor->current_set)) {
                message_box_wait_key("%s", cfg_message(MSG_OUTSIDE_SET));
                d.flags |= SCREEN_REEDIT;
            } else {
                r.set_home(work);
            }
            break;
        case 8:
            edit_path_entries(u);
            break;
        default:
            break;
        }
    }
    close_form(&d);
    // The list of sets can be edited once the users are left, which could move its elements, so
    // the pointer must not outlive this form.
    editor->current_set = nullptr;
    return r.name()[0] ? 1 : 0;
}

void edit_users() {
    std::vector<FtpUserText>& users = editor->users;
    RecordListCallbacks<FtpUserText> cb;
    cb.format = [](const FtpUserText* u) { return u ? std::string(u->record.name()).substr(0, 20) : std::string(); };
    cb.edit = edit_ftp_user;
    cb.confirm_delete = [](int, const FtpUserText*) { return 1; };
    cb.less = compare_ftp_users;
    // The copy gets its own name and number, because both tell users apart. Names are compared
    // without regard to case, as in user_name_taken.
    cb.copy = [&users](FtpUserText* copy, const FtpUserText* source) {
        std::string name = numbered_copy_name(source->record.name(), 35, [&](const std::string& n) {
            for (const FtpUserText& u : users)
                if (&u != copy && strcasecmp(u.record.name(), n.c_str()) == 0) return true;
            return false;
        });
        copy->record.set_name(name.c_str());
        copy->record.set_user_number(
            free_number(source->record.user_number(), [&](unsigned n) { return user_number_taken(n, copy); }));
    };
    ConsoleWindow* w = list_window(4, 21, 28, 54, cfg_message(MSG_USERS));
    if (!w) return;
    int n = edit_record_list(w, &users, (int)users.size(), 65535, 0x3E00000, cb);
    users.resize((size_t)n);
    window_close(w);
}

// Returns 1 when the files are written, 0 after a reported write failure and -1 when the question
// about a changed user file was left. Only -1 takes edit_ftp_server back to its form.
int save_files() {
    FtpServerFile& s = editor->server;
    bool linked = false;
    // The header flag is worked out anew from the users on each save; one linked user is enough to
    // set it.
    for (const FtpUserText& u : editor->users) linked = linked || u.record.node_linked();
    s.head.set_links_ftn_nodes(linked ? 1 : 0);
    // A running tavw reloads only when the revision grows, also after the clock was set back.
    uint32_t now = uint32_t(clock_now());
    // With a stored revision of 1000 and a clock at 900, the new revision is 1001.
    s.head.set_revision(now > s.head.revision() ? now : s.head.revision() + 1);
    bool carry = true;
    // The comparison is made only when a user file was read at the start. Otherwise there is no
    // earlier state to compare with, and carry stays true.
    if (editor->loaded.present && !(ftp_users_identity() == editor->loaded)) {
        int answer = ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(MSG_USERS_CHANGED));
        if (answer < 0 && !console_input_open()) answer = 1; // no one to ask: tavw's counts stay
        if (answer < 0) return -1;
        carry = answer == 1;
    }
    if (!save_ftp_server_pair(&s, &editor->users, editor->loaded, carry)) {
        show_write_failure("ftpserv.tav / ftpuser.tav");
        return 0;
    }
    return 1;
}

} // namespace

// Puts "anonymous" before the other users, in whatever case it is written; the rest follow by name
// without regard to case. Equal names give false both ways, as a sort needs.
bool compare_ftp_users(const FtpUserText& a, const FtpUserText& b) {
    bool a_anon = strcasecmp(a.record.name(), "anonymous") == 0, b_anon = strcasecmp(b.record.name(), "anonymous") == 0;
    if (a_anon != b_anon) return a_anon;
    return strcasecmp(a.record.name(), b.record.name()) < 0;
}

// Makes the helper of the unnamed namespace callable from outside this file, with the same rules
// and result.
bool ftp_virtual_path_normalise(std::string* path) {
    return normalise_virtual_path(path);
}

// Loads both files into a local FtpEditor, runs the main form on it and writes them back only
// through save_files. The subforms change that copy alone, so leaving without saving discards
// their changes too.
ScreenWord edit_ftp_server(ScreenWord, ScreenWord, ScreenWord) {
    FtpEditor ed;
    editor = &ed;
    int loaded = load_ftp_server_file(&ed.server);
    // A result of 0 reports a damaged file, while a negative one means starting with the default
    // settings.
    if (loaded == 0) message_box_wait_key(cfg_message(MSG_DAMAGED), "ftpserv.tav");
    if (loaded < 0) ftp_server_defaults(&ed.server.head);
    // The header holds the number of users, so it has to be loaded first; with a count of 0 the
    // user file is not read.
    if (ed.server.head.user_count() && load_ftp_users_file(ed.server.head.user_count(), &ed.users, &ed.loaded) < 0)
        message_box_wait_key(cfg_message(MSG_DAMAGED), "ftpuser.tav");
    ScreenDescriptor d;
    for (;;) {
        FtpServerConfig& h = ed.server.head;
        uint16_t port = uint16_t(h.port()), known = uint16_t(h.known_limit()), email = uint16_t(h.email_limit()),
                 unknown = uint16_t(h.unknown_limit()), failed = uint16_t(h.failed_logins()),
                 idle = uint16_t(h.idle_minutes());
        ScreenVars vars = {sv_u16(&port),    sv_text(h.greeting_file_buffer(), 250), sv_text(h.welcome_file_buffer(), 250),
                           sv_u16(&known),   sv_u16(&email),   sv_u16(&unknown), sv_u16(&failed), sv_u16(&idle),
                           sv_call(edit_ftp_log), sv_call(edit_ftp_access), sv_int(display_condition_a()),
                           sv_string(&ed.server.bind_line)};
        int r = screen_run(51, &d, vars);
        h.set_port(port);
        h.set_known_limit(known);
        h.set_email_limit(email);
        h.set_unknown_limit(unknown);
        h.set_failed_logins(failed);
        h.set_idle_minutes(idle);
        if (r == 10) edit_directory_sets();
        if (r == 11) {
            // A user needs a directory set to resolve paths in, so the user list opens only when
            // at least one set exists.
            if (ed.server.sets.empty())
                message_box_wait_key("%s", cfg_message(MSG_NO_SETS));
            else
                edit_users();
        }
        // A positive result shows the form again, a negative one leaves without asking, and 0
        // leads to the save question. Leaving that question goes back to the form, and an answer
        // other than 1 ends the editor without writing.
        if (r > 0) continue;
        if (r < 0) break;
        int answer = ask_save_question();
        if (answer < 0) continue;
        if (answer == 1 && save_files() < 0) continue;
        break;
    }
    close_form(&d);
    // ed ends with this call, so the global pointer must not keep its address.
    editor = nullptr;
    return 0;
}
