/*
 * Runs the accept loop of a listening server and draws its window with one row per session slot.
 * The loop claims a slot for an accepted client and hands descriptor, slot and session number to
 * the caller's start routine. Slot flags, session count and redraw request are atomics in
 * ServerWindow: freeing a slot draws nothing itself but leaves a request that the next poll
 * carries out. Without a screen the window is null, slots come out as -1, and clients are served
 * all the same.
 */
#include "run/server_window.h"

#include "run/runstate.h"
#include "run/status.h"
#include "core/config/config.h"
#include "core/console/widgets.h"
#include "core/log/log.h"
#include "core/net/deadline.h"
#include "core/net/socket.h"
#include "core/os/wake.h"
#include "core/os/os.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <string>

namespace {

// Slots 0 to 8 take rows 7 to 15.
enum : int { FIRST_SLOT_ROW = 7, SEPARATOR_ROW = 4 };

uint8_t colour(int index) {
    return g_config.colours()[index];
}

void value_after(ConsoleWindow* w, int row, const char* label, const char* text) {
    // Labels start at column 3 and one blank follows: a label of 10 characters puts the value at
    // column 14 with 65 columns left. From 75 characters on, nothing is written.
    int column = 3 + int(strlen(label)) + 1;
    if (column < 79) window_text_at(w, row, column, text, 79 - column, colour(4));
}

std::string slot_label(const ServerWindow* s, int slot) {
    char text[80];
    snprintf(text, sizeof text, "%s %d", s->message(s->slot_text), slot + 1);
    return text;
}

// Expects host byte order: 0x7F000001 gives 127.0.0.1.
std::string dotted(uint32_t a) {
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return t;
}

} // namespace

ConsoleWindow* server_window_open(ServerWindow* s) {
    if (!log_screen_on()) return nullptr;
    ConsoleWindow* w = window_create(2, 1, 18, 80, s->key, 0, s->group);
    if (!w) return nullptr;
    uint8_t line = window_settings().graphic_frames ? 0xC4 : '-';
    for (int row : {3, 6}) {
        window_goto_abs(w, row, 2);
        window_put_repeat(w, line, 78);
    }
    window_text_at(w, 2, 3, s->message(s->count_text), 76, colour(3));
    window_text_at(w, 4, 3, s->message(s->client_text), 76, colour(3));
    window_text_at(w, 5, 3, s->message(s->time_text), 76, colour(3));
    for (int i = 0; i < SERVER_WINDOW_SLOTS; i++)
        window_text_at(w, FIRST_SLOT_ROW + i, 3, slot_label(s, i).c_str(), 76, colour(3));
    window_flush(w);
    server_status_panel(s->message(s->panel_text), s->group);
    return w;
}

int server_window_slot_take(ServerWindow* s, ConsoleWindow* w, uint32_t address) {
    if (!w) return -1;
    char when[40];
    time_t now = clock_now();
    struct tm t;
    localtime_r(&now, &t);
    strftime(when, sizeof when, "%T %D", &t);
    std::string client = dotted(address);
    value_after(w, 5, s->message(s->time_text), when);
    value_after(w, 4, s->message(s->client_text), client.c_str());
    for (int i = 0; i < SERVER_WINDOW_SLOTS; i++) {
        // Set anew for each slot, because a failed exchange overwrites it with true and the next
        // exchange would then match a used slot.
        bool free_slot = false;
        if (s->slot_used[i].compare_exchange_strong(free_slot, true)) {
            std::string text = std::string(when) + "  " + client;
            value_after(w, FIRST_SLOT_ROW + i, slot_label(s, i).c_str(), text.c_str());
            window_flush(w);
            return i;
        }
    }
    // With all nine slots used, the client and time rows still show the newcomer.
    window_flush(w);
    return -1;
}

void server_window_slot_free(ServerWindow* s, int slot) {
    // Lets callers pass on the -1 of a client that got no slot.
    if (slot < 0 || slot >= SERVER_WINDOW_SLOTS) return;
    // The flag is cleared before the request is set, so a poll that sees the request also finds
    // the slot free.
    s->slot_used[slot] = false;
    s->refresh = true;
}

void server_window_poll(ServerWindow* s, ConsoleWindow* w) {
    if (!w) return;
    // The request is taken back before the slots are read; a slot freed during the redraw sets it
    // again for the next poll.
    if (s->refresh.exchange(false)) {
        for (int i = 0; i < SERVER_WINDOW_SLOTS; i++)
            if (!s->slot_used[i]) value_after(w, FIRST_SLOT_ROW + i, slot_label(s, i).c_str(), "");
        char count[40];
        snprintf(count, sizeof count, "%u", s->sessions.load());
        value_after(w, 2, s->message(s->count_text), count);
        window_flush(w);
    }
    KeyEvent key;
    if (window_get_key(w, &key, nullptr, 0) != 1) return;
    if (key_code(key) == KEY_ALT_X) {
        exit_byte = 1;
        control_notify();
    }
}

ConsoleWindow* server_session_window_open(const ServerWindow* s, int slot, const char* client) {
    if (slot < 0 || !log_screen_on()) return nullptr;
    // The hot key is the slot's digit as labelled: slot 0 gets '1', slot 8 gets '9'.
    ConsoleWindow* w = window_create(2, 1, 18, 80, uint16_t('1' + slot), 0, s->group);
    if (!w) return nullptr;
    window_text_at(w, 2, 3, client, 76, colour(4));
    uint8_t line = window_settings().graphic_frames ? 0xC4 : '-';
    window_goto_abs(w, SEPARATOR_ROW, 2);
    window_put_repeat(w, line, 78);
    window_set_region(w, SEPARATOR_ROW + 1, 3, 16, 78);
    window_set_attr(w, colour(4));
    window_flush(w);
    return w;
}

void server_accept_clients(ServerWindow* s, ConsoleWindow* w, ListenerSet* set, int wake_fd, int (*serving)(),
                           void (*status)(const char*), uint32_t status_text,
                           int (*start)(int fd, uint32_t address, int slot, uint32_t number, void* context),
                           void* context) {
    AcceptGuard guard{};
    // Differs from a count of 0, so the first pass already writes the status line.
    uint32_t shown = ~0u;
    while (serving()) {
        if (s->sessions.load() != shown) {
            shown = s->sessions.load();
            char text[80];
            // The server's text is the format here and must hold one conversion for an unsigned
            // number.
            snprintf(text, sizeof text, s->message(status_text), shown);
            status(text);
        }
        server_window_poll(s, w);
        // With a window the wait is shorter, since keys and redraws are handled only between
        // waits.
        int ready = listener_set_wait(set, deadline_make(w ? 5 : 100), wake_fd);
        wake_descriptor_drain(wake_fd);
        if (ready <= 0) continue;
        // One wait may announce several clients, so accepting goes on until none is left.
        for (;;) {
            struct sockaddr_in peer {}, local {};
            int fd = listener_set_accept(set, &peer, &local);
            if (fd < 0) break;
            if (accept_guard_check(&guard, &peer)) {
                close(fd);
                continue;
            }
            uint32_t address = ntohl(peer.sin_addr.s_addr);
            int slot = server_window_slot_take(s, w, address);
            // The count goes up before the start, so the first session gets number 1. A slot of -1
            // does not stop the client. After a successful start this loop no longer touches
            // descriptor or slot.
            if (!start(fd, address, slot, ++s->sessions, context)) {
                s->sessions--;
                server_window_slot_free(s, slot);
                close(fd);
            }
        }
    }
}
