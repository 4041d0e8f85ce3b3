// The scheduler's key screens while the console screen is on: the servers, the file queue, the events, the
// address prompt, and the two session history files. Each runs in the scheduler thread, which meanwhile does
// nothing else; all but the history viewer hold "tavbusy.0" while open, so that the configuration program
// and other runs stay out. Esc closes a screen.
#include "control/screens.h"

#include "run/config_view.h"
#include "run/runstate.h"
#include "control/scheduler.h"
#include "control/mainprog.h"
#include "control/queue_view.h"
#include "control/standins.h"
#include "core/config/config.h"
#include "core/config/events.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "core/os/wildcard.h"
#include "mail/pop3d/pop3d.h"
#include "mail/servers/servers.h"
#include "mailer/binkp/listener.h"
#include "mailer/queue/queue.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint8_t SCREEN_GROUP = 60;

// tavbusy.0 for as long as the screen is open, unless the run held it already.
struct BusyWhileOpen {
    // True only when this object raised the flag itself. If the run held it already, or raising it
    // failed, raised stays false: the screen opens all the same and the destructor leaves the flag
    // alone, so closing a screen never drops the flag of a run that still needs it.
    bool raised;
    BusyWhileOpen() : raised(!busy_flag_held() && raise_busy_flag()) {}
    ~BusyWhileOpen() {
        if (raised) drop_busy_flag();
    }
};

// The declaration carries the printf attribute, which lets the compiler check the arguments of
// each call against its format text.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Builds the text in a fixed buffer, so a result longer than 511 characters is cut there and not
// reported.
std::string format(const char* f, ...) {
    char text[512];
    va_list args;
    va_start(args, f);
    vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

// The rule is one character repeated: a plain '-' when the configuration asks for ASCII frames,
// else 0xC4, the horizontal line of the DOS code pages.
std::string rule_line(int width) {
    return std::string(size_t(width), g_config.ascii_frames() ? '-' : char(0xC4));
}

// A window with a title, a heading and its rule, and a list box over the lines: the chosen line's index
// (0-based) on Enter, -1 on Esc or when no key can come.
int list_screen(int top, int left, int bottom, int right, const char* title, const std::string& heading,
                const std::vector<std::string>& lines, ListBoxState* state) {
    // A window that cannot be made counts as Esc, so a caller that loops on this function ends
    // instead of spinning.
    ConsoleWindow* w = window_create(top, left, bottom, right, 0, WINDOW_CREATE_ON_TOP, SCREEN_GROUP);
    if (!w) return -1;
    window_set_attr(w, window_settings().list_attr);
    // The next free row inside the window. Title and heading are each optional and move it down,
    // so the list begins at row 2 with neither, at row 4 with a heading and its rule, and at row 5
    // with all three.
    int row = 2;
    if (title && *title) {
        window_goto_abs(w, row++, 3);
        window_puts(w, title, 0);
    }
    if (!heading.empty()) {
        window_goto_abs(w, row++, 3);
        window_puts(w, heading.c_str(), right - left - 3);
        window_goto_abs(w, row++, 3);
        window_puts(w, rule_line(right - left - 3).c_str(), 0);
    }
    window_set_region(w, row, 3, bottom - top, right - left - 1);
    std::vector<const char*> items;
    // An empty line would not be drawn as a line of the list: it shows one blank.
    std::vector<std::string> shown = lines;
    // The list box always gets at least one item, so an empty list still opens as a window with
    // one blank line.
    if (shown.empty()) shown.emplace_back();
    for (std::string& l : shown)
        if (l.empty()) l.push_back(' ');
    // The items point into the strings of shown, so they are gathered only after the padding
    // above; changing shown later could leave them dangling.
    for (const std::string& l : shown)
        items.push_back(l.c_str());
    int chosen = -1;
    for (;;) {
        KeyEvent key = list_box_select(w, LIST_ARRAY, int(items.size()), state, nullptr, items.data());
        uint32_t code = key_code(key);
        // Without the second test a console that can deliver no more keys would keep this loop
        // turning for ever. Keys other than Esc and Enter simply go round again.
        if (code == KEY_ESC || !console_input_open()) break;
        if (code == KEY_ENTER) {
            // state->selected counts from 1, the result from 0. Enter on the blank line of an
            // empty list gives -2, which queue_screen tells apart from Esc to show a message;
            // callers that need no such difference test for a negative value.
            chosen = lines.empty() ? -1 : state->selected - 1;
            if (lines.empty()) chosen = -2;
            break;
        }
    }
    window_close(w);
    return chosen;
}

// A box with a text, closed by box_close after its time.
ConsoleWindow* box_open(const char* text) {
    // h is half the text length rounded up, held between 12 and 37, and the columns run from 38 -
    // h to 42 + h. A text of 30 characters gives h = 15 and columns 23 to 57; the upper limit
    // gives columns 1 to 79, which still fit an 80-column screen, and longer text is cut when it
    // is written.
    int h = int(strlen(text) + 1) / 2;
    if (h < 12) h = 12;
    if (h > 37) h = 37;
    ConsoleWindow* w =
        window_create(8, 38 - h, 10, 42 + h, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_INPUT, 51);
    if (!w) return nullptr;
    window_set_attr(w, window_settings().list_attr);
    window_goto_abs(w, 2, 3);
    window_puts(w, text, w->width - 4);
    window_flush(w);
    return w;
}

void box_close(ConsoleWindow* w, int ms) {
    // The wait comes even when the box could not be opened, so callers can rely on the pause; a
    // stop request ends it early.
    wake_wait_for(control_wake(), ms, [] { return stop_request != 0; });
    if (w) window_close(w);
}

// ---- servers ----

struct ServerLine {
    int name_message;
    // Pointer to the ServerConfig method that says whether the server is configured; server_screen
    // calls it on the head it has read.
    uint32_t (ServerConfig::*configured)() const;
    bool (*running)();
    uint32_t mail_bit; // the server's bit in mail_servers_configure's mask; 0 for a thread of its own
};

// The message numbers also serve as identity: toggle_server knows two of the servers with threads
// of their own by 473 and 474 and takes any other line whose mail_bit is 0 for ident. A new line
// without a bit therefore needs a branch there too.
const ServerLine server_lines[] = {
    {473, &ServerConfig::ftp_on, [] { return ftp_stop_flag == 0; }, 0},
    {474, &ServerConfig::binkp_on, [] { return binkp_stop_flag == 0; }, 0},
    {475, &ServerConfig::ident_on, [] { return ident_stop_flag == 0; }, 0},
    {476, &ServerConfig::smtp_on, [] { return smtp_state == SERVER_RUNNING; }, 2},
    {477, &ServerConfig::pop3_on, [] { return pop3_state == SERVER_RUNNING; }, 1},
    {478, &ServerConfig::finger_on, [] { return finger_state == SERVER_RUNNING; }, 4},
};

void toggle_server(const ServerLine& s, const ServerConfig& head) {
    // Read once, so that the box text and the action agree even if the server changes state
    // meanwhile.
    bool running = s.running();
    ConsoleWindow* box = box_open(main_message(running ? 577 : 576));
    if (s.mail_bit) {
        // The server's bit is cleared first and put back only for a start. With a configured mask
        // of 7 and finger (bit 4) running, 7 & ~4 sends 3; with finger stopped, 3 | 4 sends 7.
        uint32_t mask = head.mail_servers() & ~s.mail_bit;
        if (!running) mask |= s.mail_bit;
        mail_servers_start_configure(mask);
    } else if (s.name_message == 473) {
        if (running)
            ftp_stop_flag = 1;
        else if (thread_start(ftpd_listener_thread, 32768, nullptr))
            ftp_stop_flag = 0;
    } else if (s.name_message == 474) {
        if (running)
            binkp_stop_flag = 1;
        else if (thread_start(binkp_server_thread, 8192, nullptr))
            binkp_stop_flag = 0;
    } else {
        if (running) {
            ident_stop_flag = 1;
        } else {
            // The user field may fill all its bytes without an end mark, hence the extra byte and
            // the zero. The copy is handed to the new thread as its argument and is freed here
            // only when that thread did not start.
            char* id = static_cast<char*>(malloc(ServerConfig::ident_user_size + 1));
            memcpy(id, head.ident_user(), ServerConfig::ident_user_size);
            id[ServerConfig::ident_user_size] = 0;
            // The flag is cleared before the thread starts and set again if the start fails, so
            // that the list does not show a server that is not there.
            ident_stop_flag = 0;
            if (!thread_start(ident_server_thread, 4096, id)) {
                free(id);
                ident_stop_flag = 1;
            }
        }
    }
    // The mail servers are reconfigured by another thread, and the box stays up for as long as two
    // seconds before server_screen reads the states again for its next list.
    control_notify();
    box_close(box, 2000);
}

// ---- history files ----

std::string size_text(uint32_t value) {
    if (value == 0) return "-";
    static const char units[] = "bkM";
    int k = 0;
    while (value > 2048 && k < 2) {
        value /= 1024;
        k++;
    }
    return format("%i%c", int(value), units[k]);
}

struct HistoryViewArgs {
    std::string name;
    int filter;
};

void show_history(const HistoryViewArgs& v) {
    char name[600];
    snprintf(name, sizeof name, "%s", v.name.c_str());
    // An empty name, a path that cannot be expanded and a file that cannot be opened all end in
    // the same message below.
    BufferedFile* f = name[0] && expand_path(name, sizeof name) ? file_open(name, "rbCssr") : nullptr;
    if (!f) {
        message_box_wait_key("%s", main_message(68));
        return;
    }
    std::vector<std::string> lines;
    std::string heading;
    // The configuration, not the file's content, decides how the file is read. The filter works on
    // records only; a text history is listed whole.
    if (g_config.text_history()) {
        heading = format("%-16.16s %-13.13s %s", main_message(59), main_message(60), main_message(61));
        char line[HISTORY_TRIM_LINE_MAX + 1];
        while (file_read_line_trimmed(line, f))
            lines.push_back(line);
    } else {
        heading = format("%-18.18s %-5.5s %-27.27s %-6.6s %-6.6s %s", main_message(62), main_message(63),
                         main_message(64), main_message(65), main_message(66), main_message(67));
        HistoryRecord r;
        bool header = true;
        // The first record is the file's header and is not listed. A read shorter than a full
        // record ends the loop, so an incomplete tail is left out.
        while (file_read(r.bytes, 1, HISTORY_RECORD_SIZE, f) == HISTORY_RECORD_SIZE) {
            if (header) {
                header = false;
                continue;
            }
            if (v.filter && r.kind() != v.filter) continue;
            std::string address =
                format("%i:%i/%i.%i", int(r.zone()), int(r.net()), int(r.node()), int(r.point()));
            lines.push_back(format("%.2i-%.2i-%.2i %.2i:%.2i:%.2i % 4i  %-25.25s   %-5s   %-5s  %i:%.2i",
                                   int(r.month()), int(r.day()), int(r.year() % 100), int(r.hour()),
                                   int(r.minute()), int(r.second()), int(r.kind()), address.c_str(),
                                   size_text(r.received()).c_str(), size_text(r.sent()).c_str(),
                                   int(r.duration() / 60), int(r.duration() % 60)));
        }
    }
    file_close(f);
    ListBoxState state{int(lines.size()), 0}; // the newest at the bottom, shown first
    if (state.selected < 1) state.selected = 1;
    // The chosen line is not used: Enter closes the viewer just as Esc does.
    list_screen(1, 1, 25, 80, nullptr, heading, lines, &state);
}

// ---- addresses ----

} // namespace

std::string address_prompt_pattern(const std::string& word) {
    // A first address whose zone and net are both 0 counts as no own address.
    if (g_config.akas.empty() || (g_config.akas[0].zone == 0 && g_config.akas[0].net == 0)) return word;
    // A zone given is complete. A pattern without a net ("*", "12?") stands for itself; one with a net
    // still needs the zone, or it could never match an address text, which always begins with one.
    if (word.find(':') != std::string::npos) return word;
    bool pattern = word.find_first_of("[]?*^") != std::string::npos;
    const FtnAddress& own = g_config.akas[0];
    if (word.find('/') == std::string::npos)
        return pattern ? word : format("%i:%i/%s", int(own.zone), int(own.net), word.c_str());
    return format("%i:%s", int(own.zone), word.c_str());
}

namespace {

// One matching address is enough, so a node can be found by any of its addresses; a node without
// addresses never matches.
bool node_matches(int i, const char* pattern) {
    for (int k = 0; k < config_node_address_count(i); k++) {
        char text[FTN_ADDRESS_TEXT];
        config_node_address_text(i, k, text, sizeof text);
        if (wildcard_match(text, pattern)) return true;
    }
    return false;
}

// True as soon as one of the node's addresses is ours; address_action_screen uses it to leave such
// entries unmarked.
bool node_is_own(const NodeRecord* node) {
    for (const FtnAddress& a : node->addresses)
        if (is_own_aka(&a)) return true;
    return false;
}

// Flag texts of the file flags 0 to 12 (0: none).
const int file_flag_messages[13] = {79, 80, 81, 82, 83, 84, 0, 85, 86, 87, 88, 89, 0};

std::string flag_texts(const QueueScreenFile& f, size_t room) {
    std::string out;
    for (int bit = 0; bit < 13; bit++) {
        if (!(f.flags >> bit & 1) || !file_flag_messages[bit]) continue;
        // Bits 8 to 12 have a meaning here only for files of type 7; for other types they are
        // passed over.
        if (bit >= 8 && f.type != 7) continue;
        std::string next =
            (out.empty() ? "" : ", ") + std::string(main_message(uint32_t(file_flag_messages[bit])));
        // The separator is counted in, and a text that would not fit ends the list, so no flag
        // text is added in part.
        if (out.size() + next.size() >= room) break;
        out += next;
    }
    return out;
}

// Takes the entry's id and not the entry, because the queue lock has been released since the list
// was made and the entry may be gone; queue_view_files then fails and the message says so.
void show_entry_files(uint32_t id) {
    std::vector<QueueScreenFile> files;
    if (!queue_view_files(id, &files)) {
        message_box_wait_key("%s", main_message(92));
        return;
    }
    std::vector<std::string> lines;
    for (const QueueScreenFile& f : files)
        lines.push_back(format("%-40.40s %-34.34s", f.text.c_str(), flag_texts(f, 80 - 41).c_str()));
    ListBoxState state{1, 0};
    list_screen(3, 1, 23, 80, nullptr, format("%-40.40s %-34.34s", main_message(90), main_message(91)), lines,
                &state);
}

// Reads through e.node, so it must be called under the queue lock. An entry without a node or
// address gets one of two general texts, picked by QE_MULTI.
std::string entry_destination(const QueueScreenEntry& e) {
    if (e.node && !e.node->addresses.empty()) {
        char text[FTN_ADDRESS_TEXT];
        return format_address(text, &e.node->addresses[0]);
    }
    return main_message((e.flags & QE_MULTI) ? 77 : 78);
}

} // namespace

void queue_screen() {
    BusyWhileOpen busy;
    // Kept outside the loop, so that the selection is still in place when the list is rebuilt
    // after a look at an entry's files.
    ListBoxState state{1, 0};
    for (;;) {
        std::vector<QueueScreenEntry> entries;
        std::vector<std::string> lines;
        // The lines are made under the queue-entries lock (a temporary node may go with its entry) and
        // the lock is let go before any key is waited for.
        queue_lock();
        queue_view_entries(&entries);
        for (const QueueScreenEntry& e : entries)
            lines.push_back(format("%4s %4s %4s %-45.45s % 4i % 4i",
                                   main_message((e.flags & QE_MAIL_CLASS) ? 73 : 74),
                                   (e.flags & QE_HAS_TQ) ? "" : main_message(75),
                                   (e.flags & QE_DONE) ? main_message(76) : "",
                                   entry_destination(e).c_str(), e.counts[0], e.counts[1]));
        queue_unlock();
        std::string heading = format("%-13.13s %-44.44s %-6.6s %s", main_message(69), main_message(70),
                                     main_message(71), main_message(72));
        int chosen = list_screen(2, 1, 24, 80, nullptr, heading, lines, &state);
        if (chosen == -1) return;
        if (chosen == -2) {
            message_box_wait_key("%s", main_message(92)); // the empty line
            continue;
        }
        // Only the id is used after the unlock; the node pointers in entries may no longer be
        // valid here.
        show_entry_files(entries[size_t(chosen)].id);
    }
}

void server_screen() {
    BusyWhileOpen busy;
    ServerConfig head;
    // Read once when the screen opens; without a readable configuration there is nothing to list.
    if (!config_read_server_head(&head)) return;
    ListBoxState state{1, 0};
    for (;;) {
        std::vector<std::string> lines;
        std::vector<const ServerLine*> shown;
        for (const ServerLine& s : server_lines) {
            if (!(head.*s.configured)()) continue;
            shown.push_back(&s);
            lines.push_back(format("%s %s", main_message(uint32_t(s.name_message)),
                                   main_message(s.running() ? 575 : 574)));
        }
        if (shown.empty()) return;
        // The height follows the list: six servers give rows 6 to 13, that is six lines and the
        // frame.
        int chosen = list_screen(6, 20, 7 + int(lines.size()), 60, nullptr, "", lines, &state);
        if (chosen < 0) return;
        toggle_server(*shown[size_t(chosen)], head);
    }
}

int event_choice_screen() {
    BusyWhileOpen busy;
    int count = g_events.scheduled();
    std::vector<std::string> lines;
    const char* days = main_message(42);
    for (int i = 0; i < count; i++) {
        const EventRecord& e = g_events.records[size_t(i)];
        char week[8];
        // Bit d of the mask shows the d-th character of message 42, a cleared bit a dash; a mask
        // of 5 shows the first and third days. The length test keeps a short translation from
        // being read past its end.
        for (int d = 0; d < 7; d++)
            week[d] = (e.day_mask() >> d & 1) && d < int(strlen(days)) ? days[d] : '-';
        week[7] = 0;
        char when[32] = "";
        time_t next = time_t(e.next_start());
        struct tm t;
        // A next start of 0 means no time to show, and the column stays empty.
        if (next && localtime_r(&next, &t)) strftime(when, sizeof when, "%T %D", &t);
        lines.push_back(format(" %c  %s     %3.3s    %s  %-30.30s", e.letter(), week,
                               main_message((e.flags() & EVF_DISABLED) ? 49 : 50), when, e.command()));
    }
    int rows = count + 5 < 23 ? count + 5 : 23;
    std::string heading = format("%-4.4s %-8.8s %-8.8s %-18.18s %s", main_message(44), main_message(45),
                                 main_message(46), main_message(47), main_message(48));
    ListBoxState state{1, 0};
    int chosen = list_screen(2, 1, 2 + rows + 1, 80, main_message(43), heading, lines, &state);
    // Both negative results, Esc and Enter on an empty list, become 0; the others are shifted to
    // numbers from 1.
    return chosen >= 0 ? chosen + 1 : 0;
}

int address_action_screen(int mode, uint32_t* poll_mask) {
    BusyWhileOpen busy;
    ConsoleWindow* w = window_create(10, 5, 15, 75, 0, WINDOW_CREATE_ON_TOP, SCREEN_GROUP);
    if (!w) return 0;
    window_set_attr(w, window_settings().list_attr);
    window_goto_abs(w, 2, 3);
    window_printf(w, main_message(51), main_message(uint32_t(52 + (mode ? 1 : 0))));
    char text[160] = "";
    window_goto_abs(w, 4, 3);
    // Only digits, address punctuation, pattern characters and the blank that separates words can
    // be typed. The length of 159 leaves room for the closing zero in text.
    InputField field{text, 159, 64, "0123456789:/.*?[]^ ", 0, w};
    int key = edit_input_line(&field);
    window_close(w);
    // Leaves before the reset below, so Esc or an empty line changes neither the run state nor
    // *poll_mask.
    if (key == KEY_ESC || !text[0]) return 0;

    reset_run_state();
    *poll_mask = 0;
    bool any = false;
    std::vector<NodeRecord*> marked;
    char copy[160];
    // strtok_r writes zeros into the string it splits, so it gets a copy; text stays whole for the
    // log line at the end.
    snprintf(copy, sizeof copy, "%s", text);
    char* save = nullptr;
    for (char* word = strtok_r(copy, " ", &save); word; word = strtok_r(nullptr, " ", &save)) {
        std::string pattern = address_prompt_pattern(word);
        if (mode) {
            for (int i = 0; i < config_node_count(); i++) {
                if (!node_matches(i, pattern.c_str())) continue;
                config_node(i)->set_poll_mark(1);
                // Nodes polled for mail also add their accounts to the mask, which gathers over
                // all words and all matching nodes.
                if (config_node_poll_kind(i) == NODE_KIND_MAIL) *poll_mask |= config_node_poll_accounts(i);
                any = true;
            }
        } else {
            std::vector<QueueScreenEntry> entries;
            queue_lock(); // the entries' nodes stay while it is held
            queue_view_entries(&entries);
            for (const QueueScreenEntry& e : entries) {
                // Entries that are done or in use are passed over, as are those with no address to
                // compare and those for this system itself.
                if ((e.flags & (QE_DONE | QE_BUSY)) || !e.node ||
                    e.node->addresses.empty() || node_is_own(e.node))
                    continue;
                for (const FtnAddress& a : e.node->addresses) {
                    char t[FTN_ADDRESS_TEXT];
                    format_address(t, &a);
                    if (!wildcard_match(t, pattern.c_str())) continue;
                    e.node->set_send_mark(1);
                    any = true;
                    break;
                }
            }
            queue_unlock();
        }
    }
    // Words that match nothing are not reported singly; the message comes only when no word marked
    // anything. By then the run state has already been reset.
    if (!any) {
        message_box_wait_key("%s", main_message(uint32_t(54 + (mode ? 1 : 0))));
        return 0;
    }
    action_word |= mode ? ACTION_POLL : ACTION_SEND;
    log_write(0, main_message(56), main_message(uint32_t(57 + (mode ? 1 : 0))), text);
    return 1;
}

void view_history_file(HistoryView* view) {
    if (!view) return;
    // The sign of the filter says who owns the record: -8 shows kind 8 and the record is deleted
    // below, 8 shows the same and leaves it to the caller.
    bool own_thread = view->filter < 0;
    // A null name becomes an empty one, which show_history answers with its message. The name is
    // copied into the arguments, and the record is deleted only after the viewer has closed.
    show_history({view->name ? view->name : "", own_thread ? -view->filter : view->filter});
    if (own_thread) delete view; // a viewer of its own: its record is its to free
}
