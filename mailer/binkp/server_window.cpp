// The listener's server window and the session windows of answered calls.
#include "mailer/binkp/server_window.h"

#include "run/runstate.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/lang/lang.h"
#include "core/os/os.h"
#include "mailer/binkp/sessions.h"
#include "mailer/binkp/tasks.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

enum : uint32_t { MSG_TITLE = 1, MSG_LAST_CALLER = 2, MSG_LAST_CALL = 3, MSG_SESSION = 4, MSG_PANEL = 5 };
enum : uint16_t { KEY_F3 = 0x3D00, KEY_F9 = 0x4300 };
const int FIRST_SLOT_ROW = 7;

MessageTable messages;
std::once_flag messages_once;

const char* message(uint32_t n) {
    // The section is loaded when the first text is asked for, and call_once keeps it to one load
    // even if several threads ask together.
    std::call_once(messages_once, [] { lang_load_section(2, &messages); });
    return lang_message(&messages, 2, n);
}

uint8_t colour(int index) {
    return g_config.colours()[index];
}

// Guards slot_used. A freed slot only raises refresh, so the thread that ends a session never
// draws on the server window itself; the next poll does.
std::mutex slots_lock;
bool slot_used[BINKP_DISPLAY_SLOTS] = {};
std::atomic<bool> refresh{false};

// The value after a label in column 3: one blank after it, to the frame.
void value_after(ConsoleWindow* w, int row, const char* label, const char* text) {
    // A label of 9 characters puts the value at column 3 + 9 + 1 = 13 and leaves 66 cells, up to
    // column 78. A label too long to leave a cell shows no value.
    int column = 3 + int(strlen(label)) + 1;
    if (column < 79) window_text_at(w, row, column, text, 79 - column, colour(4));
}

std::string slot_label(int slot) {
    char text[80];
    snprintf(text, sizeof text, "%s %d", message(MSG_SESSION), slot + 1);
    return text;
}

// Owns the pair it is given and deletes it, whether or not a history hook is set.
void view_thread(void* argument) {
    auto* v = static_cast<std::pair<std::string, int>*>(argument);
    BinkpHooks hooks = binkp_hooks();
    if (hooks.view_history) hooks.view_history(v->first.c_str(), v->second);
    delete v;
}

bool starts_with_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

ConsoleWindow* binkp_server_window_open() {
    if (!log_screen_on()) return nullptr;
    ConsoleWindow* w = window_create(2, 1, 18, 80, KEY_F3, 0, 2);
    if (!w) return nullptr;
    uint8_t line = window_settings().graphic_frames ? 0xC4 : '-';
    for (int row : {3, 6}) {
        window_goto_abs(w, row, 2);
        window_put_repeat(w, line, 78);
    }
    window_text_at(w, 2, 3, message(MSG_TITLE), 76, colour(3));
    window_text_at(w, 4, 3, message(MSG_LAST_CALLER), 76, colour(3));
    window_text_at(w, 5, 3, message(MSG_LAST_CALL), 76, colour(3));
    for (int i = 0; i < BINKP_DISPLAY_SLOTS; i++)
        window_text_at(w, FIRST_SLOT_ROW + i, 3, slot_label(i).c_str(), 76, colour(3));
    window_flush(w);
    server_status_panel(message(MSG_PANEL), 2);
    return w;
}

void binkp_server_window_close(ConsoleWindow* w) {
    if (w) window_close(w);
}

// Without a server window it returns -1 too, and binkp_answer_window_open then opens nothing for
// the call. When the slots run out, the caller still appears in the two upper rows.
int binkp_display_slot_take(ConsoleWindow* server, const sockaddr_in& peer) {
    if (!server) return -1;
    uint32_t ip = ntohl(peer.sin_addr.s_addr);
    char address[40];
    // The eight trailing blanks wipe what a longer address left behind: the shortest has 7
    // characters, the longest 15.
    snprintf(address, sizeof address, "%i.%i.%i.%i        ", int(ip >> 24), int(ip >> 16 & 255),
             int(ip >> 8 & 255), int(ip & 255));
    char when[40];
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    strftime(when, sizeof when, "%T %D", &t);
    value_after(server, 5, message(MSG_LAST_CALL), when);
    value_after(server, 4, message(MSG_LAST_CALLER), address);
    int slot = -1;
    {
        // The slot is marked before its row is drawn, so a poll that comes in between does not
        // take it for a free one and blank it.
        std::lock_guard<std::mutex> g(slots_lock);
        for (int i = 0; i < BINKP_DISPLAY_SLOTS && slot < 0; i++)
            if (!slot_used[i]) {
                slot_used[i] = true;
                slot = i;
            }
    }
    if (slot >= 0) value_after(server, FIRST_SLOT_ROW + slot, slot_label(slot).c_str(), address);
    window_flush(server);
    return slot;
}

void binkp_display_slot_free(int slot) {
    // Accepts the -1 of a call that got no slot, so the result of binkp_display_slot_take can be
    // passed back unchecked.
    if (slot < 0 || slot >= BINKP_DISPLAY_SLOTS) return;
    std::lock_guard<std::mutex> g(slots_lock);
    slot_used[slot] = false;
    refresh = true;
}

void binkp_server_window_poll(ConsoleWindow* server, const char* history_file, int history_kind) {
    if (!server) return;
    // The flag is cleared before the slots are read: a slot freed during this pass raises it again
    // and is caught by the next one. A slot already taken again keeps its new caller, because
    // slot_used is checked here.
    if (refresh.exchange(false)) {
        std::lock_guard<std::mutex> g(slots_lock);
        for (int i = 0; i < BINKP_DISPLAY_SLOTS; i++)
            if (!slot_used[i]) value_after(server, FIRST_SLOT_ROW + i, slot_label(i).c_str(), "");
        window_flush(server);
    }
    KeyEvent key;
    if (window_get_key(server, &key, nullptr, 0) != 1) return;
    uint32_t code = key_code(key);
    if (code == KEY_ALT_X) exit_byte = 1;
    if (code == KEY_F9 && history_file && history_file[0]) {
        // The pair holds its own copy of the file name, as the thread may outlive this call.
        // view_thread deletes it; if no thread starts, it is deleted here.
        auto* v = new std::pair<std::string, int>(history_file, history_kind);
        if (!thread_start(view_thread, 16384, v)) delete v;
    }
}

ConsoleWindow* binkp_answer_window_open(int slot) {
    if (slot < 0 || !log_screen_on()) return nullptr;
    ConsoleWindow* w = window_create(2, 1, 18, 80, uint16_t('1' + slot), 0, 2);
    if (!w) return nullptr;
    uint8_t line = window_settings().graphic_frames ? 0xC4 : '-';
    for (int row : {5, 9, 13}) {
        window_goto_abs(w, row, 2);
        window_put_repeat(w, line, 78);
    }
    window_set_region(w, 14, 3, 16, 78);
    window_set_attr(w, colour(4));
    window_flush(w);
    return w;
}

// Takes the window as void* to fit the status callback of BinkpSettings, which passes a context
// and a text. A null window makes it do nothing.
void binkp_answer_status(void* window, const char* text) {
    ConsoleWindow* w = static_cast<ConsoleWindow*>(window);
    if (!w) return;
    static const char* const header[] = {"SYS", "ZYZ", "LOC"};
    // The index in header gives the row: "ZYZ" is 1, so it lands in row 3.
    for (int i = 0; i < 3; i++)
        if (starts_with_nocase(text, header[i])) window_text_at(w, 2 + i, 3, text, 75, colour(4));
    // The text goes through "%s" because it can come from the remote, and a percent sign in it
    // must not act as a format.
    binkp_status_line(w, "%s", text);
}
